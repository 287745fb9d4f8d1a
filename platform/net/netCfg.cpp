// Where the router's network sits on the host: the port offset of its
// well-known ports, the host address its services bind, and the mapping of
// the router's destination addresses to host addresses.
#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "hw/board.h"
#include "netpriv.h"
#include "pf/hostLib.h"
#include "pf/net.h"
#include "pf/sockLib.h"

namespace {

constexpr int wellKnown[] = {21, 23, 37, 80, 123, 161, 162, 513, 52787};
constexpr int highestWellKnown = 52787;

int portOffset = -1;  // -1: not set yet

// The offset: BF_PORT_OFFSET when set, else the board description's, else
// the default.
int offsetNow() {
    if (portOffset < 0) {
        portOffset = NET_PORT_OFFSET_DEFAULT;
        const HwBoardDesc* d = hwBoardDesc();
        if (d && d->portOffset >= 0) portOffset = d->portOffset;
        if (const char* e = getenv("BF_PORT_OFFSET")) {
            char* end = nullptr;
            long v = strtol(e, &end, 0);
            if (end != e && *end == '\0' && v >= 0 && v + highestWellKnown <= 65535)
                portOffset = (int)v;
            else
                fprintf(stderr, "BF_PORT_OFFSET=%s ignored: 0 to %d; ports offset by %d\n", e,
                        65535 - highestWellKnown, portOffset);
        }
    }
    return portOffset;
}

// The last address asked about and whether the host has it.
in_addr_t probedAddr = 0;
bool probedIsHost = false;

}  // namespace

int net::hostQueued(int hfd, bool out) {
    // The host's request codes: this file does not see the platform's.
    int v = 0;
    if (ioctl(hfd, out ? TIOCOUTQ : FIONREAD, &v) < 0) return -1;
    return v;
}

extern "C" {

STATUS netPortOffsetSet(int offset) {
    if (offset < 0 || offset + highestWellKnown > 65535) {
        errno = EINVAL;
        return ERROR;
    }
    portOffset = offset;
    return OK;
}

int netPortOffsetGet(void) { return offsetNow(); }

BOOL netPortIsWellKnown(int port) {
    for (int p : wellKnown)
        if (p == port) return TRUE;
    return FALSE;
}

// The two maps are inverses over every port. A well-known port moves up by
// the offset; the port it lands on is then the host's view of a router port
// no longer: that router port takes the host port the well-known one left,
// following the chain down while that one is taken too. Without this a host
// client whose own ephemeral port is a well-known number (52787 is one) is
// answered at that number plus the offset.
int netHostPort(int port) {
    int off = offsetNow();
    if (off == 0) return port;
    if (netPortIsWellKnown(port)) return port + off;
    int p = port;
    while (p - off > 0 && netPortIsWellKnown(p - off)) p -= off;
    return p;
}

int netRouterPort(int hostPort) {
    int off = offsetNow();
    if (off == 0) return hostPort;
    if (netPortIsWellKnown(hostPort - off)) return hostPort - off;
    int p = hostPort;
    while (netPortIsWellKnown(p)) p += off;
    return p;
}

BOOL netIsHostAddr(in_addr_t addr) {
    if (addr == htonl(INADDR_LOOPBACK)) return TRUE;
    if (addr == 0 || addr == INADDR_NONE) return FALSE;
    if (addr == probedAddr) return probedIsHost;
    // The host has the address when a socket can be bound to it.
    bool isHost = false;
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s >= 0) {
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = addr;
        isHost = bind(s, (sockaddr*)&sa, sizeof sa) == 0;
        close(s);
    }
    probedAddr = addr;
    probedIsHost = isHost;
    return isHost;
}

in_addr_t netBindAddrGet(void) {
    in_addr_t own = net::ifEtherAddr();
    if (own != 0 && netIsHostAddr(own)) return own;
    return htonl(INADDR_LOOPBACK);
}

void netDestMap(struct sockaddr_in* sa) {
    if (sa->sin_family != AF_INET) return;
    in_addr_t a = sa->sin_addr.s_addr;
    in_addr_t bindAddr = netBindAddrGet();
    bool contained = bindAddr == htonl(INADDR_LOOPBACK);
    if (a == htonl(INADDR_ANY) || net::ifIsOwnAddr(a)) {
        // One of the router's own addresses: its services are on the bind
        // address (the loopback interface stays loopback).
        if (!net::isLoopback(a)) sa->sin_addr.s_addr = bindAddr;
    } else if (a == htonl(INADDR_BROADCAST) || net::ifIsOwnBroadcast(a) || contained) {
        // Broadcasts, and in a contained router every other station: the
        // host at its loopback address stands for the router's network.
        if (!net::isLoopback(a)) sa->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    } else if (!net::isLoopback(a)) {
        return;  // another station, reached where it is
    }
    // On the host: the router's well-known ports are offset.
    sa->sin_port = htons((uint16_t)netHostPort(ntohs(sa->sin_port)));
}

void netSrcUnmap(struct sockaddr_in* sa) {
    if (sa->sin_family != AF_INET) return;
    in_addr_t a = sa->sin_addr.s_addr;
    if (net::isLoopback(a) || a == netBindAddrGet() || a == htonl(INADDR_ANY))
        sa->sin_port = htons((uint16_t)netRouterPort(ntohs(sa->sin_port)));
}

STATUS netLibInit(void) {
    static bool done = false;
    if (done) return OK;
    offsetNow();
    if (sockLibInit(50) != OK) return ERROR;
    hostTblInit();
    done = true;
    return OK;
}

}  // extern "C"
