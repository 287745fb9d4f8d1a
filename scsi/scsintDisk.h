// The disk handler: the device-type setup of direct-access devices on every
// transport (quirk rows, operations, capacity, cache settings), the parse of
// the host commands that did not take the fast path (with transfers above
// 2 MiB moved in pieces), the router's own PERSISTENT RESERVE IN answer, the
// interrupt-level decisions of the disk fast path, the activity-light
// identification and the internal REQUEST SENSE.
#pragma once

#include "pf/types.h"
#include "routing/vcm.h"
#include "scsi/scsintQuirk.h"

// TDEV flags (t_info) of a disk.
#define DISK_INFO_WCE 0x00000001u       // write cache enabled
#define DISK_INFO_RCE 0x00000002u       // read cache enabled
#define DISK_INFO_PRES_IN 0x08000000u   // the router answers PERSISTENT RESERVE IN
#define DISK_INFO_NACA 0x10000000u      // NormACA (INQUIRY byte 3 bit 5)
#define DISK_INFO_TGT_RESET 0x40000000u // target reset where a LUN reset would go
#define DISK_INFO_NO_ABORT 0x80000000u  // no abort message for commands the disk holds

#define DISK_MAX_PIECE 0x200000  // largest piece of a split transfer
#define DISK_WORK_AREA 0x10000   // FORMAT UNIT and REASSIGN BLOCKS parameter lists

// A registered key and a reservation of the router's persistent-reservation
// record (kept in the TDEV's persistentRsv area, see scsintDiskPr).
typedef struct {
    NODE node;
    UINT8 key[8];
} DiskPrKey;

typedef struct {
    NODE node;
    UINT8 key[8];
    UINT32 scopeAddress;
} DiskPrReservation;

typedef struct {
    UINT32 generation;
    UINT32 listsReady;
    LIST keys;          // DiskPrKey
    LIST reservations;  // DiskPrReservation
} DiskPr;

PF_BEGIN_DECLS

extern const DevQuirkTable svl[];
extern int scsintDiskDebug;

// ---- set-up
int scsintDirectSetup(TDEV* tdev);
int scsintMetastorSetup(TDEV* tdev);
int scsintdReadCapacity(TDEV* tdev);
int checkCache(TDEV* tdev);
int enableCache(TDEV* tdev, int wce, int rce);
int scsintDiskShow(TDEV* tdev);
int targ_setup_atlas2(TDEV* tdev);
int targ_setup_quantum(TDEV* tdev);
int targSetupQ6T1(TDEV* tdev);
int hpXPArraySetup(TDEV* tdev);
int hpXPArrayGetSn(TDEV* tdev, char* buf, int max);

// ---- parse
int scsintDiskParse(SNO* sno);
int scsintDiskMParse(SNO* sno);
int scsintDiskRWBreak(SNO* sno, ITL* itl, TDEV* tdev);
int scsintdiskDoRead(SNO* sno, UINT32 lba, UINT32 blocks, int bytes, void* buf);
int scsintdiskDoWrite(SNO* sno, UINT32 lba, UINT32 blocks, int bytes, void* buf);
// Decodes a READ or WRITE CDB of group 0, 1 or 5; other groups give 0, 0, 0.
void scsintdiskRwCdb(const UINT8* cdb, UINT32* lba, UINT32* blocks, int* cdbLen);
// Writes the shortest READ or WRITE CDB (6, 10 or 12 bytes) that carries
// lba and blocks into a zeroed cdb; its length.
int scsintRwPieceCdb(UINT8* cdb, bool write, UINT32 lba, UINT32 blocks);
int scsintdFormat(SNO* sno);
int scsintdReassign(SNO* sno);

// ---- reservations and fast-path decisions (scsintFast.h has the others)
int presIn(SNO* sno);
int sctDiskFastReserve(SNO* sno);
DiskPr* scsintDiskPr(TDEV* tdev);

// ---- identification and REQUEST SENSE
int diskIdentify(TDEV* tdev, int seconds);
int diskIdentifyTask(TDEV* tdev, int seconds);
int diskId(int lun, int seconds);
int scsiReqSense(TDEV* tdev);
// The identify deadline of a disk (a tick count; 0 = none since the last stop).
UINT32 diskIdentifyDeadline(TDEV* tdev);

PF_END_DECLS
