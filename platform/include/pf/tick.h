// The kernel's tick counter and the system clock.
#pragma once

#include "pf/types.h"

PF_BEGIN_DECLS

ULONG tickGet(void);
void tickSet(ULONG ticks);
// Announces one tick: delays, time-outs and watchdogs expire. Interrupt level.
void tickAnnounce(void);

// System clock (the processor's interval timer): the routine called on each tick.
STATUS sysClkConnect(FUNCPTR routine, int arg);
int sysClkRateGet(void);
STATUS sysClkRateSet(int ticksPerSecond);
void sysClkEnable(void);
void sysClkDisable(void);

PF_END_DECLS
