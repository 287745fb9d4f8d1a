// Configuration facility: registration rules, CNFget sizes, set-function
// verdicts, the options file's record format, its round trip, replace and
// delete ordering, bad files, failed rewrites, lock stalls and the shows.
#include <gtest/gtest.h>

#include <errno.h>
#include <string.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "core/byteOrder.h"
#include "core/cnf.h"
#include "nvfs.h"
#include "pf/sem.h"
#include "pf/task.h"

namespace {

int verdict = 1;
int setCalls = 0;
int acceptAll(CnfProducer*, int, void*, int) {
    setCalls++;
    return verdict;
}

CnfProducer prod(int module, int index) { return CNF_PRODUCER(module, index); }

std::string be32(UINT32 v) {
    char b[4];
    bfPutBe32(b, v);
    return std::string(b, 4);
}

class Cnf : public nvfs::NvfsTest {
   protected:
    void SetUp() override {
        NvfsTest::SetUp();
        verdict = 1;
        setCalls = 0;
    }
    void start() { CNFinit(nullptr); }
    int store(CnfProducer p, int id, const std::string& v) {
        return setCNF(&p, id, const_cast<char*>(v.data()), (int)v.size());
    }
    std::string fetch(CnfProducer p, int id) {
        char buf[CNF_MAX_OPT_LEN];
        int len = sizeof buf;
        int r = CNFget(&p, id, buf, &len);
        return r < 0 ? std::string("<none>") : std::string(buf, (size_t)len);
    }
    void reg(CnfProducer p, const char* name = "p") {
        ASSERT_EQ(CNFregister(nullptr, acceptAll, nullptr, nullptr, &p, name), 0);
    }
    void restart() {
        CNFshut();
        CNFinit(nullptr);
    }
};

TEST_F(Cnf, NothingWorksBeforeTheStart) {
    CnfProducer p = prod(7, 1);
    char buf[4];
    int len = 4;
    EXPECT_EQ(CNFregister(nullptr, acceptAll, nullptr, nullptr, &p, "early"), -1);
    EXPECT_EQ(CNFget(&p, 1, buf, &len), -1);
    EXPECT_EQ(store(p, 1, "x"), -1);
}

TEST_F(Cnf, RegistrationRules) {
    EXPECT_EQ(CNFinit(nullptr), -1);  // no options file yet
    CnfProducer bad = 0x00000072;
    errno = 0;
    EXPECT_EQ(CNFregister(nullptr, acceptAll, nullptr, nullptr, &bad, "bad"), -1);
    EXPECT_EQ(errno, EINVAL);
    CnfProducer p = prod(7, 1);
    errno = 0;
    EXPECT_EQ(CNFregister(nullptr, acceptAll, nullptr, nullptr, &p, nullptr), -1);
    EXPECT_EQ(errno, EINVAL);
    for (int k = 0; k < CNF_MAX_PRODUCERS; k++) reg(prod(3, k), ("scsi_" + std::to_string(k)).c_str());
    CnfProducer more = prod(3, 99);
    errno = 0;
    EXPECT_EQ(CNFregister(nullptr, acceptAll, nullptr, nullptr, &more, "more"), -1);
    EXPECT_EQ(errno, ENOSPC);
    CnfProducer again = prod(3, 0);
    errno = 0;
    EXPECT_EQ(CNFregister(nullptr, nullptr, nullptr, nullptr, &again, "again"), -1);
    EXPECT_EQ(errno, EEXIST);
    EXPECT_STREQ(cnfRegDev[0].name, "scsi_0");
    EXPECT_EQ(cnfRegDev[0].setFn, acceptAll);
    // Unregistering moves the last entry into the slot; options stay.
    EXPECT_EQ(store(prod(3, 0), 1, "v"), 0);
    CnfProducer first = prod(3, 0);
    EXPECT_EQ(CNFunreg(&first), 0);
    EXPECT_EQ(cnfDevRegistered, CNF_MAX_PRODUCERS - 1);
    EXPECT_STREQ(cnfRegDev[0].name, "scsi_31");
    EXPECT_EQ(fetch(prod(3, 0), 1), "v");
    errno = 0;
    EXPECT_EQ(CNFunreg(&first), -1);
    EXPECT_EQ(errno, ENOENT);
}

TEST_F(Cnf, GetCopiesWhatFitsAndTellsTheStoredLength) {
    start();
    reg(prod(7, 1));
    std::string v(128, 'a');
    for (int k = 0; k < 128; k++) v[k] = (char)k;
    ASSERT_EQ(store(prod(7, 1), 5, v), 0);
    CnfProducer p = prod(7, 1);
    char buf[200];
    memset(buf, 0x7F, sizeof buf);
    int len = 4;
    EXPECT_EQ(CNFget(&p, 5, buf, &len), -128);
    EXPECT_EQ(len, 4);
    EXPECT_EQ(memcmp(buf, v.data(), 4), 0);
    EXPECT_EQ(buf[4], 0x7F);
    len = 200;
    EXPECT_EQ(CNFget(&p, 5, buf, &len), 128);
    EXPECT_EQ(len, 128);
    errno = 0;
    len = 200;
    EXPECT_EQ(CNFget(&p, 6, buf, &len), -1);
    EXPECT_EQ(errno, ENODATA);
    // Registration is not needed to read.
    CnfProducer other = prod(9, 9);
    EXPECT_EQ(CNFget(&other, 1, buf, &len), -1);
}

TEST_F(Cnf, SetFunctionVerdicts) {
    start();
    reg(prod(7, 1));
    CnfProducer noSet = prod(8, 1);
    ASSERT_EQ(CNFregister(nullptr, nullptr, nullptr, nullptr, &noSet, "noset"), 0);
    const struct {
        const char* name;
        int verdict;
        int result;
        int err;
        const char* after;
    } cases[] = {
        {"store", 1, 0, 0, "new"},
        {"refuse keeps the old value", -1, -1, 0, "new"},
        {"other results are refused", 2, -1, EINVAL, "new"},
        {"delete", 0, 0, 0, "<none>"},
        {"delete of nothing", 0, 0, 0, "<none>"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        verdict = c.verdict;
        errno = 0;
        EXPECT_EQ(store(prod(7, 1), 2, "new"), c.result);
        if (c.err) {
            EXPECT_EQ(errno, c.err);
        }
        EXPECT_EQ(fetch(prod(7, 1), 2), c.after);
    }
    verdict = 1;
    errno = 0;
    EXPECT_EQ(store(prod(9, 1), 1, "x"), -1);
    EXPECT_EQ(errno, ENOENT);
    errno = 0;
    EXPECT_EQ(store(noSet, 1, "x"), -1);
    EXPECT_EQ(errno, ENODATA);
    CnfProducer rem = noSet;
    errno = 0;
    EXPECT_EQ(remCNF(&rem, 1), -1);
    EXPECT_EQ(errno, ENODATA);
}

TEST_F(Cnf, ModuleZeroIsRefusedWithItsLine) {
    start();
    CnfProducer p = prod(0, 3);
    errno = 1234;
    testing::internal::CaptureStdout();
    EXPECT_EQ(setCNF(&p, 4, nullptr, 0), -1);
    EXPECT_EQ(remCNF(&p, 4), -1);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(errno, 1234);
    EXPECT_NE(out.find("setCNF: producer = 0x00030000, Mod 0 Index 3 optionId = 4, pBuffer = 0x00000000, length = 0\n"),
              std::string::npos);
    EXPECT_NE(out.find("remCNF: producer = 0x00030000, Mod 0 Index 3 optionId = 4\n"), std::string::npos);
}

TEST_F(Cnf, OversizedValuesNeverReachTheDatabase) {
    start();
    reg(prod(7, 1));
    EXPECT_EQ(store(prod(7, 1), 1, std::string(1024, 'z')), 0);
    errno = 0;
    EXPECT_EQ(store(prod(7, 1), 2, std::string(1025, 'z')), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(setCalls, 1);
    EXPECT_EQ(fetch(prod(7, 1), 2), "<none>");
}

TEST_F(Cnf, FileRecordsRoundTripReplaceAndDelete) {
    start();
    reg(prod(7, 1), "csSrvc");
    reg(prod(12, 0), "system");
    reg(prod(3, 2), "scsi_2");
    ASSERT_EQ(store(prod(7, 1), 23, be32(3)), 0);
    ASSERT_EQ(store(prod(12, 0), 1, std::string("a\nb\0c", 5)), 0);  // raw bytes, newline and zero included
    ASSERT_EQ(store(prod(3, 2), 7, ""), 0);                            // empty value
    const std::string rec1 = "0:7:1 OP 23 LEN 4\n" + be32(3) + "\n";
    const std::string rec2 = "0:12:0 OP 1 LEN 5\n" + std::string("a\nb\0c", 5) + "\n";
    const std::string rec3 = "0:3:2 OP 7 LEN 0\n\n";
    EXPECT_EQ(get("config/Options.cnf"), rec1 + rec2 + rec3);

    // Replacing keeps the place; deleting and storing again moves to the end.
    ASSERT_EQ(store(prod(7, 1), 23, be32(1)), 0);
    const std::string rec1b = "0:7:1 OP 23 LEN 4\n" + be32(1) + "\n";
    EXPECT_EQ(get("config/Options.cnf"), rec1b + rec2 + rec3);
    CnfProducer sys = prod(12, 0);
    ASSERT_EQ(remCNF(&sys, 1), 0);
    EXPECT_EQ(remCNF(&sys, 1), 0);  // nothing stored: still 0
    EXPECT_EQ(get("config/Options.cnf"), rec1b + rec3);
    ASSERT_EQ(store(prod(12, 0), 1, std::string("a\nb\0c", 5)), 0);
    EXPECT_EQ(get("config/Options.cnf"), rec1b + rec3 + rec2);

    // A new start reads them back in the same order, empty value included.
    restart();
    EXPECT_EQ(fetch(prod(7, 1), 23), be32(1));
    EXPECT_EQ(fetch(prod(12, 0), 1), std::string("a\nb\0c", 5));
    EXPECT_EQ(fetch(prod(3, 2), 7), "");
    ASSERT_EQ(store(prod(12, 0), 2, "z"), 0);  // registrations outlive a restart
    EXPECT_EQ(get("config/Options.cnf"), rec1b + rec3 + rec2 + "0:12:0 OP 2 LEN 1\nz\n");
    EXPECT_FALSE(exists("config/Options.cnf.tmp"));
}

TEST_F(Cnf, BadFilesLoadWhatPrecedesTheFault) {
    const struct {
        const char* name;
        std::string file;
        int loaded;  // options read before the fault
    } cases[] = {
        {"four header fields", "0:7:1 OP 3\nabcd\n", 0},
        {"short value", "0:7:1 OP 3 LEN 4\nab", 0},
        {"missing newline", "0:7:1 OP 3 LEN 2\nabX0:7:1 OP 4 LEN 1\nc\n", 0},
        {"length above 1024", "0:7:1 OP 3 LEN 1\na\n0:7:1 OP 4 LEN 2000\n", 1},
        {"garbage after a good record", "0:7:1 OP 3 LEN 1\na\nnonsense\n", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CNFshut();
        put("config/Options.cnf", c.file);
        testing::internal::CaptureStdout();
        EXPECT_EQ(CNFinit(nullptr), -1);
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_NE(out.find("cnfNVload: cnfNVrestore Failed\n"), std::string::npos);
        EXPECT_EQ(fetch(prod(7, 1), 3) != "<none>", c.loaded == 1);
        // The facility is usable afterwards.
        CnfProducer p = prod(20, 1);
        int r = CNFregister(nullptr, acceptAll, nullptr, nullptr, &p, "env");
        EXPECT_TRUE(r == 0 || errno == EEXIST);
    }
}

TEST_F(Cnf, ReservedFieldOfARecordIsDropped) {
    put("config/Options.cnf", "2:7:0 OP 1 LEN 1\nq\n");
    testing::internal::CaptureStdout();
    EXPECT_EQ(CNFinit(nullptr), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "cnfNVrestore: 2/7h/0\n");
    EXPECT_EQ(fetch(0x00000070, 1), "q");
}

TEST_F(Cnf, FailedRewriteIsReportedAndKeepsTheValueInMemory) {
    start();
    reg(prod(7, 1));
    ASSERT_EQ(store(prod(7, 1), 1, "old"), 0);
    const std::string before = get("config/Options.cnf");
    // The rewrite's temporary file cannot be made.
    ASSERT_EQ(::mkdir(host("config/Options.cnf.tmp").c_str(), 0777), 0);
    testing::internal::CaptureStdout();
    EXPECT_EQ(store(prod(7, 1), 2, "new"), -1);
    CnfProducer p = prod(7, 1);
    EXPECT_EQ(remCNF(&p, 1), -1);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("setCNF: cnfNVsave Fails\n"), std::string::npos);
    EXPECT_NE(out.find("remCNF: cnfNVsave Fails\n"), std::string::npos);
    EXPECT_EQ(fetch(prod(7, 1), 2), "new");
    EXPECT_EQ(fetch(prod(7, 1), 1), "<none>");
    EXPECT_EQ(get("config/Options.cnf"), before);  // the old file is whole
    // Once the rewrite works again the file catches up with memory.
    ASSERT_EQ(::rmdir(host("config/Options.cnf.tmp").c_str()), 0);
    ASSERT_EQ(store(prod(7, 1), 3, "x"), 0);
    EXPECT_EQ(get("config/Options.cnf"), "0:7:1 OP 2 LEN 3\nnew\n0:7:1 OP 3 LEN 1\nx\n");
}

TEST_F(Cnf, ResetDuringARewriteLosesNothing) {
    const std::string complete = "0:7:1 OP 1 LEN 1\na\n0:7:1 OP 2 LEN 1\nb\n";
    // Reset while the new contents were being written: the old file counts.
    put("config/Options.cnf", "0:7:1 OP 1 LEN 1\na\n");
    put("config/Options.cnf.tmp", "0:7:1 OP 1 LEN 1\na\n0:7:1 OP 2 LE");
    EXPECT_EQ(CNFinit(nullptr), 0);
    EXPECT_EQ(fetch(prod(7, 1), 1), "a");
    EXPECT_EQ(fetch(prod(7, 1), 2), "<none>");
    // Reset after the old file was taken away: the complete new one counts.
    CNFshut();
    ::unlink(host("config/Options.cnf").c_str());
    put("config/Options.cnf.tmp", complete);
    EXPECT_EQ(CNFinit(nullptr), 0);
    EXPECT_EQ(fetch(prod(7, 1), 2), "b");
    EXPECT_EQ(get("config/Options.cnf"), complete);
    EXPECT_FALSE(exists("config/Options.cnf.tmp"));
}

TEST_F(Cnf, AnotherFileNameAndSecondStart) {
    EXPECT_EQ(CNFinit("/nvfs/alt.cnf"), -1);
    reg(prod(7, 1));
    ASSERT_EQ(store(prod(7, 1), 1, "q"), 0);
    EXPECT_EQ(get("alt.cnf"), "0:7:1 OP 1 LEN 1\nq\n");
    EXPECT_EQ(CNFinit(nullptr), -1);  // already started: nothing changes
    EXPECT_EQ(fetch(prod(7, 1), 1), "q");
}

TEST_F(Cnf, LockStallsAreTracedAndWaitedOut) {
    start();
    cnfStall = 1;
    SEM_ID release = semBCreate(SEM_Q_FIFO, SEM_EMPTY);
    ktest::spawn("tHolder", 50, [&] {
        cnfRegLock();
        semTake(release, WAIT_FOREVER);
        cnfRegUnlock();
    });
    ktest::settle();
    int result = 99;
    bool done = false;
    ktest::spawn("tWaiter", 60, [&] {
        CnfProducer p = prod(7, 1);
        result = CNFregister(nullptr, acceptAll, nullptr, nullptr, &p, "late");
        done = true;
    });
    testing::internal::CaptureStderr();
    ktest::settle();
    ktest::step(130);  // two stall periods
    ktest::settle();
    EXPECT_FALSE(done);
    semGive(release);
    ktest::settle();
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(done);
    EXPECT_EQ(result, 0);
    EXPECT_NE(err.find("cnfRegLock stalled 1 seconds"), std::string::npos);
    EXPECT_NE(err.find("cnfRegLock stalled 2 seconds"), std::string::npos);
    cnfStall = 60;
}

// A producer with a list function, for the menu display.
const char kBits[32][20] = {"alpha", "beta", "gamma"};
CnfOptionRecord subRecords[1];
CnfOptionRecord records[6];
int listFn(CnfProducer*, CnfMenu* result, int) {
    records[0] = CnfOptionRecord{};
    records[0].type = CNF_BOOL;
    strcpy(records[0].label, "Enabled");
    records[0].help = "turn it on";
    records[0].v.b = {1, 0, 0};
    records[1] = CnfOptionRecord{};
    records[1].type = CNF_INT;
    strcpy(records[1].label, "Count");
    records[1].v.i = {99, 1, 5, 10, 6};
    records[2] = CnfOptionRecord{};
    records[2].type = CNF_LIST;
    strcpy(records[2].label, "Modes");
    records[2].v.l.current = 0x5;
    records[2].v.l.deflt = 0x2;
    records[2].v.l.pending = 0;
    records[2].v.l.names = kBits;
    records[3] = CnfOptionRecord{};
    records[3].type = CNF_INT;
    strcpy(records[3].label, "Secret");
    records[3].flags = CNF_OPT_HIDDEN;
    records[4] = CnfOptionRecord{};
    records[4].type = CNF_STR;
    strcpy(records[4].label, "Name");
    records[4].v.s = {"cur", "def", "pen"};
    subRecords[0] = CnfOptionRecord{};
    subRecords[0].type = CNF_BOOL;
    strcpy(subRecords[0].label, "Inner");
    records[5] = CnfOptionRecord{};
    records[5].type = CNF_MENU;
    strcpy(records[5].label, "More");
    records[5].v.m = {1, subRecords};
    result->count = 6;
    result->records = records;
    return 6;
}

TEST_F(Cnf, OptionShows) {
    start();
    CnfProducer plain = prod(5, 1);
    ASSERT_EQ(CNFregister(nullptr, acceptAll, nullptr, nullptr, &plain, "fcal_1"), 0);
    CnfProducer listed = prod(4, 2);
    ASSERT_EQ(CNFregister(listFn, acceptAll, nullptr, nullptr, &listed, "ssa_2"), 0);

    testing::internal::CaptureStdout();
    EXPECT_EQ(optShow(5, 9, 0), -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Module 5:9 not registered with CNF\n");

    testing::internal::CaptureStderr();
    EXPECT_EQ(optShow(5, 1, 0), -1);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("optShow: "), std::string::npos);

    testing::internal::CaptureStdout();
    EXPECT_EQ(optShow(4, 2, 1), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Options for Module SSA\n"
              "Label           Type Current Pend Default Max Min\n"
              "Enabled         Bool TRUE   FALSE  FALSE         turn it on\n"
              "Count           Int      5      6     10   99   1 \n"
              "Modes           List <alpha|gamma><><beta>\n"
              "Strings for            Name \n"
              "Current: [cur]\n"
              "Pending: [pen]\n"
              "Default: [def]\n"
              "SubMenu            More \n"
              "\tInner           Bool FALSE  FALSE  FALSE         \n");

    // The facility's own list, info and net calls for a producer without them.
    CnfMenu menu = {7, records};
    errno = 0;
    EXPECT_EQ(listCNF(&menu, &plain, 0), -1);
    EXPECT_EQ(errno, ENODATA);
    EXPECT_EQ(menu.count, 0);
    EXPECT_EQ(menu.records, nullptr);
    EXPECT_EQ(infoCNF(&plain, 0), -1);
    EXPECT_EQ(netCNF(&plain, 0, 0), 0);
    CnfProducer none = prod(6, 6);
    errno = 0;
    EXPECT_EQ(infoCNF(&none, 0), -1);
    EXPECT_EQ(errno, ENOENT);
}

TEST_F(Cnf, MembersAndDatabaseShow) {
    start();
    reg(prod(7, 1), "csSrvc");
    reg(prod(7, 0), "logSvc_0");
    char buf[64];
    EXPECT_EQ(memberCNF(buf, sizeof buf), 2);
    UINT32* pairs = reinterpret_cast<UINT32*>(buf);
    EXPECT_EQ(pairs[0], 0x00010070u);
    EXPECT_STREQ(reinterpret_cast<const char*>(pairs[1]), "csSrvc");
    EXPECT_EQ(pairs[2], 0x00000070u);
    EXPECT_STREQ(reinterpret_cast<const char*>(pairs[3]), "logSvc_0");
    errno = 0;
    EXPECT_EQ(memberCNF(buf, 20), -1);
    EXPECT_EQ(errno, ENOSPC);

    ASSERT_EQ(store(prod(7, 1), 23, be32(3)), 0);
    testing::internal::CaptureStdout();
    cnfDbShow();
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find(": Mod  7, index  1, optId  23, optLen   4, buf @ "), std::string::npos);
}

TEST(CnfText, NamesOfCodes) {
    EXPECT_STREQ(cnfModName(7), "CS");
    EXPECT_STREQ(cnfModName(21), "Bad End Mark");
    EXPECT_STREQ(cnfModName(17), "INVALID MODULE CODE");
    EXPECT_STREQ(cnfModName(22), "INVALID MODULE CODE");
    EXPECT_STREQ(cnfIfName(5), "IF_FC");
    EXPECT_STREQ(cnfIfName(9), "INVALID INTERFACE TYPE");
    EXPECT_STREQ(cnfClName(6), "CL_S4");
    EXPECT_STREQ(cnfClName(12), "INVALID CONN LOCATION");
    EXPECT_STREQ(cnfUnits(23), "MB");
    EXPECT_STREQ(cnfUnits(0), "");
    EXPECT_STREQ(cnfUnits(11), "unknown scale");
    EXPECT_STREQ(cnfStName(5), "ST_DEGRADE");
    EXPECT_STREQ(cnfStName(7), "INVALID STATUS");
    EXPECT_STREQ(cnfOptTypeName(2), "Int ");
    EXPECT_STREQ(cnfOptTypeName(6), "Unkn");
    UINT8 w[4] = {0, 0, 1, 2};
    EXPECT_EQ(getInt(w, 4), 0x102);
    EXPECT_EQ(boolTrue(w), 1);
    EXPECT_EQ(boolFalse(w), 0);
}

}  // namespace
