// Initiator utilities: the fast-path pause, the memory move through the
// chip, the sense print.
#include <vector>

#include "fixture.h"
#include "pf/intr.h"
#include "scsi/scsintUtil.h"
#include "support/capture.h"

namespace {

class Util : public ScsintTest {
protected:
    void SetUp() override {
        ScsintTest::SetUp();
        channel();
        ASSERT_EQ(snRescanDone(kChan), 0);
        scsiScanning = 0;
        muckSet(240, 1, 3000);
        muckCount = 0;
        stFastDisable = 0;
    }
};

TEST_F(Util, TheFastPathPausesTwoTicksOfEvery242) {
    std::vector<int> off;
    for (int tick = 1; tick <= 484; tick++) {
        muckWithFastPath();
        if (stFastDisable) off.push_back(tick);
    }
    EXPECT_EQ(off, (std::vector<int>{240, 241, 482, 483}));
    // Period 0 keeps it off until the length is 0.
    muckSet(0, 1, 3000);
    muckWithFastPath();
    EXPECT_EQ(stFastDisable, 1);
    muckSet(0, 0, 3000);
    muckWithFastPath();
    EXPECT_EQ(stFastDisable, 0);
    // Nothing while the scans run.
    muckSet(1, 1, 3000);
    scsiScanning = 1;
    for (int k = 0; k < 5; k++) muckWithFastPath();
    EXPECT_EQ(muckCount, 0);
}

TEST_F(Util, MemoryMoveThroughTheChip) {
    UINT8* src = static_cast<UINT8*>(amemcalloc(1, 4096, AMEM_IO));
    UINT8* dst = static_cast<UINT8*>(amemcalloc(1, 4096, AMEM_IO));
    for (int k = 0; k < 4096; k++) src[k] = (UINT8)(k * 7);
    int r = -100;
    ktest::stepped([&] { r = scsiMemCopy(0, src, dst, 4096, 1); }, 600);
    EXPECT_EQ(r, 0);
    EXPECT_EQ(memcmp(src, dst, 4096), 0);
    EXPECT_EQ(scsiMemCopy(0, nullptr, dst, 16, 1), -1);
    scsiScanning = 1;
    EXPECT_EQ(scsiMemCopy(0, src, dst, 16, 1), -1);
}

TEST_F(Util, SensePrintGivesTheTapeResidue) {
    UINT8 tape[18] = {0xF0, 0, 0x40 | 0x0D, 0, 0, 0x02, 0x00, 10, 0, 0, 0, 0, 0x00, 0x02};
    EXPECT_EQ(scsiPrintSense(tape), 512);
    UINT8 ill[18] = {0x70, 0, 0x05, 0, 0, 0, 0, 10, 0, 0, 0, 0, 0x24, 0, 0, 0xC8 | 3, 0, 4};
    EXPECT_EQ(scsiPrintSense(ill), -1);
}

}  // namespace
