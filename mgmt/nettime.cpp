// Network time: `rdate` asks a time server by SNTP and by the TIME protocol,
// first the time host and then by broadcast, and sets the calendar clock;
// `date`, `dateSet` and `dtest` are the operator's commands around it.
#include "mgmt/nettime.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "board/sysLib.h"
#include "core/byteOrder.h"
#include "pf/bootlib.h"
#include "pf/hostLib.h"
#include "pf/task.h"
#include "pf/tick.h"

namespace {

constexpr int kSntpPort = 123;
constexpr int kTimePort = 37;
constexpr int kSntpLen = 48;
constexpr int kPolls = 8;
constexpr char kTimeRequest[] = "what's the time?";  // 16 bytes, no terminator sent

// One request and the reply it waits for.
struct Exchange {
    const char* name;  // "getSntpTime" or "getRemTime"
    int port;
    int minWaiting;  // bytes that must be waiting before a read
    bool sntp;
};

constexpr Exchange kSntp = {"getSntpTime", kSntpPort, 16, true};
constexpr Exchange kTime = {"getRemTime", kTimePort, 4, false};

char bootHostName[BOOT_HOST_LEN];
UINT32 nonceState;

void say(int quiet, const char* text) {
    if (!quiet) perror(text);
}

// A transmit time stamp the answer must echo: the clock's seconds since 1900
// and a fraction no other request of this run had.
void makeStamp(UINT8* stamp) {
    nonceState = nonceState * 1103515245u + 12345u + (UINT32)tickGet();
    bfPutBe32(stamp, (UINT32)time(nullptr) + D1970);
    bfPutBe32(stamp + 4, nonceState ^ (UINT32)(uintptr_t)stamp);
}

// One exchange; host NULL: by broadcast.
int exchange(const Exchange& x, time_t* t, char* host, int quiet) {
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    if (s < 0) {
        say(quiet, x.sntp ? "getSntpTime: socket failed." : "getRemTime: socket failed.");
        return -1;
    }
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons((uint16_t)x.port);
    if (host) {
        int a = hostGetByName(host);
        if (a == -1) {
            say(quiet, x.sntp ? "getSntpTime: unknown host" : "getRemTime: unknown host");
            close(s);
            return -1;
        }
        to.sin_addr.s_addr = (in_addr_t)a;
    } else {
        int on = 1;
        setsockopt(s, SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
        to.sin_addr.s_addr = htonl(INADDR_BROADCAST);
    }
    if (x.sntp) {
        sockaddr_in any{};
        any.sin_family = AF_INET;
        if (bind(s, (sockaddr*)&any, sizeof any) < 0) {
            say(quiet, "bind");
            close(s);
            return -1;
        }
    }
    // A named host is connected, so that only its datagrams arrive.
    if (host && connect(s, (sockaddr*)&to, sizeof to) < 0) {
        say(quiet, x.sntp ? "sendto" : "getRemTime: connect failed.");
        close(s);
        return -1;
    }
    UINT8 req[kSntpLen] = {};
    UINT8 stamp[8];
    size_t reqLen;
    if (x.sntp) {
        req[0] = 0x0B;  // leap 0, version 1, client
        makeStamp(stamp);
        memcpy(req + 40, stamp, 8);
        reqLen = sizeof req;
    } else {
        memcpy(req, kTimeRequest, 16);
        reqLen = 16;
    }
    ssize_t sent = host ? send(s, req, reqLen, 0) : sendto(s, req, reqLen, 0, (sockaddr*)&to, sizeof to);
    if (sent != (ssize_t)reqLen) {
        if (x.sntp) say(quiet, "sendto");
        close(s);
        return -1;
    }
    int rc = -1;
    int quarter = sysClkRateGet() / 4;
    for (int poll = 0; poll < kPolls; poll++) {
        int waiting = 0;
        if (ioctl(s, FIONREAD, &waiting) < 0 || waiting < x.minWaiting) {
            taskDelay(quarter > 0 ? quarter : 1);
            continue;
        }
        UINT8 rep[kSntpLen + 20];
        sockaddr_in from{};
        socklen_t fl = sizeof from;
        ssize_t n = recvfrom(s, rep, sizeof rep, 0, (sockaddr*)&from, &fl);
        if (n < 0) {
            say(quiet, "recvfrom");
            break;
        }
        // A broadcast answer comes from the service's own port.
        if (!host && ntohs(from.sin_port) != x.port) {
            poll--;
            continue;
        }
        if (x.sntp) {
            if (n != kSntpLen) {
                if (!quiet) fprintf(stderr, "Got back wrong number of bytes!\n");
                break;
            }
            rc = sntpReplyParse(rep, (int)n, stamp, t);
            if (rc == -2) {
                rc = -1;
                poll--;  // not the answer to this request: keep waiting for it
                continue;
            }
        } else {
            if (n != 4) {
                say(quiet, "recvfrom");
                break;
            }
            rc = ntpSecondsToTime(bfGetBe32(rep), t);
        }
        break;
    }
    close(s);
    return rc;
}

char* bootHost() {
    BOOT_PARAMS bp;
    if (!sysBootLineParse(&bp) || !bp.hostName[0]) return nullptr;
    snprintf(bootHostName, sizeof bootHostName, "%s", bp.hostName);
    return bootHostName;
}

}  // namespace

extern "C" {

// Minutes between the monitor's resynchronisations; the "system" options
// set it (0: none).
int timeSyncPeriod = 60;

int ntpSecondsToTime(UINT32 seconds, time_t* t) {
    long long v = (long long)seconds - D1970;
    if (!(seconds & 0x80000000u)) v += 0x100000000ll;  // era 1, from 2036
    if ((long long)(time_t)v != v || v < 0) return -1;
    if (t) *t = (time_t)v;
    return 0;
}

int sntpReplyParse(const UINT8* r, int len, const UINT8* stamp, time_t* t) {
    if (!r || len != kSntpLen) return -1;
    int mode = r[0] & 7, leap = r[0] >> 6, version = r[0] >> 3 & 7;
    if (mode != 4 || version < 1 || version > 4) return -2;
    if (stamp && memcmp(r + 24, stamp, 8) != 0) return -2;  // not an answer to this request
    if (leap == 3 || r[1] == 0 || r[1] > 15) return -1;     // unsynchronised or kiss-o'-death
    if (bfGetBe32(r + 40) == 0 && bfGetBe32(r + 44) == 0) return -1;
    return ntpSecondsToTime(bfGetBe32(r + 40), t);
}

int getSntpTime(time_t* t, char* host, int quiet) { return exchange(kSntp, t, host, quiet); }

int getRemTime(time_t* t, char* host, int quiet) { return exchange(kTime, t, host, quiet); }

int setTimeOfDay(time_t seconds) {
    struct timespec ts = {seconds, 0};
    if (clock_settime(CLOCK_REALTIME, &ts) != 0) {
        perror("setTime: Error in setting the clock value");
        return -1;
    }
    return 0;
}

int rdate(char* host, int quiet) {
    // A named time host is the only source; the boot host may be stood in
    // for by any server that answers a broadcast.
    bool named = host && host[0];
    char* target = named ? host : bootHost();
    if (!quiet) printf("Get time from %s using UDP/SNTP\n", target ? target : "broadcast");
    time_t t = 0;
    bool got = target && (getSntpTime(&t, target, quiet) == 0 || getRemTime(&t, target, quiet) == 0);
    if (!got && !named) got = getSntpTime(&t, nullptr, quiet) == 0 || getRemTime(&t, nullptr, quiet) == 0;
    if (!got) return -1;
    if (quiet) {
        struct timespec ts = {t, 0};
        return clock_settime(CLOCK_REALTIME, &ts) == 0 ? 0 : -1;
    }
    return setTimeOfDay(t);
}

int date(void) {
    time_t now = time(nullptr);
    if (now == (time_t)-1) {
        perror("adate: Error in determining the current calender time");
        return -1;
    }
    struct tm utc, local;
    if (!gmtime_r(&now, &utc)) {
        perror("date: Error in gmtime");
        return -1;
    }
    if (!localtime_r(&now, &local)) {
        perror("date: Error in converting to local time");
        return -1;
    }
    char text[32];
    printf("%s", asctime_r(&local, text));
    return 0;
}

int dateSet(int month, int day, int year, int hour, int minute, int second) {
    struct tm tm = {};
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_year = year - 1900;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    tm.tm_isdst = -1;
    time_t t = mktime(&tm);
    if (t == (time_t)-1) {
        errno = EINVAL;
        return -1;
    }
    if (setTimeOfDay(t) != 0) return -1;
    return date();
}

int dtest(int quiet) {
    char* boot = bootHost();
    struct {
        const char* title;
        bool sntp;
        bool broadcast;
    } const steps[] = {
        {"Broadcast for SNTP ", true, true},
        {"SNTP from bootHost ", true, false},
        {"Broadcast for TIME ", false, true},
        {"TIME from bootHost ", false, false},
    };
    for (const auto& step : steps) {
        time_t t = 0;
        char* h = step.broadcast ? nullptr : boot;
        int st = -1;
        if (step.broadcast || h) st = step.sntp ? getSntpTime(&t, h, quiet) : getRemTime(&t, h, quiet);
        printf("%s", step.title);
        printf("Status %d : Time %lx\n", st, st == 0 ? (unsigned long)t : 0ul);
    }
    return 0;
}

}  // extern "C"
