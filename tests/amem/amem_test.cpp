// Memory service: the three kinds with and without a memory board, frees
// that find each block's home by address, allocation retries and failure,
// the I/O-memory calls, board detection, the start-up layout and address
// check, the board test, its notice, the shell checks and the byte swaps.
#include <gtest/gtest.h>

#include <string.h>

#include <string>

#include "amem/fakes.h"
#include "core/amem.h"
#include "core/lbuf.h"
#include "memtest/faultmem.h"
#include "pf/mem.h"
#include "pf/tick.h"
#include "support/capture.h"
#include "support/ktest.h"

namespace {

using ktest::captured;
using ktest::addr;

unsigned long blocks(PART_ID part) {
    MEM_PART_STATS s{};
    memPartInfoGet(part, &s);
    return s.numBlocksAlloc;
}

}  // namespace

TEST(Amem, KindsWithoutABoard) {
    ktest::AsTask self(100);
    struct {
        AmemType type;
        bool alias;
    } cases[] = {{AMEM_SYSTEM, false}, {AMEM_IO, true}, {AMEM_PCI, true}, {7, false}};
    for (const auto& c : cases) {
        UINT8* p = static_cast<UINT8*>(amemalloc(300, c.type));
        ASSERT_NE(p, nullptr) << c.type;
        UINT32 a = addr(p);
        EXPECT_EQ(a % 128, 0u) << c.type;
        EXPECT_EQ(a & AMEM_PROC_MEM_MASK, c.alias ? AMEM_PCI_ALIAS : 0u) << c.type;
        // The alias and the processor address are the same memory.
        UINT8* proc = static_cast<UINT8*>(amemFromPci(p));
        p[5] = 0x5C;
        EXPECT_EQ(proc[5], 0x5C);
        EXPECT_EQ(amemfree(p), 0);
    }
    // Only addresses below 256 MiB have an alias.
    struct {
        UINT32 in, out;
    } alias[] = {{0x00123400, 0x08123400}, {0x08123400, 0x08123400}, {0x10000000, 0x10000000},
                 {0x30000000, 0x30000000}, {0xFE000000, 0xFE000000}};
    for (const auto& c : alias)
        EXPECT_EQ(addr(amemToPci(reinterpret_cast<void*>(c.in))), c.out) << std::hex << c.in;
    void* base = amemBase();
    EXPECT_EQ(addr(base) & AMEM_PROC_MEM_MASK, AMEM_PCI_ALIAS);
}

TEST(Amem, FreeFindsTheHomeOfEachBlock) {
    ktest::AsTask self(100);
    ASSERT_NE(fake::mapBoard(16), 0u);
    ASSERT_GE(amemInit(), 0);
    ASSERT_NE(amemPart, nullptr);
    const unsigned long heap0 = blocks(memSysPartId), board0 = blocks(amemPart);
    void* alias = amemalloc(2000, AMEM_PCI);
    void* heap = amemalloc(2000, AMEM_SYSTEM);
    void* io = amemalloc(2000, AMEM_IO);
    void* odd = amemalloc(2000, 9);  // served as I/O memory
    ASSERT_TRUE(alias && heap && io && odd);
    EXPECT_EQ(addr(alias) & AMEM_PROC_MEM_MASK, AMEM_PCI_ALIAS);
    EXPECT_EQ(addr(heap) & AMEM_PROC_MEM_MASK, 0u);
    EXPECT_GE(addr(io), memPart.base);  // board memory, handed out unchanged
    EXPECT_LT(addr(io), memPart.base + memPart.size);
    EXPECT_EQ(addr(io) % 4096, 0u);  // 1024 bytes or more
    EXPECT_GE(addr(odd), memPart.base);
    EXPECT_EQ(blocks(memSysPartId), heap0 + 2);
    EXPECT_EQ(blocks(amemPart), board0 + 2);

    EXPECT_EQ(amemfree(alias), 0);
    EXPECT_EQ(blocks(memSysPartId), heap0 + 1);
    EXPECT_EQ(amemfree(io), 0);
    EXPECT_EQ(blocks(amemPart), board0 + 1);
    EXPECT_EQ(amemfree(heap), 0);
    EXPECT_EQ(amemfree(odd), 0);
    EXPECT_EQ(blocks(memSysPartId), heap0);
    EXPECT_EQ(blocks(amemPart), board0);
    EXPECT_EQ(amemfree(nullptr), 0);

    // Below 1024 bytes board memory is 128-byte aligned.
    void* small = amemalloc(1023, AMEM_IO);
    EXPECT_EQ(addr(small) % 128, 0u);
    EXPECT_GE(addr(small), memPart.base);
    amemfree(small);
    EXPECT_EQ(addr(amemBase()) % 4096, 0u);
    EXPECT_GE(addr(amemBase()), memPart.base);

    // The I/O-memory calls use the heap and hand out the alias.
    UINT8* m = static_cast<UINT8*>(ioMalloc(100));
    UINT8* z = static_cast<UINT8*>(ioCalloc(10, 10));
    ASSERT_TRUE(m && z);
    EXPECT_EQ(addr(m) % 16, 0u);
    EXPECT_EQ(addr(m) & AMEM_PROC_MEM_MASK, AMEM_PCI_ALIAS);
    for (int i = 0; i < 100; i++) EXPECT_EQ(z[i], 0);
    EXPECT_EQ(blocks(memSysPartId), heap0 + 2);
    EXPECT_EQ(ioFree(m), 0);
    EXPECT_EQ(ioCfree(z), 0);
    EXPECT_EQ(blocks(memSysPartId), heap0);
}

TEST(Amem, ExhaustedHeapGivesNullAfterEveryTry) {
    ktest::AsTask self(100);
    memPartOptionsSet(memSysPartId, 0);  // no report for each failed try
    void* result = reinterpret_cast<void*>(1);
    ULONG start = tickGet(), end = 0;
    ktest::spawn("tAlloc", 50, [&] {
        result = amemcalloc(64, 1 << 20, AMEM_PCI);  // more than all RAM
        end = tickGet();
    });
    for (int i = 0; i < 1100 && result == reinterpret_cast<void*>(1); i++) ktest::step(2);
    EXPECT_EQ(result, nullptr);  // not the alias of address 0
    EXPECT_EQ(end - start, 2u * (AMEM_TRIES - 1));
}

TEST(Amem, RetriesUntilMemoryComesBack) {
    ktest::AsTask self(100);
    memPartOptionsSet(memSysPartId, 0);
    // Take nearly all of the heap, leaving less than the request.
    std::vector<void*> held;
    for (;;) {
        int max = memPartFindMax(memSysPartId);
        if (max < 64 * 1024) break;
        held.push_back(memPartAlloc(memSysPartId, static_cast<unsigned>(max) - 256));
    }
    void* result = nullptr;
    bool done = false;
    ktest::spawn("tAlloc", 50, [&] {
        result = amemalloc(200 * 1024, AMEM_IO);
        done = true;
    });
    ktest::step(20);
    EXPECT_FALSE(done);
    for (void* p : held) memPartFree(memSysPartId, static_cast<char*>(p));
    ktest::step(2);
    EXPECT_TRUE(done);
    EXPECT_EQ(addr(result) & AMEM_PROC_MEM_MASK, AMEM_PCI_ALIAS);
}

TEST(Amem, BadSizes) {
    ktest::AsTask self(100);
    EXPECT_EQ(amemalloc(-1, AMEM_SYSTEM), nullptr);
    EXPECT_EQ(amemcalloc(0x10000, 0x10000, AMEM_SYSTEM), nullptr);  // overflows
    EXPECT_EQ(ioCalloc(-1, 4), nullptr);
}

TEST(Amem, BoardDetection) {
    ktest::AsTask self(100);
    // No I/O processor.
    EXPECT_EQ(amemPresent(), 0);
    EXPECT_EQ(amemInstalled, 0);
    ASSERT_NE(fake::mapBoard(16), 0u);
    for (bool* step : {&fake::board.dramOk, &fake::board.scrubOk}) {
        *step = false;
        EXPECT_EQ(amemPresent(), 0);
        *step = true;
    }
    EXPECT_EQ(amemPresent(), 3);
    EXPECT_EQ(amemInstalled, -1);
    const UINT32* w = reinterpret_cast<const UINT32*>(fake::board.base);
    EXPECT_EQ(w[0], 0x12345678u);
    EXPECT_EQ(w[1], 0x09876543u);
    int calls = fake::board.findCalls;
    EXPECT_EQ(amemPresent(), 3);  // marked: answers at once
    EXPECT_EQ(fake::board.findCalls, calls);
}

TEST(Amem, BoardWithABadSecondWordIsNotUsed) {
    ktest::AsTask self(100);
    // Bit 0 of the second word stuck at 0.
    uint8_t* mem = faultmem::stuckRegion(16 << 20, {faultmem::wordBit(4, 0, false)}, 16 << 20);
    ASSERT_NE(mem, nullptr);
    fake::board = fake::Board{};
    fake::useBoard(addr(mem), 16);
    std::string out = captured([] { EXPECT_EQ(amemPresent(), 0); });
    EXPECT_EQ(out, "amemBase - 12345678 09876542\n");
    EXPECT_EQ(amemInstalled, 0);
    out = captured([] { EXPECT_EQ(amemInit(), 0); });
    EXPECT_EQ(amemPart, nullptr);
    EXPECT_EQ(lbufPool[LBUF_POOL_D].count, 800);  // no-board counts
    EXPECT_EQ(addr(amemalloc(64, AMEM_IO)) & AMEM_PROC_MEM_MASK, AMEM_PCI_ALIAS);
}

TEST(Amem, StartUpLayoutOfABoard) {
    ktest::AsTask self(100);
    ASSERT_NE(fake::mapBoard(16), 0u);
    amemDebug = 1;
    std::string out = captured([] { EXPECT_EQ(amemInit(), 0); });  // no test task in this image
    const UINT32 base = fake::board.base, mib = 1 << 20;
    EXPECT_EQ(memPart.base, base);
    EXPECT_EQ(memPart.size, 2 * mib - 65536);
    EXPECT_EQ(lbufPart.base, base + 2 * mib - 65536);
    EXPECT_EQ(lbufPart.size, 12 * mib);
    EXPECT_EQ(vaskPart.base, lbufPart.base + 12 * mib);
    EXPECT_EQ(vaskPart.size, 2 * mib);
    EXPECT_NE(amemPart, nullptr);
    EXPECT_NE(out.find("amemInit: totalMem 16M memPartMem 1M lbufMem 12M vaskMem 2M\n"), std::string::npos) << out;
    EXPECT_NE(out.find("amemCheck returns 0\n"), std::string::npos);
    EXPECT_NE(out.find("amemInit: totalMem=16M banks=1 memPart.base "), std::string::npos);
    // Every 4 KiB step of the board holds its own address after the check.
    const UINT32 last = base + 16 * mib - 65536 - 4096;
    EXPECT_EQ(*reinterpret_cast<const UINT32*>(last), last);
    // The pools live in the large-buffer region.
    EXPECT_EQ(lbufPool[LBUF_POOL_A].base, lbufPart.base);
    EXPECT_EQ(amemInit(), -1);  // once
    out = captured([] { amemShow(0); });
    EXPECT_EQ(out.find("No DDF Card"), std::string::npos);
}

// The operator's board test never writes over a board in use: I/O memory
// handed out keeps its contents and the partition keeps serving.
TEST(Amem, TolkInitLeavesABoardInUseAlone) {
    ktest::AsTask self(100);
    ASSERT_NE(fake::mapBoard(16), 0u);
    ASSERT_EQ(amemInit(), 0);
    ASSERT_NE(amemPart, nullptr);
    UINT32* io = static_cast<UINT32*>(amemalloc(4096, AMEM_IO));
    ASSERT_NE(io, nullptr);
    for (int k = 0; k < 1024; k++) io[k] = 0xA5000000u | (UINT32)k;
    UINT32 poolWord = *reinterpret_cast<UINT32*>(lbufPool[LBUF_POOL_A].base);
    int calls = fake::board.findCalls;
    std::string out = captured([] { EXPECT_EQ(amemTolkInit(), 0); });
    EXPECT_EQ(out, "DDF in use by the I/O memory partition and the buffer pools: not tested\n");
    EXPECT_EQ(fake::board.findCalls, calls);  // not even detected again
    EXPECT_EQ(amemInstalled, -1);
    bool kept = true;
    for (int k = 0; k < 1024; k++) kept = kept && io[k] == (0xA5000000u | (UINT32)k);
    EXPECT_TRUE(kept);
    EXPECT_EQ(*reinterpret_cast<UINT32*>(lbufPool[LBUF_POOL_A].base), poolWord);
    void* more = amemalloc(1024, AMEM_IO);
    EXPECT_NE(more, nullptr);
    EXPECT_EQ(amemfree(more), 0);
    EXPECT_EQ(amemfree(io), 0);
}

TEST(Amem, BoardThatFailsTheAddressCheckIsNotUsed) {
    ktest::AsTask self(100);
    // Board pages 1 and 0 are the same memory: an address line that does not work.
    std::vector<int> pages(4096);
    for (int i = 0; i < 4096; i++) pages[i] = i == 1 ? 0 : i;
    uint8_t* mem = faultmem::aliasWindow(pages);
    ASSERT_NE(mem, nullptr);
    fake::board = fake::Board{};
    fake::useBoard(addr(mem), 16);
    std::string out = captured([] { EXPECT_EQ(amemInit(), 0); });
    char want[64];
    snprintf(want, sizeof want, "Error at %08xh is set to %08xh\n", addr(mem), addr(mem) + 4096);
    EXPECT_NE(out.find(want), std::string::npos) << out;
    EXPECT_EQ(amemPart, nullptr);
    EXPECT_EQ(amemInstalled, 0);
    EXPECT_EQ(lbufPart.size, 0u);
    EXPECT_EQ(lbufPool[LBUF_POOL_A].count, 2);  // no-board counts, in processor memory
    EXPECT_EQ(lbufPool[LBUF_POOL_A].base & AMEM_PROC_MEM_MASK, AMEM_PCI_ALIAS);
    ASSERT_EQ(fake::logs.size(), 1u);
    EXPECT_EQ(fake::logs[0], "DDF Address Error P0");
    out = captured([] { amemShow(0); });
    EXPECT_NE(out.find("No DDF Card\n"), std::string::npos);
}

TEST(Amem, SkippedBoardIsNotTouched) {
    ktest::AsTask self(100);
    ASSERT_NE(fake::mapBoard(16), 0u);
    ddfSkip = 1;
    EXPECT_EQ(amemInit(), 0);
    EXPECT_EQ(fake::board.findCalls, 0);
    EXPECT_EQ(amemPart, nullptr);
    EXPECT_EQ(lbufPool[LBUF_POOL_B].count, 28);
}

TEST(Amem, BoardTestPasses) {
    ktest::AsTask self(100);
    ASSERT_NE(fake::mapBoard(128), 0u);
    EXPECT_EQ(amemPresent(), 3);
    std::string out = captured([] { EXPECT_EQ(amemDdfTest(), 0u); });
    EXPECT_EQ(out, "Testing DDF - PCI 0   Test PASSED\n");
    UINT32 size = 0, status = 9, attr = 0;
    EXPECT_EQ(amemGetVitalStats(&size, &status, &attr), 0);
    EXPECT_EQ(size, (128u << 20) - 4096);
    EXPECT_EQ(status, 0u);
    EXPECT_EQ(attr, 0x8012u);
    EXPECT_EQ(tolkStats.tested, 1u);
    EXPECT_EQ(tolkStats.base, fake::board.base);
    EXPECT_EQ(amemGetAttr(), 0x8012);
    EXPECT_EQ(amemGetVitalStats(nullptr, nullptr, nullptr), 0);
    // Passed: no notice.
    amemStatusCheck();
    EXPECT_TRUE(fake::events.empty());
}

TEST(Amem, BoardTestFailures) {
    ktest::AsTask self(100);
    // 64 MiB that shows up twice in a 128 MiB window: too small.
    uint8_t* mem = faultmem::aliasWindow({0, 0}, 64u << 20);
    ASSERT_NE(mem, nullptr);
    fake::useBoard(addr(mem), 64);
    std::string out = captured([] { EXPECT_EQ(amemDdfTest(), 0x1000u); });
    EXPECT_EQ(out,
              "Testing DDF - PCI 0  #MEMSIZE#  Test FAILED\n"
              "\n*** Check slots 1&2 and DDF for failed devices ***\n");
    ASSERT_EQ(fake::logs.size(), 2u);
    EXPECT_EQ(fake::logs[0], "DDF Size Error P0");
    EXPECT_EQ(fake::logs[1], "Check slots 1&2 and DDF for failed devices");
    EXPECT_EQ(tolkStats.tested, 0u);
    UINT32 size = 7;
    amemGetVitalStats(&size, nullptr, nullptr);
    EXPECT_EQ(size, 0u);

    // The operator command: the failed test posts its warning and marks the
    // board unusable.
    fake::logs.clear();
    amemInstalled = 0;
    EXPECT_EQ(amemTolkInit(), 0);
    EXPECT_EQ(amemInstalled, 0);
    ASSERT_EQ(fake::events.size(), 1u);
    EXPECT_EQ(fake::events[0].producer, 0x000100C0u);
    EXPECT_EQ(fake::events[0].cls, 8);
    EXPECT_EQ(fake::events[0].code, 38);
    EXPECT_EQ(fake::events[0].word[0], 0u);
    // The notice of a board that never passed, once per boot.
    amemStatusCheck();
    amemStatusCheck();
    ASSERT_EQ(fake::events.size(), 2u);
    EXPECT_EQ(fake::events[1].cls, 9);
    EXPECT_EQ(fake::events[1].code, 38);
    EXPECT_EQ(fake::events[1].word[0], 1u);
}

TEST(Amem, BoardTestWithAStuckDataBit) {
    ktest::AsTask self(100);
    uint8_t* mem = faultmem::stuckRegion(128u << 20, {faultmem::wordBit(0, 1, true)}, 16 << 20);
    ASSERT_NE(mem, nullptr);
    fake::useBoard(addr(mem), 128);
    std::string out = captured([] { EXPECT_NE(amemDdfTest(), 0u); });
    // Of the eight words tested, only the first (leaf 1) fails.
    EXPECT_NE(out.find("#BITWALK1# #SACCESS1# "), std::string::npos) << out;
    EXPECT_EQ(out.find("#ADDRESS#"), std::string::npos);
    EXPECT_NE(out.find(" Test FAILED\n"), std::string::npos);
}

TEST(Amem, TolkInitWithoutABoard) {
    ktest::AsTask self(100);
    std::string out = captured([] { EXPECT_EQ(amemTolkInit(), 0); });
    EXPECT_EQ(out, "DDF Not Found\nDDF Detect Error\n");
    ASSERT_EQ(fake::logs.size(), 1u);
    EXPECT_EQ(fake::logs[0], "DDF Detect Error");
    EXPECT_EQ(amemGetAttr(), 0);
}

TEST(Amem, ShellChecks) {
    ktest::AsTask self(100);
    uint8_t* mem = faultmem::stuckRegion(0x4000, {faultmem::wordBit(0x2010, 6, true)});
    ASSERT_NE(mem, nullptr);
    // The 4 KiB steps miss the stuck word; every word is looked at by amemTest.
    EXPECT_EQ(amemCheck(mem, 0x4000), 0);
    std::string out = captured([&] { EXPECT_EQ(amemTest(mem, 0x4000), -1); });
    char want[128];
    snprintf(want, sizeof want, "Testing from %p for %d bytes\nWrite Addresses\n%p\r", static_cast<void*>(mem),
             0x4000, static_cast<void*>(mem));
    EXPECT_EQ(out.rfind(want, 0), 0u) << out;
    snprintf(want, sizeof want, "Error at %p  %08xh should be %p\n", static_cast<void*>(mem + 0x2010),
             addr(mem + 0x2010) | 0x40, static_cast<void*>(mem + 0x2010));
    EXPECT_NE(out.find(want), std::string::npos) << out;
    EXPECT_NE(out.find("Verify Addresses\n"), std::string::npos);
    // A good range passes.
    out = captured([&] { EXPECT_EQ(amemTest(mem, 0x2000), 0); });
    UINT32 w = 0;
    w = addr(&w);
    EXPECT_EQ(mtWordTest(&w), 0);
    w = 5;
    out = captured([&] { EXPECT_EQ(mtWordTest(&w), -1); });
    EXPECT_NE(out.find("should be"), std::string::npos);
    EXPECT_EQ(mtRw(&w, 0xCAFE), 0);
    EXPECT_EQ(w, 0xCAFEu);
}

TEST(Amem, ByteSwapsAndSmallHooks) {
    UINT8 b[7] = {1, 2, 3, 4, 5, 6, 7};
    EXPECT_EQ(shortSwapBuffer(b, 7), 0);
    EXPECT_EQ(memcmp(b, "\x02\x01\x04\x03\x06\x05\x07", 7), 0);  // a trailing byte stays
    EXPECT_EQ(longSwapBuffer(b, 7), 0);
    EXPECT_EQ(memcmp(b, "\x03\x04\x01\x02\x06\x05\x07", 7), 0);
    EXPECT_EQ(longSwapBuffer(b, 0), 0);
    EXPECT_EQ(shortSwapBuffer(b, -4), 0);
    EXPECT_EQ(memcmp(b, "\x03\x04\x01\x02\x06\x05\x07", 7), 0);
    LIST l;
    NODE n[2];
    lstInit(&l);
    lstAdd(&l, &n[0]);
    lstAddFirst(&l, &n[1]);
    EXPECT_EQ(lstFirst(&l), &n[1]);
    EXPECT_EQ(lstCount(&l), 2);
    EXPECT_EQ(amemMabort(), 0);
    amemErrorHandler();
}
