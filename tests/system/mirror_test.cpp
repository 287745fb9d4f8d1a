// A mirrored disk on the running router: two disks on the first SCSI bus
// become one virtual disk, the second is copied from the first, a
// SCSI-over-IP host writes and reads the virtual disk, and both disks'
// media then hold the same bytes; the disk comes back after a restart.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <string>

#include "boot_unit.h"

namespace {

using bootunit::Unit;

const char kPrompt[] = "vxTarget > ";
constexpr int kBlocks = 20000;

void logIn(Unit& u) {
    ASSERT_TRUE(u.waitFor("login : ", 60)) << u.since();
    u.skipPast("login : ");
    u.type("admin");
    ASSERT_TRUE(u.waitFor("Password: ")) << u.since();
    u.skipPast("Password: ");
    u.type("bridgefw");
    ASSERT_TRUE(u.waitFor(kPrompt)) << u.since();
}

// Router LUN of the SCSI device with this id (ids 1 and 2 are on one bus
// only); -1 when not mapped.
int lunOf(Unit& u, int id) {
    std::string out = u.command("mapShowDevs", kPrompt);
    std::smatch m;
    std::regex row("(\\d{3}) +SCSI +\\d{3} +00" + std::to_string(id) + " +000 ");
    return std::regex_search(out, m, row) ? std::stoi(m[1]) : -1;
}

int waitLun(Unit& u, int id) {
    int lun = -1;
    for (int k = 0; k < 60 && (lun = lunOf(u, id)) < 0; k++) sleep(1);
    return lun;
}

// The value a shell call returned.
int value(const std::string& out) {
    std::smatch m;
    return std::regex_search(out, m, std::regex("value = (-?\\d+)")) ? std::stoi(m[1]) : -99;
}

std::string soip(int lun, const std::string& args, int* rc = nullptr) {
#ifdef BF_EXEC_EMULATOR
    std::string tool = BF_EXEC_EMULATOR " tools/bf-soip";
#else
    std::string tool = "tools/bf-soip";
#endif
    std::string out;
    int r = ktest::runHost(tool + " -p " + std::to_string(52787 + bootunit::portOffset()) + " -L " +
                               std::to_string(lun) + " " + args,
                           &out);
    if (rc != nullptr) *rc = r;
    return out;
}

// The virtual disk's router LUN once both members are online, else -1.
int mirrorLun(Unit& u) {
    for (int k = 0; k < 90; k++) {
        std::string out = u.command("rpq", kPrompt);
        std::smatch m;
        if (std::regex_search(out, m, std::regex("RPQ  1: LUN +(\\d+),")) &&
            out.find(": 2 Members, 2 Online") != std::string::npos)
            return std::stoi(m[1]);
        sleep(1);
    }
    return -1;
}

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

// Waits for the disk handler to carry the router's own commands with the
// data of the command's buffer (the mirror's member commands and the
// copy's): until then the members' blocks do not move.
TEST(Mirror, TwoDisksBecomeOneWrittenByAHostAndHoldTheSameBytes) {
    bootunit::TempDir tmp;
    std::string board = tmp.path + "/board.toml";
    {
        std::string text = ktest::slurp(std::string(BF_TOOLS_DIR) + "/../hw/boards/default.toml");
        size_t at = text.find("countdown = 3");
        ASSERT_NE(at, std::string::npos);
        text.replace(at, 13, "countdown = 0");
        for (int id : {1, 2})
            text += "\n[[unit]]\nbus = \"scsi.0\"\nid = " + std::to_string(id) +
                    "\nkind = \"disk\"\nfile = \"mirror-" + std::to_string(id) + ".img\"\nblocks = " +
                    std::to_string(kBlocks) + "\nvendor = \"SEAGATE\"\nproduct = \"ST39102LW\"\nrevision = \"0004\"\n" +
                    "serial = \"LSM" + std::to_string(id) + "\"\nansi = 2\ncmdque = true\n";
        std::ofstream(board) << text;
    }
    std::string state = tmp.path + "/state";
    std::string expect;
    {
        Unit u(board, state);
        logIn(u);
        int a = waitLun(u, 1), b = waitLun(u, 2);
        ASSERT_GE(a, 0) << u.command("mapShowDevs", kPrompt);
        ASSERT_GE(b, 0);
        // Something on the first disk before it becomes the primary.
        std::string seed = tmp.path + "/seed.bin";
        std::string out;
        ASSERT_EQ(ktest::runHost("head -c 65536 /dev/urandom > " + seed, &out), 0);
        int rc = -1;
        out = soip(a, "write - < " + seed, &rc);
        ASSERT_EQ(rc, 0) << out;

        // The feature starts with its file: created, then a restart.
        if (u.command("rpqCreate 0,0," + std::to_string(a), kPrompt).find("RPQ Not Initialized") != std::string::npos) {
            u.command("rpqFileCreate", kPrompt);
            u.since();
            u.type("reboot");
            ASSERT_TRUE(u.waitFor("warm start", 60)) << u.since();
            logIn(u);
            ASSERT_GE(waitLun(u, 2), 0);
            // The feature starts once the scans have ended.
            for (int k = 0; k < 60 && (out = u.command("rpqCreate 0,0," + std::to_string(a), kPrompt))
                                              .find("RPQ Not Initialized") != std::string::npos;
                 k++)
                sleep(1);
            ASSERT_EQ(1, value(out)) << out;
        }
        ASSERT_EQ(0, value(u.command("rpqMemberAdd 1," + std::to_string(b) + ",0,0", kPrompt)));
        ASSERT_EQ(0, value(u.command("rpqMemberResume 1,2", kPrompt)));
        int v = mirrorLun(u);
        ASSERT_GE(v, 0) << u.command("rpq", kPrompt);

        // A host writes the virtual disk and reads it back.
        std::string data = tmp.path + "/data.bin";
        ASSERT_EQ(ktest::runHost("head -c 8192 /dev/urandom > " + data, &out), 0);
        out = soip(v, "write - < " + data, &rc);
        ASSERT_EQ(rc, 0) << out;
        out = soip(v, "cdb 35 0 0 0 0 0 0 0 0 0", &rc);  // SYNCHRONIZE CACHE
        EXPECT_EQ(rc, 0) << out;
        // Both members answer with what the host wrote; the client writes
        // in 64 KiB steps, the last one padded with zeros.
        expect = ktest::slurp(data) + std::string(65536 - 8192, '\0');
        std::string hexExpect = hexOf(expect);
        for (int lun : {v, a, b}) {
            out = soip(lun, "cdb 28 0 0 0 0 0 0 0 80 0 -i 65536", &rc);
            EXPECT_EQ(rc, 0) << out;
            EXPECT_NE(out.find(hexExpect), std::string::npos) << lun << "\n" << out.substr(0, 400);
        }

        // The mirror comes back after a restart.
        u.since();
        u.type("reboot");
        ASSERT_TRUE(u.waitFor("warm start", 60)) << u.since();
        logIn(u);
        EXPECT_EQ(v, mirrorLun(u)) << u.command("rpq", kPrompt);
    }
    // The board has ended: its media hold the same bytes.
    std::string m1 = ktest::slurp(state + "/mirror-1.img"), m2 = ktest::slurp(state + "/mirror-2.img");
    EXPECT_EQ(m1.size(), (size_t)kBlocks * 512);
    EXPECT_TRUE(m1 == m2);
    EXPECT_EQ(m1.substr(0, 65536), expect);
}

}  // namespace
