// The NMI button's latch: a press sets it, and while set it drives its
// interrupt controller source (25, a critical interrupt) until the firmware
// clears it through the board's logic.
#pragma once

#include "pf/regmap.h"  // HW_NMI_UIC_SOURCE
#include "pf/types.h"

PF_BEGIN_DECLS

void hwNmiPress(void);
void hwNmiClear(void);
BOOL hwNmiLatched(void);

PF_END_DECLS
