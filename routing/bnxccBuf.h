// Bulk data and host management on the command-and-control LUN: WRITE
// BUFFER to the image loader, READ BUFFER of the configuration backup,
// MAINTENANCE IN and OUT with the in-band rights, the vendor reboot, and two
// shell file commands.
#pragma once

#include <stdio.h>

#include "pf/sem.h"
#include "pf/types.h"
#include "access/pvl.h"
#include "routing/vcm.h"

#define SWB_CHUNK 65536
#define RB_MAX_ALLOC 1048576

// In-band rights of a host.
#define PVL_INBAND_READ_OWN 0x1
#define PVL_INBAND_READ_ALL 0x2
#define PVL_INBAND_CHANGE_OWN 0x4
#define PVL_INBAND_CHANGE_ALL 0x8
// What loading images, reading the configuration and rebooting need.
#define PVL_INBAND_MANAGE PVL_INBAND_CHANGE_ALL

// A MAINTENANCE OUT host registration parameter list, checked.
typedef struct {
    int present;   // any data
    int L;         // length after the first two bytes
    int minutes;   // byte 2
    int full;      // a full record (L + 2 of 108 or more)
    int extra;     // L = 154: 48 bytes of additional registration data
    UINT32 nameHi, nameLo;  // bytes 4-11
} MaintOutData;

PF_BEGIN_DECLS

// Loader state (the image loader reads and advances it).
// The loader's state words (swbStarting, swbLast, swbNextId, swbFileLength)
// are the image loader's own (mgmt/fwload.h).
extern UINT8* swbBuffer;
extern ITL* swbOwner;    // nexus whose container is half loaded; NULL when none
extern SEM_ID swbMutex;  // held by each WRITE BUFFER while it feeds the loader
extern int bnxccRBFileState;
extern const char* backupFile;

int bnxccWriteBuffer(SNO* sno);
int bnxccReadBuffer(SNO* sno);
int bnxccMaintenanceOut(SNO* sno);
int bnxccMaintenanceIn(SNO* sno);
int bnxccMainAccessLevel(SNO* sno);
int bnxccVendorReboot(SNO* sno);
int bnxccReboot(int hard);
// Right needed by an in-band command: 0 when rights r allow it, else the
// CDB byte the refusal points at (1 service action, 2 sub-code). Pure.
int bnxccMainRightCheck(int opcode, int action, int subCode, int own, int r);
// Checks a MAINTENANCE OUT parameter list of received bytes against its own
// length fields; 0, or -1 with *field the parameter byte at fault. Pure.
int bnxccMaintOutParse(const UINT8* data, int received, int subCode, MaintOutData* out, int* field);
int fwLoadHwError(SNO* sno, int asc, int ascq, int fru);
int fwLoadIllReq(SNO* sno, int asc, int ascq, int inCdb, int field, int bit);
int df(void);
int rmmm(void);

PF_END_DECLS
