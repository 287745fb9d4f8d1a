// 4 KiB reads per second from a memory-backed disk through the SIOP
// initiator driver (request block, I/O table, command ring, SCRIPTS
// selection to COMMAND COMPLETE, response ring, interrupt, callback) against
// the same disk model called directly (submit, data in, finish), in the
// same run.
//
//   bench_siop_driver [reads]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "board/sysLib.h"
#include "core/amem.h"
#include "hw/board.h"
#include "hw/bus.h"
#include "hw/scsi/lu.h"
#include "hw/siop.h"
#include "pf/kernel.h"
#include "pf/sem.h"
#include "pf/task.h"
#include "scsi/scsiinit.h"
#include "scsi/sn.h"
#include "bench/support/siopDisk.h"

namespace {

using Clock = std::chrono::steady_clock;
double seconds(Clock::time_point a) { return std::chrono::duration<double>(Clock::now() - a).count(); }

SEM_ID doneSem;
// Runs as the request's callback and wakes the task that viaDriver left waiting on doneSem, so
// only one driver request is outstanding at a time.
void onDone(CCB*) { semGive(doneSem); }

void noReady(HwLuTask*) {}
const HwLuPortOps ops = {noReady};

}  // namespace

int main(int argc, char** argv) {
    long n = argc > 1 ? atol(argv[1]) : 20000;
    if (n <= 0) n = 20000;
    SiopCtrl* ctrl = benchSiopDisk("bench_siop_driver");
    if (!ctrl) return 1;
    doneSem = semBCreate(SEM_Q_FIFO, SEM_EMPTY);

    auto* ccb = static_cast<CCB*>(amemcalloc(1, 96 + 284, AMEM_IO));
    auto* data = static_cast<UINT8*>(amemcalloc(1, 4096, AMEM_IO));
    auto* cdb = static_cast<UINT8*>(amemcalloc(1, 16, AMEM_IO));
    auto* sense = static_cast<UINT8*>(amemcalloc(1, 200, AMEM_IO));
    bool ok = true;
    // Issues one request and blocks until its callback, returning the request's status. The same
    // request block, CDB and data buffer serve each call, which works because a call waits for its
    // completion before the next one refills them. A wait that times out clears ok and so fails
    // the whole run.
    auto viaDriver = [&](UINT32 lba, bool scan) {
        // READ(10) carries the block address big-endian in bytes 2 to 5 and the block count in
        // bytes 7 and 8. For lba 8184 (0x1FF8) bytes 4 and 5 are 0x1F and 0xF8; 8 blocks of 512
        // bytes make the 4096 asked for.
        UINT8 rd[10] = {0x28, 0, (UINT8)(lba >> 24), (UINT8)(lba >> 16), (UINT8)(lba >> 8), (UINT8)lba, 0, 0, 8, 0};
        UINT8 inq[10] = {0x12, 0, 0, 0, 36, 0, 0, 0, 0, 0};
        memcpy(cdb, scan ? inq : rd, 10);
        CCB* r = ccb;
        memset(r, 0, 96);
        r->ctrl = ctrl, r->id = 2, r->type = scan ? CCB_SCAN : CCB_CMD, r->index = 1;
        r->cdbLen = scan ? 6 : 10, r->cdb = cdb, r->buffer = data, r->length = scan ? 36 : 4096;
        r->flags = CCB_F_DATA_IN, r->senseBuf = sense, r->senseLen = 200, r->timeout = 10;
        // The status starts as nonzero, so a request that never completes cannot pass for a good
        // one in the timed loop.
        r->status = 0xFF, r->callback = onDone;
        scsiNExecRequest(r);
        if (semTake(doneSem, 600) != OK) ok = false;
        return r->status;
    };
    viaDriver(0, true);
    viaDriver(0, false);  // the power-on unit attention, with its sense
    ctrl->lunTable[2][0].state = SN_RUNNING;

    HwLuTarget* tg = hwLuTargetFind(hwSiopBusName(hwSiopFind(1, 0, 0)), 2);
    UINT8 host[4096];
    HwLuTask t;
    memset(&t, 0, sizeof t);
    t.initiator = 6;
    t.attr = HW_LU_SIMPLE;
    t.ops = &ops;
    t.cdbLen = 10;
    // Drives the disk model in the caller's own context, with no bus, interrupt or semaphore. Data
    // is fetched only if the command reached its data-in phase, as one ending in CHECK CONDITION
    // has none.
    auto direct = [&](UINT32 lba, UINT32 tag) {
        UINT8 rd[10] = {0x28, 0, (UINT8)(lba >> 24), (UINT8)(lba >> 16), (UINT8)(lba >> 8), (UINT8)lba, 0, 0, 8, 0};
        t.tag = tag;
        memcpy(t.cdb, rd, 10);
        hwLuSubmit(tg, &t);
        if (t.phase == HW_LU_DATA_IN) hwLuDataIn(&t, host, 4096);
        // Taken before hwLuFinish ends the task.
        int st = t.status;
        hwLuFinish(&t);
        return st;
    };
    direct(0, 0);  // this initiator's unit attention

    double dDirect = 0, dDriver = 0;
    for (int pass = 0; pass < 3; pass++) {
        auto t0 = Clock::now();
        // Addresses step by 8 blocks and wrap after 1024 reads, from 8184 back to 0, identically
        // for both paths.
        for (long k = 0; k < n; k++)
            if (direct((UINT32)(k % 1024) * 8, (UINT32)k) != HW_LU_GOOD) ok = false;
        double a = n / seconds(t0);
        t0 = Clock::now();
        for (long k = 0; k < n; k++)
            if (viaDriver((UINT32)(k % 1024) * 8, false) != 0) ok = false;
        double b = n / seconds(t0);
        if (a > dDirect) dDirect = a;
        if (b > dDriver) dDriver = b;
    }
    kernelLeave();
    printf("%ld reads of 4 KiB, best of 3\n", n);
    printf("disk model called directly   %10.0f reads/s (baseline)\n", dDirect);
    printf("through the SIOP driver      %10.0f reads/s  driver / direct %.3f%s\n", dDriver, dDriver / dDirect,
           ok ? "" : "  FAILED");
    // _exit does not flush stdio buffers, so the report must be flushed first.
    fflush(stdout);
    _exit(ok ? 0 : 1);
}
