// The SCSI assignment map: which router LUN a parallel SCSI host sees at
// (channel, target id, LUN), kept in /nvfs/config/scsi.map and in the list
// scsiMap_list, with the operator's commands.
#pragma once

#include "pf/lstLib.h"
#include <stdio.h>
#include "pf/types.h"
#include "routing/vcm.h"

struct StChan;

struct ScsiAssign {
    NODE node;
    UINT8 chan, id, lun;
    INT32 devId;
    char comment[80];
};

struct SaSlot {
    INT32 devId;  // -1 none
    char comment[32];
};

PF_BEGIN_DECLS

extern LIST scsiMap_list;
extern SaSlot saDevMap[16][8];

int lockSaMap(void);
int unlockSaMap(void);
FILE* saOpen(const char* mode);
FILE* saOpenTmp(const char* mode);
int saMoveFromTmp(void);
void saEntryToMap(SaSlot* slot, char* line, int devId);
void saRefineComment(char* dst, char* src);
int scsiMapInit(void);
int saFindAssign(int chan, int id, int lun);
// The first assignment of devId on chan with id below 16 and LUN below 8;
// 0, or -1 when none. The caller holds saLock or reads the list as it is.
int saFindAddress(int chan, int devId, int* id, int* lun);
int stMapDevice(struct StChan* st, TDEV* tdev, int devId, int* id, int* lun);
int saSetAssign(int devId, int chan, int id, int lun, const char* comment);
int saRemAssign(int devId, int chan, int id, int lun);
int setScsiAssign(int devId, int chan, int id, int lun, const char* comment);
int setXScsiAssign(int devId, int xchan, int id, int lun, const char* comment);
int deleteScsiAssign(int devId, int chan, int id, int lun);
int deleteXScsiAssign(int devId, int xchan, int id, int lun);
int saEnable(int chan, int devId);
int saDisable(int chan, int devId, int id, int lun);
int copyScsiAssign(int fromChan, int toChan);
int restartScsi(int chan);
int showScsiAssignChan(int chan);
int showScsiAssign(int chan);
int scsiMapLstShow(void);
int scsiMapSnmpGet(UINT32* row, int chan, int id, int lun);
int stHelp(void);

PF_END_DECLS
