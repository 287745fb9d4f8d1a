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

PF_END_DECLS
