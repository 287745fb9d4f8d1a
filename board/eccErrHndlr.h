// The ECC handler: the SDRAM controller's ECC errors counted in total (kept
// in the counter file across reboots) and per hour, an event for each
// correctable error, and a panic that leaves the unit at the boot ROM when
// an error cannot be corrected or more than 10 come within an hour. The
// interrupt routine counts and posts; the counter file and the panic are
// left to "tEccTimer", which also starts each new hour.
#pragma once

#include "pf/types.h"

#define ECC_STATUS_UE 0x800u  // ECC error status: uncorrectable error
#define ECC_STATUS_CE 0x400u  // correctable error
#define ECC_HOURLY_PANIC 10   // more than this within an hour panics
#define ECC_HOURLY_EVENTS 9   // correctable errors with an event, per hour
#define ECC_INT_LEVEL 17

PF_BEGIN_DECLS

extern char eccLogFile[];      // "/nvfs/log/eccErrCnt": the total, one big-endian word
extern UINT32 eccErrTotal;     // since initialisation of the counter file
extern UINT32 eccErrHourly;    // since the hourly reset
extern UINT32 eccScrubHourly;  // scrubs since the hourly reset (nothing counts them)
extern UINT32 eccLastTotal;    // as at the last health check
extern UINT32 eccLastScrub;
extern UINT32 eccPCode;        // producer: module "System", instance 1
extern int eccTimerTaskId;

// Start-up: counter file, "tEccTimer", interrupt and exception hook; 0, or
// -1 when the counter file can be neither opened nor created.
int eccErrInit(void);
// The handler, at interrupt level or as an exception hook.
void eccMstrHndlr(void);
// Posts the correctable-error event while the hourly count is at most 9.
void eccErrorHandle(UINT32 address, UINT32* producer);
// Body of "tEccTimer": the deferred work of the handler and the hourly reset.
void eccTimer(void);
// Health events for errors and scrubs new since the last check.
void eccHealthCheck(void);
// Shell: the three counts.
int showEccErrs(void);

PF_END_DECLS
