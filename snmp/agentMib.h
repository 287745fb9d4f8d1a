// The enterprise MIB's agent group: the agent scalars (.2.n) and the event
// log table paEventLogTable (.2.10), live or from a snapshot.
#pragma once

#include "core/csSrvc.h"
#include "pf/snmp.h"
#include "pf/types.h"

typedef struct AgentScalars {
    INT32 identify;
    INT32 reboot;
    UINT32 hlthConfidence;
    UINT32 hlthLevel;
    UINT32 hlthInterval;
    UINT8 evLogLevels[256];
    UINT8 trapThresholds[256];
    INT32 baudRate;
    INT32 evRptLevel;
    UINT32 logSize;
    UINT32 logRecordCount;
    INT32 command;
    UINT32 bootRecord;
    UINT32 snapshotSize;
    UINT32 chronFirst;
    UINT32 chronLast;
    INT32 scroll;
    char logFileName[128];
    INT32 envState;
    char fwRev[65];
    char hwRev[65];
    char agentRev[65];
    char ridTag[128];
    char serialNumber[65];
    INT32 serverVersion;
    INT32 productType;
    INT32 pvlEnabled;
    INT32 copyEnabled;
    INT32 pvlStatus;
    INT32 copyStatus;
    INT32 mapMaskStatus;
    INT32 ccLun;
    INT32 directorEnabled;
    UINT8 nodeName[8];
    INT32 replicationStatus;
    char etherSpeed[64];
    UINT32 trapSequence;
    INT32 nodeNameMode;
    INT32 cmdTimeToLive;
    INT32 maxLun;
    INT32 epvlState;
    INT32 maxHostLun;
} AgentScalars;

PF_BEGIN_DECLS

extern AgentScalars scalars;
extern int logReadMode;  // 0 live, 1 snapshot
extern int snapshot;     // 1 while a snapshot is present
extern int snapshotSize;
extern CsEventMessage* pSnapshotBuf;
extern int snmpAgentBuildNumber;

// Fills rec: mode 1 at start (from the board), 2 before every read (the
// texts from scalars). Always 0.
int agent_lookup(AgentScalars* rec, int mode);
// The agent's start-up step: live reading without a snapshot, the scalars
// filled, event-report level 2, the first chronological record the boot
// record. Registers the group.
int agentMibInit(void);
int paEventLogEntry_lookup(int count, const UINT32* instance, void* row);

PF_END_DECLS
