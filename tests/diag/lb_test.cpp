// The SCSI channel-to-channel loop-back on the default board with its first
// two channels cabled together: each chip runs the test's own programs, the
// chain of five transfers compares equal both ways, a fault on the wire ends
// its request at once with its error report, and the next chain runs
// normally again.
#include <gtest/gtest.h>

#include <cstring>

#include "board/sysLib.h"
#include "diag/diagtop.h"
#include "diag/lb.h"
#include "hw/siop.h"
#include "pf/tick.h"
#include "scsi/sn.h"
#include "support/board.h"
#include "support/capture.h"
#include "support/ktest.h"

namespace {

SiopCtrl chanA, chanB;

void cabled() {
    ASSERT_EQ(ktest::defaultBoardUp(), OK);
    sysHwSkipPci = 0;
    sysHwInit();
    HwSiop* a = hwSiopAt(0);
    HwSiop* b = hwSiopAt(1);
    ASSERT_TRUE(a && b);
    ASSERT_EQ(hwSiopBusSet(b, hwSiopBus(a)), OK);
    // The driver's records of channels 1 and 2: functions 1.0.0 and 1.0.1.
    const UINT8 la[4] = {0, 1, 0 << 3 | 0, 0}, lb[4] = {0, 1, 0 << 3 | 1, 0};
    memcpy(chanA.pciLocation, la, 4);
    memcpy(chanB.pciLocation, lb, 4);
    snSiopList[1] = &chanA;
    snSiopList[2] = &chanB;
}

TEST(DiagScsi, CabledPairPassesBothWaysAndAFaultEndsItsRequestAtOnce) {
    ktest::AsTask self(200);
    cabled();
    ASSERT_EQ(scsiNewInit(), 0);
    ASSERT_NE(lbCtrlList[1], nullptr);
    ASSERT_NE(lbCtrlList[2], nullptr);
    EXPECT_EQ(lbCtrlList[3], nullptr);
    EXPECT_EQ(lbCtrlList[1]->deviceId, 0x000B);
    int r = -1;
    std::string out = ktest::captured([&] { ktest::stepped([&] { r = scsiOne(1, 2, 0); }, 3000); });
    EXPECT_EQ(r, 0) << out;
    EXPECT_EQ(out, "SCSI-1 -> SCSI-2 ");
    ktest::stepped([&] { r = scsiOne(2, 1, 4); }, 3000);
    EXPECT_EQ(r, 0);
    EXPECT_EQ(memcmp(lbCtrlList[2]->recv, lbLocSrc, LB_XFER), 0);

    hwSiopFaultInject(hwSiopAt(0), SIOP_FAULT_PARITY);
    ULONG t0 = tickGet();
    out = ktest::captured([&] { ktest::stepped([&] { r = scsiOne(1, 2, 0); }, 3000); });
    EXPECT_EQ(r, -1);
    EXPECT_LT(tickGet() - t0, 60u) << "ended by the fault, not by the 10 s wait";
    EXPECT_NE(out.find("SCSI Initiator Error(s) - PAR iUnk \n"), std::string::npos) << out;
    EXPECT_NE(out.find(" ERROR\n"), std::string::npos);
    ktest::stepped([&] { r = scsiOne(1, 2, 4); }, 3000);
    EXPECT_EQ(r, 0) << "set up again, the next chain runs";

    out = ktest::captured([&] { EXPECT_EQ(scsiOne(2, 2, 0), -1); });
    EXPECT_EQ(out, "Initiator and Target channel the same\n");
    out = ktest::captured([&] { EXPECT_EQ(scsiOne(1, 3, 0), -1); });
    EXPECT_EQ(out, "SCSI-1 -> SCSI-3 Initiator/Target channel not available\n");
    out = ktest::captured([&] { EXPECT_EQ(xscsiChannelTest(7, 1), -1); });
    EXPECT_EQ(out, "Channel(s) out of range\n");
    EXPECT_EQ(xscsiChannelTest(1, 2), 0) << "channels 5 and 6 have no controller: untested";
    EXPECT_EQ(scsiIntVec(4), 31);
}

}  // namespace
