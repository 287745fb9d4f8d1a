// The board support's interrupt-controller routines: connection of an
// interrupt routine to a source, enable and disable, and the dispatcher that
// the external and critical input vectors call. intConnect, intEnable and
// intDisable reach them once the board support installs them as the
// platform's routines.
#pragma once

#include "pf/types.h"

PF_BEGIN_DECLS

// Connects routine(parameter) to source IVEC_TO_INUM(vector), 0..31; OK, or
// ERROR (errno EINVAL) for another source. Task level; never blocks.
STATUS sysUicIntConnect(VOIDFUNCPTR* vector, VOIDFUNCPTR routine, int parameter);
// Enable / disable one source (0..31); OK or ERROR (EINVAL).
int sysUicIntEnable(int level);
int sysUicIntDisable(int level);
// The dispatcher: runs the routine of every pending enabled source, highest
// priority (source 0) first, acknowledging each as its trigger requires.
// Interrupt level.
void sysUicIntHandler(void);
// Number of times a source's routine ran (shell and tests).
int sysUicIntCount(int level);

PF_END_DECLS
