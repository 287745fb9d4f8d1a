// What the application start calls in subsystems that come later: access
// control, the data mover, the Fibre Channel driver and its target and
// initiator sides, the SCSI host side and mirrored disks, each built by its
// owner.
#pragma once

#include "pf/types.h"

PF_BEGIN_DECLS

int pvlInitialize(void);
int dmvMonInit(void);
int fcInit(void);
int fctargInit(void);
int fctargEnable(void);
int stStart(void);
int fcinInit(void);
int rpqInitialize(void);
extern int fcScanning;   // non-zero while Fibre Channel scans run
extern int rpqScanning;  // above 0 while replication scans run

PF_END_DECLS
