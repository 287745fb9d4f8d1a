// Model of the real-time clock on the I2C bus (see rtc.h).
#include "hw/rtc.h"

#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include <unistd.h>

#include "hw/bus.h"
#include "hw/core_timers.h"
#include "hw/i2c.h"
#include "pf/tick.h"

namespace {

constexpr int NREGS = 64;

struct Rtc {
    std::mutex m;
    bool attached = false;
    UINT8 ram[NREGS] = {};
    int ptr = 0;
    bool gotPointer = false;  // the first byte of a write sets the pointer
    UINT8 snap[8] = {};       // the time a read transaction sees
    ULONG refTick = 0;        // tick count the registers are up to date with
    ULONG subTicks = 0;       // ticks towards the next second
    long long refNs = 0;      // host time (ns) the registers' second began at
    std::string stateFile;
};

Rtc& R = *new Rtc;

int fromBcd(UINT8 b) { return (b & 0x0F) + ((b >> 4) & 0x0F) * 10; }
UINT8 toBcd(int n) { return (UINT8)(((n / 10) << 4) | (n % 10)); }

bool leap(int y) { return y % 4 == 0; }  // the chip's rule (years 2000 to 2099)

int monthDays(int y, int m) {
    static const int days[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && leap(y) ? 29 : days[m - 1];
}

// Days from 2000-01-01 to the first of a month of year 2000 + y.
long daysBefore(int y, int m) {
    long d = 365L * y + (y + 3) / 4;
    for (int k = 1; k < m; k++) d += monthDays(y, k);
    return d;
}

// Hours as the register holds them, in 24-hour or 12-hour form.
int hourOf(UINT8 r) {
    if (!(r & 0x40)) return fromBcd(r & 0x3F) % 24;
    int h = fromBcd(r & 0x1F) % 12;
    return (r & 0x20) ? h + 12 : h;
}

UINT8 hourReg(UINT8 old, int h) {
    if (!(old & 0x40)) return toBcd(h);
    int h12 = h % 12 == 0 ? 12 : h % 12;
    return (UINT8)(0x40 | (h >= 12 ? 0x20 : 0) | toBcd(h12));
}

// Moves the calendar on by n seconds, as the chip's counters would.
void addSeconds(long long n) {
    if (n <= 0) return;
    UINT8* r = R.ram;
    int y = fromBcd(r[6]) % 100;
    int mo = fromBcd(r[5] & 0x1F);
    if (mo < 1 || mo > 12) mo = 1;
    int d = fromBcd(r[4] & 0x3F);
    if (d < 1) d = 1;
    long long t = (daysBefore(y, mo) + d - 1) * 86400LL + hourOf(r[2]) * 3600LL +
                  (fromBcd(r[1] & 0x7F) % 60) * 60LL + fromBcd(r[0] & 0x7F) % 60;
    long long before = t / 86400;
    t += n;
    long long days = t / 86400;
    // The day of week counts on by itself, 1 to 7.
    int dow = r[3] & 0x07;
    if (dow >= 1) r[3] = (UINT8)((r[3] & ~0x07) | (((dow - 1 + (days - before)) % 7) + 1));
    days %= 36525;  // the chip's hundred years, with a leap day in every fourth
    int secOfDay = (int)(t % 86400);
    y = 0;
    while (days >= 365 + (leap(y) ? 1 : 0)) days -= 365 + (leap(y++) ? 1 : 0);
    mo = 1;
    while (days >= monthDays(y, mo)) days -= monthDays(y, mo++);
    r[0] = (UINT8)((r[0] & HW_RTC_HALT) | toBcd(secOfDay % 60));
    r[1] = toBcd(secOfDay / 60 % 60);
    r[2] = hourReg(r[2], secOfDay / 3600);
    r[4] = toBcd((int)days + 1);
    r[5] = toBcd(mo);
    r[6] = toBcd(y % 100);
}

long long hostNs() {
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return (long long)ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

// Brings the registers up to the time now: with a clock that runs in real
// time the host's time (a battery clock does not lag when the processor is
// busy or restarts), with a stepped one the ticks stepped.
void advanceLocked(ULONG now, int rate) {
    if (rate <= 0) rate = 60;
    long long ns = hostNs();
    if (R.ram[0] & HW_RTC_HALT) {
        R.refTick = now;
        R.subTicks = 0;
        R.refNs = ns;
        return;
    }
    if (!coreTimersStepped()) {
        long long secs = ns > R.refNs ? (ns - R.refNs) / 1000000000LL : 0;
        R.refNs += secs * 1000000000LL;
        R.refTick = now;
        addSeconds(secs);
        return;
    }
    unsigned long long ticks = (unsigned long long)(now - R.refTick) + R.subTicks;
    R.refTick = now;
    R.subTicks = (ULONG)(ticks % (unsigned)rate);
    R.refNs = ns - (long long)R.subTicks * 1000000000LL / rate;
    addSeconds((long long)(ticks / (unsigned)rate));
}

void saveLocked() {
    if (R.stateFile.empty()) return;
    std::string tmp = R.stateFile + ".tmp";
    FILE* f = fopen(tmp.c_str(), "w");
    if (!f) return;
    fprintf(f, "regs=");
    for (UINT8 b : R.ram) fprintf(f, "%02x", b);
    // The host time the registers' present second began at, to the
    // nanosecond, so that restarts lose no fraction of a second.
    fprintf(f, "\nhost=%lld\nns=%lld\n", R.refNs / 1000000000LL, R.refNs % 1000000000LL);
    bool ok = fclose(f) == 0;
    if (ok) rename(tmp.c_str(), R.stateFile.c_str());
}

bool loadLocked() {
    FILE* f = R.stateFile.empty() ? nullptr : fopen(R.stateFile.c_str(), "r");
    if (!f) return false;
    char hex[2 * NREGS + 1] = "";
    long long saved = 0, savedNs = 0;
    bool ok = fscanf(f, "regs=%128s host=%lld", hex, &saved) == 2 && strlen(hex) == 2 * NREGS;
    if (ok && fscanf(f, " ns=%lld", &savedNs) != 1) savedNs = 0;
    fclose(f);
    if (!ok) return false;
    for (int k = 0; k < NREGS; k++) {
        unsigned b;
        if (sscanf(hex + 2 * k, "%2x", &b) != 1) return false;
        R.ram[k] = (UINT8)b;
    }
    // The battery kept the clock running while the board was off.
    long long now = hostNs();
    R.refNs = saved * 1000000000LL + savedNs;
    if (!(R.ram[0] & HW_RTC_HALT) && now > R.refNs) {
        long long secs = (now - R.refNs) / 1000000000LL;
        addSeconds(secs);
        R.refNs += secs * 1000000000LL;
    } else {
        R.refNs = now;
    }
    return true;
}

void setFromHost() {
    long long ns = hostNs();
    time_t now = (time_t)(ns / 1000000000LL);
    R.refNs = ns - ns % 1000000000LL;
    struct tm tm;
    gmtime_r(&now, &tm);
    memset(R.ram, 0, sizeof R.ram);
    R.ram[0] = toBcd(tm.tm_sec);
    R.ram[1] = toBcd(tm.tm_min);
    R.ram[2] = toBcd(tm.tm_hour);
    R.ram[3] = (UINT8)(tm.tm_wday + 1);
    R.ram[4] = toBcd(tm.tm_mday);
    R.ram[5] = toBcd(tm.tm_mon + 1);
    R.ram[6] = toBcd(tm.tm_year % 100);
}

void writeRegLocked(int reg, UINT8 v) {
    if (reg == 0) {  // writing the seconds restarts the second
        R.subTicks = 0;
        R.refNs = hostNs();
    }
    if (reg == 2 && (v & 0x40)) hwUnimp("rtc", "12-hour mode is kept but the firmware reads 24-hour form");
    R.ram[reg] = v;
}

int devStart(void*, int read) {
    std::lock_guard<std::mutex> lk(R.m);
    advanceLocked(hwI2cTicks(), hwI2cClkRate());
    if (read)
        memcpy(R.snap, R.ram, sizeof R.snap);
    else
        R.gotPointer = false;
    return 0;
}

int devWrite(void*, UINT8 b) {
    std::lock_guard<std::mutex> lk(R.m);
    if (!R.gotPointer) {
        R.ptr = b & (NREGS - 1);
        R.gotPointer = true;
        return 0;
    }
    writeRegLocked(R.ptr, b);
    R.ptr = (R.ptr + 1) & (NREGS - 1);
    return 0;
}

UINT8 devRead(void*) {
    std::lock_guard<std::mutex> lk(R.m);
    UINT8 v = R.ptr < 8 ? R.snap[R.ptr] : R.ram[R.ptr];
    R.ptr = (R.ptr + 1) & (NREGS - 1);
    return v;
}

void devStop(void*) {
    std::lock_guard<std::mutex> lk(R.m);
    saveLocked();
}

const HwI2cDevOps ops = {devStart, devWrite, devRead, devStop};

}  // namespace

extern "C" {

STATUS hwRtcInit(const char* stateDir) {
    ULONG now = tickGet();
    {
        std::lock_guard<std::mutex> lk(R.m);
        if (R.attached) return OK;
        R.stateFile = stateDir && stateDir[0] ? std::string(stateDir) + "/rtc" : std::string();
        if (!loadLocked()) setFromHost();
        R.refTick = now;
        R.subTicks = 0;
        R.attached = true;
    }
    return hwI2cAttach(HW_RTC_I2C_ADDR, &ops, nullptr, "rtc");
}

void hwRtcRegsGet(UINT8 regs[8]) {
    ULONG now = tickGet();
    int rate = sysClkRateGet();
    std::lock_guard<std::mutex> lk(R.m);
    advanceLocked(now, rate);
    memcpy(regs, R.ram, 8);
}

void hwRtcRegsSet(const UINT8 regs[8]) {
    ULONG now = tickGet();
    int rate = sysClkRateGet();
    std::lock_guard<std::mutex> lk(R.m);
    advanceLocked(now, rate);
    for (int k = 0; k < 8; k++) writeRegLocked(k, regs[k]);
    saveLocked();
}

}  // extern "C"
