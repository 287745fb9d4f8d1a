// The board's power switch for tests: counts the writes that reach the
// NVRAM and flash chips and cuts the power at a chosen one, so that a test
// can see what a unit keeps when it loses power in the middle of a write.
#pragma once

#include "pf/types.h"

// Exit status of a process whose power was cut by the default routine.
#define HW_POWER_CUT_STATUS 86

typedef void (*HwPowerCutRtn)(void);

PF_BEGIN_DECLS

// Writes that have reached the NVRAM and flash chips so far.
UINT32 hwPowerWrites(void);
// After n more writes have reached the chips the power goes: the next write
// does not reach its chip, rtn runs, and no later write reaches a chip until
// hwPowerRestore. rtn NULL ends the process at once with HW_POWER_CUT_STATUS,
// as a board stops when its power is cut (nothing buffered is flushed).
void hwPowerCutAfter(UINT32 n, HwPowerCutRtn rtn);
// Power back on; no cut is pending. The parts start again as they do at
// power-on (a flash in the middle of a command sequence forgets it).
void hwPowerRestore(void);
// For the chip models: what a part does when the power comes back.
void hwPowerOnHookAdd(void (*hook)(void));
// For the chip models: TRUE when a write may reach its chip (and counts it),
// FALSE once the power is off.
BOOL hwPowerWrite(void);

PF_END_DECLS
