// The remote shell over telnet: a session takes the shell lock, becomes the
// shell's standard input, output and error and a log destination; at its
// end the shell goes back to the console.
#include "mgmt/remShell.h"

#include <stdio.h>
#include <string.h>

#include "mgmt/ptelnetLib.h"
#include "pf/ios.h"
#include "pf/log.h"
#include "pf/shell.h"
#include "pf/task.h"
#include "pf/tick.h"
#include "pf/tty.h"

namespace {

constexpr int kServicePriority = 2;
bool connected;
int savedStd[3] = {-1, -1, -1};
int sessionLogFd = -1;

void say(char* message, const char* text) { snprintf(message, TELNET_MSG_MAX, "%s", text); }

}  // namespace

extern "C" {

int remShellTelnetConn(int, int terminal, int socket, int*, char* message) {
    while (!shellTaskId) taskDelay(sysClkRateGet());
    if (connected) {
        say(message, "\r\nSorry, this system is engaged.\r\n");
        return -1;
    }
    if (!shellLock(TRUE)) {
        say(message, "\r\nSorry, shell is locked.\r\n");
        fprintf(stderr, "telnetd: someone tried to login into.\n");
        return -1;
    }
    fprintf(stderr, "\ntelnetd: This system *IN USE* via telnet.\n");
    shellLogoutInstall(PF_FUNC(telnetdExit), socket);
    connected = true;
    for (int k = 0; k < 3; k++) {
        savedStd[k] = ioGlobalStdGet(k);
        shellOrigStdSet(k, terminal);
    }
    sessionLogFd = logFdAdd(terminal) == OK ? terminal : -1;
    tyAbortSet((char)0xFF);
    shellRestart(TRUE);
    ioctl(terminal, FIOFLUSH, 0);
    return 0;
}

void remShellTelnetDisconn(int) {
    shellLogoutInstall(nullptr, 0);
    if (sessionLogFd >= 0) logFdDelete(sessionLogFd);
    sessionLogFd = -1;
    for (int k = 0; k < 3; k++) shellOrigStdSet(k, savedStd[k]);
    shellLock(FALSE);
    connected = false;
    tyAbortSet(3);
    shellRestart(FALSE);
}

int remShellInit(void) {
    return telnetServiceAdd((char*)"Shell", 23, kServicePriority, remShellTelnetConn, 0, remShellTelnetDisconn);
}

}  // extern "C"
