// 4 KiB reads per second from a memory-backed disk through the initiator
// fast path (fast parse, a request block from the channel's pool, the start
// on the SIOP from interrupt level, the read completion handing data and
// GOOD status to the host side in one step) against the bare SIOP driver
// with a request block of its own, in the same run.
//
//   bench_scsint_fast [reads]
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
#include "pf/intr.h"
#include "pf/kernel.h"
#include "pf/sem.h"
#include "pf/task.h"
#include "scsi/appInit.h"
#include "scsi/scsiinit.h"
#include "scsi/scsint.h"
#include "scsi/scsintFast.h"
#include "scsi/sn.h"
#include "bench/support/siopDisk.h"

namespace {

using Clock = std::chrono::steady_clock;
double seconds(Clock::time_point a) { return std::chrono::duration<double>(Clock::now() - a).count(); }

SEM_ID doneSem;
int lastStatus;
void onDone(CCB*) { semGive(doneSem); }
int hostStep(XACT* x) {
    lastStatus = x->status;
    reinterpret_cast<void (*)(XACT*)>(x->completion)(x);
    semGive(doneSem);
    return 0;
}
int hostDone(SNO*) { return 0; }

}  // namespace

int main(int argc, char** argv) {
    long n = argc > 1 ? atol(argv[1]) : 20000;
    if (n <= 0) n = 20000;
    SiopCtrl* ctrl = benchSiopDisk("bench_scsint_fast");
    if (!ctrl) return 1;
    doneSem = semBCreate(SEM_Q_FIFO, SEM_EMPTY);
    runningMfgTest = 1;  // no scans of the channel: the benchmark drives its disk itself
    scsintInitChannel(4);

    auto* ccb = static_cast<CCB*>(amemcalloc(1, 96 + 284, AMEM_IO));
    auto* data = static_cast<UINT8*>(amemcalloc(1, 4096, AMEM_IO));
    auto* cdb = static_cast<UINT8*>(amemcalloc(1, 16, AMEM_IO));
    auto* sense = static_cast<UINT8*>(amemcalloc(1, 200, AMEM_IO));
    bool ok = true;
    auto viaDriver = [&](UINT32 lba, bool scan) {
        UINT8 rd[10] = {0x28, 0, (UINT8)(lba >> 24), (UINT8)(lba >> 16), (UINT8)(lba >> 8), (UINT8)lba, 0, 0, 8, 0};
        UINT8 inq[10] = {0x12, 0, 0, 0, 36, 0, 0, 0, 0, 0};
        memcpy(cdb, scan ? inq : rd, 10);
        CCB* r = ccb;
        memset(r, 0, 96);
        r->ctrl = ctrl, r->id = 2, r->type = scan ? CCB_SCAN : CCB_CMD, r->index = 253;
        r->cdbLen = scan ? 6 : 10, r->cdb = cdb, r->buffer = data, r->length = scan ? 36 : 4096;
        r->flags = CCB_F_DATA_IN, r->senseBuf = sense, r->senseLen = 200, r->timeout = 10;
        r->status = 0xFF, r->callback = onDone;
        scsiNExecRequest(r);
        if (semTake(doneSem, 600) != OK) ok = false;
        return r->status;
    };
    viaDriver(0, true);
    viaDriver(0, false);  // the power-on unit attention, with its sense
    ctrl->lunTable[2][0].state = SN_RUNNING;

    // The device and a host side with the fast operations.
    auto* dev = static_cast<SctDev*>(amemcalloc(1, sizeof(SctDev), AMEM_PCI));
    dev->tdev.Handle = dev;
    dev->tdev.CtrlType = TDEV_CTRL_SCSI;
    dev->devChanNo = dev->devChan = 4;
    dev->tgtId = 2;
    static IDEV idev;
    idev.ops.fastEntry = reinterpret_cast<FUNCPTR>(hostStep);
    idev.ops.fastEntryDataOutStatus = reinterpret_cast<FUNCPTR>(hostStep);
    idev.ops.done = hostDone;
    auto* itl = static_cast<ITL*>(amemcalloc(1, sizeof(ITL), AMEM_IO));
    lstInit(&itl->queue);
    lstInit(&itl->activeList);
    itl->tdev = &dev->tdev;
    itl->idev = &idev;
    itl->flags = ITL_FLAG_VALID;
    auto* sno = static_cast<SNO*>(amemcalloc(1, sizeof(SNO), AMEM_IO));
    auto* fcdb = static_cast<UINT8*>(amemcalloc(1, 16, AMEM_IO));
    auto fast = [&](UINT32 lba) {
        UINT8 rd[10] = {0x28, 0, (UINT8)(lba >> 24), (UINT8)(lba >> 16), (UINT8)(lba >> 8), (UINT8)lba, 0, 0, 8, 0};
        memcpy(fcdb, rd, 10);
        memset(sno, 0, sizeof *sno);
        sno->itl = itl;
        sno->taskAttr = SNO_TASK_SIMPLE;
        sno->cdb = fcdb;
        sno->hostLen = 4096;
        sno->lbuf = data;  // as the Fibre Channel host side keeps its 4 KB buffer
        lastStatus = -1;
        int key = intLock();
        int r = scsintDiskFastParse(sno);
        intUnlock(key);
        if (r != 0 || semTake(doneSem, 600) != OK) ok = false;
        return lastStatus;
    };

    double dDriver = 0, dFast = 0;
    for (int pass = 0; pass < 3; pass++) {
        auto t0 = Clock::now();
        for (long k = 0; k < n; k++)
            if (viaDriver((UINT32)(k % 1024) * 8, false) != 0) ok = false;
        double a = n / seconds(t0);
        t0 = Clock::now();
        for (long k = 0; k < n; k++)
            if (fast((UINT32)(k % 1024) * 8) != 0) ok = false;
        double b = n / seconds(t0);
        if (a > dDriver) dDriver = a;
        if (b > dFast) dFast = b;
    }
    kernelLeave();
    printf("%ld reads of 4 KiB, best of 3\n", n);
    printf("SIOP driver, own request block %10.0f reads/s (baseline)\n", dDriver);
    printf("initiator fast path            %10.0f reads/s  fast / driver %.3f%s\n", dFast, dFast / dDriver,
           ok ? "" : "  FAILED");
    fflush(stdout);
    _exit(ok ? 0 : 1);
}
