// Watchdog timers: a routine run at interrupt level after a number of ticks.
#pragma once

#include "pf/types.h"

struct wdog;
typedef struct wdog* WDOG_ID;

PF_BEGIN_DECLS

WDOG_ID wdCreate(void);
STATUS wdDelete(WDOG_ID wd);
STATUS wdStart(WDOG_ID wd, int delayTicks, FUNCPTR routine, int parameter);
STATUS wdCancel(WDOG_ID wd);

PF_END_DECLS
