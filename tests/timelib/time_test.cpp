// Calendar clock, broken-down time, TIMEZONE rules and formatting.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "pf/env.h"
#include "pf/timelib.h"
#include "support/ktest.h"

namespace {

// TIMEZONE in the environment for a while, in the given form.
struct ZoneScope {
    explicit ZoneScope(const char* entry) {
        std::string e = entry;
        name_ = e.substr(0, e.find('='));
        pf_putenv((char*)entry);
    }
    ~ZoneScope() { pf_unsetenv(name_.c_str()); }
    std::string name_;
};

std::string fmt(const char* f, time_t t, bool local = false) {
    struct tm b;
    if (local) pf_localtime_r(&t, &b);
    else pf_gmtime_r(&t, &b);
    char out[128];
    size_t n = pf_strftime(out, sizeof out, f, &b);
    return std::string(out, n);
}

TEST(CalendarClock, StartsAtEpochAndFollowsTicksAfterSet) {
    ktest::AsTask self;
    struct timespec ts;
    ASSERT_EQ(0, pf_clock_gettime(CLOCK_REALTIME, &ts));
    EXPECT_LT(ts.tv_sec, 10);  // not the host's clock

    ts.tv_sec = 1700000000;
    ts.tv_nsec = 0;
    ASSERT_EQ(0, pf_clock_settime(CLOCK_REALTIME, &ts));
    ktest::step(90);  // 1.5 s at 60 Hz
    ASSERT_EQ(0, pf_clock_gettime(CLOCK_REALTIME, &ts));
    EXPECT_EQ(1700000001, ts.tv_sec);
    EXPECT_EQ(500000000, ts.tv_nsec);
    time_t t = 0;
    EXPECT_EQ(1700000001, pf_time(&t));
    EXPECT_EQ(1700000001, t);
    struct timeval tv;
    ASSERT_EQ(0, pf_gettimeofday(&tv, nullptr));
    EXPECT_EQ(1700000001, tv.tv_sec);
    EXPECT_EQ(500000, tv.tv_usec);

    // Monotonic time is not moved by setting the calendar.
    struct timespec m1, m2;
    pf_clock_gettime(CLOCK_MONOTONIC, &m1);
    ts.tv_sec = 5;
    pf_clock_settime(CLOCK_REALTIME, &ts);
    pf_clock_gettime(CLOCK_MONOTONIC, &m2);
    EXPECT_EQ(m1.tv_sec, m2.tv_sec);

    ts.tv_nsec = 1000000000;
    errno = 0;
    EXPECT_EQ(-1, pf_clock_settime(CLOCK_REALTIME, &ts));
    EXPECT_EQ(EINVAL, errno);
    EXPECT_EQ(-1, pf_clock_settime(CLOCK_MONOTONIC, &m1));
    EXPECT_EQ(-1, pf_clock_gettime((clockid_t)99, &ts));
}

TEST(BrokenDownTime, GmtimeAndMktimeRoundTrip) {
    struct Case {
        time_t t;
        int year, mon, mday, hour, min, sec, wday, yday;
    } cases[] = {
        {0, 70, 0, 1, 0, 0, 0, 4, 0},
        {-1, 69, 11, 31, 23, 59, 59, 3, 364},
        {951782400, 100, 1, 29, 0, 0, 0, 2, 59},  // 2000-02-29
        {1700000000, 123, 10, 14, 22, 13, 20, 2, 317},
        {2147483647, 138, 0, 19, 3, 14, 7, 2, 18},
    };
    for (const Case& c : cases) {
        struct tm b;
        ASSERT_NE(nullptr, pf_gmtime_r(&c.t, &b));
        EXPECT_EQ(c.year, b.tm_year) << c.t;
        EXPECT_EQ(c.mon, b.tm_mon) << c.t;
        EXPECT_EQ(c.mday, b.tm_mday) << c.t;
        EXPECT_EQ(c.hour, b.tm_hour) << c.t;
        EXPECT_EQ(c.min, b.tm_min) << c.t;
        EXPECT_EQ(c.sec, b.tm_sec) << c.t;
        EXPECT_EQ(c.wday, b.tm_wday) << c.t;
        EXPECT_EQ(c.yday, b.tm_yday) << c.t;
        b.tm_isdst = -1;
        EXPECT_EQ(c.t, pf_mktime(&b)) << c.t;  // no TIMEZONE: local time is UTC
    }

    // mktime normalises out-of-range fields: 2003-13-32 is 2004-02-01.
    struct tm b = {};
    b.tm_year = 103;
    b.tm_mon = 12;
    b.tm_mday = 32;
    b.tm_isdst = 0;
    time_t t = pf_mktime(&b);
    EXPECT_EQ(104, b.tm_year);
    EXPECT_EQ(1, b.tm_mon);
    EXPECT_EQ(1, b.tm_mday);
    EXPECT_EQ(0, b.tm_yday - 31);
    EXPECT_EQ("2004-02-01 00:00:00", fmt("%Y-%m-%d %H:%M:%S", t));

    char buf[26];
    time_t zero = 0;
    EXPECT_STREQ("Thu Jan  1 00:00:00 1970\n", pf_ctime_r(&zero, buf));
    EXPECT_STREQ("Thu Jan  1 00:00:00 1970\n", pf_asctime(pf_gmtime(&zero)));
}

TEST(Timezone, ParsesThePlatformFormat) {
    struct Case {
        const char* text;
        int ok;
        const char* name;
        const char* dst;
        int west, start, end;
    } cases[] = {
        {"UTC:UTC:0:000000:000000", 0, "UTC", "UTC", 0, 0, 0},
        {" UTC:UTC:0:000000:000000", 0, "UTC", "UTC", 0, 0, 0},
        {"EST::300:040202:101502", 0, "EST", "EST", 300, 40202, 101502},
        {"CST:CDT:360:040202:101502", 0, "CST", "CDT", 360, 40202, 101502},
        {"PST::480:040202:110502", 0, "PST", "PST", 480, 40202, 110502},
        {"AES:AED:-600:100102:040102", 0, "AES", "AED", -600, 100102, 40102},
        {"JST::-540", 0, "JST", "JST", -540, 0, 0},
        {"EST::3x0:040202:101502", -1, "UTC", "", 0, 0, 0},
        {"EST::300:0402:101502", -1, "UTC", "", 0, 0, 0},
        {"EST::300:130202:101502", -1, "UTC", "", 0, 0, 0},
        {"A:B:1:040202:101502:9", -1, "UTC", "", 0, 0, 0},
    };
    for (const Case& c : cases) {
        TZ_INFO info;
        EXPECT_EQ(c.ok, tzInfoParse(c.text, &info)) << c.text;
        EXPECT_STREQ(c.name, info.name) << c.text;
        EXPECT_STREQ(c.dst, info.dstName) << c.text;
        EXPECT_EQ(c.west, info.minutesWest) << c.text;
        EXPECT_EQ(c.start, info.dstStart) << c.text;
        EXPECT_EQ(c.end, info.dstEnd) << c.text;
    }
}

TEST(Timezone, DaylightSavingRules) {
    TZ_INFO est, south;
    ASSERT_EQ(0, tzInfoParse("EST::300:040202:101502", &est));
    ASSERT_EQ(0, tzInfoParse("AES:AED:-600:100102:040102", &south));
    struct Case {
        const TZ_INFO* z;
        time_t utc;
        long off;
        int dst;
    } cases[] = {
        {&est, 1042632000, -5 * 3600, 0},     // 2003-01-15 12:00 UTC
        {&est, 1057060800, -4 * 3600, 1},     // 2003-07-01 12:00 UTC
        {&est, 1049266800 - 1, -5 * 3600, 0}, // 2003-04-02 01:59:59 EST
        {&est, 1049266800, -4 * 3600, 1},     // 2003-04-02 02:00 EST: saving starts
        {&south, 1042632000, 11 * 3600, 1},   // January: southern summer
        {&south, 1057060800, 10 * 3600, 0},
    };
    for (const Case& c : cases) {
        int dst = -1;
        EXPECT_EQ(c.off, tzOffsetAt(c.z, c.utc, &dst)) << c.utc;
        EXPECT_EQ(c.dst, dst) << c.utc;
    }
}

TEST(Timezone, LocaltimeMktimeAndStrftimeFollowTheTaskZone) {
    ktest::AsTask self;
    ZoneScope zone("TIMEZONE=CST:CDT:360:040202:101502");
    time_t summer = 1057060800;  // 2003-07-01 12:00 UTC
    struct tm b;
    ASSERT_NE(nullptr, pf_localtime_r(&summer, &b));
    EXPECT_EQ(7, b.tm_hour);
    EXPECT_EQ(1, b.tm_isdst);
    EXPECT_EQ("07:00 CDT -0500", fmt("%H:%M %Z %z", summer, true));
    EXPECT_EQ("06:00 CST -0600", fmt("%H:%M %Z %z", 1042632000, true));
    b.tm_isdst = -1;
    EXPECT_EQ(summer, pf_mktime(&b));
    struct tm w = {};
    w.tm_year = 103;
    w.tm_mon = 0;
    w.tm_mday = 15;
    w.tm_hour = 6;
    w.tm_isdst = -1;
    EXPECT_EQ(1042632000, pf_mktime(&w));
    EXPECT_EQ(0, w.tm_isdst);

    {
        ZoneScope bad("TIMEZONE=EST::abc");
        EXPECT_EQ("12:00 UTC", fmt("%H:%M %Z", summer, true));
    }
}

TEST(Timezone, TheStartUpFormWithBlanksIsTaken) {
    ktest::AsTask self;
    ZoneScope zone("TIMEZONE = EST::300:040202:101502");
    EXPECT_EQ("08:00 EST", fmt("%H:%M %Z", 1057060800, true));  // in daylight saving: 12:00 UTC
    ZoneScope utc("TIMEZONE = UTC:UTC:0:000000:000000");
    EXPECT_EQ("12:00 UTC", fmt("%H:%M %Z", 1057060800, true));
}

TEST(Strftime, ConversionsAndLimits) {
    time_t t = 1700000000;  // Tue 2023-11-14 22:13:20 UTC
    EXPECT_EQ("Tue Tuesday Nov November 14 22 10 318 11 13 PM 20 2 23 2023 %",
              fmt("%a %A %b %B %d %H %I %j %m %M %p %S %w %y %Y %%", t));
    EXPECT_EQ("Tue Nov 14 22:13:20 2023", fmt("%c", t));
    EXPECT_EQ("11/14/23 22:13:20 2023-11-14 10:13:20 PM", fmt("%x %X %F %r", t));
    EXPECT_EQ("46 46 46 2023 UTC +0000", fmt("%U %W %V %G %Z %z", t));
    // ISO weeks at the turn of a year.
    EXPECT_EQ("2004-W53-6", fmt("%G-W%V-%u", 1104537600));  // 2005-01-01
    EXPECT_EQ("2009-W01-1", fmt("%G-W%V-%u", 1230508800));  // 2008-12-29

    struct tm b;
    pf_gmtime_r(&t, &b);
    char small[8];
    EXPECT_EQ(0u, pf_strftime(small, sizeof small, "%A %B", &b));
    EXPECT_EQ(0u, pf_strftime(small, sizeof small, "%H:%M:%S", &b));  // no room for the NUL
    EXPECT_EQ(5u, pf_strftime(small, sizeof small, "%H:%M", &b));
    EXPECT_STREQ("22:13", small);
}

}  // namespace
