// The host tools as a user runs them: bf-ffs exporting /ffs of a board's
// flash state file as a FAT image that mtools and fsck.fat take, and
// importing one; bf-setup installing what is missing or saying how; bf-run
// building only the image, in sight.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <string>

#include "boot_unit.h"

namespace {

using bootunit::Unit;

const char kLine[] = "korEmac(0,0)host:vxWorks h=192.168.1.128 e=192.168.1.200 u=user pw=quiltbox f=0x20";

std::string ffsTool(const std::string& args, int* rc) {
    std::string out;
    // A cross build's tool runs through its emulator, as the image does.
#ifdef BF_EXEC_EMULATOR
    const std::string tool = BF_EXEC_EMULATOR " '" BF_FFS_TOOL "'";
#else
    const std::string tool = "'" BF_FFS_TOOL "'";
#endif
    *rc = ktest::runHost(tool + " " + args + " 2>&1", &out);
    return out;
}

std::string mtools(const std::string& cmd, int* rc) {
    std::string out;
    *rc = ktest::runHost(std::string(ktest::kMtoolsEnv) + cmd + " 2>&1", &out);
    return out;
}

TEST(Tools, FfsExportedAndImportedThroughTheFlashStateFile) {
    bootunit::TempDir tmp;
    std::string board = bootunit::writeBoard(tmp.path, kLine), state = tmp.path + "/state";
    std::string img = tmp.path + "/ffs.img";
    int rc;
    {
        Unit u(board, state);
        ASSERT_TRUE(u.waitFor("Done executing startup script", 60)) << u.seen();
        // Not while a board runs on the state folder.
        std::string out = ffsTool("export '" + state + "' '" + img + "'", &rc);
        EXPECT_NE(rc, 0);
        EXPECT_NE(out.find("is in use by process " + std::to_string(u.pid())), std::string::npos) << out;
    }
    std::string out = ffsTool("export '" + state + "' '" + img + "'", &rc);
    ASSERT_EQ(rc, 0) << out;
    out = mtools("fsck.fat -n '" + img + "'", &rc);
    EXPECT_EQ(rc, 0) << out;
    out = mtools("mtype -i '" + img + "' ::/bnx.rc", &rc);
    EXPECT_NE(out.find("CNFinit"), std::string::npos) << out;

    // A file put in with mtools is on /ffs at the next start.
    std::ofstream(tmp.path + "/hello.txt") << "from the host\n";
    out = mtools("mcopy -i '" + img + "' '" + tmp.path + "/hello.txt' ::/hello.txt", &rc);
    ASSERT_EQ(rc, 0) << out;
    out = ffsTool("import '" + state + "' '" + img + "'", &rc);
    ASSERT_EQ(rc, 0) << out;
    // An image of another size is refused.
    std::ofstream(tmp.path + "/small.img") << std::string(4096, '\0');
    out = ffsTool("import '" + state + "' '" + tmp.path + "/small.img'", &rc);
    EXPECT_NE(rc, 0);
    EXPECT_NE(out.find("the volume has"), std::string::npos) << out;
    Unit u(board, state);
    ASSERT_TRUE(u.waitFor("Done executing startup script", 60)) << u.seen();
    ASSERT_TRUE(u.waitFor("vxTarget > ")) << u.seen();
    std::string got;
    EXPECT_EQ(bootunit::ftp("URL/ffs/hello.txt", &got), 0) << got;
    EXPECT_EQ(got, "from the host\n");

}

// Stubs of the host's programs in a folder of their own: dpkg-query knows
// no package, id says the user is not root.
std::string stubs(const std::string& dir, bool withSudo) {
    std::string bin = dir + "/bin";
    mkdir(bin.c_str(), 0755);
    auto stub = [&](const std::string& name, const std::string& body) {
        std::ofstream(bin + "/" + name) << "#!/bin/sh\n" << body << "\n";
        chmod((bin + "/" + name).c_str(), 0755);
    };
    stub("dpkg-query", "exit 1");
    stub("id", "echo 1000");
    stub("apt-get", "echo apt-get \"$@\" >> '" + dir + "/calls'");
    if (withSudo) stub("sudo", "echo sudo \"$@\" >> '" + dir + "/calls'");
    for (const char* tool : {"sh", "bash", "env", "cat", "dirname"}) {
        std::string real;
        ktest::runHost(std::string("command -v ") + tool, &real);
        while (!real.empty() && real.back() == '\n') real.pop_back();
        if (!real.empty()) symlink(real.c_str(), (bin + "/" + tool).c_str());
    }
    return bin;
}

TEST(Tools, SetupInstallsWhatIsMissingOrPrintsTheCommand) {
    std::string setup = std::string(BF_TOOLS_DIR) + "/bf-setup";
    {
        bootunit::TempDir tmp;
        std::string bin = stubs(tmp.path, false);
        std::string out;
        int rc = ktest::runHost("PATH='" + bin + "' '" + setup + "' 2>&1", &out);
        EXPECT_NE(rc, 0);
        EXPECT_NE(out.find("apt-get update && apt-get install -y --no-install-recommends g++-12-multilib "),
                  std::string::npos)
            << out;
        EXPECT_EQ(out.find("g++-multilib"), std::string::npos) << out;
    }
    {
        bootunit::TempDir tmp;
        std::string bin = stubs(tmp.path, true);
        std::string out;
        int rc = ktest::runHost("PATH='" + bin + "' '" + setup + "' mypkg 2>&1", &out);
        EXPECT_EQ(rc, 0) << out;
        std::string calls;
        ktest::runHost("cat '" + tmp.path + "/calls'", &calls);
        EXPECT_NE(calls.find("sudo apt-get update"), std::string::npos) << calls;
        EXPECT_NE(calls.find("sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "),
                  std::string::npos)
            << calls;
        for (const char* p : {"sg3-utils", "libtomlplusplus-dev", "rsh-redone-client", "mypkg"})
            EXPECT_NE(calls.find(p), std::string::npos) << p << ": " << calls;
    }
}

// bf-run in a tree of its own with cmake, bf-setup and the image as stubs:
// it builds the image alone, the build's progress shows, and the image runs
// with the arguments given.
TEST(Tools, RunBuildsOnlyTheImageAndShowsTheProgress) {
    bootunit::TempDir tmp;
    std::string top = tmp.path + "/tree";
    for (const char* d : {"", "/tools", "/build", "/build/default", "/bin"}) mkdir((top + d).c_str(), 0755);
    auto script = [](const std::string& path, const std::string& body) {
        std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
        chmod(path.c_str(), 0755);
    };
    std::string calls = tmp.path + "/calls";
    std::string real;
    ASSERT_EQ(0, ktest::runHost("cat '" + std::string(BF_TOOLS_DIR) + "/bf-run'", &real));
    std::ofstream(top + "/tools/bf-run") << real;
    chmod((top + "/tools/bf-run").c_str(), 0755);
    script(top + "/tools/bf-setup", "echo bf-setup >> '" + calls + "'");
    script(top + "/bin/cmake", "echo cmake \"$@\" >> '" + calls + "'\n"
                               "case \"$1\" in --build) echo '[1/2] Building CXX object image.o'; "
                               "echo '[2/2] Linking CXX executable bridgefw';; *) echo '-- Configuring done';; esac");
    script(top + "/build/default/bridgefw", "echo \"image runs: $*\"");
    std::string out;
    int rc = ktest::runHost("PATH='" + top + "/bin:/usr/bin:/bin' '" + top + "/tools/bf-run' --state s 2>&1", &out);
    EXPECT_EQ(rc, 0) << out;
    std::string seen;
    ktest::runHost("cat '" + calls + "'", &seen);
    EXPECT_EQ(seen, "bf-setup\ncmake --preset default -S " + top + "\ncmake --build " + top +
                        "/build/default --target bridgefw\n");
    // The build's lines reach the user; the image starts after them.
    size_t built = out.find("[2/2] Linking CXX executable bridgefw");
    EXPECT_NE(out.find("[1/2] Building CXX object image.o"), std::string::npos) << out;
    ASSERT_NE(built, std::string::npos) << out;
    EXPECT_NE(out.find("image runs: --state s", built), std::string::npos) << out;
}

}  // namespace
