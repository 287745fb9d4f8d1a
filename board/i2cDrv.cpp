// The I2C master driver: one transaction is the register pointer written,
// then n bytes moved in chunks of at most four (all but the last chained,
// so the bus stays held). The polled form waits on the status register, the
// interrupt-driven form on the completion interrupt. All users are
// serialised by the bus lock i2cPollSem for a whole transaction.
#include "board/i2cDrv.h"

#include <stdio.h>

#include "board/uprintf.h"
#include "pf/hwio.h"
#include "pf/intr.h"
#include "pf/task.h"

namespace {

// Control and status bits.
constexpr UINT8 CNTL_START = 0x01, CNTL_READ = 0x02, CNTL_CHAIN = 0x04, CNTL_HALT = 0x80;
constexpr UINT8 MDCNTL_FLUSH = 0x40, MDCNTL_EINT = 0x04, MDCNTL_EUBS = 0x02;
constexpr UINT8 STS_PT = 0x01, STS_ERR = 0x04, STS_SCMP = 0x08, STS_MDBF = 0x10, STS_MDBS = 0x20;

UINT8 in(UINT32 reg) { return sysInByte(reg); }
void out(UINT32 reg, UINT8 v) { sysOutByte(reg, v); }

void bytePause() {
    for (volatile int i = 0; i < 10;) i = i + 1;
}

bool argsOk(int addr, UINT8* buf, int n) { return addr >= 0 && addr <= 0x7F && n >= 0 && (n == 0 || buf); }

UINT8 chunkCntl(int chunk, UINT8 bits) { return (UINT8)(((chunk - 1) << 4) | bits); }

// Waits for the interrupt routine's completion: true when the transfer ended without error.
bool intrWait() { return semTake(i2cIntrSem, I2C_XFER_TIMEOUT) == OK && i2cIntrStatus == 0; }

// Takes the bus lock (and, for the interrupt form, the completion semaphore).
bool takeSems(bool intr) {
    if (!i2cPollSem || semTake(i2cPollSem, I2C_SEM_TIMEOUT) != OK) {
        printf("I2C ERROR: Semaphore timeout\n");
        if (!intr) i2cState = -1;
        return false;
    }
    if (intr && (!i2cIntrSem || semTake(i2cIntrSem, I2C_SEM_TIMEOUT) != OK)) {
        printf("I2C ERROR: Semaphore timeout\n");
        semGive(i2cPollSem);
        return false;
    }
    return true;
}

void haltMaster() {
    out(I2C_CNTL, CNTL_HALT);
    out(I2C_CNTL, 0);
}

// Ends a transaction: the master halted, the completion semaphore (interrupt
// form) and the bus lock given back; i2cState passes through phase to 0 on
// success and is left at -1 on failure. 0 or -1.
int endXfer(bool intr, bool ok, int phase) {
    if (ok) i2cState = phase;
    if (intr) out(I2C_MDCNTL, 0);
    haltMaster();
    if (!ok) i2cState = -1;
    if (intr) semGive(i2cIntrSem);
    if (ok) i2cState = 0;
    semGive(i2cPollSem);
    return ok ? 0 : -1;
}

// Waits for the end of a step: the completion interrupt, or the status
// polled. True when it ended without error.
bool stepDone(bool intr) { return intr ? intrWait() : i2cPollStsPt(I2C_POLL_TRIES) == 0; }

// Sends the register pointer: chained for a write (the data follow without
// a stop), ended by a stop for a read.
void sendPointer(int addr, int reg, UINT8 mdcntl, int phase, bool chain) {
    out(I2C_MDCNTL, (UINT8)(in(I2C_MDCNTL) | mdcntl));
    out(I2C_LMADR, (UINT8)((addr << 1) & 0xFE));
    out(I2C_MDBUF, (UINT8)reg);
    i2cState = phase;
    out(I2C_CNTL, chain ? (UINT8)(CNTL_START | CNTL_CHAIN) : CNTL_START);
}

// The data of a read, after each chunk's completion: false on a mismatch.
bool drainChunk(UINT8* buf, int* done, int n, int chunk) {
    if (!((in(I2C_STS) & STS_MDBS) && (in(I2C_XFRCNT) & 7) == chunk)) {
        printf("I2C ERROR: transfer error\n");
        return false;
    }
    while (*done < n && (in(I2C_STS) & STS_MDBS)) {
        buf[(*done)++] = in(I2C_MDBUF);
        bytePause();
    }
    return true;
}

// Puts a write chunk into the data buffer; returns the control word for it.
UINT8 fillChunk(const UINT8* buf, int done, int n, int chunk) {
    for (int k = 0; k < chunk && !(in(I2C_STS) & STS_MDBF); k++) out(I2C_MDBUF, buf[done + k]);
    return chunkCntl(chunk, done + chunk < n ? (UINT8)(CNTL_START | CNTL_CHAIN) : CNTL_START);
}

bool writeChunkOk(int chunk) {
    if ((in(I2C_STS) & STS_MDBS) || (in(I2C_XFRCNT) & 7) != chunk) {
        printf("I2C ERROR: transfer error\n");
        return false;
    }
    return true;
}

// One transaction of either form and direction: the register pointer, then
// the data in chunks. The polled form first waits for the bus to be idle.
// i2cState follows the phases 0x11/0x21 (pointer), 0x12/0x22 (data) and
// 0x14/0x24 (done) of a write or a read.
int xfer(bool intr, bool write, int addr, int reg, UINT8* buf, int n) {
    if (!argsOk(addr, buf, n) || !takeSems(intr)) return -1;
    const UINT8 mdcntl = intr ? (UINT8)(MDCNTL_FLUSH | MDCNTL_EINT) : MDCNTL_FLUSH;
    const int phase = write ? 0x10 : 0x20;
    out(I2C_STS, STS_SCMP);
    if (!intr && !stepDone(false)) return endXfer(intr, false, 0);
    sendPointer(addr, reg, mdcntl, phase + 1, write);
    if (!stepDone(intr)) return endXfer(intr, false, 0);
    out(I2C_MDCNTL, (UINT8)(in(I2C_MDCNTL) | mdcntl));
    for (int done = 0; done < n;) {
        i2cState = phase + 2;
        int chunk = n - done < 4 ? n - done : 4;
        if (write) {
            out(I2C_CNTL, fillChunk(buf, done, n, chunk));
            if (!stepDone(intr) || !writeChunkOk(chunk)) return endXfer(intr, false, 0);
            done += chunk;
        } else {
            out(I2C_CNTL, chunkCntl(chunk, n - done > 4 ? (UINT8)(CNTL_START | CNTL_READ | CNTL_CHAIN)
                                                        : (UINT8)(CNTL_START | CNTL_READ)));
            if (!stepDone(intr)) return endXfer(intr, false, 0);
            int before = done;
            if (!drainChunk(buf, &done, n, chunk) || done == before) return endXfer(intr, false, 0);
        }
    }
    return endXfer(intr, true, phase + 4);
}

}  // namespace

extern "C" {

I2C_ROUTINES i2cRoutines = {nullptr, nullptr};
SEM_ID i2cPollSem = nullptr;
SEM_ID i2cIntrSem = nullptr;
UINT8 i2cIntrStatus = 0;
int i2cState = 0;

int i2cPollInit(void) {
    int key = intLock();
    intDisable(I2C_INT_SOURCE);
    intUnlock(key);
    out(I2C_XTCNTLSS, 0x01);
    taskDelay(2);
    out(I2C_XTCNTLSS, 0);
    taskDelay(30);
    out(I2C_CLKDIV, 3);
    out(I2C_LMADR, 0);
    out(I2C_HMADR, 0);
    out(I2C_LSADR, 0);
    out(I2C_HSADR, 0);
    out(I2C_STS, 0);
    out(I2C_XTCNTLSS, 0);
    out(I2C_INTRMSK, 0);
    out(I2C_XFRCNT, 0);
    out(I2C_MDCNTL, MDCNTL_EUBS);
    taskDelay(1);
    out(I2C_MDCNTL, 0);
    out(I2C_CNTL, 0);
    i2cState = 0;
    if (!i2cPollSem) i2cPollSem = semBCreate(SEM_Q_FIFO, SEM_FULL);
    if (!i2cIntrSem) i2cIntrSem = semBCreate(SEM_Q_FIFO, SEM_FULL);
    if (!i2cPollSem || !i2cIntrSem) {
        printf("I2C Semaphore create error\n");
        return -1;
    }
    key = intLock();
    i2cRoutines.read = i2cPollRead;
    i2cRoutines.write = i2cPollWrite;
    intUnlock(key);
    return 0;
}

int i2cIntrInit(void) {
    if (i2cPollInit() != 0) return -1;
    int key = intLock();
    i2cRoutines.read = i2cIntrRead;
    i2cRoutines.write = i2cIntrWrite;
    intConnect(INUM_TO_IVEC(I2C_INT_SOURCE), (VOIDFUNCPTR)i2cMstrIntr, 0);
    intEnable(I2C_INT_SOURCE);
    out(I2C_INTRMSK, 0x0F);
    intUnlock(key);
    return 0;
}

int i2cRead(int addr, int reg, UINT8* buf, int n) {
    I2C_XFER_RTN rtn = i2cRoutines.read;
    return rtn ? rtn(addr, reg, buf, n) : -1;
}

int i2cWrite(int addr, int reg, UINT8* buf, int n) {
    I2C_XFER_RTN rtn = i2cRoutines.write;
    return rtn ? rtn(addr, reg, buf, n) : -1;
}

void i2cMstrIntr(void) {
    if (in(I2C_STS) & STS_ERR) {
        i2cIntrStatus = (UINT8)(in(I2C_EXTSTS) & 7);
        out(I2C_EXTSTS, 0x8F);
    } else {
        i2cIntrStatus = 0;
    }
    out(I2C_STS, 0x0A);
    semGive(i2cIntrSem);
}

int i2cIntrRead(int addr, int reg, UINT8* buf, int n) { return xfer(true, false, addr, reg, buf, n); }
int i2cIntrWrite(int addr, int reg, UINT8* buf, int n) { return xfer(true, true, addr, reg, buf, n); }
int i2cPollRead(int addr, int reg, UINT8* buf, int n) { return xfer(false, false, addr, reg, buf, n); }
int i2cPollWrite(int addr, int reg, UINT8* buf, int n) { return xfer(false, true, addr, reg, buf, n); }

int i2cPollStsPt(int tries) {
    for (;;) {
        UINT8 sts = in(I2C_STS);
        // A failed transfer also ends (pending clear): its error counts first.
        if (sts & STS_ERR) {
            UINT8 ext = in(I2C_EXTSTS);
            printf("I2C ERROR:%s%s%s\n", (ext & 0x04) ? " Arb Loss" : "", (ext & 0x02) ? " Incmplt Xfer" : "",
                   (ext & 0x01) ? " Aborted Xfer" : "");
            out(I2C_EXTSTS, 0x8F);
            return -1;
        }
        if (!(sts & STS_PT)) {
            if (sts & STS_SCMP) out(I2C_STS, STS_SCMP);
            return 0;
        }
        if (tries <= 0) break;
        taskDelay(2);
        if (--tries <= 0) break;
    }
    printf("I2C ERROR: Timeout\n");
    return -1;
}

int i2cDump(void) {
    uprintf("\n    --== I2C ==--\n");
    uprintf("lmadr-%02x hmadr-%02x\n", in(I2C_LMADR), in(I2C_HMADR));
    uprintf("cntl-%02x mdcntl-%02x sts-%02x extsts-%02x\n", in(I2C_CNTL), in(I2C_MDCNTL), in(I2C_STS),
            in(I2C_EXTSTS));
    uprintf("lsadr-%02x hsadr-%02x clkdiv-%02x intrmsk-%02x\n", in(I2C_LSADR), in(I2C_HSADR), in(I2C_CLKDIV),
            in(I2C_INTRMSK));
    uprintf("xfrcnt-%02x xtcntlss-%02x directcntl-%02x\n", in(I2C_XFRCNT), in(I2C_XTCNTLSS), in(I2C_DIRECTCNTL));
    return 0;
}

int i2cSurvey(void) {
    if (i2cIntrInit() != 0) return 0;
    for (int addr = 1; addr <= 127; addr++) {
        UINT8 b[8];
        if (i2cIntrRead(addr, 0, b, 8) != 0) continue;
        printf("%2x: ", addr);
        for (UINT8 v : b) printf("%02x ", v);
        printf("\n");
    }
    return 0;
}

}  // extern "C"
