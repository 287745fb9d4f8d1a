// Host table, routing table, interfaces, the Ethernet hooks, ping and the
// SNTP client.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <thread>
#include <netinet/in.h>
#include <unistd.h>

#include "hw/emac.h"
#include "net/nettest.h"
#include "pf/hwio.h"
#include "pf/hostLib.h"
#include "pf/ifLib.h"
#include "pf/muxLib.h"
#include "pf/net.h"
#include "pf/pingLib.h"
#include "pf/routeLib.h"
#include "pf/sntpcLib.h"
#include "pf/sockLib.h"
#include "pf/task.h"

namespace {

using nettest::NetFixture;
class Tables : public NetFixture {};

char* S(const char* s) { return (char*)s; }

TEST_F(Tables, HostTableAddLookUpDelete) {
    EXPECT_EQ(hostGetByName(S("localhost")), (int)htonl(INADDR_LOOPBACK));
    ASSERT_EQ(hostAdd(S("alpha"), S("10.0.0.5")), OK);
    ASSERT_EQ(hostAdd(S("beta"), S("10.0.0.5")), OK);
    EXPECT_EQ(hostGetByName(S("beta")), (int)inet_addr("10.0.0.5"));
    char name[MAXHOSTNAMELEN + 1];
    ASSERT_EQ(hostGetByAddr((int)inet_addr("10.0.0.5"), name), OK);
    EXPECT_STREQ(name, "alpha");  // the first name entered
    // A dotted address needs no entry; a gethostbyname of a name does.
    EXPECT_EQ(hostGetByName(S("10.9.8.7")), (int)inet_addr("10.9.8.7"));
    hostent* h = pf_gethostbyname("beta");
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(memcmp(h->h_addr_list[0], "\x0a\x00\x00\x05", 4), 0);

    struct {
        const char* name;
        const char* addr;
        int err;
    } bad[] = {{"alpha", "10.0.0.6", S_hostLib_HOST_ALREADY_ENTERED},
               {"", "10.0.0.7", S_hostLib_INVALID_PARAMETER},
               {"delta", "ten", S_hostLib_INVALID_PARAMETER}};
    for (auto& b : bad) {
        EXPECT_EQ(hostAdd(S(b.name), S(b.addr)), ERROR) << b.name;
        EXPECT_EQ(errno, b.err) << b.name;
    }
    EXPECT_EQ(hostDelete(S("alpha"), S("10.0.0.9")), ERROR);  // not its address
    EXPECT_EQ(errno, S_hostLib_UNKNOWN_HOST);
    ASSERT_EQ(hostDelete(S("alpha"), S("10.0.0.5")), OK);
    EXPECT_EQ(hostGetByName(S("alpha")), ERROR);
    EXPECT_EQ(errno, S_hostLib_UNKNOWN_HOST);
    EXPECT_EQ(pf_gethostbyname("alpha"), nullptr);
}

TEST_F(Tables, InterfacesAndRoutes) {
    // Only the loopback before the Ethernet is attached.
    EXPECT_NE(ifunit("lo0"), nullptr);
    EXPECT_EQ(ifunit("korEmac0"), nullptr);
    EXPECT_EQ(ifAddrSet(S("korEmac0"), S("192.168.1.200")), ERROR);
    EXPECT_EQ(errno, ENXIO);
    nettest::attachEthernet("192.168.1.200", (int)0xffff0000);
    IFNET* ifp = ifunit("korEmac0");
    ASSERT_NE(ifp, nullptr);
    EXPECT_EQ(ifp->if_hwaddr[0], 0x02);
    EXPECT_EQ(ifp->if_hwaddr[1], 0x5A);
    EXPECT_EQ(ifp->if_hwaddr[2], 0x17);
    char buf[INET_ADDRSTRLEN];
    ASSERT_EQ(ifBroadcastGet(S("korEmac0"), buf), OK);
    EXPECT_STREQ(buf, "192.168.255.255");
    int mask = 0;
    ASSERT_EQ(ifMaskGet(S("korEmac0"), &mask), OK);
    EXPECT_EQ((unsigned)mask, 0xffff0000u);
    // A netmask set before the address stays (the boot line's order).
    ASSERT_EQ(ifAddrSet(S("korEmac0"), S("192.168.1.201")), OK);
    ifMaskGet(S("korEmac0"), &mask);
    EXPECT_EQ((unsigned)mask, 0xffff0000u);
    EXPECT_EQ(ifMaskSet(S("korEmac0"), 0x00ff00ff), ERROR);
    EXPECT_EQ(errno, EINVAL);
    ASSERT_EQ(ifFlagChange(S("korEmac0"), IFF_LOOPBACK, TRUE), OK);
    int flags = 0;
    ifFlagGet(S("korEmac0"), &flags);
    EXPECT_TRUE(flags & IFF_LOOPBACK);
    EXPECT_TRUE(flags & IFF_UP);

    ASSERT_EQ(routeAdd(S("0.0.0.0"), S("192.168.1.1")), OK);
    EXPECT_EQ(routeAdd(S("0.0.0.0"), S("192.168.1.1")), ERROR);
    EXPECT_EQ(errno, EEXIST);
    EXPECT_EQ(routeAdd(S("10.1.0.0"), S("172.16.0.1")), ERROR);  // on no network of ours
    EXPECT_EQ(errno, ENETUNREACH);
    EXPECT_EQ(routeAdd(S("10.1.0.0"), S("nohost")), ERROR);
    EXPECT_EQ(errno, EINVAL);
    ASSERT_EQ(routeAdd(S("10.1.0.0"), S("192.168.1.2")), OK);
    ASSERT_EQ(routeAdd(S("10.2.3.4"), S("192.168.1.2")), OK);
    EXPECT_EQ(routeDelete(S("10.1.0.0"), S("192.168.1.3")), ERROR);
    EXPECT_EQ(errno, ESRCH);
    // The shows run over every kind of entry.
    ifShow(nullptr);
    ifShow(S("nosuch0"));
    routeShow();
    hostShow();
    muxShow();
    sockShow();
    EXPECT_EQ(routeDelete(S("10.1.0.0"), S("192.168.1.2")), OK);
    EXPECT_EQ(routeDelete(S("10.2.3.4"), S("192.168.1.2")), OK);
    EXPECT_EQ(routeDelete(S("default"), S("192.168.1.1")), OK);
    EXPECT_EQ(routeDelete(S("0.0.0.0"), S("192.168.1.1")), ERROR);
}

TEST_F(Tables, StationAddressGoesToTheController) {
    ASSERT_EQ(hwEmacInit(1, 100), OK);
    nettest::attachEthernet("192.168.1.200");
    const UINT8* m = ifunit("korEmac0")->if_hwaddr;
    EXPECT_EQ(sysInLong(HW_EMAC_BASE + EMAC_IAHR) & 0xffff, (UINT32)(m[0] << 8 | m[1]));
    EXPECT_EQ(sysInLong(HW_EMAC_BASE + EMAC_IALR), (UINT32)m[2] << 24 | (UINT32)m[3] << 16 | m[4] << 8 | m[5]);
}

TEST_F(Tables, EthernetDriverRecordAndRestart) {
    void* end = muxDevLoad(0, korEmacEndLoad, S("0xEF600800:0:1:0:15:15:-1:0:0:3:32"), FALSE, nullptr);
    ASSERT_NE(end, nullptr);
    EXPECT_EQ(muxDevLoad(0, korEmacEndLoad, S(""), FALSE, nullptr), nullptr);  // loaded already
    ASSERT_EQ(ipAttach(0, S("korEmac")), OK);
    // The board reads the unit and the PHY address from the record.
    ASSERT_NE(pEthDrvCtrl, nullptr);
    EXPECT_EQ(((int*)pEthDrvCtrl)[0], 0);
    EXPECT_EQ(((int*)pEthDrvCtrl)[1], 3);
    IFNET* ifp = ifunit("korEmac0");
    ether_header h{};
    EXPECT_EQ(etherOutput(ifp, &h, nullptr, 0), ERROR);  // not started
    EXPECT_EQ(errno, ENETDOWN);
    ASSERT_EQ(korEmacRestart(pEthDrvCtrl, 0x8063), OK);
    EXPECT_EQ((unsigned short)ifp->if_flags, 0x8063);
    EXPECT_EQ(etherOutput(ifp, &h, nullptr, 0), OK);
    EXPECT_EQ(ipAttach(0, S("nosuch")), ERROR);
    EXPECT_EQ(errno, ENODEV);
}

// The diagnostics' loop-back test: frames sent on the Ethernet come back to
// the input hook only with a loop-back connector on the wire.
std::atomic<int> hookFrames{0};
BOOL countHook(struct ifnet*, char* frame, int len) {
    if (len == 14 + 100 && memcmp(frame, frame + 6, 6) == 0 && (unsigned char)frame[14] == 0xA5) {
        hookFrames++;
        return TRUE;
    }
    return FALSE;
}

TEST_F(Tables, EthernetHookSeesLoopedFrames) {
    nettest::attachEthernet("192.168.1.200");
    IFNET* ifp = ifunit("korEmac0");
    ASSERT_EQ(etherInputHookAdd(PF_FUNC(countHook), S("korEmac"), 0), OK);
    ether_header h;
    memcpy(h.ether_dhost, ifp->if_hwaddr, 6);
    memcpy(h.ether_shost, ifp->if_hwaddr, 6);
    h.ether_type = htons(0x0800);
    char data[100];
    memset(data, 0xA5, sizeof data);
    ASSERT_EQ(etherOutput(ifp, &h, data, sizeof data), OK);
    nettest::idle(20);
    EXPECT_EQ(hookFrames, 0);  // nothing on the wire
    ASSERT_EQ(endWireLoopSet(S("korEmac"), 0, TRUE), OK);
    for (int k = 0; k < 3; k++) ASSERT_EQ(etherOutput(ifp, &h, data, sizeof data), OK);
    nettest::waitFor([] { return hookFrames == 3; });
    char big[1600];
    EXPECT_EQ(etherOutput(ifp, &h, big, sizeof big), ERROR);
    EXPECT_EQ(errno, EMSGSIZE);
    ASSERT_EQ(etherInputHookDelete(PF_FUNC(countHook), S("korEmac"), 0), OK);
    ASSERT_EQ(etherOutput(ifp, &h, data, sizeof data), OK);
    nettest::idle(20);
    EXPECT_EQ(hookFrames, 3);
}

TEST_F(Tables, PingAnswersTheRoutersOwnAddresses) {
    nettest::attachEthernet("192.168.1.200");
    EXPECT_EQ(ping(S("127.0.0.1"), 1, PING_OPT_SILENT), OK);
    EXPECT_EQ(ping(S("192.168.1.200"), 1, PING_OPT_SILENT), OK);
    EXPECT_EQ(ping(S("nosuchhost"), 1, PING_OPT_SILENT), ERROR);
}

TEST_F(Tables, PingOfAnotherHostGoesOverAHostIcmpSocket) {
    int probe = socket(AF_INET, SOCK_DGRAM, IPPROTO_ICMP);
    if (probe < 0) probe = socket(AF_INET, SOCK_RAW, IPPROTO_ICMP);
    if (probe < 0) GTEST_SKIP() << "the host permits no ICMP socket";
    close(probe);
    EXPECT_EQ(ping(S("127.0.0.2"), 1, PING_OPT_SILENT), OK);  // the host's loopback answers
}

// A host SNTP server on the mapped port answers one request.
TEST_F(Tables, SntpClientTakesTheServersTransmitTime) {
    int srv = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons((uint16_t)netHostPort(123));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(srv, (sockaddr*)&a, sizeof a), 0);
    std::thread server([srv] {
        kernelHostThreadInit();
        unsigned char req[48];
        sockaddr_in from{};
        socklen_t fl = sizeof from;
        if (recvfrom(srv, req, sizeof req, 0, (sockaddr*)&from, &fl) != 48 || (req[0] & 7) != 3) return;
        unsigned char rep[48] = {0x1C, 2};  // version 3 server, stratum 2
        uint32_t secs = 3913056000u;        // 1 January 2024
        rep[40] = (unsigned char)(secs >> 24);
        rep[41] = (unsigned char)(secs >> 16);
        rep[42] = (unsigned char)(secs >> 8);
        rep[43] = (unsigned char)secs;
        rep[44] = 0x80;  // half a second
        sendto(srv, rep, sizeof rep, 0, (sockaddr*)&from, fl);
    });
    timespec ts{};
    EXPECT_EQ(sntpcTimeGet(S("localhost"), 300, &ts), OK);
    EXPECT_EQ(ts.tv_sec, (time_t)1704067200);
    EXPECT_EQ(ts.tv_nsec, 500000000L);
    {
        nettest::HostBlock hb;
        server.join();
    }
    // Nobody answers now: the time-out counts ticks.
    std::atomic<int> r{-2}, err{0};
    ktest::spawn("tSntp", 50, [&] {
        timespec t;
        r = sntpcTimeGet(S("127.0.0.1"), 30, &t);
        err = errno;
    });
    ktest::step(31);
    nettest::waitFor([&] { return r != -2; });
    EXPECT_EQ(r, ERROR);
    EXPECT_EQ(err, S_sntpcLib_TIMEOUT);
    close(srv);
}

}  // namespace
