// The CD/DVD handler: the quirk rows, the device-type setup of peripheral
// type 5 and the parse of every host command (no fast path), which works
// out each command's data length from its CDB and refreshes the capacity
// after every unit attention it reports.
#pragma once

#include "scsi/scsintSvl.h"

PF_BEGIN_DECLS

extern const SvlVendorRow cd_svl[];
extern int scsintCdDebug;

int scsintCdromSetup(TDEV* tdev);
int scsintCdParse(SNO* sno);
int scsintCdShow(TDEV* tdev);

// Shared with the optical handler. The capacity read again (none when the
// read fails); the bytes a block command of blocks moves, reading the
// capacity first when there is no block size and taking the host's
// announced length when the drive still gives none (-1: refused with sense
// at CDB byte lenByte, it does not fit a transfer length); and the READ
// CAPACITY path: the answer sets the TDEV's capacity on its way to the host.
void scsintCdCapacityRefresh(TDEV* tdev);
long long scsintCdBlockBytes(SNO* sno, UINT32 blocks, int lenByte);
int scsintCdCapacity(SNO* sno, int timeout);

PF_END_DECLS
