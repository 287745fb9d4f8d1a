// Discovery: the devices behind a loop port and a fabric port become router
// LUNs with their LUNs, commands reach them through the routing core, and a
// device that goes and comes back within its age keeps its router LUN.
#include "fcin_fixture.h"

namespace {

TEST_F(Fcin, LoopAndFabricDevicesAreMappedWithTheirLuns) {
    start();
    ASSERT_NE(addUnit("fc.0", 1, 0, HW_LU_DISK, "DISKL0"), nullptr);
    ASSERT_NE(addUnit("fc.0", 1, 1, HW_LU_TAPE, "TAPEL1"), nullptr);
    ASSERT_NE(addUnit("fc.1", 2, 0, HW_LU_DISK, "DISKF0"), nullptr);
    initiator();
    int d0 = lunOf(kDev1Hi, kDev1Lo, 0), d1 = lunOf(kDev1Hi, kDev1Lo, 1), f0 = lunOf(kDev2Hi, kDev2Lo, 0);
    ASSERT_GE(d0, 0);
    ASSERT_GE(d1, 0);
    ASSERT_GE(f0, 0);
    TDEV* disk = lunTdev(d0);
    TDEV* tape = lunTdev(d1);
    ASSERT_NE(disk, nullptr);
    EXPECT_EQ(disk->CtrlType, (UINT32)TDEV_CTRL_FC);
    EXPECT_EQ(disk->DeviceType, 0u);
    EXPECT_EQ(tape->DeviceType, 1u);
    EXPECT_EQ(disk->ops.fastParse, fcinDiskFastParse);
    EXPECT_EQ(tape->ops.fastParse, nullptr);
    EXPECT_EQ(memcmp(disk->serial + 4, "DISKL0", 6), 0);
    int port = 0, loopId = -1, lun = -1;
    UINT32 hi = 0, lo = 0;
    ASSERT_EQ(vcmGetTargetInfo(lunTdev(f0), &port, &loopId, &lun, &hi, &lo), 0);
    EXPECT_EQ(port, 2);
    EXPECT_GE(loopId, 130);  // fabric devices are logged in at loop ids 130..254
    EXPECT_EQ(lo, kDev2Lo);

    // A command end to end on the slow path: READ CAPACITY through the core.
    UINT8* cap = static_cast<UINT8*>(amemcalloc(1, 8, AMEM_IO));
    EXPECT_EQ(cdb(disk, {0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0}, cap, 8), 0);
    EXPECT_EQ(bfGetBe32(cap), 4095u);
    EXPECT_EQ(bfGetBe32(cap + 4), 512u);
    amemfree(cap);
}

TEST_F(Fcin, APortWithoutTheInitiatorBitGetsNoRecordAndTheOtherIsScanned) {
    start(0x11, 0x12);
    ASSERT_NE(addUnit("fc.0", 1, 0, HW_LU_DISK, "DISKL0"), nullptr);
    ASSERT_NE(addUnit("fc.1", 2, 0, HW_LU_DISK, "DISKF0"), nullptr);
    initiator();
    EXPECT_EQ(fcinCtrlGet(0), nullptr);
    ASSERT_NE(fcinCtrlGet(1), nullptr);
    EXPECT_EQ(fcinCtrlGet(2), nullptr);
    EXPECT_EQ(lunOf(kDev1Hi, kDev1Lo, 0), -1);
    EXPECT_GE(lunOf(kDev2Hi, kDev2Lo, 0), 0);
    EXPECT_EQ(fcinDeviceScan(1), -1);
    // A second start does nothing.
    EXPECT_EQ(fcinInit(), 0);
}

TEST_F(Fcin, ARemovedDeviceThatComesBackKeepsItsRouterLunAndItsRecord) {
    start();
    ASSERT_NE(addUnit("fc.0", 1, 0, HW_LU_DISK, "DISKL0"), nullptr);
    initiator();
    int d0 = lunOf(kDev1Hi, kDev1Lo, 0);
    ASSERT_GE(d0, 0);
    TDEV* before = lunTdev(d0);
    FcInCtrl* ctrl = fcinCtrlGet(0);
    ASSERT_NE(ctrl, nullptr);

    int r = -1;
    run([&] { r = fcinRemovePhysicalDevice(0, 1, kDev1Hi, kDev1Lo); });
    EXPECT_EQ(r, 0);
    EXPECT_EQ(lunOf(kDev1Hi, kDev1Lo, 0), -1);
    EXPECT_EQ(lstCount(&ctrl->removed), 1);
    EXPECT_EQ(lstCount(&ctrl->active), 0);

    rescan(1);
    EXPECT_EQ(lunOf(kDev1Hi, kDev1Lo, 0), d0);
    EXPECT_EQ(lunTdev(d0), before);  // the same record, not set up again
    EXPECT_EQ(lstCount(&ctrl->removed), 0);
}

TEST_F(Fcin, TheAgerFreesARemovedRecordAfterSixtySeconds) {
    start();
    ASSERT_NE(addUnit("fc.0", 1, 0, HW_LU_DISK, "DISKL0"), nullptr);
    initiator();
    FcInCtrl* ctrl = fcinCtrlGet(0);
    run([&] { fcinRemovePhysicalDevice(0, 1, kDev1Hi, kDev1Lo); });
    ASSERT_EQ(lstCount(&ctrl->removed), 1);
    settle(58 * sysClkRateGet());
    EXPECT_EQ(lstCount(&ctrl->removed), 1);
    settle(4 * sysClkRateGet());
    EXPECT_EQ(lstCount(&ctrl->removed), 0);
    // Found again later: a new record with the router LUN the map keeps.
    rescan(1);
    EXPECT_GE(lunOf(kDev1Hi, kDev1Lo, 0), 0);
}

TEST_F(Fcin, LunsWithQualifierOrUnsupportedTypesAreNotMapped) {
    start();
    HwLuConfig c = unit(HW_LU_DISK, "Q1");
    c.id.qualifier = 1;
    ASSERT_NE(hwLuCreate("fc.0", 1, 0, &c, ""), nullptr);
    HwLuConfig p = unit(HW_LU_PROCESSOR, "P2");
    p.id.type = 3;
    ASSERT_NE(hwLuCreate("fc.0", 1, 1, &p, ""), nullptr);
    initiator();
    EXPECT_EQ(lunOf(kDev1Hi, kDev1Lo, 0), -1);
    EXPECT_EQ(lunOf(kDev1Hi, kDev1Lo, 1), -1);
    // Nothing kept for LUNs created and dropped by the same query.
    EXPECT_EQ(lstCount(&fcinCtrlGet(0)->active), 0);
}

TEST_F(Fcin, ADiskThatIsNotReadyIsStartedAndAReservedDiskIsMappedWithoutTheRead) {
    start();
    HwLu* a = addUnit("fc.0", 1, 0, HW_LU_DISK, "NR0");
    HwLu* b = addUnit("fc.0", 1, 1, HW_LU_DISK, "RC1");
    ASSERT_NE(a, nullptr);
    HwLuFault nr{};
    nr.kind = HW_LU_FAULT_CHECK;
    nr.opcode = 0x00;
    nr.count = 1;
    nr.key = 2, nr.asc = 4, nr.ascq = 2;
    hwLuFaultSet(a, &nr);
    HwLuFault rc{};
    rc.kind = HW_LU_FAULT_STATUS;
    rc.opcode = 0x00;
    rc.status = 0x18;
    rc.count = 1;
    hwLuFaultSet(b, &rc);
    hwLuTraceClear(a);
    hwLuTraceClear(b);
    initiator();
    EXPECT_GE(lunOf(kDev1Hi, kDev1Lo, 0), 0);
    EXPECT_GE(lunOf(kDev1Hi, kDev1Lo, 1), 0);
    bool started = false, readA = false, readB = false;
    for (int k = 0; k < hwLuTraceCount(a); k++) {
        HwLuTraceEntry e;
        hwLuTraceGet(a, k, &e);
        started = started || e.cdb[0] == 0x1B;
        readA = readA || e.cdb[0] == 0x08;
    }
    for (int k = 0; k < hwLuTraceCount(b); k++) {
        HwLuTraceEntry e;
        hwLuTraceGet(b, k, &e);
        readB = readB || e.cdb[0] == 0x08;
    }
    EXPECT_TRUE(started);
    EXPECT_TRUE(readA);
    EXPECT_FALSE(readB);
}

// The storage controller that needs its own set-up is known by its INQUIRY
// before any block is read: it is mapped though its block 0 cannot be
// read; any other disk that cannot read block 0 is not.
TEST_F(Fcin, TheControllerWithItsOwnSetUpIsMappedBeforeAnyBlockIsRead) {
    start();
    HwLuConfig c = unit(HW_LU_DISK, "MS0");
    strcpy(c.id.vendor, "SYMBIOS");
    strcpy(c.id.product, "INF-01-00");
    HwLu* ms = hwLuCreate("fc.0", 1, 0, &c, "");
    HwLu* plain = addUnit("fc.0", 1, 1, HW_LU_DISK, "PL1");
    ASSERT_NE(ms, nullptr);
    ASSERT_NE(plain, nullptr);
    for (HwLu* u : {ms, plain}) {
        HwLuFault bad{};
        bad.kind = HW_LU_FAULT_CHECK;
        bad.opcode = 0x08;
        bad.count = 100;
        bad.key = 3, bad.asc = 0x11, bad.ascq = 0;
        hwLuFaultSet(u, &bad);
        hwLuTraceClear(u);
    }
    initiator();
    EXPECT_GE(lunOf(kDev1Hi, kDev1Lo, 0), 0);
    EXPECT_EQ(lunOf(kDev1Hi, kDev1Lo, 1), -1);
    bool read = false;
    for (int k = 0; k < hwLuTraceCount(ms); k++) {
        HwLuTraceEntry e;
        hwLuTraceGet(ms, k, &e);
        read = read || e.cdb[0] == 0x08;
    }
    EXPECT_FALSE(read);
}

TEST_F(Fcin, ADeviceWithoutReportLunsIsProbedAtLunsZeroToFifteen) {
    start();
    HwLu* l0 = addUnit("fc.0", 1, 0, HW_LU_DISK, "RL0");
    ASSERT_NE(l0, nullptr);
    ASSERT_NE(addUnit("fc.0", 1, 3, HW_LU_DISK, "RL3"), nullptr);
    HwLuFault f{};
    f.kind = HW_LU_FAULT_CHECK;
    f.opcode = 0xA0;
    f.key = 5, f.asc = 0x20, f.ascq = 0;
    hwLuFaultSet(l0, &f);
    initiator();
    EXPECT_GE(lunOf(kDev1Hi, kDev1Lo, 0), 0);
    EXPECT_GE(lunOf(kDev1Hi, kDev1Lo, 3), 0);
    // The map's removal callback takes the device away and keeps its record aged.
    TDEV* t = lunTdev(lunOf(kDev1Hi, kDev1Lo, 3));
    int r = -1;
    run([&] { r = fcinRmvDev(t); });
    EXPECT_EQ(r, 0);
    EXPECT_EQ(lunOf(kDev1Hi, kDev1Lo, 3), -1);
    EXPECT_EQ(lstCount(&fcinCtrlGet(0)->removed), 1);
}

}  // namespace

// Fabric login by its results: a known port at its loop id; past loop ids
// other ports hold (4008h) without logging those out; a port that is only
// an initiator (3, logged out again); a port nobody answers for, or one
// logged in at another loop id (4); no loop id left (2).
TEST_F(Fcin, FabricLoginResultsAndTheSearchPastUsedLoopIds) {
    start();
    ASSERT_NE(addUnit("fc.1", 2, 0, HW_LU_DISK, "DISKF0"), nullptr);
    HwFcHost* h = hwFcHostAdd(1, 0x2000000000000077ull, 0x2100000000000077ull, 0x040100);
    ASSERT_EQ(hwFcHostLogin(h), OK);
    initiator();
    FcCtrl* c = fcCtrlOf(2);
    ASSERT_NE(c, nullptr);
    int hostId = hwFcHostLoopId(h);
    int devId = -1;
    for (int k = 130; k <= 254; k++)
        if (c->portTable[k].portHi == kDev2Hi && c->portTable[k].portLo == kDev2Lo) devId = k;
    ASSERT_EQ(hostId, 130);
    ASSERT_EQ(devId, 131);  // the scan's login moved past the host's loop id
    struct Case {
        const char* what;
        UINT32 hi, lo, pid;
        bool fillTable;  // every loop id 130..254 taken in the table
        bool takeHostId; // the host's loop id taken in the table
        int result, loopId;
    } cases[] = {
        {"known port", kDev2Hi, kDev2Lo, 0x010300, false, false, 0, 131},
        {"known port id, new name: past the host", 0x21000004, 0xCF0000AA, 0x010300, false, false, 0, 131},
        {"initiator only", 0x21000000, 0x00000077, 0x040100, false, false, 3, 130},
        {"nobody answers", 0x21000004, 0xCF0000BB, 0x090900, false, false, 4, 132},
        {"logged in at another loop id", 0x21000004, 0xCF0000CC, 0x010300, false, true, 4, 132},
        {"no loop id left", 0x21000004, 0xCF0000DD, 0x010300, true, false, 2, -1},
    };
    std::vector<FcPortEntry> saved(c->portTable + 130, c->portTable + 255);
    for (const Case& k : cases) {
        if (k.fillTable)
            for (int id = 130; id <= 254; id++) c->portTable[id].flags |= 0x4000;
        if (k.takeHostId) c->portTable[hostId].flags |= 0x4000;
        c->fabricWords[0] = k.pid;
        int id = -99, r = -99;
        run([&] { r = fcFabricLogin(c, &id, k.hi, k.lo); });
        EXPECT_EQ(r, k.result) << k.what;
        EXPECT_EQ(id, k.loopId) << k.what;
        std::copy(saved.begin(), saved.end(), c->portTable + 130);
        // The ports already logged in stay so.
        EXPECT_EQ(hwFcHostLoopId(h), hostId) << k.what;
    }
    c->fabricWords[0] = 0x010300;
    int f0 = lunOf(kDev2Hi, kDev2Lo, 0);
    ASSERT_GE(f0, 0);
    UINT8* cap = static_cast<UINT8*>(amemcalloc(1, 8, AMEM_IO));
    EXPECT_EQ(cdb(lunTdev(f0), {0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0}, cap, 8), 0);
    EXPECT_EQ(bfGetBe32(cap), 4095u);
    amemfree(cap);
}

// A REPORT LUNS list longer than the router takes is cut to its first 2048
// entries; each LUN is the entry's first two bytes.
TEST(FcinLunList, AListOfMoreThan2048EntriesIsCutToTheFirst2048) {
    std::vector<UINT8> list(FCIN_LUN_LIST_SIZE, 0);
    for (UINT32 n : {5u, 2048u, 3000u}) {
        bfPutBe32(list.data(), n * 8);
        for (UINT32 k = 0; k < FCIN_MAX_LUNS; k++) {
            list[8 + 8 * k] = (UINT8)(0x40 | k >> 8);
            list[9 + 8 * k] = (UINT8)k;
        }
        std::vector<int> luns(FCIN_MAX_LUNS + 1, -7);
        int got = fcinLunList(list.data(), luns.data());
        EXPECT_EQ(got, (int)std::min<UINT32>(n, FCIN_MAX_LUNS)) << n;
        EXPECT_EQ(luns[got - 1], (int)((0x40 | (got - 1) >> 8) << 8 | ((got - 1) & 0xFF))) << n;
        EXPECT_EQ(luns[got], -7) << n;  // nothing written past the count
    }
}
