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
    // Each device's serial number once its start has read it.
    std::string shown = u.command("mapShowDevs", kPrompt);
    for (const char* sn : {"LS0A1234", "HUE0123456", "HUE0654321", "EX0000210"})
        EXPECT_NE(shown.find(std::string("    SN: ") + sn + "\n"), std::string::npos) << sn << ": " << shown;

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

// Two devices deleted and mapped again the other way round, then the map
// compressed: every device keeps a LUN a client reaches, and a block
// written to the disk's new LUN lands in the disk's image.
TEST(Devices, ACompressedMapKeepsEveryLunServed) {
    bootunit::TempDir tmp;
    Unit u(defaultBoard(tmp.path), tmp.path + "/state");
    logIn(u);
    std::map<Address, int> devs = mapped(u);
    ASSERT_EQ(devs.size(), 4u) << u.command("mapShowDevs", kPrompt);
    Address disk{-1, -1, -1}, drive{-1, -1, -1};
    for (auto& [addr, devId] : devs) {
        if (std::get<1>(addr) == 0) disk = addr;
        if (std::get<1>(addr) == 5) drive = addr;
    }
    ASSERT_GE(std::get<0>(disk), 0);
    ASSERT_GE(std::get<0>(drive), 0);
    auto at = [](const Address& a) {
        return std::to_string(std::get<0>(a)) + "," + std::to_string(std::get<1>(a)) + "," +
               std::to_string(std::get<2>(a));
    };
    u.command("enableCC", kPrompt);
    u.command("setBnxCCLun 0", kPrompt);
    u.command("h1 = mapDeleteScsiDev(" + at(drive) + ")", kPrompt);
    u.command("h2 = mapDeleteScsiDev(" + at(disk) + ")", kPrompt);
    u.command("mapScsiDev(" + at(disk) + ",0,0,h2)", kPrompt);
    u.command("mapScsiDev(" + at(drive) + ",0,0,h1)", kPrompt);
    u.since();
    u.type("mapCompressDatabase");
    ASSERT_TRUE(u.waitFor("compress the Device Map? (y or n) ")) << u.since();
    u.type("y");
    ASSERT_TRUE(u.waitFor("clear PVL Access Settings? (y or n) ")) << u.since();
    u.type("n");
    ASSERT_TRUE(u.waitFor(kPrompt)) << u.since();
    devs = scsiDevices(u);
    ASSERT_EQ(devs.size(), 4u);
    int diskLun = devs[disk];
    // Every LUN answers (a tape or changer may still owe a unit attention
    // or have no medium, but none is unknown to the service).
    for (auto& [addr, devId] : devs) {
        std::string tur = soip(devId, "cdb 00 00 00 00 00 00");
        EXPECT_EQ(tur.find("asc 25"), std::string::npos) << devId << "\n" << tur;
        EXPECT_NE(tur.find("status "), std::string::npos) << devId << "\n" << tur;
    }
    std::string blk = tmp.path + "/blk", out;
    ASSERT_EQ(ktest::runHost("head -c 512 /dev/urandom > " + blk, &out), 0);
    int rc = -1;
    out = soip(diskLun, "cdb 2a 00 00 00 00 10 00 00 01 00 -o " + blk, &rc);
    EXPECT_EQ(rc, 0) << out;
    // The block at byte 8192 of the disk's image is the one written.
    EXPECT_EQ(ktest::runHost("dd if=" + tmp.path + "/state/disk-s0-0.img bs=512 skip=16 count=1 2>/dev/null | cmp - " +
                                 blk,
                             &out),
              0)
        << out;
}

}  // namespace
