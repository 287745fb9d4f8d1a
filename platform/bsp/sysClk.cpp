// The system clock of the board support: the processor's interval timer
// programmed for the tick rate, its interrupt routine, and the clock mode of
// the emulation.
#include <cerrno>

#include "hw/core_timers.h"
#include "hw/spr.h"
#include "pf/cpu.h"
#include "pf/kernel.h"
#include "pf/tick.h"

extern "C" {

// Timer clock of the board in Hz; the board support's own value wins.
__attribute__((weak)) UINT32 sysTimerClkFreq = 200000000;
// Second hardware pass, run once by the first clock connection; the board
// support replaces this.
__attribute__((weak)) void sysHwInit2(void) {}

}  // extern "C"

namespace {

FUNCPTR clkRoutine = nullptr;
int clkArg = 0;
int clkRate = 60;
bool clkRunning = false;
bool clkConnected = false;

void programPit() {
    UINT32 freq = sysTimerClkFreq ? sysTimerClkFreq : 200000000;
    coreTimersSetFrequency(freq);
    hwSprWrite(SPR_PIT, freq / (UINT32)clkRate);
}

}  // namespace

extern "C" {

// Interrupt routine of the interval timer: acknowledge, then the tick routine.
void sysClkInt(int, void*) {
    hwSprWrite(SPR_TSR, TSR_PIS);
    if (clkRoutine) clkRoutine(clkArg);
}

STATUS sysClkConnect(FUNCPTR routine, int arg) {
    if (!clkConnected) {
        clkConnected = true;
        sysHwInit2();
        if (!cpuVecHandlerGet(_EXC_OFF_PIT)) cpuVecHandlerSet(_EXC_OFF_PIT, sysClkInt);
    }
    clkRoutine = routine;
    clkArg = arg;
    return OK;
}

int sysClkRateGet(void) { return clkRate; }

STATUS sysClkRateSet(int ticksPerSecond) {
    if (ticksPerSecond < 1 || ticksPerSecond > 5000) {
        errno = EINVAL;
        return ERROR;
    }
    clkRate = ticksPerSecond;
    if (clkRunning) programPit();
    return OK;
}

void sysClkEnable(void) {
    hwSprWrite(SPR_TCR, hwSprRead(SPR_TCR) | TCR_PIE | TCR_ARE);
    programPit();
    clkRunning = true;
}

void sysClkDisable(void) {
    hwSprWrite(SPR_TCR, hwSprRead(SPR_TCR) & ~TCR_PIE);
    hwSprWrite(SPR_PIT, 0);
    clkRunning = false;
}

void kernelClockMode(int mode, double factor) { coreTimersMode(mode == KCLOCK_STEPPED, factor); }

int kernelClockModeGet(void) { return coreTimersStepped() ? KCLOCK_STEPPED : KCLOCK_REAL; }

void kernelClockStep(unsigned n) { coreTimersStep(n); }

}  // extern "C"
