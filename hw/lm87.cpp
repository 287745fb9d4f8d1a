// Model of the board's hardware monitors (see lm87.h).
#include "hw/lm87.h"

#include <cstring>
#include <mutex>

#include "hw/bus.h"
#include "hw/i2c.h"

namespace {

constexpr int MAX_CHIPS = 4;

struct Chip {
    int addr = -1;
    UINT8 reg[256] = {};
    UINT8 power[256] = {};  // power-on values
    int ptr = 0;
    bool gotPointer = false;
    int failReg = -1;
    int failCount = 0;
};

struct Monitors {
    std::mutex m;
    Chip chips[MAX_CHIPS];
};

Monitors& L = *new Monitors;

Chip* findLocked(int addr) {
    for (Chip& c : L.chips)
        if (c.addr == addr) return &c;
    return nullptr;
}

bool readOnly(int reg) { return (reg >= 0x20 && reg <= 0x29) || reg == 0x3E || reg == 0x3F; }

void powerOn(UINT8 r[256]) {
    memset(r, 0, 256);
    r[0x3E] = 0x02;  // company identification
    r[0x3F] = 0x04;  // stepping
    r[0x40] = 0x08;  // configuration 1: stopped, interrupt clear
    r[0x47] = 0x50;  // fan divisors 2 and 2
}

int devStart(void* ctx, int read) {
    std::lock_guard<std::mutex> lk(L.m);
    Chip* c = static_cast<Chip*>(ctx);
    if (!read) {
        c->gotPointer = false;
        return 0;
    }
    if (c->failCount != 0 && (c->failReg < 0 || c->failReg == c->ptr)) {
        if (c->failCount > 0) c->failCount--;
        return -1;
    }
    return 0;
}

int devWrite(void* ctx, UINT8 b) {
    std::lock_guard<std::mutex> lk(L.m);
    Chip* c = static_cast<Chip*>(ctx);
    if (!c->gotPointer) {
        c->ptr = b;
        c->gotPointer = true;
        return 0;
    }
    if (c->ptr == 0x40 && (b & 0x80)) {
        // Initialisation: the registers return to their power-on values.
        for (int k = 0; k < 256; k++)
            if (!readOnly(k)) c->reg[k] = c->power[k];
        b &= 0x7F;
    }
    if (!readOnly(c->ptr)) c->reg[c->ptr] = b;
    c->ptr = (c->ptr + 1) & 0xFF;
    return 0;
}

UINT8 devRead(void* ctx) {
    std::lock_guard<std::mutex> lk(L.m);
    Chip* c = static_cast<Chip*>(ctx);
    UINT8 v = c->reg[c->ptr];
    c->ptr = (c->ptr + 1) & 0xFF;
    return v;
}

const HwI2cDevOps ops = {devStart, devWrite, devRead, nullptr};

}  // namespace

extern "C" {

STATUS hwLm87Attach(int addr, const UINT8 reg[256], const UINT8 set[256]) {
    Chip* c;
    {
        std::lock_guard<std::mutex> lk(L.m);
        c = findLocked(addr);
        if (!c) c = findLocked(-1);
        if (!c) return ERROR;
        c->addr = addr;
        powerOn(c->power);
        for (int k = 0; reg && set && k < 256; k++)
            if (set[k]) c->power[k] = reg[k];
        memcpy(c->reg, c->power, 256);
        c->ptr = 0;
        c->failCount = 0;
    }
    return hwI2cAttach(addr, &ops, c, "lm87");
}

STATUS hwLm87Set(int addr, int reg, UINT8 value) {
    std::lock_guard<std::mutex> lk(L.m);
    Chip* c = findLocked(addr);
    if (!c || reg < 0 || reg > 255) return ERROR;
    c->reg[reg] = value;
    return OK;
}

int hwLm87Get(int addr, int reg) {
    std::lock_guard<std::mutex> lk(L.m);
    Chip* c = findLocked(addr);
    if (!c || reg < 0 || reg > 255) return -1;
    return c->reg[reg];
}

STATUS hwLm87FailReads(int addr, int reg, int count) {
    std::lock_guard<std::mutex> lk(L.m);
    Chip* c = findLocked(addr);
    if (!c) return ERROR;
    c->failReg = reg;
    c->failCount = count;
    return OK;
}

}  // extern "C"
