// Configuration commands on DOS volumes: saving and restoring whole
// configurations as tar archives (GNU tar reads them), what a bad slot or a
// missing archive leaves alone, clearing, the saved boot line, and the
// confirmations.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdio.h>
#include <string.h>

#include <fstream>
#include <string>

#include "board/bnxBoot.h"
#include "fixture.h"
#include "hw/bus.h"
#include "pf/ios.h"

extern "C" int runningMfgTest;

namespace {

class BootModes : public startup::DosFsTest {
   protected:
    void SetUp() override {
        DosFsTest::SetUp();
        ASSERT_TRUE(put("/nvfs/config/Options.cnf", "options"));
        ASSERT_TRUE(put("/nvfs/config/device.map", "map v1"));
    }
    // Standard input reads text.
    void keys(const std::string& text) {
        ASSERT_TRUE(put("/nvfs/keys", text));
        int fd = pf_open("/nvfs/keys", O_RDONLY, 0);
        ASSERT_GE(fd, 0);
        ioTaskStdSet(0, STD_IN, fd);
    }
    static std::string runHost(const std::string& cmd) { return ktest::hostOutput(cmd); }
};

TEST_F(BootModes, SavedConfigurationIsATarThatRestores) {
    ASSERT_EQ(saveConfig(2), 0);
    std::string tar = get("/ffs/saved/config2.tar");
    ASSERT_GT(tar.size(), 1024u);
    std::string host = startup::tempDir() + "/config2.tar";
    std::ofstream(host, std::ios::binary) << tar;
    std::string listing = runHost("tar -tf '" + host + "'");
    EXPECT_NE(listing.find("Options.cnf"), std::string::npos) << listing;
    EXPECT_NE(listing.find("device.map"), std::string::npos) << listing;

    ASSERT_TRUE(put("/nvfs/config/device.map", "map v2"));
    ASSERT_TRUE(put("/nvfs/config/extra", "x"));
    std::string out = startup::printed([] { EXPECT_EQ(restoreConfig(2), 0); });
    EXPECT_NE(out.find("Configuration has been cleared. Reboot Required\n"), std::string::npos) << out;
    EXPECT_EQ(get("/nvfs/config/device.map"), "map v1");
    EXPECT_EQ(get("/nvfs/config/Options.cnf"), "options");
    EXPECT_FALSE(exists("/nvfs/config/extra"));

    // The factory configuration is file number 0.
    ASSERT_EQ(saveConfig(BNX_FACTORY_SLOT), 0);
    EXPECT_TRUE(exists("/ffs/saved/config0.tar"));
    out = startup::printed([] { EXPECT_EQ(restoreConfig(BNX_FACTORY_SLOT), 0); });
    EXPECT_NE(out.find("Restoring Factory Configuration\n"), std::string::npos);
}

TEST_F(BootModes, ASaveCutShortAfterTheOldArchiveWentRestoresTheNewOne) {
    // What a power cut between the two steps of a save leaves (found by the
    // power-cut sweep, where the save once rewrote the archive in place).
    ASSERT_EQ(saveConfig(3), 0);
    EXPECT_FALSE(exists("/ffs/saved/config3.tar.new"));
    std::string tar = get("/ffs/saved/config3.tar");
    ASSERT_EQ(0, pf_unlink("/ffs/saved/config3.tar"));
    ASSERT_TRUE(put("/ffs/saved/config3.tar.new", tar));
    ASSERT_TRUE(put("/nvfs/config/device.map", "map v2"));
    startup::printed([] { EXPECT_EQ(restoreConfig(3), 0); });
    EXPECT_EQ(get("/nvfs/config/device.map"), "map v1");
    EXPECT_EQ(get("/ffs/saved/config3.tar"), tar);
    EXPECT_FALSE(exists("/ffs/saved/config3.tar.new"));
}

TEST_F(BootModes, BadSlotOrMissingArchiveChangesNothing) {
    std::string out = startup::printed([] { EXPECT_EQ(saveConfig(5), -1); });
    EXPECT_EQ(out, "createSavedFilenameInvalid index 5. Must be 1 - 4 \n");
    EXPECT_EQ(startup::printed([] { EXPECT_EQ(restoreConfig(0), -1); }),
              "createSavedFilenameInvalid index 0. Must be 1 - 4 \n");
    EXPECT_EQ(restoreConfig(3), -1);  // no archive
    ASSERT_TRUE(put("/ffs/saved/config4.tar", std::string(2048, 'x')));
    EXPECT_EQ(restoreConfig(4), -1);  // not an archive
    EXPECT_EQ(get("/nvfs/config/device.map"), "map v1");
    EXPECT_EQ(get("/nvfs/config/Options.cnf"), "options");
    EXPECT_EQ(startup::printed([] { EXPECT_EQ(createSavedFilename(nullptr, 1), -1); }),
              "createSavedFilenameNull pointer in arg1\n");
}

TEST_F(BootModes, ClearConfigClearsAndSucceeds) {
    std::string out = startup::printed([] { EXPECT_EQ(clearConfig(), 0); });
    EXPECT_NE(out.find("Removing /nvfs/config/"), std::string::npos) << out;
    EXPECT_FALSE(exists("/nvfs/config/device.map"));
    EXPECT_FALSE(exists("/nvfs/config/Options.cnf"));
    EXPECT_TRUE(exists("/nvfs/config"));
    EXPECT_EQ(clearDir("/nvfs/nosuch"), 0);
}

TEST_F(BootModes, SavedBootLineMakesItsFolder) {
    ASSERT_EQ(hwRamInit(FALSE), OK);
    char* mem = (char*)hwLowAddr(0x4200);
    strcpy(mem, "korEmac(0,0)host:vxWorks e=10.1.1.1 tn=saved");
    EXPECT_FALSE(exists("/ffs/default"));
    ASSERT_EQ(saveBootline(), 0);
    EXPECT_EQ(get("/ffs/default/bootline"), "korEmac(0,0)host:vxWorks e=10.1.1.1 tn=saved");
    strcpy(mem, "korEmac(0,0)host:vxWorks");
    resotreBootline();  // into RAM (and NVRAM, which this test has not)
    EXPECT_STREQ(mem, "korEmac(0,0)host:vxWorks e=10.1.1.1 tn=saved");
}

TEST_F(BootModes, ConfirmationsAskAgainAndEndWithTheInput) {
    keys("n");
    std::string out = startup::printed([] { EXPECT_EQ(initializeBox(), 0); });
    EXPECT_NE(out.find("Do you want to continue? (y or n) \nAborted\n"), std::string::npos) << out;
    EXPECT_EQ(get("/nvfs/config/device.map"), "map v1");
    // "Y" is no answer to the first question; the end of the input aborts.
    keys("Yx");
    out = startup::printed([] { EXPECT_EQ(shipBox(), 0); });
    EXPECT_NE(out.find("Do you want to do this? (y or n) Do you want to do this? (y or n) "
                       "Do you want to do this? (y or n) \nAborted\n"),
              std::string::npos)
        << out;
    EXPECT_TRUE(exists("/nvfs/config/device.map"));
    // "y", then no reboot: the device map and the log are gone.
    ASSERT_TRUE(put("/nvfs/log/logfile", "log"));
    keys("yN");
    out = startup::printed([] { EXPECT_EQ(shipBox(), 0); });
    EXPECT_NE(out.find("Done - Reboot now? (y or n) "), std::string::npos) << out;
    EXPECT_FALSE(exists("/nvfs/config/device.map"));
    EXPECT_FALSE(exists("/nvfs/log/logfile"));
}

// Without a factory archive the factory configuration is an empty one: both
// commands clear the configuration before they reboot (the reset itself
// needs the board, which these tests have not).
TEST_F(BootModes, FactoryCommandsClearTheConfigurationAndReboot) {
    struct Command {
        int (*run)(void);
        const char* cleared;  // a file the command removes besides the configuration
    } commands[] = {{initializeBox, "/nvfs/log/logfile"}, {factoryConfig, "/nvfs/mgmt/passwd"}};
    for (const Command& c : commands) {
        ASSERT_TRUE(put("/nvfs/config/Options.cnf", "options"));
        ASSERT_TRUE(put("/nvfs/config/device.map", "map v1"));
        ASSERT_TRUE(put("/nvfs/log/logfile", "log"));
        ASSERT_TRUE(put("/nvfs/mgmt/passwd", "admin"));
        keys("y");
        std::string out = startup::printed([&] { c.run(); });
        EXPECT_NE(out.find("Restoring Factory Configuration\n"), std::string::npos) << out;
        EXPECT_FALSE(exists("/nvfs/config/device.map")) << out;
        EXPECT_FALSE(exists("/nvfs/config/Options.cnf"));
        EXPECT_FALSE(exists(c.cleared));
        EXPECT_TRUE(exists("/nvfs/config"));
    }
    // A factory archive is restored in place of the cleared configuration.
    ASSERT_TRUE(put("/nvfs/config/device.map", "factory map"));
    ASSERT_EQ(saveConfig(BNX_FACTORY_SLOT), 0);
    ASSERT_TRUE(put("/nvfs/config/device.map", "map v2"));
    keys("y");
    startup::printed([] { initializeBox(); });
    EXPECT_EQ(get("/nvfs/config/device.map"), "factory map");
}

TEST_F(BootModes, BootModeSwitchesRefuseWhatTheyCannotDo) {
    auto diag = [] { startup::stepped([] { EXPECT_EQ(diagBoot(), -1); }); };
    std::string out = startup::printed(diag);
    EXPECT_EQ(out, "Shell script \"/ffs/mt/diagvane.rc\" missing\n");
    ASSERT_TRUE(put("/ffs/mt/diagvane.rc", "runningMfgTest = 1\n"));
    out = startup::printed(diag);
    EXPECT_EQ(out, "Diagnostic code module missing\n");
    ASSERT_TRUE(put("/ffs/mt/diagvane.o", "module"));
    out = startup::printed(diag);
    EXPECT_EQ(out, "Shell script \"/ffs/bnx.rc\" missing\n");
    EXPECT_FALSE(exists(BNX_BACKUP_BOOTLINE));
    EXPECT_TRUE(exists("/nvfs/config/device.map"));

    runningMfgTest = 0;
    EXPECT_EQ(startup::printed([] { EXPECT_EQ(normalBoot(), -1); }), "Unit is not in the diagnostic mode\n");
}

}  // namespace
