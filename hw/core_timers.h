// The processor core's timers: the programmable interval timer (the system
// clock), the fixed interval timer and the watchdog, with the timer control
// and status registers.
#pragma once

#include "pf/types.h"

// Watchdog period of the emulation, in host milliseconds, whatever period
// TCR[WP] selects: on the board the longest is under 3 s at 200 MHz, but the
// host gives no real-time guarantee to the task that feeds it every 50 ms,
// so the emulated watchdog waits two seconds per stage.
#define HW_WDT_PERIOD_MS 2000
// The fixed interval timer runs at the period TCR[FP] selects (2^9 .. 2^21
// timer clocks) but no faster than this many host microseconds.
#define HW_FIT_MIN_PERIOD_US 1000

PF_BEGIN_DECLS

// Frequency the timers count at, in Hz (the board's timer clock).
void coreTimersSetFrequency(UINT32 hz);
UINT32 coreTimersFrequency(void);

// Real time (optionally faster by a factor) or stepped.
void coreTimersMode(int stepped, double factor);
int coreTimersStepped(void);
// Interval-timer periods elapsed since start (the board's time, for models
// that note when something happened).
UINT64 coreTimersPitPeriods(void);
// Lets n interval-timer periods elapse and waits until each has been taken.
void coreTimersStep(unsigned n);
// Stepped mode: one fixed-interval period elapses / one watchdog period
// elapses (the watchdog's next stage: interrupt, then reset).
void coreTimersFitStep(void);
void coreTimersWatchdogStep(void);

PF_END_DECLS
