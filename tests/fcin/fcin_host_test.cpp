// End to end: an FC host on port 2 (target mode, fabric) reads and writes
// a disk behind port 1 (initiator mode, loop) through its router LUN; reads
// and writes take the disk fast path at interrupt level, other commands a
// routing task and the command path.
#include "access/pvl.h"
#include "fc/fctarg.h"
#include "fcin_fixture.h"
#include "routing/bnxcc.h"

namespace {

class FcinHost : public Fcin {
protected:
    HwFcHost* host = nullptr;
    HwLu* lu = nullptr;

    void SetUp() override {
        start(0x12, 0x11);
        lu = addUnit("fc.0", 1, 0, HW_LU_DISK, "DISKL0");
        ASSERT_NE(lu, nullptr);
        initiator();
        ASSERT_EQ(lunOf(kDev1Hi, kDev1Lo, 0), 0);
        strcpy(inqVendorName, "ROUTERCO");
        strcpy(inqProductNameInval, "INVALID LUN");
        run([&] {
            pvlFileCreate();
            pvlInitialize();
        });
        int r = -1;
        run([&] { r = fctargInit(); });
        ASSERT_EQ(r, 0);
        pvlState = PVL_STATE_INACTIVE;
        run([&] { fctargEnable(); });
        settle(20);
        host = hwFcHostAdd(1, 0x2000000000000021ull, 0x2100000000000021ull, 0x010600);
        ASSERT_NE(host, nullptr);
        ASSERT_EQ(hwFcHostLogin(host), OK);
        settle(20);
    }
    HwFcExchange* send(std::initializer_list<UINT8> cdb, UINT32 dl, const void* out = nullptr) {
        HwFcCommand c{};
        int k = 0;
        for (UINT8 b : cdb) c.cdb[k++] = b;
        c.fcpDl = dl;
        c.write = out != nullptr;
        c.out = out;
        HwFcExchange* x = hwFcHostCommand(host, &c);
        for (int t = 0; t < 2000 && x != nullptr; t++) {
            enum HwFcExchangeState s = hwFcExchangeState(x);
            if (s != HW_FC_X_WAITING && s != HW_FC_X_POSTED) break;
            usleep(500);
            settle(1);
        }
        return x;
    }
    static int status(HwFcExchange* x) {
        UINT16 f = 0;
        UINT32 r = 0;
        UINT8 s[96] = {};
        int sl = 0;
        return hwFcExchangeStatus(x, &f, &r, s, &sl);
    }
};

TEST_F(FcinHost, AnFcHostReadsAndWritesTheDiskBehindTheOtherPort) {
    HwFcExchange* x = send({0x00, 0, 0, 0, 0, 0}, 0);  // binds the nexus
    ASSERT_EQ(hwFcExchangeState(x), HW_FC_X_DONE);
    hwFcExchangeFree(x);

    // INQUIRY on the slow path: the disk's own data.
    x = send({0x12, 0, 0, 0, 36, 0}, 36);
    ASSERT_EQ(hwFcExchangeState(x), HW_FC_X_DONE);
    EXPECT_EQ(status(x), 0);
    UINT32 n = 0;
    const UINT8* d = hwFcExchangeData(x, &n);
    ASSERT_EQ(n, 36u);
    EXPECT_EQ(std::string((const char*)d + 16, 10), "ST318451FC");
    hwFcExchangeFree(x);

    // The power-on unit attention is the disk handler's to report; until
    // it is linked in, the nexus is taken as having seen it.
    Fcinit* h = fctGetInitiator(fctCtrls[1], hwFcHostLoopId(host), 1);
    ASSERT_NE(h, nullptr);
    h->itl[0].flags &= ~ITL_FLAG_UA_PENDING;
    UINT32 r0 = fcinFastReads, w0 = fcinFastWrites;
    std::vector<UINT8> out(8192);
    for (size_t i = 0; i < out.size(); i++) out[i] = (UINT8)(i * 13 + 7);
    x = send({0x2A, 0, 0, 0, 0, 40, 0, 0, 16, 0}, 8192, out.data());
    ASSERT_EQ(hwFcExchangeState(x), HW_FC_X_DONE);
    EXPECT_EQ(status(x), 0);
    hwFcExchangeFree(x);
    x = send({0x28, 0, 0, 0, 0, 40, 0, 0, 16, 0}, 8192);
    ASSERT_EQ(hwFcExchangeState(x), HW_FC_X_DONE);
    EXPECT_EQ(status(x), 0);
    d = hwFcExchangeData(x, &n);
    ASSERT_EQ(n, 8192u);
    EXPECT_EQ(memcmp(d, out.data(), 8192), 0);
    hwFcExchangeFree(x);
    EXPECT_EQ(fcinFastWrites, w0 + 1);
    EXPECT_EQ(fcinFastReads, r0 + 1);
    // The unit has what the host wrote.
    int writes = 0;
    for (int k = 0; k < hwLuTraceCount(lu); k++) {
        HwLuTraceEntry e;
        hwLuTraceGet(lu, k, &e);
        writes += e.cdb[0] == 0x2A && e.status == 0;
    }
    EXPECT_EQ(writes, 1);
}

// A fast write the host side refuses (FCP_DL short of the CDB) never
// reaches the disk, and its request goes back to the port: after many,
// the port holds every credit it had.
TEST_F(FcinHost, ARefusedFastWriteReachesNoDiskAndGivesItsRequestBack) {
    HwFcExchange* x = send({0x00, 0, 0, 0, 0, 0}, 0);
    hwFcExchangeFree(x);
    fctGetInitiator(fctCtrls[1], hwFcHostLoopId(host), 1)->itl[0].flags &= ~ITL_FLAG_UA_PENDING;
    int cmds0 = 0, n0 = 0;
    hwIspCredits(hwIspAt(1), &cmds0, &n0);
    hwLuTraceClear(lu);
    UINT32 w0 = fcinFastWrites;
    std::vector<UINT8> out(2048, 0xA5);
    for (int k = 0; k < 8; k++) {
        x = send({0x2A, 0, 0, 0, 0, 40, 0, 0, 8, 0}, 2048, out.data());
        ASSERT_EQ(hwFcExchangeState(x), HW_FC_X_DONE);
        EXPECT_EQ(status(x), 2);
        hwFcExchangeFree(x);
    }
    settle(20);
    EXPECT_EQ(fcinFastWrites, w0 + 8);  // each took the fast path
    int cmds = 0, n = 0;
    hwIspCredits(hwIspAt(1), &cmds, &n);
    EXPECT_EQ(cmds, cmds0);
    for (int k = 0; k < hwLuTraceCount(lu); k++) {
        HwLuTraceEntry e;
        hwLuTraceGet(lu, k, &e);
        EXPECT_NE(e.cdb[0], 0x2A);
    }
}

TEST_F(FcinHost, TheDevicesShowListsTheFcDisk) {
    std::string out = ktest::captured([] { run([] { fcShowDevs(); }); });
    EXPECT_NE(out.find("\nTargets Visible to Hosts on FC 2:\n"), std::string::npos) << out;
    EXPECT_NE(out.find("LUN Chan  Id  Lun  Vendor   Product          Rev   SN\n"), std::string::npos);
    EXPECT_NE(out.find("  0   1    "), std::string::npos) << out;
    EXPECT_NE(out.find("SEAGATE  ST318451FC       0003  DISKL0\n"), std::string::npos) << out;
}

}  // namespace
