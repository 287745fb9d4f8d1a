// The image's start on a terminal: the cold start of a new board to its
// console shell, the second start finding the state files valid, the boot
// flags that bypass /nvfs and /ffs or skip the login, and the console login
// against the user file.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>

#include "boot_unit.h"
#include "support/ktest.h"

namespace {

using bootunit::Unit;

const char kLine[] = "korEmac(0,0)host:vxWorks h=192.168.1.128 e=192.168.1.200 u=user pw=quiltbox";

void logIn(Unit& u, const std::string& user, const std::string& pass) {
    ASSERT_TRUE(u.waitFor("login : ")) << u.since();
    u.skipPast("login : ");
    u.type(user);
    ASSERT_TRUE(u.waitFor("Password: ")) << u.since();
    u.skipPast("Password: ");
    u.type(pass);
}

TEST(BootStart, ColdStartOfANewBoardReachesTheShellAndRestartsWarm) {
    bootunit::TempDir tmp;  // outlives the unit
    const std::string& dir = tmp.path;
    Unit u(bootunit::writeBoard(dir, kLine), dir + "/state");
    ASSERT_TRUE(u.waitFor("New board: making its NVRAM and flash")) << u.seen();
    ASSERT_TRUE(u.waitFor("Starting the image, start type 0x2...")) << u.seen();
    ASSERT_TRUE(u.waitFor("Memory Size: 0x2000000\n")) << u.seen();
    std::string banner = u.since();
    EXPECT_NE(banner.find("Version 0100.01 Built "), std::string::npos) << banner;
    EXPECT_NE(banner.find("Adding "), std::string::npos);
    EXPECT_EQ(banner.find("Error configuring Nvmem"), std::string::npos) << banner;
    ASSERT_TRUE(u.waitFor("Executing startup script //ffs/bnx.rc ...")) << u.seen();
    ASSERT_TRUE(u.waitFor("Done executing startup script //ffs/bnx.rc")) << u.seen();
    std::string script = u.since();
    for (const char* step : {"CNFinit", "csSrvcInit", "amemInit", "appInit", "httpdInit", "watchdogEnable"})
        EXPECT_NE(script.find(std::string(step) + "\n"), std::string::npos) << step << ": " << script;

    // A wrong pass phrase is refused; the default user logs in.
    logIn(u, "admin", "not-the-phrase");
    ASSERT_TRUE(u.waitFor("login : ")) << u.since();
    EXPECT_EQ(u.seen().find("vxTarget > "), std::string::npos);
    logIn(u, "admin", "bridgefw");
    ASSERT_TRUE(u.waitFor("vxTarget > ")) << u.since();
    std::string tasks = u.command("i", "vxTarget > ");
    for (const char* t : {"BNXmon", "tEccTimer", "tCsPrime", "tShell"})
        EXPECT_NE(tasks.find(t), std::string::npos) << t << ": " << tasks;
    std::string users = u.command("userList", "vxTarget > ");
    EXPECT_NE(users.find("admin"), std::string::npos);
    EXPECT_EQ(users.find("$5$"), std::string::npos) << users;

    // The second start: warm, the state files as the first one left them.
    u.since();
    u.type("reboot");
    ASSERT_TRUE(u.waitFor("bridgefw boot ROM: board Unit, warm start")) << u.since();
    ASSERT_TRUE(u.waitFor("Executing startup script //ffs/bnx.rc ...")) << u.since();
    logIn(u, "admin", "bridgefw");
    ASSERT_TRUE(u.waitFor("vxTarget > ")) << u.since();
    std::string second = u.since();
    for (const char* fault : {"New board", "nvram contents invalid", "CRC error", "shutdown error",
                              "Error configuring Nvmem", "Bypassing", "Unable to open startup script"})
        EXPECT_EQ(second.find(fault), std::string::npos) << fault << ": " << second;
}

TEST(BootStart, FlagBypassesNvfsFfsMonitorAndScript) {
    bootunit::TempDir tmp;  // outlives the unit
    const std::string& dir = tmp.path;
    Unit u(bootunit::writeBoard(dir, std::string(kLine) + " f=0x2020"), dir + "/state");
    ASSERT_TRUE(u.waitFor("Starting the image")) << u.seen();
    ASSERT_TRUE(u.waitFor("vxTarget > ", 60)) << u.seen();
    std::string out = u.since();
    for (const char* text : {"Bypassing nvfs\n", "\nBypassing bnx_monitor_init because of uninitialized nvfs!\n",
                             "\nBypassing TFFS config due to uninitialized nvfs!\n",
                             "\n  Script not started due to uninitialized NVFS\n",
                             "The bootline flags are set to bypass NVFS initialization!\n",
                             "Use \" bootChange \" to reset the flags an then reboot\n"})
        EXPECT_NE(out.find(text), std::string::npos) << text << ": " << out;
    EXPECT_EQ(out.find("Executing startup script"), std::string::npos);
    EXPECT_EQ(out.find("login : "), std::string::npos);
    std::string tasks = u.command("i", "vxTarget > ");
    EXPECT_EQ(tasks.find("BNXmon"), std::string::npos) << tasks;
}

// A board whose NVRAM or flash image was blanked or damaged while it was
// off: the NVRAM is reset with the built-in boot line and a new /nvfs, the
// users come with /nvfs whether or not a start-up script runs, and the
// default user logs in.
TEST(BootStart, ABlankOrDamagedImageStillLetsTheDefaultUserIn) {
    std::string random(524288, '\0');
    unsigned x = 12345;
    for (char& c : random) c = (char)((x = x * 1103515245u + 12345u) >> 16);
    const struct {
        const char* name;
        const char* file;
        std::string bytes;
    } cases[] = {
        {"empty nvram", "nvram.img", ""},
        {"1000 zero bytes", "nvram.img", std::string(1000, '\0')},
        {"all 0xff", "nvram.img", std::string(524288, '\xff')},
        {"all zero", "nvram.img", std::string(524288, '\0')},
        {"random", "nvram.img", random},
        {"empty flash", "flash.img", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        bootunit::TempDir tmp;
        const std::string& dir = tmp.path;
        const std::string board = bootunit::writeBoard(dir, kLine);
        {
            Unit first(board, dir + "/state");
            ASSERT_TRUE(first.waitFor("login : ")) << first.seen();
        }
        std::ofstream(dir + "/state/" + c.file, std::ios::binary | std::ios::trunc) << c.bytes;
        Unit u(board, dir + "/state");
        logIn(u, "admin", "bridgefw");
        ASSERT_TRUE(u.waitFor("vxTarget > ", 60)) << u.seen();
        std::string seen = u.seen();
        EXPECT_EQ(seen.find("Error in boot line"), std::string::npos) << seen;
        EXPECT_EQ(seen.find("No users are known"), std::string::npos) << seen;
    }
}

// Vital product data damaged while the board was off: no storage, and the
// event log says why.
TEST(BootStart, DamagedVitalProductDataIsLogged) {
    bootunit::TempDir tmp;
    const std::string& dir = tmp.path;
    const std::string board = bootunit::writeBoard(dir, kLine);
    {
        Unit first(board, dir + "/state");
        ASSERT_TRUE(first.waitFor("login : ")) << first.seen();
    }
    {
        std::fstream f(dir + "/state/flash.img", std::ios::binary | std::ios::in | std::ios::out);
        for (long at = 0x7C0000; at < 0x7C1000; at += 0x100) {
            f.seekg(at);
            char c = 0;
            f.read(&c, 1);
            f.seekp(at);
            c = (char)(c ^ 0x41);
            f.write(&c, 1);
        }
    }
    Unit u(board, dir + "/state");
    logIn(u, "admin", "bridgefw");
    ASSERT_TRUE(u.waitFor("vxTarget > ", 60)) << u.seen();
    std::string log = u.command("loggerDumpCurrent", "vxTarget > ");
    EXPECT_NE(log.find("Firmware Mode UNKNOWN: SCSI not started"), std::string::npos) << log << u.seen();
}

// The board process says why it ends, on the console and in the state
// folder: a reset that starts the program again, a signal from outside.
TEST(BootStart, TheProcessLeavesTheReasonItEnded) {
    bootunit::TempDir tmp;
    const std::string& dir = tmp.path;
    Unit u(bootunit::writeBoard(dir, kLine), dir + "/state");
    logIn(u, "admin", "bridgefw");
    ASSERT_TRUE(u.waitFor("vxTarget > ", 60)) << u.seen();
    u.since();
    u.type("reboot");
    ASSERT_TRUE(u.waitFor("starts its program again")) << u.since();
    auto lastExit = [&](const std::string& text) {
        std::string last;
        for (int k = 0; k < 50 && (last = ktest::slurp(dir + "/state/last-exit")).find(text) == std::string::npos; k++)
            usleep(100 * 1000);
        return last;
    };
    std::string last = lastExit("starts its program again");
    EXPECT_NE(last.find("starts its program again"), std::string::npos) << last;
    ASSERT_TRUE(u.waitFor("login : ", 60)) << u.since();
    kill(u.pid(), SIGTERM);
    EXPECT_TRUE(u.waitFor("ended by signal 15")) << u.since();
    last = lastExit("signal 15");
    EXPECT_NE(last.find("board process ended by signal 15"), std::string::npos) << last;
}

// The countdown before the image: one count a second of host time, at a
// cold start and after a reboot, and a key (Enter among them) stops it at
// the boot prompt, where the image waits until told to start.
TEST(BootStart, TheCountdownFollowsHostSecondsAndAKeyStopsIt) {
    using Clock = std::chrono::steady_clock;
    bootunit::TempDir tmp;
    const std::string& dir = tmp.path;
    Unit u(bootunit::writeBoard(dir, std::string(kLine) + " tn=unit8", 3), dir + "/state");
    // The times the counts from 3 down to stop (0 or the key) come at.
    auto counts = [&](int stopAt, Clock::time_point* at) {
        if (!u.waitFor("Press any key to stop auto-boot...\n")) return false;
        u.skipPast("Press any key to stop auto-boot...\n");
        for (int s = 3; s >= stopAt; s--) {
            std::string count = " " + std::to_string(s);
            if (!u.waitFor(count, 10)) return false;
            at[3 - s] = Clock::now();
            u.skipPast(count);
        }
        return true;
    };
    auto seconds = [](Clock::time_point a, Clock::time_point b) {
        return std::chrono::duration<double>(b - a).count();
    };
    Clock::time_point at[4];
    ASSERT_TRUE(counts(2, at)) << u.seen();
    u.type("");  // Enter
    ASSERT_TRUE(u.waitFor("[Boot]: ", 5)) << u.seen();
    EXPECT_GT(seconds(at[0], at[1]), 0.7) << u.seen();
    // Stopped: the image does not start on its own.
    EXPECT_FALSE(u.waitFor("Starting the image", 3)) << u.seen();
    u.type("@");
    ASSERT_TRUE(u.waitFor("Starting the image, start type 0x2...")) << u.seen();
    ASSERT_TRUE(u.waitFor("login : ", 60)) << u.seen();
    logIn(u, "admin", "bridgefw");
    ASSERT_TRUE(u.waitFor("unit8 > ", 60)) << u.since();

    // After a reboot the count runs out in host seconds and the image starts.
    u.since();
    u.type("reboot");
    ASSERT_TRUE(u.waitFor("bridgefw boot ROM: board Unit, warm start", 60)) << u.since();
    ASSERT_TRUE(counts(0, at)) << u.since();
    for (int k = 1; k < 4; k++) {
        double gap = seconds(at[k - 1], at[k]);
        EXPECT_GT(gap, 0.7) << k << ": " << u.since();
        EXPECT_LT(gap, 3.0) << k << ": " << u.since();
    }
    EXPECT_TRUE(u.waitFor("Starting the image, start type 0x", 5)) << u.since();
    EXPECT_EQ(u.since().find("[Boot]: "), std::string::npos);
}

// A command given a number for a string, or no argument at all, gets an
// error and the session stays; a call that faults all the same is reported
// and the session goes on without a new login.
TEST(BootStart, ABadOrMissingArgumentLeavesTheSessionRunning) {
    bootunit::TempDir tmp;
    const std::string& dir = tmp.path;
    Unit u(bootunit::writeBoard(dir, kLine), dir + "/state");
    logIn(u, "admin", "bridgefw");
    ASSERT_TRUE(u.waitFor("vxTarget > ", 60)) << u.seen();
    const struct {
        const char* line;
        const char* said;
    } cases[] = {
        {"userAdd 5", "Usage: userAdd \"name\", \"password\""},
        {"userAdd \"newuser\", 5", "Usage: userAdd \"name\", \"password\""},
        {"userDelete \"admin\", 5", "Usage: userDelete \"name\", \"password\""},
        {"bootParamsShow", "Usage: bootParamsShow \"boot line\""},
        {"ls 5", "Usage: ls \"directory\""},
        {"iam 5", "Usage: iam \"user\", \"password\""},
        {"remCurIdSet \"ftpuser\", 5", "Usage: remCurIdSet \"user\", \"password\""},
        {"host 5", "Usage: host \"add\""},
        {"host \"add\", 5, \"10.1.1.1\"", "Usage: host \"add\""},
        {"host \"delete\", 7", "Usage: host \"add\""},
        {"route \"add\", \"default\", 5", "Usage: route \"add\""},
        {"route 5", "Usage: route \"add\""},
        {"cat \"//nvfs/nosuch\", 5", "Usage: cat \"file\""},
        {"lkup 5", "Usage: lkup \"substring\""},
        {"hostAdd 5, \"10.1.1.1\"", "value = -1"},
        {"hostGetByName 5", "value = -1"},
        {"routeAdd \"default\", 5", "value = -1"},
        {"netDevCreate 5, \"host\", 1", "value = -1"},
    };
    for (const auto& c : cases) {
        std::string out = u.command(c.line, "vxTarget > ");
        EXPECT_NE(out.find(c.said), std::string::npos) << c.line << ": " << out;
        EXPECT_EQ(out.find("E X C E P T I O N"), std::string::npos) << c.line << ": " << out;
    }
    u.since();
    u.type("strlen 5");
    ASSERT_TRUE(u.waitFor("Restarting Shell...")) << u.since();
    ASSERT_TRUE(u.waitFor("strlen: ended by an exception; check its arguments")) << u.since();
    ASSERT_TRUE(u.waitFor("vxTarget > ")) << u.since();
    EXPECT_EQ(u.since().find("login : "), std::string::npos);
    // The fault made the shell the default task: a bare td leaves it.
    std::string out = u.command("td", "vxTarget > ");
    EXPECT_NE(out.find("The shell cannot delete its own task."), std::string::npos) << out;
    out = u.command("userList", "vxTarget > ");
    EXPECT_NE(out.find("admin"), std::string::npos) << out;
    EXPECT_EQ(out.find("newuser"), std::string::npos) << out;
}

TEST(BootStart, FlagSkipsTheConsoleLogin) {
    bootunit::TempDir tmp;  // outlives the unit
    const std::string& dir = tmp.path;
    Unit u(bootunit::writeBoard(dir, std::string(kLine) + " f=0x20 tn=unit7"), dir + "/state");
    ASSERT_TRUE(u.waitFor("Done executing startup script")) << u.seen();
    ASSERT_TRUE(u.waitFor("unit7 > ")) << u.seen();
    EXPECT_EQ(u.seen().find("login : "), std::string::npos);
    std::string v = u.command("version", "unit7 > ");
    EXPECT_NE(v.find("VxWorks (for "), std::string::npos) << v;
}

}  // namespace
