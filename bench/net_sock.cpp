// Socket cost of the platform: a request and reply of 64 bytes and a bulk
// transfer between two tasks over the router's sockets, against the same
// exchanges between two host threads over plain host sockets, measured in
// the same run.
//
//   bench_net_sock [rounds] [megabytes]
#include <arpa/inet.h>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "pf/ios.h"
#include "pf/kernel.h"
#include "pf/net.h"
#include "pf/sem.h"
#include "pf/sockLib.h"
#include "pf/stdio.h"
#include "pf/task.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int benchPort = 47311;

struct Result {
    double rttUs;     // one request and reply
    double mbPerSec;  // bulk
};

bool readAll(ssize_t (*rd)(int, void*, size_t), int fd, char* p, size_t n) {
    while (n) {
        ssize_t r = rd(fd, p, n);
        if (r <= 0) return false;
        p += r;
        n -= (size_t)r;
    }
    return true;
}

ssize_t hostRead(int fd, void* p, size_t n) { return read(fd, p, n); }
ssize_t pfRead(int fd, void* p, size_t n) { return pf_read(fd, p, n); }

// The peer's side, for either kind: echo rounds requests, then swallow
// bytes of bulk data and answer one byte.
template <typename Rd, typename Wr>
void peerLoop(int fd, int rounds, size_t bytes, Rd rd, Wr wr) {
    char buf[65536];
    for (int k = 0; k < rounds; k++) {
        if (!readAll(rd, fd, buf, 64)) return;
        wr(fd, buf, 64);
    }
    size_t left = bytes;
    while (left) {
        ssize_t r = rd(fd, buf, left < sizeof buf ? left : sizeof buf);
        if (r <= 0) return;
        left -= (size_t)r;
    }
    wr(fd, buf, 1);
}

template <typename Rd, typename Wr>
Result drive(int fd, int rounds, size_t bytes, Rd rd, Wr wr) {
    static char buf[65536];
    auto t0 = Clock::now();
    for (int k = 0; k < rounds; k++) {
        wr(fd, buf, 64);
        readAll(rd, fd, buf, 64);
    }
    auto t1 = Clock::now();
    for (size_t left = bytes; left;) {
        size_t n = left < sizeof buf ? left : sizeof buf;
        wr(fd, buf, n);
        left -= n;
    }
    readAll(rd, fd, buf, 1);
    auto t2 = Clock::now();
    Result r;
    r.rttUs = std::chrono::duration<double, std::micro>(t1 - t0).count() / rounds;
    r.mbPerSec = (double)bytes / (1 << 20) / std::chrono::duration<double>(t2 - t1).count();
    return r;
}

Result hostRun(int rounds, size_t bytes) {
    int l = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(l, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(benchPort);
    if (bind(l, (sockaddr*)&a, sizeof a) != 0 || listen(l, 1) != 0) {
        perror("bench host socket");
        exit(1);
    }
    std::thread peer([&] {
        int c = accept(l, nullptr, nullptr);
        setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        peerLoop(c, rounds, bytes, hostRead, [](int fd, const void* p, size_t n) { return write(fd, p, n); });
        close(c);
    });
    int s = socket(AF_INET, SOCK_STREAM, 0);
    connect(s, (sockaddr*)&a, sizeof a);
    setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    Result r = drive(s, rounds, bytes, hostRead, [](int fd, const void* p, size_t n) { return write(fd, p, n); });
    close(s);
    peer.join();
    close(l);
    return r;
}

int gRounds;
size_t gBytes;
SEM_ID peerDone;

int peerTask(int lfd, int, int, int, int, int, int, int, int, int) {
    int c = pf_accept(lfd, nullptr, nullptr);
    int one = 1;
    pf_setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    peerLoop(c, gRounds, gBytes, pfRead, [](int fd, const void* p, size_t n) { return pf_write(fd, p, n); });
    pf_close(c);
    semGive(peerDone);
    return 0;
}

Result routerRun(int rounds, size_t bytes) {
    gRounds = rounds;
    gBytes = bytes;
    int l = pf_socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(benchPort + 1);
    if (pf_bind(l, (sockaddr*)&a, sizeof a) != 0 || pf_listen(l, 1) != 0) {
        perror("bench router socket");
        exit(1);
    }
    peerDone = semBCreate(SEM_Q_FIFO, SEM_EMPTY);
    taskSpawn("tPeer", 90, 0, 100000, PF_FUNC(peerTask), l);
    int s = pf_socket(AF_INET, SOCK_STREAM, 0);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    pf_connect(s, (sockaddr*)&a, sizeof a);
    int one = 1;
    pf_setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    Result r = drive(s, rounds, bytes, pfRead, [](int fd, const void* p, size_t n) { return pf_write(fd, p, n); });
    semTake(peerDone, WAIT_FOREVER);
    pf_close(s);
    pf_close(l);
    return r;
}

}  // namespace

int main(int argc, char** argv) {
    int rounds = argc > 1 ? atoi(argv[1]) : 2000;
    int mb = argc > 2 ? atoi(argv[2]) : 64;
    size_t bytes = (size_t)mb << 20;
    Result h = hostRun(rounds, bytes);
    kernelEnter("tBench", 100);
    iosInit(30, 50, "/null");
    netLibInit();
    Result r = routerRun(rounds, bytes);
    printf("request and reply: host %.1f us, router %.1f us, ratio %.2f\n", h.rttUs, r.rttUs, r.rttUs / h.rttUs);
    printf("bulk transfer:     host %.0f MB/s, router %.0f MB/s, ratio %.2f\n", h.mbPerSec, r.mbPerSec,
           r.mbPerSec / h.mbPerSec);
    kernelLeave();
    return 0;
}
