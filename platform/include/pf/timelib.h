// The board's calendar clock and the time library over it: POSIX clocks kept
// from the kernel's tick count (never the host's clock), broken-down time in
// UTC and in the local zone that the TIMEZONE environment variable names, and
// the ANSI conversion and formatting routines. Firmware reaches these by their
// standard names (time, localtime, ...), renamed to the pf_ routines.
//
// TIMEZONE = "name:dstName:minutesWest:mmddhh:mmddhh"
//   name        the standard zone's name ("UTC", "EST")
//   dstName     the daylight-saving zone's name (may be empty: name is used)
//   minutesWest minutes west of UTC (EST 300; negative east of Greenwich)
//   mmddhh      month, day and hour (local standard time) when daylight
//               saving starts, then when it ends; equal, zero or missing
//               fields mean no daylight saving. A start after the end
//               (southern hemisphere) makes the saving span the new year.
// Blanks around the text and around each field are ignored. No TIMEZONE, or
// one that does not parse, means UTC.
#pragma once

#include <sys/time.h>
#include <time.h>

#include "pf/types.h"

// Parsed form of a TIMEZONE text.
typedef struct {
    char name[16];
    char dstName[16];
    int minutesWest;
    int dstStart;  // mmddhh as a number (month * 10000 + day * 100 + hour), 0 none
    int dstEnd;
} TZ_INFO;

PF_BEGIN_DECLS

// Parses a TIMEZONE text (NULL = none: UTC). Returns 0, or -1 with EINVAL when
// the text is malformed (info is then UTC).
int tzInfoParse(const char* text, TZ_INFO* info);
// The zone in force for the calling task (its TIMEZONE variable).
void tzInfoGet(TZ_INFO* info);
// Seconds to add to UTC to get local time at UTC time t under info, and
// whether daylight saving is in force then.
long tzOffsetAt(const TZ_INFO* info, time_t t, int* isDst);

// Calendar clock. CLOCK_REALTIME is settable (the real-time clock driver and
// network time set it); CLOCK_MONOTONIC counts from the kernel's start.
// Neither blocks. 0, or -1 with EINVAL.
int pf_clock_gettime(clockid_t clk, struct timespec* ts);
int pf_clock_settime(clockid_t clk, const struct timespec* ts);
int pf_clock_getres(clockid_t clk, struct timespec* ts);
time_t pf_time(time_t* t);
int pf_gettimeofday(struct timeval* tv, void* tz);
int pf_settimeofday(const struct timeval* tv, const void* tz);
double pf_difftime(time_t t1, time_t t0);

struct tm* pf_gmtime(const time_t* t);
struct tm* pf_gmtime_r(const time_t* t, struct tm* out);
struct tm* pf_localtime(const time_t* t);
struct tm* pf_localtime_r(const time_t* t, struct tm* out);
time_t pf_mktime(struct tm* tm);
char* pf_asctime(const struct tm* tm);
char* pf_asctime_r(const struct tm* tm, char* buf);
char* pf_ctime(const time_t* t);
char* pf_ctime_r(const time_t* t, char* buf);
size_t pf_strftime(char* s, size_t max, const char* fmt, const struct tm* tm);

PF_END_DECLS
