// The large-buffer pools: layout in the memory board's large-buffer region
// (or, without a board, in one block of processor memory seen through its
// PCI alias), the blocking, timed, interrupt-level and asynchronous gets,
// abort, free and the displays.
#include "core/lbuf.h"

#include <stdio.h>

#include "core/amem.h"
#include "core/amemExt.h"
#include "pf/intr.h"
#include "pf/mem.h"
#include "pf/task.h"

extern "C" {

LbufPool lbufPool[LBUF_POOLS];
int bufNumLargeBufsA = 0;
int bufNumLargeBufsB = 0;
int bufNumLargeBufsC = 0;
int bufNumLargeBufsD = 0;

}  // extern "C"

namespace {

constexpr INT32 kSize[LBUF_POOLS] = {0x200000, 0x40000, 0x8000, 0x1000};
constexpr int kShift[LBUF_POOLS] = {21, 18, 15, 12};
constexpr const char* kName[LBUF_POOLS] = {"LargeBufsA", "LargeBufsB", "LargeBufsC", "LargeBufsD"};
// Default counts by pool: no board, 128 MiB board, 256 MiB board, other board.
constexpr int kDefault[LBUF_POOLS][4] = {{2, 20, 44, 8}, {28, 160, 320, 112}, {32, 256, 512, 256}, {800, 2048, 2048, 2688}};
int* const kCountVar[LBUF_POOLS] = {&bufNumLargeBufsA, &bufNumLargeBufsB, &bufNumLargeBufsC, &bufNumLargeBufsD};

constexpr int kGetTimeout = 1800;     // ticks of one wait in lbufPoolGet
constexpr int kTimedWait = 60;        // ticks of one wait in lbufPoolGetTimeout
constexpr int kDefaultTries = 20;

// Where a pool's buffers lie: buffers 0 .. n0-1 from span0 and, when the
// region is split over two DRAM banks, buffers n0 .. count-1 from span1.
// `taken` has a bit per buffer that is out of the ring.
struct Layout {
    UINT32 span0;
    UINT32 n0;
    UINT32 span1;
    UINT32 n1;
    UINT32 taken[(LBUF_RING + 31) / 32];
};

Layout layout[LBUF_POOLS];
bool built = false;
SEM_ID panicSem = nullptr;
volatile INT32 panicSize = 0;

// The smallest pool whose buffers hold size bytes, or -1.
int choosePool(int size) {
    for (int p = LBUF_POOL_D; p >= LBUF_POOL_A; p--)
        if (size <= kSize[p]) return built && lbufPool[p].count > 0 ? p : -1;
    return -1;
}

// The index of a buffer address in pool p, or -1 when it is none of its
// buffers.
int indexIn(int p, UINT32 a) {
    const Layout& l = layout[p];
    const UINT32 mask = static_cast<UINT32>(kSize[p]) - 1;
    UINT32 off = a - l.span0;
    if (a >= l.span0 && (off >> kShift[p]) < l.n0 && (off & mask) == 0) return static_cast<int>(off >> kShift[p]);
    off = a - l.span1;
    if (l.n1 && a >= l.span1 && (off >> kShift[p]) < l.n1 && (off & mask) == 0)
        return static_cast<int>(l.n0 + (off >> kShift[p]));
    return -1;
}

// The pool and index of a buffer address; false for anything else.
bool locate(UINT32 a, int* pool, int* index) {
    if (!built) return false;
    for (int p = 0; p < LBUF_POOLS; p++) {
        int i = indexIn(p, a);
        if (i >= 0) {
            *pool = p;
            *index = i;
            return true;
        }
    }
    return false;
}

inline bool isTaken(int p, int i) { return (layout[p].taken[i / 32] >> (i % 32)) & 1u; }
inline void setTaken(int p, int i, bool on) {
    if (on)
        layout[p].taken[i / 32] |= 1u << (i % 32);
    else
        layout[p].taken[i / 32] &= ~(1u << (i % 32));
}

// Takes the buffer at the get index; the caller made sure one is free and
// holds the lock (or runs at interrupt level).
void* take(int p) {
    LbufPool& pl = lbufPool[p];
    UINT32 a = pl.ring[pl.get];
    if (++pl.get >= pl.count) pl.get = 0;
    pl.free--;
    int i = indexIn(p, a);
    if (i >= 0) setTaken(p, i, true);
    return reinterpret_cast<void*>(static_cast<uintptr_t>(a));
}

// Serves queued asynchronous requests while there are more free buffers
// than waiting tasks.
void serveQueued(int p) {
    LbufPool& pl = lbufPool[p];
    while (lstCount(&pl.requests) > 0 && pl.free > pl.waiters) {
        LbufRequester* r = reinterpret_cast<LbufRequester*>(lstGet(&pl.requests));
        void* buf = take(p);
        pl.queued--;
        r->continuation(r, buf);
    }
}

void panicNow(int size) { csPanic(0, "LBUF %d Pool overfreed", size); }

// The over-free panic reboots, which cannot happen at interrupt level: a
// task raises it instead.
void overfreed(int size) {
    if (intContext() && panicSem != nullptr) {
        panicSize = size;
        semGive(panicSem);
        return;
    }
    panicNow(size);
}

}  // namespace

extern "C" int lbufPanic(void) {
    for (;;) {
        if (semTake(panicSem, WAIT_FOREVER) == OK && panicSize != 0) panicNow(panicSize);
    }
    return 0;
}

namespace {

// One wait of a task for a buffer of the pool: entered and left with the
// interrupt lock held (key is its old state), released while waiting up to
// ticks; announce: say so on the console when amemDebug is set. The lock's
// new key.
int waitForBuffer(LbufPool& pl, int key, int ticks, bool announce) {
    pl.waiters++;
    intUnlock(key);
    if (announce && amemDebug) printf("%s: Waiting for a %d byte buffer from the pool.\n", "lbufPoolGet", pl.size);
    STATUS r = semTake(pl.sem, ticks);
    key = intLock();
    if (--pl.waiters < 0)
        pl.waiters = pl.gives = 0;
    else if (r == OK)
        pl.gives--;
    return key;
}

UINT32 extent(int count, bool split) { return split ? static_cast<UINT32>(count + 1) / 2 : static_cast<UINT32>(count); }

UINT64 need(const int* count, bool split) {
    UINT64 n = 0;
    for (int p = 0; p < LBUF_POOLS; p++) n += static_cast<UINT64>(extent(count[p], split)) * kSize[p];
    return n;
}

// Keeps every pool inside the region: counts that do not fit are scaled down
// together, each pool keeping a buffer while the region allows it.
void fit(int* count, UINT32 avail, bool split) {
    UINT64 total = need(count, split);
    if (total <= avail) return;
    for (int p = 0; p < LBUF_POOLS; p++) {
        int want = count[p];
        count[p] = static_cast<int>(static_cast<UINT64>(want) * avail / total);
        if (want > 0 && count[p] == 0) count[p] = 1;
    }
    while (need(count, split) > avail) {
        int victim = -1;
        for (int p = 0; p < LBUF_POOLS && victim < 0; p++)
            if (count[p] > 1) victim = p;
        for (int p = 0; p < LBUF_POOLS && victim < 0; p++)
            if (count[p] > 0) victim = p;
        if (victim < 0) break;
        count[victim]--;
    }
}

}  // namespace

extern "C" {

int lbufPoolInit(int megs) {
    if (built) return -1;
    bool board = amemInstalled != 0 && megs > 0 && lbufPart.size > 0;
    int column = !board ? 0 : megs == 128 ? 1 : megs == 256 ? 2 : 3;
    bool split = board && iopGetBanks != nullptr && iopGetBanks() == 2;
    int count[LBUF_POOLS];
    bool preset[LBUF_POOLS];
    for (int p = 0; p < LBUF_POOLS; p++) {
        preset[p] = *kCountVar[p] != 0;
        count[p] = preset[p] ? *kCountVar[p] : kDefault[p][column];
        if (count[p] > LBUF_RING) count[p] = LBUF_RING;
        if (count[p] < 0) count[p] = 0;
    }

    // The region: the board's large-buffer region, else one block of
    // processor memory that the controllers reach through its PCI alias.
    UINT32 regionBase = 0, regionSize = 0;
    if (board) {
        regionBase = lbufPart.base;
        regionSize = lbufPart.size;
    } else {
        UINT64 want = need(count, false);
        void* block = want <= 0xFFFFFFFFu ? memPartAlignedAlloc(memSysPartId, static_cast<unsigned>(want), 4096)
                                          : nullptr;
        if (block == nullptr) {
            int max = memPartFindMax(memSysPartId) - 8192;
            want = max > 0 ? static_cast<UINT32>(max) & ~4095u : 0;
            block = want ? memPartAlignedAlloc(memSysPartId, static_cast<unsigned>(want), 4096) : nullptr;
            if (block == nullptr) want = 0;
            csLogMsg(AMEM_PRODUCER, "LBUF pools cut to %d of %d bytes", static_cast<int>(want),
                     static_cast<int>(need(count, false)));
        }
        if (block != nullptr) regionBase = static_cast<UINT32>(reinterpret_cast<uintptr_t>(amemToPci(block)));
        regionSize = static_cast<UINT32>(want);
    }
    fit(count, split ? regionSize / 2 : regionSize, split);
    for (int p = 0; p < LBUF_POOLS; p++)
        if (!preset[p]) *kCountVar[p] = count[p];

    UINT32 base = regionBase;
    for (int p = 0; p < LBUF_POOLS; p++) {
        LbufPool& pl = lbufPool[p];
        Layout& l = layout[p];
        pl.size = kSize[p];
        pl.count = count[p];
        pl.free = count[p];
        pl.base = base;
        l.span0 = base;
        l.n0 = split ? static_cast<UINT32>(count[p] / 2) : static_cast<UINT32>(count[p]);
        l.span1 = base + regionSize / 2;
        l.n1 = static_cast<UINT32>(count[p]) - l.n0;
        for (UINT32& w : l.taken) w = 0;
        base += extent(count[p], split) * static_cast<UINT32>(kSize[p]);
    }
    if (amemDebug) {
        const int megsOf[LBUF_POOLS] = {count[0] * 2, count[1] / 4, count[2] / 32, count[3] / 256};
        for (int p = 0; p < LBUF_POOLS; p++)
            printf("%s: Using %d Meg(s) for %s (%d)\n", "lbufPoolInit", megsOf[p], kName[p], count[p]);
    }
    for (int p = 0; p < LBUF_POOLS; p++) {
        LbufPool& pl = lbufPool[p];
        const Layout& l = layout[p];
        pl.sem = semBCreate(SEM_Q_FIFO, SEM_EMPTY);
        pl.get = pl.put = pl.waiters = pl.queued = pl.gives = 0;
        lstInit(&pl.requests);
        for (int i = 0; i < pl.count; i++) {
            UINT32 k = static_cast<UINT32>(i);
            if (k < l.n0) {
                pl.ring[i] = l.span0 + k * static_cast<UINT32>(pl.size);
            } else {
                pl.ring[i] = l.span1 + (k - l.n0) * static_cast<UINT32>(pl.size);
                if (k == l.n0 && amemDebug)
                    printf("%s: pool %d halfway %d index %d Resetting ptr base from %p to %p\n", "lbufPoolInit", p,
                           pl.count / 2, i, reinterpret_cast<void*>(l.span0 + k * static_cast<UINT32>(pl.size)),
                           reinterpret_cast<void*>(l.span1));
            }
        }
        if (amemDebug && pl.count > 0)
            printf("%s: The last buffer pointer for pool %d index %d is at %p\n", "lbufPoolInit", p, pl.count - 1,
                   reinterpret_cast<void*>(pl.ring[pl.count - 1]));
    }
    panicSem = semBCreate(SEM_Q_FIFO, SEM_EMPTY);
    taskSpawn("tLbufPanic", 1, 0, 4096, PF_FUNC(lbufPanic));
    built = true;
    return 0;
}

void* lbufPoolGetFast(int size) {
    int p = choosePool(size);
    if (p < 0 || lbufPool[p].free == 0) return nullptr;
    return take(p);
}

void* lbufPoolGet(int size) {
    if (intContext()) return lbufPoolGetFast(size);  // no waiting there
    int p = choosePool(size);
    if (p < 0) return nullptr;
    LbufPool& pl = lbufPool[p];
    int key = intLock();
    while (pl.free == 0) key = waitForBuffer(pl, key, kGetTimeout, true);
    void* buf = take(p);
    intUnlock(key);
    return buf;
}

void* lbufPoolGetTimeout(int size, int tries) {
    if (intContext()) return tries < 0 ? nullptr : lbufPoolGetFast(size);
    if (tries == 0) tries = kDefaultTries;
    int p = choosePool(size);
    if (p < 0) return nullptr;
    LbufPool& pl = lbufPool[p];
    int key = intLock();
    if (tries < 0) {
        intUnlock(key);
        return nullptr;
    }
    for (;;) {
        if (pl.free > 0) {
            void* buf = take(p);
            intUnlock(key);
            return buf;
        }
        key = waitForBuffer(pl, key, kTimedWait, false);
        if (--tries == 0) {
            intUnlock(key);
            return nullptr;
        }
    }
}

void sctLbufGet(LbufRequester* req, int size) {
    int p = choosePool(size);
    if (p < 0) return;
    LbufPool& pl = lbufPool[p];
    if (req != nullptr) {
        if (req->continuation == nullptr) return;  // nobody to hand a buffer to
        if (lstCount(&pl.requests) == 0 && pl.free > pl.waiters) {
            req->continuation(req, take(p));
            return;
        }
        lstAdd(&pl.requests, &req->link);
        pl.queued++;
    }
    serveQueued(p);
}

void lbufAbort(ITL* owner, int mode, UINT32 tag) {
    int key = intLock();
    for (int p = LBUF_POOL_D; p >= LBUF_POOL_A; p--) {
        LbufPool& pl = lbufPool[p];
        if (!built) break;
        NODE* n = lstFirst(&pl.requests);
        while (n != nullptr) {
            NODE* next = lstNext(n);
            LbufRequester* r = reinterpret_cast<LbufRequester*>(n);
            bool match = (mode == 0 && r->itl == owner && r->tag == tag) || (mode == 1 && r->itl == owner);
            if (match) {
                lstDelete(&pl.requests, n);
                r->flags |= SNO_FLAG_ABORT;
                pl.queued--;
                r->continuation(r, nullptr);
            }
            n = next;
        }
    }
    intUnlock(key);
}

void lbufPoolFree(void* buf, int size) {
    (void)size;  // the address says which pool the buffer belongs to
    if (buf == nullptr) return;
    UINT32 a = static_cast<UINT32>(reinterpret_cast<uintptr_t>(buf));
    if ((a & AMEM_PROC_MEM_MASK) == 0) a |= AMEM_PCI_ALIAS;  // a pool buffer named by its processor address
    int key = intLock();
    int p, i;
    if (!locate(a, &p, &i)) {
        intUnlock(key);
        csLogMsg(AMEM_PRODUCER, "LBUF %p: not a pool buffer, size %d", buf, size);
        return;
    }
    LbufPool& pl = lbufPool[p];
    if (!isTaken(p, i) || pl.free >= pl.count) {
        intUnlock(key);
        overfreed(pl.size);
        return;
    }
    setTaken(p, i, false);
    pl.ring[pl.put] = a;
    if (++pl.put >= pl.count) pl.put = 0;
    pl.free++;
    if (pl.waiters > pl.gives) {
        semGive(pl.sem);
        pl.gives++;
    } else {
        serveQueued(p);
    }
    intUnlock(key);
}

int amemShow(int opt) {
    printf("LBuffer Pools:\n");
    for (const LbufPool& pl : lbufPool)
        printf("%8d bytes: Free %3d of %3d - Wait %3d.%3d, Sig %3d N %3d L %3d list %p \n", (int)pl.size, (int)pl.free,
               (int)pl.count, (int)pl.waiters, (int)pl.queued, (int)pl.gives, (int)pl.get, (int)pl.put,
               static_cast<const void*>(&pl.requests));
    if (amemPart != nullptr)
        memPartShow(amemPart, opt);
    else
        printf("No DDF Card\n");
    return 0;
}

int amemUShow(void) {
    uprintf("LBuffer Pools:\n");
    for (const LbufPool& pl : lbufPool)
        uprintf("%8d bytes: Free %3d of %3d - Wait %3d,%3d, Sig %3d N %3d L %3d list %p \n", (int)pl.size, (int)pl.free,
                (int)pl.count, (int)pl.waiters, (int)pl.queued, (int)pl.gives, (int)pl.get, (int)pl.put,
                static_cast<const void*>(&pl.requests));
    return 0;
}

int lbufPoolSizeOf(const void* buf) {
    if (buf == nullptr) return 0;
    UINT32 a = static_cast<UINT32>(reinterpret_cast<uintptr_t>(buf));
    if ((a & AMEM_PROC_MEM_MASK) == 0) a |= AMEM_PCI_ALIAS;
    int p, i;
    return locate(a, &p, &i) ? static_cast<int>(lbufPool[p].size) : 0;
}

}  // extern "C"
