// The firmware's heap: malloc and its family and new/delete from the system
// memory partition in RAM, its set-up, and the cache library's DMA memory.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "hw/bus.h"
#include "pf/cache.h"
#include "pf/mem.h"
#include "pf/status.h"
#include "pf/task.h"
#include "support/capture.h"
#include "support/ktest.h"

namespace {

using ktest::addr;
using ktest::CapturePolled;
using ktest::polled;

bool inPool(const void* p, size_t n) {
    return p && addr(p) >= PF_RAM_POOL_START && (UINT64)addr(p) + n <= HW_RAM_SIZE;
}

}  // namespace

TEST(Heap, BlocksComeFromRamAndAreSeenThroughTheAlias) {
    ASSERT_NE(memSysPartId, nullptr);
    char* p = static_cast<char*>(pf_malloc(100));
    ASSERT_TRUE(inPool(p, 100));
    EXPECT_EQ(addr(p) % 16, 0u);
    strcpy(p, "firmware data");
    EXPECT_STREQ(reinterpret_cast<char*>(static_cast<uintptr_t>(addr(p) | HW_PCI_ALIAS_BASE)), "firmware data");
    EXPECT_GE(pf_malloc_usable_size(p), 100u);
    void* z = pf_malloc(0);  // a block of its own
    EXPECT_TRUE(inPool(z, 0));
    EXPECT_NE(z, p);
    pf_free(z);
    pf_free(p);
    pf_free(nullptr);
}

TEST(Heap, CallocClearsReusedMemory) {
    char* dirty = static_cast<char*>(pf_malloc(4000));
    ASSERT_NE(dirty, nullptr);
    memset(dirty, 0xAA, 4000);
    pf_free(dirty);
    char* c = static_cast<char*>(pf_calloc(1000, 4));
    ASSERT_TRUE(inPool(c, 4000));
    EXPECT_EQ(c, dirty);
    for (int k = 0; k < 4000; k++) ASSERT_EQ(c[k], 0) << k;
    pf_cfree(c);
    errno = 0;
    EXPECT_EQ(pf_calloc(0x10000, 0x10001), nullptr);  // the product overflows
    EXPECT_EQ(errno, S_memLib_NOT_ENOUGH_MEMORY);
}

TEST(Heap, ReallocAndStrings) {
    char* s = pf_strdup("boot line");
    ASSERT_TRUE(inPool(s, 10));
    s = static_cast<char*>(pf_realloc(s, 5000));
    ASSERT_TRUE(inPool(s, 5000));
    EXPECT_STREQ(s, "boot line");
    char* n = pf_strndup("hostname:target", 8);
    EXPECT_STREQ(n, "hostname");
    EXPECT_EQ(pf_realloc(n, 0), nullptr);
    char* fresh = static_cast<char*>(pf_realloc(nullptr, 30));
    EXPECT_TRUE(inPool(fresh, 30));
    pf_free(fresh);
    pf_free(s);
}

TEST(Heap, AlignedEntryPoints) {
    void* p = pf_memalign(256, 100);
    EXPECT_TRUE(inPool(p, 100) && addr(p) % 256 == 0);
    void* v = pf_valloc(10);
    EXPECT_TRUE(inPool(v, 10) && addr(v) % 4096 == 0);
    void* a = pf_aligned_alloc(64, 64);
    EXPECT_TRUE(inPool(a, 64) && addr(a) % 64 == 0);
    void* q = nullptr;
    EXPECT_EQ(pf_posix_memalign(&q, 1024, 10), 0);
    EXPECT_TRUE(inPool(q, 10) && addr(q) % 1024 == 0);
    EXPECT_EQ(pf_posix_memalign(&q, 24, 10), EINVAL);
    EXPECT_EQ(pf_posix_memalign(&q, 2, 10), EINVAL);
    EXPECT_EQ(pf_posix_memalign(&q, 16, 0x7FFFFFF0), ENOMEM);
    EXPECT_EQ(pf_memalign(3, 10), nullptr);
    for (void* b : {p, v, a, q}) pf_free(b);
}

TEST(Heap, ForeignPointerIsRefusedAndReported) {
    // Outside a task nobody is suspended; the heap stays whole.
    MEM_PART_STATS before{}, after{};
    char* keep = static_cast<char*>(pf_malloc(64));
    memPartInfoGet(memSysPartId, &before);
    CapturePolled cap;
    char local[64];
    pf_free(local);
    pf_free(keep + 16);
    memPartInfoGet(memSysPartId, &after);
    EXPECT_EQ(before.numBlocksAlloc, after.numBlocksAlloc);
    EXPECT_EQ(before.numBytesFree, after.numBytesFree);
    EXPECT_EQ(polled.find("memPartFree: "), 0u) << polled;
    pf_free(keep);
}

TEST(Heap, NewAndDeleteUseTheHeap) {
    void* p = pf__Znwj(24);
    void* arr = pf__Znaj(240);
    void* al = pf__ZnwjSt11align_val_t(100, 128);
    EXPECT_TRUE(inPool(p, 24) && inPool(arr, 240));
    EXPECT_TRUE(inPool(al, 100) && addr(al) % 128 == 0);
    MEM_PART_STATS s{};
    memPartInfoGet(memSysPartId, &s);
    pf__ZdlPvj(p, 24);
    pf__ZdaPv(arr);
    pf__ZdlPvSt11align_val_t(al, 128);
    MEM_PART_STATS t{};
    memPartInfoGet(memSysPartId, &t);
    EXPECT_EQ(t.numBlocksAlloc + 3, s.numBlocksAlloc);
    char nothrowTag = 0;
    EXPECT_EQ(pf__ZnwjRKSt9nothrow_t(0x7FFFFFF0, &nothrowTag), nullptr);
    EXPECT_EQ(pf__ZnajRKSt9nothrow_t(0x7FFFFFF0, &nothrowTag), nullptr);
}

TEST(Heap, ThrowingNewSuspendsTheTaskWhenExhausted) {
    ktest::AsTask self(100);
    memOptionsSet(0);  // only new's own report
    CapturePolled cap;
    static void* got;
    got = reinterpret_cast<void*>(1);
    int tid = ktest::spawn("tHungry", 50, [] { got = pf__Znwj(0x7FFFFFF0); });
    ktest::settle();
    EXPECT_TRUE(taskIsSuspended(tid));
    EXPECT_EQ(got, reinterpret_cast<void*>(1));  // new never returned NULL
    EXPECT_EQ(polled, "operator new: no memory for 2147483632 bytes; task tHungry suspended\n");
}

TEST(Heap, SystemPartitionFollowsTheKernelsPool) {
    // Inside RAM the pool asked for is taken.
    ASSERT_EQ(memInit(reinterpret_cast<char*>(0x00200000), 0x00100000), OK);
    EXPECT_GT(memFindMax(), 0x00100000 - 64);
    EXPECT_LE(memFindMax(), 0x00100000 - 32);
    char* p = static_cast<char*>(pf_malloc(1000));
    EXPECT_TRUE(addr(p) >= 0x00200000 && addr(p) < 0x00300000);
    // In use: kept as it is.
    CapturePolled cap;
    ASSERT_EQ(memInit(reinterpret_cast<char*>(0x00400000), 0x00100000), OK);
    EXPECT_NE(polled.find("in use: kept"), std::string::npos) << polled;
    EXPECT_LE(memFindMax(), 0x00100000);
    pf_free(p);
    // Bounds outside RAM (such as an image's end in host memory) and the
    // low area give way to the defaults.
    static char hostMemory[64];
    ASSERT_EQ(memInit(hostMemory, 0), OK);
    EXPECT_EQ(memFindMax(), (int)(HW_RAM_SIZE - PF_RAM_POOL_START - 32));
    ASSERT_EQ(memInit(reinterpret_cast<char*>(0x1000), 0x00200000), OK);
    EXPECT_EQ(memFindMax(), (int)(0x00201000 - PF_RAM_POOL_START - 32));
    testing::internal::CaptureStdout();
    memShow(0);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("SUMMARY:"), std::string::npos) << out;
}

TEST(Cache, KeepsStateAndGivesDmaMemory) {
    ASSERT_EQ(cacheLibInit(CACHE_WRITETHROUGH, CACHE_COPYBACK), OK);
    EXPECT_EQ(cacheModeGet(DATA_CACHE), (CACHE_MODE)CACHE_COPYBACK);
    EXPECT_FALSE(cacheIsEnabled(INSTRUCTION_CACHE));
    EXPECT_EQ(cacheEnable(INSTRUCTION_CACHE), OK);
    EXPECT_TRUE(cacheIsEnabled(INSTRUCTION_CACHE));
    EXPECT_EQ(cacheDisable(DATA_CACHE), OK);
    EXPECT_FALSE(cacheIsEnabled(DATA_CACHE));
    EXPECT_EQ(cacheFlush((CACHE_TYPE)7, nullptr, ENTIRE_CACHE), ERROR);
    EXPECT_EQ(errno, S_cacheLib_INVALID_CACHE);
    EXPECT_EQ(cacheTextUpdate(nullptr, 64), OK);

    char* buf = static_cast<char*>(cacheDmaMalloc(1000));
    ASSERT_TRUE(inPool(buf, 1000));
    EXPECT_EQ(addr(buf) % PF_CACHE_LINE_SIZE, 0u);
    EXPECT_EQ(CACHE_DMA_FLUSH(buf, 1000), OK);
    EXPECT_EQ(CACHE_DMA_INVALIDATE(buf, 1000), OK);
    EXPECT_EQ(CACHE_DMA_VIRT_TO_PHYS(buf), buf);
    // A board support translation to the PCI alias.
    CACHE_FUNCS saved = cacheDmaFuncs;
    cacheDmaFuncs.virtToPhysRtn = PF_FUNC(+[](void* p) { return (int)(addr(p) | HW_PCI_ALIAS_BASE); });
    EXPECT_EQ(addr(CACHE_DMA_VIRT_TO_PHYS(buf)), addr(buf) | HW_PCI_ALIAS_BASE);
    cacheDmaFuncs = saved;
    EXPECT_EQ(cacheDmaFree(buf), OK);
}
