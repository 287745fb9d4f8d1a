// Broken-down time: UTC and local time under the TIMEZONE variable of the
// calling task, mktime, and the fixed-format texts of asctime and ctime.
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "pf/env.h"
#include "pf/timelib.h"

namespace {

int64_t daysFromCivil(int64_t y, int m, int d) {
    y -= m <= 2;
    int64_t era = (y >= 0 ? y : y - 399) / 400;
    int64_t yoe = y - era * 400;
    int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

void civilFromDays(int64_t z, int64_t* y, int* m, int* d) {
    z += 719468;
    int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    int64_t doe = z - era * 146097;
    int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    int64_t mp = (5 * doy + 2) / 153;
    *d = (int)(doy - (153 * mp + 2) / 5 + 1);
    *m = (int)(mp < 10 ? mp + 3 : mp - 9);
    *y = yoe + era * 400 + (*m <= 2);
}

int64_t floorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// Breaks seconds since the epoch (already shifted to the wanted zone) down.
bool breakDown(int64_t secs, struct tm* out) {
    int64_t days = floorDiv(secs, 86400);
    int64_t rem = secs - days * 86400;
    int64_t y;
    int m, d;
    civilFromDays(days, &y, &m, &d);
    if (y - 1900 > INT_MAX || y - 1900 < INT_MIN) return false;
    out->tm_year = (int)(y - 1900);
    out->tm_mon = m - 1;
    out->tm_mday = d;
    out->tm_hour = (int)(rem / 3600);
    out->tm_min = (int)(rem % 3600 / 60);
    out->tm_sec = (int)(rem % 60);
    out->tm_wday = (int)((days % 7 + 11) % 7);  // 1970-01-01 was a Thursday
    out->tm_yday = (int)(days - daysFromCivil(y, 1, 1));
    return true;
}

// tm_zone must point at storage that outlives the call: zone names are kept
// in a small table for the life of the program.
const char* internName(const char* name) {
    static std::mutex lock;
    static char names[16][16];
    static int used = 0;
    std::lock_guard<std::mutex> g(lock);
    for (int k = 0; k < used; k++)
        if (strcmp(names[k], name) == 0) return names[k];
    int slot = used < 16 ? used++ : 15;
    snprintf(names[slot], sizeof names[slot], "%s", name);
    return names[slot];
}

void setZoneFields(struct tm* out, long offset, const char* name) {
    out->tm_gmtoff = offset;
    out->tm_zone = internName(name);
}

// Trims blanks in place; returns the start.
char* trim(char* s) {
    while (isspace((unsigned char)*s)) s++;
    char* e = s + strlen(s);
    while (e > s && isspace((unsigned char)e[-1])) *--e = 0;
    return s;
}

bool parseInt(const char* s, int* v) {
    if (!*s) {
        *v = 0;
        return true;
    }
    char* end;
    errno = 0;
    long n = strtol(s, &end, 10);
    if (*end || errno || n > 100000000 || n < -100000000) return false;
    *v = (int)n;
    return true;
}

bool parseDate(const char* s, int* v) {
    if (!*s) {
        *v = 0;
        return true;
    }
    if (strlen(s) != 6) return false;
    for (const char* p = s; *p; p++)
        if (!isdigit((unsigned char)*p)) return false;
    int n = atoi(s);
    int mon = n / 10000, day = n / 100 % 100, hour = n % 100;
    if (n != 0 && (mon < 1 || mon > 12 || day < 1 || day > 31 || hour > 23)) return false;
    *v = n;
    return true;
}

void setUtc(TZ_INFO* info) {
    memset(info, 0, sizeof *info);
    strcpy(info->name, "UTC");
}

}  // namespace

extern "C" {

int tzInfoParse(const char* text, TZ_INFO* info) {
    setUtc(info);
    if (!text) return 0;
    char buf[160];
    if (strlen(text) >= sizeof buf) {
        errno = EINVAL;
        return -1;
    }
    strcpy(buf, text);
    char* fields[5] = {};
    int n = 0;
    char* p = buf;
    for (;;) {
        if (n == 5) {
            errno = EINVAL;
            return -1;
        }
        fields[n++] = p;
        char* colon = strchr(p, ':');
        if (!colon) break;
        *colon = 0;
        p = colon + 1;
    }
    TZ_INFO t;
    setUtc(&t);
    char* name = trim(fields[0]);
    char* dst = n > 1 ? trim(fields[1]) : (char*)"";
    if (strlen(name) >= sizeof t.name || strlen(dst) >= sizeof t.dstName ||
        !parseInt(n > 2 ? trim(fields[2]) : (char*)"", &t.minutesWest) ||
        !parseDate(n > 3 ? trim(fields[3]) : (char*)"", &t.dstStart) ||
        !parseDate(n > 4 ? trim(fields[4]) : (char*)"", &t.dstEnd)) {
        errno = EINVAL;
        return -1;
    }
    if (*name) strcpy(t.name, name);
    strcpy(t.dstName, *dst ? dst : t.name);
    if (t.dstStart == 0 || t.dstEnd == 0) t.dstStart = t.dstEnd = 0;
    *info = t;
    return 0;
}

void tzInfoGet(TZ_INFO* info) {
    // The system's own start-up writes "TIMEZONE = zone": that text stores
    // the name with its blank, and is taken as well.
    const char* text = pf_getenv("TIMEZONE");
    if (!text) text = pf_getenv("TIMEZONE ");
    if (tzInfoParse(text, info) != 0) setUtc(info);
}

long tzOffsetAt(const TZ_INFO* info, time_t t, int* isDst) {
    long std = -60L * info->minutesWest;
    bool dst = false;
    if (info->dstStart != info->dstEnd) {
        struct tm b;
        breakDown((int64_t)t + std, &b);
        int key = (b.tm_mon + 1) * 10000 + b.tm_mday * 100 + b.tm_hour;
        dst = info->dstStart < info->dstEnd ? key >= info->dstStart && key < info->dstEnd
                                            : key >= info->dstStart || key < info->dstEnd;
    }
    if (isDst) *isDst = dst;
    return dst ? std + 3600 : std;
}

struct tm* pf_gmtime_r(const time_t* t, struct tm* out) {
    if (!t || !out || !breakDown(*t, out)) {
        errno = EOVERFLOW;
        return nullptr;
    }
    out->tm_isdst = 0;
    setZoneFields(out, 0, "UTC");
    return out;
}

struct tm* pf_gmtime(const time_t* t) {
    static struct tm result;
    return pf_gmtime_r(t, &result);
}

struct tm* pf_localtime_r(const time_t* t, struct tm* out) {
    if (!t || !out) {
        errno = EINVAL;
        return nullptr;
    }
    TZ_INFO info;
    tzInfoGet(&info);
    int dst;
    long off = tzOffsetAt(&info, *t, &dst);
    if (!breakDown((int64_t)*t + off, out)) {
        errno = EOVERFLOW;
        return nullptr;
    }
    out->tm_isdst = dst;
    setZoneFields(out, off, dst ? info.dstName : info.name);
    return out;
}

struct tm* pf_localtime(const time_t* t) {
    static struct tm result;
    return pf_localtime_r(t, &result);
}

time_t pf_mktime(struct tm* tm) {
    if (!tm) {
        errno = EINVAL;
        return (time_t)-1;
    }
    int64_t year = (int64_t)tm->tm_year + 1900 + floorDiv(tm->tm_mon, 12);
    int mon = (int)(tm->tm_mon - floorDiv(tm->tm_mon, 12) * 12);
    int64_t local = (daysFromCivil(year, mon + 1, 1) + tm->tm_mday - 1) * 86400 +
                    (int64_t)tm->tm_hour * 3600 + (int64_t)tm->tm_min * 60 + tm->tm_sec;
    TZ_INFO info;
    tzInfoGet(&info);
    int64_t utc = local + 60LL * info.minutesWest;
    int dst;
    if (tm->tm_isdst > 0) {
        dst = 1;
    } else if (tm->tm_isdst == 0 || info.dstStart == info.dstEnd) {
        dst = 0;
    } else {
        // The rule speaks of local standard time: decide on the given time.
        tzOffsetAt(&info, (time_t)utc, &dst);
    }
    if (dst && info.dstStart != info.dstEnd) utc -= 3600;
    if (utc > (int64_t)LONG_MAX || utc < (int64_t)LONG_MIN) {
        errno = EOVERFLOW;
        return (time_t)-1;
    }
    time_t result = (time_t)utc;
    if (!pf_localtime_r(&result, tm)) return (time_t)-1;
    return result;
}

char* pf_asctime_r(const struct tm* tm, char* buf) {
    static const char days[] = "SunMonTueWedThuFriSat";
    static const char months[] = "JanFebMarAprMayJunJulAugSepOctNovDec";
    if (!tm || !buf) {
        errno = EINVAL;
        return nullptr;
    }
    int wd = tm->tm_wday >= 0 && tm->tm_wday < 7 ? tm->tm_wday : 0;
    int mo = tm->tm_mon >= 0 && tm->tm_mon < 12 ? tm->tm_mon : 0;
    // 26 bytes is what callers provide; a year that does not fit fails.
    char tmp[64];
    int n = snprintf(tmp, sizeof tmp, "%.3s %.3s%3d %.2d:%.2d:%.2d %lld\n", days + wd * 3,
                     months + mo * 3, tm->tm_mday, tm->tm_hour, tm->tm_min, tm->tm_sec,
                     1900LL + tm->tm_year);
    if (n < 0 || n >= 26) {
        errno = EOVERFLOW;
        return nullptr;
    }
    memcpy(buf, tmp, n + 1);
    return buf;
}

char* pf_asctime(const struct tm* tm) {
    static char result[26];
    return pf_asctime_r(tm, result);
}

char* pf_ctime_r(const time_t* t, char* buf) {
    struct tm b;
    if (!pf_localtime_r(t, &b)) return nullptr;
    return pf_asctime_r(&b, buf);
}

char* pf_ctime(const time_t* t) {
    static char result[26];
    return pf_ctime_r(t, result);
}

}  // extern "C"
