// Memory partitions and the system memory partition (the heap behind malloc
// and new), in the board's RAM.
//
// A partition manages one or more pools of memory: first fit over a free
// list (freed blocks go to its head), neighbours coalesced at once, block
// headers inside the managed memory. Every block is 16-byte aligned and
// carries a 16-byte header. A pointer that is not a block of the partition
// (a foreign pointer, a block freed twice, a damaged header) is refused and
// reported, and nothing is changed.
//
// Each partition has a lock held only across its list work, which holds no
// preemption point, so a task never waits behind another task for it; each
// call is a preemption point at its start. Allocation (alloc, aligned alloc,
// realloc) is refused at interrupt level (NULL, errno
// S_intLib_NOT_ISR_CALLABLE); freeing is allowed there.
//
// The system partition, memSysPartId, covers RAM from PF_RAM_POOL_START to
// the top of RAM, or what kernelInit's pool arguments ask for inside that.
// It exists from the start: a program that uses it without kernelInit gets
// it set up on first use.
#pragma once

#include <stddef.h>

#include "pf/types.h"

// RAM below this address is never pool: the exception vectors from 0, the
// boot line at 0x4200 and what the image keeps at fixed low addresses.
#define PF_RAM_POOL_START 0x00100000u

// Options of a partition (memPartOptionsSet).
#define MEM_ALLOC_ERROR_LOG_FLAG 0x01      // report a failed allocation
#define MEM_ALLOC_ERROR_SUSPEND_FLAG 0x02  // suspend the task whose allocation failed
#define MEM_BLOCK_ERROR_LOG_FLAG 0x04      // (block errors are always reported)
#define MEM_BLOCK_ERROR_SUSPEND_FLAG 0x08  // suspend the task that passed a bad block
#define MEM_BLOCK_CHECK 0x10               // (blocks are always checked)
// Options of a new partition and of the system partition.
#define MEM_PART_DEFAULT_OPTIONS \
    (MEM_ALLOC_ERROR_LOG_FLAG | MEM_BLOCK_ERROR_LOG_FLAG | MEM_BLOCK_ERROR_SUSPEND_FLAG | MEM_BLOCK_CHECK)

struct mem_part;
typedef struct mem_part* PART_ID;

// What memPartInfoGet reports. Byte counts are whole blocks, headers
// included, so free + allocated bytes is the partition's size less one
// header per pool; maxBlockSizeFree is the largest request that can succeed.
typedef struct {
    unsigned long numBytesFree;
    unsigned long numBlocksFree;
    unsigned long maxBlockSizeFree;
    unsigned long numBytesAlloc;
    unsigned long numBlocksAlloc;
} MEM_PART_STATS;

PF_BEGIN_DECLS

extern PART_ID memSysPartId;

// Sets the system partition up over [pPool, pPool + poolSize), kept inside
// [PF_RAM_POOL_START, top of RAM): a bound outside RAM gives that default.
// A partition nobody allocated from yet is set up again over the new range;
// one in use is kept (reported when the range differs). 0 or -1.
STATUS memInit(char* pPool, unsigned poolSize);
STATUS memPartLibInit(char* pPool, unsigned poolSize);
STATUS memShowInit(void);

// A new partition over a pool; NULL (errno) when the pool is too small or
// overlaps the pool of a partition.
PART_ID memPartCreate(char* pPool, unsigned poolSize);
STATUS memPartAddToPool(PART_ID partId, char* pPool, unsigned poolSize);
STATUS memAddToPool(char* pPool, unsigned poolSize);

// Never block. NULL with errno S_memLib_NOT_ENOUGH_MEMORY when no free block
// fits (reported with MEM_ALLOC_ERROR_LOG_FLAG); alignment is a power of two.
void* memPartAlloc(PART_ID partId, unsigned nBytes);
void* memPartAlignedAlloc(PART_ID partId, unsigned nBytes, unsigned alignment);
// 0, or -1 with errno S_memLib_BLOCK_ERROR for a pointer that is not an
// allocated block of the partition. NULL is accepted and does nothing.
STATUS memPartFree(PART_ID partId, char* pBlock);
// Grows or shrinks a block, in place when it can, keeping its contents.
// NULL block: as memPartAlloc; 0 bytes: frees the block and returns NULL.
// NULL when the block is bad or no memory is left (the block stays).
void* memPartRealloc(PART_ID partId, char* pBlock, unsigned nBytes);
int memPartFindMax(PART_ID partId);  // the largest request that can succeed
STATUS memPartInfoGet(PART_ID partId, MEM_PART_STATS* stats);
STATUS memPartOptionsSet(PART_ID partId, unsigned options);
STATUS memPartOptionsGet(PART_ID partId, unsigned* options);
// Usable bytes of an allocated block; 0 for anything else.
size_t memPartBlockSize(PART_ID partId, void* pBlock);
// Prints the partition's totals; type 1 adds its free list.
STATUS memPartShow(PART_ID partId, int type);

// The same on the system partition.
STATUS memOptionsSet(unsigned options);
int memFindMax(void);
void memShow(int type);

// Top of usable RAM. The board support replaces this default (the RAM top).
char* sysMemTop(void);

// The heap of firmware code, from the system partition: the C library's and
// C++'s allocation entry points under the names the build gives them.
void* pf_malloc(size_t size);
void* pf_calloc(size_t n, size_t size);
void* pf_realloc(void* p, size_t size);
void pf_free(void* p);
void pf_cfree(void* p);
void* pf_memalign(size_t alignment, size_t size);
void* pf_valloc(size_t size);
int pf_posix_memalign(void** out, size_t alignment, size_t size);
void* pf_aligned_alloc(size_t alignment, size_t size);
size_t pf_malloc_usable_size(void* p);
char* pf_strdup(const char* s);
char* pf_strndup(const char* s, size_t n);

// operator new and delete (32-bit mangled names). The throwing forms never
// return NULL: when the heap is exhausted the calling task is reported and
// suspended, and tries again when resumed (outside a task the process
// stops). The nothrow forms return NULL.
void* pf__Znwj(unsigned size);
void* pf__Znaj(unsigned size);
void* pf__ZnwjRKSt9nothrow_t(unsigned size, const void* nothrow);
void* pf__ZnajRKSt9nothrow_t(unsigned size, const void* nothrow);
void* pf__ZnwjSt11align_val_t(unsigned size, unsigned alignment);
void* pf__ZnajSt11align_val_t(unsigned size, unsigned alignment);
void* pf__ZnwjSt11align_val_tRKSt9nothrow_t(unsigned size, unsigned alignment, const void* nothrow);
void* pf__ZnajSt11align_val_tRKSt9nothrow_t(unsigned size, unsigned alignment, const void* nothrow);
void pf__ZdlPv(void* p);
void pf__ZdaPv(void* p);
void pf__ZdlPvj(void* p, unsigned size);
void pf__ZdaPvj(void* p, unsigned size);
void pf__ZdlPvRKSt9nothrow_t(void* p, const void* nothrow);
void pf__ZdaPvRKSt9nothrow_t(void* p, const void* nothrow);
void pf__ZdlPvSt11align_val_t(void* p, unsigned alignment);
void pf__ZdaPvSt11align_val_t(void* p, unsigned alignment);
void pf__ZdlPvjSt11align_val_t(void* p, unsigned size, unsigned alignment);
void pf__ZdaPvjSt11align_val_t(void* p, unsigned size, unsigned alignment);

PF_END_DECLS
