// Trace and text routines: debug thresholds and its three destinations,
// pattern and serial-number matching, time texts, upper-casing.
#include <gtest/gtest.h>

#include <errno.h>
#include <string.h>

#include <string>
#include <vector>

#include "core/csSrvc.h"
#include "core/util.h"
#include "support/ktest.h"

namespace {

// The event queue of the service, stood in by a ring the test reads.
class EventCapture {
   public:
    EventCapture() { csSrvcEventMsgQueue = q_ = mesgQCreate(64, CS_EV_SIZE, 0); }
    ~EventCapture() {
        csSrvcEventMsgQueue = nullptr;
        mesgQDelete(q_);
    }
    std::vector<CsEventMessage> take() {
        std::vector<CsEventMessage> v;
        CsEventMessage m;
        while (mesgQReceive(q_, &m, CS_EV_SIZE, 0) == 0) v.push_back(m);
        return v;
    }

   private:
    MesgQ* q_;
};

std::string dataText(const CsEventMessage& m) {
    return std::string(reinterpret_cast<const char*>(m.data), strnlen(reinterpret_cast<const char*>(m.data), 48));
}

TEST(Debug, ThresholdAndStandardError) {
    ktest::AsTask self(100);
    UINT32 prod = 0x000000A0;
    testing::internal::CaptureStderr();
    EXPECT_EQ(debug(5, 6, &prod, "hidden %d", 1), 0);
    EXPECT_EQ(debug(5, 5, &prod, "shown %d", 2), 0);
    DebugMsgLoc = 0;
    EXPECT_EQ(debug(5, 1, &prod, "nowhere"), 0);
    DebugMsgLoc = 7;
    EXPECT_EQ(debug(5, 1, &prod, "discarded"), 0);
    DebugMsgLoc = 1;
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "shown 2\n");
}

TEST(Debug, AsEventsOf48Characters) {
    ktest::AsTask self(100);
    EventCapture cap;
    DebugMsgLoc = 2;
    UINT32 prod = 0x00030120;
    std::string text(100, 'x');
    text[47] = 'A';
    text[95] = 'B';
    EXPECT_EQ(debug(9, 9, &prod, "%s", text.c_str()), 0);
    auto ev = cap.take();
    ASSERT_EQ(ev.size(), 3u);
    for (const auto& m : ev) {
        EXPECT_EQ(m.producer.get(), prod);
        EXPECT_EQ(m.evClass.get(), 11);
        EXPECT_EQ(m.evCode.get(), 14);
    }
    EXPECT_EQ(std::string((const char*)ev[0].data, 48), text.substr(0, 48));
    EXPECT_EQ(std::string((const char*)ev[1].data, 48), text.substr(48, 48));
    EXPECT_EQ(dataText(ev[2]), "xxxx");
    EXPECT_EQ(ev[2].data[4], 0);

    // Longer than 256 characters: a warning event first, then the first 256.
    errno = 0;
    EXPECT_EQ(debug(9, 9, &prod, "%s", std::string(300, 'y').c_str()), -1);
    EXPECT_EQ(errno, EINVAL);
    ev = cap.take();
    ASSERT_EQ(ev.size(), 1u + 6u);
    EXPECT_EQ(dataText(ev[0]), "max string length exceeded, results uncertain\n");
    EXPECT_EQ(dataText(ev[6]), std::string(256 - 5 * 48, 'y'));
    DebugMsgLoc = 1;
}

TEST(Text, PatternMatch) {
    const struct {
        const char* pattern;
        const char* text;
        int len;
        int match;
    } cases[] = {
        {"AB*", "ABCDEF", 6, 1},     // star matches the rest
        {"AC*", "ABCDEF", 6, 0},
        {"A?C*", "ABCDEF", 6, 1},    // any character at its place
        {"ABC", "ABCDEF", 6, 0},     // shorter pattern without star
        {"ABCXYZ", "ABCDEF", 3, 1},  // pattern beyond len ignored
        {"ABCDEF", "ABCDEF", 6, 1},
        {"", "ABC", 0, 1},           // empty pattern matches only len 0
        {"", "ABC", 3, 0},
        {"??????", "QRSTUV", 6, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.pattern) + " / " + c.text + " / " + std::to_string(c.len));
        EXPECT_EQ(patternMatch(c.pattern, c.text, c.len), c.match);
    }
}

std::vector<UINT8> serialPage(const std::string& sn, int len = -1) {
    std::vector<UINT8> p(4 + sn.size());
    p[0] = 0x01;
    p[1] = 0x80;
    p[3] = (UINT8)(len < 0 ? sn.size() : (size_t)len);
    for (size_t k = 0; k < sn.size(); k++) p[4 + k] = (UINT8)sn[k];
    return p;
}

TEST(Text, SerialNumberMatch) {
    const struct {
        std::vector<UINT8> a, b;
        int match;
    } cases[] = {
        {serialPage("SN12345"), serialPage("SN12345"), 1},
        {serialPage("SN12345"), serialPage("SN12346"), 0},
        {serialPage("SN1234"), serialPage("SN12345"), 0},  // lengths differ
        {serialPage(""), serialPage(""), 0},               // empty
        {serialPage("unknown!"), serialPage("unknown!"), 0},
        {serialPage("unknown!X"), serialPage("unknown!X"), 1},
    };
    for (const auto& c : cases) EXPECT_EQ(serialNumberMatch(c.a.data(), c.b.data()), c.match);
}

TEST(Text, TimeTextsAndCopies) {
    ktest::AsTask self(100);
    char buf[64];
    EXPECT_EQ(ticksToStr(223385, buf), (int)strlen("0d:01h:02m:03s:05t"));
    EXPECT_STREQ(buf, "0d:01h:02m:03s:05t");
    ticksToStr(60u * 86400u * 3u + 59u, buf);
    EXPECT_STREQ(buf, "3d:00h:00m:00s:59t");
    EXPECT_EQ(secondsToStr(90061, buf), (int)strlen("1 day(s) 01:01:01"));
    EXPECT_STREQ(buf, "1 day(s) 01:01:01");
    char up[] = "abc-XYZ_09z";
    EXPECT_EQ(strtoupper(up), 11);
    EXPECT_STREQ(up, "ABC-XYZ_09Z");
    char* d = stringDup("copy me");
    ASSERT_NE(d, nullptr);
    EXPECT_STREQ(d, "copy me");
    EXPECT_EQ(nullFree(d), 0);
    EXPECT_EQ(stringDup(nullptr), nullptr);
    EXPECT_EQ(nullFree(nullptr), -1);
}

}  // namespace
