// SCSI over IP: round trips per second of TEST UNIT READY and of 4 KiB
// READs through the service to a memory-backed disk behind a SCSI channel
// (the initiator layer, the SIOP driver and its SCRIPTS program, the bus and
// the unit), at 1 and at 16 connections, all in the same run against a
// plain TCP request and reply of the same sizes on loopback, served two
// ways: by router tasks (one per connection, all on the emulated
// processor) and by host threads (one per connection, free to use every
// core), and beside them by one host thread on the processor's own core
// answering all connections from an event loop: what that core can do
// for any service confined to it. Each figure is the best of three passes.
//
//   bench_soip [seconds per case and pass] [tur|read] [soip]
//
// "soip" runs the SCSI-over-IP cases alone, once each (for a profiler).
//
// Aims: one connection within 3x the router-task baseline's round trip; 16
// connections at least 4x the throughput of one.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "bench/support/siopDisk.h"
#include "core/amem.h"
#include "pf/ios.h"
#include "pf/kernel.h"
#include "pf/net.h"
#include "pf/sockLib.h"
#include "pf/stdio.h"
#include "pf/task.h"
#include "routing/maplib.h"
#include "routing/soip.h"
#include "scsi/appInit.h"
#include "scsi/scsint.h"
#include "scsi/scsintScan.h"
#include "soipClient.h"

namespace {

constexpr int kBasePort = 47411, kHostBasePort = 47412, kLoopBasePort = 47413;
constexpr size_t kReq = 22, kHdr = 40, kRead = 40 + 4096 + 40;

// Clients and the host-thread servers stay off the emulated processor's
// core: there they would take its time from the router, as peers on other
// machines never do.
void offCore() {
    kernelHostThreadInit();
    int core = kernelCpuCore();
    cpu_set_t m;
    if (core < 0 || sched_getaffinity(0, sizeof m, &m) != 0 || CPU_COUNT(&m) < 2) return;
    CPU_CLR(core, &m);
    pthread_setaffinity_np(pthread_self(), sizeof m, &m);
}

bool pfReadAll(int fd, void* b, size_t n) {
    char* p = static_cast<char*>(b);
    while (n) {
        ssize_t r = pf_recv(fd, p, n, 0);
        if (r <= 0) return false;
        p += r;
        n -= (size_t)r;
    }
    return true;
}

bool hostReadAll(int fd, void* b, size_t n) {
    char* p = static_cast<char*>(b);
    while (n) {
        ssize_t r = recv(fd, p, n, 0);
        if (r <= 0) return false;
        p += r;
        n -= (size_t)r;
    }
    return true;
}

// The router-task baseline: per connection, a 22-byte request answered with
// a 40-byte header, or with 40 + 4096 + 40 bytes when byte 2 is 0x28.
int baseConn(int fd) {
    UINT8 req[kReq];
    static UINT8 reply[kRead];
    while (pfReadAll(fd, req, kReq)) {
        size_t n = req[2] == 0x28 ? kRead : kHdr;
        if (pf_send(fd, reply, n, 0) != (ssize_t)n) break;
    }
    pf_close(fd);
    return 0;
}

int baseServer(int l) {
    for (;;) {
        int c = pf_accept(l, nullptr, nullptr);
        if (c < 0) return 0;
        int one = 1;
        pf_setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        taskSpawn("tBase", 100, 0, 20000, PF_FUNC(baseConn), c);
    }
}

// The host-thread baseline: the same answers from a host thread per
// connection.
void hostServer(int l) {
    for (;;) {
        int c = accept(l, nullptr, nullptr);
        if (c < 0) return;
        int one = 1;
        setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        std::thread([c] {
            UINT8 req[kReq];
            static UINT8 reply[kRead];
            while (hostReadAll(c, req, kReq)) {
                size_t n = req[2] == 0x28 ? kRead : kHdr;
                if (send(c, reply, n, MSG_NOSIGNAL) != (ssize_t)n) break;
            }
            close(c);
        }).detach();
    }
}

// The one-core baseline: a single host thread on the emulated processor's
// core answering every connection from one event loop, the least a
// request and reply cost there without the kernel's tasks.
void loopServer(int l) {
    int core = kernelCpuCore();
    if (core >= 0) {
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(core, &one);
        pthread_setaffinity_np(pthread_self(), sizeof one, &one);
    }
    int ep = epoll_create1(EPOLL_CLOEXEC);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = l;
    epoll_ctl(ep, EPOLL_CTL_ADD, l, &ev);
    static UINT8 reply[kRead];
    epoll_event got[64];
    for (;;) {
        int n = epoll_wait(ep, got, 64, -1);
        for (int k = 0; k < n; k++) {
            int fd = got[k].data.fd;
            if (fd == l) {
                int c = accept(l, nullptr, nullptr);
                if (c < 0) continue;
                int one = 1;
                setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
                ev.events = EPOLLIN;
                ev.data.fd = c;
                epoll_ctl(ep, EPOLL_CTL_ADD, c, &ev);
                continue;
            }
            UINT8 req[kReq];
            // A request is read whole once any of it is there.
            if (!hostReadAll(fd, req, kReq)) {
                epoll_ctl(ep, EPOLL_CTL_DEL, fd, nullptr);
                close(fd);
                continue;
            }
            size_t len = req[2] == 0x28 ? kRead : kHdr;
            if (send(fd, reply, len, MSG_NOSIGNAL) != (ssize_t)len) {
                epoll_ctl(ep, EPOLL_CTL_DEL, fd, nullptr);
                close(fd);
            }
        }
    }
}

int hostListen(int port) {
    int l = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(l, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons((uint16_t)port);
    if (bind(l, (sockaddr*)&a, sizeof a) != 0 || listen(l, 16) != 0) return close(l), -1;
    return l;
}

// Round trips per second over conns connections for the given time.
template <typename Fn>
double run(int conns, double seconds, Fn oneConnection) {
    std::atomic<long> total{0};
    std::atomic<bool> stop{false};
    kernelHostBlockBegin();
    std::vector<std::thread> th;
    for (int k = 0; k < conns; k++) th.emplace_back([&] { total += oneConnection(stop); });
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    stop = true;
    for (auto& t : th) t.join();
    kernelHostBlockEnd();
    return (double)total / seconds;
}

long soipLoop(std::atomic<bool>& stop, bool read) {
    offCore();
    soip::Client c;
    if (!c.connect("127.0.0.1", netHostPort(SOIP_PORT))) return 0;
    UINT8 cdb[10] = {0};
    if (read) cdb[0] = 0x28, cdb[8] = 8;
    std::vector<UINT8> buf(4096);
    long n = 0;
    while (!stop) {
        soip::Result r;
        if (read) cdb[5] = (UINT8)(n * 8);  // a new block each time
        if (!c.command(soip::Lun::router(0), cdb, read ? 10 : 6, nullptr, 0, buf.data(), buf.size(), &r) ||
            r.status) {
            fprintf(stderr, "soip: command failed, status %d sense %02x/%02x/%02x\n", r.status,
                    r.sense.size() > 13 ? r.sense[2] : 0, r.sense.size() > 13 ? r.sense[12] : 0,
                    r.sense.size() > 13 ? r.sense[13] : 0);
            break;
        }
        n++;
    }
    return n;
}

long baseLoop(std::atomic<bool>& stop, bool read, int port) {
    offCore();
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons((uint16_t)port);
    if (connect(s, (sockaddr*)&a, sizeof a) != 0) return close(s), 0;
    int one = 1;
    setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    UINT8 req[kReq] = {0, 0, (UINT8)(read ? 0x28 : 0)};
    static thread_local UINT8 reply[kRead];
    size_t n = read ? kRead : kHdr;
    long rounds = 0;
    while (!stop) {
        if (send(s, req, kReq, 0) != (ssize_t)kReq || !hostReadAll(s, reply, n)) break;
        rounds++;
    }
    close(s);
    return rounds;
}

// The disk at id 2 of channel 4, scanned and mapped as router LUN 0.
TDEV* channelDisk() {
    if (benchSiopDisk("bench_soip") == nullptr) return nullptr;
    vcmMaxSno = 256;
    if (vcmInit() != 0) return nullptr;
    mapInit();  // no map file: an empty map
    if (scsintInitChannel(4) != 0 || scsiStartController(4) != 0) return nullptr;
    for (int k = 0; k < 600; k++) {
        TDEV* t = static_cast<TDEV*>(mapFindScsiDev(4, 2, 0));
        if (t != nullptr && scsintCtrls[4]->scanCount == 0) return t;
        taskDelay(1);
    }
    return nullptr;
}

}  // namespace

int main(int argc, char** argv) {
    double seconds = argc > 1 ? atof(argv[1]) : 1.0;
    const char* only = argc > 2 ? argv[2] : "";
    bool soipOnly = argc > 3 && strcmp(argv[3], "soip") == 0;
    iosInit(30, 50, "/null");
    netLibInit();
    TDEV* disk = channelDisk();
    if (disk == nullptr || soipInit() == ERROR) return fprintf(stderr, "start failed\n"), 1;
    if (soipItl[0] == nullptr || soipItl[0]->tdev != disk) {
        CsEventMessage m;
        csEvInit(&m, 0, MAP_EVCLASS, MAP_EV_PRESENTED);
        csEvWordSet(&m, 0, 0);
        csEvWordSet(&m, 1, (UINT32)(uintptr_t)disk);
        soipTargetEventNotify(&m, nullptr);
    }
    int l = pf_socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons((uint16_t)kBasePort);
    if (pf_bind(l, (sockaddr*)&a, sizeof a) != 0 || pf_listen(l, 16) != 0) return perror("baseline"), 1;
    taskSpawn("tBaseL", 90, 0, 20000, PF_FUNC(baseServer), l);
    int hl = hostListen(kHostBasePort);
    if (hl < 0) return perror("host baseline"), 1;
    int ll = hostListen(kLoopBasePort);
    if (ll < 0) return perror("one-core baseline"), 1;
    kernelHostBlockBegin();
    std::thread([hl] {
        offCore();
        hostServer(hl);
    }).detach();
    std::thread([ll] { loopServer(ll); }).detach();
    kernelHostBlockEnd();
    // The unit's power-on attention goes to the first command.
    {
        std::atomic<bool> once{false};
        kernelHostBlockBegin();
        std::thread([&] {
            soip::Client c;
            UINT8 tur[6] = {0};
            soip::Result r;
            if (c.connect("127.0.0.1", netHostPort(SOIP_PORT)))
                c.command(soip::Lun::router(0), tur, 6, nullptr, 0, nullptr, 0, &r);
            once = true;
        }).join();
        kernelHostBlockEnd();
    }
    for (bool read : {false, true}) {
        if ((read && strcmp(only, "tur") == 0) || (!read && strcmp(only, "read") == 0)) continue;
        const char* what = read ? "4 KiB READ     " : "TEST UNIT READY";
        // Best of three passes, the cases taken in turn, so that a burst of
        // other work on the host weighs on no case alone.
        double results[2][4] = {};
        for (int pass = 0; pass < (soipOnly ? 1 : 3); pass++) {
            int k = 0;
            for (int conns : {1, 16}) {
                double r[4] = {};
                if (soipOnly) {
                    results[k++][2] = run(conns, seconds, [&](std::atomic<bool>& s) { return soipLoop(s, read); });
                    continue;
                }
                r[0] = run(conns, seconds, [&](std::atomic<bool>& s) { return baseLoop(s, read, kBasePort); });
                r[1] = run(conns, seconds, [&](std::atomic<bool>& s) { return baseLoop(s, read, kHostBasePort); });
                r[3] = run(conns, seconds, [&](std::atomic<bool>& s) { return baseLoop(s, read, kLoopBasePort); });
                r[2] = run(conns, seconds, [&](std::atomic<bool>& s) { return soipLoop(s, read); });
                for (int c = 0; c < 4; c++)
                    if (r[c] > results[k][c]) results[k][c] = r[c];
                k++;
            }
        }
        double* one = results[0];
        double* many = results[1];
        printf("%s  1 conn: soip %7.0f/s, tcp router tasks %7.0f/s, host threads %7.0f/s;"
               " round trip soip / tasks %.2f (aim <= 3)\n",
               what, one[2], one[0], one[1], one[2] > 0 ? one[0] / one[2] : 0.0);
        printf("%s 16 conn: soip %7.0f/s, tcp router tasks %7.0f/s, host threads %7.0f/s;"
               " 16/1 soip %.2f (aim >= 4), tasks %.2f, host threads %.2f\n",
               what, many[2], many[0], many[1], one[2] > 0 ? many[2] / one[2] : 0.0,
               one[0] > 0 ? many[0] / one[0] : 0.0, one[1] > 0 ? many[1] / one[1] : 0.0);
        printf("%s one host thread on the processor's core: %7.0f/s at 1, %7.0f/s at 16 (%.2f)\n", what,
               one[3], many[3], one[3] > 0 ? many[3] / one[3] : 0.0);
    }
    fflush(stdout);
    _exit(0);
}
