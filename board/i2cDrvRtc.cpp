// The real-time clock driver on the I2C bus: the device "/rtc" and its
// requests, the shell's clock commands, and the moves between the clock
// (which keeps UTC) and the platform's calendar clock. The clock record
// rtcDateTime is shared by all requests; a mutex serialises them, from the
// filling of the record to the use of what a request left in it.
#include "board/i2cDrv.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/ioctl.h>
#include <time.h>
#include <unistd.h>

#include "pf/task.h"
#include "pf/timelib.h"

namespace {

SEM_ID rtcSem = nullptr;  // serialises the clock requests

// Years 0..70 of the clock are 2000..2070, 71..99 are 1971..1999.
int fullYear(int y) { return y <= 70 ? 2000 + y : 1900 + y; }

bool rtcLock() {
    if (!rtcSem) {
        taskLock();
        if (!rtcSem) rtcSem = semMCreate(SEM_Q_PRIORITY | SEM_DELETE_SAFE | SEM_INVERSION_SAFE);
        taskUnlock();
    }
    if (rtcSem && semTake(rtcSem, RTC_LOCK_TIMEOUT) == OK) return true;
    fprintf(stderr, "RTC ERROR: Semaphore timeout\n");
    return false;
}

void rtcUnlock() { semGive(rtcSem); }

struct Guard {
    bool held = rtcLock();
    ~Guard() {
        if (held) rtcUnlock();
    }
};

// Refuses a day of week or month the tables do not name.
bool fieldsOk(const RTC_DATE_TIME& t) {
    if (t.dayOfWeek < 1 || t.dayOfWeek > 7) {
        fprintf(stderr, "Invalid day of week: %d\n", t.dayOfWeek);
        return false;
    }
    if (t.month < 1 || t.month > 12) {
        fprintf(stderr, "Invalid month: %d\n", t.month);
        return false;
    }
    return true;
}

// Calendar seconds of a UTC date and time; false when a field is out of
// range or the time does not fit the calendar clock.
bool utcSeconds(int year, int month, int day, int hour, int minute, int second, time_t* out) {
    static const int days[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    if (month < 1 || month > 12 || day < 1 || day > days[month - 1] + (month == 2 && leap) || hour > 23 ||
        minute > 59 || second > 59)
        return false;
    // Days from 1970-01-01 (proleptic Gregorian).
    int y = year - (month <= 2);
    long long era = (y >= 0 ? y : y - 399) / 400;
    long long yoe = y - era * 400;
    long long doy = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
    long long doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    long long d = era * 146097 + doe - 719468;
    long long s = d * 86400 + hour * 3600LL + minute * 60LL + second;
    time_t t = (time_t)s;
    if ((long long)t != s || t < 0) return false;
    *out = t;
    return true;
}

int rtcOpen(RTC_DEV* dev, char*, int, int) { return (int)(intptr_t)dev; }
int rtcClose(int) { return 0; }

}  // namespace

extern "C" {

RTC_DATE_TIME rtcDateTime = {0, 1, 1, 1, 0, 0, 0};
int rtcChipID = 0x68;
RTC_DEV rtcDv = {{nullptr, nullptr, 0, nullptr}, 0, 0};
int rtcDrvNum = 0;
const char* dayTable[7] = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};
const char* monthTable[12] = {"JAN", "FEB", "MAR", "APR", "MAY", "JUN", "JUL", "AUG", "SEP", "OCT", "NOV", "DEC"};

UINT8 toBCD(int n) { return (UINT8)(((n / 10) << 4) + n % 10); }

int fromBCD(UINT8 b) { return (b & 0x0F) + ((b >> 4) & 0x0F) * 10; }

int rtcDrv(void) {
    if (rtcDrvNum > 0) return 0;
    int n = iosDrvInstall(PF_FUNC(rtcOpen), nullptr, PF_FUNC(rtcOpen), PF_FUNC(rtcClose), nullptr, nullptr,
                          PF_FUNC(rtcIoctl));
    if (n == ERROR) return -1;
    rtcDrvNum = n;
    return 0;
}

int rtcDevCreate(int arg) {
    if (rtcDrvNum <= 0) {
        errnoSet(S_ioLib_NO_DRIVER);
        return -1;
    }
    if (rtcDv.created) return -1;
    rtcDv.arg = arg;
    rtcDv.created = 1;
    STATUS st = iosDevAdd(&rtcDv.hdr, "/rtc", rtcDrvNum);
    if (st != OK) rtcDv.created = 0;
    return st;
}

int rtcIoctl(RTC_DEV*, int request, int arg) {
    Guard g;
    if (!g.held) return -1;
    UINT8 b[8];
    switch (request) {
        case RTC_SET: {
            const RTC_DATE_TIME& t = rtcDateTime;
            if (!fieldsOk(t)) {
                errnoSet(EINVAL);
                return -1;  // nothing is written
            }
            b[0] = toBCD(t.second);  // the clock-halt bit clear: the clock runs
            b[1] = toBCD(t.minute);
            b[2] = toBCD(t.hour);
            b[3] = toBCD(t.dayOfWeek);
            b[4] = toBCD(t.day);
            b[5] = toBCD(t.month);
            b[6] = toBCD(t.year);
            b[7] = 0;
            return i2cWrite(rtcChipID, 0, b, 8);
        }
        case RTC_GET: {
            int r = i2cRead(rtcChipID, 0, b, 8);
            if (r != 0) return r;
            RTC_DATE_TIME& t = rtcDateTime;
            t.second = (UINT8)fromBCD(b[0] & 0x7F);
            t.minute = (UINT8)fromBCD(b[1] & 0x7F);
            t.hour = (UINT8)fromBCD(b[2] & 0x3F);
            t.dayOfWeek = (UINT8)fromBCD(b[3] & 0x07);
            t.day = (UINT8)fromBCD(b[4] & 0x3F);
            t.month = (UINT8)fromBCD(b[5] & 0x1F);
            t.year = (UINT8)fromBCD(b[6]);
            if (arg && fieldsOk(t)) {
                printf("Date: %s, %02d-%s-%4d.\n", dayTable[t.dayOfWeek - 1], t.day, monthTable[t.month - 1],
                       fullYear(t.year));
                printf("Time: %02d:%02d:%02d.\n", t.hour, t.minute, t.second);
            }
            return r;
        }
        case RTC_DUMP: {
            for (UINT8& v : b) v = 0xFF;
            int r = i2cRead(rtcChipID, 0, b, 8);
            if (arg) {
                printf("RTC:\n");
                for (int k = 0; k < 8; k++) printf(" %d - %02xh\n", k, b[k]);
            }
            return r;
        }
    }
    errnoSet(S_ioLib_UNKNOWN_REQUEST);
    return S_ioLib_UNKNOWN_REQUEST;
}

int rtcSpIoctl(int request, int print) {
    int fd = open("/rtc", O_RDONLY, 0);
    if (fd < 0) {
        if (print) fprintf(stderr, "RTC Device open failed\n");
        return -1;
    }
    int r = ioctl(fd, request, print);
    close(fd);
    return r;
}

int rtcGet(void) { return rtcSpIoctl(RTC_GET, 1); }

int rtcShow(void) { return rtcSpIoctl(RTC_DUMP, 1); }

int rtcDateSet(int year, int month, int day, int dayOfWeek, int hour, int minute, int second) {
    Guard g;
    if (!g.held) return -1;
    rtcDateTime.year = (UINT8)(((year % 100) + 100) % 100);
    rtcDateTime.month = (UINT8)month;
    rtcDateTime.day = (UINT8)day;
    rtcDateTime.dayOfWeek = (UINT8)dayOfWeek;
    rtcDateTime.hour = (UINT8)hour;
    rtcDateTime.minute = (UINT8)minute;
    rtcDateTime.second = (UINT8)second;
    return rtcSpIoctl(RTC_SET, 0);
}

int rtcSetCurrent(void) {
    time_t now = time(nullptr);
    if (now == (time_t)-1) {
        perror("adate: Error in determining the current calender time");
        return -1;
    }
    struct tm tm;
    if (!gmtime_r(&now, &tm)) {
        perror("date: Error in gmtime");
        return -1;
    }
    if (tm.tm_year < 100) {
        printf("Bad Year (%d)\n", tm.tm_year);
        return -1;
    }
    Guard g;
    if (!g.held) return -1;
    rtcDateTime.month = (UINT8)(tm.tm_mon + 1);
    rtcDateTime.day = (UINT8)tm.tm_mday;
    rtcDateTime.dayOfWeek = (UINT8)(tm.tm_wday + 1);
    rtcDateTime.hour = (UINT8)tm.tm_hour;
    rtcDateTime.minute = (UINT8)tm.tm_min;
    rtcDateTime.second = (UINT8)tm.tm_sec;
    rtcDateTime.year = (UINT8)((tm.tm_year - 100) % 100);
    return rtcSpIoctl(RTC_SET, 0);
}

int dateSetFromRTC(void) {
    RTC_DATE_TIME t;
    {
        Guard g;
        if (!g.held) return -1;
        if (rtcSpIoctl(RTC_GET, 0) != 0) return -1;
        t = rtcDateTime;
    }
    // The clock keeps UTC (rtcSetCurrent writes it so).
    time_t secs;
    if (!utcSeconds(fullYear(t.year), t.month, t.day, t.hour, t.minute, t.second, &secs)) return -1;
    struct timespec ts = {secs, 0};
    return pf_clock_settime(CLOCK_REALTIME, &ts) == 0 ? 0 : -1;
}

int rtcHook(int* rec) {
    Guard g;
    if (!g.held) return -1;
    int r = rtcSpIoctl(RTC_GET, 0);
    if (r != 0) return r;
    rec[0] = fullYear(rtcDateTime.year);
    rec[1] = rtcDateTime.month;
    rec[2] = rtcDateTime.day;
    rec[3] = rtcDateTime.hour;
    rec[4] = rtcDateTime.minute;
    rec[5] = rtcDateTime.second;
    return r;
}

}  // extern "C"
