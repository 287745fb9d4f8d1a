// Sockets over host sockets: waits that give the processor up, the port
// offset and bind address, select with tick time-outs, closing a socket that
// another task waits on.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <poll.h>
#include <thread>
#include <unistd.h>

#include "pf/ios.h"
#include "pf/net.h"
#include "pf/selectLib.h"
#include "pf/sockLib.h"
#include "pf/stdio.h"
#include "support/ktest.h"
#include "net/nettest.h"

namespace {

using nettest::hostConnect;
using nettest::NetFixture;

class Sock : public NetFixture {};

// Plain router ports of this test process.
#define P1 nettest::port(1)
#define P2 nettest::port(2)
#define P3 nettest::port(3)
#define P4 nettest::port(4)
#define P5 nettest::port(5)
#define P6 nettest::port(6)

// Waits until the router port can be bound again (its host socket closed).
void waitPortFree(int port) {
    nettest::waitFor([port] {
        int again = nettest::listenOn(port);
        if (again < 0) return false;
        pf_close(again);
        return true;
    });
}

TEST(SockOffset, DefaultAndLimits) {
    // Each case runs in its own process: the offset is this process's.
    unsetenv("BF_PORT_OFFSET");
    EXPECT_EQ(netHostPort(21), 21 + NET_PORT_OFFSET_DEFAULT);
    EXPECT_EQ(netHostPort(52787), 52787 + NET_PORT_OFFSET_DEFAULT);
    EXPECT_EQ(netHostPort(4000), 4000);
    EXPECT_EQ(netRouterPort(10021), 21);
    EXPECT_EQ(netPortOffsetSet(20000), ERROR);  // 52787 + 20000 leaves 16 bits
    EXPECT_EQ(errno, EINVAL);
    ASSERT_EQ(netPortOffsetSet(3000), OK);
    EXPECT_EQ(netHostPort(513), 3513);
}

TEST_F(Sock, ServicesBindTheMappedPortOnLoopback) {
    int off = netPortOffsetGet();

    int s = nettest::listenOn(21);
    ASSERT_GE(s, 0);
    // On the host the service is at the bind address (loopback) and the
    // mapped port; the router sees its own port.
    sockaddr_in host{};
    socklen_t hl = sizeof host;
    ASSERT_EQ(getsockname(sockHostFd(s), (sockaddr*)&host, &hl), 0);
    EXPECT_EQ(ntohs(host.sin_port), 21 + off);
    EXPECT_EQ(host.sin_addr.s_addr, htonl(INADDR_LOOPBACK));
    sockaddr_in mine{};
    socklen_t ml = sizeof mine;
    ASSERT_EQ(pf_getsockname(s, (sockaddr*)&mine, &ml), 0);
    EXPECT_EQ(ntohs(mine.sin_port), 21);
    pf_close(s);
}

TEST(SockOffset, TheMapsAreInversesOverEveryPort) {
    // 8401 is a test slot's; 2 and 490 put well-known ports on each other.
    for (int off : {8401, NET_PORT_OFFSET_DEFAULT, 2, 490, 65535 - 52787}) {
        ASSERT_EQ(netPortOffsetSet(off), OK);
        int bad = -1;
        for (int p = 0; p <= 65535 && bad < 0; p++) {
            int h = netHostPort(p);
            if (h < 0 || h > 65535 || netRouterPort(h) != p) bad = p;
        }
        EXPECT_EQ(bad, -1) << "offset " << off;
    }
    ASSERT_EQ(netPortOffsetSet(8401), OK);
    // A host client on port 52787 is answered there, not at its mapped port.
    EXPECT_EQ(netRouterPort(52787), 52787 + 8401);
    EXPECT_EQ(netHostPort(52787 + 8401), 52787);
    EXPECT_EQ(netHostPort(52787), 52787 + 8401);
    EXPECT_EQ(netRouterPort(161 + 8401), 161);
    EXPECT_EQ(netHostPort(40000), 40000);
}

TEST(SockOffset, TakenFromTheEnvironment) {
    setenv("BF_PORT_OFFSET", "12345", 1);
    EXPECT_EQ(netPortOffsetGet(), 12345);
    EXPECT_EQ(netHostPort(23), 12368);
}

TEST_F(Sock, BlockingAcceptLetsOtherTasksRun) {
    int s = nettest::listenOn(P1);
    ASSERT_GE(s, 0);
    std::atomic<int> accepted{-2};
    ktest::spawn("tAcc", 50, [&] { accepted = pf_accept(s, nullptr, nullptr); });
    // The task of the highest priority waits in accept; lower ones run.
    std::atomic<int> ticks{0};
    ktest::spawn("tBusy", 60, [&] {
        for (int k = 0; k < 3; k++) {
            ticks++;
            taskDelay(1);
        }
    });
    ktest::step(5);
    EXPECT_EQ(ticks, 3);
    EXPECT_EQ(accepted, -2);
    int c = hostConnect(P1);
    ASSERT_GE(c, 0);
    nettest::waitFor([&] { return accepted != -2; });
    EXPECT_GE(accepted, 3);
    EXPECT_TRUE(sockIsSocket(accepted));
    const char msg[] = "hello";
    ASSERT_EQ(write(c, msg, 5), 5);
    char buf[8] = {};
    EXPECT_EQ(pf_read(accepted, buf, sizeof buf), 5);
    EXPECT_STREQ(buf, "hello");
    EXPECT_EQ(pf_write(accepted, "back", 4), 4);
    EXPECT_EQ(read(c, buf, 4), 4);
    EXPECT_EQ(memcmp(buf, "back", 4), 0);
    close(c);
    EXPECT_EQ(pf_read(accepted, buf, sizeof buf), 0);  // end of stream
    pf_close(accepted);
    pf_close(s);
}

TEST_F(Sock, CloseWakesATaskWaitingOnTheSocket) {
    int s = nettest::listenOn(P2);
    ASSERT_GE(s, 0);
    std::atomic<int> result{-2}, err{0};
    ktest::spawn("tAcc", 50, [&] {
        result = pf_accept(s, nullptr, nullptr);
        err = errno;
    });
    EXPECT_EQ(result, -2);
    ASSERT_EQ(pf_close(s), OK);
    nettest::waitFor([&] { return result != -2; });
    EXPECT_EQ(result, -1);
    EXPECT_EQ(err, EBADF);
    // The host socket is gone: the port can be bound again.
    waitPortFree(P2);
}

TEST_F(Sock, DeletingAWaitingTaskReleasesItsWait) {
    int s = nettest::listenOn(P3);
    ASSERT_GE(s, 0);
    int tid = ktest::spawn("tAcc", 50, [&] { pf_accept(s, nullptr, nullptr); });
    ASSERT_EQ(taskDelete(tid), OK);
    // The socket closes at once, nobody waits on it any more.
    ASSERT_EQ(pf_close(s), OK);
    waitPortFree(P3);
}

TEST_F(Sock, ReceiveTimeOutCountsTicks) {
    int s = pf_socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(s, 0);
    ASSERT_EQ(nettest::bindTo(s, P4), 0);
    timeval tv{1, 0};
    ASSERT_EQ(pf_setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv), 0);
    std::atomic<int> r{-2}, err{0};
    ktest::spawn("tRcv", 50, [&] {
        char b[4];
        r = (int)pf_recv(s, b, sizeof b, 0);
        err = errno;
    });
    ktest::step(59);
    nettest::idle(20);
    EXPECT_EQ(r, -2);
    ktest::step(2);
    nettest::waitFor([&] { return r != -2; });
    EXPECT_EQ(r, -1);
    EXPECT_EQ(err, EWOULDBLOCK);
    pf_close(s);
}

TEST_F(Sock, NonBlockingModeByIoctl) {
    int s = pf_socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_EQ(nettest::bindTo(s, P5), 0);
    int on = 1;
    ASSERT_EQ(pf_ioctl(s, FIONBIO, (int)(intptr_t)&on), OK);
    char b[4];
    EXPECT_EQ(pf_recv(s, b, 4, 0), -1);
    EXPECT_EQ(errno, EWOULDBLOCK);
    int n = -1;
    ASSERT_EQ(pf_ioctl(s, FIONREAD, (int)(intptr_t)&n), OK);
    EXPECT_EQ(n, 0);
    // A datagram to the router's own loopback address arrives.
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(P5);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(pf_sendto(s, "abc", 3, 0, (sockaddr*)&to, sizeof to), 3);
    nettest::waitFor([&] { return pf_ioctl(s, FIONREAD, (int)(intptr_t)&n) == OK && n == 3; });
    // The same datagram through the message calls.
    char got[8] = {};
    iovec iv{got, sizeof got};
    sockaddr_in from{};
    msghdr m{};
    m.msg_name = &from;
    m.msg_namelen = sizeof from;
    m.msg_iov = &iv;
    m.msg_iovlen = 1;
    EXPECT_EQ(pf_recvmsg(s, &m, 0), 3);
    EXPECT_STREQ(got, "abc");
    EXPECT_EQ(ntohs(from.sin_port), P5);  // the router's own port
    iovec out{(void*)"xy", 2};
    msghdr m2{};
    m2.msg_name = &to;
    m2.msg_namelen = sizeof to;
    m2.msg_iov = &out;
    m2.msg_iovlen = 1;
    EXPECT_EQ(pf_sendmsg(s, &m2, 0), 2);
    nettest::waitFor([&] { return pf_ioctl(s, FIONREAD, (int)(intptr_t)&n) == OK && n == 2; });
    pf_close(s);
}

TEST_F(Sock, AHostClientOnAWellKnownNumberIsAnsweredAtItsOwnPort) {
    // The host's ephemeral ports take in 52787, a well-known router port.
    int host = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(52787);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(host, (sockaddr*)&a, sizeof a) != 0) {
        close(host);
        GTEST_SKIP() << "host port 52787 is taken";
    }
    int s = pf_socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_EQ(nettest::bindTo(s, P1), 0);
    sockaddr_in to = a;
    to.sin_port = htons((uint16_t)netHostPort(P1));
    ASSERT_EQ(sendto(host, "ping", 4, 0, (sockaddr*)&to, sizeof to), 4);
    char buf[8];
    sockaddr_in from{};
    socklen_t fl = sizeof from;
    ASSERT_EQ(pf_recvfrom(s, buf, sizeof buf, 0, (sockaddr*)&from, &fl), 4);
    // Not the router's own SCSI-over-IP port: a port of no service.
    EXPECT_EQ(ntohs(from.sin_port), 52787 + netPortOffsetGet());
    ASSERT_EQ(pf_sendto(s, "pong", 4, 0, (sockaddr*)&from, fl), 4);
    pollfd p{host, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 5000), 1);
    ASSERT_EQ(recv(host, buf, sizeof buf, 0), 4);
    EXPECT_EQ(memcmp(buf, "pong", 4), 0);
    pf_close(s);
    close(host);
}

TEST_F(Sock, DestinationsOfAContainedRouterAreTheHost) {
    // The router's own address is no host address: its services bind
    // loopback, and every station of its network is the host.
    nettest::attachEthernet("192.168.77.5");
    EXPECT_EQ(netBindAddrGet(), htonl(INADDR_LOOPBACK));
    int host = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons((uint16_t)netHostPort(123));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(host, (sockaddr*)&a, sizeof a), 0);
    int s = pf_socket(AF_INET, SOCK_DGRAM, 0);
    struct Case {
        const char* to;
    } cases[] = {{"192.168.77.9"}, {"255.255.255.255"}, {"192.168.77.255"}, {"10.1.2.3"}};
    for (auto& c : cases) {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(123);
        to.sin_addr.s_addr = inet_addr(c.to);
        ASSERT_EQ(pf_sendto(s, "t", 1, 0, (sockaddr*)&to, sizeof to), 1) << c.to;
        char b[4];
        sockaddr_in from{};
        socklen_t fl = sizeof from;
        nettest::HostBlock hb;
        EXPECT_EQ(recvfrom(host, b, sizeof b, 0, (sockaddr*)&from, &fl), 1) << c.to;
    }
    close(host);
    pf_close(s);
}

TEST_F(Sock, ARouterAddressTheHostHasIsBound) {
    nettest::attachEthernet("127.0.0.3", (int)0xff000000);
    EXPECT_EQ(netBindAddrGet(), inet_addr("127.0.0.3"));
    int s = nettest::listenOn(23);
    ASSERT_GE(s, 0);
    sockaddr_in host{};
    socklen_t hl = sizeof host;
    ASSERT_EQ(getsockname(sockHostFd(s), (sockaddr*)&host, &hl), 0);
    EXPECT_EQ(host.sin_addr.s_addr, inet_addr("127.0.0.3"));
    EXPECT_EQ(ntohs(host.sin_port), netHostPort(23));
    int c = hostConnect(23);  // at the bind address
    EXPECT_GE(c, 0);
    close(c);
    pf_close(s);
    // An address that is not the router's cannot be bound.
    int u = pf_socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = inet_addr("10.9.9.9");
    EXPECT_EQ(pf_bind(u, (sockaddr*)&a, sizeof a), -1);
    EXPECT_EQ(errno, EADDRNOTAVAIL);
    pf_close(u);
}

TEST_F(Sock, SelectWaitsForDataOrTicks) {
    int s = pf_socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_EQ(nettest::bindTo(s, P6), 0);
    std::atomic<int> r{-2};
    fd_set rd;
    ktest::spawn("tSel", 50, [&] {
        FD_ZERO(&rd);
        FD_SET(s, &rd);
        timeval tv{0, 500000};  // 30 ticks
        r = pf_select(s + 1, &rd, nullptr, nullptr, &tv);
    });
    ktest::step(29);
    nettest::idle(20);
    EXPECT_EQ(r, -2);
    ktest::step(2);
    nettest::waitFor([&] { return r != -2; });
    EXPECT_EQ(r, 0);

    r = -2;
    ktest::spawn("tSel2", 50, [&] {
        FD_ZERO(&rd);
        FD_SET(s, &rd);
        r = pf_select(s + 1, &rd, nullptr, nullptr, nullptr);
    });
    EXPECT_EQ(r, -2);
    int h = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(P6);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(sendto(h, "x", 1, 0, (sockaddr*)&to, sizeof to), 1);
    nettest::waitFor([&] { return r != -2; });
    EXPECT_EQ(r, 1);
    EXPECT_TRUE(FD_ISSET(s, &rd));
    close(h);

    // A descriptor that is not open fails the call.
    fd_set bad;
    FD_ZERO(&bad);
    FD_SET(40, &bad);
    timeval zero{0, 0};
    EXPECT_EQ(pf_select(41, &bad, nullptr, nullptr, &zero), -1);
    EXPECT_EQ(errno, EBADF);
    pf_close(s);
}

// A device that takes part in select through FIOSELECT: readable once a
// task says so.
struct SelDev {
    DEV_HDR hdr;
    SEL_WAKEUP_LIST list;
    bool ready;
} selDev;

int selOpen(DEV_HDR*, char*, int, int) { return 1; }
int selClose(int) { return OK; }
int selIoctl(int, int function, int arg) {
    SEL_WAKEUP_NODE* node = (SEL_WAKEUP_NODE*)(intptr_t)arg;
    if (function == FIOSELECT) {
        selNodeAdd(&selDev.list, node);
        if (selDev.ready && selWakeupType(node) == SELREAD) selWakeup(node);
        return OK;
    }
    if (function == FIOUNSELECT) return selNodeDelete(&selDev.list, node);
    errno = S_ioLib_UNKNOWN_REQUEST;
    return ERROR;
}

TEST_F(Sock, SelectOnADeviceAndASocketTogether) {
    int drv = iosDrvInstall(nullptr, nullptr, PF_FUNC(selOpen), PF_FUNC(selClose), nullptr, nullptr,
                            PF_FUNC(selIoctl));
    ASSERT_GE(drv, 0);
    selWakeupListInit(&selDev.list);
    ASSERT_EQ(iosDevAdd(&selDev.hdr, "/seldev", drv), OK);
    int dev = pf_open("/seldev", 2, 0);
    ASSERT_GE(dev, 0);
    int s = pf_socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_EQ(nettest::bindTo(s, P6), 0);
    std::atomic<int> r{-2};
    fd_set rd;
    int width = (dev > s ? dev : s) + 1;
    ktest::spawn("tSel", 50, [&] {
        FD_ZERO(&rd);
        FD_SET(dev, &rd);
        FD_SET(s, &rd);
        r = pf_select(width, &rd, nullptr, nullptr, nullptr);
    });
    EXPECT_EQ(r, -2);
    EXPECT_EQ(selWakeupListLen(&selDev.list), 1);
    selDev.ready = true;
    selWakeupAll(&selDev.list, SELREAD);
    nettest::waitFor([&] { return r != -2; });
    EXPECT_EQ(r, 1);
    EXPECT_TRUE(FD_ISSET(dev, &rd));
    EXPECT_FALSE(FD_ISSET(s, &rd));
    EXPECT_EQ(selWakeupListLen(&selDev.list), 0);  // taken back

    // A task deleted while it selects leaves no node behind.
    selDev.ready = false;
    int tid = ktest::spawn("tSel3", 50, [&] {
        fd_set r3;
        FD_ZERO(&r3);
        FD_SET(dev, &r3);
        pf_select(dev + 1, &r3, nullptr, nullptr, nullptr);
    });
    EXPECT_EQ(selWakeupListLen(&selDev.list), 1);
    ASSERT_EQ(taskDelete(tid), OK);
    EXPECT_EQ(selWakeupListLen(&selDev.list), 0);
    selWakeupAll(&selDev.list, SELREAD);
    pf_close(s);
    pf_close(dev);
}

TEST_F(Sock, CallsOnOtherDescriptorsFail) {
    char b[4];
    EXPECT_EQ(pf_recv(45, b, 4, 0), -1);
    EXPECT_EQ(errno, EBADF);
    int fd = pf_open("/null", 2, 0);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(pf_send(fd, b, 4, 0), -1);
    EXPECT_EQ(errno, ENOTSOCK);
    pf_close(fd);
    EXPECT_EQ(pf_socket(AF_INET6, SOCK_STREAM, 0), -1);
    EXPECT_EQ(errno, EAFNOSUPPORT);
}

}  // namespace
