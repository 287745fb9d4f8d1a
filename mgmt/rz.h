// ZMODEM: the operator's `rz`, which receives files from a terminal program
// over its standard input and output, with the line and frame layers that
// `sz` shares. Image containers (".bin", ".cfg") are held in memory and
// handed to the image loader at the end; other files are written where the
// sender names them, inside /ffs or /nvfs only.
#pragma once

#include "pf/types.h"

// Frame types.
#define ZRQINIT 0
#define ZRINIT 1
#define ZSINIT 2
#define ZACK 3
#define ZFILE 4
#define ZSKIP 5
#define ZNAK 6
#define ZABORT 7
#define ZFIN 8
#define ZRPOS 9
#define ZDATA 10
#define ZEOF 11
#define ZFERR 12
#define ZCRC 13
#define ZCHALLENGE 14
#define ZCOMPL 15
#define ZCAN 16
#define ZFREECNT 17
#define ZCOMMAND 18
#define ZSTDERR 19

#define ZM_TIMEOUT (-2)
#define ZM_ERROR (-1)

// The line the transfer runs over: reads of at most max bytes within ticks
// (0 when nothing came, -1 on an error), writes of whole buffers, and the
// count of bytes not yet sent (0 when unknown).
typedef struct ZmLine {
    int (*read)(void* arg, UINT8* buf, int max, int ticks);
    void (*write)(void* arg, const UINT8* buf, int n);
    int (*pending)(void* arg);
    void* arg;
} ZmLine;

PF_BEGIN_DECLS

extern int Verbose;
extern int zmOverrideLockout;
extern int zmExitCode;

// Shell command: receives files on the caller's terminal; the transfer
// result (0, or a negative code).
int rz(void);
// The same over the given line (for tests and the fuzzing harness); the
// service-port rule is the caller's.
int rzLine(const ZmLine* line, int onServicePort);
// Shell command: sends the file name (a ".cfg" name: the configuration
// backup, written below /nvfs, sent and removed); the transfer result, or
// -1 without a name. On the service port only, unless zmOverrideLockout.
int sz(char* name);
int szLine(const ZmLine* line, const char* name);
// Starts a transfer for "rz" or "sz": 0, -5 (sz away from the service port)
// or -6 (no message file).
int zmInit(const char* name);

// Where a received file named name (as the sender gives it) is written:
// below the current directory or an absolute path, on /ffs or /nvfs, no
// ".." component. 0 and the full path (256 bytes), or -1.
int zmPathResolve(const char* name, char* full);

PF_END_DECLS
