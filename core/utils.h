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

PF_BEGIN_DECLS

// Boot-line and network commands: each parses the boot line in memory,
// changes one field, and stores the line in memory and NVRAM, so that the
// next command and the next start see it. Messages only for the shell task
// (the gateway's progress lines for every caller). 0 or -1.
int ethAddrSet(char* address, char* mask);
int ethChange(int enable);
int ethEnable(void);
int ethDisable(void);
int ethAddrGet(char* buf, int len);
int gateAddrSet(char* address);
int gateAddrGet(char* buf, int len);
int hostNameSet(char* name);
int hostNameGet(char* buf, int len);
int myIdShow(void);
int macShow(void);
int nicShow(void);
int bootSet(char* device, char* file, char* script);
int bootShow(void);
// Prints up to eight files, unprintable characters as "*". 0 or -1.
int cat(char* f1, char* f2, char* f3, char* f4, char* f5, char* f6, char* f7, char* f8);
// The support dump: after the operator's confirmation, the show commands of
// every subsystem in turn; the result of the last.
int supportDump(void);

PF_END_DECLS
