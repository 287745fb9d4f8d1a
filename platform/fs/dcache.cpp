// Cached block I/O: a write-back block cache in front of a block device (or
// of another cached device), and the same interface without a cache. Dirty
// blocks are written in class order (data, allocation tables, directories)
// and, within a class, in block order, merged into runs.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <set>
#include <unordered_map>
#include <vector>

#include "pf/cbio.h"
#include "pf/sem.h"
#include "pf/stdio.h"
#include "pf/task.h"
#include "pf/tick.h"

struct cbioDev {
    UINT32 magic;
    BLK_DEV* blk;       // the device below, or
    cbioDev* sub;       // the cached device below
    char desc[32];
    ULONG nBlocks;
    ULONG bytesPerBlk;
    bool cached;
    SEM_ID lock;

    struct Buf {
        ULONG blk;
        bool valid;
        bool dirty;
        int cls;
        UINT32 used;  // last use, for replacement
        char* data;
    };
    std::vector<Buf> bufs;
    std::unordered_map<ULONG, int> index;  // block -> buffer
    char* mem;
    bool ownMem;
    UINT32 clock;
    int nDirty;
    int dirtyMax;
    int bypassCount;
    int readAhead;
    int syncInterval;
    int syncTask;
    // counters for dcacheShow
    unsigned long hits, misses, devReads, devWrites, flushes;
};

namespace {

constexpr UINT32 CBIO_MAGIC = 0xCB10CAC7;

// Every device made here: a pointer is known before anything is read
// through it (callers hand in block devices and names as well).
std::mutex& registryLock = *new std::mutex;
std::set<const cbioDev*>& registry = *new std::set<const cbioDev*>;

struct Guard {
    SEM_ID s;
    explicit Guard(SEM_ID sem) : s(sem) { semTake(s, WAIT_FOREVER); }
    ~Guard() { semGive(s); }
};

int failWith(int err) {
    errno = err;
    return ERROR;
}

// The device below: a block device or a cached device.
STATUS lowerRW(cbioDev* d, ULONG start, ULONG n, char* buf, int rw) {
    if (n == 0) return OK;
    if (d->sub) return cbioBlkRW(d->sub, start, n, buf, rw, CBIO_CLASS_DATA);
    BLK_DEV* b = d->blk;
    if (rw == CBIO_WRITE && (b->bd_mode & O_ACCMODE) == O_RDONLY) return failWith(EROFS);
    FUNCPTR fn = rw == CBIO_WRITE ? b->bd_blkWrt : b->bd_blkRd;
    int tries = b->bd_retry > 0 ? b->bd_retry : 1;
    for (int k = 0; k < tries; k++) {
        errno = 0;
        if (fn(b, (int)start, (int)n, buf) == OK) {
            if (rw == CBIO_WRITE) d->devWrites++;
            else d->devReads++;
            return OK;
        }
    }
    if (errno == 0) errno = EIO;
    return ERROR;
}

int findBuf(cbioDev* d, ULONG blk) {
    auto it = d->index.find(blk);
    return it == d->index.end() ? -1 : it->second;
}

STATUS flushLocked(cbioDev* d) {
    if (d->nDirty == 0) return OK;
    std::vector<int> order;
    for (int k = 0; k < (int)d->bufs.size(); k++)
        if (d->bufs[k].valid && d->bufs[k].dirty) order.push_back(k);
    std::sort(order.begin(), order.end(), [d](int a, int b) {
        const auto &x = d->bufs[a], &y = d->bufs[b];
        return x.cls != y.cls ? x.cls < y.cls : x.blk < y.blk;
    });
    std::vector<char> run;
    size_t i = 0;
    while (i < order.size()) {
        size_t j = i + 1;
        while (j < order.size() && d->bufs[order[j]].cls == d->bufs[order[i]].cls &&
               d->bufs[order[j]].blk == d->bufs[order[j - 1]].blk + 1)
            j++;
        ULONG n = (ULONG)(j - i);
        char* src = d->bufs[order[i]].data;
        if (n > 1) {
            run.resize(n * d->bytesPerBlk);
            for (size_t k = i; k < j; k++)
                memcpy(&run[(k - i) * d->bytesPerBlk], d->bufs[order[k]].data, d->bytesPerBlk);
            src = run.data();
        }
        if (lowerRW(d, d->bufs[order[i]].blk, n, src, CBIO_WRITE) != OK) return ERROR;
        for (size_t k = i; k < j; k++) {
            d->bufs[order[k]].dirty = false;
            d->nDirty--;
        }
        i = j;
    }
    d->flushes++;
    return OK;
}

// A buffer for blk that may be replaced: a free one, else the least recently
// used clean one; when every buffer is dirty the cache is flushed first.
int takeBuf(cbioDev* d, ULONG blk) {
    int best = -1;
    for (int pass = 0; pass < 2 && best < 0; pass++) {
        for (int k = 0; k < (int)d->bufs.size(); k++) {
            const auto& b = d->bufs[k];
            if (!b.valid) {
                best = k;
                break;
            }
            if (!b.dirty && (best < 0 || b.used < d->bufs[best].used)) best = k;
        }
        if (best < 0 && flushLocked(d) != OK) return -1;
    }
    if (best < 0) return -1;
    auto& b = d->bufs[best];
    if (b.valid) d->index.erase(b.blk);
    b.valid = true;
    b.dirty = false;
    b.cls = CBIO_CLASS_DATA;
    b.blk = blk;
    b.used = ++d->clock;
    d->index[blk] = best;
    return best;
}

void dropBuf(cbioDev* d, int k) {
    auto& b = d->bufs[k];
    if (!b.valid) return;
    if (b.dirty) d->nDirty--;
    d->index.erase(b.blk);
    b.valid = b.dirty = false;
}

STATUS readOne(cbioDev* d, ULONG blk, char* out) {
    int k = findBuf(d, blk);
    if (k >= 0) {
        d->hits++;
        d->bufs[k].used = ++d->clock;
        memcpy(out, d->bufs[k].data, d->bytesPerBlk);
        return OK;
    }
    d->misses++;
    // Read ahead: this block and the following ones not cached yet.
    ULONG n = 1;
    while ((int)n <= d->readAhead && blk + n < d->nBlocks && findBuf(d, blk + n) < 0 &&
           (int)n < (int)d->bufs.size() / 2)
        n++;
    std::vector<char> tmp(n * d->bytesPerBlk);
    if (lowerRW(d, blk, n, tmp.data(), CBIO_READ) != OK) return ERROR;
    for (ULONG i = 0; i < n; i++) {
        int b = takeBuf(d, blk + i);
        if (b < 0) break;
        memcpy(d->bufs[b].data, &tmp[i * d->bytesPerBlk], d->bytesPerBlk);
    }
    memcpy(out, tmp.data(), d->bytesPerBlk);
    return OK;
}

STATUS writeOne(cbioDev* d, ULONG blk, const char* in, int cls) {
    int k = findBuf(d, blk);
    if (d->dirtyMax == 0) {  // write-through
        if (lowerRW(d, blk, 1, (char*)in, CBIO_WRITE) != OK) return ERROR;
        if (k >= 0) {
            memcpy(d->bufs[k].data, in, d->bytesPerBlk);
            if (d->bufs[k].dirty) {
                d->bufs[k].dirty = false;
                d->nDirty--;
            }
        }
        return OK;
    }
    if (k < 0 && (k = takeBuf(d, blk)) < 0) return ERROR;
    auto& b = d->bufs[k];
    memcpy(b.data, in, d->bytesPerBlk);
    b.used = ++d->clock;
    if (!b.dirty) {
        b.dirty = true;
        b.cls = cls;
        d->nDirty++;
    } else if (cls > b.cls) {
        b.cls = cls;
    }
    if (d->nDirty > d->dirtyMax) return flushLocked(d);
    return OK;
}

}  // namespace

extern "C" int dcacheSyncTask(int arg) {
    cbioDev* d = (cbioDev*)(intptr_t)arg;
    for (;;) {
        int secs = d->syncInterval;
        if (secs <= 0) {
            d->syncTask = 0;
            return 0;
        }
        taskDelay(secs * sysClkRateGet());
        cbioSync(d);
    }
}

namespace {

cbioDev* newDev(const char* desc) {
    cbioDev* d = new cbioDev();
    d->magic = CBIO_MAGIC;
    snprintf(d->desc, sizeof d->desc, "%s", desc ? desc : "");
    d->lock = semMCreate(SEM_Q_PRIORITY | SEM_INVERSION_SAFE | SEM_DELETE_SAFE);
    if (!d->lock) {
        delete d;
        return nullptr;
    }
    std::lock_guard<std::mutex> g(registryLock);
    registry.insert(d);
    return d;
}

void forgetDev(cbioDev* d) {
    {
        std::lock_guard<std::mutex> g(registryLock);
        registry.erase(d);
    }
    semDelete(d->lock);
    delete d;
}

}  // namespace

extern "C" {

STATUS cbioDevVerify(CBIO_DEV_ID dev) {
    {
        std::lock_guard<std::mutex> g(registryLock);
        if (dev && registry.count(dev) && dev->magic == CBIO_MAGIC) return OK;
    }
    errno = EINVAL;
    return ERROR;
}

CBIO_DEV_ID cbioWrapBlkDev(BLK_DEV* blk) {
    if (!blk || !blk->bd_blkRd || !blk->bd_blkWrt || blk->bd_bytesPerBlk == 0) {
        errno = EINVAL;
        return nullptr;
    }
    cbioDev* d = newDev("blkdev");
    if (!d) return nullptr;
    d->blk = blk;
    d->nBlocks = blk->bd_nBlocks;
    d->bytesPerBlk = blk->bd_bytesPerBlk;
    d->dirtyMax = 0;
    return d;
}

CBIO_DEV_ID dcacheDevCreate(void* subDev, char* pRamAddr, int memSize, char* pDesc) {
    if (!subDev) {
        errno = EINVAL;
        return nullptr;
    }
    cbioDev* below = (cbioDev*)subDev;
    int e = errno;
    bool stacked = cbioDevVerify(below) == OK;
    errno = e;
    BLK_DEV* blk = stacked ? nullptr : (BLK_DEV*)subDev;
    ULONG bpb = stacked ? below->bytesPerBlk : blk->bd_bytesPerBlk;
    if ((!stacked && (!blk->bd_blkRd || !blk->bd_blkWrt)) || bpb == 0 || memSize < (int)(4 * bpb)) {
        errno = EINVAL;
        return nullptr;
    }
    cbioDev* d = newDev(pDesc);
    if (!d) return nullptr;
    d->sub = stacked ? below : nullptr;
    d->blk = stacked ? nullptr : blk;
    d->nBlocks = stacked ? below->nBlocks : blk->bd_nBlocks;
    d->bytesPerBlk = bpb;
    d->cached = true;
    int n = memSize / (int)bpb;
    d->mem = pRamAddr ? pRamAddr : (char*)malloc((size_t)n * bpb);
    d->ownMem = !pRamAddr;
    if (!d->mem) {
        forgetDev(d);
        errno = ENOMEM;
        return nullptr;
    }
    d->bufs.resize(n);
    for (int k = 0; k < n; k++) d->bufs[k] = {0, false, false, 0, 0, d->mem + (size_t)k * bpb};
    d->dirtyMax = n;  // untuned: write back
    return d;
}

STATUS dcacheDevTune(CBIO_DEV_ID d, int dirtyMax, int bypassCount, int readAhead, int syncInterval) {
    if (cbioDevVerify(d) != OK || !d->cached) return failWith(EINVAL);
    Guard g(d->lock);
    if (dirtyMax >= 0) {
        d->dirtyMax = std::min(dirtyMax, (int)d->bufs.size());
        if (d->nDirty > d->dirtyMax && flushLocked(d) != OK) return ERROR;
    }
    if (bypassCount >= 0) d->bypassCount = bypassCount;
    if (readAhead >= 0) d->readAhead = readAhead;
    if (syncInterval >= 0) {
        d->syncInterval = syncInterval;
        if (syncInterval > 0 && (d->syncTask == 0 || taskIdVerify(d->syncTask) != OK))
            d->syncTask = taskSpawn("tDcacheUpd", 250, 0, 8192, PF_FUNC(dcacheSyncTask), (int)(intptr_t)d);
    }
    return OK;
}

STATUS dcacheShow(CBIO_DEV_ID d, int) {
    if (cbioDevVerify(d) != OK) return ERROR;
    pf_printf("Cache \"%s\": %d blocks of %lu bytes, %d dirty\n", d->desc, (int)d->bufs.size(),
              d->bytesPerBlk, d->nDirty);
    pf_printf("  dirty max %d, bypass %d, read ahead %d, sync interval %d s\n", d->dirtyMax,
              d->bypassCount, d->readAhead, d->syncInterval);
    pf_printf("  hits %lu, misses %lu, device reads %lu, device writes %lu, flushes %lu\n", d->hits,
              d->misses, d->devReads, d->devWrites, d->flushes);
    return OK;
}

STATUS cbioBlkRW(CBIO_DEV_ID d, ULONG start, ULONG n, char* buf, int rw, int cls) {
    if (cbioDevVerify(d) != OK) return ERROR;
    if (start > d->nBlocks || n > d->nBlocks - start) return failWith(EINVAL);
    Guard g(d->lock);
    if (!d->cached) return lowerRW(d, start, n, buf, rw);
    ULONG bpb = d->bytesPerBlk;
    if (d->bypassCount > 0 && n >= (ULONG)d->bypassCount) {
        if (rw == CBIO_READ) {
            if (lowerRW(d, start, n, buf, CBIO_READ) != OK) return ERROR;
            // What the cache holds is at least as new as the medium.
            for (ULONG i = 0; i < n; i++) {
                int k = findBuf(d, start + i);
                if (k >= 0) memcpy(buf + i * bpb, d->bufs[k].data, bpb);
            }
            return OK;
        }
        if (lowerRW(d, start, n, buf, CBIO_WRITE) != OK) return ERROR;
        for (ULONG i = 0; i < n; i++) {
            int k = findBuf(d, start + i);
            if (k >= 0) dropBuf(d, k);
        }
        return OK;
    }
    for (ULONG i = 0; i < n; i++) {
        STATUS st = rw == CBIO_READ ? readOne(d, start + i, buf + i * bpb)
                                    : writeOne(d, start + i, buf + i * bpb, cls);
        if (st != OK) return ERROR;
    }
    return OK;
}

STATUS cbioSync(CBIO_DEV_ID d) {
    if (cbioDevVerify(d) != OK) return ERROR;
    Guard g(d->lock);
    if (flushLocked(d) != OK) return ERROR;
    if (d->sub) return cbioSync(d->sub);
    return OK;
}

STATUS cbioInvalidate(CBIO_DEV_ID d) {
    if (cbioDevVerify(d) != OK) return ERROR;
    Guard g(d->lock);
    for (int k = 0; k < (int)d->bufs.size(); k++) dropBuf(d, k);
    return OK;
}

STATUS cbioParamsGet(CBIO_DEV_ID d, CBIO_PARAMS* p) {
    if (cbioDevVerify(d) != OK || !p) return failWith(EINVAL);
    BLK_DEV* b = cbioBlkDev(d);
    p->nBlocks = d->nBlocks;
    p->bytesPerBlk = d->bytesPerBlk;
    p->mode = b ? b->bd_mode : O_RDWR;
    p->removable = b ? b->bd_removable : FALSE;
    return OK;
}

BOOL cbioReadyChanged(CBIO_DEV_ID d) {
    if (cbioDevVerify(d) != OK) return FALSE;
    Guard g(d->lock);
    BOOL changed = FALSE;
    if (d->sub) {
        changed = cbioReadyChanged(d->sub);
    } else {
        if (d->blk->bd_statusChk) d->blk->bd_statusChk(d->blk);
        changed = d->blk->bd_readyChanged;
        d->blk->bd_readyChanged = FALSE;
        if (changed) {  // the geometry may be new as well
            d->nBlocks = d->blk->bd_nBlocks;
        }
    }
    if (changed)
        for (int k = 0; k < (int)d->bufs.size(); k++) dropBuf(d, k);
    return changed;
}

int cbioIoctl(CBIO_DEV_ID d, int function, int arg) {
    if (cbioDevVerify(d) != OK) return ERROR;
    if (d->sub) return cbioIoctl(d->sub, function, arg);
    if (!d->blk->bd_ioctl) return failWith(ENOTSUP);
    return d->blk->bd_ioctl(d->blk, function, arg);
}

BLK_DEV* cbioBlkDev(CBIO_DEV_ID d) {
    if (cbioDevVerify(d) != OK) return nullptr;
    return d->sub ? cbioBlkDev(d->sub) : d->blk;
}

}  // extern "C"
