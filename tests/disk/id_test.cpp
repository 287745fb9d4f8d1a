// Disk identification by its activity light, and the internal REQUEST SENSE.
#include "fixture.h"
#include "pf/tick.h"
#include "routing/maplib.h"
#include "scsi/scCmd.h"
#include "support/capture.h"

namespace {

// Runs the identify sweep and the internal REQUEST SENSE against the simulated disk and judges
// them by the commands that disk recorded. The sweep advances with the test's clock, so ticks must
// be stepped before its reads are counted. Putting the device at number 3 lets diskId find it,
// while diskIdentify takes the TDEV itself. The identify operation starts out null, and a test
// that needs it installs one.
class DiskIdentify : public DiskTest {
protected:
    void SetUp() override {
        DiskTest::SetUp();
        d.tdev.ops.identify = nullptr;
        d.tdev.blocks = disk.blocks;
        d.tdev.blockSize = disk.blockSize;
        rt::present(3, &d.tdev);
    }
    std::vector<DiskCmd> reads() const { return disk.ofOp(0x28); }
};

TEST_F(DiskIdentify, SweepsUntilTheDeadlineAndStopsOnRequest) {
    // Either way a read moves 2048 bytes. With 512-byte blocks top is 4000 - 4 - 2 = 3994, so the
    // sweep goes 0, 3994, 100, 3894, closing in from both ends.
    struct Case {
        UINT32 blockSize;
        int perRead;
    } cases[] = {{512, 4}, {2048, 1}};
    for (const Case& c : cases) {
        disk.size(c.blockSize, 4000);
        d.tdev.blocks = 4000;
        d.tdev.blockSize = c.blockSize;
        disk.seen.clear();
        EXPECT_EQ(diskIdentify(&d.tdev, 1), 0);
        EXPECT_NE(diskIdentifyDeadline(&d.tdev), 0u);
        ktest::step((unsigned)sysClkRateGet() * 2);
        auto r = reads();
        ASSERT_GE(r.size(), 20u);
        UINT32 top = 4000 - c.perRead - 2;
        EXPECT_EQ(r[0].lba, 0u);
        EXPECT_EQ(r[1].lba, top);
        EXPECT_EQ(r[2].lba, 100u);
        EXPECT_EQ(r[3].lba, top - 100);
        for (const DiskCmd& k : r) EXPECT_EQ(k.blocks, (UINT32)c.perRead);
        // Ended by itself; a new request starts nothing until a stop.
        size_t n = r.size();
        EXPECT_EQ(diskIdentify(&d.tdev, 5), 0);
        ktest::step(20);
        EXPECT_EQ(reads().size(), n);
        // The stop sets the deadline back to 0, which is what lets the next row start a sweep.
        EXPECT_EQ(diskIdentify(&d.tdev, 0), 0);
        EXPECT_EQ(diskIdentifyDeadline(&d.tdev), 0u);
    }
    // A stop ends a running identify after its passes.
    disk.seen.clear();
    EXPECT_EQ(diskId(3, -1), 0);  // a device without identify operation: nothing to do
    d.tdev.ops.identify = [](TDEV* t, int s, int, int, int, int, int, int) { return diskIdentify(t, s); };
    EXPECT_EQ(diskId(3, -1), 0);
    // The deadline for -1 lies more than 86000 seconds ahead, so only the stop below can end this
    // sweep within the test. Unsigned subtraction keeps the distance right if the tick count
    // wraps.
    EXPECT_GT(diskIdentifyDeadline(&d.tdev) - (UINT32)tickGet(), (UINT32)sysClkRateGet() * 86000);
    ktest::step(5);
    EXPECT_EQ(diskId(3, 0), 0);
    ktest::step(30);
    // Counted only after 30 ticks, as reads may still follow the stop; the next 30 must add none.
    size_t n = reads().size();
    EXPECT_GE(n, 20u);
    ktest::step(30);
    EXPECT_EQ(reads().size(), n);
    EXPECT_EQ(diskId(99, 1), -1);
    EXPECT_EQ(errno, ENODEV);
}

TEST_F(DiskIdentify, AFailedReadEndsIt) {
    // Block 100 is the sweep's third address, so the count of three includes the read that failed.
    disk.badLbas = {100};
    std::string out = ktest::captured([&] {
        diskIdentify(&d.tdev, 10);
        ktest::step(20);
    });
    EXPECT_EQ(out, "Failed read in ID task\n");
    EXPECT_EQ(reads().size(), 3u);
}

TEST_F(DiskIdentify, RequestSenseCarriesTheAcaAttributeOnAnAcaNexus) {
    int r = -100;
    ktest::stepped([&] { r = scsiReqSense(&d.tdev); }, 600);
    EXPECT_EQ(r, 0);
    ITL* internal = scItlGet(&d.tdev);
    // The flag goes on the router's own nexus to the device, so the second request differs from
    // the first in nothing else.
    internal->flags |= ITL_FLAG_ACA;
    ktest::stepped([&] { r = scsiReqSense(&d.tdev); }, 600);
    auto rs = disk.ofOp(0x03);
    ASSERT_EQ(rs.size(), 2u);
    EXPECT_EQ(rs[0].attr, (UINT32)SNO_TASK_SIMPLE);
    EXPECT_EQ(rs[1].attr, (UINT32)SNO_TASK_ACA);
    EXPECT_EQ(rs[0].cdb, (std::vector<UINT8>{0x03, 0, 0, 0, 0xFC, 0}));
    EXPECT_EQ(scsiReqSense(nullptr), -1);
    EXPECT_EQ(errno, ENODEV);
}

}  // namespace
