// The Host Resources group of the agent's MIB.
#pragma once

#include "pf/types.h"

PF_BEGIN_DECLS

// Adds the system group, hrMemorySize and the storage and device tables to
// the agent's MIB; 0 or -1.
int hrMibInit(void);

// Shell aids: the date text (empty), the number of tasks (-1 when no list
// for them can be had), the extra and all storage rows, the extra devices.
const char* sysDate(void);
int sysProc(void);
int numStor(void);
int totStor(void);
int numDevs(void);

PF_END_DECLS
