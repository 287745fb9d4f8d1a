// Device test commands: one internal command per call through the LUN's
// internal nexus, the common report of its result, and the exercisers.
#include "mgmt/tcode.h"

#include <ctype.h>
#include <errno.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <initializer_list>

#include "core/amem.h"
#include "core/byteOrder.h"
#include "core/lbuf.h"
#include "mgmt/hlthChk.h"
#include "pf/msgq.h"
#include "pf/shell.h"
#include "pf/status.h"
#include "pf/task.h"
#include "pf/tick.h"
#include "routing/maplib.h"

extern "C" {

// Each test command turns a LUN number into its nexus, builds a SCSI CDB and passes it down
// through run or runData, or straight to command, to tcodeCmd, which performs the exchange with
// the device. The result comes back up the same way: 0 for success, 2 for check status, -1 for a
// refusal, local failure or timeout, -2 for no SCSI status; report turns it into console text.
// Buffers handed to the device belong to the command and outlive its caller on a timeout, when a
// reaper task takes them over. The exercisers at the end repeat reads and writes over a range of
// blocks.
int tcodeTimeout = 60;
// In seconds, two hours: the format CDB does not ask for an early answer, so the command stays
// open until the device has finished.
int tcodeFormatTimeout = 7200;

}  // extern "C"

namespace {

constexpr int kSenseLen = 252;
// Values for the SNO's direction; a command without data carries 0 instead.
constexpr int kDirIn = 1, kDirOut = 2;

// The 48 bytes listed are followed by 28 zero bytes to fill the array. Its size of 76 is also the
// 0x4C in tModeSelectTest's CDB, so the two must change together.
const UINT8 msdata[76] = {
    0x00, 0x00, 0x00, 0x10, 0x00, 0x00, 0x00, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x44,
    0x10, 0x0E, 0x00, 0x00, 0x00, 0x00, 0x00, 0x14, 0xC0, 0x00, 0x18, 0x00, 0x00, 0x00, 0x01, 0x00,
    0x01, 0x0A, 0x2E, 0xFF, 0x00, 0x00, 0x00, 0x00, 0xFF, 0x00, 0x00, 0x00, 0x25, 0x1E, 0x00, 0x07,
};

// The device behind the LUN's internal nexus.
TDEV* deviceOf(int lun) {
    ITL* itl = t_itlGet(lun);
    return itl ? itl->tdev : nullptr;
}

// A shellTaskId of 0 means there is no shell, so no task counts as one.
bool fromShell() { return shellTaskId != 0 && taskIdSelf() == shellTaskId; }

// The operator's yes before a command that destroys data, asked only of
// the shell.
bool confirmed(const char* what, int lun) {
    // Other tasks have no operator to ask, so for them the answer is yes and the decision rests
    // with the caller.
    if (!fromShell()) return true;
    printf("%s will destroy all data on device %d\n", what, lun);
    for (;;) {
        printf("Do you want to do this? (y or n) ");
        fflush(stdout);
        char line[16];
        // End of input counts as a no.
        if (!fgets(line, sizeof line, stdin)) return false;
        // The first letter decides, so "yes" works as well as "y"; an empty line or another letter
        // asks again.
        if (line[0] == 'y' || line[0] == 'Y') return true;
        if (line[0] == 'n' || line[0] == 'N') {
            printf("\nAborted\n");
            return false;
        }
    }
}

}  // namespace

namespace {

// What a command that did not answer in time still holds: the nexus may yet
// move data through the buffer or read the CDB, so both stay until it ends.
struct Orphan {
    SNO* sno;
    UINT8* cdb;
    // Null for a command that moves no data.
    void* io;
};

// Owns the Orphan from the moment the task starts. It waits for the command without limit and
// releases nothing before that, since the nexus may use the memory until the end.
int reapTask(int arg) {
    Orphan* o = reinterpret_cast<Orphan*>(static_cast<intptr_t>(arg));
    scWait(o->sno, WAIT_FOREVER);
    scSnoRelease(o->sno);
    if (o->io) ioFree(o->io);
    ioFree(o->cdb);
    free(o);
    return 0;
}

// Hands a timed-out command to a task that frees it when it ends; false when
// no task could be made (its memory then stays taken for good).
bool orphan(SNO* sno, UINT8* cdb, void* io) {
    // Taken from the heap because tcodeCmd returns, and its stack frame goes, while the reaper is
    // still waiting.
    Orphan* o = static_cast<Orphan*>(malloc(sizeof(Orphan)));
    if (!o) return false;
    *o = {sno, cdb, io};
    if (taskSpawn("tTcodeReap", 200, 0, 4096, PF_FUNC(reapTask), (int)(intptr_t)o) == ERROR) {
        // Frees the record alone: the SNO, CDB and data buffer may still be in use by the running
        // command.
        free(o);
        return false;
    }
    return true;
}

}  // namespace

// Runs one command and waits for it. seconds of 0 or less waits forever. buf may be null: a read
// then drops its data and a write sends zeros. Bad lengths, a failed allocation and a timeout give
// -1 with the reason in errno or printed; otherwise the result is what scSnoCmdTimeout returned.
extern "C" int tcodeCmd(ITL* itl, const UINT8* cdb, int cdbLen, void* buf, int len, int dir, int seconds) {
    // 16 is the size of the I/O memory block the CDB is copied into below.
    if (len < 0 || cdbLen < 1 || cdbLen > 16) {
        errno = EINVAL;
        return -1;
    }
    SNO* sno = vcmAllocSno();
    if (!sno) {
        perror("vcmAllocSno");
        return -1;
    }
    UINT8* ioCdb = static_cast<UINT8*>(ioMalloc(16));
    // The data goes through a buffer of I/O memory that belongs to the
    // command: the caller's may lie where the channel's DMA cannot reach,
    // and a command that does not answer in time must not write into, or
    // send from, memory its caller has freed.
    void* io = len > 0 ? ioMalloc(len) : nullptr;
    // A null io is a failure when data was asked for; with len 0 it is the normal case.
    if (!ioCdb || (len > 0 && !io)) {
        if (ioCdb) ioFree(ioCdb);
        if (io) ioFree(io);
        vcmFreeSno(sno);
        perror("amemalloc");
        return -1;
    }
    memcpy(ioCdb, cdb, (size_t)cdbLen);
    if (io) {
        // Done for reads too: bytes the device does not fill then come back to the caller as they
        // were, because the full length is copied back afterwards.
        if (buf) memcpy(io, buf, (size_t)len);
        else memset(io, 0, (size_t)len);
    }
    // The internal nexus answers through the SNO's semaphore and copies the
    // data to and from the buffer that it names; the SNO carries no data
    // buffer of its own, so the device handler moves every piece of a long
    // transfer through a buffer it takes.
    if (scSnoPrepare(sno, itl, ioCdb, static_cast<UINT8*>(io), len) != 0) {
        ioFree(ioCdb);
        if (io) ioFree(io);
        vcmFreeSno(sno);
        perror("semBCreate");
        return -1;
    }
    sno->cdbLen = (UINT8)cdbLen;
    sno->xferLen = len;
    // With no data the direction is forced to 0, whatever the caller passed in dir.
    sno->direction = (UINT8)(len ? dir : 0);
    // The limit is converted to clock ticks: 60 seconds at 100 ticks a second is 6000.
    int r = scSnoCmdTimeout(sno, seconds > 0 ? seconds * sysClkRateGet() : WAIT_FOREVER);
    // Both tests are needed: a -1 with another errno means the command is over, and its memory is
    // freed in the usual way below.
    if (r == -1 && errno == S_objLib_OBJ_TIMEOUT) {
        // Still with the initiator: the SNO, its CDB and its buffer stay
        // with it until it ends.
        printf("No answer within %d seconds\n", seconds);
        if (!orphan(sno, ioCdb, io)) printf("tcodeCmd: its memory stays taken\n");
        // Set again because the printing and the task creation above may have changed it, and
        // report prints it with perror.
        errno = S_objLib_OBJ_TIMEOUT;
        return -1;
    }
    // Copied whatever the status was, so a failed read changes buf as well; runData keeps that
    // from its callers.
    if (io && buf && dir == kDirIn) memcpy(buf, io, (size_t)len);
    if (io) ioFree(io);
    ioFree(ioCdb);
    scSnoRelease(sno);
    return r;
}

namespace {

int command(ITL* itl, const UINT8* cdb, int cdbLen, void* buf, int len, int dir, int seconds) {
    return tcodeCmd(itl, cdb, cdbLen, buf, len, dir, seconds);
}

// Declared ahead because senseReport and report call each other.
void report(int r, ITL* itl);

// Fetches and prints the sense data after a check status. A failure here goes to report with a
// null nexus, which stops the two from calling each other without end.
void senseReport(ITL* itl) {
    UINT8* sense = static_cast<UINT8*>(amemalloc(kSenseLen, AMEM_IO));
    if (!sense) {
        perror("amemalloc");
        return;
    }
    // Zeroed so that a short reply is followed by zeros and not by old memory.
    memset(sense, 0, kSenseLen);
    int r = testReqSense(itl, sense, kSenseLen);
    if (r == 0)
        scsiPrintSense(sense);
    else if (r == 2)
        printf("Check Status returned\n");
    else
        report(r, nullptr);
    amemfree(sense);
}

// Prints nothing for 0. Pass a null itl when the failing command was itself a request for sense.
void report(int r, ITL* itl) {
    if (r == 2) {
        printf("Check Status returned\n");
        if (itl) senseReport(itl);
    } else if (r == -1) {
        perror("scSnoCmd");
    } else if (r == -2) {
        printf("No SCSI Status Returned\n");
    } else if (r != 0) {
        printf("%d returned by vcmCmdEntry\n", r);
    }
}

// A command with its report; tries while the result is positive.
int run(int lun, const UINT8* cdb, int cdbLen, void* buf, int len, int dir, int tries) {
    ITL* itl = t_itlGet(lun);
    if (!itl) return -1;
    int r = -1;
    // Several tries help where the first one meets a unit attention: reporting it clears it, and
    // the next try can succeed. With one try the status goes straight to the caller.
    for (int t = 0; t < tries; t++) {
        r = command(itl, cdb, cdbLen, buf, len, dir, tcodeTimeout);
        report(r, itl);
        // Success ends the loop, and so do -1 and -2; a status such as 2 is tried again while
        // tries remain.
        if (r <= 0) break;
    }
    return r;
}

// A command with data copied from or to ptr (the command's own buffer in
// I/O memory carries it); a read leaves ptr as it was unless it succeeds.
int runData(int lun, const UINT8* cdb, int cdbLen, void* ptr, int len, int dir, int tries) {
    if (!t_itlGet(lun)) return -1;
    // Writes need no second copy, and a read without a destination has nothing to protect.
    if (dir != kDirIn || !ptr || len <= 0) return run(lun, cdb, cdbLen, ptr, len, dir, tries);
    void* copy = malloc((size_t)len);
    if (!copy) {
        perror("malloc");
        return -1;
    }
    // A reply shorter than len leaves zeros in the rest, so the caller's fields past it read as 0.
    memset(copy, 0, (size_t)len);
    int r = run(lun, cdb, cdbLen, copy, len, dir, tries);
    if (r == 0) memcpy(ptr, copy, (size_t)len);
    free(copy);
    return r;
}

// SCSI puts the high byte first: 0x00012345 becomes 00 01 23 45.
void put32(UINT8* p, UINT32 v) {
    p[0] = (UINT8)(v >> 24);
    p[1] = (UINT8)(v >> 16);
    p[2] = (UINT8)(v >> 8);
    p[3] = (UINT8)v;
}

void printField(const char* label, const UINT8* p, int n) {
    printf("%s", label);
    dstr(p, n);
    printf("\n");
}

// Bytes of a READ(10) or WRITE(10) of sectors blocks; -1 for a count its
// CDB cannot carry or a length beyond one buffer.
int transferLength(const TDEV* t, int sectors) {
    // Computed in 64 bits so that the product cannot wrap before the check; a device with no known
    // block size counts as 512.
    long long len = (long long)sectors * (t->blockSize ? t->blockSize : 512);
    // 65535 blocks of 512 bytes give 33553920 and pass; 65535 blocks of 65536 bytes exceed an int
    // and give -1. Zero sectors is accepted as a command without data.
    return sectors < 0 || sectors > 0xFFFF || len > INT_MAX ? -1 : (int)len;
}

// The blocks an erase covers. The disk handlers keep READ CAPACITY's last
// block address as the TDEV's block count, other handlers a count: when the
// disk names the TDEV's figure as its last block, that block is erased too.
UINT32 erasableBlocks(ITL* itl, TDEV* t) {
    UINT8* cap = static_cast<UINT8*>(ioMalloc(8));
    // Without an answer from the device the TDEV's own figure stands.
    if (!cap) return t->blocks;
    memset(cap, 0, 8);
    // READ CAPACITY(10); the first four bytes of its eight-byte reply are the last block's
    // address.
    const UINT8 cdb[10] = {0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    int r = command(itl, cdb, 10, cap, 8, kDirIn, tcodeTimeout);
    UINT32 last = bfGetBe32(cap);
    ioFree(cap);
    // With blocks 999 and a last address of 999 the answer is 1000; with blocks 1000 and a last
    // address of 999 it stays 1000. 0xFFFFFFFF is excluded because adding 1 would wrap to 0.
    return r == 0 && last == t->blocks && last != 0xFFFFFFFFu ? last + 1 : t->blocks;
}

// One record per task of test_rate, which owns the array, the memory and the queue and frees them
// after the tasks have reported.
struct RateArgs {
    ITL* itl;
    int blocks, blockSize, count, number;
    // This task's own slice of the shared block, blocks * blockSize bytes long.
    UINT8* mem;
    MSG_Q_ID q;
    int tasks, read;
};

// Moves its share of the transfers and posts one int to the queue: the blocks moved, or -3 after a
// failure.
int rateTask(int arg) {
    RateArgs* a = reinterpret_cast<RateArgs*>(static_cast<intptr_t>(arg));
    // Rounded up, so 200 transfers over 3 tasks make 67 each, 201 in total.
    int per = (a->count + a->tasks - 1) / a->tasks;
    int moved = 0;
    for (int k = 0; k < per; k++) {
        UINT8 cdb[10] = {(UINT8)(a->read ? 0x28 : 0x2A)};
        // Starts at block 0 in each task, so the tasks cover the same blocks. When read is 0 this
        // writes over them.
        put32(cdb + 2, (UINT32)k * (UINT32)a->blocks);
        cdb[7] = (UINT8)(a->blocks >> 8);
        cdb[8] = (UINT8)a->blocks;
        int r = command(a->itl, cdb, 10, a->mem, a->blocks * a->blockSize, a->read ? kDirIn : kDirOut, tcodeTimeout);
        if (r != 0) {
            printf("tdev %p cdb %p ptr %p size %d\n", (void*)a->itl->tdev, (void*)cdb, (void*)a->mem,
                   a->blocks * a->blockSize);
            perror("targ_cmd");
            moved = -3;
            break;
        }
        moved += a->blocks;
    }
    // Sent on failure too, since test_rate waits for one message from each started task. Nothing
    // in the record may be touched after this, because it may be freed.
    msgQSend(a->q, reinterpret_cast<char*>(&moved), sizeof moved, WAIT_FOREVER, MSG_PRI_NORMAL);
    return 0;
}

}  // namespace

extern "C" {

int tInq(int lun) {
    // 36 bytes is exactly what tPrintInq reads, its last field being 4 bytes at offset 32.
    UINT8 cdb[6] = {0x12, 0, 0, 0, 36, 0};
    UINT8 data[36] = {};
    int r = runData(lun, cdb, 6, data, 36, kDirIn, 3);
    if (r == 0) tPrintInq(data);
    return r;
}

int tBlkLim(int lun) {
    UINT8 cdb[6] = {0x05, 0, 0, 0, 0, 0};
    UINT8 d[6] = {};
    int r = runData(lun, cdb, 6, d, 6, kDirIn, 3);
    if (r == 0) printf("%02xh %02xh %02xh %02xh %02xh %02xh\n", d[0], d[1], d[2], d[3], d[4], d[5]);
    return r;
}

int tTur(int lun) {
    // Checked here for the sake of the message; run would return -1 without a word.
    if (!t_itlGet(lun)) {
        printf("tTur: No Itl for %d\n", lun);
        return -1;
    }
    UINT8 cdb[6] = {0, 0, 0, 0, 0, 0};
    int r = run(lun, cdb, 6, nullptr, 0, 0, 3);
    if (r == 0) printf("Unit Ready\n");
    return r;
}

int tStart(int lun, int stop) {
    // Bit 0 of byte 4 is the start bit: 1 starts the unit, 0 stops it.
    UINT8 cdb[6] = {0x1B, 0, 0, 0, (UINT8)(stop ? 0 : 1), 0};
    int r = run(lun, cdb, 6, nullptr, 0, 0, 3);
    if (r == 0) printf("Unit Ready\n");
    return r;
}

int tReserve(int lun) {
    UINT8 cdb[6] = {0x16, 0, 0, 0, 0, 0};
    return run(lun, cdb, 6, nullptr, 0, 0, 1);
}

int tRelease(int lun) {
    UINT8 cdb[6] = {0x17, 0, 0, 0, 0, 0};
    return run(lun, cdb, 6, nullptr, 0, 0, 1);
}

// The caller's CDB must have 6 readable bytes and describe a command without data, as no buffer is
// supplied.
int tSimple(int lun, UINT8* cdb) {
    if (!cdb) return -1;
    return run(lun, cdb, 6, nullptr, 0, 0, 1);
}

int tIll(int lun) {
    ITL* itl = t_itlGet(lun);
    if (!itl) return -1;
    // Sense kept from an earlier command is dropped first, so that it cannot be taken for the
    // result of this one.
    itl->senseLen = 0;
    itl->flags &= ~ITL_FLAG_SENSE_VALID;
    // Reads one block at address 0xCF000000, about 3.47 billion. A device with fewer blocks must
    // refuse it; a larger one can succeed, and OK is printed.
    UINT8 cdb[10] = {0x28, 0, 0xCF, 0, 0, 0, 0, 0, 1, 0};
    int r = runData(lun, cdb, 10, nullptr, 512, kDirIn, 1);
    if (r == 0) printf("OK\n");
    return r;
}

// ptr must hold sectors times the block size; a null ptr writes zeros.
int tWr(int lun, int lba, int sectors, char* ptr) {
    TDEV* t = deviceOf(lun);
    if (!t || !t_itlGet(lun)) return -1;
    int len = transferLength(t, sectors);
    if (len < 0) return -1;
    UINT8 cdb[10] = {0x2A};
    put32(cdb + 2, (UINT32)lba);
    // The count is split high byte first: 300 blocks become 01 2C.
    cdb[7] = (UINT8)(sectors >> 8);
    cdb[8] = (UINT8)sectors;
    // The caller's buffer may lie outside I/O memory, where the channel's
    // DMA cannot reach: the data goes through a buffer of I/O memory.
    return runData(lun, cdb, 10, ptr, len, kDirOut, 1);
}

// A null ptr still performs the read and drops the data, which tests the medium without a buffer.
int tRd(int lun, int lba, int sectors, char* ptr) {
    TDEV* t = deviceOf(lun);
    if (!t || !t_itlGet(lun)) return -1;
    int len = transferLength(t, sectors);
    if (len < 0) return -1;
    UINT8 cdb[10] = {0x28};
    put32(cdb + 2, (UINT32)lba);
    cdb[7] = (UINT8)(sectors >> 8);
    cdb[8] = (UINT8)sectors;
    return runData(lun, cdb, 10, ptr, len, kDirIn, 1);
}

int tModeSense(int lun, int page, char* ptr, int size, int bd) {
    if (size < 0 || size > 0xFFFF) return -1;
    // 0x08 tells the device to leave out block descriptors, so bd has the opposite sense to the
    // bit.
    UINT8 dbd = bd ? 0 : 0x08;
    // The 6-byte form has one byte for the length, so 256 and more need the 10-byte form. The
    // reply's header differs as well, 4 bytes against 8, so a caller must parse by the size it
    // asked for.
    if (size <= 255) {
        UINT8 cdb[6] = {0x1A, dbd, (UINT8)page, 0, (UINT8)size, 0};
        return runData(lun, cdb, 6, ptr, size, kDirIn, 1);
    }
    UINT8 cdb[10] = {0x5A, dbd, (UINT8)page, 0, 0, 0, 0, (UINT8)(size >> 8), (UINT8)size, 0};
    return runData(lun, cdb, 10, ptr, size, kDirIn, 1);
}

int tModeSelect(int lun, char* ptr, int size, int save) {
    if (size < 0 || size > 0xFFFF) return -1;
    // 0x10 marks the data as standard page format; 0x01 added to it asks the device to save the
    // values.
    UINT8 b1 = save ? 0x11 : 0x10;
    // The size picks the CDB here too, and the caller's data must begin with the matching header:
    // 4 bytes up to 255, 8 bytes above.
    if (size <= 255) {
        UINT8 cdb[6] = {0x15, b1, 0, 0, (UINT8)size, 0};
        return runData(lun, cdb, 6, ptr, size, kDirOut, 1);
    }
    UINT8 cdb[10] = {0x55, b1, 0, 0, 0, 0, 0, (UINT8)(size >> 8), (UINT8)size, 0};
    return runData(lun, cdb, 10, ptr, size, kDirOut, 1);
}

int tModeSenseTest(int lun) {
    UINT8 cdb[10] = {0x5A, 0, 0x3F, 0, 0, 0, 0, 0, 0xFF, 0};
    return runData(lun, cdb, 10, nullptr, 0xFF, kDirIn, 1);  // the CDB's allocation length, in a 1024-byte buffer
}

int tModeSelectTest(int lun) {
    UINT8 cdb[10] = {0x55, 0x10, 0, 0, 0, 0, 0, 0, 0x4C, 0};
    // The cast drops const for the shared signature; a write does not store into the buffer.
    return runData(lun, cdb, 10, const_cast<UINT8*>(msdata), sizeof msdata, kDirOut, 1);
}

int tLs(int lun, int page, char* ptr, int size) {
    if (size < 0 || size > 0xFFFF) return -1;
    // 0x40 selects cumulative values, so page 0x0D is sent as 0x4D.
    UINT8 cdb[10] = {0x4D, 0, (UINT8)(page | 0x40), 0, 0, 0, 0, (UINT8)(size >> 8), (UINT8)size, 0};
    return runData(lun, cdb, 10, ptr, size, kDirIn, 1);
}

// Runs as a background task or directly in the caller. It asks no question itself, and its
// messages name the device because they may appear amid other console output.
int tFormatTask(int lun) {
    ITL* itl = t_itlGet(lun);
    if (!itl) return -1;
    UINT8 cdb[6] = {0x04, 0, 0, 0, 0, 0};
    int r = command(itl, cdb, 6, nullptr, 0, 0, tcodeFormatTimeout);
    if (r == 0) {
        printf("Device %d Format: Complete\n", lun);
    } else if (r == 2) {
        printf("Device %d Format: Check Status returned\n", lun);
        senseReport(itl);
    } else if (r == -2) {
        printf("Device %d Format: No SCSI Status Returned\n", lun);
    } else if (r == -1) {
        perror("scSnoCmd");
    } else {
        printf("Device %d Format: %d returned by vcmCmdEntry\n", lun, r);
    }
    return r;
}

int tFormat(int lun) {
    if (!t_itlGet(lun)) return -1;
    if (!confirmed("Formatting", lun)) return -1;
    // A caller other than the shell waits for the format and gets its result; the shell gets 0 as
    // soon as the task has started.
    if (!fromShell()) return tFormatTask(lun);
    char name[24];
    snprintf(name, sizeof name, "tFormat%d", lun);
    if (taskSpawn(name, 20, 0, 4096, PF_FUNC(tFormatTask), lun) == ERROR) {
        perror("taskSpawn");
        return -1;
    }
    printf("Running Format for device %d in background\n", lun);
    return 0;
}

int tReqSense(int lun) {
    ITL* itl = t_itlGet(lun);
    if (!itl) return -1;
    UINT8* sense = static_cast<UINT8*>(amemalloc(kSenseLen, AMEM_IO));
    if (!sense) {
        perror("amemalloc");
        return -1;
    }
    memset(sense, 0, kSenseLen);
    int r = testReqSense(itl, sense, kSenseLen);
    if (r == 0) scsiPrintSense(sense);
    else report(r, nullptr);
    amemfree(sense);
    return r;
}

int tInqAscii(int lun, int page) {
    TDEV* t = deviceOf(lun);
    if (!t) return -1;
    UINT8* buf = static_cast<UINT8*>(ioMalloc(250));
    if (!buf) {
        perror("ioMalloc");
        return -1;
    }
    memset(buf, 0, 250);
    // The 1 asks for a vital product data page, whose text starts after a 4-byte header.
    int r = sendInq(t, buf, 250, 1, page);
    if (r == 0) {
        printf("Type   %02xh\n", buf[0]);
        printf("Page   %02xh\n", buf[1]);
        printf("Length %02xh\n", buf[3]);
        // 246 is the 250-byte buffer less the 4-byte header, so a page length of 252 prints 246
        // characters.
        int n = buf[3] < 246 ? buf[3] : 246;  // never past the buffer
        for (int k = 0; k < n; k++) printf("%c", isprint(buf[4 + k]) ? buf[4 + k] : '*');
        printf("\n %d \n", n);
    } else {
        report(r, t_itlGet(lun));
    }
    ioFree(buf);
    return r;
}

// Bytes that do not print appear in hex: 41 42 00 is shown as "AB<00h>".
int dstr(const UINT8* buf, int n) {
    printf("\"");
    for (int k = 0; k < n; k++) {
        if (isprint(buf[k])) printf("%c", buf[k]);
        else printf("<%02xh>", buf[k]);
    }
    printf("\"");
    return 0;
}

int tPrintInq(const UINT8* d) {
    printf("inq_dtype:   %02xh\n", d[0]);
    printf("inq_rmb_dtm: %02xh\n", d[1]);
    printf("inq_version: %02xh\n", d[2]);
    printf("inq_rdf:     %02xh\n", d[3]);
    printf("inq_len:     %02xh\n", d[4]);
    printf("inq_options: %02xh\n", d[7]);
    printField("inq_vid:    ", d + 8, 8);
    printField("inq_pid:    ", d + 16, 16);
    printField("inq_rev:    ", d + 32, 4);
    return 0;
}

// Puts a failing read between two inquiries to show how the device answers after an error. The
// results are on the console; the return value is 0 regardless.
int tAutoSense(int lun) {
    tInq(lun);
    tIll(lun);
    tInq(lun);
    return 0;
}

int t_wcache(int lun, int on) {
    TDEV* t = deviceOf(lun);
    if (!t) return -1;
    if (t->DeviceType != 0) {
        printf("Device is not a disk\n");
        return -1;
    }
    // Changes bit 0 in the TDEV in memory; no command goes to the device from here.
    if (on) t->t_info |= 1u;
    else t->t_info &= ~1u;
    return 0;
}

int testHelp(void) {
    static const char* const lines[] = {
        "\ntestHelp\t\t\t\tPrint this list\n",
        "Simple Commands:\n",
        "  tReqSense\tindex\t\n",
        "  tInq\t\tindex\t\t\n",
        "  tReserve\tindex\t\t\n",
        "  tRelease\tindex\t\t\n",
        "  tTur\t\tindex\t\t\n",
        "  tStart\t\tindex [,stop,[immed]]\tStart or Stop Unit\n",
        "  tFormat\tindex\t(runs in background)\t\n",
        "  tIll\t\tindex\t\tSend an Illegal Command\n",
        "Read/Write Commands:\n",
        "  tWr\t\tindex,lba,sectors[,ptr]\n",
        "  tRd\t\tindex,lba,sectors[,ptr]\n",
        "  tErase\tindex[,limit]\tOverwrite Device with NULLs (up to <limit> blocks)\n",
        "  diskTest\tindex,[wFlag],[loops],[sectors]\n",
        "Read Sense Commands \n",
        "  tModeSense\tindex,page,ptr,size,bd\tbd = 1 to get Bock Descriptor\n",
        "  tModeSelect\tindex,ptr,size,save\tsave = 1 to save parameters\n",
        "  tLs\t\tindex,page,ptr,size\t\tLog Sense\n",
    };
    for (const char* l : lines) printf("%s", l);
    return 0;
}

// Moves from both ends of the disk towards the middle, so the heads make long seeks at first and
// shorter ones later. It checks the status of the transfers and does not compare data. A nonzero
// wFlag overwrites the blocks it visits.
int diskTest(int lun, int wFlag, int loops, int sectors) {
    TDEV* t = deviceOf(lun);
    if (!t || !t_itlGet(lun)) return -1;
    if (sectors <= 0) sectors = 1;
    int size = transferLength(t, sectors);
    if (size < 0) return -1;
    // The start of the highest transfer: 10000 blocks in steps of 8 give 9992. Capped so that the
    // addresses stay within an int.
    int last = t->blocks > (UINT32)INT_MAX ? INT_MAX - sectors : (int)t->blocks - sectors;
    // The pass begins at block 200, so a disk that leaves no room above it is refused.
    if (last <= 200) return -1;
    char* buf = static_cast<char*>(lbufPoolGet(size));
    if (!buf) return -1;
    printf("Disk Butterfly Test: From %d to %d \n", 200, last);
    int result = 0;
    // loops of 0 repeats until a transfer fails.
    for (int pass = 0; loops == 0 || pass < loops; pass++) {
        // Without wFlag the write phase is skipped.
        for (int phase = wFlag ? 0 : 1; phase < 2 && result == 0; phase++) {
            printf(phase == 0 ? "Writing : \n" : "Reading : \n");
            // With last 9992 and 8 sectors the pairs are 200 and 9992, 208 and 9984, and so on
            // until low reaches 4996.
            for (int low = 200, high = last; low < last / 2; low += sectors, high -= sectors) {
                for (int lba : {low, high}) {
                    int r = phase == 0 ? tWr(lun, lba, sectors, buf) : tRd(lun, lba, sectors, buf);
                    if (r != 0) {
                        printf(phase == 0 ? "Failed during writes (%02xh)\n" : "Failed during reads (%02xh)\n", r);
                        result = r;
                        break;
                    }
                }
                if (result) break;
            }
        }
        if (result) break;
    }
    // Returned with the same size it was taken with.
    lbufPoolFree(buf, size);
    return result;
}

int tErase(int lun, int limit) {
    TDEV* t = deviceOf(lun);
    ITL* itl = t_itlGet(lun);
    if (!t || !itl) return -1;
    // Refused before the operator is asked, since there would be nothing to erase.
    if (t->blocks == 0) return -1;
    if (!confirmed("Erasing", lun)) return -1;
    // Pieces of 512 blocks, fewer when such a piece would not fit in one
    // buffer.
    UINT32 bs = t->blockSize ? t->blockSize : 512;
    // 512-byte blocks give pieces of 512 blocks, 262144 bytes; blocks of 8388608 bytes give 255.
    UINT32 piece = bs <= (UINT32)INT_MAX / 512 ? 512 : (UINT32)INT_MAX / bs;
    // Reached with 0 when a single block is larger than an int can count.
    if (piece == 0) return -1;
    UINT32 total = erasableBlocks(itl, t);
    // A limit of 0 or less means the whole device.
    if (limit > 0 && (UINT32)limit < total) total = (UINT32)limit;
    char* zeros = static_cast<char*>(amemalloc((int)(piece * bs), AMEM_IO));
    if (!zeros) {
        perror("amemalloc");
        return -2;
    }
    memset(zeros, 0, (size_t)piece * bs);
    int r = 0;
    for (UINT32 at = 0; at < total && r == 0;) {
        // 1300 blocks go out as 512, 512 and 276. As at stays below total, the subtraction cannot
        // wrap.
        UINT32 n = total - at < piece ? total - at : piece;
        UINT8 cdb[10] = {0x2A};
        put32(cdb + 2, at);
        cdb[7] = (UINT8)(n >> 8);
        cdb[8] = (UINT8)n;
        // A failure ends the loop, and the blocks written before it stay erased.
        r = command(itl, cdb, 10, zeros, (int)(n * bs), kDirOut, tcodeTimeout);
        report(r, itl);
        at += n;
    }
    amemfree(zeros);
    return r;
}

// Measures throughput in units of 1024 bytes a second with several tasks on one nexus. Zero or
// negative arguments take the defaults: 1024 blocks, 200 transfers, one task.
int test_rate(ITL* itl, int blocks, int count, int tasks, int read) {
    if (!itl || !itl->tdev) return -1;
    TDEV* t = itl->tdev;
    if (blocks <= 0) blocks = 1024;
    if (count <= 0) count = 200;
    if (tasks <= 0) tasks = 1;
    // A count the CDB carries, and every task's buffer within one block of
    // memory.
    int bytes = transferLength(t, blocks);
    if (bytes < 0 || (long long)tasks * bytes > INT_MAX) return -1;
    int bs = (int)(t->blockSize ? t->blockSize : 512);
    UINT8* mem = static_cast<UINT8*>(amemalloc(tasks * bytes, AMEM_IO));
    if (!mem) return -2;
    // Room for 8 results; with more tasks the later ones wait in msgQSend until the loop below
    // takes a message.
    MSG_Q_ID q = msgQCreate(8, sizeof(int), MSG_Q_FIFO);
    RateArgs* args = static_cast<RateArgs*>(calloc((size_t)tasks, sizeof(RateArgs)));
    if (!q || !args) {
        if (q) msgQDelete(q);
        free(args);
        amemfree(mem);
        return -2;
    }
    time_t start = time(nullptr);
    int started = 0;
    for (int k = 0; k < tasks; k++) {
        args[k] = {itl, blocks, bs, count, k, mem + k * bytes, q, tasks, read};
        // Counts the tasks that really started, as waiting for a message from one that did not
        // would hang.
        if (taskSpawn("trd", 20, 0, 4096, PF_FUNC(rateTask), (int)(intptr_t)&args[k]) != ERROR) started++;
    }
    long long moved = 0;
    int result = 0;
    for (int k = 0; k < started; k++) {
        int got = 0;
        if (msgQReceive(q, reinterpret_cast<char*>(&got), sizeof got, WAIT_FOREVER) < 0) {
            if (errno != S_objLib_OBJ_DELETED) perror("msgQReceive");
            result = -1;
            break;
        }
        if (got == 0) printf("Task returns none done\n");
        if (got < 0) {
            printf("Task returns FAILED!!!\n");
            result = -1;
        } else {
            moved += got;
        }
    }
    // Whole seconds, so a run that ends within the same second has no rate and gives -1.
    long secs = (long)(time(nullptr) - start);
    msgQDelete(q);
    free(args);
    amemfree(mem);
    if (result != 0 || moved == 0 || secs <= 0) return -1;
    // 200 transfers of 1024 blocks of 512 bytes in 10 seconds: 204800 * 512 / 1024 / 10 is 10240.
    return (int)(moved * bs / 1024 / secs);
}

}  // extern "C"
