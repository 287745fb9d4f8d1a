// Private state of the memory partition library: the partition record and
// what the system partition, the heap and the show routines share.
#pragma once

#include <atomic>
#include <mutex>

#include "pf/mem.h"

namespace mem {

constexpr UINT32 PART_MAGIC = 0x6d506172;  // "mPar"
constexpr int MAX_POOLS = 32;

struct Pool {
    UINT32 start;  // first block
    UINT32 end;    // end of the pool's last header (the end marker)
};

struct Totals {
    UINT32 freeBytes = 0;
    UINT32 freeBlocks = 0;
    UINT32 allocBytes = 0;
    UINT32 allocBlocks = 0;
    UINT64 cumAllocBytes = 0;   // every allocation ever made
    UINT64 cumAllocBlocks = 0;
};

}  // namespace mem

struct mem_part {
    UINT32 magic = mem::PART_MAGIC;
    std::mutex lock;
    std::atomic<bool> ready{false};  // false: the system partition before its first use
    UINT32 options = MEM_PART_DEFAULT_OPTIONS;
    UINT32 freeHead = 0;   // first free block (header address), 0 when none
    int nPools = 0;
    mem::Pool pools[mem::MAX_POOLS] = {};
    mem::Totals totals;
    mem_part* next = nullptr;  // every partition, for the pool overlap check
};

namespace mem {

// The system partition's record (memSysPartId points at it).
extern mem_part sysPart;

// The caller is a task, not interrupt level or a thread outside the
// kernel: one that a failed request may suspend.
bool inTask();

// Validates a partition id (errno S_objLib_OBJ_ID_ERROR when it is none).
bool partValid(PART_ID part);
// The same, and sets the system partition up on first use.
bool partReady(PART_ID part);
// Empties a partition and gives it the one pool (the system partition's
// set-up); the partition is unchanged on failure.
STATUS partReset(PART_ID part, char* pPool, unsigned poolSize);

// Snapshot of the free list for the show routines: at most max entries;
// returns the count.
struct FreeEntry {
    UINT32 addr;  // first usable byte
    UINT32 size;  // usable bytes
};
int freeListGet(PART_ID part, FreeEntry* out, int max);

}  // namespace mem
