// The diagnostics module's tests: the Ethernet loop-back over the MAC
// model's wire (with and without a loop-back connector), the Fibre Channel
// loop-back's cycles and counters against a driver that moves the data
// itself, and the entry points' argument checks.
#include <gtest/gtest.h>

#include <cstring>
#include <unistd.h>

#include "diag/diagtop.h"
#include "diag/ethrloop.h"
#include "diag/fcLoop.h"
#include "diag/fcLoopExt.h"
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

// ---- a Fibre Channel driver that moves the data itself

int fcStatus = 0x4000;
int fcCorrupt = 0;
int fcMoves = 0;
int fcRecord[2] = {1, 2};

}  // namespace

extern "C" {
void* __wrap_fcCtrlGet(int index) { return index == 0 || index == 1 ? &fcRecord[index] : nullptr; }
int __wrap_fcGetFirmwareState(void* ctrl, int* state) {
    *state = ctrl == &fcRecord[0] ? 3 : 5;
    return 0;
}
int __wrap_fcSendXMailboxCommand(void*, UINT8* block, int) {
    auto* m = reinterpret_cast<FcXMbox*>(block);
    fcMoves++;
    EXPECT_EQ(m->out[0], 0x45);
    EXPECT_EQ(m->xOutMask, 0x0FFCu);
    UINT32 len = m->xOut[2] | (UINT32)(m->xOut[3] & 1) << 16;
    UINT32 src = m->xOut[6] | (UINT32)m->xOut[7] << 16, dst = m->xOut[8] | (UINT32)m->xOut[9] << 16;
    if (fcStatus == 0x400C) m->in[1] = 1, m->in[2] = 2, m->in[3] = 3;
    if (fcStatus != 0x4000) return fcStatus;
    memcpy(reinterpret_cast<void*>((uintptr_t)dst), reinterpret_cast<void*>((uintptr_t)src), len);
    if (fcCorrupt) reinterpret_cast<UINT8*>((uintptr_t)dst)[7] ^= 1;
    return 0x4000;
}
}

namespace {

TEST_F(Diag, FibreChannelLoopCountsCyclesAndFaults) {
    int n = -1;
    ktest::stepped([&] { n = fcTestInit(); }, 3000);
    ASSERT_EQ(n, 2);
    EXPECT_EQ(fcTestInit(), 2) << "prepared once";
    FcTestRow& r = fcTestControl.row[0];
    EXPECT_EQ(fcTestSubLoop(0), 0);
    EXPECT_EQ(fcMoves, 35) << "seven sets of five hops";
    EXPECT_EQ(r.data, 0u);
    fcCorrupt = 1;  // a mismatch alone leaves the cycle passed
    EXPECT_EQ(fcTestSubLoop(0), 0);
    EXPECT_EQ(r.data, 7u);
    fcCorrupt = 0;
    fcStatus = 0x400C;
    EXPECT_NE(fcTestSubLoop(0), 0);
    EXPECT_EQ(r.crc, 7u);
    EXPECT_EQ(r.par, 14u);
    EXPECT_EQ(r.len, 21u);
    EXPECT_EQ(r.errors, 1u);
    fcStatus = 0x400B;
    EXPECT_NE(fcTestSubLoop(1), 0);
    EXPECT_EQ(fcTestControl.row[1].loop, 7u);
    fcStatus = 0x4000;
    EXPECT_EQ(fcTestSubLoop(0), 0);
    EXPECT_EQ(r.iterations, 4u);
    EXPECT_EQ(r.errors, 1u);
    EXPECT_EQ(fcTestLoop(4, 1), 0) << "a port without a controller";
    EXPECT_EQ(fcChannelTest(0), 0);
    EXPECT_EQ(fcChannelTest(1), -1) << "firmware not ready";
    EXPECT_EQ(fcChannelTest(6), -1);
    EXPECT_EQ(fcSlotTest(3), -1);
    fcTestFree();
    EXPECT_EQ(fcTestControl.marker, 0u);
}

TEST_F(Diag, CopyListWithoutAList) {
    EXPECT_EQ(copyList("/a", "/b", "/nodev/list"), -1);
    EXPECT_EQ(ffsCopy(), -1);
}

}  // namespace
