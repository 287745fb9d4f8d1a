// The processor core's timers: the programmable interval timer (the system
// clock), the fixed interval timer and the watchdog, with the timer control
// and status registers.
#pragma once

#include "pf/types.h"

PF_BEGIN_DECLS

// Frequency the timers count at, in Hz (the board's timer clock).
void coreTimersSetFrequency(UINT32 hz);
UINT32 coreTimersFrequency(void);

// Real time (optionally faster by a factor) or stepped.
void coreTimersMode(int stepped, double factor);
int coreTimersStepped(void);
// Lets n interval-timer periods elapse and waits until each has been taken.
void coreTimersStep(unsigned n);

PF_END_DECLS
