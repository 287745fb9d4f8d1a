// The edition: the mode the OEM and model fields give, and the names that
// go with it.
#include "board/firmwareMode.h"
#include "board/pstFlash.h"
#include "board/sysvpd.h"
#include "storefix.h"

using namespace storefix;

namespace {

TEST(Edition, TheDerivationRule) {
    struct {
        const char* oem;
        const char* model;
        int mode;
    } rows[] = {
        {"OVRA", "KXRQ75", 7},  {"OVRA", "KXR", 2},       {"OVRA", "TQX4", 2},
        {"OVRA", "ZRNQ70", 11}, {"OVRA", "8q00", -1},     {"OVRAX", "KXR", 2},
        {"MORV", "TQX4", 3},    {"MORV", "MX904", 3},     {"MORV", "MX-904T-FC", 3},
        {"MORV", "KXRQ75", 8},  {"MORV", "ZRNQ70", 12},   {"MORV", "KXR", -1},
        {"TALVRES", "TQX4", 4}, {"TALVRES", "KXRQ75", 9}, {"TALVRES", "", 9},
        {"KOR", "Kelvane", 5},  {"KOR", "KXRQ75", 10},    {"KOR", "ZRNQ70", 13},
        {"KOR", "TQX4", -1},    {"ACME", "anything", 6},  {"", "KXR", 6},
        {"OVR", "KXR", 6},
    };
    for (auto& r : rows) {
        char oem[17], model[17];
        snprintf(oem, sizeof oem, "%-16s", r.oem);
        snprintf(model, sizeof model, "%-16s", r.model);
        EXPECT_EQ(r.mode, firmwareModeFor(oem, model)) << r.oem << " / " << r.model;
    }
}

class EditionFromVpd : public StoreTest {
   protected:
    void SetUp() override {
        StoreTest::SetUp();
        asTask();
    }
    void derive() {
        firmwareMode = -1;
        output([] { initFirmwareMode(); });
    }
};

TEST_F(EditionFromVpd, ModeAndNamesFromTheRecord) {
    // No readable record: nothing is derived.
    derive();
    EXPECT_EQ(-1, getFirmwareMode());
    EXPECT_STREQ("", getProductNameLong());
    EXPECT_STREQ("", getFirmwareName());
    EXPECT_STREQ("", oemName);

    output([] { ASSERT_EQ(OK, sysVpdProgramDefaults(flashProgramGuard, "S", "U", "A", "B")); });
    struct {
        std::function<int()> setter;
        int mode;
        const char* longName;
        const char* shortName;
        const char* oem;
    } editions[] = {
        {[] { return 0; }, 2, "Tessor Kestrix", "Tessor KXR", "OVRA"},
        {[] { return sysVpdMorvSet(flashProgramGuard); }, 3, "MX-904T-FC", "MX-904T-FC", "MORV"},
        {[] { return sysVpdKORSet(flashProgramGuard); }, 5, "Quorbit Module", "Kelvane", "KOR"},
        {[] { return sysVpdOVRAKXRQ75Set(flashProgramGuard); }, 7, "KXR Q75", "Q75", "OVRA"},
        {[] { return sysVpdOVRAZRNQ70Set(flashProgramGuard); }, 11, "Varnelith Q70", "Q70", "OVRA"},
        {[] { return sysVpdKORZRNQ70Set(flashProgramGuard); }, 13, "Quorbit Module", "Kelvane", "KOR"},
        {[] { return sysVpdVarnelithSet(flashProgramGuard); }, -1, "Tessor Kestrix", "Tessor KXR", "OVRA"},
    };
    for (auto& e : editions) {
        ASSERT_EQ(0, e.setter());
        derive();
        EXPECT_EQ(e.mode, getFirmwareMode()) << e.longName;
        EXPECT_STREQ(e.longName, getProductNameLong()) << e.mode;
        EXPECT_STREQ(e.shortName, getProductNameShort()) << e.mode;
        EXPECT_STREQ(e.oem, oemName) << e.mode;
        EXPECT_STREQ("Firmware-4", getFirmwareName());
    }
}

}  // namespace
