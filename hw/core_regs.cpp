// The processor core's identification, scratch, debug-reset and exception
// state registers. USPRG0 survives the board reset through the process
// environment (the reset starts the process again), as the register keeps its
// contents through a core or chip reset on the board.
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "hw/core_regs.h"
#include "hw/spr.h"
#include "pf/kernel.h"
#include "pf/reboot.h"

namespace {

constexpr const char* USPRG0_ENV = "BF_USPRG0";

struct CoreRegs {
    std::mutex m;
    UINT32 pvr = 0x40110145;
    UINT32 usprg0 = 0;
    UINT32 usprg0AtStart = 0;
    UINT32 dbcr0 = 0;
    UINT32 dbsr = 0;
    int lastReset = HW_RESET_NONE;
    bool claimed = false;
};

CoreRegs& C = *new CoreRegs;

UINT32 sprRead(void*, int spr) {
    std::lock_guard<std::mutex> lk(C.m);
    switch (spr) {
        case SPR_PVR: return C.pvr;
        case SPR_USPRG0: return C.usprg0;
        case SPR_DBCR0: return C.dbcr0;
        case SPR_DBSR: return C.dbsr;
    }
    return 0;
}

void sprWrite(void*, int spr, UINT32 v) {
    int reset = HW_RESET_NONE;
    {
        std::lock_guard<std::mutex> lk(C.m);
        switch (spr) {
            case SPR_PVR: break;  // read only
            case SPR_USPRG0: C.usprg0 = v; break;
            case SPR_DBSR: C.dbsr &= ~v; break;  // write 1 to clear
            case SPR_DBCR0:
                C.dbcr0 = v & ~DBCR0_RST_MASK;
                reset = (int)((v & DBCR0_RST_MASK) >> 28);
                break;
        }
    }
    if (reset != HW_RESET_NONE) hwBoardReset(reset);
}

}  // namespace

extern "C" {

STATUS hwCoreRegsInit(UINT32 pvr) {
    std::lock_guard<std::mutex> lk(C.m);
    C.pvr = pvr;
    if (C.claimed) return OK;
    C.claimed = true;
    if (const char* s = getenv(USPRG0_ENV)) C.usprg0 = (UINT32)strtoul(s, nullptr, 0);
    unsetenv(USPRG0_ENV);
    C.usprg0AtStart = C.usprg0;
    for (int spr : {SPR_PVR, SPR_USPRG0, SPR_DBCR0, SPR_DBSR}) hwSprClaim(spr, sprRead, sprWrite, nullptr);
    return OK;
}

UINT32 hwUsprg0AtStart(void) {
    std::lock_guard<std::mutex> lk(C.m);
    return C.usprg0AtStart;
}

void hwBoardReset(int kind) {
    UINT32 u;
    {
        std::lock_guard<std::mutex> lk(C.m);
        C.lastReset = kind;
        C.dbsr = (C.dbsr & ~DBSR_MRR_MASK) | ((UINT32)kind << 8);
        if (kind == HW_RESET_SYSTEM) C.usprg0 = 0;
        u = C.usprg0;
    }
    char buf[16];
    snprintf(buf, sizeof buf, "0x%08x", u);
    setenv(USPRG0_ENV, buf, 1);
    int startType = (u & HW_USPRG0_MARK_MASK) == HW_USPRG0_MARK ? (int)(u & ~HW_USPRG0_MARK_MASK) : BOOT_CLEAR;
    kernelBoardReset(startType);
    unsetenv(USPRG0_ENV);  // the reset did not take place (a test's handler)
}

int hwLastResetKind(void) {
    std::lock_guard<std::mutex> lk(C.m);
    return C.lastReset;
}

}  // extern "C"
