// The Fibre Channel controller model's data path against a memcpy of the
// same bytes, in the same run:
//  - target mode: a host's 4 KiB READ arrives as an ATIO2, the driver
//    answers with one CTIO2 carrying the data and the status, and takes the
//    completion (what the router's fast path does per host command);
//  - initiator mode: a 4 KiB READ(10) as a type-2 command to a memory disk
//    on the port's loop, through to its status entry.
//
//   bench_fc_isp [commands]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "hw/bus.h"
#include "hw/fc/isp.h"
#include "hw/pci.h"
#include "hw/scsi/lu.h"

namespace {

using Clock = std::chrono::steady_clock;
double seconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

HwIsp* isp;
UINT16 reqIn, rspOut;

UINT32 ram(UINT32 off) { return hwRamLow() + 0x100000 + off; }
UINT32 bus(UINT32 off) { return HW_PCI_ALIAS_BASE + ram(off); }
UINT8* ptr(UINT32 off) { return (UINT8*)hwPhysPtr(ram(off)); }
void wr(UINT32 off, UINT32 v) { hwIspRegWrite(isp, off, v, 2); }
UINT16 rd(UINT32 off) { return (UINT16)hwIspRegRead(isp, off, 2); }
void put32(UINT8* p, UINT32 v) {
    for (int k = 0; k < 4; k++) p[k] = (UINT8)(v >> (8 * k));
}

const UINT32 REQ = 0x10000, RSP = 0x14000;

UINT16 mbox(std::initializer_list<std::pair<int, UINT16>> in, UINT16* out = nullptr) {
    for (auto& p : in) wr(0x40 + 2 * p.first, p.second);
    wr(0xC0, 0x5000);
    for (int k = 0; k < 100; k++) {
        UINT32 hs = hwIspRegRead(isp, 0x18, 4);
        if (!(hs & 0x8000)) continue;
        wr(0xC0, 0x7000);
        if ((hs & 0xFF) == 0x10 || (hs & 0xFF) == 0x01) {
            if (out) out[1] = rd(0x42);
            return (UINT16)(hs >> 16);
        }
    }
    return 0xFFFF;
}

void request(const UINT8* e) {
    memcpy(ptr(REQ + 64u * reqIn), e, 64);
    reqIn = (UINT16)((reqIn + 1) & 255);
    wr(0x10, reqIn);
}

// The next response entry of the given type (others are skipped).
const UINT8* response(int type) {
    for (;;) {
        if (rspOut == rd(0x14)) return nullptr;
        const UINT8* e = ptr(RSP + 64u * rspOut);
        rspOut = (UINT16)((rspOut + 1) & 255);
        wr(0x16, rspOut);
        if (e[0] == type) return e;
    }
}

bool bringUp() {
    while (rd(0x40)) {
    }
    UINT8* img = ptr(0x40000);
    memset(img, 0, 2000);  // words summing to 0
    UINT32 a = ram(0x40000);
    if (mbox({{0, 1}, {1, 0x800}, {2, (UINT16)(a >> 16)}, {3, (UINT16)a}, {4, 1000}}) != 0x4000 ||
        mbox({{0, 7}, {1, 0x800}}) != 0x4000 || mbox({{0, 2}, {1, 0x800}}) != 0x4000)
        return false;
    UINT8* icb = ptr(0x200);
    memset(icb, 0, 96);
    icb[0] = 1;
    icb[2] = 0x16;
    icb[3] = 0xC1;
    icb[5] = 8;
    icb[37] = 1;
    icb[39] = 1;
    put32(icb + 40, bus(REQ));
    put32(icb + 48, bus(RSP));
    UINT32 b = bus(0x200);
    if (mbox({{0, 0x60}, {2, (UINT16)(b >> 16)}, {3, (UINT16)b}}) != 0x4000) return false;
    for (int k = 0; k < 20; k++) {
        hwIspRegRead(isp, 0x18, 4);
        wr(0xC0, 0x7000);
    }
    UINT8 e[64] = {0x0B, 1};
    e[18] = 200;
    e[19] = 8;
    request(e);
    return response(0x0B) != nullptr;
}

}  // namespace

int main(int argc, char** argv) {
    long n = argc > 1 ? atol(argv[1]) : 100000;
    if (n <= 0) {
        fprintf(stderr, "usage: %s [commands]\n", argv[0]);
        return 2;
    }
    const UINT32 io = 4096;
    if (hwRamInit(FALSE) != OK || hwPciInit() != OK || !hwPciCreateKind(0, 7, 0, "isp2300", nullptr)) {
        fprintf(stderr, "no controller\n");
        return 1;
    }
    isp = hwIspAt(0);
    HwLuConfig c;
    memset(&c, 0, sizeof c);
    c.kind = HW_LU_DISK;
    snprintf(c.id.vendor, sizeof c.id.vendor, "BENCH");
    snprintf(c.id.product, sizeof c.id.product, "RAMDISK");
    c.id.ansi = 3;
    c.blocks = 8192;
    c.blockSize = 512;
    if (!hwLuCreate("fc.0", 1, 0, &c, "") || hwFcDeviceAdd(0, 1, 0x20ull << 56 | 1, 0x21ull << 56 | 1, 0xE1, 0) != OK) {
        perror("unit");
        return 1;
    }
    HwFcHost* host = hwFcHostAdd(0, 0x20ull << 56 | 9, 0x21ull << 56 | 9, 0xE8);
    if (!bringUp() || hwFcHostLogin(host) != OK) {
        fprintf(stderr, "bring-up failed\n");
        return 1;
    }
    for (UINT32 k = 0; k < io; k++) ptr(0x20000)[k] = (UINT8)k;
    std::vector<UINT8> dst(io), src(ptr(0x20000), ptr(0x20000) + io);

    HwFcCommand cmd{};
    cmd.cdb[0] = 0x28;
    cmd.cdb[8] = 8;
    cmd.fcpDl = io;
    auto targetOne = [&]() {
        HwFcExchange* x = hwFcHostCommand(host, &cmd);
        const UINT8* at = response(0x16);
        if (!at) return false;
        UINT8 e[64] = {0x17, 1};
        e[9] = at[9];
        e[10] = at[10];
        e[11] = at[11];
        e[12] = 0x40;
        e[13] = 0x81;  // data to the host, send status, the driver's 0x0100
        e[18] = 1;
        put32(e + 36, io);
        put32(e + 40, bus(0x20000));
        put32(e + 44, io);
        request(e);
        const UINT8* done = response(0x17);
        bool ok = done && done[14] == 1 && hwFcExchangeState(x) == HW_FC_X_DONE;
        hwFcExchangeFree(x);
        return ok;
    };
    UINT8 rd10[64] = {0x11, 1};
    rd10[9] = 4;  // the disk's loop id (AL_PA E1h)
    rd10[12] = 0x28;
    rd10[16] = 10;
    rd10[18] = 1;
    rd10[20] = 0x28;
    rd10[28] = 8;
    put32(rd10 + 36, io);
    put32(rd10 + 40, bus(0x30000));
    put32(rd10 + 44, io);
    auto initiatorOne = [&]() {
        request(rd10);
        const UINT8* st = response(0x03);
        return st && st[10] == 0 && (st[8] == 0 || st[8] == 2);
    };
    initiatorOne();  // the unit's power-on attention
    double tgt = 0, ini = 0, copy = 0;
    for (int pass = 0; pass < 3; pass++) {
        auto t0 = Clock::now();
        for (long k = 0; k < n; k++)
            if (!targetOne()) {
                fprintf(stderr, "target command %ld failed\n", k);
                return 1;
            }
        auto t1 = Clock::now();
        for (long k = 0; k < n; k++)
            if (!initiatorOne()) {
                fprintf(stderr, "initiator command %ld failed\n", k);
                return 1;
            }
        auto t2 = Clock::now();
        for (long k = 0; k < n; k++) {
            memcpy(dst.data(), src.data(), io);
            src[k & (io - 1)] ^= dst[(k * 7) & (io - 1)];  // keep the copies
        }
        auto t3 = Clock::now();
        tgt += seconds(t0, t1);
        ini += seconds(t1, t2);
        copy += seconds(t2, t3);
    }
    double per = 3.0 * (double)n;
    printf("4 KiB host READ as ATIO2 + CTIO2: %.0f ns, 4 KiB READ(10) to a memory disk: %.0f ns, memcpy of 4 KiB: %.0f ns\n",
           1e9 * tgt / per, 1e9 * ini / per, 1e9 * copy / per);
    printf("ratio to memcpy: target %.2f, initiator %.2f\n", tgt / copy, ini / copy);
    return 0;
}
