// Shell utility commands: the start of the management services and the file
// rename that falls back to a copy.
#pragma once

#include "pf/types.h"

PF_BEGIN_DECLS

// Makes "/nvfs/mgmt" and "/nvfs/mt" (existing ones are kept), then reads the
// hosts, routes and users files and starts the SNMP agent, the health check
// and the image loader, in that order; the loader start's result. Run once,
// from the clock-source choice of the event service's start. Blocks.
int utilsStart(void);
// Removes to, then renames from to to; where the device cannot rename (its
// unknown-request status), copies from to to and leaves from in place. 0, or
// -1 when the rename fails otherwise or the copy fails ("Could not copy ...").
int fileRename(char* from, char* to);

// The services utilsStart starts. The image's own ones replace these
// defaults, which start nothing.
int varnelithSnmpInit(void);
int hlthChkInit(void);
int fwlInit(void);

PF_END_DECLS
