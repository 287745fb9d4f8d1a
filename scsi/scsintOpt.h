// The optical and write-once disk handler (types 4 and 7; type 5 behind
// Fibre Channel): the quirk rows, the device-type setup, and the parse of
// every host command, a close sibling of the disk parse with 1 MiB pieces,
// 120 s time-outs, a capacity read again whenever it is missing or a unit
// attention was reported, and the block size taken from MODE SENSE.
#pragma once

#include "scsi/scsintSvl.h"

PF_BEGIN_DECLS

extern const SvlVendorRow optical_svl[];
extern int scsintOptDebug;

int scsintOpticalSetup(TDEV* tdev);
int scsintoptParse(SNO* sno);
// A READ or WRITE above 1 MiB in pieces of whole blocks; the last status.
int scsintoptRWBreak(SNO* sno, ITL* itl, TDEV* tdev);
// One piece to the device with the smallest fitting CDB; its status.
int scsintoptDoRead(SNO* sno, UINT32 lba, UINT32 blocks, int bytes, void* buf);
int scsintoptDoWrite(SNO* sno, UINT32 lba, UINT32 blocks, int bytes, void* buf);
int scsintoptShow(TDEV* tdev);

PF_END_DECLS
