// The default board's SCSI devices on the running router: scanned at
// start-up, given router LUNs shown by mapShowDevs, reached by a SCSI-over-IP
// client (INQUIRY of each, blocks of the disk written and read back), and
// given the same router LUNs again after a restart.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <tuple>

#include "devices_unit.h"

namespace {

using namespace devunit;
using bootunit::Unit;

std::string hexOf(const std::string& bytes) {
    std::string s;
    char b[4];
    for (size_t k = 0; k < bytes.size(); k++) {
        snprintf(b, sizeof b, "%02x", (unsigned char)bytes[k]);
        s += b;
        s += (k % 16 == 15 || k + 1 == bytes.size()) ? "\n" : " ";
    }
    return s;
}

TEST(Devices, ScannedMappedServedAndKeptOverARestart) {
    bootunit::TempDir tmp;
    std::string board = defaultBoard(tmp.path);
    Unit u(board, tmp.path + "/state");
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

}  // namespace
