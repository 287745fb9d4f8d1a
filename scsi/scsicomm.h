// The common command parse: the TDEV parse shared by the tape, CD/DVD,
// controller, changer and optical handlers (and the opcodes the disk
// handlers pass on). Per operation code it decides what goes to the device,
// what the router rewrites on the way (INQUIRY, MODE SENSE and MODE SELECT
// pages, REQUEST SENSE) and what the router answers itself.
#pragma once

#include "pf/types.h"
#include "routing/vcm.h"

PF_BEGIN_DECLS

// The remap list of vendor page E0h: {ASC, ASCQ, code, code} ended by FFh.
extern UINT8 itdRemapList[56][4];

// Run by a vcm task; the command's status, or the routing core's result.
int scsicommParse(SNO* sno);
int scsicommInquiry(SNO* sno);
int scsicommProcessSense(SNO* sno);
// Rewrite received pages (or a parameter list) in place: the new length,
// 0 without scratch memory. A MODE SENSE answer's buffer must hold len +
// SCSICOMM_MODE_ROOM bytes; a parameter list only shrinks.
#define SCSICOMM_MODE_ROOM 256
int scsicommProcessModeSense(ITL* itl, UINT8* buf, UINT8* cdb, int len);
int scsicommProcessModeSelect(ITL* itl, UINT8* buf, UINT8* cdb, int len);
int scsicommChangeDefinition(SNO* sno);
int scsicommElemStatus(SNO* sno);
int scsicommHPLTOFWLoad(SNO* sno);
int kt900PageE0(SNO* sno, UINT8* buf, int max);

// The data mover.
int dmvTaskSpawn(SNO* sno);
int dmvReceiveCopyResults(SNO* sno);

PF_END_DECLS
