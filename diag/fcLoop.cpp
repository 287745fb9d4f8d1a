// The Fibre Channel loop-back test: the controller's loop-back diagnostic
// (mailbox command 45h) moves each pattern part from the I/O-memory source
// through the four hop buffers into the compare buffer, 64 KiB a move; the
// compare buffer is then checked against the system-memory source. A timed
// loop runs cycles of the seven pattern sets per port and counts them.
#include "diag/fcLoop.h"

#include <cstdio>
#include <cstring>

#include "core/amem.h"
#include "diag/diagtop.h"
#include "fc/fcIsp.h"
#include "mgmt/memtest.h"
#include "pf/hwio.h"
#include "pf/task.h"
#include "pf/tick.h"

// Runs timed loop-back checks on the Fibre Channel ports found and keeps buffers and results in
// one shared control block. fcTestInit has to come first: it allocates the buffers, looks up
// controllers and fills the patterns, and later calls just return the stored count. fcTestLoop
// repeats fcTestSubLoop, which takes seven sets through fcTestMoveSet, each a chain of fcTestMove
// commands ending in a compare. Error counters gather in the port's row for the report functions.
// fcTestFree clears the block, so the next fcTestInit starts afresh.
FcTestControl fcTestControl;

namespace {

// Words for parts 0 to 6 of the source; part 7 gets generated data. A move spans two parts, so set
// 0 carries the all-zero part followed by the all-ones part, and set 6 ends with the generated
// one.
constexpr UINT32 kPatternWords[7] = {0x00000000, 0xFFFFFFFF, 0x0000FFFF, 0x00FF00FF,
                                     0x0F0F0F0F, 0x33333333, 0x55555555};

void freeRow(FcTestRow* r) {
    if (r->compare) amemfree(r->compare);
    if (r->hopBlock) amemfree(r->hopBlock);
    // The hop pointers lead into hopBlock and are not freed on their own. Clearing the row also
    // clears ctrl, which marks the port as not tested.
    memset(r, 0, sizeof *r);
}

bool validPort(int port) { return port >= 0 && port < FC_TEST_PORTS; }

}  // namespace

int copyQuad(const void* src, void* dst, int len) {
    const UINT32* s = static_cast<const UINT32*>(src);
    UINT32* d = static_cast<UINT32*>(dst);
    for (int i = 0; i < len / 4; i++) d[i] = s[i];
    return 0;
}

int compQuad(const void* a, const void* b, int len) { return memcmp(a, b, (size_t)len); }

void fcTestFree(void) {
    FcTestControl& c = fcTestControl;
    for (FcTestRow& r : c.row) freeRow(&r);
    if (c.source) amemfree(c.source);
    if (c.ioSource) amemfree(c.ioSource);
    memset(&c, 0, sizeof c);
}

int fcTestInit(void) {
    FcTestControl& c = fcTestControl;
    // The marker is written last, so it stands for a complete set-up; a repeated call neither
    // allocates again nor resets the counters.
    if (c.marker == FC_TEST_MARKER) return c.count;
    memset(&c, 0, sizeof c);
    c.source = static_cast<UINT8*>(amemalloc(FC_TEST_SOURCE, AMEM_SYSTEM));
    c.ioSource = c.source ? static_cast<UINT8*>(amemalloc(FC_TEST_SOURCE, AMEM_IO)) : nullptr;
    if (!c.ioSource) {
        printf("Malloc error\n");
        fcTestFree();
        return 0;
    }
    int count = 0;
    for (int i = 0; i < 3; i++) {
        FcTestRow& r = c.row[i];
        r.ctrl = fcCtrlGet(i);
        if (!r.ctrl) continue;
        printf("Found controller %d.\n", i);
        r.compare = static_cast<UINT8*>(amemalloc(FC_TEST_HOP, AMEM_IO));
        if (!r.compare) {
            printf("Malloc error - %d\n", i);
            fcTestFree();
            return 0;
        }
        r.hopBlock = static_cast<UINT8*>(amemalloc(4 * FC_TEST_HOP, AMEM_IO));
        if (!r.hopBlock) {
            printf("Lbuf error - %d", i);
            fcTestFree();
            return 0;
        }
        for (int h = 0; h < 4; h++) r.hop[h] = r.hopBlock + h * FC_TEST_HOP;
        count++;
    }
    for (int k = 0; k < 7; k++) {
        UINT32* w = reinterpret_cast<UINT32*>(c.source + k * FC_TEST_PART);
        for (UINT32 i = 0; i < FC_TEST_PART / 4; i++) w[i] = kPatternWords[k];
    }
    mtDataGen(c.source + 7 * FC_TEST_PART, FC_TEST_PART);
    // The controller reads the I/O-memory copy while the check uses the system-memory original, so
    // damage to the copy shows up as well.
    copyQuad(c.source, c.ioSource, FC_TEST_SOURCE);
    c.count = count;
    c.marker = FC_TEST_MARKER;
    return count;
}

int fcTestMove(void* dst, void* src, int len, FcTestRow* row) {
    MailboxXCmd& m = row->mbox;
    memset(&m, 0, sizeof m);
    m.outMask = 0x03;
    m.inMask = 0x0F;
    fcPutLe32(m.xOutMask, 0x0FFC);
    fcPutLe32(m.xInMask, 0xC000);
    fcXmbSet(&m, 0, 0x45);  // loop-back diagnostic
    fcXmbSet(&m, 1, 0x32);
    UINT32 s = fcBusAddr(src), d = fcBusAddr(dst);
    // The length is split over two mailboxes: the 64 KiB move, 0x10000, gives 0 in mailbox 10 and
    // 1 in mailbox 11.
    fcXmbSet(&m, 10, (UINT32)len & 0xFFFF);
    fcXmbSet(&m, 11, ((UINT32)len >> 16) & 1);
    fcXmbSet(&m, 14, s & 0xFFFF);
    fcXmbSet(&m, 15, s >> 16);
    fcXmbSet(&m, 16, d & 0xFFFF);
    fcXmbSet(&m, 17, d >> 16);
    fcXmbSet(&m, 18, 1);  // one iteration
    FcCtrl* c = row->ctrl;
    // On this chip bit 0x20 of register 0xE0 is set before each command, with the RISC paused
    // around the read and write.
    if (c->chipType == FC_ISP2200A) {
        sysPciOutWord(c->regs + FC_REG_HCCR, FC_HCCR_PAUSE_RISC);
        sysPciOutWord(c->regs + 0xE0, (UINT16)(sysPciInWord(c->regs + 0xE0) | 0x20));
        sysPciOutWord(c->regs + FC_REG_HCCR, FC_HCCR_RELEASE_RISC);
    }
    UINT32 st = fcSendXMailboxCommand(c, &m, 0);
    if (st == FC_MBOX_OK) return 0;
    if (st == 0x4006) printf("Parameter Error\n");
    if (st == 0x400B) row->loop++;
    // For this status the controller hands back three counts in mailboxes 1 to 3. A status without
    // a branch here shows only in the return value.
    if (st == 0x400C) {
        row->crc += fcXmbGet(&m, 1);
        row->par += fcXmbGet(&m, 2);
        row->len += fcXmbGet(&m, 3);
    }
    return -1;
}

int fcTestMoveSet(int k, FcTestRow* row) {
    FcTestControl& c = fcTestControl;
    UINT8* chain[6] = {c.ioSource + k * FC_TEST_PART, row->hop[0], row->hop[1], row->hop[2], row->hop[3],
                       row->compare};
    // Each buffer is the destination of one move and the source of the next. The first failed move
    // ends the set, so the compare below runs only on a complete chain.
    for (int i = 0; i < 5; i++)
        if (fcTestMove(chain[i + 1], chain[i], FC_TEST_HOP, row) != 0) return -1;
    // Data that came back changed fails the set: the loop is not sound
    // however cleanly the frames arrived.
    if (compQuad(row->compare, c.source + k * FC_TEST_PART, FC_TEST_HOP) != 0) {
        row->data++;
        return -1;
    }
    return 0;
}

int fcTestSubLoop(int port) {
    if (!validPort(port)) return -1;
    FcTestRow* row = &fcTestControl.row[port];
    row->iterations++;
    int r = 0;
    // The remaining sets still run after one fails, yet a cycle adds at most one to errors. The
    // row must have a controller, which fcTestLoop checks beforehand.
    for (int k = 0; k < 7; k++) r |= fcTestMoveSet(k, row);
    if (r) row->errors++;
    return r;
}

int fcTestLoop(int port, int seconds) {
    if (fcTestInit() == 0 || !validPort(port) || !fcTestControl.row[port].ctrl) return 0;
    FcTestRow* row = &fcTestControl.row[port];
    // Only these two counters restart with a run; crc, par, len, loop and data keep adding up
    // until the control block is cleared.
    row->iterations = row->errors = 0;
    if (seconds == 0) seconds = 5;
    if (!silentTest) printf("FC %d [", port + 1);
    // At 100 ticks a second and 5 seconds, total is 500 and step 50. The signed differences below
    // still hold when the tick counter wraps.
    ULONG total = (ULONG)sysClkRateGet() * (ULONG)seconds, step = total / 10;
    ULONG now = tickGet(), end = now + total, mark = now + step;
    int result = 0, marks = 0;
    for (;;) {
        now = tickGet();
        // A mark for every tenth of the time that has passed, also when one
        // round of the patterns took longer than a tenth.
        for (; (long)(now - mark) >= 0 && marks < 10; marks++) {
            if (!silentTest) printf("#");
            mark += step;
        }
        if ((long)(now - end) > 0) break;
        if (row->ctrl) result |= fcTestSubLoop(port);
        taskDelay(0);
    }
    if (!silentTest) {
        printf("] Iterations %d Errors %d - ", (int)row->iterations, (int)row->errors);
        printf(result ? "FAILED\n" : "PASSED\n");
    }
    return result;
}

int fcLb(int port, int seconds) { return fcTestLoop(port - 1, seconds); }

int fcLbTest(int seconds) {
    if (fcTestInit() == 0) return 0;
    printf("==== FibreChannel Loopback Test ====\n");
    int r = 0;
    for (int p = 0; p < FC_TEST_PORTS; p++) r |= fcTestLoop(p, seconds);
    printf(r ? "FAILED\n" : "PASSED\n");
    return r;
}

namespace {

int report(bool details) {
    FcTestControl& c = fcTestControl;
    if (c.marker != FC_TEST_MARKER) return 0;
    printf("==== Fc Loop Test Results ====");
    for (int p = 0; p < FC_TEST_PORTS; p++) {
        const FcTestRow& r = c.row[p];
        if (!r.ctrl) continue;
        printf("\n  FC %d : i %d  e %d", p + 1, (int)r.iterations, (int)r.errors);
        if (details)
            printf(" crc %d  par %d  len %d  loop %d  data %d", (int)r.crc, (int)r.par, (int)r.len, (int)r.loop,
                   (int)r.data);
    }
    printf("\n");
    return 0;
}

}  // namespace

int fcTestShow(int flags) { return report((flags & 1) != 0); }

int fcLBRpt(void) { return report(false); }

int fcTestFifoSize(int port) {
    if (fcTestInit() == 0 || !validPort(port) || !fcTestControl.row[port].ctrl) return -1;
    FcCtrl* c = fcTestControl.row[port].ctrl;
    if (c->chipType == FC_ISP2200A) return 0;
    UINT32 regs = c->regs;
    // The two registers are read with the RISC paused and bits 0x30 set at offset 0x06; the old
    // value goes back before the RISC runs again.
    sysPciOutWord(regs + FC_REG_HCCR, FC_HCCR_PAUSE_RISC);
    UINT16 cfg = sysPciInWord(regs + 0x06);
    sysPciOutWord(regs + 0x06, (UINT16)(cfg | 0x30));
    UINT16 ctl = sysPciInWord(regs + 0x50), stat = sysPciInWord(regs + 0x52);
    sysPciOutWord(regs + 0x06, cfg);
    sysPciOutWord(regs + FC_REG_HCCR, FC_HCCR_RELEASE_RISC);
    int size;
    // Bits 8 to 11 give the size, halved for each step up: 0x0C00 holds 12, which means 32768.
    switch ((stat >> 8) & 0xF) {
        case 11: size = 65536; break;
        case 12: size = 32768; break;
        case 13: size = 16384; break;
        case 14: size = 8192; break;
        default: size = -1; break;
    }
    printf("FC %d - bpm_ctrl 0x%04x  bpm_stat 0x%04x  fifo = %d\n", port + 1, ctl, stat, size);
    return size;
}
