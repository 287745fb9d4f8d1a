// Port options and host types, GBIC identification on the ISP2300 family's
// serial-ID bus, and the controllers' NVRAM.
#include "core/byteOrder.h"
#include "fcdrv_fixture.h"
#include "hw/fc/isp_priv.h"


namespace {

// Stores an option the way the configuration store delivers it: four bytes, high byte first, under
// producer port << 16 | 0x50. A negative value keeps its bit pattern, so -1 goes in as FF FF FF
// FF. Returns the result of setCNF: 0 when taken, -1 when the option's check refuses it.
int setOpt(int port, int id, int v) {
    UINT8 buf[4] = {(UINT8)(v >> 24), (UINT8)(v >> 16), (UINT8)(v >> 8), (UINT8)v};
    CnfProducer p = (UINT32)port << 16 | 0x50;
    return setCNF(&p, id, buf, 4);
}

TEST_F(FcDrv, PortOptionsAreValidatedWhenStored) {
    boot("isp2200", "isp2300");
    upQuiet();
    // The entries run in order and leave their effect, so the checks after the loop see the last
    // accepted value of each option. They sit on the limits: option 0 takes 125 and 255 but not
    // 126, and option 11 takes -1 and 536870911 (2^29 - 1) but neither -2 nor 2^29.
    struct Case {
        int port, id, value, result;
    } cases[] = {
        {1, 0, 125, 0},  {1, 0, 126, -1}, {1, 0, 255, 0},  {1, 2, 1, -1},  {1, 5, 1, -1},
        {1, 8, 1, -1},   {1, 13, 1, -1},  {1, 7, 3, 0},    {1, 7, 4, -1},  {1, 7, -1, -1},
        {1, 9, 3, -1},   {2, 9, 2, 0},    {1, 6, 19, 0},   {1, 11, -1, 0}, {1, 3, 0, 0},
        {1, 11, 536870912, -1}, {1, 11, -2, -1}, {2, 11, 536870911, 0},
    };
    for (auto& k : cases)
        EXPECT_EQ(setOpt(k.port, k.id, k.value), k.result) << k.port << "/" << k.id << "=" << k.value;
    FcCtrl* a = fcCtrlOf(1);
    EXPECT_EQ(a->hardId, 255);
    EXPECT_EQ(a->connType, 3u);  // the refused 4 and -1 left it
    EXPECT_EQ(a->portModeCfg, 19u);
    EXPECT_EQ((INT32)a->loopDownSecs, -1);
    // Option 3 was stored as 0, yet the mask reads 0x400: the port's own bit is added, 0x400 for
    // port 1 and 0x800 for port 2.
    EXPECT_EQ(a->chanMask, 0x400u);
    EXPECT_EQ(setFcChanMask(2, 0), 0x800u);
    EXPECT_EQ(getFcChanMask(2), 0x800u);
    // The setter is stricter than the stored option: option 6 took 19 above, but a mode of 4 is
    // refused here.
    EXPECT_EQ(fcPortModeSet(1, 4), -1);
    EXPECT_EQ(fcConnTypeSet(1, 7), -1);
    EXPECT_EQ(fcPortModeSet(5, 1), -1);
    // The general producer.
    CnfProducer g = CNF_PRODUCER(5, 0);
    CNFregister(nullptr, fcSetOpt, nullptr, nullptr, &g, "fcG_0");
    // The call returns the interval that was in force before it: 20 replaces 15. The 300 is
    // refused, so 20 comes back and also stays.
    EXPECT_EQ(fcPvlRegIntervalSet(20), 15);
    EXPECT_EQ(fcPvlRegIntervalSet(300), 20);
    EXPECT_EQ(fcinPvlRegInterval, 20);
}

TEST_F(FcDrv, ShellCommandsRefuseValuesOutOfRange) {
    boot("isp2200", "isp2300");
    upQuiet();
    // These setters return the value they took, or -1 when the value or the port is refused.
    // Limits are paired with values just outside them, such as 125 with 126.
    struct Case {
        int (*fn)(int, int);
        int port, value, result;
    } cases[] = {
        {setFcHardId, 1, 500, -1},    {setFcHardId, 1, 126, -1},   {setFcHardId, 1, -1, -1},
        {setFcHardId, 99, 5, -1},     {setFcHardId, 1, 125, 125},  {setFcHardId, 2, 255, 255},
        {setFcFrameSize, 1, 99, -1},  {setFcFrameSize, 1, 4096, -1}, {setFcFrameSize, 99, 1024, -1},
        {setFcFrameSize, 1, 2048, 2048},
    };
    for (auto& k : cases) EXPECT_EQ(k.fn(k.port, k.value), k.result) << k.port << "=" << k.value;
    EXPECT_EQ(fcCtrlOf(1)->hardId, 125);
    EXPECT_EQ(fcCtrlOf(2)->hardId, 255);
    EXPECT_EQ(fcCtrlOf(1)->frameSize, 2048);
    UINT8 buf[4];
    int len = sizeof buf;
    CnfProducer p = 1u << 16 | 0x50;
    // Option 1 is the frame size. CNFget returns the number of bytes read, so 4 also proves that
    // something was stored.
    ASSERT_EQ(CNFget(&p, 1, buf, &len), 4);
    EXPECT_EQ(getInt(buf, 4), 2048);  // the refused values never stored
}

TEST_F(FcDrv, HostTypesByName) {
    boot("isp2200", "");
    upQuiet();
    struct Case {
        const char* name;
        int type;
    } cases[] = {{"HP", 4}, {"x", -1}, {"Windows2000", 1}, {"linux", 3}, {"nosuchhost", -1}, {"autosense/nt", 11}};
    // An unknown name gives -1, so 0 is not used as an error here.
    for (auto& k : cases) EXPECT_EQ(fcHostLookup(k.name), k.type) << k.name;
    EXPECT_EQ(setHost(1, "switch"), -1);
    // errno is read straight after the failed call, before another call can change it.
    EXPECT_EQ(errnoGet(), EINVAL);
    // Port 0 does not name one controller: the host type reaches port 1 as well.
    EXPECT_EQ(setHost(0, "linux"), 0);
    EXPECT_EQ(fcCtrlOf(1)->hostType, 3);
}

// A serial ID of SFF-8053: identifier, connector, technology, bit rate, check code.
void serialId(UINT8* id, int connector, int tech, int rate, bool goodSum = true) {
    // The buffer must hold 128 bytes. Whatever is not set below stays zero, so the check code
    // depends only on the fields given.
    memset(id, 0, 128);
    id[0] = 1;
    id[2] = (UINT8)connector;
    id[8] = (UINT8)tech;
    id[12] = (UINT8)rate;
    // The vendor name fills bytes 20 to 35, padded with blanks and without a closing zero.
    memcpy(id + 20, "BFTEST GBIC     ", 16);
    UINT8 sum = 0;
    // Byte 63 is the sum of bytes 0 to 62, modulo 256. With goodSum false it is one too high, so
    // only the check code is wrong and every other field stays plausible.
    for (int k = 0; k < 63; k++) sum = (UINT8)(sum + id[k]);
    id[63] = (UINT8)(goodSum ? sum : sum + 1);
}

TEST_F(FcDrv, GbicIdentification) {
    boot("isp2300", "isp2200");
    upQuiet();
    FcCtrl* c = fcCtrlOf(1);
    // The pins read inverted and in reverse order to def: pins 6 (110) invert to 001 and reverse
    // to 100, def 4, while pins 3 (011) give 001, def 1. type is the speed class: 1 for 1 Gbps, 2
    // for 2 Gbps, 0 for unknown. rate counts in 100 Mbps, so 21 and 25 are 2-Gbps modules and 12
    // is a 1-Gbps one.
    struct Case {
        int pins, connector, tech, rate;
        bool goodSum;
        UINT32 def, media, type;
    } cases[] = {
        {7, 0, 0, 0, true, 0, 20, 0},     // no module
        {0, 0, 0, 0, true, 7, 2, 1},      // optical SW
        {3, 0, 0, 0, true, 1, 1, 1},      // copper
        {6, 1, 0x40, 21, true, 4, 14, 2}, // serial: 2 Gbps short-wave SC
        {6, 1, 0x10, 12, true, 4, 9, 1},  // serial: 1 Gbps long-wave SC
        {6, 2, 0, 25, true, 4, 19, 2},    // serial: 2 Gbps DB9
        {6, 1, 0x40, 21, false, 4, 0, 0}, // bad check code: not identified
    };
    // One controller goes through all the modules, so each pass must also clear the last result.
    // The bad check code follows a module that left media 19 and type 2, and both have to fall
    // back to 0.
    for (auto& k : cases) {
        UINT8 id[128];
        serialId(id, k.connector, k.tech, k.rate, k.goodSum);
        hwIspGbicSet(hwIspAt(0), k.pins, 0, 0, id);
        int r = -1;
        run([&] { r = fcIdentifyGBIC(1); });
        EXPECT_EQ(r, 0);
        EXPECT_EQ(c->gbicModDef, k.def) << k.pins << " " << k.rate;
        EXPECT_EQ(c->gbicMedia, k.media) << k.pins << " " << k.rate;
        EXPECT_EQ(c->gbicType, k.type) << k.pins << " " << k.rate;
        // Only a serial module with a good check code has its ID kept for comparison.
        if (k.pins == 6 && k.goodSum) {
            EXPECT_EQ(0, memcmp(c->gbicSerialId, id, 95));
        }
    }
    // A 1-Gbps module in a port set to 2 Gbps steps it down, once.
    c->speed = 2;
    UINT8 id[128];
    serialId(id, 1, 0x40, 10);
    // Rate 10 stands for 1.0 Gb/sec, below the port's setting of 2, which is what makes the
    // identification lower the speed.
    hwIspGbicSet(hwIspAt(0), 6, 0, 0, id);
    run([&] { fcIdentifyGBIC(1); });
    EXPECT_EQ(c->speed, 1u);
    EXPECT_TRUE(logged("1 Gbps GBIC found; downshifting to 1 Gbps"));
    EXPECT_EQ(hwIspAt(0)->dataRate, 0);  // DATA RATE set to 1 Gbps
    EXPECT_EQ(fcIdentifyGBIC(2), -1);    // an ISP2200 has no GBIC pins
    EXPECT_EQ(fcGbicShow(3), -1);
    // The serial module as the display shows it; the ISP2200 port has none.
    int r = 0;
    std::string out = ktest::captured([&] { r = fcGbicShow(1); });
    EXPECT_EQ(r, 0);
    for (const char* line : {"   1  :   4    : Serial Module Definition Protocol\n",
                             "               :   Connector -------------------- SC\n",
                             "               :   Nominal Speed ---------------- 1.0 Gb/sec\n",
                             "               :   Vendor Name ------------------ BFTEST GBIC     \n"})
        EXPECT_NE(out.find(line), std::string::npos) << line << out;
    out = ktest::captured([&] { r = fcGbicShow(2); });
    EXPECT_EQ(r, -1);
    EXPECT_EQ(out.find("   2  :"), std::string::npos) << out;
    // Port 0 shows every port that has a module. A port without GBIC pins is left out and does not
    // turn the result into an error, unlike when it is asked for by number.
    out = ktest::captured([&] { r = fcGbicShow(0); });
    EXPECT_EQ(r, 0);
    EXPECT_NE(out.find("   1  :   4    :"), std::string::npos) << out;
    EXPECT_EQ(out.find("   2  :"), std::string::npos) << out;
    EXPECT_EQ(fcTxDisable(1), 0);
    EXPECT_EQ(fcTxDisableGet(1), 1);
    // Checks the pin on the model, not just the driver's own idea of it.
    EXPECT_EQ(hwIspTxDisabled(hwIspAt(0)), 1);
    EXPECT_EQ(fcTxEnable(1), 0);
    EXPECT_EQ(fcTxDisableGet(1), 0);
}

TEST_F(FcDrv, NvramReadVerifyAndWrite) {
    // A controller in slot 2 (device 2), where the NVRAM commands look.
    static HwBoardDesc d;
    // This test brings the board up itself instead of calling boot, because it needs the
    // controller at a chosen PCI device number.
    hwBoardDefaults(&d);
    char err[256];
    hwBoardLoad(hwBoardDefaultPath(), &d, err, sizeof err);
    d.units.count = 0;
    d.stateDir[0] = 0;
    int n = 0;
    // Compacts the list in place, dropping devices 7 and 8 of segment 0, and then appends the one
    // ISP2200 at device 2. It is therefore the first controller of the model, the one hwIspAt(0)
    // returns.
    for (int k = 0; k < d.pciCount; k++)
        if (!(d.pci[k].segment == 0 && (d.pci[k].dev == 7 || d.pci[k].dev == 8))) d.pci[n++] = d.pci[k];
    d.pci[n] = {0, 2, 0, "isp2200", ""};
    d.pciCount = n + 1;
    ASSERT_EQ(ktest::boardUp(&d), OK);
    self = new ktest::AsTask(200);
    sysHwSkipPci = 0;
    sysHwInit();
    UINT8 block[256] = {};
    memcpy(block, "ISP ", 4);
    // The high byte of the payload size comes first in this block: 0x08 followed by 0x00 is 2048.
    block[10] = 0x08;  // frame payload 2048
    strcpy((char*)block + 200, "SN0001");
    UINT8 sum = 0;
    for (int k = 0; k < 255; k++) sum = (UINT8)(sum + block[k]);
    // The last byte brings the sum of all 256 bytes to 0 modulo 256. Here the others add up to
    // 0x276, of which 0x76 remains, so the byte becomes 0x8A.
    block[255] = (UINT8)(0x100 - sum);
    hwIspNvramSet(hwIspAt(0), block);
    UINT32 base = fcBaseFromSlot(2);
    ASSERT_NE(base, 0u);
    EXPECT_EQ(fcBaseFromSlot(5), 0u);
    // The first word comes back with byte 0 of the block in its high half.
    EXPECT_EQ(fcReadNvram(0, base + 14), ('I' << 8 | 'S'));
    UINT8 got[256];
    EXPECT_EQ(fcNvramRd(got, base), 0);
    EXPECT_EQ(0, memcmp(got, block, 256));
    // Programming: serial number, node name, media; the block stays valid.
    EXPECT_EQ(_fcSetSn(2, 0x11223344, "SN-0123456789AB", 3, "hco"), 0);  // 15 characters
    EXPECT_EQ(_fcSetSn(2, 0, "SN-0123456789ABC", 0, nullptr), -1);       // 16
    UINT8 after[256];
    hwIspNvramGet(hwIspAt(0), after);
    EXPECT_STREQ((const char*)after + 200, "SN-0123456789AB");
    const UINT8 name[8] = {0x00, 0x11, 0x02, 0x5A, 0x17, 0x22, 0x33, 0x44};
    // The low three bytes of the number, 22 33 44, end the eight-byte node name.
    EXPECT_EQ(0, memcmp(after + 18, name, 8));
    EXPECT_EQ(after[83], 3);
    EXPECT_STREQ((const char*)after + 218, "hco");
    // A valid read after programming proves that the check byte was brought up to date with the
    // new fields.
    EXPECT_EQ(fcNvramRd(got, base), 0);
    // Slot 5 is out of range; the OR of both results.
    EXPECT_EQ(fcSetSn(2, 0x11223344, "", 4, nullptr), -1);
    // An all-zero block sums to 0 but is not valid.
    UINT8 zero[256] = {};
    hwIspNvramSet(hwIspAt(0), zero);
    EXPECT_EQ(fcNvramRd(got, base), -1);
    EXPECT_EQ(_fcSetSn(2, 0x1, "X", 0, nullptr), -1);  // invalid blocks are never written
    // The part is read back through the model, so a refusal that had already written something
    // would be noticed.
    hwIspNvramGet(hwIspAt(0), after);
    EXPECT_EQ(0, memcmp(after, zero, 256));
    // Nor is a blank part, all 0xFF.
    UINT8 blank[256];
    memset(blank, 0xFF, sizeof blank);
    hwIspNvramSet(hwIspAt(0), blank);
    EXPECT_EQ(fcNvramRd(got, base), -1);
    EXPECT_EQ(_fcSetSn(2, 0x1, "X", 0, nullptr), -1);
    hwIspNvramGet(hwIspAt(0), after);
    EXPECT_EQ(0, memcmp(after, blank, 256));
    // A whole block written and read back.
    EXPECT_EQ(fcNvramWr(block, base), 0);
    EXPECT_EQ(fcNvramRd(got, base), 0);
    EXPECT_EQ(0, memcmp(got, block, 256));
    // Slots whose slot + 3 step would reach another controller (-1 + 3 is
    // slot 2) are refused before anything is written.
    struct SlotCase {
        int slot;
        const char* text;
    } slots[] = {{0, "Slot out of range\n"}, {-1, "Slot out of range\n"}, {4, "No ISP2100/2200 in slot 4\n"},
                 {-252, "Slot out of range\n"}};
    for (auto& k : slots) {
        // The whole output is compared, so a second message from the slot + 3 step would fail too.
        std::string out = ktest::captured([&] { EXPECT_EQ(fcSetSn(k.slot, 0xAABBCCDD, "WRONGSLOT", 4, nullptr), -1); });
        EXPECT_EQ(out, k.text) << k.slot;
        hwIspNvramGet(hwIspAt(0), after);
        EXPECT_EQ(0, memcmp(after, block, 256)) << k.slot;
    }
    // The block as the service display shows it.
    block[8] = 0x82;  // hard ID and stop queue on check
    // Byte 255 is not recomputed after these two changes, and the write is still expected to
    // return 0.
    block[26] = 9;
    EXPECT_EQ(fcNvramWr(block, base), 0);
    std::string out = ktest::captured([&] { fcNvShow(2, nullptr); });
    for (const char* line : {"ID                \"ISP \"\n", "hardID             1\n", "fair               0\n",
                             "initModeDis        0\n", "stopQonCheck       1\n", "framePayload       2048\n",
                             "hardLoopId         9\n", "serialNumber       \"SN0001\"\n", "hco                \"\"\n"})
        EXPECT_NE(out.find(line), std::string::npos) << line << out;
    EXPECT_EQ(ktest::captured([] { fcNvShow(5, nullptr); }), "Slot out of range\n");
}

}  // namespace

namespace {

TEST_F(FcDrv, ChannelMasksOfBothPortsAndTheSpeedSetting) {
    boot("isp2300", "isp2200");
    upQuiet();
    FcCtrl* a = fcCtrlOf(1);
    FcCtrl* b = fcCtrlOf(2);
    // Reads option 3 back from the configuration store, so that the stored mask can be compared
    // with the one in the controller. A missing entry gives -1, which matches no expected mask.
    auto stored = [](int port) {
        CnfProducer p = (UINT32)port << 16 | 0x50;
        UINT8 buf[4] = {};
        int len = 4;
        return CNFget(&p, 3, buf, &len) < 0 ? -1 : (int)bfGetBe32(buf);
    };
    // A set bit denies a channel, and channel n is bit n - 1. Split leaves port 1 with 0xA,
    // denying channels 2 and 4; allowing channel 2 clears bit 1 and gives 0x8. Denying channel 1
    // on port 2 changes nothing, as 0x5 already has bit 0. Every entry starts from the masks the
    // one before it left, so their order matters.
    struct Case {
        const char* what;
        std::function<UINT32()> call;
        UINT32 result, mask1, mask2;
    } cases[] = {
        {"split", [] { return (UINT32)setFcSplit(); }, 0, 0x400 | 0xA, 0x800 | 0x5},
        {"deny 1 on port 2", [] { return setFcScsiChanMask(2, 1, 0); }, 0x800 | 0x5, 0x400 | 0xA, 0x800 | 0x5},
        {"allow 2 on port 1", [] { return setFcScsiChanMask(1, 2, 1); }, 0x400 | 0x8, 0x400 | 0x8, 0x800 | 0x5},
        {"channel 5", [] { return setFcScsiChanMask(1, 5, 1); }, (UINT32)-2, 0x400 | 0x8, 0x800 | 0x5},
        {"no port 3", [] { return setFcScsiChanMask(3, 1, 1); }, (UINT32)-1, 0x400 | 0x8, 0x800 | 0x5},
        {"normal", [] { return (UINT32)setFcNormal(); }, 0, 0x400, 0x800},
    };
    for (auto& k : cases) {
        UINT32 r = 0;
        run([&] { r = k.call(); });
        EXPECT_EQ(r, k.result) << k.what;
        // Both ports are checked on each pass, live and stored, so a change that lands on the
        // wrong port or a refused call that still stores something shows up.
        EXPECT_EQ(a->chanMask, k.mask1) << k.what;
        EXPECT_EQ(b->chanMask, k.mask2) << k.what;
        EXPECT_EQ((UINT32)stored(1), k.mask1) << k.what;
        EXPECT_EQ((UINT32)stored(2), k.mask2) << k.what;
    }
    // Speed: 2 Gbps is refused with a 1-Gbps module; a DATA RATE the
    // firmware does not take gives 1, the setting stays stored.
    int r = 0;
    // The module type is set by hand, so the speed check is tested without an identification
    // first.
    a->gbicType = 1;
    run([&] { r = fcFibreSpeedSet(1, 2); });
    EXPECT_EQ(r, -1);
    EXPECT_TRUE(logged("Prevented 2 Gbps speed with 1 Gbps GBIC"));
    EXPECT_EQ(a->speed, 0u);
    a->gbicType = 2;
    run([&] { r = fcFibreSpeedSet(1, 2); });
    EXPECT_EQ(r, 0);
    // The firmware's rate codes are one below the setting: 1 means 2 Gbps, and 0, seen after the
    // downshift above, means 1 Gbps.
    EXPECT_EQ(hwIspAt(0)->dataRate, 1);
    hwIspFault(hwIspAt(0), HW_ISP_FAULT_SYSTEM_ERROR, 0);  // the firmware stopped
    settle(3);
    run([&] { r = fcFibreSpeedSet(1, 1); });
    EXPECT_EQ(r, 1);
    EXPECT_EQ(a->speed, 1u);
    // The chip still has the code for 2 Gbps although the setting now says 1, which is the
    // difference the result 1 reports.
    EXPECT_EQ(hwIspAt(0)->dataRate, 1);
    EXPECT_EQ(fcFibreSpeedSet(2, 1), -1);  // not an ISP2300
}

}  // namespace
