// Special purpose register file of the emulated core: a claim table that
// routes each register number to the model that owns it.
#include <cstdio>
#include <mutex>

#include "hw/spr.h"
#include "pf/cpu.h"

namespace {

constexpr int NUM_SPR = 1024;

struct SprSlot {
    SprReadFn rd;
    SprWriteFn wr;
    void* ctx;
    UINT32 value;  // unclaimed registers keep what was written
    bool reported;
};

SprSlot sprs[NUM_SPR];
std::mutex sprLock;

}  // namespace

extern "C" {

void hwSprClaim(int spr, SprReadFn rd, SprWriteFn wr, void* ctx) {
    if (spr < 0 || spr >= NUM_SPR) return;
    std::lock_guard<std::mutex> lk(sprLock);
    sprs[spr].rd = rd;
    sprs[spr].wr = wr;
    sprs[spr].ctx = ctx;
}

UINT32 hwSprRead(int spr) {
    cpuPreemptPoint();
    if (spr < 0 || spr >= NUM_SPR) return 0;
    SprSlot& s = sprs[spr];
    if (s.rd) return s.rd(s.ctx, spr);
    return s.value;
}

void hwSprWrite(int spr, UINT32 value) {
    if (spr < 0 || spr >= NUM_SPR) return;
    SprSlot& s = sprs[spr];
    if (s.wr) {
        s.wr(s.ctx, spr, value);
    } else {
        s.value = value;
    }
    cpuPreemptPoint();
}

}  // extern "C"
