// The default board's SCSI devices on the running router: scanned at
// start-up, given router LUNs shown by mapShowDevs, reached by a SCSI-over-IP
// client (INQUIRY of each, blocks of the disk written and read back), and
// given the same router LUNs again after a restart.
#include <gtest/gtest.h>

#include <string>

#include "router_unit.h"

namespace {

using namespace routerunit;
using bootunit::Unit;

TEST(Devices, ScannedMappedServedAndKeptOverARestart) {
    bootunit::TempDir tmp;
    Unit u(defaultBoard(tmp.path), tmp.path + "/state");
    logIn(u);
    std::map<Address, int> devs = mapped(u);
    ASSERT_EQ(devs.size(), 4u) << u.command("mapShowDevs", kPrompt);
    // The two buses' devices: the disk and tape of the first, the library's
    // drive and changer on the second.
    int disk = -1;
    std::map<int, std::string> kinds;
    for (auto& [addr, devId] : devs) {
        std::string out = soip(devId, "cdb 12 0 0 0 24 0 -i 36");
        ASSERT_NE(out.find("data in 36 bytes"), std::string::npos) << out;
        std::istringstream in(out);
        int type = -1;
        in >> std::hex >> type;
        kinds[std::get<1>(addr)] = std::to_string(type);
        if (type == 0) disk = devId;
    }
    EXPECT_EQ(kinds[0], "0");
    EXPECT_EQ(kinds[4], "1");
    EXPECT_EQ(kinds[5], "1");
    EXPECT_EQ(kinds[6], "8");
    ASSERT_GE(disk, 0);
    EXPECT_NE(soip(disk, "cdb 12 0 0 0 24 0 -i 36").find("53 45 41 47 41 54 45"), std::string::npos);  // SEAGATE

    // Sixteen blocks written from a pipe and read back.
    std::string in = tmp.path + "/in.bin";
    int rc = -1;
    std::string out;
    ASSERT_EQ(ktest::runHost("head -c 8192 /dev/urandom > " + in, &out), 0);
    out = soip(disk, "write - < " + in, &rc);
    // The whole LUN is not written: the pipe ends after 8 KiB.
    EXPECT_EQ(rc, 0) << out;
    out = soip(disk, "cdb 28 0 0 0 0 0 0 0 10 0 -i 8192", &rc);
    EXPECT_EQ(rc, 0) << out;
    EXPECT_NE(out.find(hexOf(ktest::slurp(in))), std::string::npos) << out;

    // A restart gives every device the same router LUN.
    u.since();
    u.type("reboot");
    ASSERT_TRUE(u.waitFor("warm start", 60)) << u.since();
    logIn(u);
    EXPECT_EQ(mapped(u), devs);
}

// A host's write and read of one block more than 2 MiB reach the disk in
// pieces and come back whole; READ CAPACITY gives the disk's size.
TEST(Devices, ADiskTransferAboveTwoMiBComesBackWhole) {
    bootunit::TempDir tmp;
    Unit u(defaultBoard(tmp.path), tmp.path + "/state");
    logIn(u);
    std::map<Address, int> devs = mapped(u);
    ASSERT_EQ(devs.size(), 4u) << u.command("mapShowDevs", kPrompt);
    int disk = -1;
    for (auto& [addr, devId] : devs)
        if (std::get<1>(addr) == 0) disk = devId;
    ASSERT_GE(disk, 0);
    int rc = -1;
    std::string out = soip(disk, "cdb 25 0 0 0 0 0 0 0 0 0 -i 8", &rc);
    EXPECT_EQ(rc, 0) << out;
    EXPECT_NE(out.find("00 1f ff ff 00 00 02 00"), std::string::npos) << out;  // 2097152 blocks of 512

    const int bytes = 4097 * 512;
    std::string in = tmp.path + "/in.bin";
    ASSERT_EQ(ktest::runHost("head -c " + std::to_string(bytes) + " /dev/urandom > " + in, &out), 0);
    out = soip(disk, "cdb 2a 0 0 0 0 10 0 10 01 0 -o " + in, &rc);
    EXPECT_EQ(rc, 0) << out;
    EXPECT_NE(out.find("data out " + std::to_string(bytes) + " bytes"), std::string::npos) << out;
    out = soip(disk, "cdb 28 0 0 0 0 10 0 10 01 0 -i " + std::to_string(bytes), &rc);
    EXPECT_EQ(rc, 0) << out.substr(0, 400);
    EXPECT_NE(out.find("data in " + std::to_string(bytes) + " bytes"), std::string::npos) << out.substr(0, 400);
    EXPECT_TRUE(out.find(hexOf(ktest::slurp(in))) == 0) << out.substr(0, 400);
}

}  // namespace
