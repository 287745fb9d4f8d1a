// Model of the TLB register file. Entries are kept as the processor holds
// them; a lookup matches the effective page under each valid entry's size.
#include <mutex>

#include "hw/mmu.h"
#include "hw/spr.h"

namespace {

struct Tlb {
    std::mutex m;
    UINT32 hi[HW_TLB_ENTRIES] = {};
    UINT32 lo[HW_TLB_ENTRIES] = {};
    UINT8 tid[HW_TLB_ENTRIES] = {};
};

Tlb& T = *new Tlb;

UINT32 pageMask(UINT32 hi) {
    UINT32 code = (hi >> TLB_HI_SIZE_SHIFT) & 7;
    return ~((1024u << (2 * code)) - 1);
}

}  // namespace

extern "C" {

void hwTlbInvalAll(void) {
    std::lock_guard<std::mutex> lk(T.m);
    for (auto& h : T.hi) h &= ~TLB_HI_VALID;
}

void hwTlbWrite(int index, UINT32 hi, UINT32 lo) {
    UINT8 pid = (UINT8)hwSprRead(SPR_PID);
    std::lock_guard<std::mutex> lk(T.m);
    index &= HW_TLB_ENTRIES - 1;
    T.hi[index] = hi;
    T.lo[index] = lo;
    T.tid[index] = pid;
}

UINT32 hwTlbReadHi(int index) {
    std::lock_guard<std::mutex> lk(T.m);
    return T.hi[index & (HW_TLB_ENTRIES - 1)];
}

UINT32 hwTlbReadLo(int index) {
    std::lock_guard<std::mutex> lk(T.m);
    return T.lo[index & (HW_TLB_ENTRIES - 1)];
}

int hwTlbLookup(UINT32 ea, UINT32* real) {
    std::lock_guard<std::mutex> lk(T.m);
    for (int k = 0; k < HW_TLB_ENTRIES; k++) {
        if (!(T.hi[k] & TLB_HI_VALID)) continue;
        UINT32 mask = pageMask(T.hi[k]);
        if ((ea & mask) == (T.hi[k] & mask)) {
            if (real) *real = (T.lo[k] & mask) | (ea & ~mask);
            return k;
        }
    }
    return -1;
}

int hwTlbValidCount(void) {
    std::lock_guard<std::mutex> lk(T.m);
    int n = 0;
    for (auto h : T.hi) n += (h & TLB_HI_VALID) != 0;
    return n;
}

}  // extern "C"
