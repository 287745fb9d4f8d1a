// A mirrored disk on the running router: two disks on the first SCSI bus
// become one virtual disk, the second is copied from the first, a
// SCSI-over-IP host writes and reads the virtual disk, and both disks'
// media then hold the same bytes; the disk comes back after a restart.
#include <gtest/gtest.h>

#include <string>

#include "mirror_unit.h"

namespace {

using bootunit::Unit;
using namespace mirrorunit;
using routerunit::hexOf;
using routerunit::soip;

constexpr int kBlocks = 20000;

// The virtual disk's router LUN once both members are online, else -1.
int mirrorLun(Unit& u) {
    Shown s = waitBothOnline(u);
    return s.online == 2 ? s.lun : -1;
}

// Waits for the disk handler to carry the router's own commands with the
// data of the command's buffer (the mirror's member commands and the
// copy's): until then the members' blocks do not move.
TEST(Mirror, TwoDisksBecomeOneWrittenByAHostAndHoldTheSameBytes) {
    bootunit::TempDir tmp;
    std::string board = mirrorunit::board(tmp.path, kBlocks);
    std::string state = tmp.path + "/state";
    std::string expect;
    {
        Unit u(board, state);
        routerunit::logIn(u);
        int a = waitLun(u, 1);
        ASSERT_GE(a, 0) << u.command("mapShowDevs", kPrompt);
        // Something on the first disk before it becomes the primary.
        std::string seed = tmp.path + "/seed.bin";
        std::string out;
        ASSERT_EQ(ktest::runHost("head -c 65536 /dev/urandom > " + seed, &out), 0);
        int rc = -1;
        out = soip(a, "write - < " + seed, &rc);
        ASSERT_EQ(rc, 0) << out;
        Mirror mr;
        create(u, &mr);
        if (HasFatalFailure()) return;
        int v = mr.v, b = mr.b;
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
        routerunit::logIn(u);
        EXPECT_EQ(v, mirrorLun(u)) << u.command("rpq", kPrompt);
    }
    // The board has ended: its media hold the same bytes.
    std::string m1 = ktest::slurp(state + "/mirror-1.img"), m2 = ktest::slurp(state + "/mirror-2.img");
    EXPECT_EQ(m1.size(), (size_t)kBlocks * 512);
    EXPECT_TRUE(m1 == m2);
    EXPECT_EQ(m1.substr(0, 65536), expect);
}

}  // namespace
