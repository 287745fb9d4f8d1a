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

// Access control: its state (2 active, 3 inactive) and the switch.
extern int pvlState;
int pvlActiveSet(void);
int pvlInactiveSet(void);

// Fibre Channel: the unit id (0x10, 0x00, the node name, eight zeros) and
// the node-name mode.
extern UINT8 fcMgmtConnUnitId[16];
int sysNodeNameModeGet(void);
int sysNodeNameModeSet(int mode);

PF_END_DECLS
