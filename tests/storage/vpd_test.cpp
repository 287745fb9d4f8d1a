// The vital product data: the record and its store of revisions in the VPD
// block, what a store cut short leaves, the field setters, the shows and
// the operator's prompts.
#include "board/firmwareMode.h"
#include "board/pstFlash.h"
#include "board/sysvpd.h"
#include "core/crcLib.h"
#include "hw/powercut.h"
#include "storefix.h"

using namespace storefix;

namespace {

class Vpd : public StoreTest {
   protected:
    void SetUp() override {
        StoreTest::SetUp();
        asTask();
    }
    const char* slot(int k) { return (const char*)hwFlashArray() + FLASH_VPD_OFFSET + k * VPD_REC_SIZE; }
    std::string field(int k, int off, int n) { return std::string(slot(k) + off, (size_t)n); }
    int marked() {
        int n = 0;
        for (int k = 0; k < VPD_SLOTS; k++)
            if (!memcmp(slot(k), "#QNVVPD#1111", 12)) n++;
        return n;
    }
    std::string rid() {
        char buf[17];
        return sysVpdRidGet(buf) == OK ? buf : "<none>";
    }
    void programDefaults() {
        output(
            [] { ASSERT_EQ(OK, sysVpdProgramDefaults(flashProgramGuard, "SN123", "02:5A:17:00:00:01", "SA", "SB")); });
    }
};

std::string padded(const std::string& s, size_t n) { return s + std::string(n - s.size(), ' '); }

TEST_F(Vpd, ABlankBlockThenTheFactoryRecord) {
    EXPECT_EQ(-3, getVpdOffset());
    std::string out = output([] { EXPECT_EQ(nullptr, sysVpdGet(nullptr)); });
    EXPECT_EQ("VPD: Image not Valid\n", out);
    char buf[33];
    EXPECT_EQ(ERROR, sysVpdSnGet(buf));
    EXPECT_STREQ("", buf);

    out = output(
        [] { ASSERT_EQ(OK, sysVpdProgramDefaults(flashProgramGuard, "SN123", "02:5A:17:00:00:01", "SA", "SB")); });
    EXPECT_NE(std::string::npos, out.find("VPD: sn = SN123\nVPD: mac = 02:5A:17:00:00:01\n")) << out;
    EXPECT_EQ(0, getVpdOffset());
    EXPECT_EQ("#QNVVPD#1111", field(0, 0, 12));
    EXPECT_EQ(padded("OVRA", 16), field(0, VPD_MFG_OFF, 16));
    EXPECT_EQ(padded("KXR", 16), field(0, VPD_NAME_OFF, 16));
    EXPECT_EQ(padded("02:5A:17:00:00:01", 32), field(0, VPD_UID_OFF, 32));
    EXPECT_EQ(padded("Firmware-4", 32), field(0, VPD_FW_ID_OFF, 32));
    EXPECT_EQ(padded("A-2FC/PPC", 16), field(0, VPD_ABOARD_OFF, 16));
    EXPECT_EQ(padded("SA", 16), field(0, VPD_ABOARD_OFF + 16, 16));
    EXPECT_EQ(std::string("0.7.0\0\0\0", 8), field(0, VPD_FC1_OFF + 64, 8));
    EXPECT_EQ(std::string(16, '\0'), field(0, VPD_FC1_OFF + 72, 16));
    EXPECT_EQ(padded("19200", 16), field(0, VPD_RS1_OFF + 92, 16));
    EXPECT_EQ(':', slot(0)[VPD_DATE_OFF + 9]);
    char crc[9];
    snprintf(crc, sizeof crc, "%08lx", (unsigned long)ccitt32_updcrc(0, slot(0), VPD_CRC_OFF));
    EXPECT_EQ(crc, field(0, VPD_CRC_OFF, 8));
    EXPECT_EQ(std::string(VPD_REC_SIZE, '\xFF'), field(1, 0, VPD_REC_SIZE));

    ASSERT_EQ(OK, sysVpdSnGet(buf));
    EXPECT_EQ(padded("SN123", 16), buf);
    ASSERT_EQ(OK, sysVpdABoardSnGet(buf));
    EXPECT_EQ(padded("SA", 16), buf);
    ASSERT_EQ(OK, sysVpdUidGet(buf));
    EXPECT_EQ(padded("02:5A:17:00:00:01", 32), std::string(buf, 32));
}

TEST_F(Vpd, RevisionsUpToTheLastSlotThenTheNextStoreIsRefused) {
    programDefaults();
    for (int k = 1; k < VPD_SLOTS; k++) {
        std::string tag = "rev" + std::to_string(k + 1);
        output([&] { ASSERT_EQ(OK, ridtag(tag.c_str(), flashProgramGuard)); });
    }
    EXPECT_EQ(72 * VPD_REC_SIZE, getVpdOffset());
    EXPECT_EQ(1, marked());
    for (int k = 0; k < 72; k++) EXPECT_EQ("#QNVVPD#0000", field(k, 0, 12)) << k;
    EXPECT_EQ("rev73", rid());
    std::string out = output([] { sysVpdShowBase(nullptr); });
    EXPECT_NE(std::string::npos, out.find("\n  ******** VPD Base Rev. 73 ********\n\n")) << out;

    HwFlashStats s0, s1;
    hwFlashStatsGet(&s0);
    out = output([] { EXPECT_NE(OK, ridtag("rev74", flashProgramGuard)); });
    EXPECT_NE(std::string::npos, out.find(" No space available for the new VPD\n")) << out;
    hwFlashStatsGet(&s1);
    EXPECT_EQ(s0.programs, s1.programs);
    EXPECT_EQ(72 * VPD_REC_SIZE, getVpdOffset());
    EXPECT_EQ("rev73", rid());
    EXPECT_EQ(0u, s1.overPrograms);
}

TEST_F(Vpd, ARecordWhoseCrcFailsIsNotReturned) {
    programDefaults();
    ((char*)slot(0))[VPD_CRC_OFF + 3] ^= 1;  // one digit altered
    currentVpdOffset = -1;
    char* rec = nullptr;
    std::string out = output([&] { rec = sysVpdGet(nullptr); });
    EXPECT_EQ(nullptr, rec);
    EXPECT_NE(std::string::npos, out.find("sysVpdGet: CRC Error: Stored ")) << out;
    char buf[17];
    output([&] { EXPECT_EQ(ERROR, sysVpdSnGet(buf)); });
    EXPECT_STREQ("", buf);
    output([] { initFirmwareMode(); });
    EXPECT_EQ(-1, getFirmwareMode());
    // The factory record programmed again supersedes it.
    programDefaults();
    EXPECT_EQ(VPD_REC_SIZE, getVpdOffset());
    EXPECT_EQ(1, marked());
    static char whole[VPD_REC_SIZE];
    output([] { EXPECT_EQ(whole, sysVpdGet(whole)); });
}

TEST_F(Vpd, AStoreCutAnywhereLeavesOneCurrentRecordAndProgramsNoUnerasedSlot) {
    programDefaults();
    output([] { ASSERT_EQ(OK, ridtag("one", flashProgramGuard)); });
    const std::string block((const char*)hwFlashArray() + FLASH_VPD_OFFSET, FLASH_BLOCK_SIZE);
    UINT32 w0 = hwPowerWrites();
    output([] { ASSERT_EQ(OK, ridtag("two", flashProgramGuard)); });
    const UINT32 total = hwPowerWrites() - w0;
    ASSERT_GT(total, 100u);
    std::vector<UINT32> cuts;
    for (UINT32 k = 0; k < total; k += total / 40 + 1) cuts.push_back(k);
    for (UINT32 k = total - 30; k < total; k++) cuts.push_back(k);  // around the markers
    for (UINT32 k : cuts) {
        memcpy(hwFlashArray() + FLASH_VPD_OFFSET, block.data(), block.size());
        currentVpdOffset = -1;
        hwPowerCutAfter(k, [] {});
        output([] { ridtag("two", flashProgramGuard); });
        hwPowerRestore();
        currentVpdOffset = -1;  // the next start
        std::string now = rid();
        EXPECT_TRUE(now == "one" || now == "two") << "cut at " << k << ": " << now;
        HwFlashStats s0, s1;
        hwFlashStatsGet(&s0);
        output([] { EXPECT_EQ(OK, ridtag("three", flashProgramGuard)); });
        hwFlashStatsGet(&s1);
        EXPECT_EQ(s0.overPrograms, s1.overPrograms) << "cut at " << k << ": a slot programmed twice";
        EXPECT_EQ(1, marked()) << "cut at " << k;
        EXPECT_EQ("three", rid()) << "cut at " << k;
    }
}

TEST_F(Vpd, FieldSetters) {
    programDefaults();
    std::string out =
        output([] { EXPECT_EQ(ERROR, sysVpdSetFwMode(nullptr, nullptr, "12345678901234567", flashProgramGuard)); });
    EXPECT_EQ(" Version may be up to 16 bytes\n", out);
    EXPECT_EQ(0, getVpdOffset());
    ASSERT_EQ(OK, sysVpdSetFwMode("Firmware-5", nullptr, "1234567890123456", flashProgramGuard));
    char id[33], vend[17], vers[17];
    ASSERT_EQ(OK, sysVpdGetFwMode(id, vend, vers));
    EXPECT_STREQ("Firmware-5", id);
    EXPECT_EQ(padded("OVRA", 16), vend);
    EXPECT_STREQ("1234567890123456", vers);
    out = output([] { EXPECT_EQ(OK, sysVpdSetFwMode(nullptr, nullptr, nullptr, 0)); });
    EXPECT_NE(std::string::npos, out.find("sysVpdSetFwMode <Id(32)>,<Vend(16)>,<Vers(16)>\n")) << out;

    std::string uid(32, 'u');
    ASSERT_EQ(OK, sysVpdUidSet(uid.c_str(), flashProgramGuard));
    char buf[40];
    memset(buf, 'z', sizeof buf);
    ASSERT_EQ(OK, sysVpdUidGet(buf));
    EXPECT_EQ(uid, std::string(buf, 32));
    EXPECT_EQ('z', buf[32]);  // a full field is not terminated
    ASSERT_EQ(OK, sysVpdUidSet("short", flashProgramGuard));
    ASSERT_EQ(OK, sysVpdUidGet(buf));
    EXPECT_EQ(std::string("short") + std::string(27, '\0'), std::string(buf, 32));
    out = output([] { EXPECT_EQ(OK, sysVpdUidSet(nullptr, 0)); });
    EXPECT_EQ("New Uid is NULL. SysVpd Uid = short\n", out);

    out = output([] { EXPECT_EQ(0, sysVpdHcoSet("A-rev2", nullptr, flashProgramGuard)); });
    EXPECT_EQ(padded("A-rev2", 16), field(getVpdOffset() / VPD_REC_SIZE, VPD_ABOARD_OFF + 32, 16));
    out = output([] { EXPECT_EQ(-1, sysVpdHcoSet("x", "y", 1)); });
    EXPECT_NE(std::string::npos, out.find("Unauthorized attempt to modify VPD\n Usage: sysVpdHcoSet")) << out;

    EXPECT_EQ(0, sysVpdKORSet(flashProgramGuard));
    int k = getVpdOffset() / VPD_REC_SIZE;
    EXPECT_EQ(padded("KOR", 16), field(k, VPD_OEM_OFF, 16));
    EXPECT_EQ(padded("Kelvane", 16), field(k, VPD_NAME_OFF, 16));
    EXPECT_EQ(padded("A-2FC/PPC", 16), field(k, VPD_ABOARD_OFF, 16));
    EXPECT_EQ(0, sysVpdMorvSet(flashProgramGuard));
    k = getVpdOffset() / VPD_REC_SIZE;
    EXPECT_EQ(padded("MX-904T-FC", 16), field(k, VPD_NAME_OFF, 16));
    out = output([] { EXPECT_EQ(-1, sysVpdKXRSet(7)); });
    EXPECT_EQ("Unautorized attempt to modify VPD\n", out);
}

TEST_F(Vpd, Shows) {
    programDefaults();
    std::string out = output([] { EXPECT_EQ(OK, sysVpdShowAll()); });
    for (const std::string& t :
         {std::string("\n===[ Vital Product Data ]===\n"),
          std::string("\n  ******** VPD Base Rev. 1 ********\n\n  Name               KXR"),
          std::string("  Mfg                OVRA            \n  OEM                OVRA"),
          std::string("  Code File Sys      /ffs            \n"),
          std::string("\n  ******** A BOARD ********\n\n  -------- Processor Board VPD --------\n"),
          std::string("  -------- FC 1 VPD --------\n  IO Class          Fixed IO        \n"),
          std::string("  IO Class Enum     n/a\n"), std::string("  Bus Id            0.7.0"),
          std::string("  Device Data        unknown"), std::string("  Flow               Hardware\n"),
          std::string("  -------- SCSI 4 VPD --------\n")})
        EXPECT_NE(std::string::npos, out.find(t)) << t << " in\n" << out;
    // In the KOR editions the OEM comes first.
    firmwareMode = 5;
    out = output([] { sysVpdShow(0); });
    EXPECT_LT(out.find("  OEM"), out.find("  Name"));
    EXPECT_NE(std::string::npos, out.find("\n  A Board Name       A-2FC/PPC       \n  A Board S/N        SA")) << out;
    firmwareMode = -1;
}

TEST_F(Vpd, Prompts) {
    int p[2];
    ASSERT_EQ(0, pipe(p));
    int saved = dup(0);
    dup2(p[0], 0);
    std::string input =
        "\n"     // confirm: empty is not a yes
        "  y\n"  // confirm: yes
        "no\n"   // confirm
        "\n"     // confirmN: empty
        "Yes\n"  // confirmN
        "\n"     // setParam required, field empty: asked again
        "abc\n"  // ... then given, with a mismatched re-entry
        "abd\n"
        "abc\n"  // asked again: matches now
        "abc\n"
        ".\n"     // setParam: emptied
        "   \n";  // setParam: unchanged
    ASSERT_EQ((ssize_t)input.size(), write(p[1], input.data(), input.size()));
    close(p[1]);
    std::string out = output([] {
        EXPECT_EQ(0, confirm());
        EXPECT_EQ(-1, confirm());
        EXPECT_EQ(0, confirm());
        EXPECT_EQ(0, confirmN());
        EXPECT_EQ(-1, confirmN());
    });
    EXPECT_EQ(
        " (Y/n)? "
        " (Y/n)? "
        " (Y/n)? "
        " (y/N)? "
        " (y/N)? ",
        out);
    char field[8] = {0};
    out = output([&] { EXPECT_EQ(0, setParam("Serial", field, 8, 3)); });
    EXPECT_EQ(std::string("abc\0\0\0\0\0", 8), std::string(field, 8));
    EXPECT_NE(std::string::npos, out.find("Serial :  - *** NOTICE: A valid entry is required ***\n")) << out;
    EXPECT_NE(std::string::npos, out.find("** INPUT MISSMATCH - ENTER VALUE AGAIN **\n")) << out;
    EXPECT_NE(std::string::npos, out.find("Serial :  -   reenter - ")) << out;
    out = output([&] { setParam("Serial", field, 8, 0); });
    EXPECT_EQ("Serial : abc - ", out);
    EXPECT_EQ(0, field[0]);
    memcpy(field, "keep", 5);
    setParam("Serial", field, 8, 0);
    EXPECT_STREQ("keep", field);
    dup2(saved, 0);
    close(saved);
    close(p[0]);
}

}  // namespace
