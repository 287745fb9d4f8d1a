// The loader device "fwl".
#include "mgmt/fwl.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "mgmt/fwload.h"
#include "mgmt/writebuf.h"
#include "pf/task.h"

extern "C" {

int fwlDrvNum = -1;
FwlDev fwlDev;

}  // extern "C"

namespace {

bool opening = false;  // an open is in progress or the device is open

int refuse(int e) {
    errno = e;
    return ERROR;
}

// Reads the backup file into the buffer; its length, -1 when unreadable.
int readBackup(char* buf) {
    FILE* fp = fopen("/nvfs/" BNX_BACKUP_FILE, "r");
    if (!fp) return -1;
    size_t n = fread(buf, 1, FWL_BUF_SIZE, fp);
    bool bad = ferror(fp) != 0;
    fclose(fp);
    return bad ? -1 : (int)n;
}

}  // namespace

extern "C" {

int fwlOpen(FwlDev* dev, char* name, int flags, int) {
    // One open at a time: the mark is set before anything that may switch
    // tasks.
    taskLock();
    bool busy = opening;
    opening = true;
    taskUnlock();
    if (busy) return refuse(EACCES);
    int e = 0;
    int mode = flags & O_ACCMODE;
    if (!name || !*name)
        e = ENOENT;
    else if (mode == O_WRONLY) {
        if (!(dev->buf = (char*)malloc(FWL_BUF_SIZE))) e = ENOMEM;
    } else if (mode == O_RDONLY) {
        if (backupFiles(BNX_BACKUP_FILE, nullptr) != 0)
            e = ENOENT;
        else if (!(dev->buf = (char*)malloc(FWL_BUF_SIZE)))
            e = ENOMEM;
        else if ((dev->fileSize = readBackup(dev->buf)) < 0) {
            free(dev->buf);
            dev->buf = nullptr;
            e = ENOENT;
        }
    } else {
        e = EINVAL;
    }
    if (e) {
        dev->fileSize = 0;
        opening = false;
        return refuse(e);
    }
    dev->offset = 0;
    dev->openFlags = flags;
    return (int)(intptr_t)dev;
}

int fwlCreat(FwlDev* dev, char* name, int flags, int mode) { return fwlOpen(dev, name, flags, mode); }

int fwlWrite(FwlDev* dev, char* buf, int n) {
    if (!dev->buf || (dev->openFlags & O_ACCMODE) != O_WRONLY || n < 0) return refuse(EINVAL);
    if (n > FWL_BUF_SIZE - dev->offset) return refuse(ENOSPC);
    memcpy(dev->buf + dev->offset, buf, (size_t)n);
    dev->offset += n;
    return n;
}

int fwlRead(FwlDev* dev, char* buf, int n) {
    if (!dev->buf || (dev->openFlags & O_ACCMODE) != O_RDONLY || n < 0) return refuse(EINVAL);
    int take = dev->fileSize - dev->offset < n ? dev->fileSize - dev->offset : n;
    memcpy(buf, dev->buf + dev->offset, (size_t)take);
    dev->offset += take;
    return take;
}

int fwlClose(FwlDev* dev) {
    int r = 0;
    if (dev->buf && (dev->openFlags & O_ACCMODE) == O_WRONLY) r = extractBin(dev->buf, dev->offset, stdout);
    free(dev->buf);
    dev->buf = nullptr;
    dev->offset = 0;
    dev->fileSize = 0;
    opening = false;
    return r;
}

int fwlInit(void) {
    fwLoadRecover();
    if (fwlDrvNum != -1) return 0;
    int n = iosDrvInstall(PF_FUNC(fwlCreat), nullptr, PF_FUNC(fwlOpen), PF_FUNC(fwlClose), PF_FUNC(fwlRead),
                          PF_FUNC(fwlWrite), nullptr);
    if (n == ERROR) return 0;
    if (iosDevAdd(&fwlDev.hdr, "fwl", n) != OK) {
        iosDrvRemove(n, TRUE);
        return 0;
    }
    fwlDrvNum = n;
    return 0;
}

int fwlRem(void) {
    // What is open is closed without loading: the buffer goes first.
    char* buf = fwlDev.buf;
    fwlDev.buf = nullptr;
    free(buf);
    if (fwlDrvNum != -1) {
        iosDevDelete(&fwlDev.hdr);
        iosDrvRemove(fwlDrvNum, TRUE);
        fwlDrvNum = -1;
    }
    fwlDev.offset = 0;
    fwlDev.fileSize = 0;
    opening = false;
    return 0;
}

int fwlShow(void) {
    printf("openFlags %xh\n", fwlDev.openFlags);
    printf("buf       %p\n", (void*)fwlDev.buf);
    printf("offset    %d\n", fwlDev.offset);
    printf("fileSize  %d\n", fwlDev.fileSize);
    return 0;
}

}  // extern "C"
