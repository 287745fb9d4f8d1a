// The processor's on-chip interrupt controller: 32 sources with status,
// enable, critical, polarity and trigger registers, the masked status and the
// vector registers, reached as device control registers. Its two outputs
// drive the core's external and critical inputs.
#pragma once

#include "pf/types.h"

// Register numbers and bits: the board's register map.
#include "pf/regmap.h"

#define UIC_SOURCES 32

PF_BEGIN_DECLS

// Claims the registers; the controller starts as after a reset (all
// disabled, active low, level).
STATUS hwUicInit(void);
// A device's interrupt line: asserted (1) or released (0), as the wire
// carries it (the polarity register decides which level is active). Callable
// from any host thread; never blocks.
void hwUicInput(int source, int level);
int hwUicInputGet(int source);

PF_END_DECLS
