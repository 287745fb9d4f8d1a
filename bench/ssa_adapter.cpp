// The SSA adapter model's data path against a memcpy of the same bytes, in
// the same run: a 4 KiB READ(10) to a memory disk on the adapter's loop as
// a device-command message posted in a request slot, through to its
// response slot (what the router's device entry does per host command).
//
//   bench_ssa_adapter [commands]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "hw/bus.h"
#include "hw/pci.h"
#include "hw/scsi/lu.h"
#include "hw/ssa/ssa.h"

namespace {

using Clock = std::chrono::steady_clock;
double seconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

HwSsa* ad;
UINT32 ram(UINT32 off) { return hwRamLow() + 0x100000 + off; }
UINT8* ptr(UINT32 off) { return (UINT8*)hwPhysPtr(ram(off)); }
UINT32 rd(UINT32 off) { return hwSsaRegRead(ad, off); }
void wr(UINT32 off, UINT32 v) { hwSsaRegWrite(ad, off, v); }
void put32(UINT8* p, UINT32 v) {
    p[0] = (UINT8)(v >> 24);
    p[1] = (UINT8)(v >> 16);
    p[2] = (UINT8)(v >> 8);
    p[3] = (UINT8)v;
}

UINT32 mailbox(UINT32 code, UINT32 a, UINT32 b) {
    wr(0x14, a);
    wr(0x18, b);
    wr(0x1C, 0);
    wr(0x10, code | 0x40000000u);
    wr(0x20, 2);
    return rd(0x10);
}

// One message through a request slot to its response slot.
bool roundTrip(UINT32 msg) {
    wr(0x00, msg);
    wr(0x20, 4);
    for (int s = 0; s < 2; s++) {
        UINT32 v = rd(0x08 + 4 * (UINT32)s);
        if (v == msg) {
            wr(0x08 + 4 * (UINT32)s, 0);
            wr(0x24, rd(0x24));
            return true;
        }
    }
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    int n = argc > 1 ? atoi(argv[1]) : 20000;
    if (hwRamInit(FALSE) != OK || hwPciInit() != OK || !hwPciCreateKind(0, 7, 0, "ssa", nullptr)) {
        fprintf(stderr, "bench_ssa_adapter: no adapter\n");
        return 1;
    }
    HwLuConfig cfg;
    memset(&cfg, 0, sizeof cfg);
    cfg.kind = HW_LU_DISK;
    cfg.id.type = HW_LU_TYPE_DISK;
    cfg.loaded = 1;
    cfg.blockSize = 512;
    cfg.blocks = 65536;
    if (!hwLuCreate("ssa.0", 1, 0, &cfg, "") || hwSsaDeviceAdd(0, 1, 4, 0x10) != OK) return 1;
    ad = hwSsaAt(0);
    if (mailbox(0x040, 1, 128) != 0) return 1;  // open the disk's queue
    const UINT32 MSG = 0, DATA = 0x1000;
    UINT8* m = ptr(MSG);
    memset(m, 0, 100);
    put32(m, 1);
    put32(m + 4, ram(MSG));
    put32(m + 8, 20000);
    put32(m + 12, ram(DATA));
    put32(m + 16, 4096);
    m[24] = 0x80;
    m[25] = 0x10;
    m[34] = 1;
    const UINT8 cdb[10] = {0x28, 0, 0, 0, 0, 8, 0, 0, 8, 0};
    memcpy(m + 40, cdb, sizeof cdb);
    for (int k = 0; k < 3; k++) roundTrip(ram(MSG));  // the unit's power-on attention
    std::vector<UINT8> src(4096, 0x5A), dst(4096);
    auto t0 = Clock::now();
    for (int k = 0; k < n; k++) {
        memcpy(dst.data(), src.data(), 4096);
        __asm__ __volatile__("" ::: "memory");
    }
    auto t1 = Clock::now();
    int bad = 0;
    for (int k = 0; k < n; k++)
        if (!roundTrip(ram(MSG))) bad++;
    auto t2 = Clock::now();
    double base = seconds(t0, t1) / n, model = seconds(t1, t2) / n;
    printf("4 KiB memcpy            %8.3f us\n", base * 1e6);
    printf("4 KiB READ(10) message  %8.3f us  ratio %.1f  (%d not answered)\n", model * 1e6, model / base, bad);
    return bad ? 1 : 0;
}
