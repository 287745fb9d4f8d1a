// The tty line discipline: input editing, echo, CR/NL mapping, XON/XOFF,
// the abort and monitor-trap characters, and the byte rings between task
// level (tyRead, tyWrite) and interrupt level (tyIRd, tyITx).
//
// Line mode keeps the line being typed in lnBuf; a finished line (new line
// or end-of-file character) moves into the read ring as a record of a 2-byte
// length and its bytes, so a reader gets at most one line per read and an
// empty record is the end of file. In raw mode the ring holds plain bytes.
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "pf/intr.h"
#include "pf/reboot.h"
#include "pf/task.h"
#include "pf/tty.h"

extern "C" int tyTrapTask(int);

namespace {

constexpr char XON = 0x11;
constexpr char XOFF = 0x13;

// Special characters, shared by all terminals (255 never matches: disabled).
volatile unsigned char abortChar = 0x03;
volatile unsigned char backspaceChar = 0x08;
volatile unsigned char deleteLineChar = 0x15;
volatile unsigned char eofChar = 0x04;
volatile unsigned char trapChar = 0x18;
FUNCPTR abortFunc = nullptr;
FUNCPTR trapFunc = nullptr;

// The monitor trap runs in a task: what it calls may block.
SEM_ID trapSem = nullptr;
int trapTask = 0;


// Rings: callers hold the interrupt lock where task and interrupt level
// share one.
bool ringInit(TY_RING* r, int capacity) {
    r->buf = (char*)malloc(capacity + 1);
    r->size = capacity + 1;
    r->head = 0;
    r->tail = 0;
    return r->buf != nullptr;
}
int ringCount(const TY_RING* r) { return (r->tail - r->head + r->size) % r->size; }
int ringFree(const TY_RING* r) { return r->size - 1 - ringCount(r); }
bool ringPut(TY_RING* r, char c) {
    int next = (r->tail + 1) % r->size;
    if (next == r->head) return false;
    r->buf[r->tail] = c;
    r->tail = next;
    return true;
}
bool ringGet(TY_RING* r, char* c) {
    if (r->head == r->tail) return false;
    *c = r->buf[r->head];
    r->head = (r->head + 1) % r->size;
    return true;
}
void ringFlush(TY_RING* r) {
    r->head = 0;
    r->tail = 0;
}

void startTx(TY_DEV* dev) {
    if (dev->txStartup) dev->txStartup(dev);
}

// Interrupt lock held. Output of echoed input: dropped when no room.
void echoChar(TY_DEV* dev, char c) {
    if (c == '\n' && (dev->options & OPT_CRMOD)) ringPut(&dev->wrtRing, '\r');
    ringPut(&dev->wrtRing, c);
}

void echoErase(TY_DEV* dev) {
    echoChar(dev, '\b');
    echoChar(dev, ' ');
    echoChar(dev, '\b');
}

void queueFlowChar(TY_DEV* dev, char c) {
    dev->flowChar = c;
    dev->sendXon = TRUE;
}

// Interrupt lock held: input nearly full asks the other side to pause.
void checkInputRoom(TY_DEV* dev) {
    if ((dev->options & OPT_TANDEM) && !dev->xoffSent && ringFree(&dev->rdRing) < dev->rdBufSize / 8 + 2) {
        dev->xoffSent = TRUE;
        queueFlowChar(dev, XOFF);
    }
}

// Interrupt lock held: moves the edited line into the read ring.
bool commitLine(TY_DEV* dev) {
    if (ringFree(&dev->rdRing) < dev->lnLen + 2) return false;
    ringPut(&dev->rdRing, (char)(dev->lnLen & 0xff));
    ringPut(&dev->rdRing, (char)(dev->lnLen >> 8));
    for (int k = 0; k < dev->lnLen; k++) ringPut(&dev->rdRing, dev->lnBuf[k]);
    dev->rdData += dev->lnLen;
    dev->lnLen = 0;
    return true;
}

// Interrupt lock held: passes on a line or piece that waited for room, and
// the line end that came meanwhile. True when something was passed on.
bool retryPending(TY_DEV* dev) {
    bool any = false;
    while (dev->lnPending && commitLine(dev)) {
        any = true;
        dev->lnPending = FALSE;
        if (dev->lnEolAfter) {
            dev->lnEolAfter = FALSE;
            dev->lnBuf[0] = '\n';
            dev->lnLen = 1;
            dev->lnPending = TRUE;
        }
    }
    return any;
}

void flushRead(TY_DEV* dev) {
    int key = intLock();
    ringFlush(&dev->rdRing);
    dev->lnPending = FALSE;
    dev->lnEolAfter = FALSE;
    dev->lnLen = 0;
    dev->lnLeft = 0;
    dev->rdData = 0;
    if (dev->xoffSent) {
        dev->xoffSent = FALSE;
        queueFlowChar(dev, XON);
    }
    intUnlock(key);
}

void flushWrite(TY_DEV* dev) {
    int key = intLock();
    ringFlush(&dev->wrtRing);
    intUnlock(key);
    semGive(dev->wrtSem);
}

}  // namespace

extern "C" int tyTrapTask(int) {
    for (;;) {
        semTake(trapSem, WAIT_FOREVER);
        if (trapFunc) trapFunc();
        else reboot(BOOT_NORMAL);
    }
}

extern "C" {

STATUS tyDevInit(TY_DEV_ID dev, int rdBufSize, int wrtBufSize, FUNCPTR txStartup) {
    if (!dev || rdBufSize < 4 || wrtBufSize < 4) {
        errno = EINVAL;
        return ERROR;
    }
    memset(dev, 0, sizeof *dev);
    dev->rdBufSize = rdBufSize;
    dev->wrtBufSize = wrtBufSize;
    dev->txStartup = txStartup;
    dev->lnSize = rdBufSize;
    dev->lnBuf = (char*)malloc(rdBufSize);
    if (!dev->lnBuf || !ringInit(&dev->rdRing, 4 * (rdBufSize + 2)) || !ringInit(&dev->wrtRing, wrtBufSize)) {
        tyDevRemove(dev);
        errno = ENOMEM;
        return ERROR;
    }
    dev->rdSem = semBCreate(SEM_Q_FIFO, SEM_EMPTY);
    dev->wrtSem = semBCreate(SEM_Q_FIFO, SEM_EMPTY);
    dev->rdMutex = semMCreate(SEM_Q_PRIORITY | SEM_INVERSION_SAFE | SEM_DELETE_SAFE);
    dev->wrtMutex = semMCreate(SEM_Q_PRIORITY | SEM_INVERSION_SAFE | SEM_DELETE_SAFE);
    if (!dev->rdSem || !dev->wrtSem || !dev->rdMutex || !dev->wrtMutex) {
        tyDevRemove(dev);
        return ERROR;
    }
    if (!trapSem) trapSem = semBCreate(SEM_Q_FIFO, SEM_EMPTY);
    if (trapSem && (trapTask == 0 || taskIdVerify(trapTask) != OK))
        trapTask = taskSpawn("tTyTrap", 1, 0, 8192, PF_FUNC(tyTrapTask));
    return OK;
}

STATUS tyDevRemove(TY_DEV_ID dev) {
    if (!dev) return ERROR;
    if (dev->rdSem) semDelete(dev->rdSem);
    if (dev->wrtSem) semDelete(dev->wrtSem);
    if (dev->rdMutex) semDelete(dev->rdMutex);
    if (dev->wrtMutex) semDelete(dev->wrtMutex);
    free(dev->rdRing.buf);
    free(dev->wrtRing.buf);
    free(dev->lnBuf);
    dev->rdSem = dev->wrtSem = dev->rdMutex = dev->wrtMutex = nullptr;
    dev->rdRing.buf = dev->wrtRing.buf = dev->lnBuf = nullptr;
    return OK;
}

int tyRead(TY_DEV_ID dev, char* buf, int n) {
    if (n <= 0) return 0;
    if (semTake(dev->rdMutex, WAIT_FOREVER) != OK) return ERROR;
    int got = 0;
    for (;;) {
        int key = intLock();
        if (dev->canceled) {
            dev->canceled = FALSE;
            intUnlock(key);
            semGive(dev->rdMutex);
            errno = EINTR;
            return ERROR;
        }
        bool line = (dev->options & OPT_LINE) != 0;
        if (line) {
            retryPending(dev);
            if (dev->lnLeft == 0 && ringCount(&dev->rdRing) >= 2) {
                char lo = 0, hi = 0;
                ringGet(&dev->rdRing, &lo);
                ringGet(&dev->rdRing, &hi);
                dev->lnLeft = (unsigned char)lo | (unsigned char)hi << 8;
                if (dev->lnLeft == 0) {  // end of file
                    intUnlock(key);
                    break;
                }
            }
            while (got < n && dev->lnLeft > 0 && ringGet(&dev->rdRing, &buf[got])) {
                got++;
                dev->lnLeft--;
                dev->rdData--;
            }
        } else {
            while (got < n && ringGet(&dev->rdRing, &buf[got])) {
                got++;
                dev->rdData--;
            }
        }
        bool resume = dev->xoffSent && ringFree(&dev->rdRing) > dev->rdBufSize / 2;
        if (resume) {
            dev->xoffSent = FALSE;
            queueFlowChar(dev, XON);
        }
        bool receive = dev->rxHeld && ringFree(&dev->rdRing) > dev->rdBufSize / 4;
        if (receive) dev->rxHeld = FALSE;
        intUnlock(key);
        if (resume) startTx(dev);
        if (receive) dev->rxResume(dev->rxResumeArg);
        if (got > 0) break;
        semTake(dev->rdSem, WAIT_FOREVER);
    }
    semGive(dev->rdMutex);
    return got;
}

int tyWrite(TY_DEV_ID dev, char* buf, int n) {
    if (n <= 0) return 0;
    if (semTake(dev->wrtMutex, WAIT_FOREVER) != OK) return ERROR;
    int done = 0;
    while (done < n) {
        int key = intLock();
        if (dev->canceled) {
            dev->canceled = FALSE;
            intUnlock(key);
            semGive(dev->wrtMutex);
            errno = EINTR;
            return done > 0 ? done : ERROR;
        }
        while (done < n) {
            char c = buf[done];
            int need = c == '\n' && (dev->options & OPT_CRMOD) ? 2 : 1;
            if (ringFree(&dev->wrtRing) < need) break;
            if (need == 2) ringPut(&dev->wrtRing, '\r');
            ringPut(&dev->wrtRing, c);
            done++;
        }
        intUnlock(key);
        startTx(dev);
        if (done < n) semTake(dev->wrtSem, WAIT_FOREVER);
    }
    semGive(dev->wrtMutex);
    return n;
}

STATUS tyIoctl(TY_DEV_ID dev, int request, int arg) {
    switch (request) {
    case FIONREAD: {
        int key = intLock();
        int count = (dev->options & OPT_LINE) ? dev->rdData : ringCount(&dev->rdRing);
        intUnlock(key);
        if (arg) *(int*)(intptr_t)arg = count;
        return OK;
    }
    case FIONWRITE: {
        int key = intLock();
        int count = ringCount(&dev->wrtRing);
        intUnlock(key);
        if (arg) *(int*)(intptr_t)arg = count;
        return OK;
    }
    case FIOFLUSH:
        // A flushed line starts afresh: output stopped by an XOFF of
        // whoever used it before runs again.
        flushWrite(dev);
        flushRead(dev);
        dev->txStopped = FALSE;
        startTx(dev);
        return OK;
    case FIOWFLUSH:
        flushWrite(dev);
        dev->txStopped = FALSE;
        startTx(dev);
        return OK;
    case FIORFLUSH:
        flushRead(dev);
        startTx(dev);
        return OK;
    case FIOSETOPTIONS: {
        int old = dev->options;
        dev->options = arg & OPT_TERMINAL;
        if ((old ^ dev->options) & OPT_LINE) {
            flushRead(dev);
            startTx(dev);
        }
        if (!(dev->options & OPT_TANDEM) && dev->txStopped) {
            dev->txStopped = FALSE;
            startTx(dev);
        }
        return OK;
    }
    case FIOGETOPTIONS:
        return dev->options;
    case FIOISATTY:
        return TRUE;
    case FIOCANCEL:
        dev->canceled = TRUE;
        semGive(dev->rdSem);
        semGive(dev->wrtSem);
        return OK;
    default:
        errno = S_tyLib_UNKNOWN_REQUEST;
        return ERROR;
    }
}

STATUS tyIRd(TY_DEV_ID dev, char c) {
    int options = dev->options;
    unsigned char u = (unsigned char)c;
    if (options & OPT_7_BIT) {
        u &= 0x7f;
        c = (char)u;
    }
    if ((options & OPT_TANDEM) && (c == XOFF || c == XON)) {
        dev->txStopped = c == XOFF;
        if (c == XON) startTx(dev);
        return OK;
    }
    if ((options & OPT_ABORT) && u == abortChar && abortChar != 0xff) {
        if (abortFunc) abortFunc();
        return OK;
    }
    if ((options & OPT_MON_TRAP) && u == trapChar && trapChar != 0xff) {
        if (trapSem) semGive(trapSem);
        return OK;
    }
    if ((options & OPT_CRMOD) && c == '\r') c = '\n';
    bool echo = (options & OPT_ECHO) != 0;
    bool wake = false;
    int key = intLock();
    bool full = false;  // line mode: what waits for room still does
    if ((options & OPT_LINE) && dev->lnPending) {
        wake = retryPending(dev);
        full = dev->lnPending;
    }
    if (!(options & OPT_LINE)) {
        if (ringPut(&dev->rdRing, c)) {
            dev->rdData++;
            wake = true;
            if (echo) echoChar(dev, c);
        } else if (dev->rxResume != nullptr) {
            // No room: the channel keeps the character and stops receiving
            // until a reader makes room.
            dev->rxHeld = TRUE;
            intUnlock(key);
            return ERROR;
        }
    } else if (full) {
        // Input is full: the line end is kept, other input is lost as on a
        // full terminal.
        if (c == '\n') dev->lnEolAfter = TRUE;
    } else if ((u == backspaceChar && u != 0xff) || u == 0x7f) {
        if (dev->lnLen > 0) {
            dev->lnLen--;
            if (echo) echoErase(dev);
        }
    } else if (u == deleteLineChar && u != 0xff) {
        if (echo)
            for (int k = 0; k < dev->lnLen; k++) echoErase(dev);
        dev->lnLen = 0;
    } else if (u == eofChar && u != 0xff) {
        wake = commitLine(dev);
    } else if (c == '\n') {
        if (dev->lnLen < dev->lnSize) dev->lnBuf[dev->lnLen++] = '\n';
        wake = commitLine(dev);
        if (!wake) dev->lnPending = TRUE;  // no room yet: it goes when the reader makes some
        if (echo) echoChar(dev, '\n');
    } else {
        // A line longer than the line buffer is passed on in pieces, so the
        // reader sees all of it and its end (and can refuse it whole);
        // what is passed on can no longer be erased.
        if (dev->lnLen >= dev->lnSize - 1) {
            if (commitLine(dev))
                wake = true;
            else
                dev->lnPending = TRUE;  // this character is lost
        }
        if (!dev->lnPending && dev->lnLen < dev->lnSize - 1) {
            dev->lnBuf[dev->lnLen++] = c;
            if (echo) echoChar(dev, c);
        }
    }
    checkInputRoom(dev);
    intUnlock(key);
    if (wake) semGive(dev->rdSem);
    if (echo || dev->sendXon) startTx(dev);
    return OK;
}

STATUS tyITx(TY_DEV_ID dev, char* c) {
    int key = intLock();
    STATUS st = ERROR;
    if (dev->sendXon) {
        *c = dev->flowChar;
        dev->sendXon = FALSE;
        st = OK;
    } else if (!dev->txStopped && ringGet(&dev->wrtRing, c)) {
        st = OK;
    }
    intUnlock(key);
    if (st == OK) semGive(dev->wrtSem);
    return st;
}

void tyAbortSet(char c) { abortChar = (unsigned char)c; }
void tyBackspaceSet(char c) { backspaceChar = (unsigned char)c; }
void tyDeleteLineSet(char c) { deleteLineChar = (unsigned char)c; }
void tyEOFSet(char c) { eofChar = (unsigned char)c; }
void tyMonitorTrapSet(char c) { trapChar = (unsigned char)c; }
void tyAbortFuncSet(FUNCPTR func) { abortFunc = func; }
void tyMonitorTrapFuncSet(FUNCPTR func) { trapFunc = func; }

}  // extern "C"
