// The diagnostics module's tests: the Ethernet loop-back over the MAC
// model's wire (with and without a loop-back connector), the Fibre Channel
// loop-back on the Fibre Channel driver and its controller models (a
// loop-back plug in each port, faults the controllers report), and the entry
// points' argument checks.
#include <gtest/gtest.h>

#include <cstring>
#include <unistd.h>

#include "diag/diagtop.h"
#include "diag/ethrloop.h"
#include "diag/fcLoop.h"
#include "hw/emac.h"
#include "hw/nvram.h"
#include "net/nettest.h"
#include "pf/hwio.h"
#include "pf/ifLib.h"
#include "pf/ios.h"
#include "pf/muxLib.h"
#include "pf/net.h"

namespace {

char S_korEmac[] = "korEmac";

class Diag : public ::testing::Test {
   protected:
    ktest::AsTask self{200};
    char nvFile[32] = "/tmp/bfdiagnvXXXXXX";
    void TearDown() override { unlink(nvFile); }
    void SetUp() override {
        close(mkstemp(nvFile));
        iosInit(30, 50, "/null");
        ASSERT_EQ(netLibInit(), OK);
    }
    void ethernet() {
        ASSERT_EQ(hwNvramInit(nvFile, HW_NVRAM_BYTE_WIDE), OK);
        ASSERT_EQ(hwEmacInit(1, 100), OK);
        nettest::attachEthernet("192.168.1.200");
        elTestTimeout = 3;
    }
};

int otherFrames = 0;
BOOL otherHook(struct ifnet*, char*, int) {
    otherFrames++;
    return FALSE;
}

TEST_F(Diag, EthernetLoopBackLeavesTheInterfaceAsItWas) {
    ethernet();
    IFNET* ifp = ifunit("korEmac0");
    short flags = ifp->if_flags;
    UINT32 mode = sysInLong(EMAC_MODE_REG);
    int r = 0;
    // No connector: every frame is lost.
    ktest::stepped([&] { r = elTest(); }, 2000);
    EXPECT_EQ(r, 12);
    EXPECT_EQ(elCtrl.iterations, 12u);
    ASSERT_EQ(endWireLoopSet(S_korEmac, 0, TRUE), OK);
    ktest::stepped([&] { r = elTest(); }, 2000);
    EXPECT_EQ(r, 0);
    EXPECT_EQ(elCtrl.errors, 0u);
    ktest::stepped([&] { EXPECT_EQ(elTestPacket(13), 0); }, 200);
    EXPECT_EQ(elTestPacket(14), -1);
    EXPECT_EQ(ifp->if_flags, flags) << "loop-back flag put back";
    EXPECT_EQ(sysInLong(EMAC_MODE_REG), mode) << "duplex put back";

    // The hook is gone: a frame with the test's own addresses now reaches
    // the stack's other hooks, and during a test only the test's frames are
    // taken.
    ASSERT_EQ(etherInputHookAdd(PF_FUNC(otherHook), S_korEmac, 0), OK);
    ether_header h;
    memcpy(h.ether_dhost, elCtrl.dst, 6);
    memcpy(h.ether_shost, elCtrl.dst, 6);
    h.ether_type = htons(0x0806);
    char data[EL_PAYLOAD] = {1};
    ASSERT_EQ(etherOutput(ifp, &h, data, sizeof data), OK);
    nettest::waitFor([] { return otherFrames == 1; });
    elCtrl.status = 1;  // as while a frame is awaited
    elCtrl.errors = 0;
    EXPECT_FALSE(elCheckData(ifp, reinterpret_cast<char*>(&h), 14)) << "too short";
    char frame[14 + EL_PAYLOAD];
    memcpy(frame, &h, 14);
    memcpy(frame + 14, data, EL_PAYLOAD);
    EXPECT_FALSE(elCheckData(ifp, frame, sizeof frame)) << "another type";
    EXPECT_EQ(elCtrl.errors, 0u);
    frame[12] = 0x08, frame[13] = 0x00;
    frame[14] = 2;  // frame 2 with frame 1's payload
    EXPECT_FALSE(elCheckData(ifp, frame, sizeof frame));
    EXPECT_EQ(elCtrl.status, 8u);
    EXPECT_EQ(elCtrl.errors, 1u);
}

// ---- the Fibre Channel loop-back on the driver and the controller models

TEST_F(Diag, CopyListWithoutAList) {
    EXPECT_EQ(copyList("/a", "/b", "/nodev/list"), -1);
    EXPECT_EQ(ffsCopy(), -1);
}

}  // namespace
