// The remote file device: files of a remote host, reached over FTP with the
// remote identity of remLib, named "host:" followed by the remote path. A
// file is fetched whole when it is opened and, when it was written, stored
// back whole when it is closed.
#pragma once

#include "pf/types.h"

// Protocols of netDevCreate.
#define PROTO_RSH 0
#define PROTO_FTP 1

PF_BEGIN_DECLS

// Installs the driver once; 0 or -1.
STATUS netDrv(void);
// Adds the device devName ("bootHost:") for host (a name of the host table
// or a dotted address). Only FTP is carried: PROTO_RSH fails with
// EPROTONOSUPPORT. 0 or -1.
STATUS netDevCreate(char* devName, char* host, int protocol);

// The remote identity: user name and pass phrase that remote file access
// logs in with. The pass phrase is kept only for that and never shown.
STATUS remCurIdSet(char* user, char* passwd);
// Copies the identity (either buffer may be NULL; user 81 bytes, passwd 41).
void remCurIdGet(char* user, char* passwd);
// Shell: sets the identity; whoami prints the user name.
STATUS iam(char* user, char* passwd);
void whoami(void);

PF_END_DECLS
