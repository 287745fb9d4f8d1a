// Tape WRITE(6) throughput on the fast path with early status (the host
// hears GOOD once the data have gone to the drive, and prepares its next
// record while the drive finishes) against the same writes with the
// drive's own final status, in the same run, on a memory-backed tape at
// id 3 of the benchmark board's channel. The emulated drive answers at
// once after its data, so the ratio shows what the early-status path costs
// or saves in the router itself; a host may prepare its next record for a
// given time after each status.
//
//   bench_tape_write [records] [record bytes] [host us]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "core/amem.h"
#include "core/lbuf.h"
#include "hw/scsi/lu.h"
#include "hw/siop.h"
#include "pf/intr.h"
#include "pf/kernel.h"
#include "pf/sem.h"
#include "pf/task.h"
#include "routing/bnxcc.h"
#include "scsi/appInit.h"
#include "scsi/scsint.h"
#include "scsi/scsintTape.h"
#include "scsi/sn.h"
#include "bench/support/siopDisk.h"

namespace {

using Clock = std::chrono::steady_clock;
double seconds(Clock::time_point a) { return std::chrono::duration<double>(Clock::now() - a).count(); }

constexpr int kTapeId = 3;
SEM_ID statusSem, doneSem;
int lastStatus;
bool ok = true;

}  // namespace

extern int muckCmdLimit;

namespace {

int hostStep(XACT* x) {
    bool status = x->flags & XACT_SEND_STATUS_TO_HOST;
    bool ownEnd = status && !(x->flags & XACT_DELAY_COMPLETION);
    if (x->flags & XACT_DELAY_COMPLETION) x->flags |= XACT_DELAY_COMPLETION_DONE;
    if (status) lastStatus = x->status;
    reinterpret_cast<void (*)(XACT*)>(x->completion)(x);
    if (status) semGive(statusSem);
    if (ownEnd) semGive(doneSem);
    return 0;
}
int hostDone(SNO*) { return semGive(doneSem), 0; }

}  // namespace

int main(int argc, char** argv) {
    long n = argc > 1 ? atol(argv[1]) : 2000;
    int bytes = argc > 2 ? atoi(argv[2]) : 16384;
    if (n <= 0) n = 2000;
    if (bytes <= 0 || bytes > 0x200000) bytes = 16384;
    int hostUs = argc > 3 ? atoi(argv[3]) : 0;
    SiopCtrl* ctrl = benchSiopDisk("bench_tape_write");
    if (!ctrl) return 1;
    HwSiop* chip = hwSiopFind(1, 0, 0);
    HwLuConfig cfg;
    memset(&cfg, 0, sizeof cfg);
    cfg.kind = HW_LU_TAPE;
    snprintf(cfg.id.vendor, sizeof cfg.id.vendor, "KOR");
    snprintf(cfg.id.product, sizeof cfg.id.product, "07Q41E");
    cfg.id.type = HW_LU_TYPE_TAPE;
    cfg.id.removable = 1;
    cfg.id.ansi = 3;
    cfg.id.cmdque = 1;
    cfg.loaded = 1;
    cfg.blocks = (UINT64)(n + 64) * (UINT64)(bytes + 512) / 512 * 2;
    HwLu* lu = hwLuCreate(hwSiopBusName(chip), kTapeId, 0, &cfg, "");
    if (!lu) return fprintf(stderr, "bench_tape_write: no tape\n"), 1;
    HwLuTarget* target = hwLuTargetFind(hwSiopBusName(chip), kTapeId);
    UINT8 sense[18];
    auto drive = [&](std::initializer_list<UINT8> cdb) {
        return hwLuRun(target, 0, 7, cdb.begin(), (int)cdb.size(), nullptr, 0, sense, nullptr);
    };
    drive({0x00, 0, 0, 0, 0, 0});  // the power-on unit attention
    statusSem = semBCreate(SEM_Q_FIFO, SEM_EMPTY);
    doneSem = semCCreate(SEM_Q_FIFO, 0);
    runningMfgTest = 1;  // no scans: the benchmark drives its devices itself
    scsintInitChannel(4);
    lbufPoolInit(0);
    // The fast path's periodic pause is the system clock's: no clock hook
    // runs here, so the pause after every so many tape commands is off.
    muckCmdLimit = 0;

    // The driver learns the tape from a scan INQUIRY of its own.
    auto* scan = static_cast<CCB*>(amemcalloc(1, 96 + 284, AMEM_IO));
    auto* inq = static_cast<UINT8*>(amemcalloc(1, 64, AMEM_IO));
    auto* scanCdb = static_cast<UINT8*>(amemcalloc(1, 16, AMEM_IO));
    auto* scanSense = static_cast<UINT8*>(amemcalloc(1, 200, AMEM_IO));
    const UINT8 inquiry[6] = {0x12, 0, 0, 0, 36, 0};
    memcpy(scanCdb, inquiry, 6);
    scan->ctrl = ctrl, scan->id = kTapeId, scan->type = CCB_SCAN, scan->index = 253;
    scan->cdbLen = 6, scan->cdb = scanCdb, scan->buffer = inq, scan->length = 36;
    scan->flags = CCB_F_DATA_IN, scan->senseBuf = scanSense, scan->senseLen = 200, scan->timeout = 10;
    scan->status = 0xFF, scan->callback = [](CCB*) { semGive(statusSem); };
    scsiNExecRequest(scan);
    semTake(statusSem, 600);
    ctrl->lunTable[kTapeId][0].state = SN_RUNNING;

    auto* dev = static_cast<SctDev*>(amemcalloc(1, sizeof(SctDev), AMEM_PCI));
    dev->tdev.Handle = dev;
    dev->tdev.CtrlType = TDEV_CTRL_SCSI;
    dev->tdev.DeviceType = TDEV_TYPE_SEQUENTIAL;
    memcpy(dev->tdev.inquiry, inq, 36);
    dev->devChanNo = dev->devChan = 4;
    dev->tgtId = kTapeId;
    scsintSequentialSetup(&dev->tdev);
    static IDEV idev;
    idev.ops.fastEntry = reinterpret_cast<FUNCPTR>(hostStep);
    idev.ops.done = hostDone;
    auto* itl = static_cast<ITL*>(amemcalloc(1, sizeof(ITL), AMEM_IO));
    lstInit(&itl->queue);
    lstInit(&itl->activeList);
    itl->tdev = &dev->tdev;
    itl->idev = &idev;
    itl->flags = ITL_FLAG_VALID;
    if (dev->tdev.ops.fastParse == nullptr) return fprintf(stderr, "bench_tape_write: no fast path\n"), 1;

    // Two commands in turn: the host sends the next once it has the
    // previous one's status, and reuses a command once it has ended.
    SNO* snos[2];
    bool busy[2] = {false, false};
    for (SNO*& s : snos) {
        s = static_cast<SNO*>(amemcalloc(1, sizeof(SNO), AMEM_IO));
        s->cdb = static_cast<UINT8*>(amemcalloc(1, 16, AMEM_IO));
    }
    auto writes = [&](bool early) {
        scsintAllowEarlyStatus = early ? 1 : 0;
        drive({0x01, 0, 0, 0, 0, 0});
        auto t0 = Clock::now();
        for (long k = 0; k < n; k++) {
            int i = (int)(k & 1);
            if (busy[i] && semTake(doneSem, 600) != OK) ok = false;
            SNO* s = snos[i];
            UINT8* cdb = s->cdb;
            memset(s, 0, sizeof *s);
            s->cdb = cdb;
            const UINT8 w[6] = {0x0A, 0, (UINT8)(bytes >> 16), (UINT8)(bytes >> 8), (UINT8)bytes, 0};
            memcpy(cdb, w, 6);
            s->itl = itl;
            s->taskAttr = SNO_TASK_SIMPLE;
            s->hostLen = bytes;
            s->tag = (UINT32)k;
            lastStatus = -1;
            int key = intLock();
            int r = dev->tdev.ops.fastParse(s);
            intUnlock(key);
            busy[i] = true;
            if (r != 0 || semTake(statusSem, 600) != OK || lastStatus != 0) ok = false;
            // The host prepares its next record.
            for (auto t = Clock::now(); seconds(t) * 1e6 < hostUs;) {
            }
        }
        for (bool& b : busy)
            if (b && semTake(doneSem, 600) != OK) ok = false;
        busy[0] = busy[1] = false;
        return (double)n * bytes / seconds(t0) / 1e6;
    };
    double without = 0, with = 0;
    for (int pass = 0; pass < 3; pass++) {
        double a = writes(false), b = writes(true);
        if (a > without) without = a;
        if (b > with) with = b;
    }
    kernelLeave();
    printf("%ld tape writes of %d bytes, the host %d us a record, best of 3\n", n, bytes, hostUs);
    printf("drive's own final status %10.2f MB/s (baseline)\n", without);
    printf("early status             %10.2f MB/s  early / final %.3f%s\n", with, with / without,
           ok ? "" : "  FAILED");
    fflush(stdout);
    _exit(ok ? 0 : 1);
}
