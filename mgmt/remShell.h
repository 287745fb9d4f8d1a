// The remote shell: the telnet service "Shell" on port 23 that hands the
// operator's command shell to one telnet session at a time.
#pragma once

#include "pf/types.h"

PF_BEGIN_DECLS

// Seconds a session has to log in before it is ended and the shell goes
// back to the console (60; 0: no limit).
extern int remShellLoginTimeout;
// Adds the service (daemon priority 2). 0 or -1.
int remShellInit(void);
// The service's connect and disconnect routines.
int remShellTelnetConn(int argument, int terminal, int socket, int* childTask, char* message);
void remShellTelnetDisconn(int childTask);

PF_END_DECLS
