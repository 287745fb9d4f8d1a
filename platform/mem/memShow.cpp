// Show routines of the memory partitions: totals and the free list.
#include <cerrno>
#include <vector>

#include "pf/stdio.h"
#include "platform/mem/mempriv.h"

namespace {

constexpr int SHOW_MAX_FREE = 1024;  // free blocks listed at most

unsigned long avg(UINT64 bytes, UINT64 blocks) { return blocks ? (unsigned long)(bytes / blocks) : 0; }

}  // namespace

extern "C" {

STATUS memPartShow(PART_ID part, int type) {
    MEM_PART_STATS st;
    if (memPartInfoGet(part, &st) != OK) {
        pf_printf("memPartShow: invalid partition id %p\n", (void*)part);
        return ERROR;
    }
    UINT64 cumBytes, cumBlocks;
    {
        std::lock_guard<std::mutex> lk(part->lock);
        cumBytes = part->totals.cumAllocBytes;
        cumBlocks = part->totals.cumAllocBlocks;
    }
    if (type >= 1) {
        std::vector<mem::FreeEntry> list(SHOW_MAX_FREE);
        int n = mem::freeListGet(part, list.data(), SHOW_MAX_FREE);
        pf_printf("\nFREE LIST:\n");
        pf_printf("   num    addr       size\n");
        pf_printf("  ---- ---------- ----------\n");
        for (int k = 0; k < n; k++) pf_printf("  %4d 0x%08x %10u\n", k + 1, list[k].addr, list[k].size);
        if ((unsigned long)n < st.numBlocksFree) pf_printf("  ... %lu more\n", st.numBlocksFree - n);
    }
    pf_printf("\nSUMMARY:\n");
    pf_printf(" status    bytes     blocks   avg block  max block\n");
    pf_printf(" ------ ---------- --------- ---------- ----------\n");
    pf_printf("current\n");
    pf_printf("   free %10lu %9lu %10lu %10lu\n", st.numBytesFree, st.numBlocksFree,
              avg(st.numBytesFree, st.numBlocksFree), st.maxBlockSizeFree);
    pf_printf("  alloc %10lu %9lu %10lu          -\n", st.numBytesAlloc, st.numBlocksAlloc,
              avg(st.numBytesAlloc, st.numBlocksAlloc));
    pf_printf("cumulative\n");
    pf_printf("  alloc %10llu %9llu %10lu          -\n", (unsigned long long)cumBytes, (unsigned long long)cumBlocks,
              avg(cumBytes, cumBlocks));
    return OK;
}

void memShow(int type) { memPartShow(memSysPartId, type); }

}  // extern "C"
