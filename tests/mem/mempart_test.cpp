// Memory partitions: first fit, alignment, coalescing, realloc, bad blocks,
// exhaustion, pools, interrupt level and the show routine.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "hw/bus.h"
#include "pf/cpu.h"
#include "pf/intr.h"
#include "pf/mem.h"
#include "pf/status.h"
#include "pf/task.h"
#include "support/capture.h"
#include "support/ktest.h"

namespace {

using ktest::addr;
using ktest::CapturePolled;
using ktest::polled;

// Damage as a stray write does it, past what the sanitizer would stop when
// the partitions poison what no caller owns.
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define STRAY __attribute__((no_sanitize("address")))
#endif
#endif
#if !defined(STRAY) && defined(__SANITIZE_ADDRESS__)
#define STRAY __attribute__((no_sanitize_address))
#endif
#ifndef STRAY
#define STRAY
#endif
STRAY void scribble(void* at, int c, size_t n) {
    volatile char* p = static_cast<volatile char*>(at);
    for (size_t k = 0; k < n; k++) p[k] = (char)c;
}

// A partition over a block of RAM from the system partition, with no
// options (bad blocks are reported and refused, nobody is suspended).
struct Part {
    char* pool;
    unsigned size;
    PART_ID id;
    explicit Part(unsigned bytes = 64 << 10) : size(bytes) {
        pool = static_cast<char*>(memPartAlloc(memSysPartId, bytes));
        id = pool ? memPartCreate(pool, bytes) : nullptr;
        if (id) memPartOptionsSet(id, 0);
    }
    MEM_PART_STATS stats() const {
        MEM_PART_STATS s{};
        memPartInfoGet(id, &s);
        return s;
    }
    char* alloc(unsigned n) { return static_cast<char*>(memPartAlloc(id, n)); }
};

bool sameStats(const MEM_PART_STATS& a, const MEM_PART_STATS& b) {
    return a.numBytesFree == b.numBytesFree && a.numBlocksFree == b.numBlocksFree &&
           a.maxBlockSizeFree == b.maxBlockSizeFree && a.numBytesAlloc == b.numBytesAlloc &&
           a.numBlocksAlloc == b.numBlocksAlloc;
}

}  // namespace

TEST(MemPart, FreshPartitionIsOneFreeBlockInRam) {
    Part p;
    ASSERT_NE(p.id, nullptr);
    EXPECT_GE(addr(p.pool), PF_RAM_POOL_START);
    EXPECT_LT(addr(p.pool) + p.size, HW_RAM_SIZE + 1);
    MEM_PART_STATS s = p.stats();
    EXPECT_EQ(s.numBlocksFree, 1u);
    EXPECT_EQ(s.numBlocksAlloc, 0u);
    EXPECT_EQ(s.numBytesFree, p.size - 16);  // less the end marker
    EXPECT_EQ(s.maxBlockSizeFree, p.size - 32);
    EXPECT_EQ(memPartFindMax(p.id), (int)p.size - 32);
    EXPECT_EQ(p.alloc(p.size - 32 + 1), nullptr);
    char* all = p.alloc(p.size - 32);
    ASSERT_NE(all, nullptr);
    EXPECT_EQ(all, p.pool + 16);
    EXPECT_EQ(memPartFindMax(p.id), 0);
}

TEST(MemPart, FirstFitTakesTheFirstFreeBlockThatFits) {
    Part p;
    // Blocks come from the top of a free block: a above b above c ...
    char* a = p.alloc(1000);
    char* b = p.alloc(1000);
    char* c = p.alloc(1000);
    char* d = p.alloc(1000);
    char* e = p.alloc(1000);
    ASSERT_TRUE(a && b && c && d && e);
    EXPECT_GT(a, b);
    ASSERT_EQ(memPartFree(p.id, b), OK);
    ASSERT_EQ(memPartFree(p.id, d), OK);  // the list is now d, b, the rest
    EXPECT_EQ(p.stats().numBlocksFree, 3u);
    char* x = p.alloc(400);  // fits in d, the first
    EXPECT_TRUE(x > d && x < c) << (void*)x;
    char* y = p.alloc(1000);  // d has no room left for it; b fits exactly
    EXPECT_EQ(y, b);
    (void)a, (void)e;
}

TEST(MemPart, AlignedBlocks) {
    Part p(256 << 10);
    std::vector<char*> blocks;
    for (unsigned align : {16u, 32u, 64u, 128u, 512u, 4096u, 16384u}) {
        for (unsigned n : {1u, 100u, 1023u, 1024u, 5000u}) {
            char* b = static_cast<char*>(memPartAlignedAlloc(p.id, n, align));
            ASSERT_NE(b, nullptr) << n << " " << align;
            EXPECT_EQ(addr(b) % align, 0u) << n << " " << align;
            EXPECT_TRUE(b >= p.pool && b + n <= p.pool + p.size);
            EXPECT_GE(memPartBlockSize(p.id, b), n);
            memset(b, 0xEE, n);  // the whole request is the caller's
            blocks.push_back(b);
        }
    }
    for (char* b : blocks) ASSERT_EQ(memPartFree(p.id, b), OK);
    EXPECT_EQ(p.stats().numBlocksFree, 1u);
    // An alignment no address of the pool meets.
    EXPECT_EQ(memPartAlignedAlloc(p.id, 64, 1u << 30), nullptr);
    EXPECT_EQ(p.stats().numBlocksFree, 1u);
    EXPECT_EQ(memPartAlignedAlloc(p.id, 10, 48), nullptr);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(memPartAlignedAlloc(p.id, 10, 0), nullptr);
}

TEST(MemPart, FreedNeighboursCoalesce) {
    Part p(256 << 10);
    MEM_PART_STATS empty = p.stats();
    std::mt19937 rng(7);
    std::vector<char*> blocks;
    for (int k = 0; k < 200; k++) {
        char* b = p.alloc(16 + rng() % 700);
        ASSERT_NE(b, nullptr);
        blocks.push_back(b);
    }
    std::shuffle(blocks.begin(), blocks.end(), rng);
    for (size_t k = 0; k < blocks.size(); k++) {
        ASSERT_EQ(memPartFree(p.id, blocks[k]), OK);
        MEM_PART_STATS s = p.stats();
        EXPECT_EQ(s.numBytesFree + s.numBytesAlloc, empty.numBytesFree);
    }
    EXPECT_TRUE(sameStats(p.stats(), empty));
}

TEST(MemPart, ReallocKeepsTheData) {
    Part p;
    // Growing into a free block above stays in place (blocks come from the
    // top of the free space, so the second block lies below the first).
    char* up = p.alloc(1000);
    char* g = p.alloc(200);
    ASSERT_TRUE(up && g);
    strcpy(g, "kept");
    memPartFree(p.id, up);
    char* grown = static_cast<char*>(memPartRealloc(p.id, g, 600));
    EXPECT_EQ(grown, g);
    EXPECT_STREQ(grown, "kept");
    EXPECT_GE(memPartBlockSize(p.id, grown), 600u);
    // Shrinking stays in place and gives the rest back.
    MEM_PART_STATS big = p.stats();
    char* shrunk = static_cast<char*>(memPartRealloc(p.id, grown, 40));
    EXPECT_EQ(shrunk, g);
    EXPECT_STREQ(shrunk, "kept");
    EXPECT_EQ(p.stats().numBytesAlloc, big.numBytesAlloc - (624 - 64));
    // Growing past an allocated neighbour moves the block.
    char* top = p.alloc(64);
    char* mid = p.alloc(64);
    ASSERT_TRUE(top && mid);
    memcpy(mid, "moving data", 12);
    char* moved = static_cast<char*>(memPartRealloc(p.id, mid, 4000));
    ASSERT_NE(moved, nullptr);
    EXPECT_NE(moved, mid);
    EXPECT_STREQ(moved, "moving data");
    EXPECT_GE(memPartBlockSize(p.id, moved), 4000u);
    // A NULL block allocates, zero bytes free.
    char* fresh = static_cast<char*>(memPartRealloc(p.id, nullptr, 10));
    ASSERT_NE(fresh, nullptr);
    EXPECT_EQ(memPartRealloc(p.id, fresh, 0), nullptr);
    EXPECT_EQ(memPartBlockSize(p.id, fresh), 0u);
    // No room: NULL, and the block stays as it was.
    MEM_PART_STATS before = p.stats();
    EXPECT_EQ(memPartRealloc(p.id, moved, p.size), nullptr);
    EXPECT_EQ(errno, S_memLib_NOT_ENOUGH_MEMORY);
    EXPECT_TRUE(sameStats(before, p.stats()));
    EXPECT_STREQ(moved, "moving data");
}

TEST(MemPart, BadBlocksAreRefusedAndReported) {
    Part p;
    Part other;
    char* a = p.alloc(64);
    char* b = p.alloc(64);
    char* foreign = other.alloc(64);
    ASSERT_TRUE(a && b && foreign);
    ASSERT_EQ(memPartFree(p.id, a), OK);
    MEM_PART_STATS before = p.stats();
    CapturePolled cap;
    char local[32];
    struct {
        char* ptr;
        const char* text;
    } cases[] = {
        {a, "is already free"},
        {b + 16, "is not a block"},
        {b + 1, "is not a block"},
        {foreign, "is not a block"},
        {local, "is not a block"},
        {reinterpret_cast<char*>(0x30), "is not a block"},
    };
    for (auto& c : cases) {
        polled.clear();
        errno = 0;
        EXPECT_EQ(memPartFree(p.id, c.ptr), ERROR) << (void*)c.ptr;
        EXPECT_EQ(errno, S_memLib_BLOCK_ERROR);
        EXPECT_NE(polled.find(c.text), std::string::npos) << polled;
        EXPECT_EQ(memPartRealloc(p.id, c.ptr, 100), nullptr);
        EXPECT_TRUE(sameStats(before, p.stats()));
    }
    // A block whose header was overwritten (here by running off the end of
    // the block below it) is refused too.
    char* low = p.alloc(200);
    char* high = p.alloc(200);
    ASSERT_TRUE(low && high && high < low);
    scribble(high + 208, 0x41, 16);  // the header of low
    polled.clear();
    EXPECT_EQ(memPartFree(p.id, low), ERROR);
    EXPECT_NE(polled.find("not a block"), std::string::npos) << polled;
    scribble(high - 16, 0, 4);  // its size tag below: high's own header stays whole
    EXPECT_EQ(memPartFree(p.id, high), ERROR);
    EXPECT_NE(polled.find("damaged"), std::string::npos) << polled;
    EXPECT_EQ(memPartFree(p.id, nullptr), OK);
}

TEST(MemPart, DamagedFreeListStopsAllocationSafely) {
    Part p;
    char* a = p.alloc(200);
    char* b = p.alloc(200);
    ASSERT_TRUE(a && b);
    memPartFree(p.id, a);
    scribble(a, 0x5A, 16);  // a is in the free list: its links lie here
    CapturePolled cap;
    EXPECT_EQ(p.alloc(5000), nullptr);
    EXPECT_NE(polled.find("damaged"), std::string::npos) << polled;
}

TEST(MemPart, ExhaustionLeavesThePartitionIntact) {
    Part p(32 << 10);
    memPartOptionsSet(p.id, MEM_ALLOC_ERROR_LOG_FLAG);
    std::vector<char*> blocks;
    while (char* b = p.alloc(1000)) blocks.push_back(b);
    EXPECT_GT(blocks.size(), 25u);
    MEM_PART_STATS before = p.stats();
    CapturePolled cap;
    errno = 0;
    EXPECT_EQ(p.alloc(1000), nullptr);
    EXPECT_EQ(errno, S_memLib_NOT_ENOUGH_MEMORY);
    EXPECT_NE(polled.find("block too big - 1000 bytes"), std::string::npos) << polled;
    EXPECT_EQ(p.alloc(0xFFFFFFF0u), nullptr);
    EXPECT_EQ(memPartAlignedAlloc(p.id, 100, 0x80000000u), nullptr);
    EXPECT_TRUE(sameStats(before, p.stats()));
    memPartOptionsSet(p.id, 0);
    polled.clear();
    EXPECT_EQ(p.alloc(1000), nullptr);
    EXPECT_EQ(polled, "");
    for (char* b : blocks) ASSERT_EQ(memPartFree(p.id, b), OK);
    EXPECT_EQ(p.stats().numBlocksFree, 1u);
}

TEST(MemPart, PoolsAddedAndOverlapsRefused) {
    Part p(8 << 10);
    char* second = static_cast<char*>(memPartAlloc(memSysPartId, 64 << 10));
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(p.alloc(20000), nullptr);
    ASSERT_EQ(memPartAddToPool(p.id, second, 64 << 10), OK);
    char* big = p.alloc(20000);
    ASSERT_NE(big, nullptr);
    EXPECT_TRUE(big >= second && big < second + (64 << 10));
    EXPECT_EQ(p.stats().numBlocksFree, 2u);
    // The same memory again, a part of it, or free memory of another
    // partition: refused.
    EXPECT_EQ(memPartAddToPool(p.id, second, 64 << 10), ERROR);
    EXPECT_EQ(errno, EEXIST);
    EXPECT_EQ(memPartCreate(second + 1024, 4096), nullptr);
    EXPECT_EQ(memPartCreate(reinterpret_cast<char*>(HW_RAM_SIZE - 8192), 8192), nullptr);
    EXPECT_EQ(memPartAddToPool(p.id, second, 40), ERROR);  // too small
    EXPECT_EQ(errno, S_memLib_INVALID_NBYTES);
    // A block allocated from a partition may hold another one.
    char* nestBlock = p.alloc(4096);
    PART_ID nested = memPartCreate(nestBlock, 4096);
    ASSERT_NE(nested, nullptr);
    EXPECT_NE(memPartAlloc(nested, 100), nullptr);
    EXPECT_EQ(memPartAlloc(reinterpret_cast<PART_ID>(p.pool), 10), nullptr);
    EXPECT_EQ(errno, S_objLib_OBJ_ID_ERROR);
}

TEST(MemPart, AllocationRefusedAtInterruptLevel) {
    static Part* p;
    static char* fromIsr;
    static int isrErrno;
    static STATUS freeResult;
    static char* toFree;
    Part part;
    p = &part;
    ktest::AsTask self(100);
    toFree = p->alloc(100);
    CpuVecHandler old = cpuVecHandlerSet(_EXC_OFF_INTR, [](int, void*) {
        cpuIrqSet(CPU_IRQ_EXT, 0);
        fromIsr = static_cast<char*>(memPartAlloc(p->id, 100));
        isrErrno = errno;
        freeResult = memPartFree(p->id, toFree);
    });
    CapturePolled cap;
    cpuIrqSet(CPU_IRQ_EXT, 1);
    cpuPreemptPoint();
    cpuVecHandlerSet(_EXC_OFF_INTR, old);
    EXPECT_EQ(fromIsr, nullptr);
    EXPECT_EQ(isrErrno, S_intLib_NOT_ISR_CALLABLE);
    EXPECT_NE(polled.find("interrupt level"), std::string::npos);
    EXPECT_EQ(freeResult, OK);
    EXPECT_EQ(p->stats().numBlocksAlloc, 0u);
    // Under the interrupt lock a task still allocates.
    int key = intLock();
    char* locked = p->alloc(100);
    intUnlock(key);
    EXPECT_NE(locked, nullptr);
}

TEST(MemPart, ErrorOptionsSuspendTheTask) {
    static Part* p;
    Part part(8 << 10);
    p = &part;
    ktest::AsTask self(100);
    memPartOptionsSet(p->id, MEM_ALLOC_ERROR_SUSPEND_FLAG | MEM_BLOCK_ERROR_SUSPEND_FLAG);
    unsigned opts = 0;
    ASSERT_EQ(memPartOptionsGet(p->id, &opts), OK);
    EXPECT_EQ(opts, (unsigned)(MEM_ALLOC_ERROR_SUSPEND_FLAG | MEM_BLOCK_ERROR_SUSPEND_FLAG));
    CapturePolled cap;
    static int step;
    step = 0;
    int tid = ktest::spawn("tGreedy", 50, [] {
        memPartAlloc(p->id, 1 << 20);
        step = 1;
        char junk[16];
        memPartFree(p->id, junk);
        step = 2;
    });
    ktest::settle();
    EXPECT_TRUE(taskIsSuspended(tid));
    EXPECT_EQ(step, 0);
    EXPECT_NE(polled.find("task tGreedy suspended"), std::string::npos) << polled;
    taskResume(tid);
    ktest::settle();
    EXPECT_EQ(step, 1);
    EXPECT_TRUE(taskIsSuspended(tid));
    taskResume(tid);
    ktest::settle();
    EXPECT_EQ(step, 2);
}

TEST(MemPart, ShowListsTotalsAndFreeBlocks) {
    Part p;
    char* a = p.alloc(1000);
    char* b = p.alloc(3000);
    ASSERT_TRUE(a && b);
    memPartFree(p.id, a);
    testing::internal::CaptureStdout();
    ASSERT_EQ(memPartShow(p.id, 1), OK);
    std::string out = testing::internal::GetCapturedStdout();
    MEM_PART_STATS s = p.stats();
    char line[96];
    snprintf(line, sizeof line, "  %4d 0x%08x %10u\n", 1, addr(a), 1008u);
    EXPECT_NE(out.find("FREE LIST:\n"), std::string::npos) << out;
    EXPECT_NE(out.find(line), std::string::npos) << out;
    snprintf(line, sizeof line, "   free %10lu %9lu %10lu %10lu\n", s.numBytesFree, s.numBlocksFree,
             s.numBytesFree / s.numBlocksFree, s.maxBlockSizeFree);
    EXPECT_NE(out.find(line), std::string::npos) << out;
    snprintf(line, sizeof line, "  alloc %10lu %9lu %10lu          -\n", s.numBytesAlloc, s.numBlocksAlloc,
             s.numBytesAlloc);
    EXPECT_NE(out.find(line), std::string::npos) << out;
    snprintf(line, sizeof line, "  alloc %10u %9u %10u          -\n", 1024u + 3024u, 2u, (1024u + 3024u) / 2);
    EXPECT_NE(out.find("cumulative\n" + std::string(line)), std::string::npos) << out;
    testing::internal::CaptureStdout();
    memPartShow(p.id, 0);
    out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out.find("FREE LIST"), std::string::npos);
    EXPECT_NE(out.find("SUMMARY:"), std::string::npos);
}
