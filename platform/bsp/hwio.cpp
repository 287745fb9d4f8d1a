// Register accessors of the board support. Each access goes to the model
// that owns the address and is a preemption point: a read passes it before
// the access (an interrupt that changes the device's state is taken first),
// a write after (an interrupt the write raises is taken at once).
#include "hw/bus.h"
#include "hw/spr.h"
#include "pf/cpu.h"
#include "pf/hwio.h"

extern "C" {

UINT8 sysInByte(UINT32 addr) {
    cpuPreemptPoint();
    return (UINT8)hwRegRead(addr, 1);
}

UINT16 sysInWord(UINT32 addr) {
    cpuPreemptPoint();
    return (UINT16)hwRegRead(addr, 2);
}

UINT32 sysInLong(UINT32 addr) {
    cpuPreemptPoint();
    return hwRegRead(addr, 4);
}

void sysOutByte(UINT32 addr, UINT8 value) {
    hwRegWrite(addr, value, 1);
    cpuPreemptPoint();
}

void sysOutWord(UINT32 addr, UINT16 value) {
    hwRegWrite(addr, value, 2);
    cpuPreemptPoint();
}

void sysOutLong(UINT32 addr, UINT32 value) {
    hwRegWrite(addr, value, 4);
    cpuPreemptPoint();
}

UINT16 sysPciInWord(UINT32 addr) {
    cpuPreemptPoint();
    return __builtin_bswap16((UINT16)hwRegRead(addr, 2));
}

UINT32 sysPciInLong(UINT32 addr) {
    cpuPreemptPoint();
    return __builtin_bswap32(hwRegRead(addr, 4));
}

void sysPciOutWord(UINT32 addr, UINT16 value) {
    hwRegWrite(addr, __builtin_bswap16(value), 2);
    cpuPreemptPoint();
}

void sysPciOutLong(UINT32 addr, UINT32 value) {
    hwRegWrite(addr, __builtin_bswap32(value), 4);
    cpuPreemptPoint();
}

UINT32 sysDcrInLong(int dcrn) {
    cpuPreemptPoint();
    return hwDcrRead(dcrn);
}

void sysDcrOutLong(int dcrn, UINT32 value) {
    hwDcrWrite(dcrn, value);
    cpuPreemptPoint();
}

// The special purpose register file passes the preemption point itself.
UINT32 sysSprInLong(int sprn) { return hwSprRead(sprn); }
void sysSprOutLong(int sprn, UINT32 value) { hwSprWrite(sprn, value); }
UINT32 vxPvrGet(void) { return hwSprRead(SPR_PVR); }
UINT32 vxTcrGet(void) { return hwSprRead(SPR_TCR); }
void vxTcrSet(UINT32 v) { hwSprWrite(SPR_TCR, v); }
UINT32 vxTsrGet(void) { return hwSprRead(SPR_TSR); }
void vxTsrSet(UINT32 v) { hwSprWrite(SPR_TSR, v); }
UINT32 vxPitGet(void) { return hwSprRead(SPR_PIT); }
void vxPitSet(UINT32 v) { hwSprWrite(SPR_PIT, v); }

// The machine state of the running context (task or interrupt level).
UINT32 vxMsrGet(void) {
    cpuPreemptPoint();
    return cpuMsrGet();
}

void vxMsrSet(UINT32 msr) {
    cpuMsrSet(msr);  // takes what it enables at once
    cpuPreemptPoint();
}

void* sysPhysPtr(UINT32 phys) { return hwPhysPtr(phys); }

void* sysLowAddr(UINT32 phys) { return hwLowAddr(phys); }

}  // extern "C"
