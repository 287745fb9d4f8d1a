// The board's host gate on the running router: a Fibre Channel host of the
// board description logs in and reaches the router's LUNs, a fault put
// into a disk reaches a SCSI-over-IP host, and the control LUN's identity
// page counts the board's channels.
#include <gtest/gtest.h>

#include <sstream>

#include "gateClient.h"
#include "router_unit.h"

namespace {

using namespace routerunit;

TEST(HostGate, AnFcHostLogsInAndAFaultReachesTheRoutersHosts) {
    bootunit::TempDir tmp;
    std::string board = gatedBoard(tmp.path);
    Unit u(board, tmp.path + "/state");
    logIn(u);
    auto devs = mapped(u);
    ASSERT_EQ(devs.size(), 4u) << u.since();

    gate::Client g;
    ASSERT_TRUE(g.connect(gatePort())) << g.error();
    EXPECT_EQ(g.request("bogus"), "ERR unknown request");
    int h = g.open("fc 1 0x200000E08B000001 0x210000E08B000001 0x010400");
    ASSERT_GT(h, 0) << g.error();
    EXPECT_EQ(g.request("login " + std::to_string(h)).rfind("OK", 0), 0u) << g.error();
    const uint8_t reportLuns[12] = {0xA0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0};
    gate::Result r;
    ASSERT_TRUE(g.command(h, 0, 0, "simple", "in", reportLuns, 12, nullptr, 256, &r)) << r.error;
    EXPECT_EQ(r.status, 0);
    ASSERT_GE(r.data.size(), 16u);
    const uint8_t inquiry[6] = {0x12, 0, 0, 0, 36, 0};
    ASSERT_TRUE(g.command(h, 0, 1, "simple", "in", inquiry, 6, nullptr, 36, &r)) << r.error;
    EXPECT_EQ(r.status, 0) << gate::hexOf(r.sense.data(), r.sense.size());
    EXPECT_EQ(r.data.size(), 36u);

    // A medium error on block 7 of the first SCSI disk: the SCSI-over-IP host
    // reading it gets CHECK CONDITION, MEDIUM ERROR; cleared, the read passes.
    int disk = -1;
    for (auto& [addr, devId] : devs)
        if (std::get<1>(addr) == 0) disk = devId;
    ASSERT_GE(disk, 0);
    EXPECT_EQ(g.request("fault scsi.0 0 0 medium 7"), "OK");
    int rc = 0;
    std::string out = soip(disk, "cdb 28 0 0 0 0 7 0 0 1 0 -i 512", &rc);
    EXPECT_NE(out.find("key 3 asc 11"), std::string::npos) << out;
    EXPECT_EQ(g.request("fault scsi.0 0 0 clear"), "OK");
    out = soip(disk, "cdb 28 0 0 0 0 7 0 0 1 0 -i 512", &rc);
    EXPECT_EQ(out.find("key 3"), std::string::npos) << out;
    EXPECT_EQ(g.request("fault scsi.0 9 0 clear"), "ERR no such unit");

    // The router identity page of the control LUN counts the channels
    // fitted: four SCSI initiator channels, no target channel, no SSA
    // adapter.
    std::string line = soipCommand(0, "cdb 1a 8 20 0 ff 0 -i 255");
    line.replace(line.find(" -L 0 "), 6, " -L cc ");
    out.clear();
    rc = ktest::runHost(line, &out);
    EXPECT_EQ(rc, 0) << out;
    std::string hex;
    std::istringstream words(out);
    for (std::string w; words >> w && w.size() == 2;) hex += w;
    ASSERT_GE(hex.size(), 2u * 20) << out;
    EXPECT_EQ(hex.substr(2 * 4, 4), "2016") << out;
    EXPECT_EQ(hex.substr(2 * 14, 12), "040003000100") << out;
}

// A rescan while the disk cannot tell its capacity (NOT READY on every READ
// CAPACITY) keeps it at its router LUN, one device, with 0 blocks; a rescan
// once it answers again reads the capacity back.
TEST(HostGate, ARescanWhileTheDiskCannotTellItsCapacityKeepsIt) {
    bootunit::TempDir tmp;
    std::string board = gatedBoard(tmp.path);
    Unit u(board, tmp.path + "/state");
    logIn(u);
    auto devs = mapped(u);
    ASSERT_EQ(devs.size(), 4u) << u.since();
    ASSERT_EQ(devs.count({4, 0, 0}), 1u);
    int disk = devs[{4, 0, 0}];
    // The start's rescan passes leave the devices they know alone: they end
    // first.
    u.command("scsiScanCount = 0", kPrompt);
    bool over = false;
    for (int k = 0; k < 50 && !over; k++) {
        over = u.command("INIT_RESCAN", kPrompt).find("value = 0 = 0x0") != std::string::npos;
        if (!over) sleep(1);
    }
    ASSERT_TRUE(over);
    auto disks = [&] {
        std::string out = u.command("scsintChanShow 4", kPrompt);
        size_t n = 0;
        for (size_t at = 0; (at = out.find("\n 0  0  SEAGATE", at)) != std::string::npos; at++) n++;
        return n;
    };
    ASSERT_EQ(disks(), 1u);

    gate::Client g;
    ASSERT_TRUE(g.connect(gatePort())) << g.error();
    ASSERT_EQ(g.request("fault scsi.0 0 0 check 2 0x04 0x01 0x25 1000000"), "OK");
    std::string out = u.command("scsiRescan 4", kPrompt, 120);
    EXPECT_NE(out.find("Disk capacity unknown (status 2), kept with 0 blocks"), std::string::npos) << out;
    EXPECT_EQ(out.find("Removed"), std::string::npos) << out;
    EXPECT_EQ(scsiDevices(u), devs);
    EXPECT_EQ(disks(), 1u);

    ASSERT_EQ(g.request("fault scsi.0 0 0 clear"), "OK");
    u.command("scsiRescan 4", kPrompt, 120);
    EXPECT_EQ(scsiDevices(u), devs);
    EXPECT_EQ(disks(), 1u);
    // The capacity is the disk's again: 2097152 blocks of 512 bytes.
    int rc = -1;
    out = soip(disk, "cdb 25 0 0 0 0 0 0 0 0 0 -i 8", &rc);
    EXPECT_EQ(rc, 0) << out;
    EXPECT_NE(out.find("00 1f ff ff 00 00 02 00"), std::string::npos) << out;
}

}  // namespace
