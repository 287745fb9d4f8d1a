// The host table: names of hosts and their IPv4 addresses, the router's
// own name resolution (gethostbyname reads it; nothing asks the host's).
#pragma once

#include "pf/status.h"
#include "pf/types.h"

#define S_hostLib_UNKNOWN_HOST (M_hostLib | 1)
#define S_hostLib_HOST_ALREADY_ENTERED (M_hostLib | 2)
#define S_hostLib_INVALID_PARAMETER (M_hostLib | 3)

#define MAXHOSTNAMELEN 64

PF_BEGIN_DECLS

// Empties the table and enters "localhost" at 127.0.0.1. 0.
STATUS hostTblInit(void);
// Enters name for the dotted address addr. 0, or -1 with
// S_hostLib_INVALID_PARAMETER (no name, a name too long, a bad address) or
// S_hostLib_HOST_ALREADY_ENTERED (the name is in the table already).
STATUS hostAdd(char* name, char* addr);
// Removes name, which must be entered for addr. 0, or -1 with
// S_hostLib_UNKNOWN_HOST (or S_hostLib_INVALID_PARAMETER for a bad address).
STATUS hostDelete(char* name, char* addr);
// The address of name (network order, as an int), a dotted address taken as
// it stands; -1 with S_hostLib_UNKNOWN_HOST.
int hostGetByName(char* name);
// The first name entered for addr (network order) into name (at least
// MAXHOSTNAMELEN + 1 bytes). 0, or -1 with S_hostLib_UNKNOWN_HOST.
STATUS hostGetByAddr(int addr, char* name);
// Shell: the table.
void hostShow(void);

// The router's own host name (the target name): gethostname and sethostname.
extern char targetName[MAXHOSTNAMELEN + 1];

PF_END_DECLS
