// Processor register primitives over the emulated core's registers.
#include "hw/mmu.h"
#include "hw/spr.h"
#include "pf/cpu.h"
#include "platform/bsp/sysALib.h"

extern "C" {

void sysTlbInvalAll(void) {
    cpuPreemptPoint();
    hwTlbInvalAll();
}

UINT32 sysTlbGetLo(int index) {
    cpuPreemptPoint();
    return hwTlbReadLo(index);
}

UINT32 sysTlbGetHi(int index) {
    cpuPreemptPoint();
    return hwTlbReadHi(index);
}

void sysTlbSetEntry(int index, UINT32 lo, UINT32 hi) {
    hwSprWrite(SPR_PID, 0);
    hwTlbWrite(index, hi, lo);
}

void sysTlbSetZpr(UINT32 value) { hwSprWrite(SPR_ZPR, value); }
void sysTlbDataRelocEnable(void) { cpuMsrSet(cpuMsrGet() | MSR_DR); }
UINT32 sysRegGetMSR(void) { return cpuMsrGet(); }
void sysRegSetMSR(UINT32 value) { cpuMsrSet(value); }
UINT32 sysRegGetSRR0(void) { return hwSprRead(SPR_SRR0); }
UINT32 sysRegGetSRR1(void) { return hwSprRead(SPR_SRR1); }
UINT32 sysRegGetSRR2(void) { return hwSprRead(SPR_SRR2); }
UINT32 sysRegGetSRR3(void) { return hwSprRead(SPR_SRR3); }
UINT32 sysRegGetDEAR(void) { return hwSprRead(SPR_DEAR); }
UINT32 sysRegGetESR(void) { return hwSprRead(SPR_ESR); }

}  // extern "C"
