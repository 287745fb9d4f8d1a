// The initiator fast path: a host's READ or WRITE to a parallel-SCSI disk
// carried at interrupt level from the host side's fastParse call to the
// SIOP and back to the host side's fast operations, with no task switch.
#pragma once

#include "pf/types.h"
#include "routing/vcm.h"
#include "scsi/scsit.h"

#define SCT_FAST_MAX 0x200000  // longest fast transfer
#define SCT_FAST_SMALL 4096    // carried in the host side's own buffer

PF_BEGIN_DECLS

// TDEV fastParse of disks: 0 taken, -1 slow path, or a status answered.
// Interrupt level or the interrupt lock held; never waits.
int scsintDiskFastParse(SNO* sno);
void sctFastCmd(SNO* sno, void* ccb);
void sctFastCmdProcess(SNO* sno, void* buffer);
// Gives back a fast command's buffer unless it is the host side's own.
void sctFastBufFree(SNO* sno, void* buf);
void scsintDiskFastWriteCallback(XACT* xact);
void scsintDiskFastAccessDone(CCB* ccb);
void scsintDiskFastAccessDoneRead(CCB* ccb);
void scsintDiskFastAccessDone2(XACT* xact);
// Starts a prepared block on the SIOP from interrupt level; 0.
int processCmdFast(CCB* ccb);

// The disk handler's decisions (scsintDiskFast.cpp): another opcode's fast
// decision, the status step of a failed command (1 when it ended the command
// itself), and the end of an aborted command.
int scsintdiskFastParseOther(SNO* sno);
int scsiFastDoneError(CCB* ccb, SNO* sno, XACT* xact);
int scsintDiskFastAccessAbort(CCB* ccb, SNO* sno);

PF_END_DECLS
