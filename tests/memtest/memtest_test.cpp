// Memory test primitives against good memory, memory with a stuck data bit,
// memory whose address lines are shorted, and memory that is smaller than
// the range asked for; the data stream, the compare routines and yielding.
#include <gtest/gtest.h>

#include <stdio.h>

#include <string>

#include "memtest/faultmem.h"
#include "mgmt/memtest.h"
#include "pf/task.h"
#include "support/capture.h"
#include "support/ktest.h"

namespace {

using ktest::captured;
using ktest::addr;
using ktest::count;

}  // namespace

TEST(MemTest, GoodMemoryPassesEveryTest) {
    ktest::AsTask self(100);
    mtVerbose(0);
    uint8_t* m = faultmem::aliasWindow({0, 1, 2, 3});
    ASSERT_NE(m, nullptr);
    struct {
        const char* name;
        UINT32 (*run)(uint8_t*);
    } cases[] = {
        {"simple access", [](uint8_t* b) { return mtSimpleAccess(b, 1, 4, 1); }},
        {"bitwalk", [](uint8_t* b) { return mtBitwalk(b + 0x40, 4, 4, 8); }},
        {"pattern", [](uint8_t* b) { return mtPattern(b, 0x4000, 0, 4, 1); }},
        {"address", [](uint8_t* b) { return mtAddress(b, 0x4000, 1, 4, 1); }},
        {"quick address", [](uint8_t* b) { return mtQuickAddress(b, 0x3FFC); }},
        {"masked address", [](uint8_t* b) { return mtMaskedAddress(b, 0x3FFC); }},
        {"burst pattern", [](uint8_t* b) { return mtBurstPattern(b, 0x4000); }},
        {"data stream",
         [](uint8_t* b) {
             mtDataGen(b, 0x4000);
             return mtDataCheck(b, 0x4000);
         }},
    };
    for (const auto& c : cases) {
        mt_results[0] = mt_results[1] = mt_results[2] = 0xFFFF;
        EXPECT_EQ(c.run(m), 0u) << c.name;
        EXPECT_EQ(mt_results[0], 0u) << c.name;  // each test clears the record
    }
}

// Bit 5 (0x20) of the word at offset 0x40 stuck at 1: the byte that holds it
// is lane 0 on a little-endian host, lane 3 on the big-endian board.
constexpr int kStuckLane = __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__ ? 3 : 0;
class StuckBit : public testing::Test {
   protected:
    void SetUp() override {
        base = faultmem::stuckRegion(0x2000, {faultmem::wordBit(0x40, 5, true)});
        ASSERT_NE(base, nullptr);
        mtVerbose(0);
    }
    uint8_t* base = nullptr;
    ktest::AsTask self{100};
};

TEST_F(StuckBit, EveryTestFindsIt) {
    const UINT32 bad = addr(base + 0x40);
    struct {
        const char* name;
        UINT32 (*run)(uint8_t*);
        UINT32 code;
        UINT32 at;
        UINT32 bits;
    } cases[] = {
        {"bitwalk", [](uint8_t* b) { return mtBitwalk(b + 0x40, 1, 4, 1); }, MT_ERR_BITWALK, bad, 0x20},
        // Leaf 5 of four 4-byte leaves lies 16 bytes above the base.
        {"bitwalk leaf", [](uint8_t* b) { return mtBitwalk(b + 0x30, 4, 4, 5); }, MT_ERR_BITWALK, bad, 0x20},
        {"pattern", [](uint8_t* b) { return mtPattern(b, 0x1000, 1, 4, 1); }, MT_ERR_PATTERN, bad, 0x20},
        {"address", [](uint8_t* b) { return mtAddress(b, 0x1000, 1, 4, 1); }, MT_ERR_ADDRESS, bad, 0},
        {"burst", [](uint8_t* b) { return mtBurstPattern(b, 0x1000); }, MT_ERR_BURST, bad, 0x20},
        {"data stream",
         [](uint8_t* b) {
             mtDataGen(b, 0x1000);
             return mtDataCheck(b, 0x1000);
         },
         MT_ERR_DATA, bad, 0x10002020},
        {"simple access", [](uint8_t* b) { return mtSimpleAccess(b + 0x40, 1, 4, 1); },
         MT_ACC_BYTE | MT_ACC_SHORT | MT_ACC_WORD | MT_ACC_ANY | MT_ACC_BYTE_LANE(kStuckLane) |
             MT_ACC_SHORT_LANE(kStuckLane / 2) | MT_ACC_WORD_LANE,
         bad, 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.run(base), c.code) << c.name;
        EXPECT_EQ(mt_results[0], c.code) << c.name;
        EXPECT_EQ(mt_results[1], c.at) << c.name;
        if (c.bits) {
            EXPECT_EQ(mt_results[2], c.bits) << c.name;
        }
    }
    EXPECT_EQ(mt_results[1], bad);
    // The data check also records what it expected: the 16th pattern word.
    mtDataGen(base, 0x1000);
    mtDataCheck(base, 0x1000);
    EXPECT_EQ(mt_results[3], 0x10002000u);
    // The address test records the first word that read back wrong.
    mtAddress(base, 0x1000, 1, 4, 1);
    EXPECT_EQ(mt_results[2], (bad ^ (0x40 * 0x01010100u)) | 0x20);
}

TEST_F(StuckBit, LeavesThatMissItPass) {
    // Two 4-byte leaves: leaf 2 is every odd word; the stuck word is even.
    EXPECT_EQ(mtPattern(base, 0x1000, 2, 4, 2), 0u);
    EXPECT_EQ(mtAddress(base, 0x1000, 2, 4, 2), 0u);
    EXPECT_EQ(mtPattern(base, 0x1000, 2, 4, 1), MT_ERR_PATTERN);
    EXPECT_EQ(mtBitwalk(base + 0x44, 1, 4, 1), 0u);
    EXPECT_EQ(mtBurstPattern(base + 0x50, 0x100), 0u);
}

TEST_F(StuckBit, MessagesOnlyWhenVerbose) {
    std::string quiet = captured([&] { mtSimpleAccess(base + 0x40, 1, 4, 1); });
    EXPECT_EQ(quiet, "");
    mtVerbose(1);
    std::string out = captured([&] { mtSimpleAccess(base + 0x40, 1, 4, 1); });
    char want[400];
    snprintf(want, sizeof want,
             "Error in byte-lane %d w 0xa5 r 0x00 w 0x5a r 20\n"
             "Error in short-lane %d w 0xa5a5 r 0x0000 w 0x5a5a r 0020\n"
             "Error in word-lane w 0xa5a5a5a5 r 0x00000000 w 0x5a5a5a5a r 00000020\n"
             "** Simple Access Test Error **\n    byte %d short %d long 1 failure\n",
             kStuckLane, kStuckLane / 2, 1 << kStuckLane, 1 << (kStuckLane / 2));
    EXPECT_EQ(out, want);
    EXPECT_EQ(mtVerbose(0), 1u);
}

TEST(MemTest, BitwalkSkipsWalkingZeroAfterWalkingOneFails) {
    ktest::AsTask self(100);
    // Stuck at 0: walking one fails once (bit 5); walking zero would fail 31
    // more times if it ran.
    uint8_t* base = faultmem::stuckRegion(0x1000, {faultmem::wordBit(0x40, 5, false)});
    ASSERT_NE(base, nullptr);
    mtVerbose(1);
    std::string out = captured([&] { EXPECT_EQ(mtBitwalk(base + 0x40, 1, 4, 1), MT_ERR_BITWALK); });
    EXPECT_EQ(count(out, "** Wrote"), 1);
    EXPECT_NE(out.find("  ** Wrote 0x00000020 read 0x00000000 **\n"), std::string::npos);
    EXPECT_NE(out.find("** Memory Test Bitwalk Error **\n   at 0x"), std::string::npos);
    EXPECT_EQ(mt_results[2], 0x20u);
}

// Address bits 12 and 13 shorted: window pages 1, 2 and 3 are one memory page.
TEST(MemTest, ShortedAddressLines) {
    ktest::AsTask self(100);
    mtVerbose(0);
    uint8_t* m = faultmem::aliasWindow({0, 1, 1, 1});
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(mtQuickAddress(m, 0x3FFC), MT_ERR_ADDRLINE);
    EXPECT_EQ(mt_results[1], addr(m));
    EXPECT_EQ(mt_results[2], 0x3000u);
    // Bits outside the mask are not looked at.
    EXPECT_EQ(mtQuickAddress(m, 0x0FFF), 0u);

    // Ascending, window page 1 reads what page 3 wrote; descending, the top
    // word reads what page 1 wrote, and that later record wins.
    EXPECT_EQ(mtMaskedAddress(m, 0x3FFC), MT_ERR_ADDRLINE);
    EXPECT_EQ(mt_results[1], addr(m + 0x3FFC));
    EXPECT_EQ(mt_results[2], 0u);

    mtVerbose(1);
    std::string out = captured([&] { EXPECT_EQ(mtAddress(m, 0x4000, 1, 4, 1), MT_ERR_ADDRESS); });
    EXPECT_EQ(mt_results[1], addr(m + 0x1000));
    char want[128];
    snprintf(want, sizeof want, "\t** flag written at 0x%08x found at 0x%08x\n", addr(m + 0x3FFC),
             addr(m + 0x2FFC));
    EXPECT_NE(out.find(want), std::string::npos) << out;
    EXPECT_NE(out.find("Suspect bad address bit(s) 0x00001000\n"), std::string::npos) << out;
    EXPECT_EQ(out.find("Changing search direction"), std::string::npos);
}

TEST(MemTest, MaskedAddressWithSmallMaskTouchesNothing) {
    ktest::AsTask self(100);
    void* none = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    mt_results[0] = 7;
    EXPECT_EQ(mtMaskedAddress(none, 3), 0u);
    EXPECT_EQ(mt_results[0], 0u);
    EXPECT_EQ(mtBurstAccess(none, 0x1000), 0u);
    EXPECT_EQ(mtBurstAddress(none, 0x1000), 0u);
}

TEST(MemTest, SizeOfMemory) {
    ktest::AsTask self(100);
    // 16 MiB that repeats itself through a 128 MiB window.
    std::vector<int> pages(8, 0);
    uint8_t* m = faultmem::aliasWindow(pages, 16u << 20);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(mtSize(m, 0x08000000), 0x01000000u);
    EXPECT_EQ(mtSize(m, 0x00C00000), 0x00800000u);  // the largest power of two within max
    EXPECT_EQ(mtSize(m, 0x8000), 0u);

    // 32 KiB of memory in a 128 KiB range whose rest holds nothing.
    uint8_t* small = faultmem::stuckRegion(0x20000, {{0x8000, 0x18000, 0xFF, 0x00}});
    ASSERT_NE(small, nullptr);
    EXPECT_EQ(mtSize(small, 0x20000), 0u);
}

TEST(MemTest, DataStream) {
    ktest::AsTask self(100);
    std::vector<UINT32> buf(64, 0xEEEEEEEE);
    mtDataGen(buf.data(), 60 * 4 + 2);  // a partial word at the end is not written
    EXPECT_EQ(buf[0], 1u);
    for (int i = 0; i < 26; i++) EXPECT_EQ(buf[1 + i], mtDataSrc[i]);
    EXPECT_EQ(buf[27], 2u);
    for (int i = 0; i < 26; i++) EXPECT_EQ(buf[28 + i], ~mtDataSrc[i]);
    EXPECT_EQ(buf[54], 3u);
    EXPECT_EQ(buf[55], mtDataSrc[0]);
    EXPECT_EQ(buf[60], 0xEEEEEEEEu);
    EXPECT_EQ(mtDataCheck(buf.data(), 240), 0u);
    buf[30] ^= 0x100;
    EXPECT_EQ(mtDataCheck(buf.data(), 240), MT_ERR_DATA);
    EXPECT_EQ(mt_results[1], addr(&buf[30]));
    EXPECT_EQ(mt_results[2], ~mtDataSrc[2] ^ 0x100);
    EXPECT_EQ(mt_results[3], ~mtDataSrc[2]);

    mtFill(buf.data(), 10, 0x5A5A5A5A);  // two whole words
    EXPECT_EQ(buf[1], 0x5A5A5A5Au);
    EXPECT_EQ(buf[2], mtDataSrc[1]);
}

TEST(MemTest, SequenceWords) {
    struct {
        UINT32 i, word;
    } cases[] = {{0, 0xC735B1A2}, {1, 0xC634B0A3}, {16, 0x9E7B7355}, {8191, 0x7C85C62E}, {8192, 0xE61490A3},
                 {0x12345, 0x685E0215}};
    for (const auto& c : cases) EXPECT_EQ(mtSeqGen(c.i), c.word) << c.i;
}

TEST(MemTest, Compares) {
    ktest::AsTask self(100);
    std::vector<UINT8> a(100, 7), b(100, 7);
    EXPECT_EQ(mtCompQuad(a.data(), b.data(), 100), nullptr);
    EXPECT_EQ(taskComp(a.data(), b.data(), 100, 0), nullptr);
    b[98] = 0;  // in the 4-byte tail after six 16-byte groups
    EXPECT_EQ(mtCompQuad(a.data(), b.data(), 100), &b[96]);
    EXPECT_EQ(taskCompQuad(a.data(), b.data(), 100, 32), &b[96]);
    EXPECT_EQ(mtCompQuad(a.data(), b.data(), 98), nullptr);
    b[37] = 0;
    EXPECT_EQ(mtCompQuad(a.data(), b.data(), 100), &b[32]);
    EXPECT_EQ(taskComp(a.data(), b.data(), 100, 1), &b[36]);
    EXPECT_EQ(taskComp(a.data(), b.data(), 3, 1), nullptr);
    EXPECT_EQ(taskCompQuad(a.data(), b.data(), 0, 1), nullptr);

    UINT32 src[16], dst[16] = {};
    for (int i = 0; i < 16; i++) src[i] = 0x1000 + i;
    mtCopy64(dst, src);
    EXPECT_EQ(memcmp(src, dst, 64), 0);
}

TEST(MemTest, TaskCompareYields) {
    ktest::AsTask self(100);
    int ran = 0;
    ktest::spawn("tPeer", 100, [&] {
        for (;;) {
            ran++;
            taskDelay(0);
        }
    });
    std::vector<UINT8> a(16384, 1), b(16384, 1);
    EXPECT_EQ(mtCompQuad(a.data(), b.data(), 16384), nullptr);
    EXPECT_EQ(ran, 0);
    EXPECT_EQ(taskCompQuad(a.data(), b.data(), 16384, 4096), nullptr);
    EXPECT_EQ(ran, 4);
    EXPECT_EQ(taskComp(a.data(), b.data(), 16384, 2048), nullptr);
    EXPECT_EQ(ran, 6);
}

TEST(MemTest, BurstPatternDelays) {
    ktest::AsTask self(100);
    static UINT32 mem[64];
    mtBurstPatternDelay = 4;
    volatile bool done = false;
    ktest::spawn("tBurst", 50, [&] {
        mtBurstPattern(mem, 8);  // taken as one 16-byte group
        done = true;
    });
    EXPECT_EQ(mem[0], mtBurstData[4]);
    EXPECT_EQ(mem[4], 0u);
    ktest::step(3);
    EXPECT_FALSE(done);
    ktest::step(1);
    EXPECT_TRUE(done);
    mtBurstPatternDelay = 0;
}

TEST(MemTest, HelpAndSwitches) {
    std::string out = captured([] { EXPECT_EQ(memTestHelp(), 0); });
    EXPECT_EQ(out.rfind("** Memory Test Suite **\nconventions:\n", 0), 0u);
    EXPECT_NE(out.find("mtBitwalk( base, #leaves, leaf-width\n"), std::string::npos);
    EXPECT_NE(out.find("\nuse mtBurst and mtBurstAddress to quickly test large memory\n\n"), std::string::npos);
    EXPECT_EQ(mtVerbose(0), 1u);  // messages on at start
    EXPECT_EQ(mtVerbose(5), 0u);
    EXPECT_EQ(mt_verbose, 5u);
    mt_results[0] = mt_results[1] = mt_results[2] = mt_results[3] = 9;
    mtInit();
    EXPECT_EQ(mt_results[0] | mt_results[1] | mt_results[2], 0u);
    EXPECT_EQ(mt_results[3], 9u);
    EXPECT_EQ(mtDataLen, 26u);
}
