// Model of the on-chip interrupt controller. A level-triggered source latches
// its status bit while its input is active (clearing it while the input is
// still active sets it again); an edge-triggered source latches on the
// active transition only. The masked status (status & enable) goes to the
// critical output for sources marked critical and to the external output
// for the others.
#include <mutex>

#include "hw/bus.h"
#include "hw/uic.h"
#include "pf/cpu.h"

namespace {

struct Uic {
    std::mutex m;
    UINT32 sr = 0, er = 0, cr = 0, pr = 0, tr = 0, vcr = 0;
    UINT32 wire = 0;  // input levels as the wires carry them
    bool claimed = false;
};

Uic& U = *new Uic;  // never destroyed: device threads may raise lines until exit

// Inputs that are active under the current polarity.
UINT32 activeLocked() { return ~(U.wire ^ U.pr); }

void outputsLocked() {
    UINT32 ms = U.sr & U.er;
    cpuIrqSet(CPU_IRQ_EXT, (ms & ~U.cr) != 0);
    cpuIrqSet(CPU_IRQ_CRIT, (ms & U.cr) != 0);
}

// Level-triggered sources follow their input.
void relatchLocked() {
    U.sr |= activeLocked() & ~U.tr;
    outputsLocked();
}

UINT32 vectorLocked() {
    // The highest priority pending source: bit 0 first when VCR[PRO] is set,
    // else bit 31 first; the vector is the base plus 512 bytes per step.
    UINT32 ms = U.sr & U.er;
    if (!ms) return U.vcr & ~3u;
    int n = (U.vcr & 1) ? __builtin_clz(ms) : 31 - __builtin_ctz(ms);
    int prio = (U.vcr & 1) ? n : 31 - n;
    return (U.vcr & ~3u) + (UINT32)prio * 512;
}

UINT32 dcrRead(void*, int dcrn) {
    std::lock_guard<std::mutex> lk(U.m);
    switch (dcrn) {
        case UIC0_SR: return U.sr;
        case UIC0_ER: return U.er;
        case UIC0_CR: return U.cr;
        case UIC0_PR: return U.pr;
        case UIC0_TR: return U.tr;
        case UIC0_MSR: return U.sr & U.er;
        case UIC0_VR: return vectorLocked();
        case UIC0_VCR: return U.vcr;
    }
    return 0;
}

void dcrWrite(void*, int dcrn, UINT32 v) {
    std::lock_guard<std::mutex> lk(U.m);
    switch (dcrn) {
        case UIC0_SR: U.sr &= ~v; break;       // write 1 to clear
        case UIC0_ER: U.er = v; break;
        case UIC0_CR: U.cr = v; break;
        case UIC0_PR: U.pr = v; break;
        case UIC0_TR: U.tr = v; break;
        case UIC0_VCR: U.vcr = v; break;
        default: return;                       // MSR and VR are read only
    }
    relatchLocked();
}

}  // namespace

extern "C" {

STATUS hwUicInit(void) {
    std::lock_guard<std::mutex> lk(U.m);
    U.sr = U.er = U.cr = U.pr = U.tr = U.vcr = 0;
    outputsLocked();
    if (U.claimed) return OK;
    if (hwDcrClaim(UIC0_SR, 9, dcrRead, dcrWrite, nullptr, "uic0") != OK) return ERROR;
    U.claimed = true;
    return OK;
}

void hwUicInput(int source, int level) {
    if (source < 0 || source >= UIC_SOURCES) return;
    std::lock_guard<std::mutex> lk(U.m);
    UINT32 bit = UIC_BIT(source);
    UINT32 wasActive = activeLocked() & bit;
    if (level) U.wire |= bit; else U.wire &= ~bit;
    UINT32 nowActive = activeLocked() & bit;
    if ((U.tr & bit) && nowActive && !wasActive) U.sr |= bit;
    relatchLocked();
}

int hwUicInputGet(int source) {
    if (source < 0 || source >= UIC_SOURCES) return 0;
    std::lock_guard<std::mutex> lk(U.m);
    return (U.wire & UIC_BIT(source)) != 0;
}

}  // extern "C"
