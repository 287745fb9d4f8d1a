// Saved configurations and boot modes on a running unit: saveConfig makes a
// tar archive on /ffs that GNU tar lists (fetched over FTP), restoreConfig
// brings the configuration back; diagBoot starts the diagnostic boot line
// and normalBoot returns to the normal one.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "boot_unit.h"

namespace {

using bootunit::ftp;
using bootunit::Unit;

// f=0x20 starts the shell without a console login, so both tests wait straight for the prompt
// instead of logging in first.
const char kLine[] = "korEmac(0,0)host:vxWorks h=192.168.1.128 e=192.168.1.200 u=user pw=quiltbox f=0x20";
const char kPrompt[] = "vxTarget > ";

TEST(BootConfig, SavedConfigurationListsWithGnuTarAndRestores) {
    bootunit::TempDir tmp;  // outlives the unit
    const std::string& dir = tmp.path;
    Unit u(bootunit::writeBoard(dir, kLine), dir + "/state");
    ASSERT_TRUE(u.waitFor(kPrompt, 60)) << u.seen();
    // The stream is a temporary, closed at the end of the statement, so the file is complete on
    // disk before ftp reads it.
    std::ofstream(dir + "/marker.txt") << "kept across a restore\n";
    ASSERT_EQ(ftp("-T " + dir + "/marker.txt URL/nvfs/config/marker.txt"), 0);

    std::string out = u.command("saveConfig 2", kPrompt);
    // The shell prints the command's return value; 0 is success, and the refused restore further
    // down shows -1.
    EXPECT_NE(out.find("value = 0 = 0x0"), std::string::npos) << out;
    ASSERT_EQ(ftp("-o " + dir + "/config2.tar URL/ffs/saved/config2.tar"), 0);
    std::string listing;
    ASSERT_EQ(bootunit::runHost("tar -tvf '" + dir + "/config2.tar'", &listing), 0) << listing;
    EXPECT_NE(listing.find("marker.txt"), std::string::npos) << listing;

    out = u.command("clearConfig", kPrompt);
    EXPECT_NE(out.find("Configuration has been cleared. Reboot Required"), std::string::npos) << out;
    EXPECT_NE(out.find("value = 0 = 0x0"), std::string::npos) << out;
    // The fetch has to fail here: only if the marker is really gone does reading it back later
    // prove that restoreConfig brought it from the archive.
    EXPECT_NE(ftp("-o " + dir + "/gone.txt URL/nvfs/config/marker.txt"), 0);

    out = u.command("restoreConfig 2", kPrompt);
    EXPECT_NE(out.find("value = 0 = 0x0"), std::string::npos) << out;
    std::string back;
    ASSERT_EQ(ftp("URL/nvfs/config/marker.txt", &back), 0);
    EXPECT_EQ(back, "kept across a restore\n");
    // A slot with no archive leaves the configuration as it is.
    out = u.command("restoreConfig 3", kPrompt);
    EXPECT_NE(out.find("value = -1"), std::string::npos) << out;
    ASSERT_EQ(ftp("URL/nvfs/config/marker.txt", &back), 0);
}

TEST(BootConfig, DiagnosticBootAndBack) {
    bootunit::TempDir tmp;  // outlives the unit
    const std::string& dir = tmp.path;
    Unit u(bootunit::writeBoard(dir, kLine), dir + "/state");
    ASSERT_TRUE(u.waitFor(kPrompt, 60)) << u.seen();
    std::ofstream(dir + "/diagvane.rc") << "CNFinit\ncsSrvcInit\nrunningMfgTest = 1\n";
    std::ofstream(dir + "/diagvane.o") << "module\n";
    // This upload creates /ffs/mt on the new board; the one after it relies on the folder being
    // there.
    ASSERT_EQ(ftp("--ftp-create-dirs -T " + dir + "/diagvane.rc URL/ffs/mt/diagvane.rc"), 0);
    ASSERT_EQ(ftp("-T " + dir + "/diagvane.o URL/ffs/mt/diagvane.o"), 0);

    u.since();
    u.type("diagBoot");
    ASSERT_TRUE(u.waitFor("Creating backup of the default bootline\n")) << u.since();
    ASSERT_TRUE(u.waitFor("Rebooting the system... \n")) << u.since();
    ASSERT_TRUE(u.waitFor("warm start")) << u.since();
    // The tn= field names the target and so sets the prompt, which is why the login below expects
    // "diagmode > ".
    ASSERT_TRUE(u.waitFor("tn=diagmode s=/ffs/mt/diagvane.rc")) << u.since();
    ASSERT_TRUE(u.waitFor("Executing startup script /ffs/mt/diagvane.rc ...")) << u.since();
    // A fatal assertion inside a helper only returns from the helper; the wrapper ends the test as
    // well.
    ASSERT_NO_FATAL_FAILURE(bootunit::logInTo(u, "diagmode > "));

    // Called for its effect, the result dropped: the last check searches the output from here on,
    // and the diagnostic prompts before it would match.
    u.since();
    u.type("normalBoot");
    ASSERT_TRUE(u.waitFor("Restoring backup bootline\n")) << u.since();
    ASSERT_TRUE(u.waitFor("cold start")) << u.since();
    ASSERT_TRUE(u.waitFor("Executing startup script //ffs/bnx.rc ...")) << u.since();
    // The vxTarget prompt coming up with no login step shows the first boot line, with its f=0x20,
    // in force again.
    ASSERT_TRUE(u.waitFor(kPrompt, 60)) << u.since();
    EXPECT_EQ(u.since().find("diagmode"), std::string::npos);
}

}  // namespace
