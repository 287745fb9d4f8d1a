// Versions and banners: the firmware label's revision words, the version
// lines with their build-type texts, the labels of other programs in flash
// and the banner's picture.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include <string>

#include "board/bnxversion.h"
#include "board/firmwareMode.h"
#include "fixture.h"
#include "hw/bus.h"
#include "hw/strataflash.h"
#include "pf/mem.h"

namespace {

struct LabelCase {
    const char* label;
    int letter, maj, min, sub, xrev;
    const char* versionStart;
    const char* typeText;
};

const LabelCase kLabels[] = {
    {"$Name: v042006 v042005 $", 'v', 0x04, 0x20, 0x06, 0x0420, "Version 0420.06 Built ", ""},
    {"$Name: v0420 $", 'v', 0x04, 0x20, 0, 0x0420, "Version 0420 Built ", ""},
    {"$Name: e04201234 $", 'e', 0x04, 0x20, 0x1234, 0x0420, "Version 0420.1234 Built ",
     "Engineering Build - Not for Distribution"},
    {"$Name: G0105 $", 'G', 0x01, 0x05, 0, 0x0105, "Version 0105 Built ", "Brellin's Build "},
    {"$Name: t0199 $", 't', 0x01, 0x99, 0, 0x0199, "Version 0199 Built ", "Test Build "},
    {"$Name: a1203 $", 'a', 0x12, 0x03, 0, 0x1203, "Version 1203 Built ", "Zol Build "},
    {"$Name: j0001 $", 'j', 0x00, 0x01, 0, 0x0001, "Version 0001 Built ", "Test Build - Not for Distribution"},
    {"$Name: x0102 $", 'x', 0x01, 0x02, 0, 0x0102, "Version 0102 Built ", "Build Type x "},
};

}  // namespace

TEST(Version, LabelsGiveRevisionWordsAndTexts) {
    ktest::AsTask self;
    const char* saved = bnx_label;
    for (const LabelCase& c : kLabels) {
        bnx_label = c.label;
        setBnxVersion();
        EXPECT_EQ(fware_varient, c.letter) << c.label;
        EXPECT_EQ(fware_maj_rev, c.maj) << c.label;
        EXPECT_EQ(fware_min_rev, c.min) << c.label;
        EXPECT_EQ(fware_sub_rev, c.sub) << c.label;
        EXPECT_EQ(fware_xrev, c.xrev) << c.label;
        std::string line = startup::printed([] { bnxVersion2(); });
        EXPECT_EQ(line.rfind(c.versionStart, 0), 0u) << line;
        EXPECT_NE(line.find(std::string(bnxBuildHost) + " " + bnxBuilder + "\n"), std::string::npos) << line;
        std::string product = startup::printed([] { bnxVersion1(); });
        EXPECT_EQ(product, std::string("  ") + c.typeText + "\n") << c.label;
        int rev = 0;
        std::string all = startup::printed([&] { rev = bnxVersion(); });
        EXPECT_EQ(rev, c.xrev);
        EXPECT_EQ(all, "\n" + product + line);
    }
    bnx_label = saved;
    setBnxVersion();
    std::string v = startup::printed([] { version(); });
    EXPECT_NE(v.find(") version 5.4.2.\n"), std::string::npos) << v;
    EXPECT_NE(v.find("Kernel: "), std::string::npos) << v;
}

TEST(Version, EmbeddedLabels) {
    char image[256];
    memset(image, 0xFF, sizeof image);
    const char fmt[] = "$Name: %15s";     // the scanner's own format is skipped
    const char tag[] = "$Name: b010203 $";
    memcpy(image + 10, fmt, sizeof fmt - 1);
    memcpy(image + 100, tag, sizeof tag - 1);
    char out[BNX_VERSION_LEN];
    EXPECT_STREQ(getEmbeddedVersion(image, sizeof image, out), "b010203");
    char* mine = getEmbeddedVersion(image, sizeof image, nullptr);  // from the firmware's heap
    EXPECT_STREQ(mine, "b010203");
    pf_free(mine);
    // The scan ends 6 bytes before the end: a label there is not seen.
    memset(image, 0xFF, sizeof image);
    memcpy(image + sizeof image - 6, "$Name:", 6);
    EXPECT_STREQ(getEmbeddedVersion(image, sizeof image, nullptr), "Not Available");
}

TEST(Version, FlashProgramsAndErasedRegions) {
    ktest::AsTask self;
    std::string dir = startup::tempDir();
    ASSERT_EQ(hwFlashInit((dir + "/flash.img").c_str()), OK);
    UINT8* flash = hwFlashArray();
    ASSERT_NE(flash, nullptr);
    const char boot[] = "bootrom $Name: r020100 $ end";
    memcpy(flash + 0x700400, boot, sizeof boot);
    const char post[] = "$Name: p0003 $";
    memcpy(flash + 0x7FF000, post, sizeof post);
    EXPECT_STREQ(getVersionBootrom(), "r020100");
    EXPECT_STREQ(getVersionPost(), "p0003");
    EXPECT_STREQ(getVersionAltBootrom(), "Not Available");  // erased
    std::string out = startup::printed([] { showVersions(); });
    EXPECT_NE(out.find("  POST         version p0003\n  Bootrom      version r020100\n"
                       "  Alt Bootrom  version Not Available\n"),
              std::string::npos)
        << out;
    EXPECT_TRUE(ktest::removeTree(dir));
}

TEST(Version, BannerPictureByFlagAndEdition) {
    ktest::AsTask self;
    ASSERT_EQ(hwRamInit(FALSE), OK);
    char* line = (char*)hwLowAddr(0x4200);
    auto banner = [&](const char* bootLine, int mode) {
        strcpy(line, bootLine);
        firmwareMode = mode;
        return startup::printed([] { printLogo(); });
    };
    std::string own = banner("korEmac(0,0)host:vxWorks", 2);
    EXPECT_EQ(own.rfind(std::string(" ") + logo[0] + "\n", 0), 0u) << own;
    EXPECT_NE(own.find(std::string(" ") + logo[3] + "for "), std::string::npos) << own;
    std::string alternate = banner("korEmac(0,0)host:vxWorks f=0x8000", 3);
    EXPECT_NE(alternate.find(std::string(" ") + logoP[1]), std::string::npos) << alternate;
    EXPECT_EQ(alternate.find(logo[1]), std::string::npos);
    std::string none = banner("korEmac(0,0)host:vxWorks", 3);
    EXPECT_EQ(none.find(logo[1]), std::string::npos) << none;
    EXPECT_EQ(none.find(logoP[1]), std::string::npos) << none;
    EXPECT_NE(none.find("\nfor "), std::string::npos) << none;
    EXPECT_NE(none.find("VxWorks 5.4.2 "), std::string::npos);
    EXPECT_NE(none.find("BSP 1.2/6\n"), std::string::npos);
    EXPECT_NE(none.find("Memory Size: 0x"), std::string::npos);
    firmwareMode = -1;
}
