// Registration at downstream routers: a router of this kind found behind a
// Fibre Channel port keeps its own host access control, so this router
// registers there as a host (MAINTENANCE OUT 18h, sub-command 1: a full
// form once, then short refreshes from the task "tFcPvlReg").
#pragma once

#include "fc/fcIsp.h"
#include "pf/sem.h"

struct FcInCtrl;
struct FcinTarget;
struct FcinCmd;

// One downstream LUN that is refreshed (zeroed I/O memory).
typedef struct PvlRegEntry {
    struct PvlRegEntry* next;
    struct PvlRegEntry* prev;
    UINT32 portIndex;  // 0 or 1
    UINT32 target;     // loop id of the downstream router's port
    UINT32 lun;
    UINT32 interval;   // minutes; 0 never refreshed
    UINT32 countdown;  // 15-second ticks to the next refresh
} PvlRegEntry;

#define PVL_REG_FULL_LEN 108
#define PVL_REG_SHORT_LEN 3

PF_BEGIN_DECLS

extern int fcinPvlRegInterval;          // minutes (option 8 of "fcG_0"; 15)
extern SEM_ID fcinPvlRegSem;            // guards the work list (made by the initiator start)
extern int fcinPvlRegTaskId;            // -1 until "tFcPvlReg" runs
extern PvlRegEntry* fcinPvlRegWorkList; // first entry
extern PvlRegEntry* fcinPvlRegWorkLast;

// 0 when registered, -1 when the full registration was not accepted, the
// refresh entry could not be made or the task could not start.
int fcinStartPvlReg(int portIndex, int loopId, int lun, int interval);
// One registration to the active target loopId/lun of the port: 0 GOOD,
// -1 no port, target or command block, or any status but GOOD; a failed
// send gives its own code. *status: the last SCSI status byte.
int fcinIssueFullPvlReg(int portIndex, int loopId, int lun, int interval, int* status);
int fcinIssueShortPvlReg(int portIndex, int loopId, int lun, int interval, int* status);
int fcinPvlRegTask(void);
int fcinPvlRegShow(void);

// The registration data, as the downstream router reads it.
void fcinPvlRegFullData(UINT8* d, int portIndex, int interval);

// ---- the initiator side's records and command path used here
struct FcInCtrl* fcinCtrlGet(int index);
struct FcinTarget* fcinFindTargetByUnitLun(struct FcInCtrl* ctrl, int loopId, int lun);
struct FcinCmd* fcinCmdAlloc(struct FcInCtrl* ctrl);
void fcinCmdFree(struct FcinCmd* cmd);
int fcinSendCommand(struct FcinCmd* cmd);
// The block's request, with the block bound to the target (its node; no
// host command).
fcReq* fcinCmdBind(struct FcinCmd* cmd, struct FcinTarget* target);
// The status word the completion left in the block (low byte: SCSI status).
UINT32 fcinCmdScsiStatus(const struct FcinCmd* cmd);

PF_END_DECLS
