// The controller's ROM phase, firmware load and the firmware's mailbox
// commands, as the driver sends them.
#include "fc_fixture.h"

namespace {

struct RomCase {
    const char* kind;
    UINT16 device;
    UINT16 romRev, fpmRev;
    bool ext;
};

class FcRom : public FcTest, public ::testing::WithParamInterface<RomCase> {};

TEST_P(FcRom, SelfTestIdentityRegisterTestAndLoad) {
    const RomCase& c = GetParam();
    make(c.kind);
    // Self test: mailbox 0 reads non-zero for a while, then 0.
    int polls = 0;
    while (rd(mbReg(0)) != 0 && polls < 10) polls++;
    EXPECT_GT(polls, 0);
    EXPECT_EQ(rd(mbReg(7)), c.romRev);
    EXPECT_EQ(rd(mbReg(6)) & 0xFF, c.fpmRev);
    char text[7] = {};
    for (int k = 0; k < 3; k++) {
        UINT16 w = rd(mbReg(1 + k));
        text[2 * k] = (char)(c.ext ? w >> 8 : w & 0xFF);
        text[2 * k + 1] = (char)(c.ext ? w & 0xFF : w >> 8);
    }
    EXPECT_STREQ(text, "ISP   ");
    // Register test: the driver's patterns come back unchanged.
    std::vector<std::pair<int, UINT16>> in = {{0, 0x06}};
    UINT16 v = 0x7188;
    for (int k = 1; k < (c.ext ? 32 : 8); k++, v = (UINT16)((v * 5 + 1) / 3)) in.push_back({k, v});
    UINT16 out[32];
    ASSERT_EQ(mbox(in, out), 0x4000);
    for (size_t k = 1; k < in.size(); k++) EXPECT_EQ(out[in[k].first], in[k].second) << k;
    // Firmware commands are refused by the ROM.
    EXPECT_EQ(mbox({{0, 0x08}}), 0x4001);
    EXPECT_EQ(mbox({{0, 0x60}}), 0x4001);
    // A load whose words do not sum to 0 fails the checksum; a good one passes.
    UINT32 img = image(1000);
    ptr(0x40000)[10] ^= 1;
    ASSERT_EQ(mbox({{0, 0x01}, {1, loadAddr()}, {2, (UINT16)(img >> 16)}, {3, (UINT16)img}, {4, 1000}}), 0x4000);
    EXPECT_NE(mbox({{0, 0x07}, {1, loadAddr()}}), 0x4000);
    img = image(1000);
    ASSERT_EQ(mbox({{0, 0x01}, {1, loadAddr()}, {2, (UINT16)(img >> 16)}, {3, (UINT16)img}, {4, 1000}}), 0x4000);
    EXPECT_EQ(mbox({{0, 0x07}, {1, loadAddr()}}), 0x4000);
    // Started elsewhere than the image: refused; at its address: runs.
    EXPECT_EQ(mbox({{0, 0x02}, {1, 0x2000}}), 0x4006);
    EXPECT_EQ(mbox({{0, 0x02}, {1, loadAddr()}}), 0x4000);
    UINT16 about[32];
    ASSERT_EQ(mbox({{0, 0x08}}, about), 0x4000);
    UINT16 major = about[1];
    EXPECT_EQ(major, c.ext ? 3 : strcmp(c.kind, "isp2100") == 0 ? 1 : 2);
    EXPECT_EQ(mbox({{0, 0x69}}, about), 0x4000);
    EXPECT_EQ(about[1], 0);  // configuration wait until INITIALIZE FIRMWARE
}

INSTANTIATE_TEST_SUITE_P(Chips, FcRom,
                         ::testing::Values(RomCase{"isp2100", 0x2100, 3, 2, false},
                                           RomCase{"isp2200", 0x2200, 3, 2, false},
                                           RomCase{"isp2200a", 0x2200, 4, 2, false},
                                           RomCase{"isp2300", 0x2300, 0x0105, 2, true},
                                           RomCase{"isp2310", 0x2300, 0x0105, 7, true}),
                         [](const auto& i) { return std::string(i.param.kind); });

TEST_F(FcTest, Isp2200aLoadsInPiecesAndDumpsRam) {
    make("isp2200a");
    for (int k = 0; k < 10 && rd(0x10); k++) {
    }
    UINT32 img = image(39953);
    int loads = 0;
    for (UINT32 done = 0; done < 39953; loads++) {
        UINT32 n = 39953 - done < 64 ? 39953 - done : 64, a = img + 2 * done;
        ASSERT_EQ(mbox({{0, 0x01}, {1, (UINT16)(0x1000 + done)}, {2, (UINT16)(a >> 16)}, {3, (UINT16)a}, {4, (UINT16)n}}),
                  0x4000);
        done += n;
    }
    EXPECT_EQ(loads, 625);
    EXPECT_EQ(mbox({{0, 0x07}, {1, 0x1000}}), 0x4000);
    // DUMP RAM gives the words back.
    UINT32 d = bus(0x80000);
    ASSERT_EQ(mbox({{0, 0x03}, {1, 0x1000}, {2, (UINT16)(d >> 16)}, {3, (UINT16)d}, {4, 64}}), 0x4000);
    EXPECT_EQ(memcmp(ptr(0x80000), ptr(0x40000), 128), 0);
}

TEST_F(FcTest, PciFunctionAndRegisterWindow) {
    ASSERT_EQ(hwRamInit(FALSE), OK);
    ASSERT_EQ(hwPciInit(), OK);
    HwPciFunc* f = hwPciCreateKind(0, 8, 0, "isp2300", nullptr);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(hwPciCfgGet(f, 0, 4), 0x23001077u);
    EXPECT_EQ(hwPciCfgGet(f, 0x3D, 1), 1u);  // INTA
    // The controller at 0.8.0 is port 1, also with the first slot empty.
    EXPECT_EQ(hwIspAt(0), nullptr);
    isp = hwIspAt(1);
    is2300 = true;
    // The driver reaches the window at BAR 1 once memory decoding is on.
    hwRegWrite(HW_PCI_CFG_ADDR, 0, 4);
    UINT32 cfg = 0x80000000u | 8 << 11;
    auto cfgWrite = [&](int off, UINT32 v) {
        hwRegWrite(HW_PCI_CFG_ADDR, __builtin_bswap32(cfg | (UINT32)off), 4);
        hwRegWrite(HW_PCI_CFG_DATA, __builtin_bswap32(v), 4);
    };
    cfgWrite(0x14, 0x80100000);
    cfgWrite(0x04, 0x0006);
    ASSERT_EQ(hwIspRegBase(isp), 0x80100000u);
    // A 16-bit register through the processor's accessor (little-endian device).
    hwRegWrite(0x80100000 + 0xC0, 0x0020, 2);  // HCCR pause, bytes swapped on the bus
    EXPECT_EQ(rd(0xC0) & 0x20, 0x20);
    EXPECT_EQ(hwRegRead(0x80100000 + 0xC0, 2), 0x2000u);
    wr(0xC0, 0x3000);
    // Soft reset: self test again.
    wr(0x06, 1);
    EXPECT_NE(rd(0x40), 0);
}

class FcFirmware : public FcTest {
protected:
    HwFcHost* host = nullptr;
    void SetUp() override {
        make("isp2200");
        cfg = disk();
        ASSERT_NE(hwLuCreate("fc.0", 3, 0, &cfg, ""), nullptr);
        ASSERT_EQ(hwFcDeviceAdd(0, 3, 0x2000000000000003ull, 0x2100000000000003ull, 0xE1, 0), OK);
        host = hwFcHostAdd(0, 0x2000000000000099ull, 0x2100000000000099ull, 0xE8);
        bringUp();
    }
    HwLuConfig cfg;
};

TEST_F(FcFirmware, BringUpPostsLoopUpAndAnswersTheQueries) {
    EXPECT_TRUE(sawEvent(0x8010));
    EXPECT_TRUE(sawEvent(0x8011));
    EXPECT_TRUE(sawEvent(0x8014));
    UINT16 o[32];
    ASSERT_EQ(mbox({{0, 0x69}}, o), 0x4000);
    EXPECT_EQ(o[1], 3);
    // Own address: the first free loop id (0: E8h is the host, E1h the device).
    ASSERT_EQ(mbox({{0, 0x20}}, o), 0x4000);
    EXPECT_EQ(o[1], 0);
    EXPECT_EQ(o[2], 0xEF);
    EXPECT_EQ(o[6], 0);
    ASSERT_EQ(mbox({{0, 0x08}}, o), 0x4000);
    EXPECT_EQ(o[1] << 16 | o[2] << 8 | o[3], 2 << 16 | 1 << 8 | 24);
    // The device's port database: names, port id with its halves swapped, PRLI.
    UINT32 a = bus(0x1000);
    int dev = 4;  // loop id of AL_PA E1h
    ASSERT_EQ(mbox({{0, 0x64}, {1, (UINT16)(dev << 8)}, {2, (UINT16)(a >> 16)}, {3, (UINT16)a}, {6, 0}, {7, 0}}),
              0x4000);
    const UINT8* db = ptr(0x1000);
    UINT32 w = get32(db + 8);
    EXPECT_EQ((w >> 16 | w << 16) & 0xFFFFFF, 0xE1u);
    const UINT8 pn[8] = {0x21, 0, 0, 0, 0, 0, 0, 3};
    EXPECT_EQ(memcmp(db + 20, pn, 8), 0);
    EXPECT_EQ(get16(db + 78) & 0x30, 0x10);
    EXPECT_EQ(get16(db + 80), dev);
    // A loop id nobody has: command error.
    EXPECT_EQ(mbox({{0, 0x64}, {1, 77 << 8}, {2, (UINT16)(a >> 16)}, {3, (UINT16)a}}), 0x4005);
    // Node name in mailboxes 3, 2, 7, 6, each high byte first.
    ASSERT_EQ(mbox({{0, 0x6A}, {1, (UINT16)(dev << 8 | 1)}}, o), 0x4000);
    EXPECT_EQ(o[3], 0x2000);
    EXPECT_EQ(o[6], 0x0003);
    // AL_PA map: count, then the AL_PAs.
    ASSERT_EQ(mbox({{0, 0x63}, {2, (UINT16)(a >> 16)}, {3, (UINT16)a}, {6, 0}, {7, 0}}), 0x4000);
    EXPECT_EQ(ptr(0x1000)[0], 2);  // own and the device's (the host has not logged in)
    // The host logs in: its port database and the name list.
    ASSERT_EQ(hwFcHostLogin(host), OK);
    EXPECT_EQ(hwFcHostLoopId(host), 1);
    ASSERT_EQ(mbox({{0, 0x75}, {1, 2}, {2, (UINT16)(a >> 16)}, {3, (UINT16)a}, {6, 0}, {7, 0}}, o), 0x4000);
    EXPECT_EQ(o[1], 20);
    // Resource counts follow ENABLE LUN; RNID comes back as set.
    enableLun(8, 4);
    ASSERT_EQ(mbox({{0, 0x42}, {1, 0}}, o), 0x4000);
    EXPECT_EQ(o[1], 8);
    EXPECT_EQ(o[2], 4);
    for (int k = 0; k < 52; k++) ptr(0x1100)[k] = (UINT8)k;
    UINT32 b = bus(0x1100), c = bus(0x1200);
    ASSERT_EQ(mbox({{0, 0x59}, {1, 52}, {2, (UINT16)(b >> 16)}, {3, (UINT16)b}, {6, 0}, {7, 0}}), 0x4000);
    ASSERT_EQ(mbox({{0, 0x5A}, {1, 52}, {2, (UINT16)(c >> 16)}, {3, (UINT16)c}, {6, 0}, {7, 0}}), 0x4000);
    EXPECT_EQ(memcmp(ptr(0x1100), ptr(0x1200), 52), 0);
    // DATA RATE is the ISP2300 family's.
    EXPECT_EQ(mbox({{0, 0x5D}, {1, 0}}), 0x4001);
    // LIP reset: its event carries the loop id in the high byte.
    events.clear();
    ASSERT_EQ(mbox({{0, 0x6C}, {1, 0xFF00}, {2, 0}, {3, 0}}), 0x4000);
    EXPECT_TRUE(sawEvent(0x8013));
    // INITIATE LIP: LIP and LOOP UP again.
    events.clear();
    ASSERT_EQ(mbox({{0, 0x62}}), 0x4000);
    EXPECT_TRUE(sawEvent(0x8010));
    EXPECT_TRUE(sawEvent(0x8011));
}

TEST_F(FcFirmware, LoopDownAndUpAndSystemError) {
    events.clear();
    hwIspFault(isp, HW_ISP_FAULT_LOOP_DOWN, 1);
    serviceAll();
    EXPECT_TRUE(sawEvent(0x8012));
    UINT16 o[32];
    ASSERT_EQ(mbox({{0, 0x69}}, o), 0x4000);
    EXPECT_EQ(o[1], 4);
    EXPECT_EQ(mbox({{0, 0x20}}), 0x4005);
    events.clear();
    hwIspFault(isp, HW_ISP_FAULT_LOOP_DOWN, 0);
    serviceAll();
    EXPECT_TRUE(sawEvent(0x8011));
    // A stuck mailbox is never answered.
    hwIspFault(isp, HW_ISP_FAULT_STUCK_MBOX, 1);
    EXPECT_EQ(mbox({{0, 0x69}}), 0xFFFF);
    EXPECT_EQ(rd(0xC0) & 0x80, 0x80);  // the host interrupt stays pending
    wr(0xC0, 0x6000);
    hwIspFault(isp, HW_ISP_FAULT_NONE, 0);
    // System error: event 8002h with the mailboxes; the rings stop.
    events.clear();
    hwIspFault(isp, HW_ISP_FAULT_SYSTEM_ERROR, 0x1234);
    EXPECT_EQ(rd(0x0C) & 1, 1);
    EXPECT_EQ(rd(0x10), 0x8002);
    EXPECT_EQ(rd(0x12), 0x1234);
    serviceAll();
    std::vector<UINT8> e(64, 0);
    e[0] = 0x0B;
    e[18] = 4;
    request(e);
    EXPECT_TRUE(take(0x0B).empty());
}

}  // namespace
