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
#include "hw/pci.h"
#include "hw/siop.h"
#include "core/amem.h"
#include "pf/hwio.h"
#include "pf/tick.h"
#include "scripts.h"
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

// A 53C1010 is set up as the chip it is, and runs with a 53C896 both ways.
TEST(DiagScsi, A53C1010IsSetUpAsItself) {
    ktest::AsTask self(200);
    cabled();
    ASSERT_NE(hwPciCreateKind(0, 12, 0, "sym53c1010", nullptr), nullptr);
    HwSiop* c = hwSiopFind(0, 12, 0);
    ASSERT_NE(c, nullptr);
    ASSERT_EQ(hwSiopMap(c, 0x8F000000, 0x8F002000), OK);
    ASSERT_EQ(hwSiopBusSet(c, hwSiopBus(hwSiopAt(0))), OK);
    static SiopCtrl chanC;
    const UINT8 lc[4] = {0, 0, 12 << 3, 0};
    memcpy(chanC.pciLocation, lc, 4);
    snSiopList[3] = &chanC;
    ASSERT_EQ(scsiNewInit(), 0);
    LbCtx* x = lbCtrlList[3];
    ASSERT_NE(x, nullptr);
    EXPECT_EQ(x->deviceId, 0x0021);
    EXPECT_TRUE(x->is1010);
    EXPECT_FALSE(x->is895);
    EXPECT_EQ(x->maxSpeed, 80);
    EXPECT_EQ(lbCtrlList[1]->maxSpeed, 40);
    int r = -1;
    ktest::stepped([&] { r = scsiOne(3, 1, 4); }, 3000);
    EXPECT_EQ(r, 0);
    EXPECT_EQ(x->speed, 40) << "the slower chip's speed";
    ktest::stepped([&] { r = scsiOne(1, 3, 4); }, 3000);
    EXPECT_EQ(r, 0);
}

// A target that answers the command with a message the initiator's program
// does not know: the program stops with INT 3, and the request ends then.
TEST(DiagScsi, ScriptsInterruptWithAVectorEndsTheRequestAtOnce) {
    ktest::AsTask self(200);
    cabled();
    ASSERT_EQ(scsiNewInit(), 0);
    LbCtx* i = lbCtrlList[1];
    LbCtx* t = lbCtrlList[2];
    ctrlInit2(i, 1);
    ctrlInit2(t, 0);
    UINT8* buf = static_cast<UINT8*>(amemalloc(64, AMEM_IO));
    ASSERT_NE(buf, nullptr);
    buf[16] = 0x99;
    UINT32 b = (UINT32)(uintptr_t)buf;
    scripts::Program p;
    p.set(scripts::TARGET);
    p.waitSelect(scripts::lab("end"));
    p.tmove(scripts::PH_MSG_OUT, 1, scripts::abs(b));
    p.tmove(scripts::PH_COMMAND, 6, scripts::abs(b + 8));
    p.tmove(scripts::PH_MSG_IN, 1, scripts::abs(b + 16));
    p.disconnect();
    p.label("end");
    p.intr(1);
    p.finish();
    std::vector<uint32_t> w = p.image(t->scriptRam);
    for (size_t k = 0; k < w.size(); k++) sysPciOutLong(t->scriptRam + 4 * (UINT32)k, w[k]);
    startTarget(t, 0);
    int r = 0;
    ULONG t0 = tickGet();
    ktest::stepped([&] { r = readBlocks2(i, t->id, i->buf1, 100); }, 1000);
    EXPECT_EQ(r, -1);
    EXPECT_LT(tickGet() - t0, 60u);
    EXPECT_EQ(i->status & 0x1, 0x1);
    EXPECT_EQ(sysPciInLong(i->regs + 0x30), 3u) << "stopped on the unexpected message";
}

}  // namespace
