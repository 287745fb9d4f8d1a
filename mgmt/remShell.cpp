// The remote shell over telnet: a session takes the shell lock, becomes the
// shell's standard input, output and error and a log destination; at its
// end the shell goes back to the console.
#include "mgmt/remShell.h"

#include <stdio.h>
#include <string.h>

#include <sys/socket.h>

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
int sessionGen;  // counts the sessions, so that a late watch knows its own
int savedStd[3] = {-1, -1, -1};
int sessionLogFd = -1;

void say(char* message, const char* text) { snprintf(message, TELNET_MSG_MAX, "%s", text); }

// Ends a session whose client has not logged in within the time-out, which
// gives the shell back to the console.
int loginWatch(int gen, int socket) {
    int rate = sysClkRateGet() > 0 ? sysClkRateGet() : 60;
    for (int waited = 0; waited < remShellLoginTimeout * rate; waited += rate / 4 > 0 ? rate / 4 : 1) {
        taskDelay(rate / 4 > 0 ? rate / 4 : 1);
        if (!connected || gen != sessionGen) return 0;
        if (shellLoggedIn()) return 0;
    }
    if (!connected || gen != sessionGen || shellLoggedIn()) return 0;
    static const char text[] = "\r\nLogin timed out.\r\n";
    send(socket, text, sizeof text - 1, 0);
    fprintf(stderr, "\ntelnetd: no login within %d seconds; the console has the shell again.\n",
            remShellLoginTimeout);
    telnetdExit(socket);
    return 0;
}

}  // namespace

extern "C" {

int remShellLoginTimeout = 60;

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
    int gen = ++sessionGen;
    shellRestart(TRUE);
    ioctl(terminal, FIOFLUSH, 0);
    if (remShellLoginTimeout > 0 &&
        taskSpawn("tRshLogin", kServicePriority + 1, 0, 4096, PF_FUNC(loginWatch), gen, socket) == ERROR)
        fprintf(stderr, "telnetd: no login time-out for this session\n");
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
