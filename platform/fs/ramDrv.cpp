// RAM disks: block devices over memory, for volumes that need no keeping
// (the web server's pages) and for tests.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>

#include "pf/ios.h"
#include "pf/ramdrv.h"

namespace {

struct RamDev {
    BLK_DEV blkDev;  // first: the record file systems are given
    char* mem;       // block 0
    bool own;
};

int ramRead(RamDev* d, int start, int n, char* buf) {
    if (start < 0 || n < 0 || (ULONG)start + (ULONG)n > d->blkDev.bd_nBlocks) {
        errno = EINVAL;
        return ERROR;
    }
    memcpy(buf, d->mem + (size_t)start * d->blkDev.bd_bytesPerBlk, (size_t)n * d->blkDev.bd_bytesPerBlk);
    return OK;
}

int ramWrite(RamDev* d, int start, int n, char* buf) {
    if (start < 0 || n < 0 || (ULONG)start + (ULONG)n > d->blkDev.bd_nBlocks) {
        errno = EINVAL;
        return ERROR;
    }
    memcpy(d->mem + (size_t)start * d->blkDev.bd_bytesPerBlk, buf, (size_t)n * d->blkDev.bd_bytesPerBlk);
    return OK;
}

int ramIoctl(RamDev* d, int function, int) {
    if (function == FIODISKFORMAT) {
        memset(d->mem, 0, (size_t)d->blkDev.bd_nBlocks * d->blkDev.bd_bytesPerBlk);
        return OK;
    }
    errno = S_ioLib_UNKNOWN_REQUEST;
    return ERROR;
}

}  // namespace

extern "C" {

STATUS ramDrv(void) { return OK; }

BLK_DEV* ramDevCreate(char* ramAddr, int bytesPerBlk, int blksPerTrack, int nBlocks, int blkOffset) {
    if (bytesPerBlk < 0 || blksPerTrack < 0 || nBlocks < 0 || blkOffset < 0) {
        errno = EINVAL;
        return nullptr;
    }
    if (bytesPerBlk == 0) bytesPerBlk = 512;
    if (nBlocks == 0) nBlocks = 51200 / bytesPerBlk;
    if (blksPerTrack == 0) blksPerTrack = nBlocks;
    RamDev* d = (RamDev*)calloc(1, sizeof(RamDev));
    if (!d) {
        errno = ENOMEM;
        return nullptr;
    }
    if (ramAddr) {
        d->mem = ramAddr + (size_t)blkOffset * bytesPerBlk;
    } else {
        d->mem = (char*)calloc((size_t)nBlocks, (size_t)bytesPerBlk);
        d->own = true;
        if (!d->mem) {
            free(d);
            errno = ENOMEM;
            return nullptr;
        }
    }
    BLK_DEV* b = &d->blkDev;
    b->bd_blkRd = PF_FUNC(ramRead);
    b->bd_blkWrt = PF_FUNC(ramWrite);
    b->bd_ioctl = PF_FUNC(ramIoctl);
    b->bd_nBlocks = (ULONG)nBlocks;
    b->bd_bytesPerBlk = (ULONG)bytesPerBlk;
    b->bd_blksPerTrack = (ULONG)blksPerTrack;
    b->bd_nHeads = 1;
    b->bd_retry = 1;
    b->bd_mode = O_RDWR;
    b->bd_readyChanged = TRUE;
    return b;
}

char* ramDevMemory(BLK_DEV* dev) { return dev ? ((RamDev*)dev)->mem : nullptr; }

}  // extern "C"
