// The telnet server: the pseudo-terminal pool, the daemon of each service,
// the session's input and output tasks, the protocol parser with its option
// negotiation (BINARY, ECHO and SUPPRESS-GO-AHEAD agreed, all others
// refused), and the services that run a function per session.
#include "mgmt/ptelnetLib.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "pf/ios.h"
#include "pf/log.h"
#include "pf/net.h"
#include "pf/ptydrv.h"
#include "pf/task.h"
#include "pf/tty.h"

extern "C" {

// Joins TCP connections to pseudo-terminals taken from a pool that telnetInit builds once; until
// then no terminal is free and connections are refused. Each service has a daemon task that
// accepts a connection, reserves a terminal, calls the service's connect hook and starts two
// tasks. The output task copies the pty master to the socket; the input task runs socket bytes
// through the tnInput parser into the master. The input task also ends the session: it calls the
// disconnect hook, stops the output task, returns the terminal and frees the record. telnetCallAdd
// builds on the same hooks to run one function per session on the slave side.
int telnetTaskOptions = 1;
// Read at each spawn, for daemons and session tasks alike, so a change affects only tasks started
// later.
int telnetTaskStackSize = 5000;

}  // extern "C"

namespace {

constexpr UINT8 IAC = 255, DONT = 254, DO = 253, WONT = 252, WILL = 251, SB = 250;
constexpr UINT8 EL = 248, EC = 247, AYT = 246, IP = 244, BRK = 243, DM = 242, SE = 240;
constexpr int kBinary = 0, kEcho = 1, kSga = 3;
constexpr int kModeEcho = 0x6F;    // echo, CR-LF, flow control, 7 bit, abort, line editing
constexpr int kModeNoEcho = 0x6C;  // the same without echo and CR-LF
constexpr int kChunk = 512;

bool initialized;
// Devices really created, which may be fewer than telnetInit was asked for. Valid pool numbers are
// 0 to ptyCount - 1.
int ptyCount;
int* ptyFreeTable;  // 1 free, 0 in use

bool agreed(int option) { return option == kBinary || option == kEcho || option == kSga; }

// A negative socket drops the answer, so the parser and the option calls also work without a
// connection.
void sendBytes(int socket, const UINT8* b, int n) {
    if (socket >= 0) send(socket, b, (size_t)n, 0);
}

void sendOpt(int socket, UINT8 verb, int option) {
    UINT8 b[3] = {IAC, verb, (UINT8)option};
    sendBytes(socket, b, 3);
}

// Raw wins over echo: with raw set the echo flag has no effect until raw is cleared again. A
// negative terminal leaves the caller's flags as the only record of the mode.
void applyMode(int terminal, int raw, int echo) {
    if (terminal < 0) return;
    ioctl(terminal, FIOSETOPTIONS, raw ? OPT_RAW : echo ? kModeEcho : kModeNoEcho);
}

// Data bytes for the terminal, written in one piece before anything that
// changes how the terminal takes them.
struct Pending {
    UINT8 buf[kChunk];
    int n = 0;
    int fd;
    explicit Pending(int f) : fd(f) {}
    // Flushing before the store keeps n at or below kChunk, so input of any length passes through
    // the fixed buffer.
    void put(UINT8 c) {
        if (n == kChunk) flush();
        buf[n++] = c;
    }
    void flush() {
        // With a negative fd the bytes are discarded, yet n is still reset, so put goes on
        // working.
        if (n && fd >= 0) write(fd, buf, (size_t)n);
        n = 0;
    }
};

// A client's WILL / WONT / DO / DONT of option c.
void negotiate(TelnetSession* s, Pending& out, UINT8 verb, int c) {
    // WILL and WONT speak of the client's side and use the his table, DO and DONT of the server's
    // side and use mine. A first WILL for option 3 is answered DO and stored as 1; one for option
    // 24 is answered DONT and stays 0, so a repeat is refused again.
    bool client = verb == WILL || verb == WONT;
    bool on = verb == WILL || verb == DO;
    UINT8* table = client ? s->his : s->mine;
    // Answering a request for the present state could make both ends acknowledge each other
    // without end.
    if (table[c] == (on ? 1 : 0)) return;  // already so: no answer (RFC 1143)
    // Bytes received before the option change must reach the terminal under the old mode.
    out.flush();
    int outcome = on && agreed(c) ? 1 : 0;
    UINT8 yes = client ? DO : WILL, no = client ? DONT : WONT;
    sendOpt(s->socket, outcome ? yes : no, c);
    table[c] = (UINT8)outcome;
    if (c == kBinary || c == kEcho) setMode(s->terminal, &s->raw, &s->echo, c, outcome);
}

// Option change the server itself wants, on either table.
int doOpt(UINT8* table, UINT8 yes, UINT8 no, int* raw, int* echo, int option, int enable, int socket,
          int terminal, int force) {
    // Reduced to 0 or 1 because it is compared with table entries below.
    enable = enable ? 1 : 0;
    if (!force && table[option] == enable) return 0;
    int outcome = agreed(option) ? enable : 0;
    if (option == kBinary || option == kEcho) setMode(terminal, raw, echo, option, outcome);
    // The table is updated without waiting for the client, whose confirming reply then matches it
    // and gets no answer from negotiate. Force sends the verb even when nothing changes.
    if (outcome != table[option] || force) sendOpt(socket, outcome ? yes : no, option);
    table[option] = (UINT8)outcome;
    // 1 tells the caller that the wish was not met. Enabling option 24 unforced from 0 gives
    // outcome 0, sends nothing and returns 1; enabling option 3 from 0 sends the yes verb and
    // returns 0.
    return outcome != enable;
}

// One session's connection, terminal and tasks.
struct TnConn {
    // Once the input task is running it owns this record and frees it as its last act.
    TelnetSession p;
    TelnetDisconnFunc disconnect;
    // The id stored by the connect hook, handed back to the disconnect hook; 0 if the hook stored
    // none.
    int child;
    int outTask;  // 0 once the output task has ended (under the task lock)
    // Pool name without the M or S suffix, kept so that the terminal can be returned.
    char pty[32];
};

}  // namespace

extern "C" {

// Stores the flag, then applies both together. A null raw counts as 0 and a null echo as 1; an
// option other than BINARY or ECHO only reapplies the present mode.
int setMode(int terminal, int* raw, int* echo, int option, int value) {
    if (option == kBinary && raw) *raw = value;
    if (option == kEcho && echo) *echo = value;
    applyMode(terminal, raw ? *raw : 0, echo ? *echo : 1);
    return 0;
}

// The server's own side: announces WILL or WONT. The mask limits the table index to 0..255.
int localDoOpt(UINT8* myOptions, int* raw, int* echo, int option, int enable, int socket, int terminal, int force) {
    return doOpt(myOptions, WILL, WONT, raw, echo, option & 0xFF, enable, socket, terminal, force);
}

// The client's side: asks it with DO or DONT.
int remDoOpt(UINT8* hisOptions, int* raw, int* echo, int option, int enable, int socket, int terminal, int force) {
    return doOpt(hisOptions, DO, DONT, raw, echo, option & 0xFF, enable, socket, terminal, force);
}

void tnSessionInit(TelnetSession* s, int socket, int terminal, int master) {
    // Zero means parser state 0 and all options off on both tables. Only the record is set here;
    // the terminal's mode is left alone until setMode runs.
    memset(s, 0, sizeof *s);
    s->raw = 0;
    s->echo = 1;
    s->socket = socket;
    s->terminal = terminal;
    s->master = master;
}

// The parser state lives in the session, so a command or a CR LF pair may be split between two
// calls. Data is flushed before returning, so nothing waits for the next packet.
void tnInput(TelnetSession* s, const UINT8* buf, int n) {
    Pending out(s->master);
    for (int k = 0; k < n; k++) {
        UINT8 c = buf[k];
        switch (s->state) {
        case 2:  // after a carriage return: CR LF and CR NUL are one CR
            s->state = 0;
            // Any other byte falls through as ordinary input with the state already 0, so an IAC
            // right after a CR still starts a command.
            if (c == 0 || c == 10) break;
            [[fallthrough]];
        case 0:
            if (c == IAC) {
                s->state = 1;
            } else {
                out.put(c);
                // The CR is passed on at once and only its follower is judged: "a CR LF b" arrives
                // as a, CR, b. With the server's BINARY on, the follower is data and is kept.
                if (c == 13 && !s->mine[kBinary]) s->state = 2;
            }
            break;
        case 1:
            // Most commands are a single byte, so state 0 is the default; those that need more
            // input set another state below.
            s->state = 0;
            switch (c) {
            case BRK:
            case IP: logMsg("telnetInTask: interrupt\n"); break;
            case AYT:
                // Input typed before the query goes to the terminal before the answer is sent.
                out.flush();
                sendBytes(s->socket, reinterpret_cast<const UINT8*>("\r\n[yes]\r\n"), 9);
                break;
            // Erase character and erase line become backspace and Ctrl-U, the usual editing keys
            // of a terminal line.
            case EC: out.put(8); break;
            case EL: out.put(21); break;
            case SB: s->state = 3; break;
            case WILL: s->state = 5; break;
            case WONT: s->state = 6; break;
            case DO: s->state = 7; break;
            case DONT: s->state = 8; break;
            // A doubled IAC stands for one data byte 255, the reverse of what telnetOutTask does.
            case IAC: out.put(IAC); break;
            default: break;  // DM, NOP, GA and others
            }
            break;
        case 3:
            // Subnegotiation contents are skipped, since no agreed option uses them.
            if (c == IAC) s->state = 4;
            break;
        // Only IAC SE ends the skipping; an escaped IAC IAC inside returns to state 3.
        case 4: s->state = c == SE ? 0 : 3; break;
        case 5:
        case 6:
        case 7:
        case 8: {
            // The order must match states 5 to 8 set above: state 7 gives index 2, which is DO.
            static const UINT8 verbs[] = {WILL, WONT, DO, DONT};
            UINT8 verb = verbs[s->state - 5];
            s->state = 0;
            negotiate(s, out, verb, c);
            break;
        }
        default:
            fprintf(stderr, "telnetd: invalid state = %d\n", s->state);
            break;
        }
    }
    out.flush();
    (void)DM;
}

int telnetInit(int n) {
    if (initialized) {
        fprintf(stderr, "telnetInit: already initialized.\n");
        return -1;
    }
    if (ptyDrv() != OK) {
        fprintf(stderr, "telnetInit: unable to initialize pty driver.\n");
        return -1;
    }
    if (n < 0) n = 0;
    // At least one entry is requested because calloc of zero may return null, which would look
    // like a failure here.
    ptyFreeTable = static_cast<int*>(calloc((size_t)(n ? n : 1), sizeof(int)));
    if (!ptyFreeTable) return -1;
    for (int k = 0; k < n; k++) {
        char name[32];
        snprintf(name, sizeof name, "%s%d.", TELNET_PTY_NAME, k);
        if (ptyDevCreate(name, TELNET_PTY_BUF, TELNET_PTY_BUF) != OK) {
            fprintf(stderr, "telnetInit: unable to create pty device %d.\n", k);
            // A failure part way keeps the earlier devices: if number 3 fails, the pool holds 0 to
            // 2 and the call still returns 0.
            break;
        }
        ptyFreeTable[k] = 1;
        ptyCount = k + 1;
    }
    initialized = true;
    return 0;
}

int telnetPtyAlloc(char* name) {
    int found = -1;
    // Several daemons share the pool; the lock makes finding and marking a slot one step, so no
    // two sessions get the same terminal.
    taskLock();
    for (int k = 0; k < ptyCount && found < 0; k++) {
        if (ptyFreeTable[k]) {
            ptyFreeTable[k] = 0;
            found = k;
        }
    }
    taskUnlock();
    if (found < 0) return -1;
    // The caller's buffer must hold 32 bytes.
    snprintf(name, 32, "%s%d.", TELNET_PTY_NAME, found);
    return 0;
}

int telnetPtyFree(char* name) {
    size_t pre = strlen(TELNET_PTY_NAME);
    if (!name || strncmp(name, TELNET_PTY_NAME, pre) != 0) return -1;
    // atoi stops at the dot that ends the name, so a tail of "3." gives slot 3.
    int k = atoi(name + pre);
    if (k < 0 || k >= ptyCount) return -1;
    taskLock();
    ptyFreeTable[k] = 1;
    taskUnlock();
    return 0;
}

int telnetdExit(int socket) {
    send(socket, "\n", 1, 0);
    // Shut down but not closed: the input task's recv then returns, and that task closes the
    // socket with the rest of the session.
    return shutdown(socket, SHUT_RDWR);
}

// Terminal to connection, 0xFF sent as IAC IAC.
int telnetOutTask(int arg) {
    TnConn* c = reinterpret_cast<TnConn*>(static_cast<intptr_t>(arg));
    // Twice the input size covers the worst case, 512 bytes of 0xFF becoming 1024.
    UINT8 in[kChunk], out[2 * kChunk];
    for (;;) {
        int n = (int)read(c->p.master, in, sizeof in);
        if (n < 1) break;
        int o = 0;
        for (int k = 0; k < n; k++) {
            out[o++] = in[k];
            if (in[k] == IAC) out[o++] = IAC;
        }
        // A short or failed send counts as a lost connection.
        if (send(c->p.socket, out, (size_t)o, 0) != o) break;
    }
    // Ended on its own (a dropped client): the input task must not delete
    // this id, which another task may have by then.
    taskLock();
    c->outTask = 0;
    taskUnlock();
    return 0;
}

int telnetInTask(int arg) {
    TnConn* c = reinterpret_cast<TnConn*>(static_cast<intptr_t>(arg));
    int on = 1;
    // Lets a silently vanished client be noticed in time, so recv fails and the session is cleaned
    // up.
    setsockopt(c->p.socket, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    setMode(c->p.terminal, &c->p.raw, &c->p.echo, kEcho, 1);
    sendOpt(c->p.socket, WILL, kEcho);
    // Recorded as on already, so the client's DO ECHO needs no further answer.
    c->p.mine[kEcho] = 1;
    // Reaches the slave side as if the user had pressed Enter.
    write(c->p.master, "\n", 1);
    UINT8 buf[kChunk];
    for (;;) {
        int n = (int)recv(c->p.socket, buf, sizeof buf, 0);
        if (n < 1) break;
        tnInput(&c->p, buf, n);
    }
    // Called while the terminal is still open, so the service can detach its task from it first.
    if (c->disconnect) c->disconnect(c->child);
    char name[64] = {};
    if (ioctl(c->p.terminal, FIOGETNAME, (int)(intptr_t)name) != OK) logMsg("Can't get pty name\n");
    taskLock();
    // Under the lock the id is either 0 or a task that has not finished, so taskDelete cannot hit
    // a reused id. The task must be gone before its descriptors and record are released.
    int out = c->outTask;
    c->outTask = 0;
    if (out) taskDelete(out);
    taskUnlock();
    telnetPtyFree(c->pty);
    close(c->p.socket);
    close(c->p.terminal);
    close(c->p.master);
    free(c);
    return 0;
}

namespace {

void refuse(int s, const char* text) { send(s, text, strlen(text), 0); }

// Owned by the daemon, which frees it on exit; telnetServiceAdd frees it only when the spawn
// fails.
struct Service {
    char name[32];
    int port;
    TelnetConnFunc connect;
    int argument;
    TelnetDisconnFunc disconnect;
};

// One accepted connection: terminal, service, session tasks; false when the
// session could not be set up (the caller closes the socket).
bool startSession(const Service* sv, int s, int priority) {
    char pty[32];
    if (telnetPtyAlloc(pty) != 0) {
        fprintf(stderr, "telnetd: pty device allocation failed.\n");
        refuse(s, "\r\nSorry, trouble to establish connection.\r\n");
        return false;
    }
    char mName[40], sName[40];
    snprintf(mName, sizeof mName, "%sM", pty);
    snprintf(sName, sizeof sName, "%sS", pty);
    int master = open(mName, O_RDWR, 0);
    // Tried only after the master opened, so a negative slave covers both failures and the message
    // picks the name by master.
    int slave = master >= 0 ? open(sName, O_RDWR, 0) : -1;
    if (slave < 0) {
        fprintf(stderr, "telnetd: error opening %s\n", master < 0 ? mName : sName);
        refuse(s, "\r\nSorry, trouble to establish connection.\r\n");
        if (master >= 0) close(master);
        telnetPtyFree(pty);
        return false;
    }
    // Sets a known mode and drops bytes left over from the terminal's previous session.
    ioctl(slave, FIOSETOPTIONS, OPT_TERMINAL);
    ioctl(slave, FIOFLUSH, 0);
    ioctl(master, FIOFLUSH, 0);
    TnConn* c = static_cast<TnConn*>(calloc(1, sizeof(TnConn)));
    int child = 0;
    char message[TELNET_MSG_MAX + 1] = {};
    bool ok = c != nullptr;
    // The hook gets the slave side and may store a child id and a text for the client. A service
    // without a hook goes straight to the setup branch.
    if (ok && sv->connect && sv->connect(sv->argument, slave, s, &child, message) != 0) {
        fprintf(stderr, "telnetd: shell connect fault: %s\n", message);
        refuse(s, message);
        ok = false;
    } else if (ok) {
        // The record must be complete before either task starts, since both use it at once.
        tnSessionInit(&c->p, s, slave, master);
        c->disconnect = sv->disconnect;
        c->child = child;
        snprintf(c->pty, sizeof c->pty, "%s", pty);
        int num = atoi(pty + strlen(TELNET_PTY_NAME));
        char tname[48];
        snprintf(tname, sizeof tname, "tTnetO%s%d", sv->name, num);
        // Its id is stored before it can run (and end, clearing it).
        taskLock();
        c->outTask = taskSpawn(tname, priority, telnetTaskOptions, telnetTaskStackSize, PF_FUNC(telnetOutTask),
                               (int)(intptr_t)c);
        taskUnlock();
        int inTask = ERROR;
        if (c->outTask != ERROR) {
            snprintf(tname, sizeof tname, "tTnetI%s%d", sv->name, num);
            inTask = taskSpawn(tname, priority, telnetTaskOptions, telnetTaskStackSize, PF_FUNC(telnetInTask),
                               (int)(intptr_t)c);
        }
        // Covers both spawns: if the output task failed, the input task was never tried and tname
        // still holds the output task's name.
        if (inTask == ERROR) {
            fprintf(stderr, "telnetd: error spawning %s child - status = 0x%x\n", tname, errno);
            taskLock();
            // 0 means the output task has already ended and needs no deletion.
            if (c->outTask != ERROR && c->outTask != 0) taskDelete(c->outTask);
            taskUnlock();
            // Undoes the connect hook's work, as no input task exists to do so later.
            if (sv->disconnect) sv->disconnect(child);
            ok = false;
        }
        // From here the input task owns the record, the terminal and the socket.
        if (ok) return true;
    }
    free(c);
    telnetPtyFree(pty);
    close(slave);
    close(master);
    return false;
}

int telnetd(int arg) {
    Service* sv = reinterpret_cast<Service*>(static_cast<intptr_t>(arg));
    int priority = 0;
    // The daemon's own priority, passed on to the session tasks.
    taskPriorityGet(0, &priority);
    int ls = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons((uint16_t)sv->port);
    int on = 1;
    if (ls >= 0) setsockopt(ls, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (ls < 0 || bind(ls, (sockaddr*)&a, sizeof a) != 0 || listen(ls, 1) != 0) {
        fprintf(stderr, "telnetd: port %d (host port %d) bind failed: %s\n", sv->port, netHostPort(sv->port),
                strerror(errno));
        if (ls >= 0) close(ls);
        free(sv);
        return -1;
    }
    for (;;) {
        int s = accept(ls, nullptr, nullptr);
        if (s < 0) {
            fprintf(stderr, "telnetd: port %d accept failed - status = 0x%x\n", sv->port, errno);
            // With the listening socket gone, retrying is pointless; after other errors the daemon
            // waits a tick and goes on.
            if (errno == EBADF) break;
            taskDelay(1);
            continue;
        }
        // On success the socket belongs to the session and must stay open here.
        if (!startSession(sv, s, priority)) close(s);
    }
    close(ls);
    free(sv);
    return 0;
}

}  // namespace

// Returns once the daemon is spawned. The port is bound later in that task, so 0 does not yet mean
// that the service is listening.
int telnetServiceAdd(char* name, int port, int priority, TelnetConnFunc connect, int argument,
                     TelnetDisconnFunc disconnect) {
    Service* sv = static_cast<Service*>(calloc(1, sizeof(Service)));
    if (!sv) return -1;
    snprintf(sv->name, sizeof sv->name, "%s", name ? name : "");
    sv->port = port;
    sv->connect = connect;
    sv->argument = argument;
    sv->disconnect = disconnect;
    char tname[48];
    snprintf(tname, sizeof tname, "tTnet%sd", sv->name);
    if (taskSpawn(tname, priority, telnetTaskOptions, telnetTaskStackSize, PF_FUNC(telnetd), (int)(intptr_t)sv) ==
        ERROR) {
        fprintf(stderr, "telnetServiceAdd: unable to spawn demon to service port %d.\n", port);
        free(sv);
        return -1;
    }
    return 0;
}

namespace {

// The system keeps a separate value per task, so one session's end does not affect the others.
int telnetConnected;  // task variable of each telnetCallAdd session task

}  // namespace

int telnetCallMain(int entry, int argument, int terminal, int socket) {
    if (taskVarAdd(0, &telnetConnected) != OK) logMsg("can't add task variable\n");
    telnetConnected = 1;
    // Standard input, output and error of this task alone are sent to the session's terminal.
    for (int k = 0; k < 3; k++) ioTaskStdSet(0, k, terminal);
    reinterpret_cast<int (*)(int)>(entry)(argument);
    // Still 1 when the function returned with the client connected. The shutdown wakes the input
    // task, whose disconnect hook clears this flag; waiting for that keeps the task's id valid
    // until then.
    if (telnetConnected) {
        // Returned by itself: end the session and wait until it has ended.
        telnetdExit(socket);
        while (telnetConnected) taskDelay(1);
    }
    return 0;
}

// Connect hook of telnetCallAdd services. The task is named after the record and the terminal
// number, or 0 if the terminal's name cannot be read.
int telnetCallConn(int record, int terminal, int socket, int* childTask, char* message) {
    TelnetCallRec* r = reinterpret_cast<TelnetCallRec*>(static_cast<intptr_t>(record));
    char pty[64] = {};
    int num = 0;
    if (ioctl(terminal, FIOGETNAME, (int)(intptr_t)pty) == OK && strncmp(pty, TELNET_PTY_NAME, 11) == 0)
        num = atoi(pty + strlen(TELNET_PTY_NAME));
    char name[48];
    snprintf(name, sizeof name, "t%s%d", r->name, num);
    int tid = taskSpawn(name, r->priority, r->options, r->stackSize, PF_FUNC(telnetCallMain),
                        (int)(intptr_t)r->entry, r->argument, terminal, socket);
    if (tid == ERROR) {
        fprintf(stderr, "telnetCallConn: task %s spawn error\n", name);
        // startSession sends this text to the client before the socket is closed.
        if (message) snprintf(message, TELNET_MSG_MAX, "\r\nSorry, trouble to establish connection.\r\n");
        return -1;
    }
    if (childTask) *childTask = tid;
    return 0;
}

void telnetCallDisconn(int task) {
    // The session task may have ended already, and then there is nothing to detach.
    if (taskIdVerify(task) != OK) return;
    // Releases the wait loop in telnetCallMain.
    taskVarSet(task, &telnetConnected, 0);
    // Takes the task's standard streams off the terminal that the input task is about to close.
    for (int k = 0; k < 3; k++) ioTaskStdSet(task, k, 50);
}

int telnetCallAdd(char* name, int port, FUNCPTR entry, int argument, int priority, int options, int stack) {
    // Must outlive this call: the connect hook reads it for each new session.
    TelnetCallRec* r = static_cast<TelnetCallRec*>(calloc(1, sizeof(TelnetCallRec)));
    if (!r) return -1;
    r->priority = priority;
    r->options = options;
    r->stackSize = stack;
    r->entry = entry;
    r->argument = argument;
    snprintf(r->name, sizeof r->name, "%s", name ? name : "");
    // The daemon and its session tasks run at one number below the function's: with 100 given they
    // get 99 and the function 100.
    return telnetServiceAdd(r->name, port, priority - 1, telnetCallConn, (int)(intptr_t)r, telnetCallDisconn);
}

}  // extern "C"
