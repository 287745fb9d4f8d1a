// The diagnostics module's entry points: its version and start routine, the
// whole board test and the commands that select and run the Fibre Channel,
// SCSI and memory-board tests, and the list copy.
#pragma once

#include "pf/types.h"

// Producer of the module's events: module "System", instance 1.
#define DIAG_PRODUCER 0x000100C0u

PF_BEGIN_DECLS

extern const char diagvaneVers[];
// Non-zero: the Fibre Channel loop and Ethernet tests print nothing.
extern UINT32 silentTest;

// Announces the module and prepares the SCSI and Fibre Channel tests: the OR
// of scsiNewInit and fcTestInit (0: SCSI ready and no FC controller).
int diagInit(void);
// The whole board test: SCSI pairs, FC ports, Ethernet, memory board; 0 passed.
int checkall(void);
int fcTest(void);
int fcSlotTest(int port);
int fcChannelTest(int index);
int scsiTest(void);
int ddfTest(void);
int fcData(int n);
int copyList(const char* srcDir, const char* dstDir, const char* list);
int ffsCopy(void);

PF_END_DECLS
