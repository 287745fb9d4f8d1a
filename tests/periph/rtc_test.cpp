// The real-time clock: "/rtc" and its requests, the moves to and from the
// calendar clock with the two-digit year, refused fields, serialised
// requests, and the clock chip keeping time in emulated ticks and in the
// board's state folder.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "board/i2cDrv.h"
#include "board/sysLib.h"
#include "hw/rtc.h"
#include "periphFixture.h"
#include "pf/intr.h"
#include "pf/ios.h"
#include "pf/kernel.h"
#include "pf/sem.h"
#include "pf/task.h"
#include "pf/timelib.h"
#include "support/host.h"
#include "support/ktest.h"

namespace {

void clockUp() {
    periph::up();
    sysHwInit();
    ASSERT_EQ(periph::stepping(i2cIntrInit), 0);
    iosInit(30, 50, "/null");
    ASSERT_EQ(rtcDrv(), 0);
    ASSERT_EQ(rtcDevCreate(0), OK);
}

std::vector<UINT8> regs() {
    UINT8 r[8];
    hwRtcRegsGet(r);
    return std::vector<UINT8>(r, r + 8);
}

void setRegs(std::vector<UINT8> r) { hwRtcRegsSet(r.data()); }

void calendarSet(time_t t) {
    struct timespec ts = {t, 0};
    ASSERT_EQ(pf_clock_settime(CLOCK_REALTIME, &ts), 0);
}

time_t utc(int y, int mo, int d, int h, int mi, int s) {
    struct tm tm = {};
    tm.tm_year = y - 1900;
    tm.tm_mon = mo - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = mi;
    tm.tm_sec = s;
    return timegm(&tm);
}

}  // namespace

TEST(Rtc, TwoDigitYearsWidenOnBothSidesOf1970) {
    ktest::AsTask self;
    clockUp();
    const struct {
        UINT8 year;
        int full;
        bool fitsCalendar;  // the 32-bit calendar clock ends in 2038
    } cases[] = {{0x70, 2070, false}, {0x71, 1971, true}, {0x99, 1999, true}, {0x00, 2000, true}, {0x03, 2003, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.full);
        setRegs({0x45, 0x30, 0x12, 0x03, 0x15, 0x06, c.year, 0});
        int rec[6] = {};
        ASSERT_EQ(rtcHook(rec), 0);
        EXPECT_EQ(std::vector<int>(rec, rec + 6), (std::vector<int>{c.full, 6, 15, 12, 30, 45}));
        calendarSet(12345);
        EXPECT_EQ(dateSetFromRTC(), c.fitsCalendar ? 0 : -1);
        if (c.fitsCalendar)
            EXPECT_EQ(pf_time(nullptr), utc(c.full, 6, 15, 12, 30, 45));
        else
            EXPECT_EQ(pf_time(nullptr), 12345);  // a clock it cannot take leaves the calendar as it was
    }
}

TEST(Rtc, TheCalendarTimeGoesIntoTheClockAsUtc) {
    ktest::AsTask self;
    clockUp();
    calendarSet(utc(2003, 6, 15, 12, 30, 45));  // a Sunday
    ASSERT_EQ(rtcSetCurrent(), 0);
    EXPECT_EQ(regs(), (std::vector<UINT8>{0x45, 0x30, 0x12, 0x01, 0x15, 0x06, 0x03, 0x00}));
    int rec[6];
    ASSERT_EQ(rtcHook(rec), 0);
    EXPECT_EQ(rec[0], 2003);

    calendarSet(utc(1999, 12, 31, 0, 0, 0));
    std::string out = periph::captured([] { EXPECT_EQ(rtcSetCurrent(), -1); });
    EXPECT_EQ(out, "Bad Year (99)\n");
    EXPECT_EQ(regs()[6], 0x03);
}

TEST(Rtc, ARefusedDayOfWeekOrMonthLeavesTheClockAsItWas) {
    ktest::AsTask self;
    clockUp();
    const std::vector<UINT8> before = {0x80 | 0x10, 0x20, 0x08, 0x04, 0x11, 0x03, 0x04, 0x00};  // halted
    const struct {
        int month, dayOfWeek;
        const char* message;
    } cases[] = {{5, 0, "Invalid day of week: 0\n"}, {5, 8, "Invalid day of week: 8\n"},
                 {13, 3, "Invalid month: 13\n"},     {0, 3, "Invalid month: 0\n"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        setRegs(before);
        std::string out = periph::captured([&] { EXPECT_EQ(rtcDateSet(2004, c.month, 6, c.dayOfWeek, 1, 2, 3), -1); });
        EXPECT_EQ(out, c.message);
        EXPECT_EQ(regs(), before);
    }
    ASSERT_EQ(rtcDateSet(2004, 5, 6, 5, 1, 2, 3), 0);
    EXPECT_EQ(regs(), (std::vector<UINT8>{0x03, 0x02, 0x01, 0x05, 0x06, 0x05, 0x04, 0x00}));  // and running
}

TEST(Rtc, TheDeviceAnswersItsRequests) {
    ktest::AsTask self;
    clockUp();
    setRegs({0x45, 0x30, 0x12, 0x03, 0x15, 0x06, 0x04, 0});
    std::string out = periph::captured([] { EXPECT_EQ(rtcGet(), 0); });
    EXPECT_EQ(out, "Date: Tuesday, 15-JUN-2004.\nTime: 12:30:45.\n");
    out = periph::captured([] { EXPECT_EQ(rtcShow(), 0); });
    EXPECT_EQ(out, "RTC:\n 0 - 45h\n 1 - 30h\n 2 - 12h\n 3 - 03h\n 4 - 15h\n 5 - 06h\n 6 - 04h\n 7 - 00h\n");
    EXPECT_EQ(rtcSpIoctl(103, 0), S_ioLib_UNKNOWN_REQUEST);

    // A clock whose day of week is off the table prints no date.
    setRegs({0x45, 0x30, 0x12, 0x00, 0x15, 0x06, 0x04, 0});
    out = periph::captured([] { EXPECT_EQ(rtcGet(), 0); });
    EXPECT_EQ(out, "Invalid day of week: 0\n");

    EXPECT_EQ(rtcDevCreate(0), -1);
    int devices = 0;
    for (DEV_HDR* d = iosNextDevGet(nullptr); d; d = iosNextDevGet(d)) devices += std::string(d->name) == "/rtc";
    EXPECT_EQ(devices, 1);
}

TEST(Rtc, TheDeviceNeedsItsDriver) {
    ktest::AsTask self;
    periph::up();
    iosInit(30, 50, "/null");
    errnoSet(0);
    EXPECT_EQ(rtcDevCreate(0), -1);
    EXPECT_EQ(errnoGet(), S_ioLib_NO_DRIVER);
    std::string out = periph::captured([] { EXPECT_EQ(rtcGet(), -1); });
    EXPECT_EQ(out, "RTC Device open failed\n");
    EXPECT_EQ(dateSetFromRTC(), -1);
}

TEST(Rtc, RequestsAreSerialised) {
    ktest::AsTask self;
    clockUp();
    // The bus is busy: the first request waits for it inside the device.
    ASSERT_EQ(semTake(i2cPollSem, NO_WAIT), OK);
    int first = -9, second = -9;
    ktest::spawn("tSetA", 60, [&] { first = rtcDateSet(2005, 7, 8, 6, 9, 10, 11); });
    ktest::spawn("tSetB", 60, [&] { second = rtcDateSet(2006, 1, 2, 2, 3, 4, 5); });
    // The second waits before it touches the shared record.
    EXPECT_EQ(rtcDateTime.year, 5);
    EXPECT_EQ(rtcDateTime.month, 7);
    semGive(i2cPollSem);
    ktest::settle();
    EXPECT_EQ(first, 0);
    EXPECT_EQ(second, 0);
    EXPECT_EQ(regs(), (std::vector<UINT8>{0x05, 0x04, 0x03, 0x02, 0x02, 0x01, 0x06, 0x00}));
}

TEST(RtcChip, KeepsTimeInEmulatedTicksUnlessHalted) {
    ktest::AsTask self;
    periph::up();
    const struct {
        std::vector<UINT8> from;
        unsigned ticks;
        std::vector<UINT8> to;
    } cases[] = {
        // The century's last second, a Friday, then two seconds.
        {{0x58, 0x59, 0x23, 0x06, 0x31, 0x12, 0x99, 0}, 120, {0x00, 0x00, 0x00, 0x07, 0x01, 0x01, 0x00, 0}},
        {{0x59, 0x59, 0x23, 0x07, 0x28, 0x02, 0x04, 0}, 60, {0x00, 0x00, 0x00, 0x01, 0x29, 0x02, 0x04, 0}},
        {{0x59, 0x59, 0x23, 0x01, 0x28, 0x02, 0x03, 0}, 60, {0x00, 0x00, 0x00, 0x02, 0x01, 0x03, 0x03, 0}},
        {{0x00, 0x00, 0x10, 0x01, 0x01, 0x01, 0x04, 0}, 60 * 3600 + 59, {0x00, 0x00, 0x11, 0x01, 0x01, 0x01, 0x04, 0}},
        // Halted: nothing moves.
        {{0x80 | 0x59, 0x59, 0x23, 0x07, 0x31, 0x12, 0x99, 0}, 600, {0x80 | 0x59, 0x59, 0x23, 0x07, 0x31, 0x12, 0x99, 0}},
    };
    for (const auto& c : cases) {
        setRegs(c.from);
        ktest::step(c.ticks);
        EXPECT_EQ(regs(), c.to);
    }
}

TEST(RtcChip, TheStateFolderKeepsTheClockAndTheTimeWhileOff) {
    std::string dir = ktest::tempDir("bfrtc");
    {
        // Saved an hour ago, running.
        std::ofstream f(dir + "/rtc");
        // 2004-01-01 10:00:00, a Thursday; the 56 bytes of RAM clear.
        f << "regs=0000100501010400" << std::string(112, '0') << "\nhost=" << (long long)time(nullptr) - 3600 << "\n";
    }
    ktest::AsTask self;
    periph::up(periph::kMemoryBoard, dir);
    std::vector<UINT8> r = regs();
    EXPECT_EQ(r[2], 0x11);
    EXPECT_EQ(r[1], 0x00);
    r[0] = 0x80;  // halt it
    setRegs(r);
    std::string saved = ktest::slurp(dir + "/rtc");
    EXPECT_EQ(saved.rfind("regs=8000110501010400", 0), 0u) << saved;
    EXPECT_TRUE(ktest::removeTree(dir));
}

TEST(RtcChip, KeepsHostTimeWhileTheProcessorIsHeldAndAcrossARestart) {
    std::string dir = ktest::tempDir("bfrtc");
    ktest::AsTask self;
    periph::up(periph::kMemoryBoard, dir);
    kernelClockMode(KCLOCK_REAL, 1.0);
    setRegs({0x00, 0x00, 0x10, 0x05, 0x01, 0x01, 0x04, 0});  // 2004-01-01 10:00:00
    // No tick while interrupts are locked: a busy processor.
    int key = intLock();
    usleep(2300 * 1000);
    std::vector<UINT8> r = regs();
    intUnlock(key);
    EXPECT_EQ(r[0], 0x02);
    // The state file, as a restart or a killed process leaves it, holds the
    // fraction of the second too.
    std::string saved = ktest::slurp(dir + "/rtc");
    EXPECT_NE(saved.find("\nns="), std::string::npos) << saved;
    kernelClockMode(KCLOCK_STEPPED, 1.0);
    EXPECT_TRUE(ktest::removeTree(dir));
}
