// The TDEV operations of parallel-SCSI devices: the entry that carries one
// transfer step to the device in a request block, getInfo, abort, postSense
// and the device reset, with reservation clearing and the vendor mode page
// 22h that lists the SCSI devices.
#pragma once

#include "pf/types.h"
#include "routing/vcm.h"
#include "scsi/scsit.h"

// Device flags (t_info) read here.
#define SCT_INFO_NO_ALT_ID 0x04000000u   // never addressed under the alternate id
#define SCT_INFO_PRE_SCSI3 0x40000000u   // target reset where a LUN reset would go
#define SCT_INFO_LOCAL_ABORT 0x80000000u // aborts end inside the router

PF_BEGIN_DECLS

extern int forceReset;

// Task level; block while the block runs. The SCSI status (2 with sense
// the router built) or -1.
int scsintEntry(XACT* xact);
// 0; -1 with EINVAL (NULL) or ENODEV (no device record). Any level.
int scsintGetInfo(TDEV* tdev, int* chan, int* id, int* lun, UINT32* uidHi, UINT32* uidLo);
// Starts the abort of the step's block; 0, -1 without a free block. Never waits.
int scsintAbort(XACT* xact);
void scsintAbortCallback(CCB* abortCcb, CCB* victim);
int scsintPostSense(SNO* sno, TDEV* tdev, UINT8* sense, int len);
// The ILLEGAL REQUEST event and its CDB line alone, without the device-map
// check: any context (the event service's task delivers it).
int scsintSenseEvent(SNO* sno, TDEV* tdev, UINT8* sense, int len);
// LUN reset, or target reset for older devices and refused LUN resets: 0,
// the driver's completion bits or start result, -1 without a block. Task level.
int scsintDeviceReset(TDEV* tdev, int chan, int id, int lun);
int scsitDevReset(TDEV* tdev, ITL* itl);
int clearReservation(int devId);
int scsintModePage22(UINT8* page, int pc, int x, int len);

PF_END_DECLS
