// strftime of the C locale over the platform's broken-down time; %Z and %z
// come from the zone fields that localtime and gmtime fill in.
#include <cstdio>
#include <cstring>

#include "pf/timelib.h"

namespace {

const char* const kDays[] = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday",
                             "Saturday"};
const char* const kMonths[] = {"January", "February", "March",     "April",   "May",      "June",
                               "July",    "August",   "September", "October", "November", "December"};

struct Out {
    char* s;
    size_t max;
    size_t n;
    bool over;
    void put(const char* t, size_t len) {
        if (n + len >= max) {
            over = true;
            return;
        }
        memcpy(s + n, t, len);
        n += len;
    }
    void put(const char* t) { put(t, strlen(t)); }
};

bool isLeap(long long y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// ISO 8601 week-based year and week number.
void isoWeek(const struct tm* tm, long long* year, int* week) {
    long long y = 1900LL + tm->tm_year;
    int wday = (tm->tm_wday + 6) % 7;  // Monday 0
    int w = (tm->tm_yday - wday + 10) / 7;
    if (w < 1) {
        y--;
        int prevDays = isLeap(y) ? 366 : 365;
        w = (tm->tm_yday + prevDays - wday + 10) / 7;
    } else {
        int days = isLeap(y) ? 366 : 365;
        if (w == 53 && tm->tm_yday - wday + 3 >= days) {  // Thursday of that week is next year
            y++;
            w = 1;
        }
    }
    *year = y;
    *week = w;
}

void format(Out& o, const char* fmt, const struct tm* tm);

void conv(Out& o, char c, const struct tm* tm) {
    char b[64];
    auto num = [&](const char* f, long long v) {
        snprintf(b, sizeof b, f, v);
        o.put(b);
    };
    int wday = tm->tm_wday >= 0 && tm->tm_wday < 7 ? tm->tm_wday : 0;
    int mon = tm->tm_mon >= 0 && tm->tm_mon < 12 ? tm->tm_mon : 0;
    int hour12 = tm->tm_hour % 12 == 0 ? 12 : tm->tm_hour % 12;
    long long year = 1900LL + tm->tm_year;
    switch (c) {
    case 'a': o.put(kDays[wday], 3); break;
    case 'A': o.put(kDays[wday]); break;
    case 'b':
    case 'h': o.put(kMonths[mon], 3); break;
    case 'B': o.put(kMonths[mon]); break;
    case 'c': format(o, "%a %b %e %H:%M:%S %Y", tm); break;
    case 'C': num("%02lld", year / 100); break;
    case 'd': num("%02lld", tm->tm_mday); break;
    case 'D': format(o, "%m/%d/%y", tm); break;
    case 'e': num("%2lld", tm->tm_mday); break;
    case 'F': format(o, "%Y-%m-%d", tm); break;
    case 'g':
    case 'G':
    case 'V': {
        long long y;
        int w;
        isoWeek(tm, &y, &w);
        if (c == 'V') num("%02lld", w);
        else if (c == 'g') num("%02lld", (y % 100 + 100) % 100);
        else num("%lld", y);
        break;
    }
    case 'H': num("%02lld", tm->tm_hour); break;
    case 'I': num("%02lld", hour12); break;
    case 'j': num("%03lld", tm->tm_yday + 1); break;
    case 'm': num("%02lld", tm->tm_mon + 1); break;
    case 'M': num("%02lld", tm->tm_min); break;
    case 'n': o.put("\n"); break;
    case 'p': o.put(tm->tm_hour < 12 ? "AM" : "PM"); break;
    case 'r': format(o, "%I:%M:%S %p", tm); break;
    case 'R': format(o, "%H:%M", tm); break;
    case 'S': num("%02lld", tm->tm_sec); break;
    case 't': o.put("\t"); break;
    case 'T': format(o, "%H:%M:%S", tm); break;
    case 'u': num("%lld", wday == 0 ? 7 : wday); break;
    case 'U': num("%02lld", (tm->tm_yday + 7 - wday) / 7); break;
    case 'w': num("%lld", wday); break;
    case 'W': num("%02lld", (tm->tm_yday + 7 - (wday + 6) % 7) / 7); break;
    case 'x': format(o, "%m/%d/%y", tm); break;
    case 'X': format(o, "%H:%M:%S", tm); break;
    case 'y': num("%02lld", (year % 100 + 100) % 100); break;
    case 'Y': num("%lld", year); break;
    case 'z': {
        long off = tm->tm_gmtoff;
        char sign = off < 0 ? '-' : '+';
        if (off < 0) off = -off;
        snprintf(b, sizeof b, "%c%02ld%02ld", sign, off / 3600, off / 60 % 60);
        o.put(b);
        break;
    }
    case 'Z':
        if (tm->tm_zone) {
            o.put(tm->tm_zone);
        } else {
            TZ_INFO info;
            tzInfoGet(&info);
            o.put(tm->tm_isdst > 0 ? info.dstName : info.name);
        }
        break;
    case '%': o.put("%"); break;
    default:  // unknown conversions are copied as they stand
        b[0] = '%';
        b[1] = c;
        o.put(b, 2);
        break;
    }
}

void format(Out& o, const char* fmt, const struct tm* tm) {
    for (const char* p = fmt; *p && !o.over; p++) {
        if (*p != '%') {
            o.put(p, 1);
            continue;
        }
        p++;
        if (*p == 'E' || *p == 'O') p++;  // alternative forms: none in the C locale
        if (!*p) {
            o.put("%");
            break;
        }
        conv(o, *p, tm);
    }
}

}  // namespace

extern "C" size_t pf_strftime(char* s, size_t max, const char* fmt, const struct tm* tm) {
    if (!s || max == 0 || !fmt || !tm) return 0;
    Out o{s, max, 0, false};
    format(o, fmt, tm);
    if (o.over) {
        s[0] = 0;
        return 0;
    }
    s[o.n] = 0;
    return o.n;
}
