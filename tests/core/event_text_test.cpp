// Event texts for a table of (class, code, data), the copy into short
// buffers, time-stamp texts by clock source, report levels and the list.
#include <gtest/gtest.h>

#include <string.h>

#include <functional>
#include <string>

#include "core/cnf.h"
#include "core/csEvent.h"
#include "support/ktest.h"

namespace {

using Fill = std::function<void(CsEventMessage&)>;

// Builds a message whose text prefix follows from module and instance, e.g. (4, 1) gives "SSA 1:
// ". The fill runs after csEvInit, so the data it sets is what the text is made from; without a
// fill the message stays as csEvInit left it.
CsEventMessage event(int module, int instance, int cls, int code, const Fill& fill = nullptr) {
    CsEventMessage m;
    csEvInit(&m, CNF_PRODUCER(module, instance), cls, code);
    if (fill) fill(m);
    return m;
}

// Gives a Fill that stores the numbers as data words 0, 1, 2 and so on. The lambda copies only the
// initializer_list, not the numbers behind it, and these live until the end of the full expression
// that calls words. The Fill must therefore be used in that same expression, as event(...,
// words({3})) does, and not be kept for later.
Fill words(std::initializer_list<UINT32> w) {
    return [w](CsEventMessage& m) {
        int n = 0;
        for (UINT32 v : w) csEvWordSet(&m, n++, v);
    };
}

// Formats without a newline and checks that the returned count is the length of the text. The
// check is an EXPECT, so the text is still returned for the caller's own comparison.
std::string text(const CsEventMessage& m) {
    char buf[256];
    int n = csEventMessageToString(&m, buf, sizeof buf, 0);
    EXPECT_EQ(n, (int)strlen(buf));
    return buf;
}

TEST(EventText, TableOfClassesCodesAndData) {
    const struct {
        CsEventMessage ev;
        const char* expect;
    } cases[] = {
        {event(4, 1, 1, 1, words({3})), "SSA 1: Port 3 Up"},
        {event(4, 2, 1, 3, words({0x11223344, 0x55667788})), "SSA 2: Device Added: UID 11223344:55667788"},
        {event(3, 1, 3, 99), "SCSI 1: Unknown SCSI Event"},
        {event(3, 2, 3, 33, words({4, 0, 1})), "SCSI 2: Bus FAULT ID 4 Lun 0 HTH"},
        {event(3, 2, 3, 33, words({4, 0, 2})), "SCSI 2: Bus FAULT ID 4 Lun 0 SGE"},
        {event(3, 2, 3, 33, words({4, 0, 3})), "SCSI 2: Bus FAULT ID 4 Lun 0"},
        {event(12, 1, 10, 1), "No interpretation for class = 10, code = 1"},
        {event(12, 1, 0, 5), "No interpretation for class = 0, code = 5"},
        {event(12, 1, 16, 5), "No interpretation for class = 16, code = 5"},
        {event(12, 1, 2, 10), "No interpretation for class = 2, code = 10"},
        {event(12, 1, 8, 11, words({3})), "ALARM: Very High Temperature"},
        {event(12, 1, 8, 11, words({1})), "WARNING: High Temperature"},
        {event(12, 1, 8, 11, words({0})), "No interpretation for class = 8, code = 11"},
        {event(12, 1, 9, 11, words({3})), "NOTICE: Temperature in normal range"},
        {event(12, 1, 9, 11, words({2})), "NOTICE: Temperature Reduced to High"},
        {event(12, 1, 8, 38, words({0xF4})), "WARNING: DDF Error(s) Fifo P1-A P2-A P1-D P2-D"},
        {event(12, 1, 8, 38, words({0x20})), "WARNING: DDF Error(s) P1-D"},
        {event(12, 1, 9, 38), "NOTICE: DDF Board Not Detected"},
        {event(12, 1, 7, 10, words({0xBEEF})), "FAULT: IBF 0x0000beef"},
        {event(5, 1, 5, 17, [](CsEventMessage& m) { csEvHalfSet(&m, 16, 0xab12); }),
         "FCAL 1: LIP Reset Occurred: bytes_3_4=0xAB12"},
        {event(5, 2, 5, 41,
               [](CsEventMessage& m) {
                   // Half words are placed by byte offset from the start of the message, words by
                   // index behind the 16-byte header: word n lies at 16 + 4n. Word 3 is thus bytes
                   // 28 to 31, clear of the half word at 26.
                   csEvHalfSet(&m, 16, 7);
                   csEvHalfSet(&m, 18, 0x12);
                   csEvHalfSet(&m, 20, 0x34);
                   csEvHalfSet(&m, 22, 0x56);
                   csEvHalfSet(&m, 26, 0x02);
                   csEvWordSet(&m, 3, 4096);
                   // The residual is stored as the two's complement of 512 and has to come out
                   // signed, as -512.
                   csEvWordSet(&m, 4, (UINT32)-512);
                   csEvWordSet(&m, 5, 9);
               }),
         "FCAL 2: Xfer Error: initId=7, rxId=0x0012, flags=0x0034,\n  status=0x0056, scsiStatus=0x0002, "
         "xferLen=4096, residual=-512, codeLoc=9"},
        {event(5, 2, 5, 43), "FCAL 2: Debug Dump has occurred.  Retrieve file /ffs/dump/fc2.dmp"},
        {event(5, 1, 5, 72, words({126})), "FCAL 1: Maximum number of initiator was exceeded.Loop ID:126."},
        {event(13, 1, 12, 29, words({17, 0x8001})), "Mapping 1: Target Device Added: index 17, handle 0x00008001"},
        {event(15, 1, 13, 102, words({2, 1})),
         "Health Check 1: Temperature Has Changed: now is Very High, previously was High"},
        {event(15, 1, 13, 100, words({0, 1})), "Health Check 1: Main Voltage Has Changed: now is Zero, previously was OK"},
        {event(15, 1, 13, 109, words({12, 3})), "Health Check 1: Level 3 Device Failure on LUN 12"},
        {event(15, 2, 13, 110,
               [](CsEventMessage& m) {
                   csEvWordSet(&m, 0, 1);
                   for (int k = 0; k < 6; k++) {
                       // Two rows of six counters follow word 0: the first at bytes 20 to 31, the
                       // second at 32 to 43. The text pairs them by k, so k = 0 gives "linkFail:
                       // 1/10" and k = 5 gives "invCrc: 6/60".
                       csEvHalfSet(&m, 20 + 2 * k, (UINT16)(k + 1));
                       csEvHalfSet(&m, 32 + 2 * k, (UINT16)(10 * (k + 1)));
                   }
               }),
         "Health Check 2: Link Status Has Changed on FCAL 1: linkFail: 1/10,\n  syncLost: 2/20, sigLost: 3/30, "
         "primSpErr: 4/40, invWord: 5/50, invCrc: 6/60"},
        {event(19, 1, 14, 49, words({2, 0, 5, 1})), "RPQ 1: Dev 2 (LUN 5): Failed on Write"},
        {event(19, 1, 14, 56,
               [](CsEventMessage& m) {
                   csEvWordSet(&m, 0, 1);
                   csEvWordSet(&m, 1, 2);
                   csEvWordSet(&m, 2, 3);
                   // The three words end at byte 27, so the half words start at 28.
                   csEvHalfSet(&m, 28, 4);
                   csEvHalfSet(&m, 30, 3);
                   csEvHalfSet(&m, 32, 2);
                   // The last three half words are printed as two hex digits each: 06H/29H/0AH.
                   csEvHalfSet(&m, 34, 0x06);
                   csEvHalfSet(&m, 36, 0x29);
                   csEvHalfSet(&m, 38, 0x0a);
               }),
         "RPQ 1: Dev 1, Mbr 2 (LUN 3): SyncR Retry 4, Status 2, (06H/29H/0AH)"},
        {event(19, 1, 15, 58), "RPQ 1: All Power Nominal"},
        {event(12, 1, 8, 69, words({0x1000, 0, 7})), "System 1: Correctable ECC Error at 00001000h Count 7"},
        {event(12, 1, 11, 32766, words({5})), "Last message repeated 5 times"},
        {event(12, 1, 11, 73, [](CsEventMessage& m) { strcpy((char*)m.data, "LUN 4"); }),
         "Data path failover has occured at LUN 4."},
    };
    for (const auto& c : cases) {
        // Names the row in a failure. Several rows share class and code, such as the three of
        // class 3, code 33, and there the expected text tells which one it was.
        SCOPED_TRACE(std::string("class ") + std::to_string(c.ev.evClass.get()) + " code " +
                     std::to_string(c.ev.evCode.get()));
        EXPECT_EQ(text(c.ev), c.expect);
    }
}

TEST(EventText, MessageTextUsesAtMostTheDataBytes) {
    CsEventMessage m = event(7, 1, 11, 14);
    // All 48 data bytes are filled, so the formatter has to stop by count; running on to a zero
    // would read past the message.
    memset(m.data, 'q', sizeof m.data);  // no terminating zero
    EXPECT_EQ(text(m), "CS 1: " + std::string(48, 'q'));
    // The rest of the data still holds 'q' behind the new terminating zero, so this shows that the
    // text ends at the first zero.
    strcpy((char*)m.data, "short");
    EXPECT_EQ(text(m), "CS 1: short");
}

TEST(EventText, SenseDisplayShowsAtMost32Bytes) {
    // The fourth word is the count of sense bytes. It claims 40, but header and four words take 32
    // of the 64 bytes of a message, so only 32 can be there.
    CsEventMessage m = event(3, 1, 4, 8, words({5, 2, 0x1234, 40}));
    // Each sense byte holds its own index, which makes byte 2 the key 2 and bytes 12 and 13 the
    // codes 0Ch and 0Dh.
    for (int k = 0; k < 32; k++) reinterpret_cast<UINT8*>(&m)[32 + k] = (UINT8)k;
    std::string bytes;
    for (int k = 0; k < 32; k++) {
        char b[8];
        snprintf(b, sizeof b, "%02x ", k);
        bytes += b;
    }
    // Key 2, ASC 0Ch with qualifier 0Dh: the sense text of the SCSI layer.
    EXPECT_EQ(text(m), "SCSI 1: SCSI Sense Data for tgt=5, lun=2:\n        " + bytes +
                           "\n  Not Ready: Write Error - Qualifier 0dh");
    char plain[256];
    // This call takes no buffer size, so the caller must bring room for the whole text. It leaves
    // out the "SCSI 1: " prefix that csEventMessageToString puts in front.
    int n = csSrvcMakeSenseString(&m, plain);
    EXPECT_EQ(n, (int)strlen(plain));
    EXPECT_EQ(std::string(plain).rfind("SCSI Sense Data for tgt=5", 0), 0u);
    // Here the count is 2, so just two bytes are shown, both zero.
    CsEventMessage ua = event(3, 1, 6, 9, words({1, 0, 0, 2}));
    EXPECT_EQ(text(ua), "SCSI 1: SCSI Unit Attn  for tgt=1, lun=0:\n  00 00 \n  No Sense: No Additional Sense Information");
}

TEST(EventText, CopyIntoShortBuffersAndNewline) {
    // 30 characters of text.
    CsEventMessage m = event(7, 1, 11, 14, [](CsEventMessage& e) { strcpy((char*)e.data, "abcdefghijklmnopqrstuvwx"); });
    char buf[64];
    memset(buf, 'Z', sizeof buf);
    // The size includes the terminating zero: 10 leaves 9 characters. A text that was cut returns
    // its full length negated, here -30.
    EXPECT_EQ(csEventMessageToString(&m, buf, 10, 0), -30);
    EXPECT_STREQ(buf, "CS 1: abc");
    // The first byte behind the stated size must keep its filler.
    EXPECT_EQ(buf[10], 'Z');
    // 30 characters and the zero fit exactly in 31. The newline counts as text, so with it 31 is
    // one too small and 32 is enough.
    EXPECT_EQ(csEventMessageToString(&m, buf, 31, 0), 30);
    EXPECT_EQ(csEventMessageToString(&m, buf, 31, 1), -31);
    EXPECT_EQ(csEventMessageToString(&m, buf, 32, 1), 31);
    EXPECT_EQ(std::string(buf), "CS 1: abcdefghijklmnopqrstuvwx\n");
}

TEST(EventText, TimeStampFollowsTheClockSourceInUse) {
    ktest::AsTask self(100);
    char buf[64];
    // 60 ticks make a second: 1h 2m 3s is 3723 seconds, times 60 is 223380, and 5 ticks are left
    // over.
    UINT32 ticks = 223385;
    clockUsed = 0;
    csEventTimestampToString(&ticks, buf, sizeof buf, 0);
    EXPECT_STREQ(buf, "0d:01h:02m:03s:05t");
    clockUsed = 1;
    UINT32 secs = 1614834367;  // 2021-03-04 05:06:07 UTC
    csEventTimestampToString(&secs, buf, sizeof buf, 1);
    EXPECT_STREQ(buf, "Mar 04 2021 05:06:07\n");
    // 90061 is 86400 + 3600 + 60 + 1, one of each unit.
    UINT32 early = 90061;  // before 2000: shown as a duration
    csEventTimestampToString(&early, buf, sizeof buf, 0);
    EXPECT_STREQ(buf, "1 day(s) 01:01:01");
    // clockUsed is a global, so it goes back to ticks for the tests that run later in this
    // process.
    clockUsed = 0;
}

TEST(ReportLevel, DefaultsAndRangeRules) {
    // With a class given the lookup fails, while CS_ANY finds a level by the code alone. Codes run
    // from 1 to 150, and those outside yield -1.
    EXPECT_EQ(csClassCodeToLogReportLevel(5, 23), -1);
    EXPECT_EQ(csClassCodeToLogReportLevel(CS_ANY, 23), 3);
    EXPECT_EQ(csClassCodeToLogReportLevel(CS_ANY, 151), -1);
    EXPECT_EQ(csClassCodeToLogReportLevel(CS_ANY, 0), -1);
    const struct {
        int code, level;
    } defaults[] = {{8, 3},  {31, 3},  {27, 2}, {37, 2},  {39, 2},  {9, 1},   {16, 1},  {22, 1}, {30, 1},
                    {45, 1}, {72, 1},  {74, 1}, {110, 1}, {150, 1}, {14, 0},  {33, 0},  {36, 0}, {73, 0},
                    {101, 0}, {108, 0}, {116, 0}};
    for (const auto& d : defaults) EXPECT_EQ(csClassCodeToLogReportLevel(CS_ANY, d.code), d.level) << d.code;
    // The level of a message does not fail on its class: class 5 with code 24 still gives 3.
    CsEventMessage m = event(5, 1, 5, 24);
    EXPECT_EQ(csEvMsgToLogReportLevel(&m), 3);
    EXPECT_EQ(csLogReportLevelSet(151, 1), -1);
    EXPECT_EQ(csLogReportLevelGet(0), -1);
}

TEST(ReportLevel, SetFunctionOfTheLevels) {
    // The option value is a big-endian word, here level 2. The option number is the event code, so
    // 0 and 151 are refused.
    UINT8 v[4] = {0, 0, 0, 2};
    CnfProducer p = 0x00010070;
    EXPECT_EQ(csSrvcOptSet(&p, 0, v, 4), -1);
    EXPECT_EQ(csSrvcOptSet(&p, 151, v, 4), -1);
    EXPECT_EQ(csSrvcOptSet(&p, 14, v, 4), 1);
    // Code 14 has level 0 by default, so the 2 can only come from the option.
    EXPECT_EQ(csClassCodeToLogReportLevel(CS_ANY, 14), 2);
}

TEST(EventText, MessageListAndSmallHelpers) {
    testing::internal::CaptureStdout();
    csLogMsgList();
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("Class  1, Code   1   ==>   SSA 1: Port 0 Up\n"), std::string::npos);
    // The list shows a made-up sample for each entry, so message texts that need data still have
    // something to print.
    EXPECT_NE(out.find("Class 11, Code  14   ==>   FCAL 1: Dummy FCAL Message\n"), std::string::npos);
    EXPECT_NE(out.find("Class  3, Code 150   ==>   SCSI 1: Unknown SCSI Event\n"), std::string::npos);
    // Pairs of class and code without a text must be left out of the list, though "Unknown SCSI
    // Event" counts as a text.
    EXPECT_EQ(out.find("No interpret"), std::string::npos);
    EXPECT_STREQ(csMonthToASCII(1), "JAN");
    EXPECT_STREQ(csMonthToASCII(12), "DEC");
    EXPECT_STREQ(csMonthToASCII(13), "Unknown");
    char d[4];
    // Returns the number of characters copied, not the 6 of the source; the fourth byte is kept
    // for the zero.
    EXPECT_EQ(csSrvcStrnCpy(d, "abcdef", 4), 3);
    EXPECT_STREQ(d, "abc");
}

}  // namespace
