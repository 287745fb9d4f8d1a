// The SSA monitor task, the adapters' LEDs and events with texts, and the
// queries and shows of the shell, the SNMP agent, the command-and-control
// LUN and the web map pages: the web map, loop-back tests, adapter memory
// regions, the SNMP controller rows and controller information.
#pragma once

#include "pf/types.h"

struct SsaCtrl;

// The SNMP SSA controller row (columns ssaStatus1 .. ssaSATIQuota).
typedef struct {
    UINT32 status1, status2, speed;
    char uid[18];
    UINT32 fwRev;
    char fwRevText[8];
    UINT32 maxTargets, maxInitiators, pathAlgorithm;
    UINT32 hwRev;
    char hwRevText[8];
    INT32 masterPriority, satAQuota, satBQuota, satIQuota;
} SsaCtlrRow;

// A controller-information row.
typedef struct {
    UINT8 bus, device, function, spare;
    UINT16 vendorId, deviceId;
    UINT16 subVendorId, subSystemId;
    UINT8 revision, latency, cacheLine, pad;
    UINT32 index;
    UINT32 uidHi, uidLo;
    UINT16 fwRev, hwRev;
    UINT8 port1, port2, pad2[2];
    UINT32 maxTargets, maxInitiators, pathAlgorithm, speed;
} SsaCtrlInfo;

PF_BEGIN_DECLS

extern UINT8 ssaMonState[3][3];     // port state, countdown, status LED mode
extern const UINT32 ssa_led_bits[4][2];
extern int bnxLedActCmds[4];
extern UINT32 ssa_monitor_running;
extern char ssaReasonValue[8];
extern int ssaMonTaskId;

int ssa_monitor_init(void);
void ssamon(void);
// One pass of the monitor over the adapters (the task's cycle).
void ssaMonCycle(void);
void ssaLedActivityOn(struct SsaCtrl* ctrl);   // any level
void ssaLedActivityOff(struct SsaCtrl* ctrl);  // any level
void ssaLedStatus(struct SsaCtrl* ctrl, int mode);
int ssa_led_on(int index, int which);
int ssa_led_off(int index, int which);
int ssa_led_toggle(int index, int which);
int ssaPostMsg(struct SsaCtrl* ctrl, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
const char* ssaReason(int code);
int ssaGetWebMap(int index, void* buf, int len, int* nodes, int* bytes);
int ssaGetAdapterRegion(struct SsaCtrl* ctrl, UINT32 region, UINT32 offset, void* buf, int len, int* count);
int ssaCheckLoopback(struct SsaCtrl* ctrl);
int ssaCheckLoops(void);
int ssaLoopStatus(void);
int ssaGetPmcSlot(int index);
int ssaCtlrFind(SsaCtlrRow* row, int slot);
int snmpFindSsaCtlr(int adapterNumber);
int ssaCtrlInfoGet(SsaCtrlInfo* rows, int max);
int ssaShow(void);
int ssaLibShow(void);
int ssaShowDevs(void);
int ssaRRatShow(int index);

PF_END_DECLS
