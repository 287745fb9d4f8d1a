// GNU tar and the default board's tape on the running router: an archive
// that tar writes through the SCSI-over-IP client, record by record, reads
// back from the tape byte for byte and unpacks to the same tree.
#include <gtest/gtest.h>

#include <unistd.h>

#include <initializer_list>
#include <string>
#include <vector>

#include "gateClient.h"
#include "router_unit.h"

namespace {

using namespace routerunit;

// The router LUN of the first bus's drive (id 4), -1 when none.
int firstBusTape(bootunit::Unit& u) {
    for (auto& [addr, devId] : mapped(u))
        if (std::get<1>(addr) == 4) return devId;
    return -1;
}

TEST(TapeTar, AnArchiveWrittenThroughTheRouterReadsBackIdentical) {
    bootunit::TempDir tmp;
    bootunit::Unit u(defaultBoard(tmp.path), tmp.path + "/state");
    logIn(u);
    int tape = firstBusTape(u);
    ASSERT_GE(tape, 0) << u.command("mapShowDevs", kPrompt);

    const std::string src = tmp.path + "/src", dst = tmp.path + "/dst";
    std::string out;
    ASSERT_EQ(ktest::runHost("mkdir -p " + src + "/sub " + dst + " && head -c 300000 /dev/urandom > " + src +
                                 "/random.bin && head -c 10240 /dev/urandom > " + src +
                                 "/sub/record.bin && echo tape > " + src + "/sub/note.txt && : > " + src +
                                 "/empty",
                             &out),
              0)
        << out;
    int rc = -1;
    soip(tape, "cdb 0 0 0 0 0 0", &rc);  // the nexus's first command takes its unit attention
    const std::string written = tmp.path + "/written.tar", back = tmp.path + "/back.tar";
    ASSERT_EQ(ktest::runHost("bash -o pipefail -c 'tar -C " + src + " -cf - . | tee " + written + " | " +
                                 soipCommand(tape, "tape-write -") + "'",
                             &out),
              0)
        << out;
    // The records tar wrote (its blocking is 10240 bytes), then the
    // filemark behind them.
    size_t records = ktest::slurp(written).size() / 10240;
    ASSERT_GT(records, 30u);
    out = soip(tape, "tape-read " + back + " 10240 " + std::to_string(records), &rc);
    ASSERT_EQ(rc, 0) << out;
    out = soip(tape, "cdb 8 2 0 28 0 0 -i 10240", &rc);
    EXPECT_NE(out.find("CHECK CONDITION"), std::string::npos) << out;
    EXPECT_EQ(ktest::runHost("cmp " + written + " " + back, &out), 0) << out;
    EXPECT_EQ(ktest::runHost("tar -C " + dst + " -xf " + back + " && diff -r " + src + " " + dst, &out), 0) << out;
}

}  // namespace

namespace {

using namespace routerunit;

std::string bytesFile(const std::string& path, std::initializer_list<int> bytes) {
    std::string s;
    for (int b : bytes) s += (char)b;
    ktest::writeFile(path, s);
    return path;
}

// A block length the drive refuses is not the one the router sizes the
// next fixed-block WRITE by: the 1024-byte record reads back as written,
// and the drive's file holds it, not its first half twice.
TEST(TapeTar, ARefusedBlockLengthLeavesTheRecordWhole) {
    bootunit::TempDir tmp;
    bootunit::Unit u(defaultBoard(tmp.path), tmp.path + "/state");
    logIn(u);
    int tape = firstBusTape(u);
    ASSERT_GE(tape, 0) << u.command("mapShowDevs", kPrompt);
    ASSERT_TRUE(ready(tape));
    int rc = -1;
    std::string out = soip(tape, "cdb 1 0 0 0 0 0", &rc);
    ASSERT_EQ(rc, 0) << out;
    const std::string fixed1k = bytesFile(tmp.path + "/sel1k", {0, 0, 0x10, 8, 0, 0, 0, 0, 0, 0, 4, 0});
    const std::string refused = bytesFile(tmp.path + "/sel512", {0, 0, 0x20, 8, 0, 0, 0, 0, 0, 0, 2, 0});
    const std::string variable = bytesFile(tmp.path + "/selvar", {0, 0, 0x10, 8, 0, 0, 0, 0, 0, 0, 0, 0});
    out = soip(tape, "cdb 15 10 0 0 c 0 -o " + fixed1k, &rc);
    ASSERT_EQ(rc, 0) << out;
    out = soip(tape, "cdb 15 10 0 0 c 0 -o " + refused, &rc);
    ASSERT_NE(rc, 0) << out;
    EXPECT_NE(out.find("CHECK CONDITION"), std::string::npos) << out;
    std::string record;
    for (int k = 0; k < 1024; k++) record += (char)(k < 512 ? k * 7 + 1 : k * 13 + 5);
    ktest::writeFile(tmp.path + "/record", record);
    out = soip(tape, "cdb a 1 0 0 1 0 -o " + tmp.path + "/record", &rc);
    ASSERT_EQ(rc, 0) << out;
    EXPECT_NE(out.find("data out 1024 bytes"), std::string::npos) << out;
    out = soip(tape, "cdb 15 10 0 0 c 0 -o " + variable, &rc);
    ASSERT_EQ(rc, 0) << out;
    out = soip(tape, "cdb 1 0 0 0 0 0", &rc);
    ASSERT_EQ(rc, 0) << out;
    out = soip(tape, "cdb 8 2 0 8 0 0 -i 2048", &rc);
    EXPECT_NE(out.find(hexOf(record)), std::string::npos) << out;
    EXPECT_NE(out.find("data in 1024 bytes"), std::string::npos) << out;
    const std::string image = ktest::slurp(tmp.path + "/state/tape-s0-4.img");
    EXPECT_NE(image.find(record), std::string::npos);
}


// A WRITE the drive carried out but whose connection it dropped before
// status, by letting the bus go or by resetting it: the router does not
// send it again. The host hears of the failure, and each record is on the
// tape once, followed by the next one.
TEST(TapeTar, AWriteTheBusDroppedReachesTheDriveOnce) {
    bootunit::TempDir tmp;
    bootunit::Unit u(gatedBoard(tmp.path), tmp.path + "/state");
    logIn(u);
    gate::Client g;
    ASSERT_TRUE(g.connect(gatePort())) << g.error();
    int tape = firstBusTape(u);
    ASSERT_GE(tape, 0) << u.command("mapShowDevs", kPrompt);
    ASSERT_TRUE(ready(tape));
    int rc = -1;
    const std::string variable = bytesFile(tmp.path + "/selvar", {0, 0, 0x10, 8, 0, 0, 0, 0, 0, 0, 0, 0});
    std::string out = soip(tape, "cdb 15 10 0 0 c 0 -o " + variable, &rc);
    ASSERT_EQ(rc, 0) << out;
    out = soip(tape, "cdb 1 0 0 0 0 0", &rc);
    ASSERT_EQ(rc, 0) << out;
    std::vector<std::string> records;
    for (const char* kind : {"drop", "dropreset"}) {
        std::string dropped, next;
        int seed = (int)records.size() + 1;
        for (int k = 0; k < 1024; k++) dropped += (char)(k * 11 + seed), next += (char)(k * 5 + 0x80 + seed);
        ktest::writeFile(tmp.path + "/dropped", dropped);
        ktest::writeFile(tmp.path + "/next", next);
        ASSERT_EQ(g.request(std::string("fault scsi.0 4 0 ") + kind + " 0x0a 1"), "OK");
        out = soip(tape, "cdb a 0 0 4 0 0 -o " + tmp.path + "/dropped", &rc);
        EXPECT_NE(rc, 0) << kind << "\n" << out;
        // After a reset the channel is scanned again and the drive reports
        // its unit attention first.
        bool up = false;
        for (int k = 0; k < 30 && !(up = ready(tape)); k++) sleep(1);
        ASSERT_TRUE(up) << kind;
        out = soip(tape, "cdb a 0 0 4 0 0 -o " + tmp.path + "/next", &rc);
        ASSERT_EQ(rc, 0) << kind << "\n" << out;
        records.push_back(dropped);
        records.push_back(next);
    }
    out = soip(tape, "cdb 1 0 0 0 0 0", &rc);
    ASSERT_EQ(rc, 0) << out;
    for (const std::string& record : records) {
        out = soip(tape, "cdb 8 0 0 8 0 0 -i 2048", &rc);
        EXPECT_NE(out.find(hexOf(record)), std::string::npos) << out;
        EXPECT_NE(out.find("data in 1024 bytes"), std::string::npos) << out;
    }
    const std::string image = ktest::slurp(tmp.path + "/state/tape-s0-4.img");
    size_t at = 0;
    for (const std::string& record : records) {
        size_t found = image.find(record, at);
        ASSERT_NE(found, std::string::npos);
        EXPECT_EQ(image.find(record, found + 1), std::string::npos);
        at = found + record.size();
    }
}

}  // namespace
