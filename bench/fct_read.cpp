// 4 KiB reads per second of a Fibre Channel host from a memory-backed disk
// unit behind router LUN 1: on the fast path (the ATIO2 taken at interrupt
// level, the device's fast parse reading the unit, data and GOOD status in
// one CTIO2) and on the slow path (the same read through a routing task and
// the CTIO2 waited for), against the disk unit called directly for the same
// reads, in the same run.
//
//   bench_fct_read [reads]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "bench/support/fctPort.h"
#include "core/amem.h"
#include "core/byteOrder.h"
#include "hw/scsi/lu.h"
#include "pf/kernel.h"
#include "pf/task.h"

namespace {

using Clock = std::chrono::steady_clock;
double seconds(Clock::time_point a) { return std::chrono::duration<double>(Clock::now() - a).count(); }

const UINT32 kIo = 4096, kBlocks = 8192, kSpots = kBlocks / (kIo / 512);

void noReady(HwLuTask*) {}
const HwLuPortOps luOps = {noReady};
HwLuTarget* unit;

// READ(10) of 4 KiB at lba from the unit into dst: its status.
int unitRead(UINT32 lba, void* dst) {
    HwLuTask t;
    memset(&t, 0, sizeof t);
    t.initiator = 7;
    t.attr = HW_LU_SIMPLE;
    t.ops = &luOps;
    t.cdbLen = 10;
    UINT8 cdb[10] = {0x28, 0, (UINT8)(lba >> 24), (UINT8)(lba >> 16), (UINT8)(lba >> 8), (UINT8)lba, 0, 0, 8, 0};
    memcpy(t.cdb, cdb, sizeof cdb);
    hwLuSubmit(unit, &t);
    if (t.phase == HW_LU_DATA_IN) hwLuDataIn(&t, dst, kIo);
    int st = t.status;
    hwLuFinish(&t);
    return st;
}

bool slowOnly = false;
UINT8* slowBuf;

void fastDone(XACT*) {}

int diskFastParse(SNO* sno) {
    const UINT8* c = sno->cdb;
    if (slowOnly || c[0] != 0x28 || (c[7] << 8 | c[8]) != 8) return -1;
    UINT8* buf = static_cast<UINT8*>(sno->lbuf);
    if (unitRead(bfGetBe32(c + 2), buf) != 0) return -1;
    XACT* x = &sno->xact;
    memset(x, 0, sizeof *x);
    x->sno = sno;
    x->itl = sno->itl;
    x->idev = sno->itl->idev;
    x->tdev = sno->itl->tdev;
    x->buffer = buf;
    x->length = kIo;
    x->timeout = 30;
    x->flags = XACT_SEND_DATA_TO_HOST | XACT_SEND_STATUS_TO_HOST;
    x->completion = reinterpret_cast<VOIDFUNCPTR>(fastDone);
    return sno->itl->idev->ops.fastEntryDataOutStatus(x) == 0 ? 0 : -1;
}

int diskParse(SNO* sno) {
    const UINT8* c = sno->cdb;
    if (c[0] == 0x28 && (c[7] << 8 | c[8]) == 8 && unitRead(bfGetBe32(c + 2), slowBuf) == 0)
        return vcmCmdEntry(sno, sno->cdb, 10, XACT_SEND_DATA_TO_HOST | XACT_SEND_STATUS_TO_HOST, slowBuf, kIo, 0, 30);
    vcmSendStatus(sno, c[0] == 0x00 ? 0 : 2);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    long n = argc > 1 ? atol(argv[1]) : 5000;
    if (n <= 0) {
        fprintf(stderr, "usage: %s [reads]\n", argv[0]);
        return 2;
    }
    static TDEV disk;
    disk.DeviceType = 0;
    disk.CtrlType = TDEV_CTRL_FC;
    disk.ops.parse = diskParse;
    disk.ops.fastParse = diskFastParse;
    disk.ops.precheck = vcmPrecheck;
    memcpy(disk.inquiry + 8, "BENCH   RAMDISK         0001", 28);
    HwFcHost* host = nullptr;
    if (fctPortUp("bench_fct_read", 1.0, &disk, &host) == nullptr) return 1;
    HwLuConfig c;
    memset(&c, 0, sizeof c);
    c.kind = HW_LU_DISK;
    snprintf(c.id.vendor, sizeof c.id.vendor, "BENCH");
    snprintf(c.id.product, sizeof c.id.product, "RAMDISK");
    c.id.ansi = 3;
    c.blocks = kBlocks;
    c.blockSize = 512;
    c.loaded = 1;
    if (!hwLuCreate("bench.fct", 0, 0, &c, "") || !(unit = hwLuTargetFind("bench.fct", 0))) {
        fprintf(stderr, "bench_fct_read: no disk unit\n");
        return 1;
    }
    static UINT8 direct[kIo];
    unitRead(0, direct);  // the power-on unit attention
    slowBuf = static_cast<UINT8*>(amemcalloc(1, kIo, AMEM_IO));

    bool ok = true;
    HwFcCommand cmd{};
    cmd.lun[1] = 1;
    cmd.cdb[0] = 0x28;
    cmd.cdb[8] = 8;
    cmd.fcpDl = kIo;
    auto hostRead = [&](UINT32 lba) {
        bfPutBe32(cmd.cdb + 2, lba);
        HwFcExchange* x = hwFcHostCommand(host, &cmd);
        if (x == nullptr) return false;
        kernelHostBlockBegin();
        hwFcExchangeWait(x, 5000);
        kernelHostBlockEnd();
        UINT32 got = 0;
        hwFcExchangeData(x, &got);
        bool good = hwFcExchangeState(x) == HW_FC_X_DONE && hwFcExchangeStatus(x, nullptr, nullptr, nullptr, nullptr) == 0 &&
                    got == kIo;
        hwFcExchangeFree(x);
        return good;
    };
    // The first command binds the nexus through the access-control task.
    cmd.cdb[0] = 0x00;
    hostRead(0);
    cmd.cdb[0] = 0x28;

    double dUnit = 0, dFast = 0, dSlow = 0;
    UINT32 fast0 = vcmFast;
    for (int pass = 0; pass < 3; pass++) {
        auto t0 = Clock::now();
        for (long k = 0; k < n; k++)
            if (unitRead((UINT32)(k % kSpots) * 8, direct) != 0) ok = false;
        double a = n / seconds(t0);
        slowOnly = false;
        t0 = Clock::now();
        for (long k = 0; k < n; k++)
            if (!hostRead((UINT32)(k % kSpots) * 8)) ok = false;
        double b = n / seconds(t0);
        slowOnly = true;
        t0 = Clock::now();
        for (long k = 0; k < n; k++)
            if (!hostRead((UINT32)(k % kSpots) * 8)) ok = false;
        double s = n / seconds(t0);
        if (a > dUnit) dUnit = a;
        if (b > dFast) dFast = b;
        if (s > dSlow) dSlow = s;
    }
    // Every fast read was taken at interrupt level, every slow one was not.
    if (vcmFast - fast0 != (UINT32)(3 * n)) ok = false;
    kernelLeave();
    printf("%ld FC host reads of 4 KiB, best of 3\n", n);
    printf("disk unit called directly  %10.0f reads/s (baseline)\n", dUnit);
    printf("FC host, fast path         %10.0f reads/s  fast / unit %.4f\n", dFast, dFast / dUnit);
    printf("FC host, slow path         %10.0f reads/s  slow / unit %.4f  slow / fast %.3f%s\n", dSlow,
           dSlow / dUnit, dSlow / dFast, ok ? "" : "  FAILED");
    fflush(stdout);
    _exit(ok ? 0 : 1);
}
