// The enterprise MIB's view of the hardware: the controller list built from
// the PCI bus with its tables (.4), the physical device table (.3) and the
// panel LEDs (.6).
#pragma once

#include "pf/types.h"
#include "fc/fcIsp.h"
#include "fc/ssaMon.h"
#include "snmp/ctlrMibExt.h"
#include "snmp/fcCtlrRow.h"

#define SNMP_MAX_CTLRS 10

typedef struct SnmpCtlr {
    UINT8 bus, device, function, pad0;
    UINT16 vendorId, deviceId;
    UINT16 revision, pad1;  // PCI revision id and class byte
    UINT32 kind;            // 2 SSA, 3 Fibre Channel, 4 SCSI, 5 other function of vendor 0x1022
    UINT32 reserved;
    INT32 channel;          // FC port 1 or 2, SCSI channel 1 to 4, 1 for kind 5; -1 none
} SnmpCtlr;

typedef struct PanelLEDs {
    UINT8 state[20];
    UINT32 all;
} PanelLEDs;

PF_BEGIN_DECLS

extern SnmpCtlr snmpCtlrList[SNMP_MAX_CTLRS];
extern int snmpNCtlrs;
extern FcCtrlInfo fcList[2];
extern int fcNCtlrs;
extern UINT8 scsiChanInstalled[11];
extern PanelLEDs LEDs;

int snmpCtlrInit(void);
int snmpFCInit(void);
int snmpFCDump(void);
int pciToScsiChannel(int bus, int dev, int func);
int pciToFcChannel(int bus, int dev, int func);
int pciToSsaChannel(int bus, int dev, int func);
int scsiChannelToPci(int chan, int* bus, int* dev, int* func);
int enumerationIndexToSnmpIndex(int channel, int kind);
int snmpIndexToEnumerationIndex(int position);
int snmpGetType(int vendorId);
int enumerationIndexRangeCheck(int kind, int channel);
int panelLED_lookup(PanelLEDs* leds);
// Registers the device, controller and LED groups.
int ctlrMibInit(void);

PF_END_DECLS
