// Dumps of a failed ISP controller to "%s/dump/fc%d.dmp": register sets,
// RISC RAM and both rings (most significant byte first on the
// ISP2100/2200, least significant first on the ISP2300 family), and the
// register display.
#include <stdio.h>
#include <string.h>

#include <initializer_list>

#include "core/amem.h"
#include "fc/fcIsp.h"
#include "pf/task.h"
#include "pf/tick.h"

namespace {

// Holds the largest RAM block of either family: 0xF800 words of two bytes are 0x1F000 bytes, which
// fits in 0x20000. A longer entry in the RAM table of dump2300 would need a larger buffer.
constexpr int RAM_BUF = 128 * 1024;

// The four put functions lay the bytes out one by one, so the file does not depend on the
// processor's byte order. They ignore the result of fwrite; dumpTo finds a failed write through
// ferror and fclose.
void putBe32(FILE* f, UINT32 v) {
    UINT8 b[4] = {(UINT8)(v >> 24), (UINT8)(v >> 16), (UINT8)(v >> 8), (UINT8)v};
    fwrite(b, 1, 4, f);
}
void putLe32(FILE* f, UINT32 v) {
    UINT8 b[4];
    fcPutLe32(b, v);
    fwrite(b, 1, 4, f);
}
void putBe16(FILE* f, UINT16 v) {
    UINT8 b[2] = {(UINT8)(v >> 8), (UINT8)v};
    fwrite(b, 1, 2, f);
}
void putLe16(FILE* f, UINT16 v) {
    UINT8 b[2];
    fcPutLe16(b, v);
    fwrite(b, 1, 2, f);
}

// Each register set or RAM block starts with four 32-bit words: id, length in bytes, start offset,
// and the id again. The length counts bytes even where the offset is a RISC word address.
void header(FILE* f, bool le, UINT32 id, UINT32 n, UINT32 off) {
    void (*put)(FILE*, UINT32) = le ? putLe32 : putBe32;
    put(f, id);
    put(f, n);
    put(f, off);
    put(f, id);
}

// A register set read from the window.
void regSet(FILE* f, FcCtrl* c, bool le, UINT32 id, UINT32 n, UINT32 off) {
    header(f, le, id, n, off);
    // The length n is in bytes and each register has two, so a set of 32 yields 16 registers.
    for (UINT32 k = 0; k < n; k += 2) {
        UINT16 v = fcRd16(c, (int)(off + k));
        if (le) putLe16(f, v);
        else putBe16(f, v);
    }
}

// Polls until a bit of mask is on (set true) or all of them are off (set false). With mask 0xFFFF
// and set false it therefore waits for the register to read 0. It sleeps, so it needs task
// context, for about tries * ticks clock ticks at most.
bool waitFor(FcCtrl* c, int reg, UINT16 mask, bool set, int tries, int ticks) {
    for (int k = 0; k < tries; k++) {
        bool on = (fcRd16(c, reg) & mask) != 0;
        if (on == set) return true;
        taskDelay(ticks);
    }
    // One more look, for a change that came during the last sleep.
    return ((fcRd16(c, reg) & mask) != 0) == set;
}

// Both ring positions and the ring dimensions come first, then the request ring and the response
// ring in full. A ring that was never allocated is written as zeros, so the block keeps its
// length.
void ringBlock(FILE* f, FcCtrl* c, bool le) {
    void (*put)(FILE*, UINT32) = le ? putLe32 : putBe32;
    put(f, c->reqIn);
    put(f, c->rspOut);
    put(f, FC_RING_ENTRIES);
    put(f, FC_ENTRY_SIZE);
    for (const UINT8* ring : {c->reqRing, c->rspRing})
        for (int k = 0; k < FC_RING_ENTRIES * FC_ENTRY_SIZE; k += 4) put(f, ring ? fcLe32(ring + k) : 0);
}

// Writes sets 7 to 14, one for each bank: k = 0 selects with 0x2000, k = 1 with 0x2200, k = 7 with
// 0x2E00. The select register 0xA4 lies inside set 6 (0xA0 to 0xBF), so callers must write that
// set before they come here.
void bankSets(FILE* f, FcCtrl* c, bool le) {
    for (int k = 0; k < 8; k++) {
        fcWr16(c, 0xA4, (UINT16)(k << 9 | 0x2000));
        regSet(f, c, le, 7 + (UINT32)k, 32, 0x80);
    }
}

// DUMP RAM through the mailbox registers, with the handler kept out.
bool ramCommand(FcCtrl* c, UINT16 cmd, UINT32 risc, UINT32 words, void* buf) {
    // The mailboxes are consecutive 16-bit registers, so mb + 2 * k is mailbox k; only their base
    // differs between the families.
    int mb = fcIs2300(c) ? FC_REG_MBOX0_2300 : FC_REG_MBOX0;
    UINT32 a = fcBusAddr(buf);
    fcWr16(c, mb, cmd);
    fcWr16(c, mb + 2, (UINT16)risc);
    fcWr16(c, mb + 4, (UINT16)(a >> 16));
    fcWr16(c, mb + 6, (UINT16)a);
    fcWr16(c, mb + 8, (UINT16)words);
    if (fcIs2300(c)) {
        fcWr16(c, mb + 12, 0);
        fcWr16(c, mb + 14, 0);
        // The address has 17 bits here: 0x11000 goes out as 0x1000 in mailbox 1 and 1 in mailbox
        // 8.
        if (cmd == 0x0C) fcWr16(c, FC_REG_MBOX8_2300, (UINT16)(risc >> 16));
    }
    fcWr16(c, FC_REG_HCCR, FC_HCCR_SET_HOST_INT);
    if (!waitFor(c, FC_REG_INT_STAT, 0x0008, true, 1000, 2)) return false;
    // Mailbox 0 now holds the completion status in place of the command. The interrupt is still
    // pending on return, whether or not the command succeeded, so the caller follows with
    // riscDone.
    return fcRd16(c, mb) == FC_MBOX_OK;
}

// Must run between two mailbox commands: with the old interrupt still pending, the next wait would
// end at once and take the earlier command's result for its own.
void riscDone(FcCtrl* c) {
    fcWr16(c, FC_REG_HCCR, FC_HCCR_CLR_RISC_INT);
    fcWr16(c, FC_REG_SEMA, (UINT16)(fcRd16(c, FC_REG_SEMA) & ~1u));
}

// Registers are read first, with the RISC paused, because the reset that comes before the RAM read
// destroys their contents. The controller does not resume its work after this.
int dumpPlain(FcCtrl* c, FILE* f) {
    fcWr16(c, FC_REG_HCCR, FC_HCCR_PAUSE_RISC);
    // One try per tick makes this a limit of about 15 seconds.
    if (!waitFor(c, FC_REG_HCCR, FC_HCCR_RISC_PAUSED, true, 15 * sysClkRateGet(), 1)) return -1;
    regSet(f, c, false, 2, 16, 0x00);
    regSet(f, c, false, 3, 16, 0x10);
    regSet(f, c, false, 4, 96, 0x20);
    // The control register selects which bank appears in the upper part of the window, so the same
    // offset 0x80 gives different registers after each write to it.
    fcWr16(c, FC_REG_CTRL_STAT, 0x00);
    regSet(f, c, false, 6, 32, 0xA0);
    bankSets(f, c, false);
    fcWr16(c, FC_REG_CTRL_STAT, 0x10);
    regSet(f, c, false, 15, 32, 0x80);
    fcWr16(c, FC_REG_CTRL_STAT, 0x20);
    regSet(f, c, false, 16, 128, 0x80);
    fcWr16(c, FC_REG_CTRL_STAT, 0x30);
    regSet(f, c, false, 17, 128, 0x80);
    fcWr16(c, FC_REG_CTRL_STAT, 1);
    fcWr16(c, FC_REG_HCCR, FC_HCCR_RESET_RISC);
    fcWr16(c, FC_REG_HCCR, FC_HCCR_RELEASE_RISC);
    if (!waitFor(c, FC_REG_MBOX0, 0xFFFF, false, 1000, 1)) return -1;
    fcWr16(c, FC_REG_HCCR, FC_HCCR_PAUSE_RISC);
    if (c->chipType != FC_ISP2100) fcWr16(c, 0xB0, 0xF2);
    fcWr16(c, FC_REG_HCCR, FC_HCCR_RELEASE_RISC);
    // Turns off interrupt enable bit 0x0008, so that the completions below are left for ramCommand
    // to poll.
    fcWr16(c, FC_REG_INT_CTRL, (UINT16)(fcRd16(c, FC_REG_INT_CTRL) & ~0x0008));
    UINT8* buf = static_cast<UINT8*>(ioCalloc(1, RAM_BUF));
    if (buf == nullptr) return -1;
    int rc = 0;
    if (c->chipType == FC_ISP2200A) {
        // This chip is read in pieces of 64 words, 960 commands in all. The buffer offset is
        // doubled because a word is two bytes: done = 64 reads RISC address 0x1040 into byte 128.
        for (UINT32 done = 0; done < 0xF000 && rc == 0; done += 64) {
            if (!ramCommand(c, 0x03, 0x1000 + done, 64, buf + 2 * done)) rc = -1;
            riscDone(c);
        }
    } else {
        if (!ramCommand(c, 0x03, 0x1000, 0xF000, buf)) rc = -1;
        riscDone(c);
    }
    if (rc == 0) {
        header(f, false, 20, 0x1F000, 0x1000);
        fwrite(buf, 1, 0x1F000, f);
        ringBlock(f, c, false);
        fcWr16(c, FC_REG_CTRL_STAT, 1);
        fcWr16(c, FC_REG_HCCR, FC_HCCR_RESET_RISC);
    }
    ioFree(buf);
    return rc;
}

// Same order as dumpPlain, registers before reset before RAM, but with this family's own sets and
// with a message for each failure.
int dump2300(FcCtrl* c, FILE* f) {
    fcWr16(c, FC_REG_HCCR, FC_HCCR_PAUSE_RISC);
    if (!waitFor(c, FC_REG_HCCR, FC_HCCR_RISC_PAUSED, true, 15 * sysClkRateGet(), 1)) {
        printf("RISC not paused!\n");
        return -1;
    }
    regSet(f, c, true, 2, 16, 0x00);
    regSet(f, c, true, 21, 16, 0x10);
    regSet(f, c, true, 3, 64, 0x40);
    fcWr16(c, FC_REG_CTRL_STAT, 0x40);
    regSet(f, c, true, 22, 64, 0x80);
    fcWr16(c, FC_REG_CTRL_STAT, 0x50);
    regSet(f, c, true, 4, 96, 0x80);
    fcWr16(c, FC_REG_CTRL_STAT, 0x00);
    regSet(f, c, true, 6, 32, 0xA0);
    bankSets(f, c, true);
    fcWr16(c, FC_REG_CTRL_STAT, 0x10);
    regSet(f, c, true, 15, 128, 0x80);
    fcWr16(c, FC_REG_CTRL_STAT, 0x20);
    regSet(f, c, true, 16, 128, 0x80);
    fcWr16(c, FC_REG_CTRL_STAT, 0x30);
    regSet(f, c, true, 17, 128, 0x80);
    fcWr16(c, FC_REG_CTRL_STAT, 1);
    int limit = 15 * sysClkRateGet();
    // The chip clears bit 0 itself when the soft reset is over; the mailbox wait that follows then
    // holds until mailbox 0 reads 0.
    if (!waitFor(c, FC_REG_CTRL_STAT, 1, false, limit, 1)) {
        printf("RISC not soft reset!\n");
        return -1;
    }
    if (!waitFor(c, FC_REG_MBOX0_2300, 0xFFFF, false, limit, 1)) {
        printf("Mailbox 1  not clear!\n");
        return -1;
    }
    UINT8* buf = static_cast<UINT8*>(ioCalloc(1, RAM_BUF));
    if (buf == nullptr) {
        printf("Cannot allocated memory!\n");
        return -1;
    }
    struct Ram {
        const char* name;
        UINT16 cmd;
        UINT32 risc, words, id;
    };
    // The three ranges join without a gap: 0x0800 + 0xF800 = 0x10000, plus 4096 is 0x11000, plus
    // 0xF000 is 0x20000. Each count must fit the 16-bit count mailbox, and only command 0x0C
    // passes address bits above 16.
    static const Ram rams[] = {{"code", 0x0A, 0x0800, 0xF800, 23},
                               {"stack", 0x0C, 0x10000, 4096, 24},
                               {"data", 0x0C, 0x11000, 0xF000, 25}};
    int rc = 0;
    for (const Ram& r : rams) {
        UINT32 a = fcBusAddr(buf);
        int mb = FC_REG_MBOX0_2300;
        fcWr16(c, mb, r.cmd);
        fcWr16(c, mb + 2, (UINT16)r.risc);
        fcWr16(c, mb + 4, (UINT16)(a >> 16));
        fcWr16(c, mb + 6, (UINT16)a);
        fcWr16(c, mb + 8, (UINT16)r.words);
        fcWr16(c, mb + 12, 0);
        fcWr16(c, mb + 14, 0);
        if (r.cmd == 0x0C) fcWr16(c, FC_REG_MBOX8_2300, (UINT16)(r.risc >> 16));
        fcWr16(c, FC_REG_HCCR, FC_HCCR_SET_HOST_INT);
        if (!waitFor(c, FC_REG_INT_STAT, 0x0008, true, 1000, 2)) {
            printf("%s ram dump: RISC interrupt not generate, exit dump\n", r.name);
            rc = -1;
            break;
        }
        if (fcRd16(c, mb) != FC_MBOX_OK) {
            printf("%s ram dump: mail box register 0 is not set to complete, exit dump\n", r.name);
            rc = -1;
            break;
        }
        // Each block goes to the file before the next command reuses the buffer, so a later
        // failure leaves the earlier blocks written.
        header(f, true, r.id, r.words * 2, r.risc);
        fwrite(buf, 1, r.words * 2, f);
        riscDone(c);
    }
    if (rc == 0) {
        ringBlock(f, c, true);
        fcWr16(c, FC_REG_CTRL_STAT, 1);
        fcWr16(c, FC_REG_HCCR, FC_HCCR_RESET_RISC);
    }
    ioFree(buf);
    return rc;
}

int dumpTo(int ispId, const char* path, bool family2300) {
    FcCtrl* c = fcCtrlOf(ispId);
    if (c == nullptr || path == nullptr) return -1;
    // Written under a work name that then takes the last dump's place, so
    // that a power cut leaves the old file or the new one whole (a cut
    // between the two steps leaves the new one under its work name, which
    // fcDumpRecover puts in place at the next start).
    char work[256];
    // The name with its suffix and terminator must fit, so a path may have at most 251 characters;
    // a longer one is refused before a file is opened.
    if (snprintf(work, sizeof work, "%s.new", path) >= (int)sizeof work) return -1;
    FILE* f = fopen(work, "wb");
    if (f == nullptr) return -1;
    int rc = family2300 ? dump2300(c, f) : dumpPlain(c, f);
    // Catches write errors from anywhere in the dump, since the error flag of the stream stays
    // set; fclose then reports what fails in the final flush.
    if (ferror(f)) rc = -1;
    if (fclose(f) != 0) rc = -1;
    // The last dump goes only once the new one is complete and closed.
    FILE* old = fopen(path, "rb");
    if (old) {
        fclose(old);
        if (remove(path) != 0) rc = -1;
    }
    if (rename(work, path) != 0) rc = -1;
    return rc;
}

}  // namespace

int fcDebugDumpToFile(int ispId, const char* path) {
    FcCtrl* c = fcCtrlOf(ispId);
    if (c == nullptr) return -1;
    if (fcIs2300(c)) return fcDebugDumpToFile2300(ispId, path);
    return dumpTo(ispId, path, false);
}

// Takes the family as given and does not check it, so the caller must know that the controller
// belongs to the ISP2300 family.
int fcDebugDumpToFile2300(int ispId, const char* path) { return dumpTo(ispId, path, true); }

// Reads the registers of the controller as it runs, without pausing the RISC, so the values need
// not belong to one moment.
int fcShowRegs(int ispId) {
    if (ispId < 1 || ispId > FC_MAX_CTRLS) {
        printf("Invalid ISP Id %d (valid: 1 -- %d)\n", ispId, FC_MAX_CTRLS);
        printf("USAGE: fcShowRegs [ispId]\n");
        return -1;
    }
    FcCtrl* c = fcCtrlOf(ispId);
    if (c == nullptr) {
        printf("ISP %d does not exist\n", ispId);
        return -1;
    }
    printf("Register Dump for ISP %d: ctrl @ 0x%08x, regs @ 0x%08x\n", ispId, (UINT32)(uintptr_t)c, c->regs);
    printf("HCCR -------------- = 0x%04x\n", fcRd16(c, FC_REG_HCCR));
    printf("ISP_SEMAPHORE ----- = 0x%04x\n", fcRd16(c, FC_REG_SEMA));
    printf("ISP_CTRL_STAT ----- = 0x%04x\n", fcRd16(c, FC_REG_CTRL_STAT));
    printf("ISP_TO_PCI_INT_CTRL = 0x%04x\n", fcRd16(c, FC_REG_INT_CTRL));
    printf("ISP_TO_PCI_INT_STAT = 0x%04x\n", fcRd16(c, FC_REG_INT_STAT));
    printf("MAILBOXES:\n");
    int mb = fcIs2300(c) ? FC_REG_MBOX0_2300 : FC_REG_MBOX0;
    for (int k = 0; k < 8; k++) printf("  %d = 0x%04x\n", k, fcRd16(c, mb + 2 * k));
    printf("GPIOD ------------- = 0x%04x\n", fcRd16(c, FC_REG_GPIO_DATA));
    printf("GPIOE ------------- = 0x%04x\n", fcRd16(c, FC_REG_GPIO_ENABLE));
    return 0;
}

int fcMemPoolTest(void) { return 0; }

// Completes a replacement that was cut short. If the dump exists under its own name, nothing is
// done, and a leftover work file stays until the next dump overwrites it. Having neither file is
// no error. The suffix must match the one in dumpTo.
int fcDumpRecover(const char* path) {
    char work[256];
    if (snprintf(work, sizeof work, "%s.new", path) >= (int)sizeof work) return -1;
    FILE* f = fopen(path, "rb");
    if (f) {
        fclose(f);
        return 0;
    }
    f = fopen(work, "rb");
    if (f == nullptr) return 0;
    fclose(f);
    return rename(work, path) == 0 ? 0 : -1;
}

// Prints to the console and leaves the chip running, unlike the file dumps. The result is a printf
// character count, except for -1 when fcShowRegs fails.
int fcDump(int ispId) {
    if (ispId < 1 || ispId > FC_MAX_CTRLS) {
        printf("Invalid ISP Id %d (valid: 1 -- %d)\n", ispId, FC_MAX_CTRLS);
        return printf("USAGE: fcDump [ispId]\n");
    }
    if (fcShowRegs(ispId) != 0) return -1;
    FcCtrl* c = fcCtrlOf(ispId);
    printf("\nFC Dump: Channel %d\n", ispId);
    printf("Command Queue: %p  inP %d\n", (void*)c->reqRing, c->reqIn);
    // Prints 32 bytes as eight little-endian words, which is half a ring entry. Request entries
    // get one such line, so their data segment at offset 40 does not appear; response entries get
    // two.
    auto line = [](const UINT8* e) {
        return printf("0x%08x 0x%08x 0x%08x 0x%08x 0x%08x 0x%08x 0x%08x 0x%08x\n", fcLe32(e), fcLe32(e + 4),
                      fcLe32(e + 8), fcLe32(e + 12), fcLe32(e + 16), fcLe32(e + 20), fcLe32(e + 24), fcLe32(e + 28));
    };
    for (int k = 0; k < FC_RING_ENTRIES; k++) {
        printf("%2d: ", k);
        line(c->reqRing + k * FC_ENTRY_SIZE);
    }
    printf("Response Queue: %p outP %d\n", (void*)c->rspRing, c->rspOut);
    int r = 0;
    for (int k = 0; k < FC_RING_ENTRIES; k++) {
        printf("%2d: ", k);
        line(c->rspRing + k * FC_ENTRY_SIZE);
        printf("    ");
        r = line(c->rspRing + k * FC_ENTRY_SIZE + 32);
    }
    return r;
}
