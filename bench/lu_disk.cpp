// 4 KiB reads and writes through the logical-unit interface of a disk
// backed by memory (submit, data in or out, status, finish: what a port
// model does for each command) against a memcpy of the same 4 KiB, in the
// same run: what the unit model adds to every command of the data path.
//
//   bench_lu_disk [commands]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "hw/scsi/lu.h"

namespace {

using Clock = std::chrono::steady_clock;

void noReady(HwLuTask*) {}
const HwLuPortOps ops = {noReady};

double seconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

}  // namespace

int main(int argc, char** argv) {
    long n = argc > 1 ? atol(argv[1]) : 200000;
    if (n <= 0) {
        fprintf(stderr, "usage: %s [commands]\n", argv[0]);
        return 2;
    }
    const UINT32 blocks = 65536, bs = 512, io = 4096;  // a 32 MiB disk
    HwLuConfig c;
    memset(&c, 0, sizeof c);
    c.kind = HW_LU_DISK;
    snprintf(c.id.vendor, sizeof c.id.vendor, "BENCH");
    snprintf(c.id.product, sizeof c.id.product, "RAMDISK");
    c.id.ansi = 3;
    c.blocks = blocks;
    c.blockSize = bs;
    c.loaded = 1;  // spun up
    if (!hwLuCreate("bench.0", 0, 0, &c, "")) {
        perror("hwLuCreate");
        return 1;
    }
    HwLuTarget* tg = hwLuTargetFind("bench.0", 0);
    std::vector<UINT8> host(io), disk((size_t)blocks * bs);
    for (UINT32 i = 0; i < io; i++) host[i] = (UINT8)i;
    HwLuTask t;
    memset(&t, 0, sizeof t);
    t.initiator = 7;
    t.attr = HW_LU_SIMPLE;
    t.ops = &ops;
    t.cdbLen = 10;
    auto command = [&](UINT8 op, UINT32 lba, UINT32 tag) {
        t.tag = tag;
        UINT8 cdb[10] = {op, 0, (UINT8)(lba >> 24), (UINT8)(lba >> 16), (UINT8)(lba >> 8), (UINT8)lba, 0, 0,
                         (UINT8)(io / bs), 0};
        memcpy(t.cdb, cdb, sizeof cdb);
        hwLuSubmit(tg, &t);
        if (t.phase == HW_LU_DATA_IN)
            hwLuDataIn(&t, host.data(), io);
        else if (t.phase == HW_LU_DATA_OUT)
            hwLuDataOut(&t, host.data(), io);
        int status = t.status;
        if (status != HW_LU_GOOD && op != 0x00)
            fprintf(stderr, "%02xh at %u: status %02xh, sense %x/%02x/%02x\n", op, lba, status, t.sense[2] & 0xF,
                    t.sense[12], t.sense[13]);
        hwLuFinish(&t);
        return status;
    };
    // The power-on unit attention, then every block written once so that
    // the measured writes do not take fresh memory.
    command(0x00, 0, 0);
    for (UINT32 lba = 0; lba < blocks; lba += io / bs)
        if (command(0x2A, lba, 1) != HW_LU_GOOD) return 1;
    const UINT32 spots = blocks / (io / bs);
    double wr = 0, rd = 0, copy = 0;
    for (int pass = 0; pass < 3; pass++) {
        auto t0 = Clock::now();
        for (long k = 0; k < n; k++)
            if (command(0x2A, (UINT32)(k % spots) * (io / bs), (UINT32)k) != HW_LU_GOOD) return 1;
        auto t1 = Clock::now();
        for (long k = 0; k < n; k++)
            if (command(0x28, (UINT32)(k % spots) * (io / bs), (UINT32)k) != HW_LU_GOOD) return 1;
        auto t2 = Clock::now();
        for (long k = 0; k < n; k++) {
            memcpy(disk.data() + (size_t)(k % spots) * io, host.data(), io);
            host[k & (io - 1)] ^= disk[(size_t)((k * 7) % spots) * io];  // keep the copies
        }
        auto t3 = Clock::now();
        wr += seconds(t0, t1);
        rd += seconds(t1, t2);
        copy += seconds(t2, t3);
    }
    double per = 3.0 * (double)n;
    printf("4 KiB WRITE(10) through the unit: %.0f ns, READ(10): %.0f ns, memcpy of 4 KiB: %.0f ns\n",
           1e9 * wr / per, 1e9 * rd / per, 1e9 * copy / per);
    printf("ratio to memcpy: write %.2f, read %.2f\n", wr / copy, rd / copy);
    hwLuDestroyAll();
    return 0;
}
