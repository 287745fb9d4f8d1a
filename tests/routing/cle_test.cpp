// The command log: records of each kind as shown, the ring's wrap, the
// sequence's wrap and the LUNs cleShow reaches.
#include <gtest/gtest.h>

#include <string.h>

#include "pf/stdio.h"
#include "routing/cdblog.h"
#include "routing/fixture.h"
#include "support/capture.h"
#include "support/ktest.h"

using namespace rt;

namespace {

// Holds one nexus between a host and a device that is presented at router LUN 300, which is why
// show() defaults to 300. The tests reuse the single pooled SNO and change its fields between
// cleLog calls.
struct Cle : testing::Test {
    ktest::AsTask self{10};
    Host h;
    Device d;
    ITL* itl;
    CLE* cle;
    SNO* sno;
    void SetUp() override {
        vcmMaxSno = 16;
        ASSERT_EQ(vcmPoolCreate(), 0);
        // Both numbers reappear in the record lines, where RecordsAsShown looks for " I 2 125 - ".
        h.chan = 2, h.id = 125;
        itl = nexus(h, d);
        cle = static_cast<CLE*>(d.tdev.CLE);
        present(300, &d.tdev);
        ktest::step(1);
        sno = command(itl, {0x00}, 1);
    }
    std::string show(int lun = 300) {
        return ktest::captured([&] { EXPECT_EQ(cleShow(lun, nullptr), 0); });
    }
    // Splits at newlines and drops text after the last one: "a\nb\n" gives two lines, "a\nb" gives
    // one. A record printed without its newline therefore shows up as a wrong line count.
    std::vector<std::string> lines(const std::string& out) {
        std::vector<std::string> v;
        size_t p = 0;
        for (size_t q; (q = out.find('\n', p)) != std::string::npos; p = q + 1) v.push_back(out.substr(p, q - p));
        return v;
    }
};

}  // namespace

TEST_F(Cle, RecordsAsShown) {
    struct {
        std::vector<UINT8> cdb;
        const char* text;
    } cdbs[] = {
        {{0x12, 0x01, 0x80, 0, 0xFF, 0x00}, "12 01 80 00 ff 00\n"},
        {{0x28, 0, 0, 0, 0x10, 0, 0, 0, 8, 0}, "28 00 00 00 10 00 00 00 08 00\n"},
        {{0xA8, 0, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0}, "a8 00 00 00 00 01 00 00 00 02 00 00\n"},
    };
    // cdbLen stays at 1 from the one-byte command in SetUp, yet 6, 10 and 12 bytes are expected,
    // so the length shown has to follow from the opcode. The buffer is cleared first so that no
    // bytes of a longer CDB carry over.
    for (auto& c : cdbs) {
        memset(sno->cdb, 0, 16);
        std::copy(c.cdb.begin(), c.cdb.end(), sno->cdb);
        cleLog(sno, CLE_CDB);
    }
    sno->xact.status = 0x08;
    sno->hostLen = 4096;
    sno->hostMoved = 512;
    cleLog(sno, CLE_STATUS);
    sno->xact.status = 0x02;
    // The literal contains zero bytes, hence memcpy with an explicit 18. Key 5 sits in byte 2, 24h
    // in byte 12 and c8h,00h,09h in bytes 15 to 17.
    memcpy(itl->sense, "\x70\x00\x05\x00\x00\x00\x00\x0a\x00\x00\x00\x00\x24\x00\x00\xc8\x00\x09", 18);
    cleLog(sno, CLE_STATUS);  // CHECK CONDITION: shown as its sense
    // Bytes 15 to 17 still hold the old values, but the line expected for key 3 has no SKS part.
    // The record before this one must still show key 5, so a record has to keep its own copy of
    // the sense.
    itl->sense[2] = 0x03, itl->sense[12] = 0x11;
    cleLog(sno, CLE_STATUS);
    d.tdev.blocks = 32768;
    cleLog(sno, CLE_BLOCKSIZE);
    cleLog(sno, CLE_TARGET_RESET);
    cleLog(sno, CLE_STARTED);
    // The note has 40 characters and 31 of them are expected back.
    cleNote(sno, "0123456789012345678901234567890123456789");
    auto l = lines(show());
    // One header line plus ten records: three CDBs, three statuses, block size, target reset,
    // started and the note.
    ASSERT_EQ(l.size(), 11u);
    EXPECT_EQ(l[0], "LUN 300 devId 300");
    const char* tails[] = {"12 01 80 00 ff 00",
                           "28 00 00 00 10 00 00 00 08 00",
                           "a8 00 00 00 00 01 00 00 00 02 00 00",
                           "Status 08h Data Req. 4096, Xfer 512",
                           "Sense 05h 24h/00h SKS c8h,00h,09h",
                           "Sense 03h 11h/00h",
                           "Blocksize 32768",
                           "Target Reset",
                           "Started",
                           "0123456789012345678901234567890"};
    // Sequence numbers start at 1 and are padded to six digits. Just the head, the nexus column
    // and the tail are compared; what lies between them is left unchecked.
    for (int i = 0; i < 10; i++) {
        char head[16];
        snprintf(head, sizeof head, "%06d ", i + 1);
        EXPECT_EQ(l[(size_t)i + 1].rfind(head, 0), 0u) << l[(size_t)i + 1];
        EXPECT_NE(l[(size_t)i + 1].find(" I 2 125 - "), std::string::npos) << l[(size_t)i + 1];
        std::string t = tails[i];
        EXPECT_EQ(l[(size_t)i + 1].substr(l[(size_t)i + 1].size() - t.size()), t);
    }
    // Without getInfo the header has no devId to print and names the TDEV by the low 32 bits of
    // its address instead.
    d.tdev.ops.getInfo = nullptr;  // no address: the record's own
    char head[32];
    snprintf(head, sizeof head, "LUN 300 Tdev %08xh", (unsigned)(uintptr_t)&d.tdev);
    EXPECT_EQ(lines(show())[0], head);
}

// Records 1 to 64 fill slots 0 to 63, and record 65 overwrites slot 0 and leaves next at 1.
// Showing starts at next, so the first line is sequence 2 and the last is 65.
TEST_F(Cle, RingWrapShowsTheLast64OldestFirst) {
    for (int i = 0; i < 65; i++) cleLog(sno, CLE_STARTED);
    EXPECT_EQ(cle->next, 1u);
    EXPECT_EQ(cle->ringWrapped, 1);
    EXPECT_EQ(cle->records[0].sequence, 65u);
    auto l = lines(show());
    ASSERT_EQ(l.size(), 65u);
    EXPECT_EQ(l[1].rfind("000002 ", 0), 0u);
    EXPECT_EQ(l[64].rfind("000065 ", 0), 0u);
}

TEST_F(Cle, SequenceWrap) {
    cle->sequence = CLE_SEQ_MAX - 40;
    for (int i = 0; i < 64; i++) cleLog(sno, CLE_STARTED);
    EXPECT_EQ(cle->seqWrapped, 1);
    EXPECT_EQ(cle->records[40].sequence, 0u);
    auto l = lines(show());
    ASSERT_EQ(l.size(), 65u);
    EXPECT_EQ(l[1].rfind("2147483608 ", 0), 0u) << l[1];  // 0x7FFFFFFF - 39
    EXPECT_EQ(l[40].rfind("2147483647 ", 0), 0u) << l[40];
    EXPECT_EQ(l[41].rfind("000000 ", 0), 0u) << l[41];
    EXPECT_EQ(l[64].rfind("000023 ", 0), 0u) << l[64];
}

// Every router LUN is reachable; header and records go to the stream given.
TEST_F(Cle, LunsAndStreams) {
    cleLog(sno, CLE_STARTED);
    // The same device now answers at a second LUN, so the record logged above must appear there
    // too. 2047 is the highest LUN accepted, as the refusal of 2048 below shows.
    present(2047, &d.tdev);
    EXPECT_NE(show(2047).find("Started\n"), std::string::npos);
    std::string out;
    out = ktest::captured([] { EXPECT_EQ(cleShow(2048, nullptr), -1); });
    EXPECT_EQ(out, "Invalid LUN 2048\n");
    out = ktest::captured([] { EXPECT_EQ(cleShow(-1, nullptr), -1); });
    EXPECT_EQ(out, "Invalid LUN -1\n");
    // LUN 7 is in range but has no device, so the call fails without the "Invalid LUN" message.
    out = ktest::captured([] { EXPECT_EQ(cleShow(7, nullptr), -1); });  // no device
    EXPECT_EQ(out, "");
    // Flushing before the capture keeps earlier text out of it, and flushing pf_stderr before
    // reading the capture makes sure the text has arrived.
    fflush(stderr);
    testing::internal::CaptureStderr();
    out = ktest::captured([] { EXPECT_EQ(cleShow(300, pf_stderr), 0); });
    pf_fflush(pf_stderr);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(out, "");
    EXPECT_NE(err.find("LUN 300 "), std::string::npos) << err;
    EXPECT_NE(err.find("Started\n"), std::string::npos) << err;
    out = ktest::captured([] { cleHelp(); });
    EXPECT_EQ(out,
              "CLE - Command Log Event facility\n"
              "cleShow <lun>  - Displays Logged Events for a specific LUN\n"
              "cleShowAll     - Displays Logged Events for All LUNs\n");
    // A device without a log, or a nexus without a device, records nothing.
    d.tdev.CLE = nullptr;
    cleLog(sno, CLE_STARTED);
    EXPECT_EQ(cleShow(300, nullptr), -1);
    d.tdev.CLE = cle;
}
