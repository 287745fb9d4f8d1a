// Event log: the header after each record, wrap and the near-full trap, read
// back by chronological number, survival across a restart, the dumps, files
// that are not logs, and the options of the log.
#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include "core/byteOrder.h"
#include "core/cnf.h"
#include "core/loggerSrvc.h"
#include "nvfs.h"

// The SNMP agent's trap request, observed.
namespace {
// The codes of the traps requested so far, in order. The stub below adds to it, and SetUp empties
// it so that no test sees another's traps.
std::vector<int> traps;
}
// Stands in for the agent's function under the same C linkage, so the logger's calls land here.
extern "C" int snmpTrapRequest(int code, CsEventMessage*) {
    traps.push_back(code);
    return 0;
}

namespace {

// The log's path below the host directory of the volume; the logger knows the same file as
// /nvfs/log/logfile.
const char kLog[] = "log/logfile";

// The tag in data word 0 tells records apart, whatever slot or sequence number the logger gives
// them.
CsEventMessage record(int code, UINT32 tag) {
    CsEventMessage m;
    csEvInit(&m, 0x00010070, 9, code);
    csEvWordSet(&m, 0, tag);
    return m;
}

// Runs the logger on a volume whose files the tests can also read and replace from the host. Tests
// call loggerSrvcInit themselves, since many need a file or an option in place first.
class Logger : public nvfs::NvfsTest {
   protected:
    void SetUp() override {
        NvfsTest::SetUp();
        traps.clear();
        CNFinit(nullptr);
    }
    void TearDown() override {
        // The log is shut down before the base fixture ends. Some tests have already done so,
        // hence a second shutdown must do no harm.
        loggerSrvcShutDown();
        NvfsTest::TearDown();
    }
    // The log started once with a capacity option for the next start.
    void startWithCapacity(int n) {
        // The capacity option counts only when a log is made, because an existing file keeps the
        // capacity in its header. So the logger is started to store the option, shut down, its
        // file removed, and started again.
        ASSERT_EQ(loggerSrvcInit(), 0);
        ASSERT_EQ(loggerMaxRecordsSet(n), 0);
        loggerSrvcShutDown();
        ::unlink(host(kLog).c_str());
        ASSERT_EQ(loggerSrvcInit(), 0);
    }
    // Writes n records tagged from first on.
    void write(int n, UINT32 first = 1, int code = 31) {
        // A failed ASSERT leaves only this helper, not the calling test.
        for (int k = 0; k < n; k++) {
            CsEventMessage m = record(code, first + (UINT32)k);
            ASSERT_EQ(loggerWriteNextRecord(&m), 0);
        }
    }
    // Header word n as stored in the file.
    UINT32 hdr(int n) {
        // Reads the file afresh, so the tests see what has reached the volume and not the logger's
        // memory. Words 0 to 4 are magic, count, next slot, wraps and capacity. A file too short
        // for a header gives 0xFFFFFFFF.
        std::string f = get(kLog);
        return f.size() >= 64 ? bfGetBe32(f.data() + 4 * n) : 0xFFFFFFFF;
    }
    // The tags of all records from the oldest to the newest, read in one call; record numbers
    // start at 1.
    std::vector<UINT32> tagsInOrder() {
        int count = loggerGetRecordCount();
        std::vector<CsEventMessage> recs((size_t)count);
        int got = 0;
        EXPECT_EQ(loggerGetRecords(1, count, recs.data(), &got), 0);
        EXPECT_EQ(got, count);
        std::vector<UINT32> tags;
        for (auto& r : recs) tags.push_back(csEvWord(&r, 0));
        return tags;
    }
    // A 64-byte header with five big-endian words in front and zeros behind, for files the logger
    // did not write itself.
    std::string header(UINT32 magic, UINT32 count, UINT32 next, UINT32 wraps, UINT32 cap) {
        std::string h(64, '\0');
        bfPutBe32(&h[0], magic);
        bfPutBe32(&h[4], count);
        bfPutBe32(&h[8], next);
        bfPutBe32(&h[12], wraps);
        bfPutBe32(&h[16], cap);
        return h;
    }
};

TEST_F(Logger, NewLogHeaderAfterTheFirstRecord) {
    ASSERT_EQ(loggerSrvcInit(), 0);
    // 64 bytes of header and 2047 slots of 64 bytes: 2048 * 64 = 131072.
    EXPECT_EQ(get(kLog).size(), 131072u);  // the whole ring, taken at once
    EXPECT_EQ(hdr(0), LOGGER_MAGIC);
    EXPECT_EQ(hdr(4), 2047u);
    write(1);
    EXPECT_EQ(hdr(1), 1u);  // count
    EXPECT_EQ(hdr(2), 1u);  // next slot
    EXPECT_EQ(hdr(3), 0u);  // wraps
    std::string f = get(kLog);
    ASSERT_EQ(f.size(), 131072u);
    // Slot 0 begins right behind the header, at byte 64.
    EXPECT_EQ(bfGetBe32(f.data() + 64 + 12), 1u);  // sequence number of slot 0
    EXPECT_EQ(bfGetBe16(f.data() + 64 + 8), 9);    // its class, big-endian
    EXPECT_EQ(loggerSequenceNumberGet(), 1);
    // Default name and capacity of the full ring: 131072 bytes.
    char name[128];
    EXPECT_EQ(loggerFileNameGet(name, sizeof name), 0);
    EXPECT_STREQ(name, "/nvfs/log/logfile");
    // A buffer too small gets as much as fits, 4 characters and the zero, and the call fails.
    EXPECT_EQ(loggerFileNameGet(name, 5), -1);
    EXPECT_STREQ(name, "/nvf");
}

TEST_F(Logger, WrapTrapAndChronologicalOrder) {
    startWithCapacity(15);
    EXPECT_EQ(loggerMaxRecordsGet(), 15);
    write(4);
    EXPECT_TRUE(traps.empty());
    // With 15 slots this is record 15 - 10 = 5. Four records had to leave the trap list empty, and
    // this one adds a single entry.
    write(1, 5);  // the (capacity - 10)th record of the pass
    EXPECT_EQ(traps, std::vector<int>{150});
    // Tags 6 to 15 fill the ring. The next slot returns to 0 and the wrap is counted at once, not
    // when slot 0 is overwritten.
    write(10, 6);  // up to the last slot: the ring wraps
    EXPECT_EQ(hdr(2), 0u);
    EXPECT_EQ(hdr(3), 1u);
    EXPECT_EQ(hdr(1), 15u);
    EXPECT_EQ(traps.size(), 1u);
    // Tags 16 and 17 go into slots 0 and 1 in place of 1 and 2, so the oldest left is 3 and the
    // file does not grow.
    write(2, 16);  // overwrites the oldest two
    EXPECT_EQ(get(kLog).size(), 64u + 15 * 64);
    std::vector<UINT32> tags = tagsInOrder();
    ASSERT_EQ(tags.size(), 15u);
    EXPECT_EQ(tags.front(), 3u);
    EXPECT_EQ(tags.back(), 17u);
    for (size_t k = 1; k < tags.size(); k++) EXPECT_EQ(tags[k], tags[k - 1] + 1);
    // Tags 18 to 20 are the third to fifth records of the second pass, and the fifth requests the
    // trap.
    write(3, 18);  // the next pass requests the trap again
    EXPECT_EQ(traps.size(), 2u);
}

TEST_F(Logger, RecordOneLiesBehindTheNextSlotOnceWrapped) {
    startWithCapacity(5);
    // Tags 6 and 7 overwrite slots 0 and 1, so the next slot is 2 and holds the oldest record, tag
    // 3.
    write(7);
    CsEventMessage m;
    ASSERT_EQ(loggerGetChronologicalRecord(&m, 1, nullptr), 0);
    EXPECT_EQ(csEvWord(&m, 0), 3u);
    ASSERT_EQ(loggerGetPhysicalRecord(&m, 2, nullptr), 0);
    EXPECT_EQ(csEvWord(&m, 0), 3u);
    // Chronological numbers run from 1 to 5, physical ones from 0 to 4; one beyond either range
    // fails.
    EXPECT_EQ(loggerGetChronologicalRecord(&m, 6, nullptr), -1);
    EXPECT_EQ(loggerGetPhysicalRecord(&m, 5, nullptr), -1);
    CsEventMessage tail[3];
    // The tail comes oldest first: 5, 6, 7.
    EXPECT_EQ(loggerGetTail(tail, 3), 3);
    EXPECT_EQ(csEvWord(&tail[0], 0), 5u);
    EXPECT_EQ(csEvWord(&tail[2], 0), 7u);
    EXPECT_EQ(loggerGetTail(tail, 0), 0);
}

TEST_F(Logger, SurvivesARestartAndSequenceNumbersStartAgain) {
    ASSERT_EQ(loggerSrvcInit(), 0);
    write(100);
    loggerSrvcShutDown();
    // Read while shut down: the file is opened for the call.
    CsEventMessage m;
    int got = 0;
    ASSERT_EQ(loggerGetRecords(100, 100, &m, &got), 0);
    EXPECT_EQ(csEvWord(&m, 0), 100u);
    ASSERT_EQ(loggerSrvcInit(), 0);
    EXPECT_EQ(loggerGetRecordCount(), 100);
    write(3, 1001, 8);
    // The count of records goes on across the restart, but sequence numbers begin again at 1.
    EXPECT_EQ(loggerSequenceNumberGet(), 3);
    CsEventMessage recs[10];
    int sinceStart = 0, firstIdx = 0, total = 0;
    // Of the 103 records the last 3 were written since the start, so the first of them has
    // chronological number 101. The limit of 99 is above the level of code 8 and holds nothing
    // back.
    ASSERT_EQ(loggerGetRecordsCurrent(recs, 10, &got, &sinceStart, &firstIdx, &total, 99), 0);
    EXPECT_EQ(total, 103);
    EXPECT_EQ(firstIdx, 101);
    EXPECT_EQ(sinceStart, 3);
    EXPECT_EQ(got, 3);
    EXPECT_EQ(csEvWord(&recs[0], 0), 1001u);
    EXPECT_EQ(recs[0].sequence.get(), 1u);

    testing::internal::CaptureStdout();
    // A level of 0 dumps all current records, as the heading says.
    loggerDumpCurrent(0);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out.rfind("*** Dumping All current records (total 3) since last reboot ***\n"
                        "SEQUENCE  TIME                     CODE    DESCRIPTION\n",
                        0),
              0u);
    EXPECT_NE(out.find("0001      "), std::string::npos);
    EXPECT_NE(out.find("     8     No interpretation"), std::string::npos);
    // Only three records belong to this start, so a fourth sequence number would mean that older
    // ones were dumped too.
    EXPECT_EQ(out.find("0004      "), std::string::npos);
}

TEST_F(Logger, CurrentRecordsFilteredByReportLevel) {
    ASSERT_EQ(loggerSrvcInit(), 0);
    // Codes of levels 3 (31), 0 (14) and 1 (13).
    write(1, 1, 31);
    write(1, 2, 14);
    write(1, 3, 13);
    CsEventMessage recs[5];
    int got, since, first, total;
    // The limit of 1 lets through the record of level 1 alone. The one of level 0 is held back
    // too, although 0 is below the limit, and limit 3 likewise gives two records and not three.
    ASSERT_EQ(loggerGetRecordsCurrent(recs, 5, &got, &since, &first, &total, 1), 0);
    EXPECT_EQ(got, 1);
    EXPECT_EQ(csEvWord(&recs[0], 0), 3u);
    ASSERT_EQ(loggerGetRecordsCurrent(recs, 5, &got, &since, &first, &total, 3), 0);
    EXPECT_EQ(got, 2);
    // The array has room for two, which caps the records returned, while the count since the start
    // stays at 3.
    ASSERT_EQ(loggerGetRecordsCurrent(recs, 2, &got, &since, &first, &total, 99), 0);
    EXPECT_EQ(got, 2);
    EXPECT_EQ(since, 3);
    // An array without room for a record is an error, not an empty result.
    EXPECT_EQ(loggerGetRecordsCurrent(recs, 0, &got, &since, &first, &total, 99), -1);
    testing::internal::CaptureStdout();
    loggerDumpCurrent(1);
    EXPECT_EQ(testing::internal::GetCapturedStdout().rfind(
                  "*** Dumping 1 current records (of 3 total) with level <= 1 ***\n", 0),
              0u);
}

TEST_F(Logger, DumpRanges) {
    ASSERT_EQ(loggerSrvcInit(), 0);
    testing::internal::CaptureStdout();
    // An empty log prints one line naming the file and no column headings.
    loggerDump(0, 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "No records in logfile '/nvfs/log/logfile'\n");
    write(4);
    const struct {
        int from, to;
        const char* head;
    } cases[] = {
        {10, 0, "*** Dumping 4 (1 through 4) of 4 records ***\n"},
        {0, 0, "*** Dumping 4 (1 through 4) of 4 records ***\n"},
        {2, 0, "*** Dumping 2 (3 through 4) of 4 records ***\n"},
        {2, 3, "*** Dumping 2 (2 through 3) of 4 records ***\n"},
        {5, 3, "*** Dumping 1 (3 through 3) of 4 records ***\n"},
        {0, 9, "*** Dumping 4 (1 through 4) of 4 records ***\n"},
    };
    // With a second number of 0 the first is how many of the newest to show: (2, 0) gives 3 and 4,
    // and 0 or too many gives all. Otherwise the two are a range, cut to what exists, and a start
    // behind the end is pulled back to it: (5, 3) gives record 3.
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.from) + ", " + std::to_string(c.to));
        testing::internal::CaptureStdout();
        loggerDump(c.from, c.to);
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(out.rfind(c.head, 0), 0u) << out;
    }
    testing::internal::CaptureStdout();
    // The whole output is compared, and the time is in the form for ticks, so clockUsed must be 0
    // here.
    loggerDump(4, 4);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "*** Dumping 1 (4 through 4) of 4 records ***\n"
              "SEQUENCE  TIME                     CODE    DESCRIPTION\n"
              "0004      0d:00h:00m:00s:00t    31     NOTICE: LOGGING STARTED\n");
}

TEST_F(Logger, HeaderEvery20Lines) {
    ASSERT_EQ(loggerSrvcInit(), 0);
    // Headings come before records 1, 21 and 41, so 41 is the smallest number that needs a third.
    write(41);
    testing::internal::CaptureStdout();
    loggerDump(0, 0);
    std::string out = testing::internal::GetCapturedStdout();
    size_t n = 0;
    for (size_t p = out.find("SEQUENCE"); p != std::string::npos; p = out.find("SEQUENCE", p + 1)) n++;
    EXPECT_EQ(n, 3u);
}

TEST_F(Logger, FilesThatAreNotLogsAreSetAsideForANewLog) {
    const struct {
        const char* name;
        std::string file;
    } cases[] = {
        {"ten bytes", std::string("0123456789")},
        {"wrong magic", header(0x12345678, 1, 1, 0, 2047) + std::string(64, 'r')},
        {"next slot beyond the capacity", header(LOGGER_MAGIC, 3, 9, 0, 5) + std::string(192, 'r')},
        // Slots beyond 2 GiB cannot be reached (found by the fuzzing gate:
        // the near-full check overflowed).
        {"capacity beyond a 32-bit offset", header(LOGGER_MAGIC, 1, 0, 0, 0x80000000u) + std::string(64, 'r')},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The file may only be replaced while the logger is down. The file set aside in the round
        // before is removed as well, so that the one compared below comes from this round.
        loggerSrvcShutDown();
        ::unlink(host("log/logfile.bad").c_str());
        put(kLog, c.file);
        ASSERT_EQ(loggerSrvcInit(), 0);
        EXPECT_EQ(get("log/logfile.bad"), c.file);  // kept whole for a look
        // The start succeeds with an empty new log, and the next record must find a valid header.
        EXPECT_EQ(loggerGetRecordCount(), 0);
        write(1);
        EXPECT_EQ(hdr(0), LOGGER_MAGIC);
        EXPECT_EQ(hdr(1), 1u);
    }
}

TEST_F(Logger, CapacityOfExistingFiles) {
    const struct {
        const char* name;
        std::string hdr;
        int capacity;
    } cases[] = {
        {"stored capacity wins over the option", header(LOGGER_MAGIC, 2, 2, 0, 7), 7},
        {"no capacity, not wrapped", header(LOGGER_MAGIC, 2, 2, 0, 0), 2047},
        {"no capacity, wrapped", header(LOGGER_MAGIC, 10, 4, 1, 0), 10},
    };
    // An option of 20 differs from all capacities expected below, so a result of 20 would show
    // that the option was wrongly taken for an existing file.
    startWithCapacity(20);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        loggerSrvcShutDown();
        // Ten empty slots follow the header. A wrapped ring is full, so its count of 10 serves as
        // the capacity when none is stored; without a wrap the count says nothing and 2047 is
        // used.
        put(kLog, c.hdr + std::string(10 * 64, '\0'));
        ASSERT_EQ(loggerSrvcInit(), 0);
        EXPECT_EQ(loggerMaxRecordsGet(), c.capacity);
    }
}

TEST_F(Logger, OptionsAreStoredAndUsedAtTheNextStart) {
    ASSERT_EQ(loggerSrvcInit(), 0);
    // 0 stands for the default and is stored as 2047; the negative period below becomes 30 in the
    // same way.
    ASSERT_EQ(loggerMaxRecordsSet(0), 0);
    CnfProducer p = 0x00000070;
    UINT8 word[4];
    int len = 4;
    ASSERT_EQ(CNFget(&p, 1, word, &len), 4);
    EXPECT_EQ(bfGetBe32(word), 2047u);
    ASSERT_EQ(loggerUpdatePeriodSet(-3), 0);
    // CNFget takes the buffer size through len, so it is set again before each call.
    len = 4;
    ASSERT_EQ(CNFget(&p, 2, word, &len), 4);
    EXPECT_EQ(bfGetBe32(word), 30u);
    // Sets name and capacity together, both for the next start.
    ASSERT_EQ(loggerFileSet("/nvfs/log/other", 3), 0);
    EXPECT_EQ(loggerMaxRecordsGet(), 2047);  // the open log keeps its own
    loggerSrvcShutDown();
    ASSERT_EQ(loggerSrvcInit(), 0);
    // Four records into three slots make the new log wrap once.
    write(4);
    EXPECT_TRUE(exists("log/other"));
    EXPECT_EQ(loggerMaxRecordsGet(), 3);
    EXPECT_EQ(loggerSrvcOptSet(&p, 3, word, 4), -1);
    // Back to the default name.
    ASSERT_EQ(loggerFileNameSet(nullptr), 0);
    char name[128];
    loggerFileNameGet(name, sizeof name);
    EXPECT_STREQ(name, "/nvfs/log/logfile");
}

TEST_F(Logger, DisabledOrShutDown) {
    ASSERT_EQ(loggerSrvcInit(), 0);
    loggerDisabled = 1;
    CsEventMessage m = record(31, 1);
    // A disabled log reports success to the writer but stores nothing, as the count of 0 shows.
    EXPECT_EQ(loggerWriteNextRecord(&m), 0);
    loggerDisabled = 0;
    EXPECT_EQ(loggerGetRecordCount(), 0);
    loggerSrvcShutDown();
    // A shut-down log does not hold up the writer for ever.
    bool done = false;
    int r = 0;
    // The write may wait for the log to come up, so it runs in a task of its own and cannot hold
    // up the test itself.
    ktest::spawn("tWriter", 50, [&] {
        r = loggerWriteNextRecord(&m);
        done = true;
    });
    // Ends as soon as the writer is done and gives up after 200 steps, so a writer that waits for
    // ever fails the test instead of hanging it.
    for (int k = 0; k < 200 && !done; k++) ktest::step(1);
    EXPECT_TRUE(done);
    EXPECT_EQ(r, -1);
}

}  // namespace
