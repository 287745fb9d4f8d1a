// ping: ICMP echo requests to a host, with a report of the replies. The
// router answers for its own addresses itself; other destinations (mapped
// as pf/net.h says) are asked over a host ICMP socket when the host permits
// one (an unprivileged ping socket, else a raw socket), and get no answer
// when it permits neither.
#pragma once

#include "pf/types.h"

#define PING_OPT_SILENT 0x1     // no output
#define PING_OPT_DONTROUTE 0x2  // accepted, no effect
#define PING_OPT_DEBUG 0x4      // report every packet sent

PF_BEGIN_DECLS

STATUS pingLibInit(void);
// Sends numPackets echo requests (0: until the task is stopped) one second
// apart to host (a name of the host table or a dotted address), waiting up
// to 5 seconds for each reply. 0 when at least one reply came, else -1.
STATUS ping(char* host, int numPackets, ULONG options);

PF_END_DECLS
