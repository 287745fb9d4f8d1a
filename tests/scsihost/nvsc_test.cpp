// The SCSI board EEPROM through the first SIOP's pins on the emulated board:
// the vital product record written, read back and shown; a partial write
// keeps the other fields; a blank part; a part that never acknowledges.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "board/sysLib.h"
#include "core/amem.h"
#include "hw/board.h"
#include "hw/seeprom.h"
#include "hw/siop.h"
#include "pf/hwio.h"
#include "scsi/nvsc.h"
#include "support/board.h"
#include "support/capture.h"
#include "support/ktest.h"

namespace {

class Nvsc : public ::testing::Test {
   protected:
    void SetUp() override {
        static HwBoardDesc d;
        hwBoardDefaults(&d);
        char err[256];
        hwBoardLoad(hwBoardDefaultPath(), &d, err, sizeof err);
        d.units.count = 0;
        d.stateDir[0] = 0;
        ASSERT_EQ(ktest::boardUp(&d), OK);
        self = new ktest::AsTask(200);
        sysHwSkipPci = 0;
        sysHwInit();
        amemInit();
        s = hwSiopFind(1, 0, 0);
        ASSERT_NE(s, nullptr);
        e = hwSeepromCreate(nullptr);
        HwSiopPins pins = {TRUE, TRUE, e};
        hwSiopPinsSet(s, &pins);
        regs = hwSiopRegBase(s);
        ASSERT_NE(regs, 0u);
    }
    void TearDown() override {
        delete self;
        hwSeepromFree(e);
    }
    int run(std::function<int()> fn) {
        int r = -99;
        ktest::stepped([&] { r = fn(); }, 40000);
        return r;
    }
    ktest::AsTask* self = nullptr;
    HwSiop* s = nullptr;
    HwSeeprom* e = nullptr;
    UINT32 regs = 0;
};

TEST_F(Nvsc, RecordRoundTripsAndPartialWriteKeepsFields) {
    std::string out;
    ASSERT_EQ(run([&] { return scsiSetVpd(regs, "SCSI-IO", "SN0042", "HCO-7", "made here"); }), 0);
    const UINT8* m = hwSeepromData(e);
    EXPECT_EQ(std::string((const char*)m, 7), "SCSI-IO");
    EXPECT_EQ(m[7], 0);
    EXPECT_EQ(std::string((const char*)m + 16, 6), "SN0042");
    for (int k = 96; k < 126; k++) EXPECT_EQ(m[k], 0xFF) << k;
    UINT32 sum = 0xAA55;
    for (int k = 0; k < 126; k++) sum += m[k];
    EXPECT_EQ(m[126], (UINT8)(sum >> 8));  // big-endian
    EXPECT_EQ(m[127], (UINT8)sum);

    // Only the serial number: the rest stays.
    ASSERT_EQ(run([&] { return scsiSetVpd(regs, nullptr, "SN0099", nullptr, nullptr); }), 0);
    char name[17], ser[33], hco[17], mfg[33];
    ASSERT_EQ(run([&] { return scsiGetVpd(regs, name, 17, ser, 33, hco, 17, mfg, 33); }), 0);
    EXPECT_STREQ(name, "SCSI-IO");
    EXPECT_STREQ(ser, "SN0099");
    EXPECT_STREQ(hco, "HCO-7");
    EXPECT_STREQ(mfg, "made here");
    // A short destination gets a cut, terminated copy.
    char small[4];
    ASSERT_EQ(run([&] { return scsiGetVpd(regs, small, 4, nullptr, 0, nullptr, 0, nullptr, 0); }), 0);
    EXPECT_STREQ(small, "SCS");

    int r = -99;
    out = ktest::captured([&] { r = run([&] { return scsiShowVpd(regs); }); });
    EXPECT_EQ(r, 0);
    EXPECT_EQ(out, "Name SCSI-IO\n Ser SN0099\n HCO HCO-7\n mfg made here\n");

    // One byte changed behind the record's back: the checksum catches it.
    hwSeepromData(e)[20] ^= 1;
    out = ktest::captured([&] { r = run([&] { return scsiShowVpd(regs); }); });
    EXPECT_EQ(r, -4);
    EXPECT_NE(out.find(" WARNING: Checksum Invalid"), std::string::npos);
}

TEST_F(Nvsc, BlankPartShowsFFTextAndInvalidChecksum) {
    int r = -99;
    std::string out = ktest::captured([&] { r = run([&] { return scsiShowVpd(regs); }); });
    EXPECT_EQ(r, -4);
    std::string ff16(16, '\xFF'), ff32(32, '\xFF');
    EXPECT_EQ(out, "Name " + ff16 + "\n Ser " + ff32 + "\n HCO " + ff16 + "\n mfg " + ff32 +
                       "\n WARNING: Checksum Invalid");
    // The checksum routine itself: store, then check.
    UINT8 buf[128];
    memset(buf, 0xFF, sizeof buf);
    EXPECT_EQ(nvscChksum(buf, 0), 0);
    EXPECT_EQ(nvscChksum(buf, 1), 0);
    buf[0] = 0;
    EXPECT_NE(nvscChksum(buf, 1), 0);
}

TEST_F(Nvsc, DeviceThatNeverAcknowledges) {
    hwSeepromNeverAck(e, TRUE);
    NvscCtx* c = nullptr;
    UINT8 page[4] = {1, 2, 3, 4};
    int r = -99;
    ktest::stepped([&] {
        c = nvscInit(regs);
        if (c) r = nvscWrPage(c, 0, page);
        nvscUnlock(c);
    }, 200);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(r, -1);
    std::string out = ktest::captured([&] { r = run([&] { return scsiSetVpd(regs, "X", nullptr, nullptr, nullptr); }); });
    EXPECT_EQ(r, -1);
    EXPECT_NE(out.find("ERROR: SCSI VPD read\n"), std::string::npos);
    // The pins are given back as they were found.
    EXPECT_EQ(sysInByte(regs + 0x47) & 0x07, 0x07);
}

TEST_F(Nvsc, PinsBusyIsBounded) {
    // GPIO2 an output: the pins are not free; nvscInit gives up instead of
    // waiting for ever.
    hwSiopRegWrite(s, SIOP_GPCNTL, 0x0B, 1);
    EXPECT_EQ(nvscLock(regs), nullptr);
    NvscCtx* c = reinterpret_cast<NvscCtx*>(1);
    ktest::stepped([&] { c = nvscInit(regs); }, 400);
    EXPECT_EQ(c, nullptr);
}

}  // namespace
