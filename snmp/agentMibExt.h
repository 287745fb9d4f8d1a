// What the agent group reads and sets in neighbours that are not built yet;
// weak stand-ins in agentMibExt.cpp until the owners' routines are linked in.
#pragma once

#include "pf/types.h"

PF_BEGIN_DECLS

// Health check.
int hlthChkConfidenceGet(int index);
int hlthChkLevelGet(void);
int hlthChkLevelSet(int level);
int hlthChkIntervalGet(void);
int hlthChkIntervalSet(int minutes);
int hlthChkDoNow(int level, int* results, int verbose);

// The Fibre Channel node-name mode (0 one name, 1 one per port).
int sysNodeNameModeGet(void);
int sysNodeNameModeSet(int mode);

PF_END_DECLS
