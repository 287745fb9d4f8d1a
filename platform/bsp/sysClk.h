// Interrupt routines and controls of the board's clocks and watchdog: the
// system clock (interval timer), the auxiliary clock (fixed interval timer)
// and the processor watchdog.
#pragma once

#include "pf/types.h"

PF_BEGIN_DECLS

// Interrupt routines, for connection to the timer vectors. Interrupt level.
void sysClkInt(void);
void sysAuxClkInt(void);
void sysWdtInt(void);

STATUS sysAuxClkConnect(FUNCPTR routine, int arg);
int sysAuxClkRateGet(void);
STATUS sysAuxClkRateSet(int ticksPerSecond);
void sysAuxClkEnable(void);
void sysAuxClkDisable(void);

// Connects routine(arg) to the watchdog interrupt (critical vector 0x1020);
// enable arms the interrupt with a fresh period; the reset control is set
// in the timer control register by the caller.
STATUS sysWdtConnect(FUNCPTR routine, int arg);
void sysWdtEnable(void);
void sysWdtDisable(void);

PF_END_DECLS
