// A new board: the run command's first start makes the NVRAM and flash
// state files as the unit leaves the factory; a second start finds them
// valid, and the firmware's own start-up routines agree.
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <ctime>

#include <algorithm>

#include "board/filesys.h"
#include "board/filesysFactory.h"
#include "board/nvram.h"
#include "board/pstFlash.h"
#include "board/sysvpd.h"
#include "pf/ios.h"
#include "pf/kernel.h"
#include "pf/tffs.h"
#include "storefix.h"

using namespace storefix;

namespace {

// Starts the unit and stops it once the image has come as far as `until`
// (the boot line bypasses /nvfs and /ffs, so the image leaves the state
// files as the factory step made them).
std::string start(const std::string& dir, const std::string& until) {
    std::string cmd = "exec " + ktest::routerCommand() + " --board '" + dir + "/board.toml' --state '" + dir +
                      "/state' < /dev/null 2>&1";
    int out[2];
    if (pipe(out) != 0) return "";
    pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], 1);
        close(out[0]);
        close(out[1]);
        execl("/bin/sh", "sh", "-c", cmd.c_str(), (char*)nullptr);
        _exit(127);
    }
    close(out[1]);
    std::string seen;
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (seen.find(until) == std::string::npos && std::chrono::steady_clock::now() < end) {
        pollfd p{out[0], POLLIN, 0};
        if (poll(&p, 1, 100) <= 0) continue;
        char buf[512];
        ssize_t n = read(out[0], buf, sizeof buf);
        if (n <= 0) break;
        seen.append(buf, (size_t)n);
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    close(out[0]);
    seen.erase(std::remove(seen.begin(), seen.end(), '\r'), seen.end());
    return seen;
}

TEST(Factory, ANewBoardLeavesTheFactoryAndStartsValidTheNextTime) {
    std::string dir = ktest::tempDir("bfstore");
    std::ofstream(dir + "/board.toml") << "[board]\nname = \"Unit\"\n[boot]\n"
                                          "default_line = \"korEmac(0,0)host:vxWorks h=10.0.0.1 e=10.0.0.2 u=op f=0x2020\"\n"
                                          "countdown = 0\n[serial.0]\nconnect = \"stdio\"\n";
    std::string first = start(dir, "Bypassing nvfs");
    EXPECT_NE(std::string::npos, first.find("boot line from the built-in default: korEmac(0,0)host:vxWorks")) << first;
    EXPECT_NE(std::string::npos, first.find("New board: making its NVRAM and flash")) << first;
    EXPECT_NE(std::string::npos, first.find("Nvfs make... DONE")) << first;
    EXPECT_NE(std::string::npos, first.find("VPD: sn = ")) << first;
    EXPECT_EQ(std::string::npos, first.find("The factory step failed")) << first;
    EXPECT_NE(std::string::npos, first.find("Starting the image")) << first;
    struct stat st;
    ASSERT_EQ(0, stat((dir + "/state/" HW_NVRAM_STATE_FILE).c_str(), &st));
    EXPECT_EQ(HW_NVRAM_SIZE, (UINT32)st.st_size);
    ASSERT_EQ(0, stat((dir + "/state/" HW_FLASH_STATE_FILE).c_str(), &st));

    std::string second = start(dir, "Bypassing nvfs");
    EXPECT_NE(std::string::npos,
              second.find("boot line from NVRAM: korEmac(0,0)host:vxWorks e=10.0.0.2 h=10.0.0.1 u=op "
                          "f=0x2020 s=//ffs/bnx.rc\n"))
        << second;
    EXPECT_EQ(std::string::npos, second.find("New board")) << second;

    // The firmware's own routines find everything as the factory left it.
    boardUp(dir + "/state");
    ktest::AsTask self(100);
    kernelClockMode(KCLOCK_REAL, 600.0);
    iosInit(30, 50, "/null");
    EXPECT_EQ(0, nvmemChkDos(1, 0));
    std::string out = output([] { EXPECT_EQ(OK, sysNvmemInit(0)); });
    EXPECT_EQ("", out);
    EXPECT_EQ(0, nvramChkNvfsCrc());
    EXPECT_EQ(9u, list("/nvfs").size());
    char serial[17], station[3];
    EXPECT_EQ(0, getVpdOffset());
    ASSERT_EQ(OK, sysVpdSnGet(serial));
    EXPECT_EQ(0, strncmp(serial, sysFactorySerial, strlen(sysFactorySerial)));
    // Stamped with the date it was made, not the clock's start of 1970.
    static char vpd[1772];
    ASSERT_NE(nullptr, sysVpdGet(vpd));
    time_t now = time(nullptr);
    struct tm utc;
    gmtime_r(&now, &utc);
    char year[16];
    snprintf(year, sizeof year, "%04d", utc.tm_year + 1900);
    EXPECT_EQ(std::string(year), std::string(vpd + 209, 4)) << std::string(vpd + 204, 16);
    ASSERT_EQ(OK, sysNvRamGet(station, 3, 256));
    EXPECT_EQ(0, memcmp(station, sysFactoryStation, 3));
    ASSERT_EQ(OK, tffsDrv());
    ASSERT_EQ(OK, ffsMount());
    EXPECT_EQ(sysFactoryScript, get("/ffs/bnx.rc"));
    EXPECT_TRUE(ktest::removeTree(dir));
}

}  // namespace
