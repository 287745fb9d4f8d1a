// The enterprise MIB's configuration groups: the SCSI map (.8), the device
// map with its edit file (.9) and the mirrored disks with their members
// (.10).
#pragma once

#include <stdio.h>

#include "pf/types.h"

#define DEVICE_MAP_EDIT_FILE "/nvfs/config/device.tmp"

PF_BEGIN_DECLS

extern FILE* pDevMapFile;  // the open edit file, none when closed
// An edit left without a request for this many seconds may be taken over
// by another manager.
extern int deviceMapEditIdleSeconds;

UINT32 octetStringToUINT32(const UINT8* bytes);
// Registers the three groups.
int mapMibInit(void);

// The mirrored disks (weak stand-ins in mapMibExt.cpp until their owner is
// linked).
int rpqDevSnmpGet(UINT32* row, int id, int mode);
int rpqMemSnmpGet(UINT32* row, int id, int mbr, int mode);
int rpqCreate(int devFlags, UINT32 blockCount, int primaryLun);
int rpqRemove(int id);
int rpqMemberAdd(int id, int lun, int readOption, int writeOption);
int rpqMemberSuspend(int id, int mbr);
int rpqMemberResume(int id, int mbr);
int rpqMemberRemove(int id, int mbr);
int rpqPrimarySet(int id, int mbr);
int rpqMemberChange(int id, int mbr, int readOption, int writeOption);

PF_END_DECLS
