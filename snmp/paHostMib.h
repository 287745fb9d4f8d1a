// The enterprise MIB's host table (paHost, .7), through which a manager
// edits access control's host records, and the environment table (.11).
#pragma once

#include "core/byteOrder.h"
#include "pf/types.h"

// One access-control host as the host table sees it.
typedef struct HostTableEntry {
    UINT32 hostIndex;
    UINT32 hostRowStatus;
    char hostWWName[33];  // "%08x:%08x"
    char hostName[33];
    char hostType[33];
    char hostPortID[33];
    UINT32 hostSANConnection;
    UINT32 hostConnectionType;
    UINT8 hostITLData[256];  // access flag per router LUN (0 or 1)
    UINT8 hostIPAddr[4];     // octets in order
    UINT32 hostLunType;      // 0 to 2
    BeU16 hostLunMap[256];   // router LUN per host LUN; 0xFFFF none
    UINT32 hostInbandAccess;
} HostTableEntry;

PF_BEGIN_DECLS

extern UINT32 paHostScalars;  // hostCommand: the last value written

void paHostInitializeEntry(HostTableEntry* row, int index);
int hostEntryDump(const HostTableEntry* row, int brief);
int hostDataSet(HostTableEntry* row);
int initFakeHostTable(void);
// Registers the host and environment groups.
int paHostMibInit(void);

PF_END_DECLS
