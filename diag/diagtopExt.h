// What the diagnostics module calls of the health check: its level, read
// and set around the memory-board test.
#pragma once

#include "pf/types.h"

PF_BEGIN_DECLS

int hlthChkLevelGet(void);
int hlthChkLevelSet(int level);

PF_END_DECLS
