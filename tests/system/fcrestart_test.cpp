// A Fibre Channel port whose mode the operator changes and restarts, on the
// running router: the restart brings the port up in its new mode at once,
// without a retry, and a host on the other port writes the loop's disk
// through the router LUN the rescan gave it.
#include <gtest/gtest.h>

#include <fstream>

#include "gateClient.h"
#include "router_unit.h"

namespace {

using namespace routerunit;

// The router LUN of the loop's disk in mapShowDevs, or -1.
int loopDisk(Unit& u) {
    std::smatch m;
    std::string out = u.command("mapShowDevs", kPrompt);
    std::regex row(R"((\d{3}) +FCAL +\d{3} +\d{3} +\d{3} +21000004\.cf000001)");
    return std::regex_search(out, m, row) ? std::stoi(m[1]) : -1;
}

TEST(FcRestart, ANewPortModeTakesEffectAtTheOperatorsRestart) {
    bootunit::TempDir tmp;
    Unit u(gatedBoard(tmp.path), tmp.path + "/state");
    logIn(u);
    // Access control's file, so that FC hosts reach more than the control LUN.
    EXPECT_EQ(value(u.command("pvlFileCreate", kPrompt)), 0);
    u.since();
    u.type("reboot");
    ASSERT_TRUE(u.waitFor("warm start", 60)) << u.since();
    logIn(u);
    EXPECT_EQ(value(u.command("fcPortModeSet 1,3", kPrompt)), 0);
    u.since();
    u.type("fcRestart 1");
    ASSERT_TRUE(u.waitFor("Restart of FC Channel 1 succeeded", 20)) << u.since();
    EXPECT_EQ(u.since().find("Retry"), std::string::npos);
    u.command("fcRescan 1", kPrompt);
    int lun = -1;
    for (int k = 0; k < 30 && (lun = loopDisk(u)) < 0; k++) sleep(1);
    ASSERT_GE(lun, 0) << u.command("mapShowDevs", kPrompt);
    ASSERT_TRUE(ready(lun));  // served to hosts
    EXPECT_NE(u.command("fcNodeInfoShow 1", kPrompt).find("   4  : "), std::string::npos);

    // The fabric's host on port 2 writes the disk (access control off).
    u.command("pvlInactiveSet", kPrompt);
    gate::Client g;
    ASSERT_TRUE(g.connect(gatePort())) << g.error();
    int h = g.open("fc 1 0x200000E08B000001 0x210000E08B000001 0x010400");
    ASSERT_GT(h, 0) << g.error();
    ASSERT_EQ(g.request("login " + std::to_string(h)).rfind("OK", 0), 0u) << g.error();
    std::vector<uint8_t> data(4096);
    for (size_t k = 0; k < data.size(); k++) data[k] = (uint8_t)(k * 7 + 3);
    const uint8_t write10[10] = {0x2A, 0, 0, 0, 0, 0x10, 0, 0, 8, 0};  // 8 blocks at 16
    gate::Result r;
    for (int k = 0; k < 10; k++) {  // a unit attention first, or the LUN not yet in the host's view
        g.command(h, 0, lun, "simple", "out", write10, 10, data.data(), data.size(), &r);
        bool attention = r.ok && r.status == 2 && r.sense.size() > 12 && (r.sense[2] & 0x0F) == 6;
        bool notYet = r.ok && r.status == 2 && r.sense.size() > 12 && (r.sense[2] & 0x0F) == 5 && r.sense[12] == 0x25;
        if (!attention && !notYet) break;
        if (notYet) sleep(1);
    }
    EXPECT_EQ(r.status, 0) << r.error << gate::hexOf(r.sense.data(), r.sense.size());
    g.close();
    std::ifstream f(tmp.path + "/state/disk-f0-1.img", std::ios::binary);
    f.seekg(16 * 512);
    std::vector<uint8_t> back(data.size());
    f.read(reinterpret_cast<char*>(back.data()), (std::streamsize)back.size());
    EXPECT_TRUE(back == data);

    // And back to the target mode alone: no initiator restart is tried.
    EXPECT_EQ(value(u.command("fcPortModeSet 1,1", kPrompt)), 0);
    u.since();
    u.type("fcRestart 1");
    ASSERT_TRUE(u.waitFor("Restart of FC Channel 1 succeeded", 20)) << u.since();
    std::string log = u.since();
    EXPECT_EQ(log.find("initiator restart failed"), std::string::npos) << log;
    EXPECT_EQ(log.find("Retry"), std::string::npos) << log;
}

}  // namespace
