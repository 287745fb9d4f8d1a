// The diagnostics module on a running unit: diagBoot restarts the unit in
// diagnostic mode, its start-up script loads the module, which announces
// itself, and the whole board test passes on a board with its SCSI
// channels cabled together in pairs, loop-back connectors on the Ethernet
// port and both Fibre Channel ports, and the memory board; on a board without
// the cable and the connectors the same test reports each fault. normalBoot returns to normal mode.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>

#include "boot_unit.h"

namespace {

using bootunit::ftp;
using bootunit::Unit;

const char kLine[] = "korEmac(0,0)host:vxWorks h=192.168.1.128 e=192.168.1.200 u=user pw=quiltbox f=0x20";
const char kPrompt[] = "vxTarget > ";

// faulty: a failed cell on the memory board (bit 4 of its word at 8 reads
// as 1) and a plug on Fibre Channel port 1 that damages one byte of what
// comes back.
std::string board(const std::string& dir, bool wired, bool faulty = false) {
    std::string path = bootunit::writeBoard(dir, kLine);
    std::ofstream b(path, std::ios::app);
    b << "[ethernet]\nloopback = " << (wired ? "true" : "false") << "\n";
    if (faulty) b << "[memory_board]\nstuck_at = 8\nstuck_bit = 4\nstuck_value = 1\n";
    const char* fns[][2] = {{"0.7.0", "isp2200"},    {"0.8.0", "isp2200"},   {"0.9.0", "pci-bridge"},
                            {"1.0.0", "sym53c896"},  {"1.0.1", "sym53c896"}, {"1.1.0", "sym53c896"},
                            {"1.1.1", "sym53c896"},  {"0.10.0", "iop-bridge"}, {"0.10.1", "iop-atu"}};
    for (auto& f : fns) {
        b << "[[pci]]\nat = \"" << f[0] << "\"\nkind = \"" << f[1] << "\"\n";
        if (wired && std::string(f[0]) == "1.0.1") b << "cable = \"scsi.0\"\n";
        if (wired && std::string(f[0]) == "1.1.1") b << "cable = \"scsi.2\"\n";
    }
    for (int p = 0; p < 2; p++) {
        b << "[[fc]]\nport = " << p << "\nloopback = " << (wired ? "true" : "false") << "\n";
        if (faulty && p == 0) b << "loopback_corrupt = 0x1234\n";
    }
    return path;
}

// Puts the module and its script, as shipped, on the unit.
void install(const std::string&) {
    ASSERT_EQ(ftp("--ftp-create-dirs -T " BF_SOURCE_DIR "/diag/diagvane.rc URL/ffs/mt/diagvane.rc"), 0);
    ASSERT_EQ(ftp("-T " BF_DIAG_MODULE " URL/ffs/mt/diagvane.o"), 0);
}

void intoDiagnostics(Unit& u) {
    u.since();
    u.type("diagBoot");
    ASSERT_TRUE(u.waitFor("Rebooting the system... \n")) << u.since();
    ASSERT_TRUE(u.waitFor("Executing startup script /ffs/mt/diagvane.rc ...")) << u.since();
    ASSERT_TRUE(u.waitFor("\n  Diagnostics Version 2.03\n", 60)) << u.since();
    ASSERT_NO_FATAL_FAILURE(bootunit::logInTo(u, "diagmode > "));
}

TEST(Diagnostics, WholeBoardTestInDiagnosticModeAndBack) {
    bootunit::TempDir tmp;
    const std::string& dir = tmp.path;
    Unit u(board(dir, true), dir + "/state");
    ASSERT_TRUE(u.waitFor(kPrompt, 60)) << u.seen();
    install(dir);
    intoDiagnostics(u);
    // The commands its help lists are there.
    for (const char* cmd : {"elTest", "fcSlotTest", "normalBoot", "scsiChannelTest"}) {
        std::string shown = u.command(std::string("&") + cmd, "diagmode > ");
        EXPECT_EQ(shown.find("undefined symbol"), std::string::npos) << shown;
    }

    std::string out = u.command("checkall", "diagmode > ", 120);
    EXPECT_NE(out.find("SCSI-1 -> SCSI-2 [##########] "), std::string::npos) << out;
    EXPECT_NE(out.find("SCSI-2 -> SCSI-1 [##########] "), std::string::npos) << out;
    EXPECT_NE(out.find("SCSI-3 -> SCSI-4 [##########] "), std::string::npos) << out;
    EXPECT_NE(out.find("Fibre Channel Port 1 returns PASSED\n"), std::string::npos) << out;
    EXPECT_NE(out.find("Fibre Channel Port 2 returns PASSED\n"), std::string::npos) << out;
    EXPECT_NE(out.find("Ethernet OK\n"), std::string::npos) << out;
    EXPECT_NE(out.find("\nDDF Test PASSED \n"), std::string::npos) << out;
    EXPECT_EQ(out.find("FAIL"), std::string::npos) << out;
    EXPECT_NE(out.find("value = 0 = 0x0"), std::string::npos) << out;

    u.since();
    u.type("normalBoot");
    ASSERT_TRUE(u.waitFor("Restoring backup bootline\n")) << u.since();
    ASSERT_TRUE(u.waitFor("Executing startup script //ffs/bnx.rc ...")) << u.since();
    ASSERT_TRUE(u.waitFor(kPrompt, 60)) << u.since();
    EXPECT_EQ(u.since().find("Diagnostics Version"), std::string::npos);
}

TEST(Diagnostics, BoardTestReportsAMissingCableAndConnector) {
    bootunit::TempDir tmp;
    const std::string& dir = tmp.path;
    Unit u(board(dir, false), dir + "/state");
    ASSERT_TRUE(u.waitFor(kPrompt, 60)) << u.seen();
    install(dir);
    intoDiagnostics(u);
    u.command("elTestTimeout = 10", "diagmode > ");
    std::string out = u.command("checkall", "diagmode > ", 120);
    EXPECT_NE(out.find("SCSI Initiator Error(s) - STO iUnk \n"), std::string::npos) << out;
    EXPECT_NE(out.find("FAILURE\n"), std::string::npos) << out;
    EXPECT_NE(out.find("Ethernet test reported 12 errors out of 12 iterations\n"), std::string::npos) << out;
    EXPECT_NE(out.find("Fibre Channel Port 1 returns FAILED\n"), std::string::npos) << out;
    EXPECT_NE(out.find("Fibre Channel Port 2 returns FAILED\n"), std::string::npos) << out;
    EXPECT_NE(out.find("\nDDF Test PASSED \n"), std::string::npos) << out;
    EXPECT_EQ(out.find("value = 0 = 0x0"), std::string::npos) << out;
    // Without their plugs both ports count a loop error on every set.
    std::string counts = u.command("fcTestShow 1", "diagmode > ");
    EXPECT_TRUE(std::regex_search(counts, std::regex(R"(  FC 1 : i (\d+)  e \1 crc 0  par 0  len 0  loop \d+  data 0)")))
        << counts;
    EXPECT_TRUE(std::regex_search(counts, std::regex(R"(  FC 2 : i (\d+)  e \1 crc 0  par 0  len 0  loop \d+  data 0)")))
        << counts;
}

// The memory test finds the failed cell in the third leaf's word and says
// where and which bit; the Fibre Channel port whose plug damages a byte
// fails, the damage counted as data mismatches and nothing else.
TEST(Diagnostics, BoardTestReportsAStuckBitAndDamagedLoopBackData) {
    bootunit::TempDir tmp;
    const std::string& dir = tmp.path;
    Unit u(board(dir, true, true), dir + "/state");
    ASSERT_TRUE(u.waitFor(kPrompt, 60)) << u.seen();
    install(dir);
    intoDiagnostics(u);
    std::string out = u.command("ddfTest", "diagmode > ", 60);
    // Walking one: every word written but the bit's own reads back with it.
    std::string walk = "\n==== Testing DDF board ====\n 0 Passed 1 Passed 2 ";
    for (int bit = 0; bit < 32; bit++) {
        if (bit == 4) continue;
        char line[64];
        snprintf(line, sizeof line, "  ** Wrote 0x%08x read 0x%08x **\n", 1u << bit, 1u << bit | 0x10);
        walk += line;
    }
    walk += "** Memory Test Bitwalk Error **\n   at 0x20000008  had bad bits 0x00000010\nFailed 3 Passed";
    EXPECT_NE(out.find(walk), std::string::npos) << out;
    const bool be = __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__;
    const std::string access = std::string(be ? "Error in byte-lane 3" : "Error in byte-lane 0") +
                               " w 0xa5 r 0x10 w 0x5a r 00\n" +
                               (be ? "Error in short-lane 1" : "Error in short-lane 0") +
                               " w 0xa5a5 r 0x0010 w 0x5a5a r 0000\n"
                               "Error in word-lane w 0xa5a5a5a5 r 0x00000010 w 0x5a5a5a5a r 00000000\n"
                               "** Simple Access Test Error **\n    " +
                               (be ? "byte 8 short 2 long 1" : "byte 1 short 1 long 1") + " failure\nFailed";
    EXPECT_NE(out.find(" 1 Passed 2 " + access + " 3 Passed 4 Passed 5 Passed 6 " + access + " 7 Passed"),
              std::string::npos)
        << out;
    EXPECT_EQ(out.find("Burst Address"), std::string::npos) << out;
    EXPECT_NE(out.find("\nDDF Test FAILED \n"), std::string::npos) << out;
    EXPECT_EQ(out.find("value = 0 = 0x0"), std::string::npos) << out;

    out = u.command("fcSlotTest 1", "diagmode > ", 60);
    EXPECT_NE(out.find("Fibre Channel Port 1 returns FAILED\n"), std::string::npos) << out;
    std::string counts = u.command("fcTestShow 1", "diagmode > ");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(counts, m, std::regex(R"(  FC 1 : i (\d+)  e \1 crc 0  par 0  len 0  loop 0  data (\d+))")))
        << counts;
    EXPECT_GT(std::stoul(m[1]), 0u);
    EXPECT_EQ(std::stoul(m[2]), 7 * std::stoul(m[1])) << "one mismatch in every pattern set";
}

}  // namespace
