// The cache library. Memory is coherent on this host, so the calls keep the
// state they are given and succeed; memory for DMA comes from the system
// memory partition, aligned to the cache line.
#pragma once

#include <stddef.h>

#include "pf/types.h"

typedef enum { INSTRUCTION_CACHE = 0, DATA_CACHE = 1 } CACHE_TYPE;
typedef UINT32 CACHE_MODE;

// Cache modes.
#define CACHE_DISABLED 0x00
#define CACHE_WRITETHROUGH 0x01
#define CACHE_COPYBACK 0x02
#define CACHE_WRITEALLOCATE 0x04
#define CACHE_NO_WRITEALLOCATE 0x08
#define CACHE_SNOOP_ENABLE 0x10
#define CACHE_SNOOP_DISABLE 0x20
#define CACHE_BURST_ENABLE 0x40
#define CACHE_BURST_DISABLE 0x80

#define ENTIRE_CACHE ((size_t)-1)
#define PF_CACHE_LINE_SIZE 32

#define M_cacheLib (69 << 16)
#define S_cacheLib_INVALID_CACHE (M_cacheLib | 1)

// The routines a driver calls around DMA: flush and invalidate a buffer,
// translate between processor and bus addresses. A NULL slot means nothing
// to do (flush, invalidate) or the same address (translations). The board
// support may install its own translation in cacheDmaFuncs.
typedef struct {
    FUNCPTR flushRtn;       // (cache, address, bytes): OK or ERROR
    FUNCPTR invalidateRtn;  // (cache, address, bytes): OK or ERROR
    FUNCPTR virtToPhysRtn;  // (address): bus address
    FUNCPTR physToVirtRtn;  // (bus address): address
} CACHE_FUNCS;

PF_BEGIN_DECLS

extern CACHE_FUNCS cacheDmaFuncs;   // for buffers from cacheDmaMalloc
extern CACHE_FUNCS cacheUserFuncs;  // for any other buffer
extern CACHE_FUNCS cacheNullFuncs;  // all slots empty

// Each returns OK, or ERROR with S_cacheLib_INVALID_CACHE for a cache
// other than the two.
STATUS cacheLibInit(CACHE_MODE instMode, CACHE_MODE dataMode);
STATUS cacheEnable(CACHE_TYPE cache);
STATUS cacheDisable(CACHE_TYPE cache);
BOOL cacheIsEnabled(CACHE_TYPE cache);
CACHE_MODE cacheModeGet(CACHE_TYPE cache);
STATUS cacheFlush(CACHE_TYPE cache, void* address, size_t bytes);
STATUS cacheInvalidate(CACHE_TYPE cache, void* address, size_t bytes);
STATUS cacheClear(CACHE_TYPE cache, void* address, size_t bytes);
STATUS cacheTextUpdate(void* address, size_t bytes);
STATUS cacheLock(CACHE_TYPE cache, void* address, size_t bytes);
STATUS cacheUnlock(CACHE_TYPE cache, void* address, size_t bytes);
// A buffer safe for DMA (NULL when the heap has no room), and its release.
void* cacheDmaMalloc(size_t bytes);
STATUS cacheDmaFree(void* buf);

PF_END_DECLS

#define CACHE_DRV_FLUSH(pFuncs, adrs, bytes) \
    ((pFuncs)->flushRtn == NULL ? OK : (pFuncs)->flushRtn(DATA_CACHE, (adrs), (bytes)))
#define CACHE_DRV_INVALIDATE(pFuncs, adrs, bytes) \
    ((pFuncs)->invalidateRtn == NULL ? OK : (pFuncs)->invalidateRtn(DATA_CACHE, (adrs), (bytes)))
#define CACHE_DRV_VIRT_TO_PHYS(pFuncs, adrs) \
    ((pFuncs)->virtToPhysRtn == NULL ? (void*)(adrs) : (void*)(intptr_t)(pFuncs)->virtToPhysRtn(adrs))
#define CACHE_DRV_PHYS_TO_VIRT(pFuncs, adrs) \
    ((pFuncs)->physToVirtRtn == NULL ? (void*)(adrs) : (void*)(intptr_t)(pFuncs)->physToVirtRtn(adrs))

#define CACHE_DMA_FLUSH(adrs, bytes) CACHE_DRV_FLUSH(&cacheDmaFuncs, adrs, bytes)
#define CACHE_DMA_INVALIDATE(adrs, bytes) CACHE_DRV_INVALIDATE(&cacheDmaFuncs, adrs, bytes)
#define CACHE_DMA_VIRT_TO_PHYS(adrs) CACHE_DRV_VIRT_TO_PHYS(&cacheDmaFuncs, adrs)
#define CACHE_DMA_PHYS_TO_VIRT(adrs) CACHE_DRV_PHYS_TO_VIRT(&cacheDmaFuncs, adrs)
#define CACHE_USER_FLUSH(adrs, bytes) CACHE_DRV_FLUSH(&cacheUserFuncs, adrs, bytes)
#define CACHE_USER_INVALIDATE(adrs, bytes) CACHE_DRV_INVALIDATE(&cacheUserFuncs, adrs, bytes)
