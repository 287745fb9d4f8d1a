// The system clock of the board support: the processor's interval timer
// programmed for the tick rate, its interrupt routine, and the clock mode of
// the emulation; the auxiliary clock on the fixed interval timer; the
// processor watchdog's connection and arming.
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

// The timer clock, the default one when the board support's value is 0.
UINT32 timerClock() { return sysTimerClkFreq ? sysTimerClkFreq : 200000000; }

void programPit() {
    UINT32 freq = timerClock();
    coreTimersSetFrequency(freq);
    hwSprWrite(SPR_PIT, freq / (UINT32)clkRate);
}

}  // namespace

extern "C" {

// Interrupt routine of the interval timer: acknowledge, then the tick routine.
void sysClkInt(void) {
    hwSprWrite(SPR_TSR, TSR_PIS);
    if (clkRoutine) clkRoutine(clkArg);
}

static void sysClkVec(int, void*) { sysClkInt(); }

STATUS sysClkConnect(FUNCPTR routine, int arg) {
    if (!clkConnected) {
        clkConnected = true;
        sysHwInit2();
        // Without a board support that connected the vector, the core calls
        // the routine itself.
        if (!cpuVecHandlerGet(_EXC_OFF_PIT)) cpuVecHandlerSet(_EXC_OFF_PIT, sysClkVec);
    }
    clkRoutine = routine;
    clkArg = arg;
    return OK;
}

// A host harness without a board: ticks announced straight to the kernel,
// without the board's second hardware pass.
void kernelTickSourceStart(void) {
    clkConnected = true;
    if (!cpuVecHandlerGet(_EXC_OFF_PIT)) cpuVecHandlerSet(_EXC_OFF_PIT, sysClkVec);
    clkRoutine = PF_FUNC(tickAnnounce);
    clkArg = 0;
    sysClkEnable();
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

// ---- auxiliary clock: the fixed interval timer. Its period is one of four
// powers of two of the timer clock; the rate asked for picks the nearest.

namespace {
FUNCPTR auxRoutine = nullptr;
int auxArg = 0;
int auxRate = 0;

UINT32 fitPeriodBits(int rate) {
    UINT32 freq = timerClock();
    UINT32 best = 0;
    double bestErr = 1e30;
    for (UINT32 fp = 0; fp < 4; fp++) {
        double r = (double)freq / (double)(1u << (9 + 4 * fp));
        double err = r > rate ? r / rate : rate / r;
        if (err < bestErr) {
            bestErr = err;
            best = fp;
        }
    }
    return best << 24;
}
}  // namespace

void sysAuxClkInt(void) {
    hwSprWrite(SPR_TSR, TSR_FIS);
    if (auxRoutine) auxRoutine(auxArg);
}

STATUS sysAuxClkConnect(FUNCPTR routine, int arg) {
    auxRoutine = routine;
    auxArg = arg;
    return OK;
}

int sysAuxClkRateGet(void) {
    UINT32 freq = timerClock();
    UINT32 fp = (hwSprRead(SPR_TCR) & TCR_FP_MASK) >> 24;
    return auxRate ? (int)(freq >> (9 + 4 * fp)) : 0;
}

STATUS sysAuxClkRateSet(int ticksPerSecond) {
    if (ticksPerSecond < 1 || ticksPerSecond > 400000) {
        errno = EINVAL;
        return ERROR;
    }
    auxRate = ticksPerSecond;
    UINT32 tcr = hwSprRead(SPR_TCR) & ~TCR_FP_MASK;
    hwSprWrite(SPR_TCR, tcr | fitPeriodBits(ticksPerSecond));
    return OK;
}

void sysAuxClkEnable(void) {
    if (!auxRate) sysAuxClkRateSet(100);
    hwSprWrite(SPR_TSR, TSR_FIS);
    hwSprWrite(SPR_TCR, hwSprRead(SPR_TCR) | TCR_FIE);
}

void sysAuxClkDisable(void) {
    hwSprWrite(SPR_TCR, hwSprRead(SPR_TCR) & ~TCR_FIE);
}

// ---- the processor watchdog: its interrupt routine acknowledges the
// interrupt status and calls the connected routine (which feeds it).

namespace {
FUNCPTR wdtRoutine = nullptr;
int wdtArg = 0;
}  // namespace

void sysWdtInt(void) {
    hwSprWrite(SPR_TSR, TSR_WIS);
    if (wdtRoutine) wdtRoutine(wdtArg);
}

// The critical interrupt connection of the exception library, when the
// image has one; without it the core calls the routine itself.
STATUS excIntCrtConnect(VOIDFUNCPTR* vector, VOIDFUNCPTR routine) __attribute__((weak));

static void sysWdtVec(int, void*) { sysWdtInt(); }

STATUS sysWdtConnect(FUNCPTR routine, int arg) {
    wdtRoutine = routine;
    wdtArg = arg;
    if (excIntCrtConnect) return excIntCrtConnect((VOIDFUNCPTR*)_EXC_OFF_WD, (VOIDFUNCPTR)sysWdtInt);
    cpuVecHandlerSet(_EXC_OFF_WD, sysWdtVec);
    return OK;
}

void sysWdtEnable(void) {
    hwSprWrite(SPR_TSR, TSR_ENW | TSR_WIS);
    hwSprWrite(SPR_TCR, hwSprRead(SPR_TCR) | TCR_WIE);
}

void sysWdtDisable(void) { hwSprWrite(SPR_TCR, hwSprRead(SPR_TCR) & ~TCR_WIE); }

void kernelClockMode(int mode, double factor) { coreTimersMode(mode == KCLOCK_STEPPED, factor); }

int kernelClockModeGet(void) { return coreTimersStepped() ? KCLOCK_STEPPED : KCLOCK_REAL; }

void kernelClockStep(unsigned n) { coreTimersStep(n); }

}  // extern "C"
