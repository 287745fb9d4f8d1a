// The rlogin server (TCP port 513): one remote session at a time gets the
// target shell on the pseudo-terminal "/pty/rlogin.", the way a telnet
// session gets it. The shell's login routine, when installed, asks the
// remote user to log in; the user names that the rlogin protocol carries
// are not trusted.
#pragma once

#include "pf/types.h"

PF_BEGIN_DECLS

// Creates the pseudo-terminal and spawns the daemon "tRlogind". 0 or -1.
STATUS rlogInit(void);
// Seconds a session has to log in before it is ended and the shell goes
// back to the console (60; 0: no limit).
extern int rlogLoginTimeout;
// Ends the current session (the shell's logout routine while one runs).
void rlogExit(void);

PF_END_DECLS
