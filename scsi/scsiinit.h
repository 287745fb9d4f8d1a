// SCSI controller discovery on PCI, channel numbering and options, the
// channel arrays, channel LEDs and the burst-size command.
#pragma once

#include "core/cnf.h"
#include "pf/types.h"

struct SysScsiPciDev {
    UINT16 vendor, device;
    UINT8 bus, dev, fn, channel;
    UINT8 driverIndex, hostId, altId, flags;
    UINT8 speed, maxOffset, wide, pad0;
    UINT16 ledMask, pad1;
    void* controller;
};
static_assert(sizeof(SysScsiPciDev) == 24, "rows of 24 bytes");

PF_BEGIN_DECLS

extern SysScsiPciDev sysScsiPciDevTbl[8];
extern SysScsiPciDev* sysScsiPciDev;
extern int dev_elements;
extern void* scsiCtrlArray[17];
extern UINT32 scsiLed[17], scsiLedState[17], scsiLedActivity[17], ledCounts[17];
extern int scsiLedFaultTimer, scsiLedPeriod, sysScsi_device_channels, sysScsi_target_channels, SCSIdebug;
extern int scsiBurstDepth;

int scsiInit(void);
int sysScsiLocalToBus(void* adrs);
int helpBrask(void);
int sysScsiChanInit(SysScsiPciDev* row, UINT32* pciAddr, int chipType);
int sysScsiSelect(SysScsiPciDev* row, CnfProducer* producer);
int scsiOptGet(CnfProducer* producer, int opt, int* value);  // 0, or -1 when not stored
int scsiSetOpt(CnfProducer* producer, int optId, void* buf, int len);
int startScsiInitiatorChannels(void);
void* sysScsiCtrlGet(int chan);
const char* chanPrint(int chan);
const char* scsiTransNames(int rate);
void sysScsiLedActiveSet(int chan);
void sysScsiLedActiveClear(int chan);
void sysScsiLedActiveFault(int chan);
void sysScsiLedActiveFaultClear(int chan);
void sysScsiTargLedOn(int chan);
void sysScsiTargLedOff(int chan);
void sysScsiLedUpdate(void);
int scsiBurstSet(int bytes);
int pmc896Iocard(SysScsiPciDev* row, UINT32 regBase, UINT32* pciAddr, UINT8* busType, UINT8* termState);
void* sysScsiTargCtrlGet(int chan);
UINT32 sysScsiCtrlGetLED(int chan);
UINT32 sysScsiTargCtrlGetLED(int chan);
void sysScsiLedOn(int chan);
void sysScsiLedOff(int chan);
int checkShow(void);
void scsiHeader(const char* title);
// Option commands: 0, or -1 without controller or when the option cannot
// be stored; the getters return the channel's value (its default when
// nothing is stored), or for channel 0 -1 when any channel lacks one.
int scsiHostIdSet(int chan, int id);
int scsiAltIdSet(int chan, int id);
int scsiTransSet(int chan, int rate);
int scsiHostChanSet(int chan, int mode);
int scsiSkipUnitSet(int chan, int v);
int scsiDiscSet(int chan, int v);
int scsiQtagSet(int chan, int v);
int scsiTermSet(int chan, int v);
int scsiResetDisableSet(int chan, int v);
int scsiHostIdGet(int chan, int quiet);
int scsiAltIdGet(int chan, int quiet);
int scsiTransGet(int chan, int quiet);
int scsiHostChanGet(int chan, int quiet);
int scsiSkipUnitGet(int chan, int quiet);
int scsiTermGet(int chan, int quiet);
int scsiResetDisableGet(int chan, int quiet);
int scsiDiscGet(int chan);
int scsiQtagGet(int chan);
int scsiShow(int chan);
int scsiTargExist(int chan, int id, int lun);
void scsiTargDelete(int chan, int id, int lun);
int scsiCtlrFind(UINT32* row, int chan);

PF_END_DECLS
