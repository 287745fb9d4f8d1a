// Interrupt locks, interrupt context and connection of interrupt routines.
#pragma once

#include "pf/types.h"

typedef void (*VOIDFUNCPTR_INT)(int);

PF_BEGIN_DECLS

// Clears EE in the running context's machine state and returns the old state.
int intLock(void);
// Restores EE from a value intLock returned (other bits as they are now).
void intUnlock(int oldMsr);
BOOL intContext(void);
int intCount(void);  // interrupt nesting level

// Connects routine(parameter) to an interrupt source of the board's interrupt
// controller; enable and disable a source. The board support installs the
// controller's routines behind these (see the _func_ hooks).
STATUS intConnect(VOIDFUNCPTR* vector, VOIDFUNCPTR routine, int parameter);
int intEnable(int level);
int intDisable(int level);
#define INUM_TO_IVEC(n) ((VOIDFUNCPTR*)(intptr_t)(n))
#define IVEC_TO_INUM(v) ((int)(intptr_t)(v))

extern STATUS (*_func_intConnectRtn)(VOIDFUNCPTR* vector, VOIDFUNCPTR routine, int parameter);
extern int (*_func_intEnableRtn)(int level);
extern int (*_func_intDisableRtn)(int level);

PF_END_DECLS
