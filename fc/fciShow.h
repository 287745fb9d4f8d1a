// The small operator commands of initiator mode (multipath mode, LIP reset,
// the initiator ports' table and queue lengths).
#pragma once

#include "fc/fcIsp.h"

struct FcInCtrl;

// One active device's queues.
typedef struct FcinQueueCount {
    int loopId, lun;
    int pending;  // fast commands waiting for the ring
    int issued;   // commands on the controller
} FcinQueueCount;

#define FCIN_QUEUE_SHOW_MAX 512

PF_BEGIN_DECLS

int fcMultipathSet(int mode);
int fcMultipathShow(void);
// LIP RESET of loopId on port 1 or 2: 0 when the mailbox completes.
int fcInitiateLIPReset(int port, int loopId, int delay);
int fciShow(void);
int fcinQueueShow(int port, int unit, int lun);
void fcinCopy16(void* dst, const void* src);

// ---- what the initiator side gives these commands
// The command counters of a port: 0, or -1.
int fcinCtrlCounts(struct FcInCtrl* ctrl, UINT32* allocated, UINT32* freed, UINT32* pool);
// The queue lengths of the port's active devices (at most max), taken
// under the port's mutex; how many were filled.
int fcinTargetQueues(struct FcInCtrl* ctrl, FcinQueueCount* out, int max);

PF_END_DECLS
