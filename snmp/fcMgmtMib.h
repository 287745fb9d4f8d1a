// The Fibre Channel management MIB (1.3.6.1.3.94) with the router as its one
// connectivity unit: the unit and its revision, sensor, port, event and link
// tables, revisionNumber, the empty port-statistics tables, and the trap
// registrations that receive the MIB's traps.
#pragma once

#include <netinet/in.h>

#include "core/csSrvc.h"
#include "pf/snmp.h"
#include "pf/types.h"

#define FCMGMT_MAX_REVS 16
#define FCMGMT_MAX_TRAP_REGS 32

typedef struct FcMgmtUnitData {
    UINT8 id[17];
    UINT32 numRevs;
    UINT32 control;
    char name[80];
    char info[129];
    char contact[80];
    char location[80];
} FcMgmtUnitData;

typedef struct FcMgmtRevData {
    char unit[16];
    UINT32 index;
    char revision[65];
    char description[129];
} FcMgmtRevData;

typedef struct TrapRegRow {
    UINT32 ipAddress;  // network order
    UINT32 port;
    UINT32 filter;     // 1 to 10
    UINT32 rowState;   // 2 rowInactive, 3 rowActive
} TrapRegRow;

PF_BEGIN_DECLS

extern FcMgmtUnitData unitData;
extern FcMgmtRevData revData[FCMGMT_MAX_REVS];
extern UINT32 fcMgmtEventCounter;
extern UINT32 snmpTrapPortNumber;
extern int nLogBoot;
extern UINT32 trapMaxClients, trapClientCount;
extern TrapRegRow trapRegData[FCMGMT_MAX_TRAP_REGS];
extern struct sockaddr_in trapRegSock[FCMGMT_MAX_TRAP_REGS];

int varnelithFcMgmtInit(void);
int encodeConnUnitInstance(int kind, UINT32* out, int n);
int encodeConnUnitInstanceChar(int kind, char* out, int n);
int connUnitInstanceMatch(int ignored, const UINT32* inst);
// Sensor row {status, ...}: index 1 main power, 2 temperature.
int connUnitSensorEntry_lookup(int kind, int index, INT32* status);
int instancePrint(int n, const UINT32* compl_);
int n_fcmgmt_cs_events(void);
int fcmgmtToLoggerIndex(int index);
int trapRegSnmpIndexFind(int len, const UINT32* inst);
int saveFcMgmtEventCounter(void);
// The MIB's traps for an event, to each active registration.
void fcMgmtTrapsSend(int code, CsEventMessage* event, const char* agentAddr);

PF_END_DECLS
