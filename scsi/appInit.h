// The application start: appInit brings the data path up in its fixed
// order once the core services run, with the reboot banner, the Ethernet
// check and the task that sends the restart trap.
#pragma once

#include "pf/types.h"

PF_BEGIN_DECLS

extern int runningMfgTest;   // set from the diagnostic script: leave the application parts out
extern int targ_no_cc_task;  // non-zero: no command-and-control LUN

// Called by the start-up script, once; the task id of "sWatch".
int appInit(void);
int goingDown(int startType);
// 1 when the unit's Ethernet is configured (computed once), else 0.
int checkEtherEnable(void);
int sendRestartTrapTask(void);

PF_END_DECLS
