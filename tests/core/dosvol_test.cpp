// The options file and the event log on /nvfs as a DOS volume: what the
// host's fsck.fat and mtools find on it after rewrites, a log that wrapped,
// and a new start on the same volume.
#include <gtest/gtest.h>

#include <string>

#include "core/byteOrder.h"
#include "core/cnf.h"
#include "core/csSrvc.h"
#include "core/loggerSrvc.h"
#include "nvfs.h"

namespace {

int store1(CnfProducer*, int, void*, int) { return 1; }

class DosNvfs : public nvfs::DosNvfsTest {
   protected:
    DosNvfs() : DosNvfsTest(200) {}
    void startAll() {
        CNFinit(nullptr);
        int r = -1;
        nvfs::stepped([&] { r = csSrvcInit(0, 0, 0, 0); });
        ASSERT_EQ(r, 0);
    }
    void stopAll() {
        nvfs::stepped([] { csSrvcShutDown(0); });
        CNFshut();
    }
    void set(int id, const std::string& v) {
        CnfProducer p = CNF_PRODUCER(12, 0);
        ASSERT_EQ(setCNF(&p, id, const_cast<char*>(v.data()), (int)v.size()), 0);
    }
};

TEST_F(DosNvfs, OptionsAndLogReadBackByTheHostsTools) {
    startAll();
    CnfProducer sys = CNF_PRODUCER(12, 0);
    ASSERT_EQ(CNFregister(nullptr, store1, nullptr, nullptr, &sys, "system"), 0);
    // Many rewrites, each through a temporary file that replaces the old one.
    for (int k = 0; k < 20; k++) set(k % 4, std::string((size_t)(10 + k), (char)('a' + k)));
    for (int k = 0; k < 30; k++) csLogMsg(0x000100C0, "event %d", k);
    nvfs::stepped([] { csSrvcWaitForEmptyEventQueue(); });
    stopAll();

    std::string img = image();
    int rc = 0;
    std::string out = run("fsck.fat -n -v '" + img + "'", &rc);
    EXPECT_EQ(rc, 0) << out;
    std::string want;
    for (int id = 0; id < 4; id++) {
        int k = 16 + id;
        want += "0:12:0 OP " + std::to_string(id) + " LEN " + std::to_string(10 + k) + "\n" +
                std::string((size_t)(10 + k), (char)('a' + k)) + "\n";
    }
    EXPECT_EQ(mcopy(img, "/config/Options.cnf", &rc), want);
    EXPECT_EQ(rc, 0);
    out = run("mdir -b -i '" + img + "' ::/config", &rc);
    EXPECT_EQ(out.find("tmp"), std::string::npos) << out;
    std::string log = mcopy(img, "/log/logfile", &rc);
    ASSERT_EQ(log.size(), 64u + 32 * 64) << rc;
    EXPECT_EQ(bfGetBe32(log.data()), LOGGER_MAGIC);
    EXPECT_EQ(bfGetBe32(log.data() + 4), 32u);
    EXPECT_EQ(bfGetBe32(log.data() + 8), 32u);
    EXPECT_EQ(std::string(log.data() + 64 + 31 * 64 + 16), "event 29");

    // A new start on the same volume finds both.
    startAll();
    CnfProducer p = CNF_PRODUCER(12, 0);
    char buf[64];
    int len = sizeof buf;
    EXPECT_EQ(CNFget(&p, 3, buf, &len), 29);
    EXPECT_EQ(loggerGetRecordCount(), 34);
    EXPECT_EQ(loggerSequenceNumberGet(), 2);
    stopAll();
}

TEST_F(DosNvfs, WrappedLogKeepsItsSizeAndTheVolumeStaysSound) {
    startAll();
    ASSERT_EQ(csChangeLogFile("/nvfs/log/small", 40), 0);
    for (int k = 0; k < 100; k++) {
        CsEventMessage m;
        csEvInit(&m, 0x000100C0, 12, 29);
        csEvWordSet(&m, 0, (UINT32)k);
        ASSERT_EQ(csPostEvent(&m), 0);
    }
    nvfs::stepped([] { csSrvcWaitForEmptyEventQueue(); });
    EXPECT_EQ(loggerGetRecordCount(), 40);
    CsEventMessage oldest;
    ASSERT_EQ(loggerGetChronologicalRecord(&oldest, 1, nullptr), 0);
    EXPECT_EQ(csEvWord(&oldest, 0), 60u);
    stopAll();
    std::string img = image();
    int rc = 0;
    std::string out = run("fsck.fat -n '" + img + "'", &rc);
    EXPECT_EQ(rc, 0) << out;
    std::string log = mcopy(img, "/log/small", &rc);
    EXPECT_EQ(log.size(), 64u + 40 * 64);
    EXPECT_EQ(bfGetBe32(log.data() + 12), 2u);  // wraps
}

}  // namespace
