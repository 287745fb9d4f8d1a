// Model of the DIMM's serial presence detect EEPROM (see spd.h).
#include "hw/spd.h"

#include <cstring>
#include <mutex>

#include "hw/bus.h"
#include "hw/i2c.h"

namespace {

struct Spd {
    std::mutex m;
    UINT8 data[HW_SPD_SIZE] = {};
    int ptr = 0;
    bool gotPointer = false;
};

Spd& S = *new Spd;

int devStart(void*, int read) {
    std::lock_guard<std::mutex> lk(S.m);
    if (!read) S.gotPointer = false;
    return 0;
}

int devWrite(void*, UINT8 b) {
    std::lock_guard<std::mutex> lk(S.m);
    if (!S.gotPointer) {
        S.ptr = b;
        S.gotPointer = true;
    } else {
        hwUnimp("spd", "writes (the EEPROM is write protected)");
        S.ptr = (S.ptr + 1) % HW_SPD_SIZE;
    }
    return 0;
}

UINT8 devRead(void*) {
    std::lock_guard<std::mutex> lk(S.m);
    UINT8 v = S.data[S.ptr];
    S.ptr = (S.ptr + 1) % HW_SPD_SIZE;
    return v;
}

const HwI2cDevOps ops = {devStart, devWrite, devRead, nullptr};

}  // namespace

extern "C" {

void hwSpdMake(const HwDimmGeometry* g, UINT8 out[HW_SPD_SIZE]) {
    memset(out, 0, HW_SPD_SIZE);
    int devices = 64 / g->width;  // data devices per bank
    UINT32 bankMiB = (UINT32)(((1ull << (g->rows + g->columns)) * (UINT64)g->internalBanks * g->width / 8 * devices) >> 20);
    out[0] = 128;   // bytes written by the maker
    out[1] = 8;     // 2^8 bytes in the EEPROM
    out[2] = 4;     // SDRAM
    out[3] = (UINT8)g->rows;
    out[4] = (UINT8)g->columns;
    out[5] = (UINT8)g->banks;
    out[6] = g->ecc ? 72 : 64;  // module data width
    out[8] = 1;     // LVTTL
    out[9] = 0x75;  // 7.5 ns cycle at the highest CAS latency
    out[10] = 0x54;
    out[11] = g->ecc ? 2 : 0;
    out[12] = 0x80;  // self refresh, 15.6 us
    out[13] = (UINT8)g->width;
    out[14] = g->ecc ? (UINT8)g->width : 0;
    out[15] = 1;
    out[16] = 0x8F;  // burst lengths 1, 2, 4, 8 and page
    out[17] = (UINT8)g->internalBanks;
    out[18] = 0x06;  // CAS latencies 2 and 3
    out[19] = 1;
    out[20] = 1;
    out[21] = 0x00;
    out[22] = 0x0E;
    out[23] = 0xA0;
    out[24] = 0x60;
    out[27] = 0x14;
    out[28] = 0x0F;
    out[29] = 0x14;
    out[30] = 0x2D;
    out[31] = (UINT8)(bankMiB >= 4 ? (bankMiB / 4) & 0xFF : 0);
    out[32] = 0x15;
    out[33] = 0x08;
    out[34] = 0x15;
    out[35] = 0x08;
    out[62] = 0x12;  // presence data revision 1.2
    unsigned sum = 0;
    for (int k = 0; k < 63; k++) sum += out[k];
    out[63] = (UINT8)sum;
}

STATUS hwSpdAttach(const UINT8 data[HW_SPD_SIZE]) {
    {
        std::lock_guard<std::mutex> lk(S.m);
        memcpy(S.data, data, HW_SPD_SIZE);
        S.ptr = 0;
    }
    return hwI2cAttach(HW_SPD_I2C_ADDR, &ops, nullptr, "spd");
}

void hwSpdDetach(void) { hwI2cDetach(HW_SPD_I2C_ADDR); }

void hwSpdByteSet(int offset, UINT8 value) {
    std::lock_guard<std::mutex> lk(S.m);
    if (offset >= 0 && offset < HW_SPD_SIZE) S.data[offset] = value;
}

UINT8 hwSpdByteGet(int offset) {
    std::lock_guard<std::mutex> lk(S.m);
    return offset >= 0 && offset < HW_SPD_SIZE ? S.data[offset] : 0;
}

}  // extern "C"
