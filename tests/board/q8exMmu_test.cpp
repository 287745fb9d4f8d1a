// The static MMU map: entry counts of the regions, the 65th entry, the
// set-up flags and the TLB display.
#include <gtest/gtest.h>

#include <string>

#include "board/excArchLib.h"
#include "board/q8exMmu.h"
#include "hw/mmu.h"
#include "pf/cpu.h"
#include "support/ktest.h"

TEST(Q8exMmu, StaticMapEntries) {
    ktest::AsTask self;
    testing::internal::CaptureStdout();
    ASSERT_EQ(sysMmuSetup(1), -1);  // map built, translation left off
    EXPECT_EQ(cpuMsrGet() & MSR_DR, 0u);
    // Ten entries before the memory board's window (none without it), then
    // eight 16 MiB entries for each 128 MiB PCI region.
    EXPECT_EQ(sysMmuIndex, 26);
    EXPECT_EQ(hwTlbValidCount(), 26);
    UINT32 real = 0;
    EXPECT_EQ(hwTlbLookup(0x08001234, &real), 4);
    EXPECT_EQ(real, 0x00001234u);
    EXPECT_EQ(hwTlbLookup(0x40000000, nullptr), -1);
    ASSERT_EQ(sysMmuSetup(0), 0);
    EXPECT_NE(cpuMsrGet() & MSR_DR, 0u);
    EXPECT_NE(excMmuBits & MSR_DR, 0u);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("Enabling MMU Data Translation\n"), std::string::npos);
}

TEST(Q8exMmu, RegionSizesAndTheSixtyFifthEntry) {
    ktest::AsTask self;
    sysMmuScrubAllTlb();
    EXPECT_EQ(sysMmuAutoMapping(0x01000000, 0x01000000, 32u << 20, MMU_ATTR_BIG, 0), 0);
    EXPECT_EQ(sysMmuIndex, 2);
    EXPECT_EQ(sysMmuAutoMapping(0x10000000, 0x10000000, 5u << 20, MMU_ATTR_BIG, 0), 0);
    EXPECT_EQ(sysMmuIndex, 4);
    EXPECT_EQ(sysMmuMap[2].size, 6);  // 4 MiB
    EXPECT_EQ(sysMmuMap[3].size, 5);  // 1 MiB
    EXPECT_EQ(sysMmuAutoMapping(0, 0, 0, MMU_ATTR_BIG, 0), 0);
    EXPECT_EQ(sysMmuIndex, 4);
    for (int k = 4; k < 64; k++) ASSERT_EQ(sysMmuAutoMapping(0x20000000 + k * 1024, 0x20000000 + k * 1024, 1024, MMU_ATTR_BIG, 0), 0);
    testing::internal::CaptureStdout();
    EXPECT_EQ(sysMmuAutoMapping(0x30000000, 0x30000000, 1024, MMU_ATTR_BIG, 0), -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Automap ran out of TLBs\n");
}

TEST(Q8exMmu, ShowTlb) {
    ktest::AsTask self;
    sysMmuScrubAllTlb();
    sysMmuAutoMapping(0, 0x08000000, 16u << 20, MMU_ATTR_LITTLE, 0);
    testing::internal::CaptureStdout();
    sysMmuShowTlb(0, 0);
    sysMmuShowTlb(5, 1);
    sysMmuShowTlb(6, 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "TLB  0 - Real:00000000 Virt:08000000 Size:01000000 little-endian\n"
              "         Exec-0 Write-1 WrThru-0 InhCache-1 Guard-1 Zone-0\n"
              "TLB  6 not valid\n");
}
