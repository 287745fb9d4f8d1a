// The processor core's own registers other than the timers: the processor
// version register, the user scratch register USPRG0 (kept across a warm
// reset, so the boot ROM finds what the image left in it), the debug
// control register's reset field (the software reset), and the exception
// state registers (save/restore, syndrome, data exception address, vector
// prefix) that the exception entry fills.
#pragma once

#include "pf/regmap.h"  // register numbers, bits and the USPRG0 mark
#include "pf/types.h"

// Reset kinds.
enum { HW_RESET_NONE = 0, HW_RESET_CORE = 1, HW_RESET_CHIP = 2, HW_RESET_SYSTEM = 3 };

PF_BEGIN_DECLS

// Claims the registers. pvr is the board's processor version.
STATUS hwCoreRegsInit(UINT32 pvr);
// USPRG0 as a warm start found it (0 on a fresh process).
UINT32 hwUsprg0AtStart(void);
// Resets the board: kind as the reset field codes it. A core or chip reset
// keeps RAM and USPRG0 and starts the boot ROM with the start type found in
// USPRG0 (a cold start without the marker); a system reset is a cold start.
// Recorded for hwLastResetKind before the reset handler runs.
void hwBoardReset(int kind);
int hwLastResetKind(void);

PF_END_DECLS
