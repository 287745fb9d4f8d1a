// GNU tar and the default board's tape on the running router: an archive
// that tar writes through the SCSI-over-IP client, record by record, reads
// back from the tape byte for byte and unpacks to the same tree.
#include <gtest/gtest.h>

#include <string>

#include "router_unit.h"

namespace {

using namespace routerunit;

TEST(TapeTar, AnArchiveWrittenThroughTheRouterReadsBackIdentical) {
    bootunit::TempDir tmp;
    bootunit::Unit u(defaultBoard(tmp.path), tmp.path + "/state");
    logIn(u);
    std::map<Address, int> devs = mapped(u);
    int tape = -1;
    for (auto& [addr, devId] : devs)
        if (std::get<1>(addr) == 4) tape = devId;  // the first bus's drive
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
