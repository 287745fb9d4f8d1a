// The SCSI board EEPROM on a SIOP's general-purpose pins. SDA (GPIO0) is
// never driven high: its latch stays 0, and a 1 is sent by making the pin
// an input so the line's pull-up takes it high. SCL is GPIO1.
#include "scsi/nvsc.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>

#include "core/amem.h"
#include "pf/hwio.h"
#include "pf/intr.h"
#include "pf/task.h"

namespace {

// Clocks a two-wire serial EEPROM bit by bit and keeps a 128-byte record in it. nvscInit takes the
// pins and returns the context that the bus calls share; nvscUnlock gives them back. Data passes
// through layers: nvscClock moves one bit through the shift word, nvscCrank joins nine clocks into
// a byte and its acknowledge, and the byte, page and buffer calls frame those bytes between
// nvscStart and nvscStop. The record routines work on a copy in I/O memory, whose checksum
// nvscChksum must set before it is written.
constexpr int GPREG = 0x07, GPCNTL = 0x47;
constexpr UINT8 DEV = 0xA0;
constexpr int LOCK_TRIES = 100;  // nvscInit: 2 ticks apart
constexpr int POLL_TRIES = 500;  // write-cycle polling: 2 ticks apart

void spin(int passes) {
    // volatile keeps the compiler from dropping the empty loop; the time it takes depends on the
    // processor's speed.
    volatile int k = 0;
    while (k < passes) k = k + 1;
}

// Both registers are written from the working copies, because reading GPREG gives the levels on
// the pins and not what was last latched.
void putGpreg(NvscCtx* c) { sysOutByte(c->gpreg, c->gpreg_); }
void putGpcntl(NvscCtx* c) { sysOutByte(c->gpcntl, c->gpcntl_); }

// Acknowledge polling after a write: the device answers its address again
// once the write cycle is over. 0 ready, -1 never.
int waitReady(NvscCtx* c) {
    for (int k = 0; k < POLL_TRIES; k++) {
        if (nvscPoll(c) == 0) return 0;
        taskDelay(2);
    }
    return -1;
}

// Zero-fills the rest of the field, but a text of full width gets no terminator: "ABC" in a width
// of 16 gives 3 letters and 13 zeros, 16 letters give no zero at all.
void textCopy(UINT8* dst, const char* src, int width) {
    int n = 0;
    for (; n < width && src[n]; n++) dst[n] = (UINT8)src[n];
    for (; n < width; n++) dst[n] = 0;
}

void fieldCopy(char* dst, int len, const UINT8* src, int width) {
    if (!dst || len <= 0) return;
    // One byte stays free for the terminator: len 8 with width 16 copies 7 bytes, len 40 copies
    // all 16.
    int n = len - 1 < width ? len - 1 : width;
    memcpy(dst, src, (size_t)n);
    dst[n] = 0;
}

}  // namespace

void nsDelay(int) {}

NvscCtx* nvscLock(UINT32 regBase) {
    // No chip at 0: its pins would be low memory (an operator's 0 argument).
    if (regBase == 0) {
        errno = EINVAL;
        return nullptr;
    }
    int key = intLock();
    UINT8 ctl = sysInByte(regBase + GPCNTL);
    // The direction bit of GPIO2 doubles as the in-use mark: an input means free, and taking the
    // pins makes it an output. Test and change stay under one intLock so that two tasks cannot
    // both find it free.
    if (!(ctl & 0x04)) {
        intUnlock(key);
        return nullptr;
    }
    auto* c = static_cast<NvscCtx*>(amemcalloc(1, sizeof(NvscCtx), AMEM_IO));
    if (!c) {
        intUnlock(key);
        return nullptr;
    }
    c->gpreg = regBase + GPREG;
    c->gpcntl = regBase + GPCNTL;
    c->savedGpreg = sysInByte(c->gpreg);
    c->savedGpcntl = ctl;
    // Clearing bits 1 and 2 makes outputs, setting bit 0 makes an input: 0x0F becomes 0x09.
    c->gpcntl_ = (UINT8)((ctl & 0xF9) | 0x01);  // GPIO1, GPIO2 out; GPIO0 in
    c->gpreg_ = (UINT8)((c->savedGpreg & 0xFE) | 0x02);  // clock high, data latch 0
    putGpcntl(c);
    putGpreg(c);
    intUnlock(key);
    return c;
}

NvscCtx* nvscInit(UINT32 regBase) {
    if (regBase == 0) {
        errno = EINVAL;
        return nullptr;
    }
    NvscCtx* c = nullptr;
    for (int k = 0; k < LOCK_TRIES && !(c = nvscLock(regBase)); k++) taskDelay(2);
    if (!c) return nullptr;
    // A device stopped in the middle of a read may still hold data low. Up to nine clocks with
    // data released let it finish its byte; the loop ends as soon as the line reads high. The
    // shift word is refilled because each clock moves it.
    for (int k = 0; k < 9 && !(nvscReadBits(c) & 1); k++) {
        c->shift = 0xFFFFFFFFu;
        nvscClock(c);
    }
    return c;
}

void nvscUnlock(NvscCtx* c) {
    if (!c) return;
    int key = intLock();
    sysOutByte(c->gpreg, c->savedGpreg);
    // Restoring the direction register makes GPIO2 an input again, which is what lets the next
    // nvscLock succeed.
    sysOutByte(c->gpcntl, c->savedGpcntl);
    intUnlock(key);
    amemfree(c);
}

void nvscSetClock(NvscCtx* c, int value) {
    // Pass 0 or 2: bit 0 is the data latch, which has to stay 0.
    c->gpreg_ = (UINT8)((c->gpreg_ & ~3) | (value & 3));
    putGpreg(c);
}

void nvscSetBit(NvscCtx* c, int bit) {
    c->gpcntl_ = (UINT8)((c->gpcntl_ & ~1) | (bit & 1));
    putGpcntl(c);
}

int nvscReadBits(NvscCtx* c) { return sysInByte(c->gpreg) & 3; }

// One clock: the top bit of the shift word goes out, the bit read comes in
// at the bottom.
void nvscClock(NvscCtx* c) {
    // Data changes while the clock is low, since a change under a high clock is a start or a stop.
    // The incoming bit is sampled before the clock falls again, and the clock is left high on
    // return.
    nvscSetClock(c, 0);
    nvscSetBit(c, (int)(c->shift >> 31));
    spin(313);
    nvscSetClock(c, 2);
    spin(266);
    c->shift = c->shift << 1 | (UINT32)(nvscReadBits(c) & 1);
}

void nvscStart(NvscCtx* c) {
    // With the clock high and data low, releasing data would make a stop, so the clock goes down
    // first. The start itself is data falling under a high clock.
    if (nvscReadBits(c) == 2) nvscSetClock(c, 0);
    nvscSetBit(c, 1);
    nvscSetClock(c, 2);
    nvscSetBit(c, 0);
}

void nvscStop(NvscCtx* c) {
    // The mirror case: with both lines high, pulling data down would make a start.
    if (nvscReadBits(c) == 3) nvscSetClock(c, 0);
    nvscSetBit(c, 0);
    nvscSetClock(c, 2);
    nvscSetBit(c, 1);
}

int nvscCrank(NvscCtx* c, UINT8* byte, int mode) {
    UINT32 in = 0;
    for (int k = 0; k < 9; k++) {
        int out;
        // The ninth bit is the acknowledge. A write releases the line there for the device to
        // answer; a read sends ones for eight clocks so that the device can drive the line, then 0
        // to ask for more or 1 to end. Reading 0x5A with acknowledge gathers 0xB4, and the shift
        // right by one gives 0x5A.
        if (mode == 0) out = k < 8 ? (*byte >> (7 - k)) & 1 : 1;
        else out = k < 8 ? 1 : (mode == 1 ? 0 : 1);
        c->shift = (UINT32)out << 31;
        nvscClock(c);
        in = in << 1 | (c->shift & 1);
    }
    nvscSetClock(c, 0);
    if (mode == 0) return (int)(in & 1);
    *byte = (UINT8)(in >> 1);
    return 0;
}

int nvscWr(NvscCtx* c, UINT8* byte) { return nvscCrank(c, byte, 0); }
int nvscRd(NvscCtx* c, UINT8* byte) { return nvscCrank(c, byte, 1); }
int nvscRdLast(NvscCtx* c, UINT8* byte) { return nvscCrank(c, byte, 0xFF); }

int nvscStartDev(NvscCtx* c, int devBits) {
    nvscStart(c);
    UINT8 b = (UINT8)(DEV | devBits);
    return nvscWr(c, &b);
}

// Leaves the transfer open, so that the caller can go on with data bytes or turn to reading with a
// second start; on failure the caller must send the stop. The address wraps at 128: 130 selects
// byte 2.
int nvscSetAddr(NvscCtx* c, int addr) {
    if (nvscStartDev(c, 0)) return -1;
    UINT8 a = (UINT8)(addr & 0x7F);
    return nvscWr(c, &a);
}

int nvscPoll(NvscCtx* c) {
    int ack = nvscStartDev(c, 0);
    nvscStop(c);
    return ack;
}

int nvscRdByte(NvscCtx* c, int addr, UINT8* byte) {
    if (nvscSetAddr(c, addr)) {
        nvscStop(c);
        return -1;
    }
    if (nvscStartDev(c, 1)) {
        nvscStop(c);
        return -2;
    }
    nvscRdLast(c, byte);
    nvscStop(c);
    return 0;
}

int nvscWrByte(NvscCtx* c, int addr, UINT8* byte) {
    if (nvscSetAddr(c, addr)) {
        nvscStop(c);
        return -1;
    }
    // Returns without waiting for the write cycle; nvscPoll gives 0 once that is over.
    int ack = nvscWr(c, byte);
    nvscStop(c);
    return ack;
}

int nvscWrPage(NvscCtx* c, int addr, UINT8* bytes) {
    if (nvscSetAddr(c, addr)) {
        nvscStop(c);
        return -1;
    }
    for (int k = 0; k < 4; k++) {
        if (nvscWr(c, &bytes[k])) {
            nvscStop(c);
            // Tells which byte was refused: -2 for the first, -5 for the fourth.
            return -2 - k;
        }
    }
    nvscStop(c);
    return 0;
}

int nvscRdBuff(NvscCtx* c, UINT8* buf) {
    if (nvscSetAddr(c, 0)) {
        nvscStop(c);
        return -1;
    }
    if (nvscStartDev(c, 1)) {
        nvscStop(c);
        return -2;
    }
    // The device advances the address by itself. The last byte is read without acknowledge, so
    // that the device lets go of data and the stop can be sent.
    for (int k = 0; k < SCSI_VPD_SIZE - 1; k++) nvscRd(c, &buf[k]);
    nvscRdLast(c, &buf[SCSI_VPD_SIZE - 1]);
    nvscStop(c);
    return 0;
}

int nvscWrBuff(NvscCtx* c, UINT8* buf) {
    for (int a = 0; a < SCSI_VPD_SIZE; a += 4) {
        // ~a is negative even for the first page: -1 at address 0, -9 at address 8. The pages
        // before it are already written.
        if (nvscWrPage(c, a, buf + a) != 0 || waitReady(c) != 0) return ~a;
    }
    return 0;
}

int nvscChksum(UINT8* buf, int check) {
    // The non-zero start makes an all-zero record fail the check, as its sum is 0xAA55 and not 0.
    // The check returns the XOR of both sums, 0 when they agree.
    UINT32 sum = 0xAA55;
    for (int k = 0; k < SCSI_VPD_CHKSUM; k++) sum += buf[k];
    UINT16 v = (UINT16)sum;
    if (check) return v ^ (UINT16)(buf[SCSI_VPD_CHKSUM] << 8 | buf[SCSI_VPD_CHKSUM + 1]);
    buf[SCSI_VPD_CHKSUM] = (UINT8)(v >> 8);
    buf[SCSI_VPD_CHKSUM + 1] = (UINT8)v;
    return 0;
}

int nvscRead(UINT32 regBase, UINT8* buf) {
    NvscCtx* c = nvscInit(regBase);
    if (!c) return -1;
    int r = nvscRdBuff(c, buf);
    nvscUnlock(c);
    return r;
}

int nvscWrite(UINT32 regBase, UINT8* buf) {
    NvscCtx* c = nvscInit(regBase);
    if (!c) return -1;
    int r = nvscWrBuff(c, buf);
    nvscUnlock(c);
    return r;
}

int scsiGetVpd(UINT32 regBase, char* name, int nameLen, char* ser, int serLen, char* hco, int hcoLen, char* mfg,
               int mfgLen) {
    auto* buf = static_cast<UINT8*>(amemcalloc(1, SCSI_VPD_SIZE, AMEM_IO));
    if (!buf) return -2;
    if (nvscRead(regBase, buf) != 0) {
        printf("SCSI VPD read error\n");
        amemfree(buf);
        return -3;
    }
    fieldCopy(name, nameLen, buf + SCSI_VPD_NAME, SCSI_VPD_NAME_LEN);
    fieldCopy(ser, serLen, buf + SCSI_VPD_SER, SCSI_VPD_SER_LEN);
    fieldCopy(hco, hcoLen, buf + SCSI_VPD_HCO, SCSI_VPD_HCO_LEN);
    fieldCopy(mfg, mfgLen, buf + SCSI_VPD_MFG, SCSI_VPD_MFG_LEN);
    amemfree(buf);
    return 0;
}

int scsiShowVpd(UINT32 regBase) {
    auto* buf = static_cast<UINT8*>(amemcalloc(1, SCSI_VPD_SIZE, AMEM_IO));
    if (!buf) return -2;
    if (nvscRead(regBase, buf) != 0) {
        printf("SCSI VPD read error\n");
        amemfree(buf);
        return -3;
    }
    // The widths in the format bound each field, which may lack a terminator.
    printf("Name %.16s\n Ser %.32s\n HCO %.16s\n mfg %.32s\n", (const char*)buf + SCSI_VPD_NAME,
           (const char*)buf + SCSI_VPD_SER, (const char*)buf + SCSI_VPD_HCO, (const char*)buf + SCSI_VPD_MFG);
    int r = 0;
    if (nvscChksum(buf, 1) != 0) {
        printf(" WARNING: Checksum Invalid");
        r = -4;
    }
    amemfree(buf);
    return r;
}

int scsiSetVpd(UINT32 regBase, const char* name, const char* ser, const char* hco, const char* mfg) {
    auto* buf = static_cast<UINT8*>(amemcalloc(1, SCSI_VPD_SIZE, AMEM_IO));
    if (!buf) {
        printf("Error: malloc \n");
        return -1;
    }
    // The pins stay taken from the read to the write, so no other nvscLock user gets in between. A
    // null argument keeps the stored field; an empty string clears it.
    NvscCtx* c = nvscInit(regBase);
    int r = -1;
    if (!c || nvscRdBuff(c, buf) != 0) {
        printf("ERROR: SCSI VPD read\n");
    } else {
        if (name) textCopy(buf + SCSI_VPD_NAME, name, SCSI_VPD_NAME_LEN);
        if (ser) textCopy(buf + SCSI_VPD_SER, ser, SCSI_VPD_SER_LEN);
        if (hco) textCopy(buf + SCSI_VPD_HCO, hco, SCSI_VPD_HCO_LEN);
        if (mfg) textCopy(buf + SCSI_VPD_MFG, mfg, SCSI_VPD_MFG_LEN);
        // The padding is filled before the checksum is taken, as the sum covers it.
        memset(buf + SCSI_VPD_PAD, 0xFF, SCSI_VPD_PAD_LEN);
        nvscChksum(buf, 0);
        if (nvscWrBuff(c, buf) != 0) printf("ERROR: SCSI VPD Write\n");
        else r = 0;
    }
    nvscUnlock(c);
    amemfree(buf);
    return r;
}
