// SCSI over IP: round trips per second of TEST UNIT READY and of 4 KiB
// READs through the service to a RAM-backed disk, at 1 and at 16
// connections, against a plain TCP request and reply of the same sizes
// served by router tasks on loopback, all in the same run.
//
//   bench_soip [seconds per case]
//
// Aims: one connection within 3x the baseline's round trip; 16 connections
// at least 4x the throughput of one.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "core/amem.h"
#include "core/byteOrder.h"
#include "pf/ios.h"
#include "pf/kernel.h"
#include "pf/net.h"
#include "pf/sockLib.h"
#include "pf/stdio.h"
#include "pf/task.h"
#include "routing/maplib.h"
#include "routing/soip.h"
#include "soipClient.h"

namespace {

constexpr int kBasePort = 47411;
constexpr int kBlocks = 2048, kBlock = 512;
std::vector<UINT8> diskData(kBlocks* kBlock);
TDEV disk;

int ramParse(SNO* sno) {
    const UINT8* c = sno->cdb;
    if (c[0] == 0x00) return vcmSendStatus(sno, 0);
    if (c[0] != 0x28) return vcmIllReq(sno, 0x20, 0, 1, 0, -1), 2;
    UINT32 lba = bfGetBe32(c + 2) % (kBlocks - 8), n = (UINT32)(c[7] << 8 | c[8]);
    int len = (int)(n * kBlock);
    UINT8* buf = static_cast<UINT8*>(amemalloc(len, AMEM_IO));
    memcpy(buf, diskData.data() + lba * kBlock, (size_t)len);
    int st = vcmCmdEntry(sno, nullptr, 0, XACT_SEND_DATA_TO_HOST | XACT_SEND_STATUS_TO_HOST, buf, len, 0, 30);
    amemfree(buf);
    return st;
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

// The baseline server: per connection, a 22-byte request answered with a
// 40-byte header, or with 40 + 4096 + 40 bytes when byte 2 is 0x28.
int baseConn(int fd) {
    UINT8 req[22];
    static UINT8 reply[40 + 4096 + 40];
    while (pfReadAll(fd, req, 22)) {
        size_t n = req[2] == 0x28 ? sizeof reply : 40;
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
    soip::Client c;
    if (!c.connect("127.0.0.1", netHostPort(SOIP_PORT))) return 0;
    UINT8 cdb[10] = {0};
    if (read) cdb[0] = 0x28, cdb[8] = 8;
    std::vector<UINT8> buf(4096);
    long n = 0;
    while (!stop) {
        soip::Result r;
        cdb[5] = (UINT8)n;
        if (!c.command(soip::Lun::router(0), cdb, read ? 10 : 6, nullptr, 0, buf.data(), buf.size(), &r) || r.status)
            break;
        n++;
    }
    return n;
}

long baseLoop(std::atomic<bool>& stop, bool read) {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons((uint16_t)kBasePort);
    if (connect(s, (sockaddr*)&a, sizeof a) != 0) return close(s), 0;
    int one = 1;
    setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    UINT8 req[22] = {0, 0, (UINT8)(read ? 0x28 : 0)};
    static thread_local UINT8 reply[40 + 4096 + 40];
    size_t n = read ? sizeof reply : 40;
    long rounds = 0;
    while (!stop) {
        if (send(s, req, 22, 0) != 22 || !hostReadAll(s, reply, n)) break;
        rounds++;
    }
    close(s);
    return rounds;
}

}  // namespace

int main(int argc, char** argv) {
    double seconds = argc > 1 ? atof(argv[1]) : 2.0;
    kernelEnter("tBench", 100);
    iosInit(30, 50, "/null");
    netLibInit();
    vcmMaxSno = 256;
    if (vcmInit() != 0 || soipInit() == ERROR) return fprintf(stderr, "start failed\n"), 1;
    disk.DeviceType = TDEV_TYPE_DISK;
    disk.CtrlType = TDEV_CTRL_SCSI;
    disk.ops.parse = ramParse;
    disk.ops.precheck = vcmPrecheck;
    CsEventMessage m;
    csEvInit(&m, 0, MAP_EVCLASS, MAP_EV_PRESENTED);
    csEvWordSet(&m, 0, 0);
    csEvWordSet(&m, 1, (UINT32)(uintptr_t)&disk);
    soipTargetEventNotify(&m, nullptr);
    int l = pf_socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons((uint16_t)kBasePort);
    if (pf_bind(l, (sockaddr*)&a, sizeof a) != 0 || pf_listen(l, 16) != 0) return perror("baseline"), 1;
    taskSpawn("tBaseL", 90, 0, 20000, PF_FUNC(baseServer), l);
    for (bool read : {false, true}) {
        const char* what = read ? "4 KiB READ       " : "TEST UNIT READY  ";
        double b1 = run(1, seconds, [&](std::atomic<bool>& s) { return baseLoop(s, read); });
        double s1 = run(1, seconds, [&](std::atomic<bool>& s) { return soipLoop(s, read); });
        double b16 = run(16, seconds, [&](std::atomic<bool>& s) { return baseLoop(s, read); });
        double s16 = run(16, seconds, [&](std::atomic<bool>& s) { return soipLoop(s, read); });
        printf("%s 1 conn: soip %.0f/s, tcp %.0f/s, round trip ratio %.2f (aim <= 3)\n", what, s1, b1,
               s1 > 0 ? b1 / s1 : 0.0);
        printf("%s 16 conn: soip %.0f/s, tcp %.0f/s, soip 16/1 throughput %.2f (aim >= 4)\n", what, s16, b16,
               s1 > 0 ? s16 / s1 : 0.0);
    }
    fflush(stdout);
    _exit(0);
}
