// What the controller tables read and do in the Fibre Channel and SSA
// drivers and the SCSI channels that are not built yet; weak stand-ins in
// ctlrMibExt.cpp until the owners' routines are linked in.
#pragma once

#include "pf/types.h"

struct tdev;

// A Fibre Channel controller record as the controller list needs it.
typedef struct FcCtrlInfo {
    UINT8 bus, device, function, port;  // port index 0 or 1
    UINT8 reserved[60];
} FcCtrlInfo;

// The management row of a Fibre Channel port.
typedef struct FcCtlrRow {
    INT32 fwState;
    UINT32 maxSpeed;
    char portName[20];  // "%08x:%08x"
    char fwRev[16];     // "%d.%02d.%02d"
    char hwRev[16];
    INT32 loopId;
    INT32 frameSize;
    INT32 topology;     // 0 loop, 1 point-to-point, 3 loop on a fabric, 4 fabric, 255 unknown
    INT32 transceiver;
    char serial[20];
    INT32 alpa;
    INT32 portMode;
    INT32 connType;
    INT32 chipType;
    INT32 hardId;
    INT32 speedSetting;
    INT32 currentSpeed;
    INT32 frameBufferSize;
    INT32 counters[6];
    char nodeName[20];
    UINT32 portId;  // 24 bits
} FcCtlrRow;

// The enterprise-MIB row of an SSA adapter.
typedef struct SsaCtlrRow {
    UINT32 monitorState;
    char uid[20];
    char fwRev[16];
    char hwRev[16];
    INT32 maxTarg, maxInit, pathAlg, quota;
} SsaCtlrRow;

// One remote port logged in on a Fibre Channel port.
typedef struct FcLogin {
    UINT8 nodeName[8];
    UINT8 portName[8];
    UINT32 portId;  // 24 bits
} FcLogin;

PF_BEGIN_DECLS

int fcCtrlInfoGet(FcCtrlInfo* records, int max);
int fcCtlrFind(FcCtlrRow* row, int port);
int fcRestart(int port);
int fcLoginListGet(int port, int* count, FcLogin* buf);
int fcRescan(int port);
int fcIdChannel(int port, int value);
int setFcHardId(int port, int id);
int setFcFrameSize(int port, int size);
int fcPortModeSet(int port, int mode);
int fcConnTypeSet(int port, int type);
int fcFibreSpeedSet(int port, int speed);
UINT32 getFcChanMask(int port);
int setFcChanMask(int port, UINT32 mask);
const char* hostTypeStrGet(int port);
int setHost(int port, char* name);
int fcinTestForVarnelith(struct tdev* tdev);
int ssaCtlrFind(SsaCtlrRow* row, int slot);
int snmpFindSsaCtlr(int adapter);
int scsiIdChannel(int chan, int value);
int scsiRescan(int chan);

PF_END_DECLS
