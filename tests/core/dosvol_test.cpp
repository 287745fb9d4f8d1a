// The options file and the event log on /nvfs as a DOS volume: what the
// host's fsck.fat and mtools find on it after rewrites, a log that wrapped,
// and a new start on the same volume.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <string.h>

#include <string>

#include "core/byteOrder.h"
#include "core/cnf.h"
#include "core/csSrvc.h"
#include "core/loggerSrvc.h"
#include "nvfs.h"
#include "pf/stdio.h"
#include "support/capture.h"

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
    // The whole ring is taken when the log is made.
    ASSERT_EQ(log.size(), 64u + 2047 * 64) << rc;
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

// Fills the volume with one file until a write fails; its size.
long fillVolume(const char* name) {
    int fd = pf_open(name, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) return -1;
    static char chunk[512];
    memset(chunk, 0x5A, sizeof chunk);
    long total = 0;
    while (pf_write(fd, chunk, sizeof chunk) == (ssize_t)sizeof chunk) total += (long)sizeof chunk;
    pf_close(fd);
    return total;
}

TEST_F(DosNvfs, AFullVolumeLosesNoRecordOfARingMadeBefore) {
    startAll();
    for (int k = 0; k < 3; k++) csLogMsg(0x000100C0, "before %d", k);
    nvfs::stepped([] { csSrvcWaitForEmptyEventQueue(); });
    int before = loggerGetRecordCount();
    ASSERT_GT(fillVolume("/nvfs/fill.bin"), 0);
    for (int k = 0; k < 100; k++) csLogMsg(0x000100C0, "after %d", k);
    nvfs::stepped([] { csSrvcWaitForEmptyEventQueue(); });
    EXPECT_EQ(loggerGetRecordCount(), before + 100);
    CsEventMessage last;
    ASSERT_EQ(loggerGetChronologicalRecord(&last, before + 100, nullptr), 0);
    EXPECT_STREQ(reinterpret_cast<char*>(last.data), "after 99");
    stopAll();
    int rc = 0;
    std::string out = run("fsck.fat -n '" + image() + "'", &rc);
    EXPECT_EQ(rc, 0) << out;
}

// A file whose header claims a ring far larger than the router makes gets
// no more room reserved than the router's own ring: the rest comes record
// by record, and the volume is not filled at start.
TEST_F(DosNvfs, AHugeRingInAFilesHeaderReservesOnlyTheRoutersOwn) {
    std::string hdr(64, '\0');
    bfPutBe32(&hdr[0], LOGGER_MAGIC);
    bfPutBe32(&hdr[16], 0x01000000);  // 16M slots: 1 GiB
    int fd = pf_open("/nvfs/log/logfile", O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(pf_write(fd, hdr.data(), hdr.size()), 64);
    pf_close(fd);
    std::string out = ktest::captured([&] { startAll(); });
    EXPECT_EQ(out.find("bytes of"), std::string::npos) << out;
    struct stat st;
    ASSERT_EQ(pf_stat("/nvfs/log/logfile", &st), 0);
    EXPECT_EQ(st.st_size, 64 + 64 * (long)LOGGER_DEFAULT_RECORDS);
    csLogMsg(0x000100C0, "kept");
    nvfs::stepped([] { csSrvcWaitForEmptyEventQueue(); });
    CsEventMessage rec;
    int n = loggerGetRecordCount();
    ASSERT_GT(n, 0);
    ASSERT_EQ(loggerGetChronologicalRecord(&rec, n, nullptr), 0);
    EXPECT_STREQ(reinterpret_cast<char*>(rec.data), "kept");
    stopAll();
}

TEST_F(DosNvfs, RecordsLostOnAFullVolumeAreCountedByTheNextOne) {
    // A log that grew record by record, as older firmware left it, on a
    // volume that is then filled: it has no room to grow.
    std::string hdr(64, '\0');
    bfPutBe32(&hdr[0], LOGGER_MAGIC);
    bfPutBe32(&hdr[16], 2047);
    int fd = pf_open("/nvfs/log/logfile", O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(pf_write(fd, hdr.data(), hdr.size()), 64);
    pf_close(fd);
    ASSERT_GT(fillVolume("/nvfs/fill.bin"), 0);
    startAll();
    for (int k = 0; k < 40; k++) csLogMsg(0x000100C0, "lost %d", k);
    nvfs::stepped([] { csSrvcWaitForEmptyEventQueue(); });
    // The start's two records and the forty; what the last cluster held.
    int held = loggerGetRecordCount();
    ASSERT_LT(held, 42);
    ASSERT_EQ(pf_remove("/nvfs/fill.bin"), 0);
    csLogMsg(0x000100C0, "back");
    nvfs::stepped([] { csSrvcWaitForEmptyEventQueue(); });
    ASSERT_EQ(loggerGetRecordCount(), held + 2);
    CsEventMessage rec;
    ASSERT_EQ(loggerGetChronologicalRecord(&rec, held + 1, nullptr), 0);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(rec.data)), std::to_string(42 - held) + " event records lost");
    ASSERT_EQ(loggerGetChronologicalRecord(&rec, held + 2, nullptr), 0);
    EXPECT_STREQ(reinterpret_cast<char*>(rec.data), "back");
    stopAll();
}

}  // namespace
