// The processor core's own registers other than the timers: the processor
// version register, the user scratch register USPRG0 (kept across a warm
// reset, so the boot ROM finds what the image left in it), the debug
// control register's reset field (the software reset), and the exception
// state registers (save/restore, syndrome, data exception address, vector
// prefix) that the exception entry fills.
#pragma once

#include "pf/types.h"

#define SPR_DBCR0 0x3F2
#define SPR_DBSR 0x3F0
#define DBCR0_RST_MASK 0x30000000u  // 1 core, 2 chip, 3 system reset
#define DBSR_MRR_MASK 0x00000300u   // most recent reset, same coding

// Reset kinds.
enum { HW_RESET_NONE = 0, HW_RESET_CORE = 1, HW_RESET_CHIP = 2, HW_RESET_SYSTEM = 3 };

// The marker a software reset leaves in USPRG0 for the boot ROM: the upper
// half 0xC0DE, the start type in the low 17 bits.
#define HW_USPRG0_MARK 0xC0DE0000u
#define HW_USPRG0_MARK_MASK 0xFFFE0000u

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
