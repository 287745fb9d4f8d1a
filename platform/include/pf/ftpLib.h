// FTP: the server of the router (TCP port 21) over the I/O system's files,
// and the client routines that the remote file device uses.
#pragma once

#include "pf/types.h"

// Reply classes of ftpCommand and ftpReplyGet.
#define FTP_PRELIM 1
#define FTP_COMPLETE 2
#define FTP_CONTINUE 3
#define FTP_TRANSIENT 4
#define FTP_ERROR 5

PF_BEGIN_DECLS

// Starts the server: the daemon "tFtpdTask" accepts on port 21 and runs each
// session in a task "tFtpdServ%d" with stackSize bytes of stack (0: 10000).
// A session logs in with USER and PASS, checked by loginRtn(user, pass)
// (the login library's loginUserVerify); without a routine no one can log
// in. Names of files and directories are those of the I/O system. 0, or -1
// when the port cannot be had or the server runs.
STATUS ftpdInit(FUNCPTR loginRtn, int stackSize);
// Settings of the server. A session that sends no command for
// ftpdIdleTimeout seconds is told "421" and closed (0: never). At most
// ftpdMaxSessions sessions run at once; a client beyond them is refused with
// "421" at once. A session starts in the default path when it can be read,
// else in the root, which lists the devices.
extern int ftpdIdleTimeout;
extern int ftpdMaxSessions;
// Stops the daemon and ends every session. 0.
STATUS ftpdDelete(void);

// Client. Connects to the FTP server of host (a name of the host table or a
// dotted address) and reads its greeting: the control socket, or -1.
int ftpHookup(char* host);
// Logs in; 0, or -1 (the control socket is left open).
STATUS ftpLogin(int ctrlSock, char* user, char* passwd, char* account);
// Sends a command (printf format, at most six arguments) and waits for the
// reply: its class (FTP_COMPLETE, ...), or -1 when the connection broke.
int ftpCommand(int ctrlSock, char* fmt, int a1, int a2, int a3, int a4, int a5, int a6);
// Waits for one reply (its lines are consumed): its class, or -1.
int ftpReplyGet(int ctrlSock, BOOL expectEof);
// Opens a passive data connection: the data socket, or -1.
int ftpDataConnInitPassive(int ctrlSock);
// Connects, logs in, changes to dirname (unless NULL or empty), opens a
// passive data connection and sends cmd (a format with filename as its
// argument). 0 with both sockets, or -1 with every socket closed.
STATUS ftpXfer(char* host, char* user, char* passwd, char* acct, char* cmd, char* dirname,
               char* filename, int* pCtrlSock, int* pDataSock);

PF_END_DECLS
