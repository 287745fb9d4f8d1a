// The cache library on a coherent host: the modes and enable states are
// kept, flushes and invalidations have nothing to do, and DMA buffers come
// from the system memory partition.
#include <cerrno>

#include "pf/cache.h"
#include "pf/mem.h"

namespace {

struct CacheState {
    CACHE_MODE mode;
    BOOL enabled;
};

CacheState caches[2];

bool valid(CACHE_TYPE cache) {
    if (cache == INSTRUCTION_CACHE || cache == DATA_CACHE) return true;
    errno = S_cacheLib_INVALID_CACHE;
    return false;
}

int dmaFlush(int cache, void*, size_t) { return valid((CACHE_TYPE)cache) ? OK : ERROR; }

}  // namespace

extern "C" {

CACHE_FUNCS cacheNullFuncs = {nullptr, nullptr, nullptr, nullptr};
CACHE_FUNCS cacheDmaFuncs = {PF_FUNC(dmaFlush), PF_FUNC(dmaFlush), nullptr, nullptr};
CACHE_FUNCS cacheUserFuncs = {PF_FUNC(dmaFlush), PF_FUNC(dmaFlush), nullptr, nullptr};

STATUS cacheLibInit(CACHE_MODE instMode, CACHE_MODE dataMode) {
    caches[INSTRUCTION_CACHE] = {instMode, FALSE};
    caches[DATA_CACHE] = {dataMode, FALSE};
    return OK;
}

STATUS cacheEnable(CACHE_TYPE cache) {
    if (!valid(cache)) return ERROR;
    caches[cache].enabled = TRUE;
    return OK;
}

STATUS cacheDisable(CACHE_TYPE cache) {
    if (!valid(cache)) return ERROR;
    caches[cache].enabled = FALSE;
    return OK;
}

BOOL cacheIsEnabled(CACHE_TYPE cache) { return valid(cache) && caches[cache].enabled; }

CACHE_MODE cacheModeGet(CACHE_TYPE cache) { return valid(cache) ? caches[cache].mode : CACHE_DISABLED; }

STATUS cacheFlush(CACHE_TYPE cache, void*, size_t) { return valid(cache) ? OK : ERROR; }
STATUS cacheInvalidate(CACHE_TYPE cache, void*, size_t) { return valid(cache) ? OK : ERROR; }
STATUS cacheClear(CACHE_TYPE cache, void*, size_t) { return valid(cache) ? OK : ERROR; }
STATUS cacheTextUpdate(void*, size_t) { return OK; }
STATUS cacheLock(CACHE_TYPE cache, void*, size_t) { return valid(cache) ? OK : ERROR; }
STATUS cacheUnlock(CACHE_TYPE cache, void*, size_t) { return valid(cache) ? OK : ERROR; }

void* cacheDmaMalloc(size_t bytes) { return memPartAlignedAlloc(memSysPartId, bytes, PF_CACHE_LINE_SIZE); }

STATUS cacheDmaFree(void* buf) { return memPartFree(memSysPartId, static_cast<char*>(buf)); }

}  // extern "C"
