// The memory test task "scrub" and the memory faults: the data-path check
// through a SCSI controller's memory move, the address checkers over fixed
// patterns in processor and I/O memory, pool cycling, and the bus-fault path
// that marks the boot line and reboots into the boot ROM.
#pragma once

#include "core/csSrvc.h"
#include "pf/types.h"

#define AMEM_BUS_FAULT_WORD 0x1010u

PF_BEGIN_DECLS

extern UINT32 amemTestCtrl[8];  // flags, run counts, interval and periods (minutes)
extern int allowDataPathCheck;
extern int amemTotalErrors;
extern int amemIbfNotifyHandle;

int amemTestTask(void);
// Each check: 0 passed; a failure code otherwise. Task level, block on the
// patterns' semaphore (a time-out of 10 minutes is a failure, -4).
int ddfc(int quiet);
int doAddrChecker(int quiet);
int combinedAddrChecker(int quiet);
int systemAddrChecker(int quiet);
int amemScsiPciTest(int quiet);
int amemTestPool(int size, int count);
int amemTestLogFault(void* buf, int size);
int amemTestLogIBF(void);
void amemIbfNotify(CsEventMessage* msg, void* arg);
int amemRebootTask(void);
int restoreFromFault(void);
int showAmemTestCtrl(void);
int setAmemTestCtrl(int flags, int pool, int ddfcRuns, int addr, int interval, int poolTime, int ddfcTime,
                    int addrTime);
// Builds the patterns and buffers once (the task's step 2); 0 or -1.
int amemTestPatterns(void);
// Sets word index of the I/O copy of the address patterns (fault injection
// by tests and the diagnostics); the old value.
UINT32 amemTestIoCopyWord(int index, UINT32 value);
// Sets word index of the address patterns' source and of both its copies
// alike: a pattern word gone bad before it was copied. The old value.
UINT32 amemTestSourceWord(int index, UINT32 value);

// What the checks use of their neighbours (the Fibre Channel driver's memory
// pool test).
int fcMemPoolTest(void);
// The Fibre Channel pool test the task runs after the pools (fcMemPoolTest;
// replaced where its calls are counted).
extern int (*amemFcPoolTestRtn)(void);

PF_END_DECLS

#define AMEM_SEM_TIMEOUT (-4)  // the patterns' semaphore did not come within 10 minutes
