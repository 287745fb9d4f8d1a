// The rows the Fibre Channel driver fills for the SNMP agent: a port's
// record of the enterprise MIB's controller list (fcCtrlInfoGet) and its row
// of the Fibre Channel management MIB's unit and controller tables
// (fcCtlrFind).
#pragma once

#include "board/qnvPci.h"
#include "pf/types.h"

typedef struct FcCtrlInfo {
    PCI_DEV_INFO pci;    // bus, device and function first
    UINT32 port;         // port index 0 or 1
    UINT32 nodeHi, nodeLo;
    UINT32 frameSize;    // in force
    UINT32 loopId;
    UINT32 hundred;      // 100
    UINT32 gbicMedia;
    UINT32 zero;
    UINT16 fwVersion;    // major << 8 | minor, 0 when not running
    UINT16 pad;
    UINT32 fwState;      // 0x88 not running, 0x58 not readable
} FcCtrlInfo;

typedef struct FcCtlrRow {
    INT32 fwState;
    UINT32 maxSpeed;      // MB/s: 100 or 200
    char portName[18];    // "%08X:%08X"
    UINT8 portWwn[8];
    UINT32 fwVersion;     // major << 8 | minor
    char fwRev[20];       // "%d.%02d.%02d"
    char hwRev[16];       // empty
    INT32 loopId;
    INT32 hardId;
    INT32 frameSize;
    INT32 topology;       // 0 loop, 1 point-to-point, 3 loop on a fabric, 4 fabric, 255 unknown
    INT32 transceiver;    // GBIC media code
    char serial[32];      // "data unavailable"
    INT32 alpa;
    INT32 portMode;
    INT32 connType;
    INT32 chipType;       // 2100, 2200, 2201, 2300, 2310 or 0
    UINT32 portId;        // 24 bits
    INT32 currentSpeed;   // data rate in Gbps, -2 unreadable
    INT32 speedSetting;
    INT32 frameBufferSize;
    INT32 counters[6];    // link error counters, or the error in all six
    char nodeName[18];    // "%08x:%08x"
} FcCtlrRow;

PF_BEGIN_DECLS

int fcCtrlInfoGet(FcCtrlInfo* records, int max);
int fcCtlrFind(FcCtlrRow* row, int ispId);

PF_END_DECLS
