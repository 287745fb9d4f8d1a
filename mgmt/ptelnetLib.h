// The telnet server: services on TCP ports of their own over a pool of
// pseudo-terminals "/pty/telnet%d." ("M" master, "S" slave). Each session
// has an output task copying the terminal to the connection (0xFF doubled,
// RFC 854) and an input task that runs the telnet protocol parser and
// writes what the client types into the terminal.
#pragma once

#include "pf/types.h"

#define TELNET_PTY_NAME "/pty/telnet"
#define TELNET_PTY_BUF 1024
#define TELNET_MSG_MAX 80

// A service's connect routine: attaches something to the slave terminal of
// a new session; 0, or non-zero to refuse with a text for the client in
// message (TELNET_MSG_MAX bytes). It may store a task id in *childTask.
typedef int (*TelnetConnFunc)(int argument, int terminal, int socket, int* childTask, char* message);
// Called with that task id when the session ends.
typedef void (*TelnetDisconnFunc)(int childTask);

// A service run as a task per session by telnetCallAdd.
typedef struct TelnetCallRec {
    int priority;
    int options;
    int stackSize;
    FUNCPTR entry;
    int argument;
    char name[32];
} TelnetCallRec;

// The parser's state of one session: the option tables of both sides
// (1 = enabled), the terminal mode flags and where the parser stands.
typedef struct TelnetSession {
    UINT8 mine[256];
    UINT8 his[256];
    int raw;
    int echo;
    int state;
    int socket;
    int terminal;  // the slave side, whose mode the options set
    int master;    // where the client's bytes go
} TelnetSession;

PF_BEGIN_DECLS

extern int telnetTaskOptions;
extern int telnetTaskStackSize;

// Installs the pseudo-terminal driver and n terminals. 0 or -1.
int telnetInit(int n);
int telnetServiceAdd(char* name, int port, int priority, TelnetConnFunc connect, int argument,
                     TelnetDisconnFunc disconnect);
int telnetCallAdd(char* name, int port, FUNCPTR entry, int argument, int priority, int options, int stack);
int telnetCallConn(int record, int terminal, int socket, int* childTask, char* message);
int telnetCallMain(int entry, int argument, int terminal, int socket);
void telnetCallDisconn(int task);
// The first free terminal's base name into name (32 bytes); -1 when none.
int telnetPtyAlloc(char* name);
int telnetPtyFree(char* name);
// Ends a session: "\n" and both directions shut down. The shell's logout.
int telnetdExit(int socket);

// The session's parser start (both tables clear, raw 0, echo 1) and its
// handling of n bytes from the client (kept across calls). Data goes to
// the master side; answers to the socket.
void tnSessionInit(TelnetSession* s, int socket, int terminal, int master);
void tnInput(TelnetSession* s, const UINT8* buf, int n);
// Option routines (see the protocol's rules in ptelnetLib.cpp).
int setMode(int terminal, int* raw, int* echo, int option, int value);
int localDoOpt(UINT8* myOptions, int* raw, int* echo, int option, int enable, int socket, int terminal, int force);
int remDoOpt(UINT8* hisOptions, int* raw, int* echo, int option, int enable, int socket, int terminal, int force);

PF_END_DECLS
