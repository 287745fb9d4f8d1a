// Shell utility commands: the boot-line commands change one field each and
// keep the others (also across commands), their checks, and cat.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "board/sysLib.h"
#include "boardFixture.h"
#include "hw/bus.h"
#include <fcntl.h>
#include "core/utils.h"
#include "pf/bootlib.h"
#include "pf/hostfs.h"
#include "pf/ios.h"
#include "pf/stdio.h"
#include "support/host.h"
#include "support/ktest.h"

// The NVRAM that the commands store the boot line in.
static char nvram[512];
extern "C" STATUS sysNvRamGet(char* buf, int n, int offset) {
    memcpy(buf, nvram + offset, (size_t)n);
    return OK;
}
extern "C" STATUS sysNvRamSet(char* buf, int n, int offset) {
    memcpy(nvram + offset, buf, (size_t)n);
    return OK;
}

namespace {

class Utils : public testing::Test {
   protected:
    void SetUp() override {
        boardtest::up();
        iosInit(30, 50, "/null");
        setBootLine("korEmac(0,0)host:/ffs/bridgefw e=10.0.0.1 h=10.0.0.9 g=10.0.0.254 tn=unit s=//ffs/bnx.rc");
        memset(nvram, 0, sizeof nvram);
    }
    static void setBootLine(const char* line) {
        char* ram = (char*)hwLowAddr(SYS_BOOT_LINE_ADRS);
        memset(ram, 0, 256);
        strcpy(ram, line);
    }
    // The boot line as stored in NVRAM, parsed; and the one in memory.
    static BOOT_PARAMS stored() {
        BOOT_PARAMS bp;
        EXPECT_EQ(*bootStringToStruct(nvram, &bp), 0) << nvram;
        return bp;
    }
    static BOOT_PARAMS inMemory() {
        BOOT_PARAMS bp;
        EXPECT_TRUE(sysBootLineParse(&bp));
        return bp;
    }
    ktest::AsTask self_{100};
};

TEST_F(Utils, EthernetAddressAndMaskInTheBootLine) {
    EXPECT_EQ(ethAddrSet((char*)"10.1.2.3", (char*)"255.255.0.0"), 0);
    EXPECT_STREQ(stored().ead, "10.1.2.3:ffff0000");
    EXPECT_STREQ(stored().gad, "10.0.0.254");
    EXPECT_EQ(ethAddrSet((char*)"10.1.2.4", nullptr), 0);
    EXPECT_STREQ(stored().ead, "10.1.2.4");
    EXPECT_EQ(ethAddrSet((char*)"no.such.host", nullptr), -1);
    EXPECT_EQ(ethAddrSet((char*)"10.1.2.5", (char*)"bogus"), -1);
    EXPECT_STREQ(stored().ead, "10.1.2.4");
    char buf[32];
    EXPECT_EQ(gateAddrGet(buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "10.1.2.4");  // the unit's own address, not the gateway
    EXPECT_EQ(ethAddrGet(buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "10.1.2.4");
}

TEST_F(Utils, EachCommandKeepsTheChangesOfTheOnesBefore) {
    ASSERT_EQ(ethAddrSet((char*)"10.7.7.7", (char*)"255.255.255.0"), 0);
    ASSERT_EQ(hostNameSet((char*)"alpha"), 0);
    ASSERT_EQ(ethChange(1), 0);
    ASSERT_EQ(bootSet((char*)".", (char*)"//ffs/other", nullptr), 0);
    for (const BOOT_PARAMS& bp : {stored(), inMemory()}) {
        EXPECT_STREQ(bp.ead, "10.7.7.7:ffffff00");
        EXPECT_STREQ(bp.targetName, "alpha");
        EXPECT_STREQ(bp.other, "korEmac");
        EXPECT_STREQ(bp.bootDev, "");
        EXPECT_STREQ(bp.bootFile, "//ffs/other");
        EXPECT_STREQ(bp.startupScript, "//ffs/bnx.rc");
    }
    ASSERT_EQ(ethChange(2), 0);
    EXPECT_STREQ(stored().other, "");
}

TEST_F(Utils, HostNameChecks) {
    struct {
        const char* name;
        int result;
    } const cases[] = {
        {"abcdefghijklmnopqrs", 0}, {"abcdefghijklmnopqrst", -1}, {"with#hash", -1},
        {"with space", -1},         {"", -1},                     {"\x07" "bell", -1},
    };
    for (const auto& c : cases) {
        errno = 0;
        EXPECT_EQ(hostNameSet((char*)c.name), c.result) << c.name;
        if (c.result) {
            EXPECT_EQ(errno, EINVAL) << c.name;
        }
    }
    EXPECT_STREQ(stored().targetName, "abcdefghijklmnopqrs");
    char buf[8];
    EXPECT_EQ(hostNameGet(buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "abcdefg");
}

TEST_F(Utils, BootLineThatDoesNotParseIsLeftAlone) {
    setBootLine("korEmac(0,0)host:/ffs/bridgefw e=10.0.0.1 junk");
    EXPECT_EQ(ethAddrSet((char*)"10.1.2.3", nullptr), -1);
    EXPECT_EQ(hostNameSet((char*)"alpha"), -1);
    EXPECT_EQ(nvram[0], 0);
}

// A rename whose source is missing fails and keeps the target.
TEST_F(Utils, RenameOfAMissingFileKeepsTheTarget) {
    std::string dir = ktest::tempDir("bfren");
    ASSERT_EQ(hostFsDevCreate((char*)"/r", dir.c_str()), OK);
    ktest::writeFile(dir + "/target", "kept");
    EXPECT_EQ(fileRename((char*)"/r/none", (char*)"/r/target"), -1);
    EXPECT_EQ(ktest::slurp(dir + "/target"), "kept");
    ktest::writeFile(dir + "/from", "new");
    EXPECT_EQ(fileRename((char*)"/r/from", (char*)"/r/target"), 0);
    EXPECT_EQ(ktest::slurp(dir + "/target"), "new");
    ktest::removeTree(dir);
}

TEST_F(Utils, CatShowsUnprintableCharactersAsStars) {
    std::string dir = ktest::tempDir("bfcat");
    ASSERT_EQ(hostFsDevCreate((char*)"/h", dir.c_str()), OK);
    ktest::writeFile(dir + "/a.txt", std::string("bell\x07here\r\nline two\n"));
    ktest::writeFile(dir + "/b.txt", "second file\n");
    int out = pf_open("/h/out", O_CREAT | O_WRONLY | O_TRUNC, 0644);
    ASSERT_GE(out, 0);
    int saved = ioTaskStdGet(0, STD_OUT);
    ioTaskStdSet(0, STD_OUT, out);
    int r = cat((char*)"/h/a.txt", (char*)"/h/b.txt", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
    pf_fflush(pf_stdout);
    ioTaskStdSet(0, STD_OUT, saved);
    pf_close(out);
    EXPECT_EQ(r, 0);
    EXPECT_EQ(ktest::slurp(dir + "/out"), "bell*here\r\nline two\nsecond file\n");
    EXPECT_EQ(cat((char*)"/h/none.txt", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr), -1);
    ktest::removeTree(dir);
}

}  // namespace
