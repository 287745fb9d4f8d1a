// The SCSI channel-to-channel loop-back test and the small driver it runs
// on: the per-controller test context, the chip set-up, the two SCRIPTS
// programs (LB_INIT, LB_TARGET) loaded into each chip's script RAM, the
// start of one READ(6) and the interrupt handlers. Each chip is set up as
// the chip its configuration space names (53C895/896 class or 53C1010).
#include "diag/lb.h"

#include <cstdio>
#include <cstring>

#include "LB_INIT.h"
#include "LB_TARGET.h"
#include "board/bnx.h"
#include "board/qnvPci.h"
#include "core/amem.h"
#include "diag/diagtop.h"
#include "mgmt/memtest.h"
#include "pf/hwio.h"
#include "pf/intr.h"
#include "pf/task.h"
#include "pf/tick.h"
#include "platform/bsp/pciConfigLib.h"
#include "scsi/sn.h"

// Tests pairs of SCSI channels by letting one chip act as target and the other read blocks from
// it, then comparing what arrived with the source. scsiNewInit must run first: it builds the
// source buffers and one context per chip found. ctrlInit2 then resets a chip, loads its program
// and connects its handler, after which doLoopback2 chains five transfers. In each, the target is
// started before the initiator's request, and initHandler, called by interrupt or from the polling
// in waitDone, sets the done word the caller waits for. The continuous mode repeats this in tasks,
// with a semaphore per row for pausing.
UINT8* lbLocSrc = nullptr;
UINT8* lbMemSrc = nullptr;
UINT8* lbLocSrc2 = nullptr;
UINT8* lbMemSrc2 = nullptr;
// Indexed by channel number from 1, so entry 0 stays null. A null entry means the channel has no
// context, and ctxOf passes that on to its callers.
LbCtx* lbCtrlList[LB_CHANNELS] = {};
// Set only when scsiNewInit has gone through to the end; after a failure it stays 0 and the next
// call tries again.
int lbListInit = 0;
// In the continuous mode the first channel of a row is the initiator and the second the target,
// and the roles are not swapped.
LbLoopRow loopCtrl[LB_ROWS] = {{0, 0, 0, 1, 2, nullptr, nullptr, nullptr}, {0, 0, 0, 3, 4, nullptr, nullptr, nullptr},
                               {0, 0, 0, 8, 5, nullptr, nullptr, nullptr}, {0, 0, 0, 9, 6, nullptr, nullptr, nullptr},
                               {0, 0, 0, 10, 7, nullptr, nullptr, nullptr}};
// An upper limit: doLoopback2 takes the smallest of this and the two chips' own limits, and fails
// when the result is 0.
UINT32 maxSpeed = 80;
// Tasks entering scsiLBTask wait while this is 0; the stop flag below ends their loops between two
// passes.
int agencyStartFlag = 1;
int agencyStopFlag = 0;
// Goes into the low five bits of SXFER on both chips and into the initiator's request table, so
// both sides work with the same offset.
UINT32 maxSyncOffset = 15;

namespace {

// Registers (53C8xx names).
enum {
    SCNTL0 = 0x00, SCNTL1 = 0x01, SCNTL2 = 0x02, SCNTL3 = 0x03, SCID = 0x04, SXFER = 0x05, SDID = 0x06,
    GPREG = 0x07, SFBR = 0x08, SOCL = 0x09, SSID = 0x0A, SBCL = 0x0B, DSTAT = 0x0C, SSTAT0 = 0x0D,
    SSTAT1 = 0x0E, SSTAT2 = 0x0F, DSA = 0x10, ISTAT = 0x14, ISTAT1 = 0x15, MBOX0 = 0x16, MBOX1 = 0x17,
    CTEST0 = 0x18, CTEST1 = 0x19, CTEST2 = 0x1A, CTEST3 = 0x1B, TEMP = 0x1C, DFIFO = 0x20, CTEST4 = 0x21,
    CTEST5 = 0x22, CTEST6 = 0x23, DBC = 0x24, DNAD = 0x28, DSP = 0x2C, DSPS = 0x30, SCRATCHA = 0x34,
    DMODE = 0x38, DIEN = 0x39, DWT = 0x3A, DCNTL = 0x3B, SIEN0 = 0x40, SIEN1 = 0x41, SIST0 = 0x42,
    SIST1 = 0x43, SLPAR = 0x44, SWIDE = 0x45, MACNTL = 0x46, GPCNTL = 0x47, STIME0 = 0x48, STIME1 = 0x49,
    RESPID0 = 0x4A, RESPID1 = 0x4B, STEST0 = 0x4C, STEST1 = 0x4D, STEST2 = 0x4E, STEST3 = 0x4F,
    SIDL = 0x50, STEST4 = 0x52, SODL = 0x54, SBDL = 0x58, SCRATCHB = 0x5C, SCNTL4 = 0xBC,
};

// Despite its name this value also marks a request that ended well. A nonzero done word says only
// that the request is over; the status word tells how.
constexpr UINT32 kDoneError = 0x40000000u;
constexpr int kPairs[LB_ROWS][2] = {{1, 2}, {3, 4}, {5, 8}, {6, 9}, {7, 10}};

UINT8 rd8(UINT32 regs, int off) { return sysInByte(regs + off); }
void wr8(UINT32 regs, int off, UINT8 v) { sysOutByte(regs + off, v); }
void or8(UINT32 regs, int off, UINT8 v) { wr8(regs, off, (UINT8)(rd8(regs, off) | v)); }
void and8(UINT32 regs, int off, UINT8 v) { wr8(regs, off, (UINT8)(rd8(regs, off) & v)); }
UINT32 rd32(UINT32 regs, int off) { return sysPciInLong(regs + off); }
void wr32(UINT32 regs, int off, UINT32 v) { sysPciOutLong(regs + off, v); }
// The chip is given the processor's own address unchanged, so buffers, tables and contexts must
// lie in memory that the bus sees at that same 32-bit address.
UINT32 busAddr(const void* p) { return (UINT32)(uintptr_t)p; }

// A table entry as the chip reads it: little-endian words.
void putLe32(UINT8* p, UINT32 v) {
    p[0] = (UINT8)v;
    p[1] = (UINT8)(v >> 8);
    p[2] = (UINT8)(v >> 16);
    p[3] = (UINT8)(v >> 24);
}
void entry(UINT8* table, int off, UINT32 count, const void* addr) {
    // An entry takes eight bytes: at offset 0x10 the count fills 0x10 to 0x13 and the address 0x14
    // to 0x17.
    putLe32(table + off, count);
    putLe32(table + off + 4, busAddr(addr));
}

bool quiet() { return silentTest != 0; }

// Channels above 4 are printed under a second numbering: channel 7 appears as U2SCSI-3.
const char* prefix(int chan) { return chan > 4 ? "U2" : ""; }
int number(int chan) { return chan > 4 ? chan - 4 : chan; }

LbCtx* ctxOf(int chan) { return chan >= 1 && chan < LB_CHANNELS ? lbCtrlList[chan] : nullptr; }

// Loads a program into the context's script RAM, its own addresses patched.
template <size_t N, size_t R>
void loadProgram(LbCtx* ctx, const uint32_t (&words)[N], UINT32 count, const uint32_t (&relocs)[R], UINT32 nrel) {
    // Patching is done on a copy, so every load starts from the unpatched program and the base
    // address is added just once.
    UINT32 w[N];
    memcpy(w, words, sizeof w);
    // Each listed word holds an offset into the program. An offset of 0x40 with script RAM at
    // 0x80001000 becomes 0x80001040, so hwInit must have read scriptRam before this.
    for (UINT32 i = 0; i < nrel; i++) w[relocs[i]] += ctx->scriptRam;
    for (UINT32 k = 0; k < count; k++) sysPciOutLong(ctx->scriptRam + 4 * k, w[k]);
}

void finish(LbRequest* r) {
    if (r->callback) r->callback(r);
}

// Steps 1 to 5 of both handlers: the chip's interrupt state into the
// context's status and done words. Returns the DSTAT read, -1 when no
// interrupt was pending or a bus reset ended the handling.
int common(LbCtx* ctx, UINT16* status, UINT32* done) {
    UINT32 r = ctx->regs;
    UINT8 ist = rd8(r, ISTAT);
    // Bit 0 reports a pending DMA interrupt and bit 1 a SCSI one; with neither set, nothing is
    // recorded.
    if (!(ist & 0x03)) return -1;
    if (ist & 0x04) wr8(r, ISTAT, 0x04);
    if (ist & 0x80) wr8(r, ISTAT, (UINT8)(rd8(r, ISTAT) & 0x7F));
    UINT8 dstat, sist0 = 0, sist1 = 0;
    if ((ist & 0x03) == 0x01) {
        dstat = rd8(r, DSTAT);
    } else {
        // Reading these status registers clears them, so each is read once and its value kept. The
        // pauses separate reads that follow each other directly.
        scsiDelayClk();
        dstat = rd8(r, DSTAT);
        scsiDelayClk();
        sist0 = rd8(r, SIST0);
        scsiDelayClk();
        sist1 = rd8(r, SIST1);
    }
    if (sist0 & 0x02) return -1;
    // The chip's bits are translated into the status bits that resultDumper names. A selection
    // timeout, for example, sets SIST1 bit 0x04, gives status 0x42 and is printed as STO.
    if (sist0 & 0x08) *status |= 0x4, *done = kDoneError;
    if (sist0 & 0x04) *status |= 0x8, *done = kDoneError;
    if (sist0 & 0x01) *status |= 0x20, *done = kDoneError;
    if (sist1 & 0x04) *status |= 0x2 | 0x40, *done = kDoneError;
    if (sist1 & 0x01) *status |= 0x2 | 0x80, *done = kDoneError;
    if (dstat & 0x20) *status |= 0x100, *done = kDoneError;
    if (dstat & 0x10) *status |= 0x200, *done = kDoneError;
    // An illegal instruction also saves where the program stood, for resultDumper. DBC is cut to
    // 24 bits because its top byte holds the command, not the count.
    if (dstat & 0x01) {
        *status |= 0x800, *done = kDoneError;
        ctx->dstat = dstat;
        ctx->dsps = rd32(r, DSPS);
        ctx->dsp = rd32(r, DSP);
        ctx->dnad = rd32(r, DNAD);
        ctx->dbc = rd32(r, DBC) & 0xFFFFFF;
    }
    if (dstat & 0x80) {
        or8(r, CTEST3, 0x04);
        or8(r, STEST3, 0x02);
    }
    return dstat;
}

// Waits for the initiator's request, polling every 5 ticks, 10 s at most.
bool waitDone(LbRequest* q) {
    int rate = sysClkRateGet();
    // The time is counted in the ticks asked of taskDelay. At 60 ticks a second the limit is 600,
    // which allows 121 polls.
    for (int waited = 0; waited <= 10 * rate; waited += 5) {
        if (q->done) return true;
        // A line that is not routed still completes the request.
        int key = intLock();
        if (!q->done && (rd8(q->owner->regs, ISTAT) & 0x03)) initHandler(q->owner);
        intUnlock(key);
        if (q->done) return true;
        taskDelay(5);
    }
    return q->done != 0;
}

// One transfer of the target's data src into the initiator's dst.
int transfer(LbCtx* init, LbCtx* tgt, UINT8* src, UINT8* dst) {
    // The target's table is filled before its program starts, and the program gets 30 microseconds
    // to reach its wait for selection before the initiator selects it.
    setupTgtData2(tgt, src);
    startTarget(tgt, 0);
    wait_us(30);
    if (readBlocks2(init, tgt->id, dst, (int)(LB_XFER / 512)) == 0) return 0;
    // The target's errors are printed only when the initiator has none, and the general message
    // only when neither status has a bit set, as after a timeout.
    if (!resultDumper(init, "Initiator") && !resultDumper(tgt, "Target") && !quiet())
        printf("SCSI loopback error - PCI or other\n");
    return -1;
}

bool bothReady(int a, int b) { return ctxOf(a) && ctxOf(b); }

}  // namespace

// ---- helpers

void* scsiAlloc(int size) { return amemalloc(size, AMEM_IO); }

int scsiFree(void* p) { return amemfree(p); }

int longCopy(void* dst, const void* src, int len) {
    UINT32* d = static_cast<UINT32*>(dst);
    const UINT32* s = static_cast<const UINT32*>(src);
    for (int i = 0; i < len / 4; i++) d[i] = s[i];
    return 0;
}

int setQuad(UINT32 a, UINT32 b, UINT32 c, UINT32 d, void* buf, int len) {
    UINT32* w = static_cast<UINT32*>(buf);
    const UINT32 q[4] = {a, b, c, d};
    // The four words repeat every 16 bytes, and a length that is not a multiple of four is rounded
    // down.
    for (int i = 0; i < len / 4; i++) w[i] = q[i & 3];
    return 0;
}

void scsiDelayClk(void) {
    // The empty volatile statement keeps the compiler from dropping the loop, whose passes are the
    // delay.
    for (int i = 0; i < 4; i++) __asm__ __volatile__("" ::: "memory");
}

// Channels 1 to 4 map to 28 to 31.
int scsiIntVec(int n) { return n >= 1 && n <= 4 ? 27 + n : -1; }

LbCtx* scsiToSiop(int n) {
    // The same message and null result also cover a call made before scsiNewInit has succeeded. A
    // number in range can still give null when no chip was found there.
    if (n < 1 || n > 4 || !lbListInit) {
        printf("Index out of range\n");
        return nullptr;
    }
    return lbCtrlList[n];
}

UINT32 scsiToRegs(int n) {
    LbCtx* c = scsiToSiop(n);
    return c ? c->regs : 0;
}

// ---- controller programming

void scsiClearIntr(LbCtx* ctx) {
    int key = intLock();
    UINT8 ist = rd8(ctx->regs, ISTAT);
    if (ist & 0x04) wr8(ctx->regs, ISTAT, 0x04);
    if (ist & 0x80) wr8(ctx->regs, ISTAT, (UINT8)(ist & 0x7F));
    if (ist & 0x02) {
        scsiDelayClk();
        scsiDelayClk();
    }
    intUnlock(key);
}

int hwInit(LbCtx* c, int initiator) {
    UINT32 r = c->regs;
    c->isInitiator = initiator != 0;
    c->isTarget = initiator == 0;
    // Bit 0x40 holds the chip in software reset until the next write releases it. The register
    // settings below build on the reset values, since many of them only set or clear single bits.
    wr8(r, ISTAT, 0x40);
    wait_us(120);
    wr8(r, ISTAT, 0);
    wait_us(120);
    scsiClearIntr(c);
    // A low GPREG bit 2 means high-voltage differential, the same reading ultra2Term uses, and
    // selects differential mode in STEST2.
    bool differential = !(rd8(r, GPREG) & 0x04);
    and8(r, STEST1, 0x7F);
    and8(r, STEST2, 0x7F);
    if (differential) or8(r, STEST2, 0x20);
    else and8(r, STEST2, (UINT8)~0x20);
    and8(r, STEST2, (UINT8)~0x02);
    or8(r, STEST3, 0x80);
    and8(r, DMODE, 0x0F);
    and8(r, SCNTL1, 0x7F);
    // The SCSI clock: the quadrupler on either chip; the 53C1010 runs its
    // transfers single-transition (no DT clocking) here.
    or8(r, STEST1, 0x08);
    // The quadrupler needs time to settle before it is used. The SCSI clock is then halted while
    // the divider and the clock source change, and let go only after both are set.
    wait_us(120);
    or8(r, STEST3, 0x20);
    // The two values differ only in bit 5, part of the clock divider. startIO reads this register
    // back into the request table, so the choice made here also goes with each selection.
    wr8(r, SCNTL3, c->speed == 20 ? 0xBF : 0x9F);
    or8(r, STEST1, 0x04);
    and8(r, STEST3, (UINT8)~0x20);
    if (c->is1010) wr8(r, SCNTL4, 0);
    wr8(r, DMODE, 0x85);
    or8(r, CTEST5, 0x24);
    wr8(r, CTEST4, 0);
    or8(r, DCNTL, 0x21);
    or8(r, SCNTL0, 0xD8);
    // One bit stands for one ID, over two registers: ID 3 sets 0x08 in RESPID0 and ID 9 sets 0x02
    // in RESPID1.
    if (c->id < 8) wr8(r, RESPID0, (UINT8)(1u << c->id));
    else wr8(r, RESPID1, (UINT8)(1u << (c->id - 8)));
    or8(r, SCID, 0x40);
    // Bit 0x20 lets the chip answer a selection, which only the target has to do.
    if (!initiator) or8(r, SCID, 0x20);
    or8(r, SCID, (UINT8)(c->id & 0x0F));
    or8(r, CTEST3, 0x04);
    // While this bit is set, SCRATCHB shows the base address of the script RAM. Clearing it
    // afterwards turns SCRATCHB back into an ordinary register.
    or8(r, CTEST2, 0x08);
    c->scriptRam = rd32(r, SCRATCHB);
    and8(r, CTEST2, (UINT8)~0x08);
    c->dstat = c->dbc = c->dnad = c->dsp = c->dsps = 0;
    c->done = 0;
    c->status = 0;
    scsiClearIntr(c);
    // Interrupts are enabled last, once the saved state is cleared, and match the bits that common
    // tests. DIEN 0x35, for instance, is bus fault 0x20, abort 0x10, script interrupt 0x04 and
    // illegal instruction 0x01.
    wr8(r, SIEN0, 0x0F);
    wr8(r, SIEN1, 0x05);
    wr8(r, DIEN, 0x35);
    return 0;
}

int setupTgtData2(LbCtx* c, UINT8* buf) {
    c->tgtStatus = 0;
    c->tgtMsgIn = 0;  // COMMAND COMPLETE
    // The offsets are those the target program reads its table at, so they can change only
    // together with it. Most entries point into the context itself, which therefore has to be
    // memory the chip can reach.
    entry(c->tgtTable, 0x00, 1, &c->tgtMsg);
    entry(c->tgtTable, 0x08, 6, c->tgtCommand);
    entry(c->tgtTable, 0x10, LB_XFER, buf ? buf : lbMemSrc);
    entry(c->tgtTable, 0x18, 1, &c->tgtStatus);
    entry(c->tgtTable, 0x20, 1, &c->tgtMsgIn);
    return 0;
}

int ctrlInit2(LbCtx* c, int initiator) {
    c->id = c->index;
    // hwInit comes first because it finds the script RAM address that loadProgram writes to and
    // patches with.
    hwInit(c, initiator);
    if (initiator) loadProgram(c, LB_INIT, LB_INIT_WORDS, LB_INIT_Reloc, LB_INIT_RELOCS);
    else {
        loadProgram(c, LB_TARGET, LB_TARGET_WORDS, LB_TARGET_Reloc, LB_TARGET_RELOCS);
        setupTgtData2(c, nullptr);
    }
    VOIDFUNCPTR h = reinterpret_cast<VOIDFUNCPTR>(initiator ? initHandler : tgtHandler);
    // A failed connection is only reported; the initiator's requests can still finish, since
    // waitDone polls the chip.
    if (qnvPciIntConnect(c->bus, c->device, c->function, h, (int)(uintptr_t)c) != OK)
        printf("I've detected an error in mounting an interrupt handler\n");
    wait_us(30);
    return 0;
}

int startTarget(LbCtx* c, UINT32 offset) {
    UINT32 r = c->regs;
    wr8(r, SXFER, (UINT8)(maxSyncOffset & 31));
    wr32(r, DSA, busAddr(c->tgtTable));
    c->status = 0;
    c->done = 0;
    // The target waits for as long as it takes to be selected, so its timers are off; startIO sets
    // the selection timeout for the initiator.
    wr8(r, STIME0, 0);
    wr32(r, SCRATCHA, busAddr(c));
    wr32(r, DSP, c->scriptRam + offset);
    // hwInit put the chip in manual start mode, so writing DSP alone does not run the program;
    // this bit does. It must come after the table address, the cleared status and the timer.
    or8(r, DCNTL, 0x04);
    return 0;
}

int startIO(LbRequest* q) {
    LbCtx* c = q->owner;
    UINT32 r = c->regs;
    UINT8 sxfer = (UINT8)(maxSyncOffset & 31);
    // The first four bytes are what a table-driven select fetches: transfer settings, target ID
    // and clock control. The transfer entries start at offset 8.
    q->table[0] = 0;
    q->table[1] = sxfer;
    q->table[2] = (UINT8)q->targetId;
    q->table[3] = rd8(r, SCNTL3);
    putLe32(q->table + 4, 0);
    q->msgOut = 0x80;  // IDENTIFY, LUN 0, no disconnection
    entry(q->table, 0x08, 1, &q->msgOut);
    entry(q->table, 0x10, 1, &q->msgIn);
    entry(q->table, 0x18, (UINT32)q->cdbLength, q->cdb);
    entry(q->table, 0x20, 1, &q->scsiStatus);
    // Only both top bits together mean no data. readBlocks2 sets 0x40000000 alone, so its data
    // count is kept.
    bool noData = (q->flags & 0xC0000000u) == 0xC0000000u;
    entry(q->table, 0x28, noData ? 0 : q->dataLength, q->data);
    // Cleared before the start, because the interrupt may arrive at once and its result must not
    // be wiped out.
    q->done = 0;
    q->status = 0;
    c->done = 0;
    c->status = 0;
    wr8(r, SXFER, sxfer);
    wr32(r, DSA, busAddr(q->table));
    wr8(r, STIME0, 15);
    wr32(r, SCRATCHA, busAddr(q));
    wr32(r, DSP, c->scriptRam);
    or8(r, DCNTL, 0x04);
    return 0;
}

int readBlocks2(LbCtx* c, int targetId, UINT8* buf, int blocks) {
    // The context holds a single request, so a new read may begin only when the previous one is
    // over.
    LbRequest* q = &c->req;
    memset(q, 0, sizeof *q);
    q->owner = c;
    q->targetId = targetId;
    q->cdbLength = 6;
    q->flags = 0x40000000u;
    q->cdb[0] = 0x08;
    // A READ(6) carries its block count in one byte, where 0 stands for 256. Eight blocks give a
    // count of 8 here and a data length of 4096.
    q->cdb[4] = (UINT8)blocks;
    q->data = buf;
    q->dataLength = (UINT32)blocks * 512;
    startIO(q);
    if (!waitDone(q)) {
        if (!quiet()) printf("Timeout waiting for readblocks to complete \n");
        return -1;
    }
    // The handler leaves its findings in the request; they are copied to the context, where
    // resultDumper looks.
    c->status = q->status;
    return q->status == 0 ? 0 : -1;
}

void initHandler(LbCtx* c) {
    LbRequest* q = &c->req;
    int key = intLock();
    int dstat = common(c, &q->status, &q->done);
    if (dstat < 0) {
        intUnlock(key);
        return;
    }
    // startIO cleared done, and common sets it only for a fault, so a nonzero value here means an
    // error.
    bool error = q->done != 0;
    // DSPS holds the number given by the interrupt instruction that stopped the program: 0 is the
    // normal end, and other values are exceptions.
    UINT32 vector = rd32(c->regs, DSPS);
    if ((dstat & 0x04) && vector != 0) {
        // The program stopped on an exception: the request ends now.
        q->status |= 0x1;
        q->done = kDoneError;
        error = true;
    }
    if (error) {
        c->status = q->status;
        finish(q);
    } else if ((dstat & 0x04) && vector == 0) {
        q->done = kDoneError;
        // A program that ended normally can still carry a bad SCSI status: CHECK CONDITION, 2,
        // becomes status 1 and fails the read.
        q->status = q->scsiStatus != 0 ? 1 : 0;
        finish(q);
    }
    intUnlock(key);
}

void tgtHandler(LbCtx* c) {
    int key = intLock();
    // The target has no request to complete, so its faults are just noted in the context for
    // transfer to report.
    common(c, &c->status, &c->done);
    intUnlock(key);
}

void uberHandler(LbCtx* c) {
    if (c->hook) c->hook(c);
    else scsiClearIntr(c);
}

// ---- the register dump

int scsiRegsAll(UINT32 regs) {
    struct R8 {
        const char* name;
        int off;
    };
    // Only the first register's address is printed, so the four names given must be neighbours in
    // ascending order.
    auto line8 = [&](const R8 (&four)[4]) {
        for (int i = 0; i < 4; i++) {
            if (i == 0) printf("0x%08x: ", (unsigned)(regs + four[0].off));
            printf("%-8s= 0x%02x%s", four[i].name, rd8(regs, four[i].off), i == 3 ? "\n" : "  ");
        }
    };
    auto line32 = [&](const char* name, int off) {
        printf("0x%08x: %-8s= 0x%08x\n", (unsigned)(regs + off), name, (unsigned)rd32(regs, off));
    };
    line8({{"Scntl0", SCNTL0}, {"Scntl1", SCNTL1}, {"Scntl2", SCNTL2}, {"Scntl3", SCNTL3}});
    line8({{"Scid", SCID}, {"Sxfer", SXFER}, {"Sdid", SDID}, {"Gpreg", GPREG}});
    line8({{"Sfbr", SFBR}, {"Socl", SOCL}, {"Ssid", SSID}, {"Sbcl", SBCL}});
    // Reading DSTAT, and SIST0 and SIST1 further down, clears them on the chip, so a dump discards
    // interrupt causes not yet handled.
    line8({{"Dstat", DSTAT}, {"Sstat0", SSTAT0}, {"Sstat1", SSTAT1}, {"Sstat2", SSTAT2}});
    line32("Dsa", DSA);
    line8({{"Istat0", ISTAT}, {"Istat1", ISTAT1}, {"Mbox0", MBOX0}, {"Mbox1", MBOX1}});
    line8({{"Ctest0", CTEST0}, {"Ctest1", CTEST1}, {"Ctest2", CTEST2}, {"Ctest3", CTEST3}});
    line32("Temp", TEMP);
    line8({{"Dfifo", DFIFO}, {"Ctest4", CTEST4}, {"Ctest5", CTEST5}, {"Ctest6", CTEST6}});
    // One word shows two registers: 0x01000200 is command 0x01 with a count of 0x200.
    printf("0x%08x: Dbc0:23-Dcmd24:31 = 0x%08x\n", (unsigned)(regs + DBC), (unsigned)rd32(regs, DBC));
    line32("Dnad", DNAD);
    line32("Dsp", DSP);
    line32("Dsps", DSPS);
    line8({{"Scratch0", SCRATCHA}, {"Scratch1", SCRATCHA + 1}, {"Scratch2", SCRATCHA + 2},
           {"Scratch3", SCRATCHA + 3}});
    line8({{"Dmode", DMODE}, {"Dien", DIEN}, {"Dwt", DWT}, {"Dcntl", DCNTL}});
    line8({{"Sien0", SIEN0}, {"Sien1", SIEN1}, {"Sist0", SIST0}, {"Sist1", SIST1}});
    line8({{"Slpar", SLPAR}, {"Swide", SWIDE}, {"Macntl", MACNTL}, {"Gpcntl", GPCNTL}});
    line8({{"Stime0", STIME0}, {"Stime1", STIME1}, {"Respid0", RESPID0}, {"Respid1", RESPID1}});
    line8({{"Stest0", STEST0}, {"Stest1", STEST1}, {"Stest2", STEST2}, {"Stest3", STEST3}});
    printf("0x%08x: %-8s= 0x%02x  ", (unsigned)(regs + STEST4), "Stest4", rd8(regs, STEST4));
    printf("Sidl  = 0x%04x  ", (unsigned)(rd32(regs, SIDL) & 0xFFFF));
    printf("Sodl  = 0x%04x  ", (unsigned)(rd32(regs, SODL) & 0xFFFF));
    printf("Sbdl  = 0x%04x\n", (unsigned)(rd32(regs, SBDL) & 0xFFFF));
    line32("Scratchb", SCRATCHB);
    return 0;
}

int scsiRegsShow(int n) {
    // Channels are given as negative numbers here: -3 shows channel 3.
    if (n >= 0 || n < -10) return -1;
    LbCtx* c = ctxOf(-n);
    if (!c) return -1;
    printf("SCSI Controller %d - %d:%d:%d\n", n, c->bus, c->device, c->function);
    printf("---------------- \n");
    return scsiRegsAll(c->regs);
}

// ---- the test

int scsiNewInit(void) {
    if (lbListInit) return 0;
    if (!lbLocSrc) {
        lbLocSrc = static_cast<UINT8*>(scsiAlloc((int)LB_SOURCE));
        if (!lbLocSrc) {
            printf("Malloc error\n");
            return -1;
        }
    }
    if (!lbMemSrc) {
        lbMemSrc = static_cast<UINT8*>(scsiAlloc((int)LB_SOURCE));
        if (!lbMemSrc) {
            printf("Amemalloc error\n");
            return -1;
        }
    }
    mtDataGen(lbLocSrc, LB_SOURCE);
    // Both buffers hold the same data: lbMemSrc is what the chip sends, and lbLocSrc stays with
    // the processor for the final compare.
    longCopy(lbMemSrc, lbLocSrc, (int)LB_SOURCE);
    // One block further on; a transfer from here still reads LB_XFER bytes, so the source must be
    // at least 512 bytes longer than that.
    lbLocSrc2 = lbLocSrc + 512;
    lbMemSrc2 = lbMemSrc + 512;
    memset(lbCtrlList, 0, sizeof lbCtrlList);
    for (int ch = 1; ch <= 4; ch++) {
        SiopCtrl* s = snSiopList[ch];
        if (!s) continue;
        const UINT8* loc = s->pciLocation;
        // The third byte packs device and function: 0x1A is device 3, function 2.
        int bus = loc[1], dev = loc[2] >> 3, fn = loc[2] & 7;
        if (!bus && !loc[2]) continue;
        LbCtx* c = static_cast<LbCtx*>(scsiAlloc(sizeof(LbCtx)));
        if (!c) return -1;
        memset(c, 0, sizeof *c);
        c->buf1 = static_cast<UINT8*>(scsiAlloc((int)LB_XFER));
        c->buf2 = static_cast<UINT8*>(scsiAlloc((int)LB_XFER));
        c->recv = static_cast<UINT8*>(scsiAlloc((int)LB_XFER));
        if (!c->buf1 || !c->buf2 || !c->recv) return -1;
        c->id = c->index = ch;
        c->bus = bus, c->device = dev, c->function = fn;
        UINT32 bar = 0, ids = 0;
        // The base address at 0x14 is the chip's memory window; the low byte, which carries flag
        // bits, is masked off below.
        pciConfigInLong(bus, dev, fn, 0x14, &bar);
        pciConfigInLong(bus, dev, fn, 0x00, &ids);
        c->regs = bar & ~0xFFu;
        c->vendorId = (UINT16)ids;
        // The vendor is the low half and the device the high half: 0x00201000 gives device 0x0020,
        // a 53C1010.
        c->deviceId = (UINT16)(ids >> 16);
        c->is1010 = c->deviceId == 0x0020 || c->deviceId == 0x0021;
        c->is895 = !c->is1010;
        // The general-purpose pins are made inputs first, so that the GPREG bit read next shows
        // the level on the pin.
        wr8(c->regs, GPCNTL, 0x0F);
        c->termState = (rd8(c->regs, GPREG) & 0x08) ? 0 : 1;
        c->maxSpeed = c->is1010 ? 80 : 40;
        // A context enters the list only when it is complete, so a non-null entry can be used
        // without further tests.
        lbCtrlList[ch] = c;
    }
    lbListInit = 1;
    return 0;
}

int resultDumper(LbCtx* c, const char* text) {
    UINT32 st = c->status;
    if (quiet()) return (int)st;
    // With every name added the text is 36 characters long; a new name has to fit in the rest.
    char list[64] = "";
    static const struct {
        UINT32 bit;
        const char* name;
    } names[] = {{0x4, "SGE "}, {0x8, "UDC "}, {0x20, "PAR "}, {0x40, "STO "},
                 {0x80, "HTH "}, {0x100, "BF "}, {0x200, "ABT "}, {0x800, "IID "}};
    for (const auto& n : names)
        if (st & n.bit) strcat(list, n.name);
    strcat(list, "iUnk ");
    if (st) {
        printf("SCSI %s Error(s) - %s\n", text, list);
        if (c->dstat & 0x7F)
            printf(" dstat %02x dbc %08x dnad %08x dsp %08x dsps %08x\n", (unsigned)c->dstat, (unsigned)c->dbc,
                   (unsigned)c->dnad, (unsigned)c->dsp, (unsigned)c->dsps);
    }
    return (int)st;
}

int doLoopSlave(LbCtx* init, LbCtx* tgt, UINT8* src, UINT8* dst) { return transfer(init, tgt, src, dst); }

int doLoopback2(LbCtx* init, LbCtx* tgt) {
    // An 80 chip paired with a 40 chip gives 40.
    int speed = (int)maxSpeed;
    if (init->maxSpeed < speed) speed = init->maxSpeed;
    if (tgt->maxSpeed < speed) speed = tgt->maxSpeed;
    if (speed == 0) return -1;
    init->speed = tgt->speed = speed;
    // The receive buffer is overwritten first, so correct data left from an earlier pass cannot
    // make this one succeed.
    setQuad(0x00000000, 0xFFFFFFFF, 0xAAAAAAAA, 0x55555555, init->recv, (int)LB_XFER);
    // The first two moves fill both buffers with data shifted by one block. The real data then
    // goes through buf1 and buf2 to recv, so a later move that stored nothing would leave the
    // shifted data to fail the compare.
    UINT8* steps[5][2] = {{lbMemSrc2, init->buf1}, {lbMemSrc2, init->buf2}, {lbMemSrc, init->buf1},
                          {init->buf1, init->buf2}, {init->buf2, init->recv}};
    for (auto& s : steps)
        if (transfer(init, tgt, s[0], s[1]) != 0) return -1;
    return memcmp(init->recv, lbLocSrc, LB_XFER) == 0 ? 0 : -1;
}

int scsiOne(int a, int b, int flags) {
    if (a == b) {
        printf("Initiator and Target channel the same\n");
        return -1;
    }
    if (!quiet() && !(flags & 4)) printf("SCSI-%d -> SCSI-%d ", a, b);
    LbCtx* i = ctxOf(a);
    LbCtx* t = ctxOf(b);
    if (!i || !t) {
        printf("Initiator/Target channel not available\n");
        return -1;
    }
    // flags bit 0 dumps both chips after this set-up, bit 1 dumps them after the test, and bit 2
    // suppresses the heading and the error word.
    ctrlInit2(i, 1);
    ctrlInit2(t, 0);
    taskDelay(1);
    if (flags & 1) scsiRegsAll(i->regs), scsiRegsAll(t->regs);
    int r = doLoopback2(i, t);
    if (r && !(flags & 4)) printf(" ERROR\n");
    if (flags & 2) scsiRegsAll(i->regs), scsiRegsAll(t->regs);
    return r;
}

int scsiNewLoop(int a, int b, int seconds) {
    if (a == b) {
        printf("Initiator and Target channel the same\n");
        if (!quiet()) printf("FAILURE\n");
        return -1;
    }
    if (seconds == 0) seconds = 5;
    ULONG total = (ULONG)seconds * (ULONG)sysClkRateGet(), step = total / 10;
    if (!quiet()) printf("%sSCSI-%d -> %sSCSI-%d ", prefix(a), number(a), prefix(b), number(b));
    LbCtx* i = ctxOf(a);
    LbCtx* t = ctxOf(b);
    if (!i || !t) {
        printf("Initiator/Target channel not available\n");
        return -1;
    }
    ctrlInit2(i, 1);
    ctrlInit2(t, 0);
    taskDelay(0);
    // At 100 ticks a second and 5 seconds the step is 50 and the first mark falls 51 ticks after
    // the start. A pass prints at most one mark.
    ULONG start = tickGet(), mark = start + step + 1;
    taskDelay(2);
    if (!quiet()) printf("[");
    int iter = 1, r = 0;
    for (;; iter++) {
        if (doLoopback2(i, t) != 0) {
            if (!quiet()) printf(" ERROR, i = %d ", iter);
            r = -1;
            break;
        }
        ULONG now = tickGet();
        if (!quiet() && (long)(now - mark) >= 0) {
            printf("#");
            mark += step;
        }
        // The time is checked only after a full pass, so at least one runs, and iter already
        // counts the pass that ends the loop.
        if ((long)(now - (start + total)) > 0) break;
        taskDelay(0);
    }
    if (!quiet()) {
        printf("] %d iterations ", iter);
        printf(r ? "FAILURE\n" : "PASSED\n");
    }
    return r;
}

int scsiLoopBack(int a, int b) {
    // A pair with a missing channel returns 0, so it does not count as a failure in
    // scsiLoopStatus.
    if (scsiNewInit() != 0 || !bothReady(a, b)) return 0;
    scsiOne(a, b, 4);
    scsiOne(b, a, 4);
    // Each direction gets its own 5-second run, and a failure in either makes the result nonzero;
    // the single passes above do not enter into it.
    return scsiNewLoop(a, b, 5) | scsiNewLoop(b, a, 5);
}

int scsiChannelTest(int a, int b) { return scsiLoopBack(a, b); }

int xscsiLoopBack(int x, int y) {
    if (x < 1 || x > 6 || y < 1 || y > 6) {
        printf("Channel(s) out of range\n");
        return -1;
    }
    // The numbers 1 to 6 stand for channels 5 to 10.
    return scsiLoopBack(x + 4, y + 4);
}

int xscsiChannelTest(int x, int y) { return xscsiLoopBack(x, y); }

int scsiLoopStatus(void) {
    int r = 0;
    for (const auto& p : kPairs) r |= scsiLoopBack(p[0], p[1]);
    return r;
}

// ---- the continuous mode

int scsiLBStart(int) {
    printf("Initializing SCSI channels...\n");
    if (scsiNewInit() != 0) {
        printf("Init Error\n");
        return -1;
    }
    printf("Testing SCSI Channels...\n");
    int active = 0;
    for (LbLoopRow& row : loopCtrl) {
        row.active = 0;
        if (!bothReady(row.chanA, row.chanB)) continue;
        row.iterations = row.errors = 0;
        row.ctxA = ctxOf(row.chanA);
        row.ctxB = ctxOf(row.chanB);
        // The semaphore starts out available and is kept for later starts, so it is created only
        // once per row.
        if (!row.sem) row.sem = semBCreate(SEM_Q_FIFO, SEM_FULL);
        // The 2-second run decides whether the row takes part. It also leaves both chips set up in
        // their roles, which scsiLBTask relies on when it calls doLoopback2 directly.
        if (row.sem && scsiNewLoop(row.chanA, row.chanB, 2) == 0) {
            row.active = 1;
            active++;
        }
    }
    if (!active) {
        printf("No valid channel pairs to test\n");
        return -1;
    }
    return 0;
}

int scsiLBTask(int n) {
    if (n < 0 || n >= LB_ROWS) return -1;
    LbLoopRow& row = loopCtrl[n];
    while (agencyStartFlag == 0) taskDelay(4);
    while (!agencyStopFlag && row.active) {
        // The semaphore is held for one whole pass, so a pause takes effect between passes and
        // never in the middle of a transfer.
        semTake(row.sem, WAIT_FOREVER);
        row.iterations++;
        if (doLoopback2(row.ctxA, row.ctxB) != 0) {
            // Both chips are reset and loaded again after a failure, so that the next pass does
            // not start from a stuck state.
            ctrlInit2(row.ctxA, 1);
            ctrlInit2(row.ctxB, 0);
            row.errors++;
        }
        semGive(row.sem);
        taskDelay(0);
    }
    printf("SCSI Chan %2d %2d stopped\n", row.chanA, row.chanB);
    return 0;
}

int scsiLBPause(void) {
    for (LbLoopRow& row : loopCtrl) {
        if (!row.active) break;
        // This returns once the row's current pass is over and keeps the semaphore. scsiLBRelease
        // has to give it back before the next pause, which would otherwise wait forever.
        semTake(row.sem, WAIT_FOREVER);
    }
    return 0;
}

int scsiLBRelease(void) {
    for (LbLoopRow& row : loopCtrl) {
        if (!row.active) break;
        semGive(row.sem);
    }
    return 0;
}

int scsiLBRpt(void) {
    printf("**** SCSI Loopback Status ****\n");
    for (const LbLoopRow& row : loopCtrl)
        if (row.active)
            printf("  Chan %2d %2d  i %d  e %d\n", row.chanA, row.chanB, (int)row.iterations, (int)row.errors);
    return 0;
}

// ---- termination

int ultra2Term(UINT32 regs, int enable, int verbose) {
    // Both registers are saved here and written back at the end, so the pins keep their earlier
    // use. The delays make this a routine for tasks, not for interrupt handlers.
    UINT8 gp = rd8(regs, GPREG), gc = rd8(regs, GPCNTL);
    wr8(regs, GPCNTL, (UINT8)(gc | 0x04));
    taskDelay(1);
    bool lvd = (rd8(regs, GPREG) & 0x04) != 0;
    if (verbose) {
        printf(lvd ? "Ultra2 LVD " : "Ultra2 HVD ");
        printf(enable ? "term enable..." : "term disable...");
    }
    wr8(regs, GPCNTL, (UINT8)(rd8(regs, GPCNTL) & ~0x08));
    // The level on bit 3 depends on the bus type: enabling gives 0 on LVD and 1 on HVD, and
    // disabling gives the opposite.
    int level = (enable ? 1 : 0) ^ (lvd ? 1 : 0);
    UINT8 v = (UINT8)((gp & ~0x08) | (level ? 0x08 : 0));
    wr8(regs, GPREG, v);
    taskDelay(1);
    // Bit 4 is flipped for 12 ticks and then put back while bit 3 holds its level, so the level is
    // steady for the whole pulse.
    wr8(regs, GPREG, (UINT8)(v ^ 0x10));
    taskDelay(12);
    wr8(regs, GPREG, v);
    taskDelay(1);
    wr8(regs, GPCNTL, gc);
    taskDelay(1);
    wr8(regs, GPREG, gp);
    if (verbose) printf("Done\n");
    return 0;
}

int termTest(int channel, int enable) {
    scsiNewInit();
    if (channel < 1 || channel > 4) {
        printf("Index out of range\n");
        return 0;
    }
    LbCtx* c = lbCtrlList[channel];
    if (c) ultra2Term(c->regs, enable, 1);
    return 0;
}

int scsiTestInit(void) {
    scsiNewInit();
    // Termination is enabled on each of these channels that has a context; the others are passed
    // over.
    for (int ch = 1; ch <= 4; ch++)
        if (lbCtrlList[ch]) ultra2Term(lbCtrlList[ch]->regs, 1, 1);
    return 0;
}
