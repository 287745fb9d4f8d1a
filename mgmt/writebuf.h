// The configuration backup: every file of /nvfs/config and /nvfs/mgmt as
// one image container in /nvfs, for READ BUFFER of the control LUN, ZMODEM
// send and the loader device.
#pragma once

#include <stdio.h>

#include "pf/types.h"

#define BNX_BACKUP_FILE "bnxconf.bak"

PF_BEGIN_DECLS

// Writes "/nvfs/<name>": a file image of each entry of /nvfs/config, then of
// /nvfs/mgmt (names beginning with "." left out); stream takes progress and
// errors, NULL for none. 0 when the file was written (also when some files
// could not be added), -1 when it could not be made. Blocks.
int backupFiles(const char* name, FILE* stream);

PF_END_DECLS
