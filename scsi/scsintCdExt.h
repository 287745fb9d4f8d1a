// What the CD/DVD and optical handlers use of the disk handler: its
// capacity read, the FORMAT UNIT and REASSIGN BLOCKS paths with their
// parameter lists, the cache check, the READ/WRITE CDB decode and the
// identify operation. Weak stand-ins in scsintCdExt.cpp serve until the
// disk handler is linked in.
#pragma once

#include "routing/vcm.h"

PF_BEGIN_DECLS

// READ CAPACITY(10) through the internal ITL: 0 with the TDEV's block count
// (the last block address as the device returns it) and block size set,
// or the failing status / -1. Task level.
int scsintdReadCapacity(TDEV* tdev);
// FORMAT UNIT and REASSIGN BLOCKS of a host, their parameter lists
// gathered from the host; the device's status. Task level.
int scsintdFormat(SNO* sno);
int scsintdReassign(SNO* sno);
// MODE SENSE of the caching page: adds device flag bit 0 for WCE and bit 1
// for a clear RCD; the command's status. Task level.
int checkCache(TDEV* tdev);
// READ/WRITE(6), (10), (12) CDB: LBA, blocks and CDB length (0 for other
// groups, with LBA and blocks 0).
int scsintdiskRwCdb(const UINT8* cdb, UINT32* lba, UINT32* blocks, int* cdbLen);
// The identify operation of disks and optical drives.
int diskIdentify(TDEV* tdev, int seconds);

PF_END_DECLS
