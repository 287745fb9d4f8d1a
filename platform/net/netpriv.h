// Private parts of the network stack shared by its files: socket records,
// waits on host descriptors that give the processor up, the router's
// interfaces as the address mapping sees them.
#pragma once

#include <arpa/inet.h>
#include <atomic>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <sys/time.h>

#include "pf/types.h"
#include "pf/wd.h"

namespace net {

// One host socket known to the socket driver, indexed by its host fd. The
// record outlives the socket: a host thread still waiting on it when another
// task closes it only drops its wait, and the last waiter closes the host
// socket. state, gen and waiters change under hostMtx.
enum SockState { SK_FREE = 0, SK_PENDING, SK_OPEN, SK_CLOSING };

struct Sock {
    int hfd = -1;
    int state = SK_FREE;
    unsigned gen = 0;      // bumped at each reuse of the record
    int waiters = 0;       // host threads polling hfd
    int type = 0;          // SOCK_STREAM, SOCK_DGRAM, SOCK_RAW
    int owner = 0;         // task that made it (pending open)
    bool nbio = false;     // FIONBIO
    bool listening = false;
    int rcvTicks = 0;      // SO_RCVTIMEO in ticks, 0 none
    int sndTicks = 0;
    in_addr_t boundAddr = 0;  // the router's view of the bound address
};

constexpr int MAX_HOST_FD = 4096;
extern std::mutex hostMtx;
// The record of host socket hfd when it is open (SK_OPEN), else NULL
// (errno EBADF).
Sock* sockByHost(int hfd);
// The record behind an I/O system descriptor, NULL (errno EBADF, ENOTSOCK).
Sock* sockByFd(int fd);

// A task's wait: a host event descriptor that a watchdog (time-out) or a
// wake-up at task or interrupt level writes.
struct Waiter {
    int efd = -1;
    WDOG_ID wd = nullptr;
    volatile int woken = 0;    // set by selWakeup
    volatile int expired = 0;  // set by the time-out
    std::atomic<bool> kicked{false};  // the event counter may be non-zero
    Waiter* nextFree = nullptr;
};
Waiter* waiterGet();
void waiterPut(Waiter* w);
// Wakes the waiter (any context).
void waiterKick(Waiter* w);

// Waits without the processor until one of fds (n of them, the waiter's own
// descriptor is added) is ready, the waiter is kicked, or ticks pass
// (WAIT_FOREVER: none). socks[k] is the record behind fds[k] or NULL; a
// record closed meanwhile counts as ready. Returns 1 when something is
// ready or kicked, 0 on time-out, -1 with errno.
int hostWait(struct pollfd* fds, Sock** socks, int n, Waiter* w, int ticks);
// hostWait for events on the one host descriptor hfd (its record s, or
// NULL), with a waiter of its own.
int hostWaitOne(int hfd, Sock* s, short events, int ticks);

// Bytes waiting to be read (out false) or not yet sent (out true) on a host
// socket, or -1.
int hostQueued(int hfd, bool out);

// A TCP socket of the calling task bound to port (the router's port, host
// order; 0 any) on every address and listening with the backlog given: its
// descriptor, or -1 with errno.
int listenOn(int port, int backlog);

// Starts a server: a socket listening on port as listenOn makes it, put in
// *listenFd, and its daemon task name (priority 55) running entry. The
// daemon's task id, or 0 with errno (nothing left open, *listenFd -1 when
// the task could not be made).
int serverStart(int port, int backlog, const char* name, int stackSize, FUNCPTR entry, int* listenFd);

// Converts a time-out to ticks, rounding up; 0 means none.
int timevalToTicks(long sec, long usec);
// Converts ticks to a time-out.
void ticksToTimeval(int ticks, timeval* tv);

// An address (network order) of the loopback network 127/8.
inline bool isLoopback(in_addr_t a) { return (ntohl(a) >> 24) == 127; }

// The router's interface addresses as the address mapping needs them.
// Network order. Own addresses are those of every interface that is up.
BOOL ifIsOwnAddr(in_addr_t addr);
BOOL ifIsOwnBroadcast(in_addr_t addr);
in_addr_t ifEtherAddr(void);  // the Ethernet interface's address, 0 none
// The netmask of an address's class (network order).
in_addr_t classMask(in_addr_t a);

}  // namespace net
