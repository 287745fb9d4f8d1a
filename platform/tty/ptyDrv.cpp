// The pseudo-terminal driver: a slave terminal with the full line
// discipline, and a master device through which another task plays the part
// of the serial line (the telnet server: socket to master and back).
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "pf/intr.h"
#include "pf/ios.h"
#include "pf/ptydrv.h"
#include "pf/tty.h"

namespace {

struct PtyDev;

// The master's device record points back to its pair.
struct PtyMaster {
    DEV_HDR devHdr;
    PtyDev* pty;
};

struct PtyDev {
    TY_DEV slave;         // first: the slave's value is the TY_DEV
    PtyMaster master;
    SEM_ID mrdSem;        // given when the slave has output for the master
    int openCount;
    char baseName[64];
    PtyDev* next;
};

int ptySlaveDrv = ERROR;
int ptyMasterDrv = ERROR;
PtyDev* ptyList = nullptr;

// Both sides' descriptors carry the pair; the slave side reads, writes and
// controls it as the terminal it begins with.
int slaveOpen(PtyDev* p, char*, int, int) {
    p->openCount++;
    return (int)(intptr_t)p;
}
int masterOpen(PtyMaster* m, char*, int, int) {
    m->pty->openCount++;
    return (int)(intptr_t)m->pty;
}
int ptyClose(int value) {
    ((PtyDev*)(intptr_t)value)->openCount--;
    return OK;
}

int slaveStartup(PtyDev* p) {
    semGive(p->mrdSem);
    return OK;
}

// What the slave's users wrote: at least one byte, waiting for it.
int masterRead(int value, char* buf, int n) {
    PtyDev* p = (PtyDev*)(intptr_t)value;
    if (n <= 0) return 0;
    int got = 0;
    for (;;) {
        while (got < n && tyITx(&p->slave, &buf[got]) == OK) got++;
        if (got > 0) return got;
        int key = intLock();
        bool canceled = p->slave.canceled;
        p->slave.canceled = FALSE;
        intUnlock(key);
        if (canceled) {
            errno = EINTR;
            return ERROR;
        }
        semTake(p->mrdSem, WAIT_FOREVER);
    }
}

// Typed at the far end: input of the slave terminal.
int masterWrite(int value, char* buf, int n) {
    PtyDev* p = (PtyDev*)(intptr_t)value;
    for (int k = 0; k < n; k++) tyIRd(&p->slave, buf[k]);
    return n;
}

int masterIoctl(int value, int request, int arg) {
    PtyDev* p = (PtyDev*)(intptr_t)value;
    switch (request) {
    case FIONREAD:  // bytes waiting for the master
        return tyIoctl(&p->slave, FIONWRITE, arg);
    case FIOCANCEL:
        p->slave.canceled = TRUE;
        semGive(p->mrdSem);
        return OK;
    case FIOISATTY:
        return FALSE;
    default:
        return tyIoctl(&p->slave, request, arg);
    }
}

}  // namespace

extern "C" {

STATUS ptyDrv(void) {
    if (ptySlaveDrv != ERROR) return OK;
    int s = iosDrvInstall(PF_FUNC(slaveOpen), nullptr, PF_FUNC(slaveOpen), PF_FUNC(ptyClose), PF_FUNC(tyRead),
                          PF_FUNC(tyWrite), PF_FUNC(tyIoctl));
    if (s == ERROR) return ERROR;
    int m = iosDrvInstall(PF_FUNC(masterOpen), nullptr, PF_FUNC(masterOpen), PF_FUNC(ptyClose),
                          PF_FUNC(masterRead), PF_FUNC(masterWrite), PF_FUNC(masterIoctl));
    if (m == ERROR) {
        iosDrvRemove(s, TRUE);
        return ERROR;
    }
    ptySlaveDrv = s;
    ptyMasterDrv = m;
    return OK;
}

STATUS ptyDevCreate(char* name, int rdBufSize, int wrtBufSize) {
    if (ptySlaveDrv == ERROR) {
        errno = S_iosLib_DRIVER_GLUT;
        return ERROR;
    }
    if (!name || strlen(name) + 2 > sizeof(((PtyDev*)0)->baseName)) {
        errno = EINVAL;
        return ERROR;
    }
    PtyDev* p = (PtyDev*)calloc(1, sizeof(PtyDev));
    if (!p) {
        errno = ENOMEM;
        return ERROR;
    }
    strcpy(p->baseName, name);
    p->master.pty = p;
    p->mrdSem = semBCreate(SEM_Q_FIFO, SEM_EMPTY);
    if (!p->mrdSem || tyDevInit(&p->slave, rdBufSize, wrtBufSize, PF_FUNC(slaveStartup)) != OK) {
        if (p->mrdSem) semDelete(p->mrdSem);
        free(p);
        return ERROR;
    }
    char mName[72], sName[72];
    snprintf(mName, sizeof mName, "%sM", name);
    snprintf(sName, sizeof sName, "%sS", name);
    if (iosDevAdd(&p->master.devHdr, mName, ptyMasterDrv) != OK) {
        tyDevRemove(&p->slave);
        semDelete(p->mrdSem);
        free(p);
        return ERROR;
    }
    if (iosDevAdd(&p->slave.devHdr, sName, ptySlaveDrv) != OK) {
        iosDevDelete(&p->master.devHdr);
        tyDevRemove(&p->slave);
        semDelete(p->mrdSem);
        free(p);
        return ERROR;
    }
    p->next = ptyList;
    ptyList = p;
    return OK;
}

STATUS ptyDevRemove(char* name) {
    for (PtyDev** pp = &ptyList; *pp; pp = &(*pp)->next) {
        PtyDev* p = *pp;
        if (name && strcmp(p->baseName, name) == 0) {
            if (p->openCount > 0) {
                errno = EBUSY;
                return ERROR;
            }
            *pp = p->next;
            iosDevDelete(&p->master.devHdr);
            iosDevDelete(&p->slave.devHdr);
            tyDevRemove(&p->slave);
            semDelete(p->mrdSem);
            free(p);
            return OK;
        }
    }
    errno = S_iosLib_DEVICE_NOT_FOUND;
    return ERROR;
}

}  // extern "C"
