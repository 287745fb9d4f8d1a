// The memory-board test over host memory standing for the board: the whole
// test passes and the words it writes are put back; with the board in use a
// range test runs over a block of its own and the blocks of others keep
// their contents.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <sys/mman.h>

#include "core/amem.h"
#include "diag/diagtop.h"
#include "diag/tolkTest.h"
#include "memtest/faultmem.h"
#include "mgmt/memtest.h"
#include "pf/mem.h"
#include "pf/task.h"
#include "support/capture.h"
#include "support/ktest.h"

// The health check's level, as the health check keeps it.
int levelSets = 0, level = 3;
extern "C" int __wrap_hlthChkLevelGet(void) { return level; }
extern "C" int __wrap_hlthChkLevelSet(int l) {
    levelSets++;
    level = l;
    return 0;
}

namespace {

// 256 MiB of host memory, pages taken only when touched.
UINT32 board() {
    void* p = mmap(nullptr, 0x10000000, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    return p == MAP_FAILED ? 0 : (UINT32)(uintptr_t)p;
}

UINT32* word(UINT32 a) { return reinterpret_cast<UINT32*>((uintptr_t)a); }

TEST(DiagTolk, WholeTestPassesAndPutsBackWhatItWrites) {
    ktest::AsTask self(100);
    UINT32 base = board();
    if (!base) GTEST_SKIP() << "no room for the board's 256 MiB here";
    tolkbase = base;
    for (UINT32 k = 0; k < 4; k++) *word(base + 4 * k) = 0xC0FFEE00 + k;
    for (UINT32 t = 0x10000; t <= 0x10000000; t <<= 1) *word(base + t - 4) = t ^ 0x5A5A5A5A;
    std::string out = ktest::captured([] { EXPECT_EQ(ddfTest(), 0); });
    EXPECT_NE(out.find("\n==== Testing DDF board ====\n"), std::string::npos);
    EXPECT_NE(out.find("\nMemSize PCI-0 is 256 Mbytes "), std::string::npos) << out;
    EXPECT_NE(out.find("\nDDF Test PASSED \n"), std::string::npos) << out;
    EXPECT_EQ(tolkmax[0], 0x10000000u);
    for (UINT32 k = 0; k < 4; k++) EXPECT_EQ(*word(base + 4 * k), 0xC0FFEE00 + k);
    for (UINT32 t = 0x10000; t <= 0x10000000; t <<= 1) EXPECT_EQ(*word(base + t - 4), t ^ 0x5A5A5A5A) << t;
    out = ktest::captured([] { etAccessTest(); });
    EXPECT_EQ(out, " 0 Passed 1 Passed 2 Passed 3 Passed 4 Passed 5 Passed 6 Passed 7 Passed");
    EXPECT_EQ(levelSets, 0) << "no health check runs: its level is left alone";
    // With the health check running, its level is 0 during the test and
    // then as it was.
    int seen = -1;
    ktest::spawn("tHlChkMgr", 250, [] { taskSuspend(0); });
    ktest::captured([&] {
        ddfTest();
        seen = levelSets;
    });
    EXPECT_EQ(seen, 2);
    EXPECT_EQ(level, 3);
    EXPECT_EQ(etAlign(32, 16), 32u);
    EXPECT_EQ(etAlign(33, 16), 48u);
}

TEST(DiagTolk, RangeTestsKeepOffTheBlocksOfOthers) {
    ktest::AsTask self(100);
    UINT32 base = board();
    if (!base) GTEST_SKIP() << "no room for the board's 256 MiB here";
    tolkbase = base;
    amemPart = memPartCreate(reinterpret_cast<char*>((uintptr_t)base), 0x400000);
    ASSERT_NE(amemPart, nullptr);
    UINT8* theirs = static_cast<UINT8*>(memPartAlloc(amemPart, 0x100000));
    ASSERT_NE(theirs, nullptr);
    memset(theirs, 0x3C, 0x100000);
    UINT32 r = 1;
    std::string out = ktest::captured([&] { r = etPattern(0, 0x100000); });
    EXPECT_EQ(r, 0u);
    EXPECT_EQ(out, "................");
    for (UINT32 k = 0; k < 0x100000; k += 4096) ASSERT_EQ(theirs[k], 0x3C) << k;
    void* again = memPartAlloc(amemPart, 0x200000);
    EXPECT_NE(again, nullptr) << "the test's block was given back";
}

// A data bit of the board stuck at 1: the walking bit finds it with every
// message of the primitive, the access test finds it in its lanes, the test
// fails without its burst-address step, and the level is restored. In a
// word the router uses, the same failure is reported once the word is back.
TEST(DiagTolk, StuckBitFailsTheTest) {
    ktest::AsTask self(100);
    uint8_t* mem = faultmem::stuckRegion(0x10000000, {faultmem::wordBit(4, 3, true)}, 0x10000);
    if (!mem) GTEST_SKIP() << "no room for the board's 256 MiB here";
    tolkbase = (UINT32)(uintptr_t)mem;
    ktest::spawn("tHlChkMgr", 250, [] { taskSuspend(0); });
    level = 2;
    std::string out = ktest::captured([] { EXPECT_NE(ddfTest(), 0); });
    char report[96];
    snprintf(report, sizeof report, "** Memory Test Bitwalk Error **\n   at 0x%08x  had bad bits 0x00000008\nFailed 2 Passed",
             tolkbase + 4);
    EXPECT_NE(out.find(" 1   ** Wrote 0x00000001 read 0x00000009 **\n"), std::string::npos) << out;
    EXPECT_NE(out.find("  ** Wrote 0x80000000 read 0x80000008 **\n" + std::string(report)), std::string::npos) << out;
    const char* lanes = __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__ ? "byte 8 short 2 long 1" : "byte 1 short 1 long 1";
    for (const char* i : {" 1 ", " 5 "})
        EXPECT_NE(out.find(std::string(i) + "Error in "), std::string::npos) << out;
    EXPECT_NE(out.find(std::string("** Simple Access Test Error **\n    ") + lanes + " failure\nFailed 2 Passed"),
              std::string::npos)
        << out;
    std::string inUse = ktest::captured([] {
        memPart = AmemRegion{0x100000, tolkbase};
        EXPECT_NE(etBitwalkTest(), 0u);
        EXPECT_NE(etAccess(0, 1), 0u);
        memPart = AmemRegion{0, 0};
    });
    EXPECT_EQ(inUse, " 0 Passed 1 " + std::string(report) + " 3 Passed" + "** Simple Access Test Error **\n    " +
                         lanes + " failure\n")
        << inUse;
    EXPECT_EQ(out.find("Burst Address"), std::string::npos) << out;
    EXPECT_NE(out.find("\nDDF Test FAILED \n"), std::string::npos) << out;
    EXPECT_EQ(level, 2);
}

}  // namespace
