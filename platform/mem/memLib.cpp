// The system memory partition: its set-up over RAM (by kernelInit, or on
// first use), and the calls that act on it.
#include <cerrno>

#include "hw/bus.h"
#include "pf/kernel.h"
#include "pf/status.h"
#include "platform/mem/mempriv.h"

namespace mem {

constinit mem_part sysPart;

namespace {

std::mutex setUpLock;
UINT32 poolLo, poolHi;  // the system pool as set up

STATUS setUpLocked(UINT32 lo, UINT32 hi) {
    if (hwRamInit(TRUE) != OK) {
        errno = S_memLib_NOT_ENOUGH_MEMORY;
        return ERROR;
    }
    if (partReset(&sysPart, reinterpret_cast<char*>(static_cast<uintptr_t>(lo)), hi - lo) != OK) return ERROR;
    poolLo = lo;
    poolHi = hi;
    sysPart.ready.store(true, std::memory_order_release);
    return OK;
}

}  // namespace

bool partReady(PART_ID part) {
    if (!partValid(part)) return false;
    if (part->ready.load(std::memory_order_acquire)) return true;
    std::lock_guard<std::mutex> lk(setUpLock);
    if (part->ready.load(std::memory_order_acquire)) return true;
    if (setUpLocked(PF_RAM_POOL_START, HW_RAM_SIZE) == OK) return true;
    kernelPolledPuts("memory: the system memory partition cannot be set up\n");
    return false;
}

}  // namespace mem

extern "C" {

PART_ID memSysPartId = &mem::sysPart;

STATUS memInit(char* pPool, unsigned poolSize) {
    UINT32 lo = PF_RAM_POOL_START, hi = HW_RAM_SIZE;
    UINT64 s = (UINT32)reinterpret_cast<uintptr_t>(pPool);
    UINT64 e = s + poolSize;
    if (s >= lo && s < hi) lo = (UINT32)s;
    if (e > lo && e <= hi) hi = (UINT32)e;
    std::lock_guard<std::mutex> lk(mem::setUpLock);
    mem_part& sp = mem::sysPart;
    if (sp.ready.load(std::memory_order_acquire)) {
        if (lo == mem::poolLo && hi == mem::poolHi) return OK;
        UINT32 inUse;
        {
            std::lock_guard<std::mutex> pl(sp.lock);
            inUse = sp.totals.allocBlocks;
        }
        if (inUse) {
            kernelPolledPrintf("memInit: system memory pool 0x%08x-0x%08x in use: kept\n", mem::poolLo,
                               mem::poolHi);
            return OK;
        }
    }
    return mem::setUpLocked(lo, hi);
}

STATUS memPartLibInit(char* pPool, unsigned poolSize) { return memInit(pPool, poolSize); }

STATUS memShowInit(void) { return OK; }

STATUS memAddToPool(char* pPool, unsigned poolSize) { return memPartAddToPool(memSysPartId, pPool, poolSize); }

STATUS memOptionsSet(unsigned options) { return memPartOptionsSet(memSysPartId, options); }

int memFindMax(void) { return memPartFindMax(memSysPartId); }

__attribute__((weak)) char* sysMemTop(void) { return reinterpret_cast<char*>(static_cast<uintptr_t>(HW_RAM_SIZE)); }

}  // extern "C"
