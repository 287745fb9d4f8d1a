// Device test commands against a device stood in for at the initiator
// layer's boundary: the CDBs sent, the tries, the reports, the time limit,
// the confirmation of destructive commands and the exercisers' ranges.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "core/amem.h"
#include "core/lbuf.h"
#include "core/util.h"
#include "mgmt/hlthChk.h"
#include "mgmt/httpd.h"
#include "mgmt/tapetest.h"
#include "mgmt/tcode.h"
#include "pf/ios.h"
#include "pf/dosfs.h"
#include "pf/ramdrv.h"
#include "pf/stdio.h"
#include <fcntl.h>
#include "pf/shell.h"
#include "pf/status.h"
#include "pf/tty.h"
#include "board/bnxBoot.h"
#include "board/usrConfig_st.h"
#include "core/utils.h"
#include "support/ktest.h"
#include "support/siochan.h"

namespace {

TDEV disk;
ITL diskItl;
struct Sent {
    std::vector<UINT8> cdb;
    int len;
    int dir;
};
std::vector<Sent> sent;
std::function<int(SNO*)> answer;

// The caller's buffer, which the internal host side copies to and from.
UINT8* dataOf(SNO* sno) { return reinterpret_cast<UINT8*>((uintptr_t)sno->idev_data[2]); }

}  // namespace

extern "C" {
ITL* __wrap_t_itlGet(int lun) { return lun == 5 ? &diskItl : nullptr; }
int __wrap_scSnoCmdTimeout(SNO* sno, int) {
    sent.push_back({std::vector<UINT8>(sno->cdb, sno->cdb + sno->cdbLen), sno->xferLen, sno->direction});
    return answer ? answer(sno) : 0;
}
int __wrap_testReqSense(ITL*, UINT8* buf, int) {
    buf[0] = 0x70;
    buf[2] = 0x06;
    buf[12] = 0x29;
    return 0;
}
}

namespace {

class Tcode : public testing::Test {
   protected:
    void SetUp() override {
        iosInit(30, 50, "/null");
        vcmMaxSno = 8;
        ASSERT_EQ(vcmPoolCreate(), 0);
        memset(&disk, 0, sizeof disk);
        disk.DeviceType = 0;
        disk.blocks = 512;
        disk.blockSize = 512;
        memset(&diskItl, 0, sizeof diskItl);
        diskItl.tdev = &disk;
        sent.clear();
        answer = nullptr;
    }
    ktest::AsTask self_{100};
};

TEST_F(Tcode, CdbsOfTheSimpleCommands) {
    struct {
        const char* name;
        std::function<int()> run;
        std::vector<UINT8> cdb;
    } const cases[] = {
        {"tInq", [] { return tInq(5); }, {0x12, 0, 0, 0, 36, 0}},
        {"tTur", [] { return tTur(5); }, {0, 0, 0, 0, 0, 0}},
        {"tStart start", [] { return tStart(5, 0); }, {0x1B, 0, 0, 0, 1, 0}},
        {"tStart stop", [] { return tStart(5, 1); }, {0x1B, 0, 0, 0, 0, 0}},
        {"tReserve", [] { return tReserve(5); }, {0x16, 0, 0, 0, 0, 0}},
        {"tRelease", [] { return tRelease(5); }, {0x17, 0, 0, 0, 0, 0}},
        {"tIll", [] { return tIll(5); }, {0x28, 0, 0xCF, 0, 0, 0, 0, 0, 1, 0}},
        {"tModeSense 255", [] { return tModeSense(5, 0x3F, nullptr, 255, 0); }, {0x1A, 0x08, 0x3F, 0, 255, 0}},
        {"tModeSense 256", [] { return tModeSense(5, 0x3F, nullptr, 256, 1); }, {0x5A, 0, 0x3F, 0, 0, 0, 0, 1, 0, 0}},
        {"tModeSelect save", [] { return tModeSelect(5, nullptr, 12, 1); }, {0x15, 0x11, 0, 0, 12, 0}},
        {"tLs", [] { return tLs(5, 0x0D, nullptr, 300); }, {0x4D, 0, 0x4D, 0, 0, 0, 0, 1, 44, 0}},
        {"tWr", [] { return tWr(5, 0x01020304, 3, nullptr); }, {0x2A, 0, 1, 2, 3, 4, 0, 0, 3, 0}},
        {"tModeSelectTest", [] { return tModeSelectTest(5); }, {0x55, 0x10, 0, 0, 0, 0, 0, 0, 0x4C, 0}},
    };
    for (const auto& c : cases) {
        sent.clear();
        EXPECT_EQ(c.run(), 0) << c.name;
        ASSERT_EQ(sent.size(), 1u) << c.name;
        EXPECT_EQ(sent[0].cdb, c.cdb) << c.name;
    }
    EXPECT_EQ(tTur(6), -1);  // no device
    EXPECT_EQ(tInq(6), -1);
    EXPECT_TRUE(sent.size() == 1);
}

// A sector count the CDB's 16-bit field cannot carry is refused before
// anything is sent or copied.
TEST_F(Tcode, SectorCountsOutsideTheCdbAreRefused) {
    disk.blockSize = 16;  // the largest count fits the test's I/O memory
    std::vector<char> buf(65535 * 16);
    for (int sectors : {-1, 65536, 0x7FFFFFFF}) {
        EXPECT_EQ(tWr(5, 0, sectors, buf.data()), -1) << sectors;
        EXPECT_EQ(tRd(5, 0, sectors, buf.data()), -1) << sectors;
    }
    // The rate test likewise, and its tasks' buffers together within one
    // allocation.
    EXPECT_EQ(test_rate(&diskItl, 65536, 1, 1, 1), -1);
    EXPECT_EQ(test_rate(&diskItl, 65535, 1, 3000, 1), -1);
    EXPECT_TRUE(sent.empty());
    EXPECT_EQ(tRd(5, 0, 65535, buf.data()), 0);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].cdb[7] << 8 | sent[0].cdb[8], 65535);
    EXPECT_EQ(sent[0].len, 65535 * 16);
}

TEST_F(Tcode, PositiveResultsAreTriedThreeTimes) {
    answer = [](SNO*) { return 8; };  // BUSY
    EXPECT_EQ(tTur(5), 8);
    EXPECT_EQ(sent.size(), 3u);
    sent.clear();
    EXPECT_EQ(tReserve(5), 8);
    EXPECT_EQ(sent.size(), 1u);
    sent.clear();
    int n = 0;
    answer = [&](SNO*) { return n++ ? 0 : 2; };  // CHECK CONDITION, then GOOD
    EXPECT_EQ(tTur(5), 0);
    EXPECT_EQ(sent.size(), 2u);
}

TEST_F(Tcode, ADeviceThatNeverAnswersGivesTheShellBack) {
    answer = [](SNO*) {
        errno = S_objLib_OBJ_TIMEOUT;
        return -1;
    };
    EXPECT_EQ(tTur(5), -1);
    EXPECT_EQ(sent.size(), 1u);  // not tried again
}

// A command that answers after its caller gave up: its data lands in the
// command's own buffer, never in memory given out again, and what a late
// write sends is what the caller wrote. The command's memory is freed when
// it ends.
TEST_F(Tcode, ALateAnswerTouchesNoMemoryItsCallerGaveBack) {
    SNO* late = nullptr;
    answer = [&](SNO* sno) {
        late = sno;
        errno = S_objLib_OBJ_TIMEOUT;
        return -1;
    };
    std::vector<char> pw(512, 0x77);
    EXPECT_EQ(tWr(5, 0, 1, pw.data()), -1);
    ASSERT_NE(late, nullptr);
    SNO* write = late;
    std::vector<char> pr(512, 0x22);
    EXPECT_EQ(tRd(5, 0, 1, pr.data()), -1);
    SNO* read = late;
    EXPECT_EQ(pr, std::vector<char>(512, 0x22));
    // What the caller's freed buffers become next.
    std::vector<UINT8*> reused;
    for (int k = 0; k < 4; k++) {
        UINT8* v = static_cast<UINT8*>(ioMalloc(512));
        ASSERT_NE(v, nullptr);
        memset(v, 0x11, 512);
        reused.push_back(v);
    }
    // The write still sends the caller's bytes; the read's data comes.
    EXPECT_EQ(std::vector<UINT8>(dataOf(write), dataOf(write) + 512), std::vector<UINT8>(512, 0x77));
    memset(dataOf(read), 0x55, 512);
    for (UINT8* v : reused) {
        EXPECT_EQ(std::vector<UINT8>(v, v + 512), std::vector<UINT8>(512, 0x11));
        ioFree(v);
    }
    EXPECT_EQ(pr, std::vector<char>(512, 0x22));
    // Both end; their SNOs go back to the pool.
    scDone(write);
    scDone(read);
    ktest::settle();
    std::vector<SNO*> all;
    for (int k = 0; k < 8; k++) {
        SNO* s = vcmAllocSno();
        ASSERT_NE(s, nullptr) << k;
        all.push_back(s);
    }
    for (SNO* s : all) vcmFreeSno(s);
}

// The writes of an erase after its READ CAPACITY: start block and count.
std::vector<std::pair<UINT32, int>> writesOf(const std::vector<Sent>& cmds) {
    std::vector<std::pair<UINT32, int>> w;
    for (const Sent& c : cmds) {
        if (c.cdb[0] != 0x2A) continue;
        UINT32 lba = (UINT32)c.cdb[2] << 24 | c.cdb[3] << 16 | c.cdb[4] << 8 | c.cdb[5];
        int n = c.cdb[7] << 8 | c.cdb[8];
        EXPECT_EQ(c.len, n * 512);
        w.push_back({lba, n});
    }
    return w;
}

TEST_F(Tcode, EraseWritesZerosInPiecesOf512Blocks) {
    using W = std::vector<std::pair<UINT32, int>>;
    disk.blocks = 1300;
    EXPECT_EQ(tErase(5, 0), 0);
    ASSERT_EQ(sent.size(), 4u);
    EXPECT_EQ(sent[0].cdb[0], 0x25);  // the disk's own last block first
    EXPECT_EQ(writesOf(sent), (W{{0, 512}, {512, 512}, {1024, 276}}));
    sent.clear();
    disk.blocks = 512;
    EXPECT_EQ(tErase(5, 1000), 0);
    EXPECT_EQ(writesOf(sent), (W{{0, 512}}));

    // A disk whose last block is the TDEV's figure (as the disk handler
    // keeps READ CAPACITY's answer) is erased through that block; a limit
    // still holds.
    auto lastBlock = [](UINT32 last) {
        return [last](SNO* sno) {
            if (sno->cdb[0] == 0x25) {
                UINT8* d = dataOf(sno);
                d[0] = (UINT8)(last >> 24), d[1] = (UINT8)(last >> 16), d[2] = (UINT8)(last >> 8), d[3] = (UINT8)last;
                d[6] = 2;  // 512-byte blocks
            }
            return 0;
        };
    };
    answer = lastBlock(1300);
    disk.blocks = 1300;
    sent.clear();
    EXPECT_EQ(tErase(5, 0), 0);
    EXPECT_EQ(writesOf(sent), (W{{0, 512}, {512, 512}, {1024, 277}}));
    sent.clear();
    EXPECT_EQ(tErase(5, 600), 0);
    EXPECT_EQ(writesOf(sent), (W{{0, 512}, {512, 88}}));
    // A disk that names another last block leaves the TDEV's figure.
    answer = lastBlock(5000);
    sent.clear();
    EXPECT_EQ(tErase(5, 0), 0);
    EXPECT_EQ(writesOf(sent), (W{{0, 512}, {512, 512}, {1024, 276}}));
}

TEST_F(Tcode, WriteCacheFlagOnlyForDisks) {
    EXPECT_EQ(t_wcache(5, 1), 0);
    EXPECT_EQ(disk.t_info & 1u, 1u);
    EXPECT_EQ(t_wcache(5, 0), 0);
    EXPECT_EQ(disk.t_info & 1u, 0u);
    disk.DeviceType = 1;
    EXPECT_EQ(t_wcache(5, 1), -1);
    EXPECT_TRUE(sent.empty());
}

TEST_F(Tcode, ButterflyReadsOnlyWithoutTheWriteFlag) {
    ASSERT_EQ(lbufPoolInit(0), 0);
    disk.blocks = 1000;  // blocks 200 and 999, 201 and 998, ... up to 498 (half of 999)
    EXPECT_EQ(diskTest(5, 0, 1, 1), 0);
    for (const Sent& s : sent) EXPECT_EQ(s.cdb[0], 0x28);
    ASSERT_EQ(sent.size(), 2u * 299);
    EXPECT_EQ(sent[1].cdb[4] << 8 | sent[1].cdb[5], 999);
    sent.clear();
    int k = 0;
    answer = [&](SNO*) { return ++k == 3 ? 2 : 0; };
    EXPECT_EQ(diskTest(5, 1, 1, 1), 2);
    ASSERT_EQ(sent.size(), 3u);  // stops at the failing write
    EXPECT_EQ(sent[0].cdb[0], 0x2A);
}

}  // namespace

namespace {

class Tape : public Tcode {};

TEST_F(Tape, CommandsBeforeASelectionAreRefused) {
    EXPECT_EQ(tapeCmd(5, 0, 0, 0), -1);
    EXPECT_EQ(mt((char*)"move", 1, 2, 0), -1);
    EXPECT_EQ(tape_make_ready(), -1);
    EXPECT_EQ(tapeElemStat(), -1);
    EXPECT_TRUE(sent.empty());
    EXPECT_EQ(tapeSet(6), -1);  // no device there
}

TEST_F(Tape, SelectionAndOperations) {
    answer = [](SNO* sno) {
        if (sno->cdb[0] == 0x1A) {
            UINT8* d = dataOf(sno);
            d[2] = 0x10;
            d[11] = 0x80;  // 128-byte blocks
        }
        return 0;
    };
    ASSERT_EQ(tapeSet(5), 0);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].cdb, (std::vector<UINT8>{0x1A, 0, 0, 0, 0x0C, 0}));
    EXPECT_EQ(sent[1].cdb, (std::vector<UINT8>{0x15, 0x10, 0, 0, 0x0C, 0}));
    EXPECT_EQ(chg_index, 5);  // no changer yet: the drive is one
    struct {
        const char* name;
        int count, addr;
        std::vector<UINT8> cdb;
    } const ops[] = {
        {"bsr", 3, 0, {0x11, 0, 0xFF, 0xFF, 0xFD, 0}},
        {"fsf", 2, 0, {0x11, 1, 0, 0, 2, 0}},
        {"weof", 1, 0, {0x10, 0, 0, 0, 1, 0}},
        {"rew", 0, 0, {0x01, 0, 0, 0, 0, 0}},
        {"unload", 0, 0, {0x1B, 0, 0, 0, 0, 0}},
        {"lock", 0, 0, {0x1E, 0, 0, 0, 1, 0}},
        {"move", 5, 7, {0xA5, 0, 0, 0, 0, 5, 0, 7, 0, 0, 0, 0}},
        {"store", 9, 0, {0xA5, 0, 0, 0, 0, 16, 0, 9, 0, 0, 0, 0}},
    };
    for (const auto& o : ops) {
        sent.clear();
        EXPECT_EQ(mt((char*)o.name, o.count, o.addr, 0), 0) << o.name;
        ASSERT_EQ(sent.size(), 1u) << o.name;
        EXPECT_EQ(sent[0].cdb, o.cdb) << o.name;
    }
    sent.clear();
    EXPECT_EQ(tapeCmd(7, 0, 0, 0), 0);
    EXPECT_EQ(tapeCmd(16, 0, 0, 0), -1);
    EXPECT_EQ(mt((char*)"REW", 0, 0, 0), -1);
    EXPECT_TRUE(sent.empty());
}

TEST_F(Tape, ElementStatusSetsTheMailSlot) {
    answer = [](SNO* sno) {
        if (sno->cdb[0] != 0xB8) return 0;
        EXPECT_LE(sno->xferLen, TAPE_BUF_SIZE);
        UINT8* d = dataOf(sno);
        // Report header: first 20, 2 elements, 8 + 2 x 12 + 8 bytes.
        UINT8 page[] = {0, 20, 0, 2, 0, 0, 0, 40,
                        3, 0, 0, 12, 0, 0, 0, 12,  // import/export elements
                        0, 20, 0x31, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                        2, 0, 0, 12, 0, 0, 0, 12,  // storage elements
                        0, 5, 0x01, 0, 0, 0, 0, 0, 0, 0x08, 0, 20};
        memcpy(d, page, sizeof page);
        return 0;
    };
    ASSERT_EQ(chgSet(5), 0);
    EXPECT_EQ(tapeElemStat(), 2);
    EXPECT_EQ(tape_import, 20);
    EXPECT_EQ(tape_export, 20);
    sent.clear();
    EXPECT_EQ(mt((char*)"import", 5, 0, 0), 0);
    EXPECT_EQ(sent[0].cdb, (std::vector<UINT8>{0xA5, 0, 0, 0, 0, 20, 0, 5, 0, 0, 0, 0}));
    sent.clear();
    EXPECT_EQ(mt((char*)"export", 5, 0, 0), 0);
    EXPECT_EQ(sent[0].cdb, (std::vector<UINT8>{0xA5, 0, 0, 0, 0, 5, 0, 20, 0, 0, 0, 0}));
}

}  // namespace

namespace {

TEST_F(Tape, LibraryPageMovesAndShowsTheElements) {
    ASSERT_EQ(dosFsLibInit(0), OK);
    BLK_DEV* b = ramDevCreate(nullptr, 512, 0, 400, 0);
    ASSERT_EQ(dosFsDevCreate((char*)"/www", b, 20, 0), OK);
    ASSERT_EQ(dosFsVolFormat((void*)"/www", 0, nullptr), OK);
    answer = [](SNO* sno) {
        if (sno->cdb[0] != 0xB8) return 0;
        UINT8* d = dataOf(sno);
        UINT8 page[] = {0, 4, 0, 3, 0, 0, 0, 52,
                        4, 0, 0, 12, 0, 0, 0, 12,  // one drive at 4
                        0, 4, 0x00, 0, 0, 0, 0x20, 0x03, 0, 0, 0, 0,
                        2, 0, 0, 12, 0, 0, 0, 24,  // slots 5 and 7
                        0, 5, 0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                        0, 7, 0x00, 0, 0, 0, 0, 0, 0, 0, 0, 0};
        memcpy(d, page, sizeof page);
        return 0;
    };
    ASSERT_EQ(chgSet(5), 0);
    rmuDebug = 0;
    httpdDebug = 0;
    char path[HTTPD_PATH_MAX] = "/www/Changer.htm?Source=5&Destination=7";
    ASSERT_EQ(httpdChangerPage(path, 3), 0);
    EXPECT_STREQ(path, "/www/temp_3.htm");
    bool moved = false;
    for (const Sent& s : sent) moved |= s.cdb == std::vector<UINT8>{0xA5, 0, 0, 0, 0, 5, 0, 7, 0, 0, 0, 0};
    EXPECT_TRUE(moved);
    std::string page;
    int fd = pf_open(path, O_RDONLY, 0);
    ASSERT_GE(fd, 0);
    char buf[4096];
    int n;
    while ((n = (int)pf_read(fd, buf, sizeof buf)) > 0) page.append(buf, (size_t)n);
    pf_close(fd);
    EXPECT_NE(page.find("<BR><H2>KXR Changer Status</H2><HR>\n"), std::string::npos);
    EXPECT_NE(page.find("<SELECTED OPTION VALUE=\"5\">Slot 1\n"), std::string::npos) << page;
    EXPECT_NE(page.find("<SELECTED OPTION VALUE=\"7\">Slot 2\n"), std::string::npos);
    EXPECT_NE(page.find("<OPTION VALUE=\"4\">Drive 1\n"), std::string::npos);
    EXPECT_EQ(page.find("Mailbox"), std::string::npos);  // no import/export elements
    EXPECT_NE(page.find("<p>Move from 5 to 7 - Success\n</p>"), std::string::npos);
    EXPECT_NE(page.find("<OPTION VALUE=\"31\">31\n"), std::string::npos);
    EXPECT_NE(page.find("unlock - Allow media removal"), std::string::npos);
    EXPECT_NE(page.find("<pre>   1  [   5] - Full  \n"), std::string::npos);
    EXPECT_NE(page.find("SCSI Flags 20h ID 03h"), std::string::npos);
}

}  // namespace

namespace {

TEST_F(Tape, TransfersNeverExceedTheirBuffer) {
    int writes = 0;
    answer = [&](SNO* sno) {
        if (sno->cdb[0] == 0x0A && sno->cdb[1] == 0) {  // variable blocks
            writes++;
            int n = sno->cdb[2] << 16 | sno->cdb[3] << 8 | sno->cdb[4];
            EXPECT_EQ(sno->xferLen, n);
            EXPECT_NE((void*)dataOf(sno), (void*)buf_1);  // 32 KiB do not fit the 2 KiB buffer
            memset(dataOf(sno), 0x5A, (size_t)sno->xferLen);
        }
        return 0;
    };
    ASSERT_EQ(tapeSet(5), 0);
    EXPECT_EQ(tapeWrite(3, 0), 3);
    EXPECT_EQ(writes, 3);
    tape_block_size = 1024;
    sent.clear();
    EXPECT_EQ(tapeWriteFixed(3), -1);  // 3 KiB
    EXPECT_TRUE(sent.empty());
    EXPECT_EQ(tapeWriteFixed(2), 0);
    EXPECT_EQ(sent.size(), 1u);
    sent.clear();
    EXPECT_EQ(tapeDisp((char*)"%s%s%n", 1, 2, 3, 4, 5, 6), 0);  // shown as text
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].cdb, (std::vector<UINT8>{0xC0, 0, 0, 0, 0x18, 0}));
}

}  // namespace

namespace {

TEST_F(Tape, FixedBlockCompareAgainstATapeThatKeepsWhatWasWritten) {
    ASSERT_EQ(lbufPoolInit(0), 0);
    EXPECT_EQ(tapeTest(0), 2);  // no drive selected
    std::string tape;
    bool corrupt = false;
    answer = [&](SNO* sno) {
        if (sno->cdb[0] == 0x0A) tape.assign(reinterpret_cast<char*>(dataOf(sno)), (size_t)sno->xferLen);
        if (sno->cdb[0] == 0x08) {
            memcpy(dataOf(sno), tape.data(), std::min(tape.size(), (size_t)sno->xferLen));
            if (corrupt) dataOf(sno)[101] ^= 1;
        }
        return 0;
    };
    ASSERT_EQ(tapeSet(5), 0);
    EXPECT_EQ(tapeRwTest(1023, 1), -1);
    EXPECT_EQ(tapeRwTest(1024, 4), 0);
    EXPECT_EQ(tape.size(), 4096u);
    EXPECT_EQ(tape_block_size, 1024);
    corrupt = true;
    EXPECT_EQ(tapeRwTest(1024, 4), 1);
}

}  // namespace

namespace {

// The questions at the console (the speed tests', the map's, the
// destructive commands', the login's) drop what was typed before them, but
// not what is typed the moment the question shows.
TEST_F(Tcode, AnAnswerTypedAsSoonAsTheQuestionShowsIsTaken) {
    ASSERT_EQ(OK, ttyDrv());
    struct {
        const char* question;
        int (*ask)();
        const char* answer;
        int want;
    } cases[] = {
        {"Strike any key to continue (or q to quit): ", [] { return pollWait(); }, "q", -1},
        {"Remove \"core\" ? ", [] { return consoleKey(stdout, "Remove \"core\" ? ", -1); }, "y", 'y'},
        {"Do you want to continue? (y or n) ", [] { return initializeBox(); }, "n", 0},
        {"Have you suspended all I/O? (y or n) ", [] { return supportDump(); }, "n", 0},
        {"Login: ", [] { return pathLoginPrompt(); }, "\x1b", -1},  // escape: four cancelled lines
    };
    int n = 0;
    for (auto& c : cases) {
        SCOPED_TRACE(c.question);
        ktest::FakeChan ch;
        std::string name = "/tyCo/" + std::to_string(n++);
        ASSERT_EQ(OK, ttyDevCreate((char*)name.c_str(), &ch.chan, 512, 512));
        int fd = pf_open(name.c_str(), O_RDWR, 0);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(OK, pf_ioctl(fd, FIOSETOPTIONS, OPT_TERMINAL));
        ch.type("y");  // typed ahead: dropped
        ch.answerAfter = c.question;
        ch.answer = c.answer;
        int got = 0;
        bool done = false;
        ktest::spawn("tAsk", 50, [&] {
            for (int k = STD_IN; k <= STD_ERR; k++) ioTaskStdSet(0, k, fd);
            got = c.ask();
            pf_fflush(pf_stdout);
            done = true;
        });
        ktest::step(30);  // the login waits 20 ticks before its prompt
        EXPECT_TRUE(done) << "the answer was dropped: " << ch.out;
        for (int k = 0; k < 4 && !done; k++) {
            ch.type(c.answer);  // what the question waits for still
            ktest::step(1);
        }
        EXPECT_EQ(c.want, got) << ch.out;
        pf_close(fd);
    }
}

}  // namespace
