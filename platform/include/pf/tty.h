// Terminals: the tty line discipline (tyLib) shared by the serial devices
// (ttyDrv, one per serial channel, "/tyCo/0" the console) and the
// pseudo-terminals (ptydrv.h). Input arrives at interrupt level through
// tyIRd; output leaves through tyITx, which the channel pulls at interrupt
// level after txStartup.
#pragma once

#include "pf/ios.h"
#include "pf/sem.h"
#include "pf/sio.h"
#include "pf/types.h"

// Terminal options (FIOSETOPTIONS / FIOGETOPTIONS).
#define OPT_RAW 0x00       // no option: bytes pass unchanged
#define OPT_ECHO 0x01      // echo input
#define OPT_CRMOD 0x02     // input CR becomes NL; output NL becomes CR NL
#define OPT_TANDEM 0x04    // XON/XOFF flow control (Ctrl-Q / Ctrl-S)
#define OPT_7_BIT 0x08     // strip input to 7 bits
#define OPT_MON_TRAP 0x10  // the monitor-trap character returns to the boot ROM
#define OPT_ABORT 0x20     // the abort character calls the abort routine
#define OPT_LINE 0x40      // line mode: erase, kill and end-of-file editing
#define OPT_TERMINAL (OPT_ECHO | OPT_CRMOD | OPT_TANDEM | OPT_7_BIT | OPT_MON_TRAP | OPT_ABORT | OPT_LINE)

#define S_tyLib_UNKNOWN_REQUEST (M_tyLib | 1)

// A byte ring between task level and interrupt level.
typedef struct {
    char* buf;
    int size;  // capacity + 1
    volatile int head;  // next byte to take
    volatile int tail;  // next free slot
} TY_RING;

// One terminal. Fields are the library's; drivers embed the record first in
// their own device record and hand it to the routines below.
typedef struct tyDev {
    DEV_HDR devHdr;       // I/O system device header
    TY_RING rdRing;       // input ready to be read (line mode: length-prefixed lines)
    TY_RING wrtRing;      // output waiting for the channel
    char* lnBuf;          // the line being edited (line mode)
    int lnSize;
    int lnLen;
    int lnLeft;           // bytes of the current line still to be read
    BOOL lnPending;       // lnBuf holds a line or piece that waits for room in rdRing
    BOOL lnEolAfter;      // a line end came while it waited: it follows the piece
    int options;
    SEM_ID rdSem;         // given when input arrives
    SEM_ID wrtSem;        // given when output room frees up
    SEM_ID rdMutex;       // serialises readers
    SEM_ID wrtMutex;      // serialises writers
    int rdData;           // bytes of complete input ready to be read
    FUNCPTR txStartup;    // txStartup(tyDev*): start pulling output
    volatile BOOL txStopped;  // XOFF received
    volatile BOOL xoffSent;   // XOFF sent: input was nearly full
    volatile BOOL sendXon;    // an XON/XOFF waits to go ahead of output
    volatile char flowChar;
    volatile BOOL canceled;   // FIOCANCEL: blocked readers and writers return
    int rdBufSize;
    int wrtBufSize;
    // Raw input with nowhere to go: a channel that can hold it back (set by
    // its driver) is asked to go on through rxResume once a reader makes room.
    FUNCPTR rxResume;         // rxResume(rxResumeArg)
    void* rxResumeArg;
    volatile BOOL rxHeld;     // the channel holds input back
} TY_DEV;

typedef TY_DEV* TY_DEV_ID;

// A serial device: the terminal over one serial channel.
typedef struct {
    TY_DEV tyDev;
    SIO_CHAN* pSioChan;
} TTY_DEV;

PF_BEGIN_DECLS

// Prepares a terminal (task level): buffers, semaphores, options 0.
STATUS tyDevInit(TY_DEV_ID dev, int rdBufSize, int wrtBufSize, FUNCPTR txStartup);
// Releases what tyDevInit took; the device must no longer be in use.
STATUS tyDevRemove(TY_DEV_ID dev);
// Reads up to n bytes (line mode: at most one line); blocks until input is
// there. 0 at end of file (the end-of-file character at the start of a line).
int tyRead(TY_DEV_ID dev, char* buf, int n);
// Writes n bytes, blocking while the output buffer is full. Returns n.
int tyWrite(TY_DEV_ID dev, char* buf, int n);
// FIONREAD, FIONWRITE, FIOFLUSH, FIOWFLUSH, FIORFLUSH, FIOSETOPTIONS,
// FIOGETOPTIONS, FIOISATTY, FIOCANCEL; others fail with S_tyLib_UNKNOWN_REQUEST.
STATUS tyIoctl(TY_DEV_ID dev, int request, int arg);
// Interrupt level: one received character.
STATUS tyIRd(TY_DEV_ID dev, char c);
// Interrupt level: the next character to send; ERROR when none.
STATUS tyITx(TY_DEV_ID dev, char* c);

// Special characters, the same for every terminal. A value of 255 (or any
// value that never arrives) disables one.
void tyAbortSet(char c);       // default Ctrl-C
void tyBackspaceSet(char c);   // default Ctrl-H (DEL erases too)
void tyDeleteLineSet(char c);  // default Ctrl-U
void tyEOFSet(char c);         // default Ctrl-D
void tyMonitorTrapSet(char c); // default Ctrl-X
// The routine the abort character calls, at interrupt level (the shell sets
// its restart here). NULL: none.
void tyAbortFuncSet(FUNCPTR func);
// What the monitor-trap character does, called in a task of its own;
// default: reboot(BOOT_NORMAL).
void tyMonitorTrapFuncSet(FUNCPTR func);

// The serial device driver: installs it once (0 or -1), then one device per
// channel. ttyDevCreate puts the channel in interrupt mode.
STATUS ttyDrv(void);
STATUS ttyDevCreate(char* name, SIO_CHAN* chan, int rdBufSize, int wrtBufSize);

PF_END_DECLS
