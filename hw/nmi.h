// The NMI button's latch: a press sets it, and while set it drives its
// interrupt controller source (25, a critical interrupt) until the firmware
// clears it through the board's logic.
#pragma once

#include "pf/types.h"

#define HW_NMI_UIC_SOURCE 25

PF_BEGIN_DECLS

void hwNmiPress(void);
void hwNmiClear(void);
BOOL hwNmiLatched(void);

PF_END_DECLS
