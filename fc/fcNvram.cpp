// The serial EEPROM of an ISP2100/2200 controller: its 256-byte parameter
// block read and written bit by bit through the NVRAM interface register,
// the factory's serial-number and node-name programming, and the display.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "core/fastLst.h"
#include "fc/fcIsp.h"
#include "pf/hwio.h"
#include "platform/bsp/pciConfigLib.h"

namespace {

// Drives the serial EEPROM's lines through one 16-bit register: put sets them, fcNvCmd shifts a
// command out, and fcReadNvram and fcWriteNvram each move one 16-bit word. fcNvramRd and fcNvramWr
// turn 128 such words into the 256-byte block and back, high byte first, under a checksum that
// makes all bytes sum to 0 modulo 256. The programming calls get the register base from a PCI
// slot, read the whole block, change fields in memory and write the whole block back. A command
// must begin with the part deselected, so a finished command ends by dropping chip select.
constexpr UINT32 CLK = 0x1, CS = 0x2, DOUT = 0x4, DIN = 0x8;

// The base may still carry the flag bits of a PCI base address register; the low four bits are
// cleared before the offset is added.
UINT32 regOf(UINT32 base) { return (base & ~0xFu) + FC_REG_NVRAM; }

void nvDelay() {
    volatile int k = 0;
    while (k < 100) k = k + 1;
}

void put(UINT32 base, UINT32 v) {
    sysPciOutWord(regOf(base), (UINT16)v);
    nvDelay();
}

// A blank part (every byte 0xFF) sums to 0 as well, and is no block either.
bool valid(const UINT8* b) {
    UINT8 sum = 0;
    bool any = false, blank = true;
    for (int k = 0; k < 256; k++) {
        sum = (UINT8)(sum + b[k]);
        // An all-zero block also sums to 0, so one nonzero byte is required as well.
        if (b[k]) any = true;
        if (b[k] != 0xFF) blank = false;
    }
    return sum == 0 && any && !blank;
}

void setChecksum(UINT8* b) {
    UINT8 sum = 0;
    for (int k = 0; k < 255; k++) sum = (UINT8)(sum + b[k]);
    // Byte 255 brings the total to a multiple of 256: a sum of 0x3A gives 0xC6, and a sum of 0
    // gives 0x100, which the cast cuts to 0.
    b[255] = (UINT8)(0x100 - sum);
}

}  // namespace

PF_BEGIN_DECLS

int fcNvramSize(void) { return 256; }

// The bit is passed as the DOUT mask or 0, not as 1 or 0: a plain 1 would be masked away and sent
// as a zero. The data line is set while the clock is low and held through the whole pulse.
void fcNvWrite(UINT32 base, int bit) {
    UINT32 b = (UINT32)bit & DOUT;
    put(base, b | CS);
    put(base, b | CS | CLK);
    put(base, b | CS);
}

void fcNvDeselect(UINT32 base) { put(base, 0); }

// Dropping chip select ends the command just sent; raising it again makes the part show on DIN
// whether its erase or write is done. Returns 0 with the part deselected, or -1 after 4096 polls
// without a ready level.
int fcNvRdy(UINT32 base) {
    fcNvDeselect(base);
    put(base, CS);
    for (int k = 0; k < 4096; k++) {
        nvDelay();
        if (sysPciInWord(regOf(base)) & DIN) {
            fcNvDeselect(base);
            return 0;
        }
    }
    return -1;
}

// Sends count bits, highest first, starting at bit 26. Eleven bits therefore cover bits 26 to 16,
// the command and address, and 27 bits go on through the data in bits 15 to 0.
void fcNvCmd(UINT32 base, int count, UINT32 value) {
    for (int k = 0; k < count; k++) {
        fcNvWrite(base, (value & (1u << 26)) ? DOUT : 0);
        value <<= 1;
    }
}

// The command is a start bit 1, the code 10 and an eight-bit word address: word 9 gives 0x609 <<
// 16. The sixteen data bits then arrive highest first, each sampled while the clock is high.
UINT16 fcReadNvram(int word, UINT32 reg) {
    UINT32 cmd = (0x600u | ((UINT32)word & 0xFF)) << 16;  // 11 bits from bit 26 down
    fcNvCmd(reg, 11, cmd);
    UINT16 v = 0;
    for (int k = 0; k < 16; k++) {
        put(reg, CS | CLK);
        v = (UINT16)(v << 1 | ((sysPciInWord(regOf(reg)) & DIN) ? 1 : 0));
        put(reg, CS);
    }
    fcNvDeselect(reg);
    return v;
}

// Erases the word, then writes it, between a write enable and a write disable command. Returns 1
// if the erase does not finish in time, 2 if the write does not, 0 when both are done.
int fcWriteNvram(int word, UINT32 base, UINT16 value) {
    UINT32 a = (UINT32)word & 0xFF;
    fcNvCmd(base, 11, 0x4FFu << 16);  // write enable: 1 00 11111111
    fcNvDeselect(base);
    fcNvCmd(base, 11, (0x700u | a) << 16);
    if (fcNvRdy(base) != 0) return 1;
    fcNvCmd(base, 27, (0x500u | a) << 16 | value);
    if (fcNvRdy(base) != 0) return 2;
    fcNvCmd(base, 11, 0x400u << 16);  // write disable
    fcNvDeselect(base);
    return 0;
}

// Word w fills bytes 2w and 2w+1, so word 9 holds bytes 18 and 19. Interrupts are locked one word
// at a time. On -1 the buffer still holds what was read, which fcNvShow relies on to display a bad
// block.
int fcNvramRd(UINT8* buf, UINT32 base) {
    fcNvDeselect(base);
    for (int w = 0; w < 128; w++) {
        UINT32 key = fastIntLock();
        UINT16 v = fcReadNvram(w, base);
        fastIntUnlock(key);
        buf[2 * w] = (UINT8)(v >> 8);
        buf[2 * w + 1] = (UINT8)v;
    }
    return valid(buf) ? 0 : -1;
}

// Interrupts are locked for one word's erase and write at a time, not for
// the whole block: 128 cycles of EEPROM time would hold off every
// interrupt of the board for far too long.
int fcNvramWr(UINT8* buf, UINT32 base) {
    // The caller's buffer is changed here: byte 255 is recomputed, so field edits need no checksum
    // work of their own.
    setChecksum(buf);
    printf("Checksum is %02x\n", buf[255]);
    fcNvDeselect(base);
    for (int w = 0; w < 128; w++) {
        UINT32 key = fastIntLock();
        int r = fcWriteNvram(w, base, (UINT16)(buf[2 * w] << 8 | buf[2 * w + 1]));
        fastIntUnlock(key);
        // The first failing word ends the loop; the words before it already hold their new
        // contents.
        if (r != 0) return r;
    }
    return 0;
}

int fcGetNvramData(UINT32 base, UINT8* nodeName, UINT8* media) {
    UINT8 b[256];
    if (fcNvramRd(b, base) != 0) return -1;
    if (nodeName) memcpy(nodeName, b + 18, 8);
    if (media) *media = b[83];
    return 0;
}

// Returns -2 without memory and -3 for an unreadable block. Each output is optional, and the texts
// are cut to the caller's length with the last byte forced to zero.
int fcGetVpd(UINT32 base, char* sn, int snLen, char* hco, int hcoLen, UINT8* media) {
    UINT8* b = static_cast<UINT8*>(malloc(256));
    if (b == nullptr) return -2;
    if (fcNvramRd(b, base) != 0) {
        free(b);
        return -3;
    }
    if (sn && snLen > 0) {
        strncpy(sn, (const char*)b + 200, (size_t)snLen);
        sn[snLen - 1] = 0;
    }
    if (hco && hcoLen > 0) {
        strncpy(hco, (const char*)b + 218, (size_t)hcoLen);
        hco[hcoLen - 1] = 0;
    }
    if (media) *media = b[83];
    free(b);
    return 0;
}

UINT32 fcBaseFromSlot(int slot) {
    if (slot < 1 || slot > 4) {
        printf("Slot out of range\n");
        return 0;
    }
    // Stays 0 if the configuration read stores nothing, and 0 matches neither ID. The vendor is in
    // the low half, the device in the high half.
    UINT32 id = 0;
    pciConfigInLong(0, slot, 0, 0, &id);
    if (id != 0x21001077u && id != 0x22001077u) {
        printf("No ISP2100/2200 in slot %d\n", slot);
        return 0;
    }
    UINT32 bar = 0;
    pciConfigInLong(0, slot, 0, 0x10, &bar);
    return bar & ~0xFu;
}

// Reads the block first, so fields not asked for keep their values and a block that fails the
// check is refused. An empty or null sn, a zero uid, a zero media and a null hco each mean no
// change; an empty hco clears its field.
int _fcSetSn(int slot, UINT32 uid, const char* sn, int media, const char* hco) {
    if (sn && strlen(sn) > 15) {
        printf("Serial Number Max Length is 15\n");
        return -1;
    }
    UINT32 base = fcBaseFromSlot(slot);
    if (base == 0) return -1;
    UINT8 b[256];
    if (fcNvramRd(b, base) != 0) return -1;
    bool changed = false;
    if (sn && *sn) {
        // The field is 18 bytes and sn at most 15, so clearing first leaves a terminator and no
        // rest of a longer old number.
        memset(b + 200, 0, 18);
        memcpy(b + 200, sn, strlen(sn));
        changed = true;
    }
    if (uid) {
        // The uid is spread around fixed bytes: 0x12345678 becomes 00 12 02 5A 17 34 56 78.
        const UINT8 name[8] = {0x00, (UINT8)(uid >> 24), 0x02, 0x5A, 0x17, (UINT8)(uid >> 16), (UINT8)(uid >> 8),
                               (UINT8)uid};
        memcpy(b + 18, name, 8);
        changed = true;
    }
    if (media) {
        b[83] = (UINT8)media;
        changed = true;
    }
    if (hco) {
        memset(b + 218, 0, 26);
        size_t n = strlen(hco);
        memcpy(b + 218, hco, n > 25 ? 25 : n);
        changed = true;
    }
    if (changed) {
        int r = fcNvramWr(b, base);
        if (r != 0) {
            printf("Write Failed\n");
            return r;
        }
    }
    printf("UID is %02x%02x%02x%02x.%02x%02x%02x%02x\n", b[18], b[19], b[20], b[21], b[22], b[23], b[24], b[25]);
    printf("SN is %s\n", (const char*)b + 200);
    return 0;
}

int fcSetSn(int slot, UINT32 uid, const char* sn, int media, const char* hco) {
    // A bad slot is refused before anything is written: slot + 3 of one is
    // another controller.
    if (slot < 1 || slot > 4) {
        printf("Slot out of range\n");
        return -1;
    }
    int r = 0;
    if ((media == 4 || media == 5) && slot <= 3) r = _fcSetSn(slot + 3, uid + 1, sn, media, hco);
    // The slot itself is programmed even if the other controller failed; the OR makes the result
    // nonzero if either call failed.
    return r | _fcSetSn(slot, uid, sn, media, hco);
}

int fcNvShow(int slot, UINT8* buf) {
    UINT32 base = fcBaseFromSlot(slot);
    if (base == 0) return -1;
    UINT8 own[256];
    // A caller's buffer must hold 256 bytes and keeps the block after the display.
    UINT8* b = buf ? buf : own;
    if (fcNvramRd(b, base) != 0) printf("Read Failed\n");
    auto bit = [&](int off, int n) { return (b[off] >> n) & 1; };
    printf("ID                \"%4.4s\"\n", (const char*)b);
    printf("hdrVersion         %d\n", b[4]);
    printf("paramVersion       %d\n", b[6]);
    static const char* const opts[7] = {"hardID", "fair", "duplex", "fastPort", "targetMode", "initModeDis",
                                        "stopQonCheck"};
    // The options run from bit 7 of byte 8 down to bit 1; bit 0 is not shown.
    for (int k = 0; k < 7; k++) printf("%-19s%d\n", opts[k], bit(8, 7 - k));
    printf("framePayload       %d\n", b[10] << 8 | b[11]);
    printf("iocbAlloc          %d\n", b[12] << 8 | b[13]);
    printf("execTrottle        %d\n", b[14] << 8 | b[15]);
    printf("retryCount         %d\n", b[16]);
    printf("retryDelay         %d\n", b[17]);
    printf("nodeName           %02x%02x%02x%02x.%02x%02x%02x%02x\n", b[18], b[19], b[20], b[21], b[22], b[23], b[24],
           b[25]);
    printf("hardLoopId         %d\n", b[26]);
    printf("disBios            %d\n", bit(70, 6));
    printf("disLUNs            %d\n", bit(70, 5));
    printf("enaBoot            %d\n", bit(70, 4));
    printf("disRiscLoad        %d\n", bit(70, 3));
    printf("cacheLineSize      %d\n", bit(70, 2));
    printf("pciParity          %d\n", bit(70, 1));
    printf("enaExtLog          %d\n", bit(70, 0));
    printf("ena64bit           %d\n", bit(71, 7));
    printf("enaLipReset        %d\n", bit(71, 6));
    printf("resetDelay         %d\n", b[81]);
    printf("portDownRetryCount %d\n", b[82]);
    printf("media              %d\n", b[83]);
    printf("serialNumber       \"%.17s\"\n", (const char*)b + 200);
    printf("hco                \"%.25s\"\n", (const char*)b + 218);
    printf("subVendorId        %04x\n", b[244] << 8 | b[245]);
    printf("subDeviceId        %04x\n", b[248] << 8 | b[249]);
    printf("checksum           %d\n", b[255]);
    return 0;
}

PF_END_DECLS
