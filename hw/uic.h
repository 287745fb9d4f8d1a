// The processor's on-chip interrupt controller: 32 sources with status,
// enable, critical, polarity and trigger registers, the masked status and the
// vector registers, reached as device control registers. Its two outputs
// drive the core's external and critical inputs.
#pragma once

#include "pf/types.h"

// Device control register numbers.
#define UIC0_SR 0xC0   // status (write 1 to clear)
#define UIC0_ER 0xC2   // enable
#define UIC0_CR 0xC3   // critical (1: the critical output)
#define UIC0_PR 0xC4   // polarity (1: active high / rising edge)
#define UIC0_TR 0xC5   // trigger (1: edge)
#define UIC0_MSR 0xC6  // masked status (read only)
#define UIC0_VR 0xC7   // vector (read only)
#define UIC0_VCR 0xC8  // vector configuration

// Source n is bit 0x80000000 >> n.
#define UIC_BIT(n) (0x80000000u >> (n))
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
