// ZMODEM on the service port of the running router: the console is a
// serial channel on a pseudo-terminal, where lrzsz's sz sends files to the
// router's rz and its rz takes what the router's sz sends; an image
// container sent this way is handed to the loader.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <random>
#include <string>

#include "router_unit.h"

namespace {

using namespace routerunit;
using bootunit::Unit;

#ifdef BF_EXEC_EMULATOR
const std::string kMkImage = BF_EXEC_EMULATOR " " BF_MKIMAGE;
#else
const std::string kMkImage = BF_MKIMAGE;
#endif

// The default board with its console on a terminal linked as
// <state>/console.
std::string ptyBoard(const std::string& dir) {
    std::string board = defaultBoard(dir);
    std::string text = ktest::slurp(board);
    const std::string stdio = "[serial.0]\nconnect = \"stdio\"";
    size_t at = text.find(stdio);
    if (at != std::string::npos) text.replace(at, stdio.size(), "[serial.0]\nconnect = \"pty\"\nlink = \"console\"");
    std::ofstream(board) << text;
    return board;
}

// The serial terminal, raw, once the board has made it.
int openConsole(const std::string& link) {
    for (int k = 0; k < 300; k++) {
        int fd = open(link.c_str(), O_RDWR | O_NOCTTY);
        if (fd >= 0) {
            termios t;
            tcgetattr(fd, &t);
            cfmakeraw(&t);
            tcsetattr(fd, TCSANOW, &t);
            return fd;
        }
        usleep(100000);
    }
    return -1;
}

std::string randomBytes(size_t n, unsigned seed) {
    std::mt19937 g(seed);
    std::string s(n, '\0');
    for (auto& c : s) c = (char)(g() & 0xFF);
    // The bytes the line and ZMODEM treat specially, in a run.
    for (unsigned char c : {0x18, 0x10, 0x11, 0x13, 0x90, 0x91, 0x93, 0x0D, 0x8D, 0xFF, 0x7F, 0x03, 0x08})
        s[n / 2 + (c & 31)] = (char)c;
    return s;
}

// Many times the console's input ring: the channel holds the sender back
// while the ring is full.
constexpr size_t kFileBytes = 8192;

bool haveLrzsz() { return system("command -v sz >/dev/null 2>&1 && command -v rz >/dev/null 2>&1") == 0; }

TEST(MgmtZmodem, FilesBothWaysOverTheServicePortAndAContainerLoaded) {
    if (!haveLrzsz()) GTEST_SKIP() << "lrzsz missing";
    bootunit::TempDir tmp;
    std::string state = tmp.path + "/state", console = state + "/console";
    Unit u(ptyBoard(tmp.path), state);
    int fd = openConsole(console);
    ASSERT_GE(fd, 0) << console;
    u.useTerminal(fd);
    logIn(u);
    u.command("cd \"/ffs\"", kPrompt);

    // The host's sz to the router's rz.
    std::string data = randomBytes(kFileBytes, 7), out;
    ktest::writeFile(tmp.path + "/up.dat", data);
    u.since();
    u.type("rz");
    ASSERT_TRUE(u.waitFor("B01")) << u.since();  // its ZRINIT
    int rc = ktest::runHost("cd '" + tmp.path + "' && timeout 60 sz -q -b up.dat < '" + console + "' > '" + console +
                                "' 2>&1",
                            &out);
    EXPECT_EQ(rc, 0) << out;
    // The host's program may have read the prompt that followed: a new one.
    u.type("");
    ASSERT_TRUE(u.waitFor(kPrompt)) << u.since();
    std::string got;
    EXPECT_EQ(bootunit::ftp("URL/ffs/up.dat", &got), 0) << got;
    EXPECT_TRUE(got == data) << got.size() << " bytes of " << data.size();

    // The router's sz to the host's rz.
    ASSERT_EQ(ktest::runHost("mkdir -p '" + tmp.path + "/got'", &out), 0);
    u.since();
    u.type("sz \"/ffs/up.dat\"");
    ASSERT_TRUE(u.waitFor("B00")) << u.since();  // its ZRQINIT
    rc = ktest::runHost("cd '" + tmp.path + "/got' && timeout 60 rz -q -b -y < '" + console + "' > '" + console +
                            "' 2>&1",
                        &out);
    EXPECT_EQ(rc, 0) << out;
    // The host's program may have read the prompt that followed: a new one.
    u.type("");
    ASSERT_TRUE(u.waitFor(kPrompt)) << u.since();
    EXPECT_TRUE(ktest::slurp(tmp.path + "/got/up.dat") == data);

    // An image container: held while it comes, then loaded.
    ktest::writeFile(tmp.path + "/hello.txt", "loaded over the service port\n");
    ASSERT_EQ(ktest::runHost(kMkImage + " -o '" + tmp.path + "/fw.bin' '" + tmp.path + "/hello.txt=/ffs'", &out), 0)
        << out;
    u.since();
    u.type("rz");
    ASSERT_TRUE(u.waitFor("B01")) << u.since();
    rc = ktest::runHost("cd '" + tmp.path + "' && timeout 60 sz -q -b fw.bin < '" + console + "' > '" + console +
                            "' 2>&1",
                        &out);
    EXPECT_EQ(rc, 0) << out;
    // The host's program may have read the prompt that followed: a new one.
    u.type("");
    ASSERT_TRUE(u.waitFor(kPrompt)) << u.since();
    ASSERT_TRUE(u.waitFor("Firmware Update Complete.  Reboot for Update to Take Effect.")) << u.since();
    got.clear();
    EXPECT_NE(bootunit::ftp("URL/ffs/fw.bin", &got), 0);  // held, never written as a file
    // The loader puts the container's file in place at the restart; the
    // console's terminal is made anew then.
    u.type("reboot");
    ASSERT_TRUE(u.waitFor("*** REBOOT ***")) << u.since();
    sleep(2);
    fd = openConsole(console);
    ASSERT_GE(fd, 0) << console;
    u.useTerminal(fd);
    logIn(u);
    got.clear();
    EXPECT_EQ(bootunit::ftp("URL/ffs/hello.txt", &got), 0) << got;
    EXPECT_EQ(got, "loaded over the service port\n");
}

}  // namespace
