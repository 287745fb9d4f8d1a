// The network stack's settings and its place on the host: which host address
// the router's services bind, how its well-known ports map to host ports, and
// which host address stands for a router address.
//
// The stack runs on host sockets. When the router's own address (the one of
// its Ethernet interface) is an address of the host, services bind it and the
// router talks to the host's networks as they are. Otherwise (the default:
// an address from the boot line that the host does not have) the router is
// contained in the host's loopback: services bind 127.0.0.1, and every
// destination that is not one of the router's own addresses is the host at
// 127.0.0.1, which stands for all other stations of the router's network.
//
// The router's well-known ports (21, 23, 37, 80, 123, 161, 162, 513, 52787)
// are host port + offset for every socket bound by the router and every
// destination on a loopback address. The offset comes from netPortOffsetSet,
// else from BF_PORT_OFFSET in the process's environment, else 10000, so a
// user who is not root can run the router and several routers can share one
// host. A test finds the host port of a service with netHostPort(port).
#pragma once

#include <netinet/in.h>

#include "pf/types.h"

#define NET_PORT_OFFSET_DEFAULT 10000

PF_BEGIN_DECLS

// Sets the port offset; -1 (EINVAL) when a well-known port would leave the
// 16-bit range. The first use without a setting reads BF_PORT_OFFSET.
STATUS netPortOffsetSet(int offset);
int netPortOffsetGet(void);
// The host port of router port port: port + offset for the well-known ports,
// port itself for every other but the ports a well-known one lands on, which
// take the host ports the well-known ones left (so host port 52787, a client's
// ephemeral port at times, is router port 52787 + offset).
int netHostPort(int port);
// The router port behind host port hostPort (the inverse of netHostPort).
int netRouterPort(int hostPort);
// TRUE when port is one of the router's well-known ports.
BOOL netPortIsWellKnown(int port);

// The host address (network order) that the router's services bind: the
// router's Ethernet address when the host has it, else 127.0.0.1.
in_addr_t netBindAddrGet(void);
// TRUE when addr (network order) is an address of this host.
BOOL netIsHostAddr(in_addr_t addr);

// The host address and port (network order, in place) that stand for the
// router's destination address and port.
void netDestMap(struct sockaddr_in* sa);
// The router's view of a host address and port, in place: the well-known
// host ports of loopback addresses and of the bind address go back to their
// router ports.
void netSrcUnmap(struct sockaddr_in* sa);

// Start of the network library: settings, loopback interface, host table.
STATUS netLibInit(void);

PF_END_DECLS
