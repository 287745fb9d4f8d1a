// The memory service's allocators: the three memory kinds with their retries,
// the free that finds a block's home by its address, the I/O-memory calls,
// the byte swaps and the small list and fault hooks.
#include "core/amem.h"

#include <errno.h>
#include <string.h>

#include "pf/intr.h"
#include "pf/mem.h"
#include "pf/status.h"
#include "pf/task.h"

extern "C" {

int amemInstalled = 0;
PART_ID amemPart = nullptr;
TolkStats tolkStats;
AmemRegion memPart;
AmemRegion lbufPart;
AmemRegion vaskPart;
int amemDebug = 0;
int amemNoAllocChecks = 1;
int ddfSkip = 0;

}  // extern "C"

namespace {

inline UINT32 addrOf(const void* p) { return static_cast<UINT32>(reinterpret_cast<uintptr_t>(p)); }
inline void* ptrOf(UINT32 a) { return reinterpret_cast<void*>(static_cast<uintptr_t>(a)); }

inline bool isProcessorMemory(UINT32 a) { return (a & AMEM_PROC_MEM_MASK) == 0; }
inline bool isAlias(UINT32 a) { return (a & AMEM_PROC_MEM_MASK) == AMEM_PCI_ALIAS; }

// One attempt under the interrupt lock.
void* tryAlloc(PART_ID part, unsigned size, unsigned align) {
    int key = intLock();
    void* p = memPartAlignedAlloc(part, size, align);
    intUnlock(key);
    return p;
}

// The block for `bytes` of the given kind, before any aliasing: from the
// board partition for I/O memory when there is one, else from the heap.
// Sets *alias when the caller gets the block's PCI alias.
void* allocate(unsigned bytes, AmemType type, bool* alias) {
    PART_ID part = memSysPartId;
    unsigned align = 128;
    bool board = type != AMEM_SYSTEM && type != AMEM_PCI && amemPart != nullptr;
    if (board) {
        part = amemPart;
        if (bytes >= 1024) align = 4096;
    }
    *alias = type == AMEM_PCI || (type == AMEM_IO && !board);
    // At interrupt level there is no waiting: one attempt.
    int tries = intContext() ? 1 : AMEM_TRIES;
    for (int t = 0; t < tries; t++) {
        void* p = tryAlloc(part, bytes, align);
        if (p != nullptr) return p;
        if (t + 1 < tries) taskDelay(AMEM_RETRY_TICKS);
    }
    return nullptr;
}

}  // namespace

extern "C" {

void* amemToPci(void* p) {
    UINT32 a = addrOf(p);
    return (a & AMEM_NO_ALIAS_MASK) != 0 ? p : ptrOf(a | AMEM_PCI_ALIAS);
}

void* amemFromPci(void* p) {
    UINT32 a = addrOf(p);
    return isAlias(a) ? ptrOf(a & ~AMEM_PCI_ALIAS) : p;
}

void* amemalloc(int size, AmemType type) {
    if (size < 0) {
        errno = EINVAL;
        return nullptr;
    }
    bool alias = false;
    void* p = allocate(static_cast<unsigned>(size), type, &alias);
    if (p == nullptr) return nullptr;  // never an alias of address 0
    return alias ? amemToPci(p) : p;
}

void* amemcalloc(int count, int size, AmemType type) {
    if (count < 0 || size < 0 || (size != 0 && count > 0x7FFFFFFF / size)) {
        errno = EINVAL;
        return nullptr;
    }
    void* p = amemalloc(count * size, type);
    if (p != nullptr) memset(p, 0, static_cast<size_t>(count) * static_cast<size_t>(size));
    return p;
}

int amemfree(void* p) {
    if (p == nullptr) return 0;
    UINT32 a = addrOf(p);
    STATUS r;
    int key = intLock();
    if (isProcessorMemory(a) || isAlias(a))
        r = memPartFree(memSysPartId, static_cast<char*>(amemFromPci(p)));
    else if (amemPart != nullptr)
        r = memPartFree(amemPart, static_cast<char*>(p));
    else {
        errno = S_memLib_BLOCK_ERROR;  // board memory without a board partition
        r = ERROR;
    }
    intUnlock(key);
    return r == OK ? 0 : -1;
}

void* ioMalloc(int size) {
    if (size < 0) return nullptr;
    void* p = memPartAlignedAlloc(memSysPartId, static_cast<unsigned>(size), 16);
    return p != nullptr ? amemToPci(p) : nullptr;
}

void* ioCalloc(int count, int size) {
    if (count < 0 || size < 0 || (size != 0 && count > 0x7FFFFFFF / size)) return nullptr;
    unsigned bytes = static_cast<unsigned>(count) * static_cast<unsigned>(size);
    void* p = memPartAlloc(memSysPartId, bytes);
    if (p == nullptr) return nullptr;
    memset(p, 0, bytes);
    return amemToPci(p);
}

int ioFree(void* p) {
    if (p == nullptr) return 0;
    return memPartFree(memSysPartId, static_cast<char*>(amemFromPci(p))) == OK ? 0 : -1;
}

int ioCfree(void* p) { return ioFree(p); }

void* amemBase(void) {
    void* p = amemalloc(1024, AMEM_IO);
    amemfree(p);
    return p;
}

int shortSwapBuffer(void* buf, int len) {
    UINT8* b = static_cast<UINT8*>(buf);
    for (int i = 0; i + 2 <= len; i += 2) {
        UINT8 t = b[i];
        b[i] = b[i + 1];
        b[i + 1] = t;
    }
    return 0;
}

int longSwapBuffer(void* buf, int len) {
    UINT8* b = static_cast<UINT8*>(buf);
    for (int i = 0; i + 4 <= len; i += 4) {
        UINT8 t0 = b[i], t1 = b[i + 1];
        b[i] = b[i + 3];
        b[i + 1] = b[i + 2];
        b[i + 2] = t1;
        b[i + 3] = t0;
    }
    return 0;
}

void lstAddFirst(LIST* pList, NODE* pNode) { lstInsert(pList, nullptr, pNode); }

int amemMabort(void) { return 0; }

void amemErrorHandler(void) {}

}  // extern "C"
