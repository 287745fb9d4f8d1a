// The Host Resources group of the agent's MIB.
#pragma once

#include "pf/types.h"

PF_BEGIN_DECLS

// Adds the system group, hrMemorySize and the storage and device tables to
// the agent's MIB; 0 or -1.
int hrMibInit(void);

PF_END_DECLS
