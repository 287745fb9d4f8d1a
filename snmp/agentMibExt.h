// What the agent group reads and sets of the Fibre Channel node-name mode,
// whose owner is not built yet; weak stand-ins in agentMibExt.cpp until the
// owner's routines are linked in.
#pragma once

#include "pf/types.h"

PF_BEGIN_DECLS

// The Fibre Channel node-name mode (0 one name, 1 one per port).
int sysNodeNameModeGet(void);
int sysNodeNameModeSet(int mode);

PF_END_DECLS
