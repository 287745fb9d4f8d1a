// The rlogin server: the daemon accepts a connection, a task of its own
// reads the client's user names and terminal (within a time limit) and hands
// the target shell over to the session's pseudo-terminal; two tasks copy between the connection and the terminal
// until either side ends, and the shell goes back to the console.
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>

#include "pf/ios.h"
#include "pf/ptydrv.h"
#include "pf/rlogLib.h"
#include "pf/shell.h"
#include "pf/sockLib.h"
#include "pf/stdio.h"
#include "pf/sem.h"
#include "pf/task.h"
#include "pf/tick.h"
#include "netpriv.h"

extern "C" int rlogind(int, int, int, int, int, int, int, int, int, int);

extern "C" {
int rlogLoginTimeout = 60;
}

namespace {

constexpr int rlogPort = 513;
const char ptyName[] = "/pty/rlogin.";
int daemonId = 0;
int listenFd = -1;
bool ptyMade = false;

// The session (one at a time).
int sessSock = -1;
int sessMaster = -1;
int sessSlave = -1;
int outTaskId = 0;  // 0 once the output task has ended (under the task lock)
int savedStd[3] = {-1, -1, -1};
bool sessionActive = false;
int sessionGen = 0;  // counts the sessions, so that a late login watch knows its own

void sendText(int s, const char* t) { pf_send(s, t, strlen(t), 0); }

// Reads one byte before the tick deadline; false on the end, an error or
// the time-out.
bool readByte(int s, char* c, ULONG deadline) {
    long left = (long)(deadline - tickGet());
    if (left <= 0) return false;
    fd_set rd;
    FD_ZERO(&rd);
    FD_SET(s, &rd);
    int rate = sysClkRateGet();
    timeval tv{left / rate, (left % rate) * (1000000L / rate)};
    if (pf_select(s + 1, &rd, nullptr, nullptr, &tv) != 1) return false;
    return pf_recv(s, c, 1, 0) == 1;
}

// Reads one NUL-ended field of at most max bytes; false on a broken or
// over-long field, or when the deadline passes.
bool readField(int s, char* buf, int max, ULONG deadline) {
    for (int n = 0; n < max; n++) {
        char c;
        if (!readByte(s, &c, deadline)) return false;
        buf[n] = c;
        if (!c) return true;
    }
    return false;
}

}  // namespace

extern "C" int rlogOutTask(int, int, int, int, int, int, int, int, int, int) {
    char buf[512];
    for (;;) {
        int n = (int)pf_read(sessMaster, buf, sizeof buf);
        if (n <= 0) break;
        if (pf_send(sessSock, buf, (size_t)n, 0) != n) break;
    }
    // Ended on its own: the session's end must not delete this id, which
    // another task may have by then.
    taskLock();
    outTaskId = 0;
    taskUnlock();
    return 0;
}

// Ends a session whose client has not logged in within rlogLoginTimeout
// seconds, which gives the shell back to the console.
extern "C" int rlogLoginWatch(int gen, int, int, int, int, int, int, int, int, int) {
    int rate = sysClkRateGet() > 0 ? sysClkRateGet() : 60;
    int step = rate / 4 > 0 ? rate / 4 : 1;
    for (int waited = 0; waited < rlogLoginTimeout * rate; waited += step) {
        taskDelay(step);
        if (!sessionActive || gen != sessionGen || shellLoggedIn()) return 0;
    }
    if (!sessionActive || gen != sessionGen || shellLoggedIn()) return 0;
    sendText(sessSock, "\r\nLogin timed out.\r\n");
    pf_fprintf(pf_stderr, "\nrlogind: no login within %d seconds; the console has the shell again.\n",
               rlogLoginTimeout);
    pf_shutdown(sessSock, SHUT_RDWR);
    return 0;
}

namespace {

void endSession() {
    if (!sessionActive) return;
    sessionActive = false;
    shellLogoutInstall(nullptr, 0);
    for (int k = 0; k < 3; k++) shellOrigStdSet(k, savedStd[k]);
    shellLock(FALSE);
    shellRestart(FALSE);
    taskLock();
    int out = outTaskId;
    outTaskId = 0;
    if (out) taskDelete(out);
    taskUnlock();
    pf_ioctl(sessMaster, FIOFLUSH, 0);
    pf_close(sessSock);
    pf_close(sessSlave);
    pf_close(sessMaster);
    sessSock = sessSlave = sessMaster = -1;
}

}  // namespace

// The input side: what the client types goes to the terminal; the window
// size message (FF FF 's' 's' and 8 bytes) is taken out of the stream.
extern "C" int rlogInTask(int, int, int, int, int, int, int, int, int, int) {
    unsigned char buf[512];
    int ctl = 0;  // bytes of a window size message seen so far
    for (;;) {
        int n = (int)pf_recv(sessSock, buf, sizeof buf, 0);
        if (n <= 0) break;
        unsigned char out[512];
        int o = 0;
        for (int k = 0; k < n; k++) {
            unsigned char c = buf[k];
            if (ctl > 0) {
                static const unsigned char magic[4] = {0xff, 0xff, 's', 's'};
                if (ctl < 4 && c != magic[ctl]) {
                    // Not a window size message after all.
                    for (int j = 0; j < ctl; j++) out[o++] = magic[j];
                    ctl = 0;
                } else if (++ctl == 12) {
                    ctl = 0;
                    continue;
                } else {
                    continue;
                }
            }
            if (c == 0xff && ctl == 0) {
                ctl = 1;
                continue;
            }
            out[o++] = c;
        }
        if (o && pf_write(sessMaster, out, (size_t)o) != o) break;
    }
    endSession();
    return 0;
}

namespace {

void start(int s);

// Seconds a client has for its handshake.
constexpr int handshakeSecs = 10;
SEM_ID serveSem = nullptr;  // one connection at a time takes or refuses the session
int handSeq = 0;

void serve(int s) {
    // Client: NUL, client user, server user, terminal/speed.
    char zero, cUser[64], sUser[64], term[64];
    ULONG deadline = tickGet() + (ULONG)(handshakeSecs * sysClkRateGet());
    if (!readByte(s, &zero, deadline) || zero != 0 || !readField(s, cUser, sizeof cUser, deadline) ||
        !readField(s, sUser, sizeof sUser, deadline) || !readField(s, term, sizeof term, deadline)) {
        pf_close(s);
        return;
    }
    semTake(serveSem, WAIT_FOREVER);
    start(s);
    semGive(serveSem);
}

}  // namespace

// A connection's handshake runs in a task of its own, so that a client
// that sends part of it holds up no other.
extern "C" int rlogHandTask(int s, int, int, int, int, int, int, int, int, int) {
    serve(s);
    return 0;
}

namespace {

// Takes the session for connection s after its handshake, or refuses it.
void start(int s) {
    if (sessionActive) {
        pf_send(s, "", 1, 0);
        sendText(s, "\r\nSorry, this system is engaged.\r\n");
        pf_close(s);
        return;
    }
    if (!shellLock(TRUE)) {
        pf_send(s, "", 1, 0);
        sendText(s, "\r\nSorry, shell is locked.\r\n");
        pf_fprintf(pf_stderr, "rlogind: someone tried to login into.\n");
        pf_close(s);
        return;
    }
    char m[32], sl[32];
    snprintf(m, sizeof m, "%sM", ptyName);
    snprintf(sl, sizeof sl, "%sS", ptyName);
    int master = pf_open(m, O_RDWR, 0);
    int slave = master >= 0 ? pf_open(sl, O_RDWR, 0) : -1;
    if (slave < 0) {
        if (master >= 0) pf_close(master);
        shellLock(FALSE);
        pf_send(s, "", 1, 0);
        sendText(s, "\r\nSorry, trouble to establish connection.\r\n");
        pf_close(s);
        return;
    }
    // Nothing of an earlier session's output reaches this client.
    pf_ioctl(master, FIOFLUSH, 0);
    pf_ioctl(slave, FIOSETOPTIONS, 0x7f);
    int on = 1;
    pf_setsockopt(s, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    pf_send(s, "", 1, 0);  // accepted
    sessSock = s;
    sessMaster = master;
    sessSlave = slave;
    sessionActive = true;
    for (int k = 0; k < 3; k++) savedStd[k] = ioGlobalStdGet(k);
    int pri = 0;
    taskPriorityGet(0, &pri);
    // Its id is stored before it can run (and end, clearing it).
    taskLock();
    outTaskId = taskSpawn("tRlogOutTask", pri, 0, 5000, PF_FUNC(rlogOutTask));
    taskUnlock();
    int inId = taskSpawn("tRlogInTask", pri, 0, 5000, PF_FUNC(rlogInTask));
    if (outTaskId == ERROR || inId == ERROR) {
        if (outTaskId == ERROR) outTaskId = 0;
        sessionActive = true;
        endSession();
        return;
    }
    pf_fprintf(pf_stderr, "\nrlogind: This system *IN USE* via rlogin.\n");
    shellLogoutInstall(PF_FUNC(rlogExit), 0);
    for (int k = 0; k < 3; k++) shellOrigStdSet(k, slave);
    int gen = ++sessionGen;
    shellRestart(TRUE);
    if (rlogLoginTimeout > 0 && taskSpawn("tRlogLogin", pri, 0, 4096, PF_FUNC(rlogLoginWatch), gen) == ERROR)
        pf_fprintf(pf_stderr, "rlogind: no login time-out for this session\n");
}


}  // namespace

extern "C" int rlogind(int, int, int, int, int, int, int, int, int, int) {
    for (;;) {
        int s = pf_accept(listenFd, nullptr, nullptr);
        if (s < 0) {
            if (errno == EBADF) break;
            continue;
        }
        char name[32];
        snprintf(name, sizeof name, "tRlogHand%d", ++handSeq);
        if (taskSpawn(name, 55, 0, 5000, PF_FUNC(rlogHandTask), s) == ERROR) pf_close(s);
    }
    daemonId = 0;
    return 0;
}

extern "C" {

STATUS rlogInit(void) {
    if (daemonId) return OK;
    if (!ptyMade) {
        if (ptyDrv() != OK || ptyDevCreate((char*)ptyName, 1024, 1024) != OK) return ERROR;
        ptyMade = true;
    }
    if (!serveSem && !(serveSem = semBCreate(SEM_Q_FIFO, SEM_FULL))) return ERROR;
    daemonId = net::serverStart(rlogPort, 16, "tRlogind", 5000, PF_FUNC(rlogind), &listenFd);
    return daemonId ? OK : ERROR;
}

void rlogExit(void) {
    // The input task sees the connection end and gives the shell back.
    if (sessionActive && sessSock >= 0) pf_shutdown(sessSock, SHUT_RDWR);
}

}  // extern "C"
