// The board's calendar clock: calendar seconds kept as a base time plus the
// kernel ticks counted since the base was set. Nothing here reads the host's
// clock; until someone sets it the calendar starts at the epoch with the
// kernel.
#include <cerrno>
#include <cstdint>

#include "pf/intr.h"
#include "pf/tick.h"
#include "pf/timelib.h"

namespace {

constexpr int64_t kNsPerSec = 1000000000LL;

// Guarded by the interrupt lock: readers may run in any task.
struct CalendarClock {
    int64_t baseNs;   // calendar time at baseTick, in nanoseconds since the epoch
    ULONG baseTick;   // tick count when baseNs was set
    int64_t monoNs;   // monotonic time at monoTick
    ULONG monoTick;
};
CalendarClock clk = {0, 0, 0, 0};

int rate() {
    int r = sysClkRateGet();
    return r > 0 ? r : 60;
}

// Nanoseconds that the ticks since *baseTick stand for; moves the base on
// when the difference grows large, so a 32-bit tick count that wraps while
// nobody reads the clock for a long time is still counted right.
int64_t advance(int64_t* baseNs, ULONG* baseTick, ULONG now) {
    ULONG ticks = now - *baseTick;
    if (ticks >= 0x40000000UL) {
        *baseNs += (int64_t)ticks * kNsPerSec / rate();
        *baseTick = now;
        ticks = 0;
    }
    return *baseNs + (int64_t)ticks * kNsPerSec / rate();
}

}  // namespace

extern "C" {

int pf_clock_gettime(clockid_t id, struct timespec* ts) {
    if (!ts || (id != CLOCK_REALTIME && id != CLOCK_MONOTONIC)) {
        errno = EINVAL;
        return -1;
    }
    ULONG now = tickGet();
    int key = intLock();
    int64_t ns = id == CLOCK_REALTIME ? advance(&clk.baseNs, &clk.baseTick, now)
                                      : advance(&clk.monoNs, &clk.monoTick, now);
    intUnlock(key);
    int64_t sec = ns / kNsPerSec;
    int64_t rem = ns % kNsPerSec;
    if (rem < 0) {
        rem += kNsPerSec;
        sec--;
    }
    ts->tv_sec = (time_t)sec;
    ts->tv_nsec = (long)rem;
    return 0;
}

int pf_clock_settime(clockid_t id, const struct timespec* ts) {
    if (id != CLOCK_REALTIME || !ts || ts->tv_nsec < 0 || ts->tv_nsec >= kNsPerSec) {
        errno = EINVAL;
        return -1;
    }
    ULONG now = tickGet();
    int key = intLock();
    clk.baseNs = (int64_t)ts->tv_sec * kNsPerSec + ts->tv_nsec;
    clk.baseTick = now;
    intUnlock(key);
    return 0;
}

int pf_clock_getres(clockid_t id, struct timespec* ts) {
    if (id != CLOCK_REALTIME && id != CLOCK_MONOTONIC) {
        errno = EINVAL;
        return -1;
    }
    if (ts) {
        ts->tv_sec = 0;
        ts->tv_nsec = (long)(kNsPerSec / rate());
    }
    return 0;
}

time_t pf_time(time_t* t) {
    struct timespec ts;
    pf_clock_gettime(CLOCK_REALTIME, &ts);
    if (t) *t = ts.tv_sec;
    return ts.tv_sec;
}

int pf_gettimeofday(struct timeval* tv, void* tz) {
    struct timespec ts;
    pf_clock_gettime(CLOCK_REALTIME, &ts);
    if (tv) {
        tv->tv_sec = ts.tv_sec;
        tv->tv_usec = ts.tv_nsec / 1000;
    }
    if (tz) {
        // The obsolete zone argument: west of UTC as the zone in force says.
        TZ_INFO info;
        tzInfoGet(&info);
        struct timezone* z = (struct timezone*)tz;
        z->tz_minuteswest = info.minutesWest;
        z->tz_dsttime = info.dstStart != info.dstEnd;
    }
    return 0;
}

int pf_settimeofday(const struct timeval* tv, const void*) {
    if (!tv || tv->tv_usec < 0 || tv->tv_usec >= 1000000) {
        errno = EINVAL;
        return -1;
    }
    struct timespec ts;
    ts.tv_sec = tv->tv_sec;
    ts.tv_nsec = tv->tv_usec * 1000;
    return pf_clock_settime(CLOCK_REALTIME, &ts);
}

double pf_difftime(time_t t1, time_t t0) { return (double)t1 - (double)t0; }

}  // extern "C"
