// Multipath: a disk seen on both ports is one router LUN whose group has a
// path on each port; commands fail over when a loop goes down, a command
// that timed out is aborted before it is sent again, and the path
// operations describe and drop paths.
#include "fcin_fixture.h"

namespace {

constexpr UINT32 kMpHi = 0x21000004, kMpLo = 0xCF000003;

class FcinPath : public Fcin {
protected:
    HwLu* lu1 = nullptr;
    HwLu* lu2 = nullptr;
    FcinTarget* junction = nullptr;

    void SetUp() override {
        start(0x12, 0x12, MAP_PATH_AUTO);
        // The disk's second port, behind the fabric of port 2.
        ASSERT_EQ(hwFcDeviceAdd(1, 3, 0x20000004CF000003ull, 0x21000004CF000003ull, 0x010500, 0), OK);
        lu1 = addUnit("fc.0", 1, 0, HW_LU_DISK, "MPDISK01");
        lu2 = addUnit("fc.1", 3, 0, HW_LU_DISK, "MPDISK01");
        ASSERT_NE(lu1, nullptr);
        ASSERT_NE(lu2, nullptr);
        initiator();
        int d = lunOf(kDev1Hi, kDev1Lo, 0);
        ASSERT_GE(d, 0);
        junction = fcinTargetOf(lunTdev(d));
        ASSERT_NE(junction, nullptr);
    }
    int read(FcinTarget* t, UINT32 lba, UINT32 timeout = 5) {
        UINT8* cdb = static_cast<UINT8*>(amemcalloc(1, 16, AMEM_IO));
        UINT8* buf = static_cast<UINT8*>(amemcalloc(1, 512, AMEM_IO));
        cdb[0] = 0x28;
        bfPutBe32(cdb + 2, lba);
        cdb[8] = 1;
        XACT x{};
        x.flags = XACT_SEND_CDB_TO_TARGET | XACT_GET_DATA_FROM_TARGET;
        x.cdb = cdb;
        x.cdbLen = 10;
        x.buffer = buf;
        x.length = 512;
        x.timeout = timeout;
        x.tdev = &t->tdev;
        int r = -99;
        run([&] { r = fcinEntry(&x); }, 20000);
        amemfree(cdb);
        amemfree(buf);
        return r;
    }
    static int reads(HwLu* u) {
        int n = 0;
        for (int k = 0; k < hwLuTraceCount(u); k++) {
            HwLuTraceEntry e;
            hwLuTraceGet(u, k, &e);
            n += e.cdb[0] == 0x28;
        }
        return n;
    }
};

TEST_F(FcinPath, ADiskOnBothPortsIsOneRouterLunWithAPathOnEachPort) {
    EXPECT_EQ(lunOf(kMpHi, kMpLo, 0), -1);  // the second port joined the group
    ASSERT_TRUE(tpathIsMultipath(&junction->pathRec));
    controller* g = junction->pathRec.group;
    ASSERT_NE(g, nullptr);
    EXPECT_EQ(g->junction, &junction->pathRec);
    EXPECT_EQ(lstCount(&g->paths), 2);
    EXPECT_EQ(lstCount(&fcinCtrlGet(0)->active), 1);
    EXPECT_EQ(lstCount(&fcinCtrlGet(1)->active), 1);
    EXPECT_EQ(read(junction, 7), 0);

    // Describing paths: the physical path of port 2, and the device.
    FcinTarget* p2 = fcinTargetOfNode(lstFirst(&fcinCtrlGet(1)->active));
    char text[TPATH_DESC_MAX];
    fcinDisplayPath(p2, 0, text);
    EXPECT_EQ(std::string(text).rfind("FC2 WWPN=21000004:cf000003 lun=0x0 loopId=0x", 0), 0u) << text;
    fcinDisplayPath(junction, 1, text);
    EXPECT_EQ(std::string(text), "FC deviceId=0 SN=\"MPDISK01\"");
}

TEST_F(FcinPath, CommandsFailOverWhenALoopGoesDownAndTheRouterLunStays) {
    int d = routerLunOf(&junction->tdev);
    // Port 1's transmitter off: its loop stays down.
    run([] { fcTxDisable(1); });
    hwIspFault(hwIspAt(0), HW_ISP_FAULT_LOOP_DOWN, 1);
    settle(20);
    hwLuTraceClear(lu2);
    EXPECT_EQ(read(junction, 9), 0);
    EXPECT_EQ(reads(lu2), 1);
    for (int k = 0; k < 200 && fcIsScanning(1) == 1; k++) settle(10);
    EXPECT_EQ(routerLunOf(&junction->tdev), d);
    EXPECT_EQ(read(junction, 10), 0);
    // The loop back: its path joins the group again.
    run([] { fcTxEnable(1); });
    hwIspFault(hwIspAt(0), HW_ISP_FAULT_LOOP_DOWN, 0);
    settle(50);
    rescan(1);
    EXPECT_EQ(lstCount(&junction->pathRec.group->paths), 2);
    EXPECT_EQ(routerLunOf(&junction->tdev), d);
}

TEST_F(FcinPath, ACommandThatTimedOutIsAbortedBeforeItIsSentAgain) {
    HwIsp* isp = hwIspAt(0);
    HwLuTarget* tg = hwLuTargetFind("fc.0", 1);
    ASSERT_NE(tg, nullptr);
    // The current path is port 1's: its firmware keeps no time, its disk
    // does not answer the first read.
    controller* g = junction->pathRec.group;
    ASSERT_EQ(static_cast<FcinTarget*>(g->current->handle)->portIndex, 0u);
    hwIspFault(isp, HW_ISP_FAULT_NO_CMD_TIMER, 1);
    HwLuFault hang{};
    hang.kind = HW_LU_FAULT_HANG;
    hang.opcode = 0x28;
    hang.count = 1;
    hwLuFaultSet(lu1, &hang);
    hwLuTraceClear(lu1);
    hwLuTraceClear(lu2);
    UINT32 aborts = hwIspMailboxCount(isp, 0x15);
    EXPECT_EQ(read(junction, 11, 1), 0);
    EXPECT_EQ(hwIspMailboxCount(isp, 0x15), aborts + 1);
    HwLuTraceEntry first;
    ASSERT_GE(hwLuTraceCount(lu1), 1);
    hwLuTraceGet(lu1, 0, &first);
    EXPECT_EQ(first.cdb[0], 0x28);
    EXPECT_EQ(first.status, -1);
    EXPECT_EQ(reads(lu1) + reads(lu2), 2);
}

TEST_F(FcinPath, TheJunctionsFailureTakesTheRouterLunADroppedPathsDoesNot) {
    FcinTarget* p1 = fcinTargetOfNode(lstFirst(&fcinCtrlGet(0)->active));
    ASSERT_NE(p1, nullptr);
    int d = routerLunOf(&junction->tdev);
    run([&] { tpathRemovePath(&p1->pathRec); });
    run([&] { fcinHandlePathFailure(p1, 0); });
    EXPECT_EQ(lstCount(&fcinCtrlGet(0)->active), 0);
    EXPECT_EQ(lstCount(&fcinCtrlGet(0)->removed), 1);
    EXPECT_EQ(routerLunOf(&junction->tdev), d);
    run([&] { fcinHandlePathFailure(junction, 1); });
    EXPECT_EQ(routerLunOf(&junction->tdev), -1);
}

TEST_F(FcinPath, TheFailoverTestWithNoPassesOnlyEnablesTheTransmitters) {
    int r = -1;
    run([&] { r = fcFailoverTest(1, 0); });
    EXPECT_EQ(r, 1);
    EXPECT_EQ(hwIspTxDisabled(hwIspAt(0)), 0);
    EXPECT_EQ(hwIspTxDisabled(hwIspAt(1)), 0);
    EXPECT_EQ(fcFailoverTest(0, 3), 0);
    EXPECT_EQ(fcinSanityCheck(1), 0);
}

}  // namespace
