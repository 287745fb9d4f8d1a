// Memory partitions: first fit over a free list, coalescing through boundary
// tags, block headers inside the managed memory, and a check of every block
// handed back so that a bad pointer is refused instead of corrupting the
// partition.
//
// Layout. A pool is a run of blocks closed by an end marker (a header with
// no body). Every block starts with a 16-byte header:
//   prevSize   size of the block just below (0 for a pool's first block)
//   sizeFlags  size of this block, header included (a multiple of 16), with
//              F_FREE (in the free list) and F_END (the end marker)
//   check      the header's address ^ sizeFlags ^ the partition's key
//   request    the size asked for (allocated blocks)
// A free block keeps its free-list links (next, prev) right after the
// header. Two free blocks are never neighbours.
//
// Under AddressSanitizer, with BF_MEM_POISON=1 in the environment, every
// header, free block and the slack after a request is poisoned, so a write
// past a block or into a freed one stops at the faulting instruction instead
// of being found later as a damaged partition; BF_MEM_POISON=2 also holds
// the last freed blocks back from reuse (a block freed twice is then known
// even if it was handed out in between; the totals count them allocated).
// The partition's own code reads and writes that memory unchecked
// (BOOKKEEPING).
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

#include "hw/bus.h"
#include "pf/cpu.h"
#include "pf/intr.h"
#include "pf/kernel.h"
#include "pf/status.h"
#include "pf/task.h"
#include "platform/mem/mempriv.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define BF_MEM_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) && !defined(BF_MEM_ASAN)
#define BF_MEM_ASAN 1
#endif

#ifdef BF_MEM_ASAN
#include <sanitizer/asan_interface.h>
#define BOOKKEEPING __attribute__((no_sanitize("address")))
#else
#define BOOKKEEPING
#endif

using mem::Pool;

namespace {

#ifdef BF_MEM_ASAN
// BF_MEM_POISON: 1 poisons, 2 also holds freed blocks back from reuse.
int poisonLevel() {
    static const int level = [] {
        const char* v = getenv("BF_MEM_POISON");
        return v != nullptr ? atoi(v) : 0;
    }();
    return level;
}
bool poisonOn() { return poisonLevel() > 0; }
// RAM is seen twice, from the processor and through its PCI alias: both
// views are poisoned alike.
void* viewOf(UINT32 a, bool alias) {
    return reinterpret_cast<void*>(static_cast<uintptr_t>(alias ? a + HW_PCI_ALIAS_BASE : a));
}
bool aliased(UINT32 a, UINT32 n) { return a < HW_RAM_SIZE && n <= HW_RAM_SIZE - a; }
void poison(UINT32 a, UINT32 n) {
    if (!poisonOn() || !n) return;
    ASAN_POISON_MEMORY_REGION(viewOf(a, false), n);
    if (aliased(a, n)) ASAN_POISON_MEMORY_REGION(viewOf(a, true), n);
}
void unpoison(UINT32 a, UINT32 n) {
    if (!poisonOn() || !n) return;
    ASAN_UNPOISON_MEMORY_REGION(viewOf(a, false), n);
    if (aliased(a, n)) ASAN_UNPOISON_MEMORY_REGION(viewOf(a, true), n);
}
#else
void poison(UINT32, UINT32) {}
void unpoison(UINT32, UINT32) {}
#endif

constexpr UINT32 HDR = 16;
constexpr UINT32 GRAIN = 16;
constexpr UINT32 MIN_BLOCK = 32;  // header and free-list links, rounded
constexpr UINT32 F_FREE = 1;
constexpr UINT32 F_END = 2;
constexpr UINT32 F_HELD = 4;  // freed, held back from reuse (poisoning only)
constexpr UINT32 F_MASK = GRAIN - 1;
constexpr UINT32 CHECK_KEY = 0x4d656d42;
constexpr UINT32 MAX_REQUEST = 0x7FFFF000u;

struct Hdr {
    UINT32 prevSize;
    UINT32 sizeFlags;
    UINT32 check;
    UINT32 request;
};

struct Links {
    UINT32 next;
    UINT32 prev;
};

Hdr* H(UINT32 a) { return reinterpret_cast<Hdr*>(static_cast<uintptr_t>(a)); }
Links* L(UINT32 a) { return reinterpret_cast<Links*>(static_cast<uintptr_t>(a + HDR)); }
UINT32 addrOf(const void* p) { return (UINT32)reinterpret_cast<uintptr_t>(p); }
UINT32 keyOf(PART_ID part) { return addrOf(part) ^ CHECK_KEY; }
BOOKKEEPING UINT32 sizeOf(UINT32 a) { return H(a)->sizeFlags & ~F_MASK; }
BOOKKEEPING bool isFree(UINT32 a) { return (H(a)->sizeFlags & F_FREE) != 0; }
BOOKKEEPING bool isEnd(UINT32 a) { return (H(a)->sizeFlags & F_END) != 0; }

BOOKKEEPING void setHdr(PART_ID part, UINT32 a, UINT32 size, UINT32 flags) {
    Hdr* h = H(a);
    h->sizeFlags = size | flags;
    h->check = a ^ h->sizeFlags ^ keyOf(part);
}

BOOKKEEPING bool hdrOk(PART_ID part, UINT32 a) {
    const Hdr* h = H(a);
    return h->check == (a ^ h->sizeFlags ^ keyOf(part));
}

UINT32 roundUp(UINT32 v, UINT32 g) { return (v + g - 1) & ~(g - 1); }

// Every partition, for the check that pools do not overlap.
std::mutex partListLock;
mem_part* partList = &mem::sysPart;

const Pool* poolOf(PART_ID part, UINT32 a) {
    for (int k = 0; k < part->nPools; k++) {
        const Pool& p = part->pools[k];
        if (a >= p.start && a < p.end) return &p;
    }
    return nullptr;
}

// A block's header agrees with its neighbours: the tags that coalescing
// relies on. Only addresses inside the pool are read.
BOOKKEEPING bool blockOk(PART_ID part, const Pool* pool, UINT32 a) {
    if ((a & F_MASK) || !hdrOk(part, a) || isEnd(a)) return false;
    UINT32 s = sizeOf(a);
    if (s < MIN_BLOCK || s > pool->end - a) return false;
    UINT32 next = a + s;
    if (!hdrOk(part, next) || H(next)->prevSize != s) return false;
    UINT32 ps = H(a)->prevSize;
    if (a == pool->start) return ps == 0;
    if (ps < MIN_BLOCK || (ps & F_MASK) || ps > a - pool->start) return false;
    UINT32 prev = a - ps;
    return hdrOk(part, prev) && sizeOf(prev) == ps && !isEnd(prev);
}

// A free-list node seen on a walk: its own header and back link (its
// neighbours are checked once it is chosen).
BOOKKEEPING bool freeNodeOk(PART_ID part, UINT32 a, UINT32 prevNode) {
    const Pool* pool = poolOf(part, a);
    if (!pool || (a & F_MASK) || !hdrOk(part, a) || (H(a)->sizeFlags & (F_FREE | F_END)) != F_FREE) return false;
    UINT32 s = sizeOf(a);
    return s >= MIN_BLOCK && s <= pool->end - a && L(a)->prev == prevNode;
}

BOOKKEEPING void push(PART_ID part, UINT32 a) {
    L(a)->next = part->freeHead;
    L(a)->prev = 0;
    if (part->freeHead) L(part->freeHead)->prev = a;
    part->freeHead = a;
}

BOOKKEEPING void unlink(PART_ID part, UINT32 a) {
    Links l = *L(a);
    if (l.prev) L(l.prev)->next = l.next; else part->freeHead = l.next;
    if (l.next) L(l.next)->prev = l.prev;
}

// Puts b into the list position of a free block whose links were saved
// (b's header may overlap those links).
BOOKKEEPING void takePlace(PART_ID part, Links saved, UINT32 b) {
    L(b)->next = saved.next;
    L(b)->prev = saved.prev;
    if (saved.prev) L(saved.prev)->next = b; else part->freeHead = b;
    if (saved.next) L(saved.next)->prev = b;
}

void suspendSelf(const char* who) {
    char* name = taskName(0);
    kernelPolledPrintf("%s: task %s suspended\n", who, name ? name : "?");
    taskSuspend(0);
}

UINT32 needFor(UINT32 nBytes) { return std::max(roundUp(nBytes, GRAIN) + HDR, MIN_BLOCK); }

// ---------------------------------------------------------------- work (partition locked)

enum Fault { F_NONE, F_FOREIGN, F_TWICE, F_DAMAGED, F_LIST };

// Carves an allocated block [b, b + need) out of free block a.
BOOKKEEPING void carve(PART_ID part, UINT32 a, UINT32 b, UINT32 need, UINT32 request) {
    UINT32 s = sizeOf(a);
    UINT32 end = a + s;
    UINT32 lead = b - a;
    UINT32 tail = end - (b + need);
    bool tailFree = tail >= MIN_BLOCK;
    UINT32 bsize = tailFree ? need : need + tail;
    UINT32 prevSize = H(a)->prevSize;
    if (lead == 0)
        unlink(part, a);
    else
        setHdr(part, a, lead, F_FREE);  // stays in the list where it is
    H(b)->prevSize = lead ? lead : prevSize;
    setHdr(part, b, bsize, 0);
    H(b)->request = request;
    if (tailFree) {
        UINT32 t = b + bsize;
        H(t)->prevSize = bsize;
        setHdr(part, t, tail, F_FREE);
        H(t)->request = 0;
        push(part, t);
        H(end)->prevSize = tail;
    } else {
        H(end)->prevSize = bsize;
    }
    mem::Totals& tt = part->totals;
    tt.freeBytes -= bsize;
    tt.freeBlocks = tt.freeBlocks - 1 + (lead ? 1 : 0) + (tailFree ? 1 : 0);
    tt.allocBytes += bsize;
    tt.allocBlocks++;
    tt.cumAllocBytes += bsize;
    tt.cumAllocBlocks++;
    unpoison(b + HDR, request);
}

// First fit: the first free block with room for an aligned block. Returns
// the user address, or 0 (fault set when the free list is damaged).
BOOKKEEPING UINT32 allocLocked(PART_ID part, UINT32 nBytes, UINT32 align, Fault* fault, UINT32* where) {
    UINT32 need = needFor(nBytes);
    UINT32 prevNode = 0;
    for (UINT32 a = part->freeHead; a; prevNode = a, a = L(a)->next) {
        if (!freeNodeOk(part, a, prevNode)) {
            *fault = F_LIST;
            *where = a;
            return 0;
        }
        UINT32 s = sizeOf(a);
        if (s < need) continue;
        UINT32 end = a + s;
        // The highest aligned user address u; lower when the piece left
        // below the block would be too small to be a block itself.
        UINT32 u = (end - need + HDR) & ~(align - 1);
        bool fits = false;
        while (u >= a + HDR) {
            UINT32 lead = u - HDR - a;
            if (lead == 0 || lead >= MIN_BLOCK) {
                fits = true;
                break;
            }
            if (u < align) break;
            u -= align;
        }
        if (!fits) continue;
        UINT32 b = u - HDR;
        if (!blockOk(part, poolOf(part, a), a)) {
            *fault = F_LIST;
            *where = a;
            return 0;
        }
        carve(part, a, b, need, nBytes);
        return b + HDR;
    }
    return 0;
}

// Checks that p is an allocated block of the partition; its header address.
BOOKKEEPING UINT32 checkBlock(PART_ID part, UINT32 p, Fault* fault) {
    if ((p & F_MASK) || p < HDR) {
        *fault = F_FOREIGN;
        return 0;
    }
    UINT32 a = p - HDR;
    const Pool* pool = poolOf(part, a);
    if (!pool || !hdrOk(part, a) || isEnd(a)) {
        *fault = F_FOREIGN;
        return 0;
    }
    if (isFree(a) || (H(a)->sizeFlags & F_HELD)) {
        *fault = F_TWICE;
        return 0;
    }
    if (!blockOk(part, pool, a)) {
        *fault = F_DAMAGED;
        return 0;
    }
    return a;
}

// Frees a checked block, joining free neighbours.
BOOKKEEPING void releaseLocked(PART_ID part, UINT32 a) {
    UINT32 s = sizeOf(a);
    UINT32 next = a + s;
    UINT32 ps = H(a)->prevSize;
    UINT32 prev = ps ? a - ps : 0;
    bool prevFree = prev && isFree(prev);
    bool nextFree = !isEnd(next) && isFree(next);
    mem::Totals& tt = part->totals;
    poison(a, s);
    tt.allocBytes -= s;
    tt.allocBlocks--;
    tt.freeBytes += s;
    setHdr(part, a, s, F_FREE);  // a second free of this block is recognised
    if (nextFree) {
        UINT32 ns = sizeOf(next);
        UINT32 after = next + ns;
        if (prevFree) {
            unlink(part, next);
            UINT32 m = sizeOf(prev) + s + ns;
            setHdr(part, prev, m, F_FREE);
            H(after)->prevSize = m;
            tt.freeBlocks--;
        } else {
            Links saved = *L(next);
            takePlace(part, saved, a);
            setHdr(part, a, s + ns, F_FREE);
            H(after)->prevSize = s + ns;
        }
    } else if (prevFree) {
        UINT32 m = sizeOf(prev) + s;
        setHdr(part, prev, m, F_FREE);
        H(next)->prevSize = m;
    } else {
        push(part, a);
        tt.freeBlocks++;
    }
}

// Resizes a checked block in place when it can: its new user address, or 0
// when it must move.
BOOKKEEPING UINT32 resizeInPlace(PART_ID part, UINT32 a, UINT32 nBytes) {
    UINT32 need = needFor(nBytes);
    UINT32 s = sizeOf(a);
    UINT32 next = a + s;
    bool nextFree = !isEnd(next) && isFree(next);
    mem::Totals& tt = part->totals;
    if (need <= s) {
        UINT32 rem = s - need;
        if (rem >= MIN_BLOCK) {
            setHdr(part, a, need, 0);
            UINT32 t = a + need;
            H(t)->prevSize = need;
            H(t)->request = 0;
            if (nextFree) {
                UINT32 ns = sizeOf(next);
                Links saved = *L(next);
                takePlace(part, saved, t);
                setHdr(part, t, rem + ns, F_FREE);
                H(next + ns)->prevSize = rem + ns;
            } else {
                setHdr(part, t, rem, F_FREE);
                push(part, t);
                H(next)->prevSize = rem;
                tt.freeBlocks++;
            }
            tt.freeBytes += rem;
            tt.allocBytes -= rem;
        }
        H(a)->request = nBytes;
        return a + HDR;
    }
    if (!nextFree) return 0;
    UINT32 ns = sizeOf(next);
    if (s + ns < need) return 0;
    UINT32 after = next + ns;
    UINT32 rem = s + ns - need;
    if (rem >= MIN_BLOCK) {
        Links saved = *L(next);
        UINT32 t = a + need;
        setHdr(part, a, need, 0);
        H(t)->prevSize = need;
        setHdr(part, t, rem, F_FREE);
        H(t)->request = 0;
        takePlace(part, saved, t);
        H(after)->prevSize = rem;
        tt.freeBytes -= need - s;
        tt.allocBytes += need - s;
    } else {
        unlink(part, next);
        setHdr(part, a, s + ns, 0);
        H(after)->prevSize = s + ns;
        tt.freeBytes -= ns;
        tt.freeBlocks--;
        tt.allocBytes += ns;
    }
    H(a)->request = nBytes;
    return a + HDR;
}

BOOKKEEPING UINT32 maxFreeLocked(PART_ID part) {
    UINT32 best = 0, prevNode = 0;
    for (UINT32 a = part->freeHead; a; prevNode = a, a = L(a)->next) {
        if (!freeNodeOk(part, a, prevNode)) break;
        best = std::max(best, sizeOf(a));
    }
    return best > HDR ? best - HDR : 0;
}

constexpr int N_HELD = 256;
constexpr UINT32 HELD_BUDGET = 1u << 20;
struct Held {
    PART_ID part;
    UINT32 block[N_HELD];
    int head, count;
    UINT32 bytes;
};
Held heldRings[8];

// A partition emptied forgets what it held.
void forgetHeld(PART_ID part) {
    for (Held& h : heldRings)
        if (h.part == part) h = Held{};
}

// Poisoning also holds the last freed blocks back from reuse, so that a
// block freed twice is recognised even when it would have been handed out
// again in between. Returns the block to release now (0 for none).
BOOKKEEPING UINT32 holdBack(PART_ID part, UINT32 a) {
#ifdef BF_MEM_ASAN
    if (poisonLevel() < 2 || part->nPools == 0) return a;
    // The last blocks of each partition up to a count and a byte budget;
    // a block of over a quarter of the budget is not held.
    Held* r = nullptr;
    for (Held& h : heldRings) {
        if (h.part == part || h.part == nullptr) {
            h.part = part;
            r = &h;
            break;
        }
    }
    UINT32 s = sizeOf(a);
    if (r == nullptr || s > HELD_BUDGET / 4) return a;
    poison(a, s);
    setHdr(part, a, s, F_HELD);
    // The oldest go back until the newcomer fits: the last of them is the
    // caller's to release, the others are released here.
    UINT32 out = 0;
    while (r->count == N_HELD || r->bytes + s > HELD_BUDGET) {
        UINT32 old = r->block[r->head];
        r->head = (r->head + 1) % N_HELD;
        r->count--;
        r->bytes -= sizeOf(old);
        setHdr(part, old, sizeOf(old), 0);
        if (out != 0) releaseLocked(part, out);
        out = old;
    }
    r->block[(r->head + r->count) % N_HELD] = a;
    r->count++;
    r->bytes += s;
    return out;
#else
    (void)part;
    return a;
#endif
}

// Before an allocation is refused for want of room, the blocks held back
// go to the free list: holding them must not make a partition smaller than
// it is. True when any went.
BOOKKEEPING bool releaseHeldLocked(PART_ID part) {
#ifdef BF_MEM_ASAN
    for (Held& h : heldRings) {
        if (h.part != part || h.count == 0) continue;
        while (h.count > 0) {
            UINT32 old = h.block[h.head];
            h.head = (h.head + 1) % N_HELD;
            h.count--;
            h.bytes -= sizeOf(old);
            setHdr(part, old, sizeOf(old), 0);
            releaseLocked(part, old);
        }
        return true;
    }
#else
    (void)part;
#endif
    return false;
}

void traceFault() {
#ifdef BF_MEM_ASAN
    if (poisonOn()) __sanitizer_print_stack_trace();
#endif
}

// ---------------------------------------------------------------- reports

void blockFault(PART_ID part, const char* who, UINT32 p, Fault f) {
    switch (f) {
        case F_TWICE:
            kernelPolledPrintf("%s: block 0x%08x is already free in partition %#x\n", who, p, addrOf(part));
            break;
        case F_DAMAGED:
            kernelPolledPrintf("%s: block 0x%08x in partition %#x is damaged\n", who, p, addrOf(part));
            break;
        default:
            kernelPolledPrintf("%s: 0x%08x is not a block of partition %#x\n", who, p, addrOf(part));
            break;
    }
    errno = S_memLib_BLOCK_ERROR;
}

bool refusedAtIntLevel(const char* who) {
    if (!intContext()) return false;
    kernelPolledPrintf("%s: not callable at interrupt level\n", who);
    errno = S_intLib_NOT_ISR_CALLABLE;
    return true;
}

// A request the partition has no room for: reported when the options ask,
// errno S_memLib_NOT_ENOUGH_MEMORY, and a task suspended when they say so.
void afterNoRoom(PART_ID part, const char* who, unsigned nBytes, UINT32 options) {
    if (options & MEM_ALLOC_ERROR_LOG_FLAG)
        kernelPolledPrintf("%s: block too big - %u bytes in partition %#x\n", who, nBytes, addrOf(part));
    errno = S_memLib_NOT_ENOUGH_MEMORY;
    if ((options & MEM_ALLOC_ERROR_SUSPEND_FLAG) && mem::inTask()) {
        suspendSelf(who);
        errno = S_memLib_NOT_ENOUGH_MEMORY;
    }
}

void* allocate(PART_ID part, unsigned nBytes, unsigned align, const char* who) {
    cpuPreemptPoint();
    if (!mem::partReady(part)) return nullptr;
    if (refusedAtIntLevel(who)) return nullptr;
    if (align == 0 || (align & (align - 1))) {
        errno = EINVAL;
        return nullptr;
    }
    align = std::max<unsigned>(align, GRAIN);
    Fault fault = F_NONE;
    UINT32 where = 0, p = 0;
    UINT32 options;
    {
        std::lock_guard<std::mutex> lk(part->lock);
        if (nBytes <= MAX_REQUEST && align <= MAX_REQUEST) {
            p = allocLocked(part, nBytes, align, &fault, &where);
            if (!p && fault == F_NONE && releaseHeldLocked(part)) p = allocLocked(part, nBytes, align, &fault, &where);
        }
        options = part->options;
    }
    if (p) return reinterpret_cast<void*>(static_cast<uintptr_t>(p));
    if (fault == F_LIST) {
        kernelPolledPrintf("%s: free list of partition %#x damaged at 0x%08x\n", who, addrOf(part), where);
        options &= ~MEM_ALLOC_ERROR_LOG_FLAG;  // the damage is what gets reported
        traceFault();
    }
    afterNoRoom(part, who, nBytes, options);
    return nullptr;
}

void afterBlockFault(PART_ID part, const char* who, UINT32 p, Fault f, UINT32 options) {
    blockFault(part, who, p, f);
    if ((options & MEM_BLOCK_ERROR_SUSPEND_FLAG) && mem::inTask()) {
        suspendSelf(who);
        errno = S_memLib_BLOCK_ERROR;
    }
}

// Memory allocated from a partition may become the pool of another: true
// when [lo, hi) lies inside one allocated block of the pool.
BOOKKEEPING bool insideAllocatedLocked(PART_ID part, const Pool& pool, UINT32 lo, UINT32 hi) {
    for (UINT32 a = pool.start; a < pool.end;) {
        if (!blockOk(part, &pool, a)) return false;
        UINT32 s = sizeOf(a);
        if (lo < a + s) return !isFree(a) && lo >= a + HDR && hi <= a + s;
        a += s;
    }
    return false;
}

// The caller holds the lock of part (the partition being added to).
bool insideAllocated(PART_ID part, PART_ID q, const Pool& pool, UINT32 lo, UINT32 hi) {
    if (q == part) return insideAllocatedLocked(q, pool, lo, hi);
    std::lock_guard<std::mutex> lk(q->lock);
    return insideAllocatedLocked(q, pool, lo, hi);
}

BOOKKEEPING STATUS addPoolLocked(PART_ID part, char* pPool, unsigned poolSize) {
    UINT64 lo = roundUp(addrOf(pPool), GRAIN);
    UINT64 hi = ((UINT64)addrOf(pPool) + poolSize) & ~(UINT64)F_MASK;
    if (!pPool || hi < lo + MIN_BLOCK + HDR || hi > 0xFFFFFFF0ull) {
        errno = S_memLib_INVALID_NBYTES;
        return ERROR;
    }
    for (mem_part* q = partList; q; q = q->next) {
        for (int k = 0; k < q->nPools; k++) {
            const Pool& o = q->pools[k];
            if (lo < (UINT64)o.end + HDR && o.start < hi && !insideAllocated(part, q, o, (UINT32)lo, (UINT32)hi)) {
                errno = EEXIST;
                return ERROR;
            }
        }
    }
    if (part->nPools >= mem::MAX_POOLS) {
        errno = ENOSPC;
        return ERROR;
    }
    UINT32 start = (UINT32)lo;
    UINT32 marker = (UINT32)hi - HDR;
    H(start)->prevSize = 0;
    setHdr(part, start, marker - start, F_FREE);
    H(start)->request = 0;
    H(marker)->prevSize = marker - start;
    setHdr(part, marker, HDR, F_END);
    H(marker)->request = 0;
    push(part, start);
    poison(start, marker + HDR - start);
    part->pools[part->nPools++] = Pool{start, marker};
    part->totals.freeBytes += marker - start;
    part->totals.freeBlocks++;
    return OK;
}

}  // namespace

// ---------------------------------------------------------------- library-internal

namespace mem {

bool inTask() { return cpuHeld() && !intContext() && taskIdSelf() != 0; }

// Any pointer may come as a partition id: its magic is read unchecked.
BOOKKEEPING bool partValid(PART_ID part) {
    if (part && part->magic == PART_MAGIC) return true;
    errno = S_objLib_OBJ_ID_ERROR;
    return false;
}

// Empties a partition and gives it one pool (the system partition's set-up).
STATUS partReset(PART_ID part, char* pPool, unsigned poolSize) {
    std::lock_guard<std::mutex> gl(partListLock);
    std::lock_guard<std::mutex> lk(part->lock);
    int n = part->nPools;
    Pool saved[MAX_POOLS];
    std::copy(part->pools, part->pools + n, saved);
    Totals tt = part->totals;
    UINT32 head = part->freeHead;
    forgetHeld(part);
    part->nPools = 0;
    part->freeHead = 0;
    part->totals = Totals{};
    if (addPoolLocked(part, pPool, poolSize) == OK) return OK;
    int e = errno;
    std::copy(saved, saved + n, part->pools);
    part->nPools = n;
    part->totals = tt;
    part->freeHead = head;
    errno = e;
    return ERROR;
}

BOOKKEEPING int freeListGet(PART_ID part, FreeEntry* out, int max) {
    std::lock_guard<std::mutex> lk(part->lock);
    int n = 0;
    UINT32 prevNode = 0;
    for (UINT32 a = part->freeHead; a && n < max; prevNode = a, a = L(a)->next) {
        if (!freeNodeOk(part, a, prevNode)) break;
        out[n].addr = a + HDR;
        out[n].size = sizeOf(a) - HDR;
        n++;
    }
    return n;
}

}  // namespace mem

extern "C" {

PART_ID memPartCreate(char* pPool, unsigned poolSize) {
    mem::partReady(memSysPartId);  // its pool is there to be checked against
    auto* part = new (std::nothrow) mem_part;
    if (!part) {
        errno = S_memLib_NOT_ENOUGH_MEMORY;
        return nullptr;
    }
    part->ready = true;
    std::lock_guard<std::mutex> gl(partListLock);
    if (addPoolLocked(part, pPool, poolSize) != OK) {
        int e = errno;
        delete part;
        errno = e;
        return nullptr;
    }
    part->next = partList->next;
    partList->next = part;
    return part;
}

STATUS memPartAddToPool(PART_ID part, char* pPool, unsigned poolSize) {
    if (!mem::partReady(part)) return ERROR;
    std::lock_guard<std::mutex> gl(partListLock);
    std::lock_guard<std::mutex> lk(part->lock);
    return addPoolLocked(part, pPool, poolSize);
}

void* memPartAlloc(PART_ID part, unsigned nBytes) { return allocate(part, nBytes, GRAIN, "memPartAlloc"); }

void* memPartAlignedAlloc(PART_ID part, unsigned nBytes, unsigned alignment) {
    return allocate(part, nBytes, alignment, "memPartAlignedAlloc");
}

STATUS memPartFree(PART_ID part, char* pBlock) {
    cpuPreemptPoint();
    if (!mem::partReady(part)) return ERROR;
    if (!pBlock) return OK;
    UINT32 p = addrOf(pBlock);
    Fault fault = F_NONE;
    UINT32 options;
    {
        std::lock_guard<std::mutex> lk(part->lock);
        options = part->options;
        UINT32 a = checkBlock(part, p, &fault);
        if (a) a = holdBack(part, a);
        if (a) releaseLocked(part, a);
    }
    if (fault == F_NONE) return OK;
    traceFault();
    afterBlockFault(part, "memPartFree", p, fault, options);
    return ERROR;
}

BOOKKEEPING void* memPartRealloc(PART_ID part, char* pBlock, unsigned nBytes) {
    if (!pBlock) return allocate(part, nBytes, GRAIN, "memPartRealloc");
    if (nBytes == 0) {
        memPartFree(part, pBlock);
        return nullptr;
    }
    cpuPreemptPoint();
    if (!mem::partReady(part)) return nullptr;
    if (refusedAtIntLevel("memPartRealloc")) return nullptr;
    UINT32 p = addrOf(pBlock);
    Fault fault = F_NONE;
    UINT32 options, result = 0;
    bool noMemory = false;
    {
        std::lock_guard<std::mutex> lk(part->lock);
        options = part->options;
        UINT32 a = checkBlock(part, p, &fault);
        if (a && nBytes <= MAX_REQUEST) {
            UINT32 before = sizeOf(a);
            result = resizeInPlace(part, a, nBytes);
            if (result) {
                poison(a, std::max(before, sizeOf(a)));
                unpoison(result, nBytes);
            } else {
                UINT32 where = 0;
                Fault lf = F_NONE;
                result = allocLocked(part, nBytes, GRAIN, &lf, &where);
                if (result) {
                    unpoison(a + HDR, sizeOf(a) - HDR);
                    memcpy(reinterpret_cast<void*>(static_cast<uintptr_t>(result)), pBlock,
                           std::min<UINT32>(sizeOf(a) - HDR, nBytes));
                    releaseLocked(part, a);
                }
            }
        }
        noMemory = a && !result;
    }
    if (result) return reinterpret_cast<void*>(static_cast<uintptr_t>(result));
    if (!noMemory) {
        afterBlockFault(part, "memPartRealloc", p, fault, options);
        return nullptr;
    }
    afterNoRoom(part, "memPartRealloc", nBytes, options);
    return nullptr;
}

int memPartFindMax(PART_ID part) {
    if (!mem::partReady(part)) return ERROR;
    std::lock_guard<std::mutex> lk(part->lock);
    return (int)std::min<UINT32>(maxFreeLocked(part), 0x7FFFFFFF);
}

STATUS memPartInfoGet(PART_ID part, MEM_PART_STATS* stats) {
    if (!mem::partReady(part)) return ERROR;
    if (!stats) {
        errno = EINVAL;
        return ERROR;
    }
    std::lock_guard<std::mutex> lk(part->lock);
    const mem::Totals& tt = part->totals;
    stats->numBytesFree = tt.freeBytes;
    stats->numBlocksFree = tt.freeBlocks;
    stats->maxBlockSizeFree = maxFreeLocked(part);
    stats->numBytesAlloc = tt.allocBytes;
    stats->numBlocksAlloc = tt.allocBlocks;
    return OK;
}

STATUS memPartOptionsSet(PART_ID part, unsigned options) {
    if (!mem::partReady(part)) return ERROR;
    std::lock_guard<std::mutex> lk(part->lock);
    part->options = options;
    return OK;
}

STATUS memPartOptionsGet(PART_ID part, unsigned* options) {
    if (!mem::partReady(part)) return ERROR;
    if (!options) {
        errno = EINVAL;
        return ERROR;
    }
    std::lock_guard<std::mutex> lk(part->lock);
    *options = part->options;
    return OK;
}

BOOKKEEPING size_t memPartBlockSize(PART_ID part, void* pBlock) {
    if (!pBlock || !mem::partReady(part)) return 0;
    Fault fault = F_NONE;
    std::lock_guard<std::mutex> lk(part->lock);
    UINT32 a = checkBlock(part, addrOf(pBlock), &fault);
    if (a) unpoison(a + HDR, sizeOf(a) - HDR);  // the caller may use the whole block
    return a ? sizeOf(a) - HDR : 0;
}

}  // extern "C"
