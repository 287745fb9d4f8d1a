// The slow path of a parallel-SCSI device on the emulated bus: statuses and
// sense through the TDEV entry, failures on the bus turned into ABORTED
// COMMAND sense, device resets, reservation clearing and mode page 22h.
#include <vector>

#include "fixture.h"
#include "routing/maplib.h"
#include "scsi/scCmd.h"
#include "scsi/scsintEntry.h"

namespace {

class Entry : public ScsintTest {
protected:
    void SetUp() override {
        ScsintTest::SetUp();
        ASSERT_EQ(vcmInit(), 0);
        mapInit();
        lu = unit(2);
        channel();
        ktest::stepped([] { scsiStartController(kChan); }, 6000);
        for (int k = 0; k < 600 && ch->scanCount > 0; k++) ktest::step(1);
        tdev = static_cast<TDEV*>(mapFindScsiDev(kChan, 2, 0));
        ASSERT_NE(tdev, nullptr);
    }
    int send(std::vector<UINT8> cdb, int len = 0) {
        cdb.resize(16);
        int r = -100;
        ktest::stepped([&] { r = sendScsiCdb(tdev, cdb.data(), buf, len, nullptr); }, 3000);
        return r;
    }
    std::string sense() {
        ITL* itl = scItlGet(tdev);
        char b[16];
        snprintf(b, sizeof b, "%x %02x/%02x", itl->sense[2] & 0xF, itl->sense[12], itl->sense[13]);
        return b;
    }
    void fault(HwLuFaultKind kind, int status = 0, int key = 0, int asc = 0) {
        HwLuFault f;
        memset(&f, 0, sizeof f);
        f.kind = kind;
        f.opcode = 0;
        f.count = 1;
        f.status = status;
        f.key = key;
        f.asc = asc;
        ASSERT_EQ(hwLuFaultSet(lu, &f), 0);
    }

    HwLu* lu = nullptr;
    TDEV* tdev = nullptr;
    UINT8 buf[512] = {};
};

TEST_F(Entry, StatusesAndSenseFromTheDevice) {
    EXPECT_EQ(send({0, 0, 0, 0, 0, 0}), 0);
    fault(HW_LU_FAULT_STATUS, 0x08);
    EXPECT_EQ(send({0, 0, 0, 0, 0, 0}), 0x08);
    fault(HW_LU_FAULT_CHECK, 0, 3, 0x11);
    EXPECT_EQ(send({0, 0, 0, 0, 0, 0}), 2);
    EXPECT_EQ(sense(), "3 11/00");
    // The nexus holds the whole sense the device sent, marked valid.
    EXPECT_EQ(scItlGet(tdev)->senseLen, (UINT32)scItlGet(tdev)->sense[7] + 8);
    EXPECT_GE(scItlGet(tdev)->senseLen, 18u);
    EXPECT_TRUE(scItlGet(tdev)->flags & ITL_FLAG_SENSE_VALID);
    // A command that hangs ends by the driver's time-out (TEST UNIT READY:
    // 60 s): ABORTED COMMAND 08h/84h.
    fault(HW_LU_FAULT_HANG);
    int r = -100;
    UINT8 tur[16] = {0};
    ktest::stepped([&] { r = sendScsiCdb(tdev, tur, nullptr, 0, nullptr); }, 30000);
    EXPECT_EQ(r, 2);
    EXPECT_EQ(sense(), "b 08/84");
}

TEST_F(Entry, AStepWithoutItsCdbIsRefused) {
    XACT x;
    memset(&x, 0, sizeof x);
    SNO s;
    memset(&s, 0, sizeof s);
    x.sno = &s;
    x.tdev = tdev;
    x.flags = XACT_GET_DATA_FROM_TARGET;
    EXPECT_EQ(scsintEntry(&x), -1);
    EXPECT_EQ(freeCount(), SCT_CCBS);
}

TEST_F(Entry, ResetsAndReservations) {
    int r = -100;
    ktest::stepped([&] { r = scsitDevReset(tdev, nullptr); }, 3000);
    EXPECT_EQ(r, 0);  // not reserved, TEST UNIT READY good: no reset
    // Reserved, the router keeping the reservations: only the holder goes.
    ITL holder;
    tdev->ResvITL = &holder;
    tdev->localRsv = 1;
    ktest::stepped([&] { r = scsitDevReset(tdev, nullptr); }, 3000);
    EXPECT_EQ(r, 0);
    EXPECT_EQ(tdev->ResvITL, nullptr);
    // A LUN reset of a SCSI-3 device that succeeds.
    tdev->t_info &= ~SCT_INFO_PRE_SCSI3;
    ktest::stepped([&] { r = scsintDeviceReset(tdev, kChan, 2, 0); }, 3000);
    EXPECT_EQ(r, 0);
    // clearReservation through the device map.
    tdev->ResvITL = &holder;
    EXPECT_EQ(clearReservation(mapGetDevLunByHandle(tdev)), 0);
    EXPECT_EQ(tdev->ResvITL, nullptr);
    EXPECT_EQ(clearReservation(2000), -1);
    EXPECT_EQ(freeCount(), SCT_CCBS);
}

TEST_F(Entry, ModePage22ListsTheChannelsDevices) {
    UINT8 page[600];
    int n = scsintModePage22(page, 0, 0, sizeof page);
    // 16 channel headers and one 30-byte descriptor for channel 4's disk.
    EXPECT_EQ(n, 2 + 32 + 30);
    EXPECT_EQ(page[0], 0x22);
    EXPECT_EQ(page[1], n - 2);
    const UINT8* c4 = page + 2 + 3 * 2;
    EXPECT_EQ(c4[0], 4);
    EXPECT_EQ(c4[1], 1);
    EXPECT_EQ(c4[2], 0x20);
    EXPECT_EQ(memcmp(c4 + 4, "BFTEST", 6), 0);
    EXPECT_EQ(scsintModePage22(page, 1, 0, sizeof page), 2);
    // No room for a descriptor when channel 4 comes: headers with count 0.
    n = scsintModePage22(page, 0, 0, 40);
    EXPECT_EQ(n, 2 + 32);
    EXPECT_EQ(page[2 + 3 * 2 + 1], 0);
}

// More devices than a one-byte page length can describe: the page stops
// before it passes 255 bytes, and every header counts what follows it.
TEST_F(Entry, ModePage22StopsWhereItsLengthByteEnds) {
    std::vector<SctDev> more(9);
    for (SctDev& d : more) {
        memset(&d, 0, sizeof d);
        d.tgtId = (UINT8)(&d - more.data() + 5);
        memcpy(d.tdev.inquiry + 8, "BFTEST  DISK", 12);
        lstAdd(&ch->tdevs, &d.node);
    }
    UINT8 page[600];
    int n = scsintModePage22(page, 0, 0, sizeof page);
    for (SctDev& d : more) lstDelete(&ch->tdevs, &d.node);
    EXPECT_LE(n, 2 + 255);
    EXPECT_EQ(page[1], n - 2);
    int at = 2, described = 0;
    while (at + 2 <= n) {
        described += page[at + 1];
        at += 2 + 30 * page[at + 1];
    }
    EXPECT_EQ(at, n);
    EXPECT_EQ(described, (255 - 8) / 30);  // channels 1 to 4's headers, then channel 4's devices
}

}  // namespace
