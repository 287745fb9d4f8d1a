// Fibre Channel devices behind the running router's ports: discovered and
// mapped, served to a SCSI-over-IP host and to a Fibre Channel host on the
// other port, a disk on both ports one multipath router LUN that fails
// over when a loop goes down, a removed device's router LUN kept for its
// return, and the ports' world-wide names from the vital product data, the
// node-name mode and an operator's override.
#include <gtest/gtest.h>

#include "gateClient.h"
#include "router_unit.h"

namespace {

using namespace routerunit;

// The second port of the first FC disk, behind port 2's fabric: the same
// medium and serial number, so the router sees one disk on two ports.
const char kSecondPort[] = R"(
[[fc_device]]
port = 1
id = 3
node_name = 0x20000004CF000001
port_name = 0x22000004CF000001
port_id = 0x010500

[[unit]]
bus = "fc.1"
id = 3
kind = "disk"
file = "disk-f0-1.img"
blocks = 2097152
vendor = "SEAGATE"
product = "ST318451FC"
revision = "0003"
serial = "3CC0F001"
ansi = 3
cmdque = true
)";

// The FCAL rows of mapShowDevs: router LUN by the device's UID.
std::map<std::string, int> fcDevices(Unit& u) {
    std::map<std::string, int> devs;
    std::string out = u.command("mapShowDevs", kPrompt);
    std::regex row(R"((\d{3}) +FCAL +\d{3} +\d{3} +\d{3} +([0-9a-f]{8}\.[0-9a-f]{8}))");
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) {
        std::smatch m;
        if (std::regex_search(line, m, row)) devs[m[2]] = std::stoi(m[1]);
    }
    return devs;
}

std::map<std::string, int> fcMapped(Unit& u, size_t n) {
    std::map<std::string, int> devs;
    for (int k = 0; k < 60 && (devs = fcDevices(u)).size() < n; k++) sleep(1);
    return devs;
}

// A read by an FC host; a unit attention (the host's first command after
// the router's start) is answered by sending the command again.
gate::Result fcCommand(gate::Client& g, int h, int lun, const uint8_t* cdb, size_t len) {
    gate::Result r;
    for (int k = 0; k < 3; k++) {
        g.command(h, 0, lun, "simple", "in", cdb, 10, nullptr, len, &r);
        if (!(r.ok && r.status == 2 && r.sense.size() > 2 && (r.sense[2] & 0x0F) == 6)) break;
    }
    return r;
}

TEST(FcDevices, ServedToHostsFailedOverAndKeptAcrossRemoval) {
    bootunit::TempDir tmp;
    std::string board = gatedBoard(tmp.path);
    std::ofstream(board, std::ios::app) << kSecondPort;
    Unit u(board, tmp.path + "/state");
    logIn(u);
    // Both ports target and initiator with the fabric scan, automatic
    // multipath, from the next start.
    for (int port : {1, 2})
        EXPECT_EQ(value(u.command("fcPortModeSet " + std::to_string(port) + ",19", kPrompt)), 0);
    u.command("mapMultipathSet 2", kPrompt);
    // Access control's file, so that FC hosts reach more than the control LUN.
    EXPECT_EQ(value(u.command("pvlFileCreate", kPrompt)), 0);
    u.since();
    u.type("reboot");
    ASSERT_TRUE(u.waitFor("warm start", 60)) << u.since();
    logIn(u);
    std::map<std::string, int> devs = fcMapped(u, 2);
    std::string shown = u.command("mapShowDevs", kPrompt);
    ASSERT_EQ(devs.size(), 2u) << shown;
    int dual = devs["21000004.cf000001"], single = devs["21000004.cf000002"];
    ASSERT_TRUE(ready(dual));
    ASSERT_TRUE(ready(single));

    // A SCSI-over-IP host writes both disks and reads them back.
    std::string out;
    int rc = -1;
    std::string a = tmp.path + "/a.bin", b = tmp.path + "/b.bin";
    ASSERT_EQ(ktest::runHost("head -c 65536 /dev/urandom > " + a + " && head -c 65536 /dev/urandom > " + b, &out), 0);
    for (auto [lun, file] : {std::pair{dual, a}, std::pair{single, b}}) {
        out = soip(lun, "cdb 2a 0 0 0 0 0 0 0 80 0 -o " + file, &rc);
        ASSERT_EQ(rc, 0) << out;
        out = soip(lun, "cdb 28 0 0 0 0 0 0 0 80 0 -i 65536", &rc);
        ASSERT_EQ(rc, 0) << out;
        EXPECT_NE(out.find(hexOf(ktest::slurp(file))), std::string::npos) << lun;
    }

    // The FC host on port 2 reads the same bytes (access control off: every
    // host reaches every LUN).
    u.command("pvlInactiveSet", kPrompt);
    gate::Client g;
    ASSERT_TRUE(g.connect(gatePort())) << g.error();
    // The description's host on port 2 reaches the disk behind port 1; a
    // host on port 1's loop reaches the one behind port 2.
    int h2 = g.open("fc 1 0x200000E08B000001 0x210000E08B000001 0x010400");
    int h1 = g.open("fc 0 0x200000E08B000011 0x210000E08B000011 0xE8");
    ASSERT_GT(h1, 0) << g.error();
    ASSERT_GT(h2, 0) << g.error();
    for (int h : {h1, h2}) ASSERT_EQ(g.request("login " + std::to_string(h)).rfind("OK", 0), 0u) << g.error();
    const uint8_t read10[10] = {0x28, 0, 0, 0, 0, 0, 0, 0, 0x80, 0};
    for (auto [h, lun, file] : {std::tuple{h2, dual, a}, std::tuple{h1, single, b}}) {
        gate::Result r = fcCommand(g, h, lun, read10, 65536);
        EXPECT_EQ(r.status, 0) << lun << ": " << r.error << gate::hexOf(r.sense.data(), r.sense.size());
        EXPECT_TRUE(std::string(r.data.begin(), r.data.end()) == ktest::slurp(file)) << lun;
    }

    // Port 1's loop goes down: the disk on both ports answers through port
    // 2 under the same router LUN; the loop back, it has both paths again.
    EXPECT_EQ(g.request("fclink 0 down"), "OK");
    sleep(2);
    out = soip(dual, "cdb 28 0 0 0 0 0 0 0 80 0 -i 65536", &rc);
    EXPECT_EQ(rc, 0) << out;
    EXPECT_NE(out.find(hexOf(ktest::slurp(a))), std::string::npos);
    EXPECT_EQ(fcDevices(u)["21000004.cf000001"], dual);
    EXPECT_EQ(g.request("fclink 0 up"), "OK");
    sleep(2);
    out = soip(dual, "cdb 28 0 0 0 0 0 0 0 80 0 -i 65536", &rc);
    EXPECT_EQ(rc, 0) << out;

    // The disk behind port 2 leaves the fabric and comes back: its router
    // LUN is kept.
    EXPECT_EQ(g.request("fcdev remove 1 2"), "OK");
    std::map<std::string, int> now;
    for (int k = 0; k < 30 && (now = fcDevices(u)).count("21000004.cf000002"); k++) sleep(1);
    EXPECT_EQ(now.count("21000004.cf000002"), 0u) << u.command("mapShowDevs", kPrompt);
    EXPECT_EQ(g.request("fcdev add 1 2 0x20000004CF000002 0x21000004CF000002 0x010300"), "OK");
    for (int k = 0; k < 30 && !(now = fcDevices(u)).count("21000004.cf000002"); k++) sleep(1);
    EXPECT_EQ(now["21000004.cf000002"], single) << u.command("mapShowDevs", kPrompt);
    EXPECT_TRUE(ready(single));
    out = soip(single, "cdb 28 0 0 0 0 0 0 0 80 0 -i 65536", &rc);
    EXPECT_NE(out.find(hexOf(ktest::slurp(b))), std::string::npos);

    // The ports' names: one node name made from the board's vital product
    // data (the router's own UID), a port name per port; in node-name mode
    // 1, after a restart, a node name per port.
    std::smatch m;
    ASSERT_TRUE(std::regex_search(shown, m, std::regex(R"(000 +BNX +127 +127 +127 +([0-9a-f]{4})([0-9a-f]{4})\.([0-9a-f]{8}))")))
        << shown;
    std::string vpdHi = m[2], vpdLo = m[3];
    std::string node = "0x1000" + vpdHi + vpdLo;
    EXPECT_EQ(g.request("fcport 0"), "OK " + node + " 0x2001" + vpdHi + vpdLo);
    EXPECT_EQ(g.request("fcport 1"), "OK " + node + " 0x2002" + vpdHi + vpdLo);
    EXPECT_NE(u.command("fcNodeNameShow", kPrompt).find("FC Node WWN: 1000" + vpdHi + "." + vpdLo), std::string::npos);
    EXPECT_NE(u.command("sysNodeNameModeSet 1", kPrompt).find("Please REBOOT the box to activate your new mode"),
              std::string::npos);
    g.close();
    u.since();
    u.type("reboot");
    ASSERT_TRUE(u.waitFor("warm start", 60)) << u.since();
    logIn(u);
    fcMapped(u, 2);
    ASSERT_TRUE(g.connect(gatePort())) << g.error();
    EXPECT_EQ(g.request("fcport 0"), "OK 0x2009" + vpdHi + vpdLo + " 0x2001" + vpdHi + vpdLo);
    EXPECT_EQ(g.request("fcport 1"), "OK 0x200a" + vpdHi + vpdLo + " 0x2002" + vpdHi + vpdLo);
    out = u.command("fcNodeNameShow", kPrompt);
    EXPECT_NE(out.find("    FC 1, Node WWN: 2009" + vpdHi + "." + vpdLo), std::string::npos) << out;
    EXPECT_NE(out.find("    FC 2, Node WWN: 200a" + vpdHi + "." + vpdLo), std::string::npos) << out;

    // An operator's override of port 1's names, confirmed with the pass
    // phrase (not echoed); the router restarts with them.
    g.close();
    u.since();
    u.type("wwnPortSet 1");
    for (auto [prompt, answer] : {std::pair{"(enter yes to continue) : ", "yes"},
                                  std::pair{"Enter the new Node WWN (or q to quit) : ", "20:00:00:E0:8B:AA:00:01"},
                                  std::pair{"Enter the new Port WWN (or q to quit) : ", "21:00:00:E0:8B:AA:00:01"},
                                  std::pair{"Enter the pass phrase : ", "RelabelNode"}}) {
        ASSERT_TRUE(u.waitFor(prompt)) << u.since();
        u.type(answer);
    }
    ASSERT_TRUE(u.waitFor("warm start", 60)) << u.since();
    EXPECT_EQ(u.since().find("RelabelNode"), std::string::npos);
    logIn(u);
    fcMapped(u, 2);
    ASSERT_TRUE(g.connect(gatePort())) << g.error();
    EXPECT_EQ(g.request("fcport 0"), "OK 0x200000e08baa0001 0x210000e08baa0001");
    EXPECT_EQ(g.request("fcport 1"), "OK 0x200a" + vpdHi + vpdLo + " 0x2002" + vpdHi + vpdLo);
}

}  // namespace
