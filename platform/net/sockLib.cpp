// The socket library: BSD sockets as descriptors of the I/O system over host
// sockets. Every host socket is non-blocking; a call that must wait polls it
// with the processor given up (hostWait), so other tasks run meanwhile.
#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <netinet/tcp.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include "netpriv.h"
#include "pf/ios.h"
#include "pf/kernel.h"
#include "pf/net.h"
#include "pf/sockLib.h"
#include "pf/stdio.h"
#include "pf/task.h"
#include "pf/tick.h"

namespace net {

// Guards the waiter free list and the changes of socket state and waiter counts. Tasks that have
// given up the processor still run on the host, so holding the processor alone does not protect
// these.
std::mutex hostMtx;

namespace {

// Indexed by host descriptor. A record is reused when the host hands out the same number again;
// its gen tells the uses apart.
Sock socks[MAX_HOST_FD];
int sockDrvNum = -1;
DEV_HDR sockDev;
const char sockDevName[] = "/socket/";
int sockMaxFds = 0;

// Waiters are never freed: a task deleted in a wait leaves its waiter
// behind, and the waiter's watchdog may still fire into it.
Waiter* freeWaiters = nullptr;
Waiter* keptWaiters[1024];
int keptCount = 0;

// Runs when a wait's time is up. expired is set before the kick, so the woken task can tell a
// time-out from another wake-up.
int wdFire(int arg) {
    Waiter* w = reinterpret_cast<Waiter*>(arg);
    w->expired = 1;
    waiterKick(w);
    return 0;
}

}  // namespace

// Takes a waiter from the free list, or makes one with its own eventfd and watchdog. A reused one
// relies on waiterPut having stopped the watchdog and emptied the eventfd.
Waiter* waiterGet() {
    {
        std::lock_guard<std::mutex> g(hostMtx);
        if (Waiter* w = freeWaiters) {
            freeWaiters = w->nextFree;
            w->nextFree = nullptr;
            w->woken = 0;
            w->expired = 0;
            return w;
        }
    }
    Waiter* w = new Waiter;
    w->efd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (w->efd >= 0) kernelHostPollKeep(w->efd, TRUE);  // never closed
    w->wd = wdCreate();
    std::lock_guard<std::mutex> g(hostMtx);
    if (keptCount < 1024) keptWaiters[keptCount++] = w;  // stays reachable
    return w;
}

// Gives the waiter back for reuse. The watchdog is cancelled first, since a later firing would
// leave a stale wake-up for the next user. The eventfd is read only if it was kicked, which saves
// a host call in the common case.
void waiterPut(Waiter* w) {
    if (!w) return;
    wdCancel(w->wd);
    uint64_t v;
    if (w->kicked.exchange(false))
        while (read(w->efd, &v, sizeof v) > 0) {
        }
    w->woken = 0;
    w->expired = 0;
    std::lock_guard<std::mutex> g(hostMtx);
    w->nextFree = freeWaiters;
    freeWaiters = w;
}

// Makes the eventfd readable, which ends the host poll in hostWait. kicked is set before the
// write, so that once the write is done waiterPut knows there is something to drain.
void waiterKick(Waiter* w) {
    w->kicked.store(true);
    uint64_t one = 1;
    ssize_t r = write(w->efd, &one, sizeof one);
    (void)r;
}

// Rounds up, so a short but nonzero time never becomes 0 ticks, which callers take as no wait or
// as no limit. At 60 ticks a second, 1 microsecond gives (60 + 999999) / 1000000 = 1 tick, and
// half a second gives 30. Negative times give 0 and large results stop at 0x7fffffff.
int timevalToTicks(long sec, long usec) {
    if (sec < 0 || usec < 0) return 0;
    long long rate = sysClkRateGet();
    long long us = (long long)sec * 1000000 + usec;
    long long t = (us * rate + 999999) / 1000000;
    if (t > 0x7fffffff) t = 0x7fffffff;
    return (int)t;
}

// At 60 ticks a second, 90 ticks give 1 second and 30 * 1000000 / 60 = 500000 microseconds.
void ticksToTimeval(int ticks, timeval* tv) {
    int rate = sysClkRateGet();
    tv->tv_sec = ticks / rate;
    tv->tv_usec = (long)(ticks % rate) * 1000000 / rate;
}

// Polls n host descriptors together with the waiter's eventfd: 1 means look again, 0 timed out, -1
// error with errno. A result of 1 does not promise a ready socket, so callers repeat their host
// call or poll. Entries of sk may be null for descriptors without a socket record. ticks is 0 for
// a single look, or WAIT_FOREVER.
int hostWait(pollfd* fds, Sock** sk, int n, Waiter* w, int ticks) {
    // A wake-up or time-out that came before the wait started must not be slept through.
    if (w->expired || w->woken) return w->woken ? 1 : 0;
    {
        std::lock_guard<std::mutex> g(hostMtx);
        for (int k = 0; k < n; k++)
            if (sk[k]) {
                if (sk[k]->state != SK_OPEN) return 1;  // closed meanwhile: ready
                // While the count is above zero, drvClose leaves the host descriptor open, so its
                // number cannot pass to a new socket during the poll.
                sk[k]->waiters++;
            }
    }
    // The host poll below has no time limit of its own; the system clock's watchdog ends it by
    // kicking the eventfd.
    if (ticks != WAIT_FOREVER && ticks > 0) wdStart(w->wd, ticks, PF_FUNC(wdFire), (int)(intptr_t)w);
    pollfd all[n + 1];
    memcpy(all, fds, sizeof(pollfd) * n);
    // The eventfd takes the last slot, so all[n] is the waiter and the slots before it match fds.
    all[n] = {w->efd, POLLIN, 0};
    int r, e;
    if (ticks == 0) {
        r = poll(all, n + 1, 0);
        e = errno;
    } else {
        kernelHostBlockBegin();
        r = kernelHostPoll(all, n + 1, -1);  // ends early when the task is deleted
        e = errno;
        // Drop the waits before taking the processor back: should this task
        // be deleted now, it leaves without touching the records again.
        int toClose[n + 1];  // n is 0 for a wait on devices only
        int nClose = 0;
        {
            std::lock_guard<std::mutex> g(hostMtx);
            for (int k = 0; k < n; k++)
                if (sk[k] && --sk[k]->waiters == 0 && sk[k]->state == SK_CLOSING) {
                    toClose[nClose++] = sk[k]->hfd;
                    // Freed before the host close: once closed, the number may be handed out
                    // again, and a later write here would spoil the new socket's record.
                    sk[k]->state = SK_FREE;
                }
        }
        // The host calls are made after the lock is released, so other users of hostMtx do not
        // wait for them.
        for (int k = 0; k < nClose; k++) {
            kernelHostPollKeep(toClose[k], FALSE);
            close(toClose[k]);
        }
        kernelHostBlockEnd();
        memcpy(fds, all, sizeof(pollfd) * n);
        if (r < 0 && e == EINTR) return 1;  // look again
        if (r < 0) {
            errno = e;
            return -1;
        }
        wdCancel(w->wd);
        if (w->woken) return 1;
        // The time ran out, but a socket may have become ready at the same moment; that readiness
        // wins over the time-out.
        if (all[n].revents && w->expired) {
            bool any = false;
            for (int k = 0; k < n; k++) any |= all[k].revents != 0;
            return any ? 1 : 0;
        }
        return 1;
    }
    {
        std::lock_guard<std::mutex> g(hostMtx);
        for (int k = 0; k < n; k++)
            if (sk[k]) sk[k]->waiters--;
    }
    memcpy(fds, all, sizeof(pollfd) * n);
    if (r < 0) {
        errno = e;
        return -1;
    }
    return r > 0 ? 1 : 0;
}

// One-socket form of hostWait with a waiter borrowed for the call. The revents are dropped, so the
// caller learns only that a new attempt is worth making.
int hostWaitOne(int hfd, Sock* s, short events, int ticks) {
    Waiter* w = waiterGet();
    pollfd p{hfd, events, 0};
    int r = hostWait(&p, &s, 1, w, ticks);
    waiterPut(w);
    return r;
}

// Finds open sockets only: records that are free, pending or closing give EBADF.
Sock* sockByHost(int hfd) {
    if (hfd >= 0 && hfd < MAX_HOST_FD && socks[hfd].state == SK_OPEN) return &socks[hfd];
    errno = EBADF;
    return nullptr;
}

// Tells two failures apart: EBADF when the descriptor is not open, ENOTSOCK when it belongs to
// another device or the socket driver is not installed. pf_select depends on this difference.
Sock* sockByFd(int fd) {
    if (sockDrvNum < 0) {
        errno = ENOTSOCK;
        return nullptr;
    }
    DEV_HDR* dev = iosFdDevFind(fd);
    if (!dev) {
        errno = EBADF;
        return nullptr;
    }
    if (dev != &sockDev) {
        errno = ENOTSOCK;
        return nullptr;
    }
    return sockByHost(iosFdValue(fd));
}

namespace {

// Waits for events on one socket, with the socket's time-out for the
// direction; 1 ready, 0 timed out (errno EWOULDBLOCK), -1 error.
int waitSock(Sock* s, short events, int ticks) {
    // A stored time-out of 0 means no limit, so it must not reach hostWait, where 0 means do not
    // wait at all.
    int r = hostWaitOne(s->hfd, s, events, ticks > 0 ? ticks : WAIT_FOREVER);
    if (r == 0) errno = EWOULDBLOCK;
    return r;
}

// The calling task's view after a wait: the record may have been closed.
bool stillOpen(Sock* s, unsigned gen) {
    // The state alone is not enough: during the wait the socket may have been closed and its host
    // number taken by a new one, which is open too but has a higher gen.
    if (s->state == SK_OPEN && s->gen == gen) return true;
    errno = EBADF;
    return false;
}

// After a host call on s failed (errno set): true when the call is to be
// made again, because it was interrupted or because the socket became ready
// for events within its time-out for that direction and is still the one
// the caller had (generation gen); false, with errno, when the call fails.
bool retryAfterWait(Sock* s, unsigned gen, short events, bool dontWait) {
    if (errno == EINTR) return true;
    if ((errno != EAGAIN && errno != EWOULDBLOCK) || dontWait) return false;
    // The direction picks the time-out: POLLIN uses the receive time, other events the send time.
    // Each wait gets the full time again. stillOpen comes last, because only a successful wait
    // leads to another host call.
    return waitSock(s, events, events == POLLIN ? s->rcvTicks : s->sndTicks) > 0 && stillOpen(s, gen);
}

// Driver entry points. The value is the host socket.
int drvOpen(DEV_HDR*, char* tail, int, int) {
    // Completes the open that adopt starts: the name's tail is the host number, as in /socket/12.
    // The record must be pending and owned by the calling task, so opening such a name at another
    // time gives ENOENT. The number returned is what the other entry points receive as hfd.
    char* end = nullptr;
    long hfd = strtol(tail, &end, 10);
    std::lock_guard<std::mutex> g(hostMtx);
    // The range tests come before the array is indexed.
    if (end == tail || *end || hfd < 0 || hfd >= MAX_HOST_FD || socks[hfd].state != SK_PENDING ||
        socks[hfd].owner != taskIdSelf()) {
        errno = ENOENT;
        return ERROR;
    }
    socks[hfd].state = SK_OPEN;
    return (int)hfd;
}

// Closes the host socket at once when no task waits on it. Otherwise it marks the record
// SK_CLOSING, and the last waiter in hostWait does the close.
int drvClose(int hfd) {
    Sock* s = sockByHost(hfd);
    if (!s) return ERROR;
    bool closeNow;
    {
        std::lock_guard<std::mutex> g(hostMtx);
        // Count and state are handled under one lock, so a task entering hostWait is either
        // counted here or finds the socket no longer open.
        closeNow = s->waiters == 0;
        s->state = closeNow ? SK_FREE : SK_CLOSING;
    }
    if (closeNow) {
        kernelHostPollKeep(hfd, FALSE);
        close(hfd);
    } else {
        // Wakes every task waiting on it; the last one closes the socket.
        shutdown(hfd, SHUT_RDWR);
    }
    return OK;
}

// The destination a call names as it is on the host (copied into *mapped
// and mapped); to itself when it is no IPv4 address.
const sockaddr* mappedDest(const sockaddr* to, socklen_t* len, sockaddr_in* mapped) {
    if (!to || *len < sizeof(sockaddr_in) || to->sa_family != AF_INET) return to;
    memcpy(mapped, to, sizeof *mapped);
    netDestMap(mapped);
    *len = sizeof *mapped;
    return (const sockaddr*)mapped;
}

// Common path of read, recv and recvfrom. It tries the host first and waits only when nothing is
// there. A result of 0, the end of a stream, is returned like data.
ssize_t recvImpl(Sock* s, void* buf, size_t n, int flags, sockaddr* from, socklen_t* fromLen) {
    // Noted before anything can give up the processor; the later checks compare against it.
    unsigned gen = s->gen;
    bool dontWait = s->nbio || (flags & MSG_DONTWAIT);
    bool yielded = false;
    for (;;) {
        ssize_t r = recvfrom(s->hfd, buf, n, flags | MSG_DONTWAIT, from, fromLen);
        if (r >= 0) {
            if (from && fromLen && *fromLen >= sizeof(sockaddr_in)) netSrcUnmap((sockaddr_in*)from);
            return r;
        }
        // Nothing there yet: the other ready tasks of this priority run
        // first, once. Under load the data has usually come by the time
        // they are done, and the wait in the host (with its wake-up and
        // hand-off back) is not needed.
        if ((errno == EAGAIN || errno == EWOULDBLOCK) && !dontWait && !yielded) {
            yielded = true;
            if (kernelYieldToPeers()) {
                // Another task may have closed the socket while this one had yielded.
                if (!stillOpen(s, gen)) return -1;
                continue;
            }
        }
        if (!retryAfterWait(s, gen, POLLIN, dontWait)) return -1;
    }
}

// Common path of write, send and sendto. The destination is mapped once, before the loop, so a
// retry does not map it twice.
ssize_t sendImpl(Sock* s, const void* buf, size_t n, int flags, const sockaddr* to, socklen_t toLen) {
    unsigned gen = s->gen;
    bool dontWait = s->nbio || (flags & MSG_DONTWAIT);
    sockaddr_in mapped;
    to = mappedDest(to, &toLen, &mapped);
    size_t done = 0;
    for (;;) {
        // MSG_NOSIGNAL turns a send to a closed peer into EPIPE; the default action of SIGPIPE
        // would end the whole process.
        ssize_t r = sendto(s->hfd, (const char*)buf + done, n - done, flags | MSG_DONTWAIT | MSG_NOSIGNAL,
                           to, toLen);
        if (r >= 0) {
            // If the host takes 6000 of 10000 bytes, the next round sends the remaining 4000 from
            // buf + 6000.
            done += (size_t)r;
            // A stream socket in blocking mode sends everything.
            if (s->type != SOCK_STREAM || dontWait || done == n) return (ssize_t)done;
            continue;
        }
        // Bytes already taken by the host are reported as a short count rather than as an error,
        // so the caller knows how far the stream got.
        if (!retryAfterWait(s, gen, POLLOUT, dontWait)) return done ? (ssize_t)done : -1;
    }
}

int drvRead(int hfd, char* buf, int n) {
    Sock* s = sockByHost(hfd);
    if (!s) return ERROR;
    return (int)recvImpl(s, buf, (size_t)n, 0, nullptr, nullptr);
}

int drvWrite(int hfd, char* buf, int n) {
    Sock* s = sockByHost(hfd);
    if (!s) return ERROR;
    return (int)sendImpl(s, buf, (size_t)n, 0, nullptr, 0);
}

// A null arg leaves the switch and ends in EINVAL, as does an unknown function.
int drvIoctl(int hfd, int function, int arg) {
    Sock* s = sockByHost(hfd);
    if (!s) return ERROR;
    switch (function) {
    case FIONBIO:
        if (!arg) break;
        // Changes only the record. The host socket is non-blocking in either mode; nbio decides
        // whether a call waits after EAGAIN.
        s->nbio = *(int*)(intptr_t)arg != 0;
        return OK;
    case FIONREAD: {
        if (!arg) break;
        int v = hostQueued(hfd, false);
        if (v < 0) return ERROR;
        *(int*)(intptr_t)arg = v;
        return OK;
    }
    case FIONWRITE: {
        if (!arg) break;
        int v = hostQueued(hfd, true);
        if (v < 0) return ERROR;
        *(int*)(intptr_t)arg = v;
        return OK;
    }
    default:
        break;
    }
    errno = EINVAL;
    return ERROR;
}

// Makes host socket hfd (non-blocking) a socket of the I/O system, owned by
// the calling task: its descriptor, or -1 with errno (the host socket
// closed).
int adopt(int hfd, int type, bool nbio) {
    // The number would not fit the socks table.
    if (hfd >= MAX_HOST_FD) {
        close(hfd);
        errno = EMFILE;
        return -1;
    }
    Sock* s = &socks[hfd];
    {
        // The whole record is replaced, but gen goes on from its old value, so tasks still holding
        // the previous use notice the change.
        std::lock_guard<std::mutex> g(hostMtx);
        *s = Sock{hfd, SK_PENDING, s->gen + 1, 0, type, taskIdSelf(), nbio};
    }
    char name[32];
    snprintf(name, sizeof name, "%s%d", sockDevName, hfd);
    int fd = pf_open(name, 2, 0);
    if (fd < 0) {
        int e = errno;
        std::lock_guard<std::mutex> g(hostMtx);
        // Freed before the close, as in hostWait, because the number can come back at once.
        s->state = SK_FREE;
        close(hfd);
        errno = e;
        return fd;
    }
    kernelHostPollKeep(hfd, TRUE);  // its waits make no registration calls
    return fd;
}

}  // namespace

// The address is left at zero, INADDR_ANY, which pf_bind replaces with the host's bind address.
// Returns the descriptor, or -1 with errno and nothing left open.
int listenOn(int port, int backlog) {
    int fd = pf_socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return -1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons((uint16_t)port);
    if (pf_bind(fd, (sockaddr*)&a, sizeof a) != 0 || pf_listen(fd, backlog) != 0) {
        int e = errno;
        pf_close(fd);
        errno = e;
        return -1;
    }
    return fd;
}

// Returns the new task's id, or 0 with errno. *listenFd is not written when listening fails and is
// -1 when the task cannot be started.
int serverStart(int port, int backlog, const char* name, int stackSize, FUNCPTR entry, int* listenFd) {
    int fd = listenOn(port, backlog);
    if (fd < 0) {
        // Said on the console: a client would otherwise reach whatever else
        // holds the host port.
        int e = errno;
        pf_fprintf(pf_stderr, "%s: cannot listen on port %d (host port %d): %s; not started\n", name, port,
                   netHostPort(port), pf_strerror(e));
        errno = e;
        return 0;
    }
    *listenFd = fd;
    // *listenFd is filled in before this, since the new task may run before taskSpawn returns.
    int tid = taskSpawn(name, 55, 0, stackSize, entry);
    if (tid != ERROR) return tid;
    int e = errno;
    pf_close(fd);
    *listenFd = -1;
    errno = e;
    return 0;
}

}  // namespace net

using namespace net;

extern "C" {

// Does nothing when the driver is already installed. maxFds does not limit the table, whose size
// is MAX_HOST_FD.
STATUS sockLibInit(int maxFds) {
    if (sockDrvNum >= 0) return OK;
    int drv = iosDrvInstall(nullptr, nullptr, PF_FUNC(drvOpen), PF_FUNC(drvClose), PF_FUNC(drvRead),
                            PF_FUNC(drvWrite), PF_FUNC(drvIoctl));
    if (drv == ERROR) return ERROR;
    if (iosDevAdd(&sockDev, sockDevName, drv) != OK) {
        iosDrvRemove(drv, FALSE);
        return ERROR;
    }
    // Set last, so that a failed set-up is tried again by the next pf_socket.
    sockDrvNum = drv;
    sockMaxFds = maxFds;
    return OK;
}

BOOL sockIsSocket(int fd) { return sockByFd(fd) != nullptr; }

int sockHostFd(int fd) {
    Sock* s = sockByFd(fd);
    return s ? s->hfd : -1;
}

int pf_socket(int domain, int type, int protocol) {
    // The first socket installs the driver if nobody has done so.
    if (sockDrvNum < 0 && sockLibInit(50) != OK) return -1;
    if (domain != AF_INET) {
        errno = EAFNOSUPPORT;
        return -1;
    }
    // The flags are stripped so that the stored type compares equal to SOCK_STREAM or SOCK_DGRAM.
    // The caller's SOCK_NONBLOCK ends up only in nbio; the host socket is non-blocking regardless.
    int base = type & ~(SOCK_NONBLOCK | SOCK_CLOEXEC);
    int hfd = socket(domain, base | SOCK_NONBLOCK | SOCK_CLOEXEC, protocol);
    if (hfd < 0) return -1;
    return adopt(hfd, base, (type & SOCK_NONBLOCK) != 0);
}

int pf_bind(int fd, const struct sockaddr* addr, socklen_t len) {
    Sock* s = sockByFd(fd);
    if (!s) return -1;
    if (!addr || len < sizeof(sockaddr_in) || addr->sa_family != AF_INET) {
        errno = EINVAL;
        return -1;
    }
    sockaddr_in sa;
    memcpy(&sa, addr, sizeof sa);
    in_addr_t a = sa.sin_addr.s_addr;
    // Three cases: any address or an own address outside loopback becomes the host's bind address;
    // a loopback address that is the router's own or the host's stays as given; the rest gives
    // EADDRNOTAVAIL.
    if (a == htonl(INADDR_ANY) || (ifIsOwnAddr(a) && !net::isLoopback(a))) {
        sa.sin_addr.s_addr = netBindAddrGet();
    } else if (!ifIsOwnAddr(a) && !(net::isLoopback(a) && netIsHostAddr(a))) {
        errno = EADDRNOTAVAIL;
        return -1;
    }
    sa.sin_port = htons((uint16_t)netHostPort(ntohs(sa.sin_port)));
    int one = 1;
    // Lets a restarted server bind its port while old connections are still in TIME_WAIT.
    if (s->type == SOCK_STREAM) setsockopt(s->hfd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (bind(s->hfd, (sockaddr*)&sa, sizeof sa) < 0) return -1;
    // Keeps the address the caller asked for, which may differ from the one bound on the host.
    s->boundAddr = a;
    return 0;
}

int pf_listen(int fd, int backlog) {
    Sock* s = sockByFd(fd);
    if (!s) return -1;
    if (listen(s->hfd, backlog) < 0) return -1;
    s->listening = true;
    return 0;
}

int pf_accept(int fd, struct sockaddr* addr, socklen_t* len) {
    Sock* s = sockByFd(fd);
    if (!s) return -1;
    unsigned gen = s->gen;
    int nfd;
    for (;;) {
        nfd = accept4(s->hfd, addr, len, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (nfd >= 0) break;
        // The client gave up before it was accepted; the next one in the queue is taken.
        if (errno == ECONNABORTED) continue;
        if (!retryAfterWait(s, gen, POLLIN, s->nbio)) return -1;
    }
    if (nfd < MAX_HOST_FD && addr && len && *len >= sizeof(sockaddr_in)) netSrcUnmap((sockaddr_in*)addr);
    // The new socket starts in blocking mode even when the listening one is non-blocking.
    return adopt(nfd, s->type, false);
}

int pf_connect(int fd, const struct sockaddr* addr, socklen_t len) {
    Sock* s = sockByFd(fd);
    if (!s) return -1;
    if (!addr || len < sizeof(sockaddr_in)) {
        errno = EINVAL;
        return -1;
    }
    sockaddr_in sa;
    memcpy(&sa, addr, sizeof sa);
    netDestMap(&sa);
    unsigned gen = s->gen;
    if (connect(s->hfd, (sockaddr*)&sa, sizeof sa) == 0) return 0;
    // A non-blocking host socket normally reports EINPROGRESS here. With nbio the caller gets that
    // errno; otherwise the wait below makes the call appear blocking.
    if (errno != EINPROGRESS) return -1;
    if (s->nbio) return -1;
    if (waitSock(s, POLLOUT, s->sndTicks) <= 0) return -1;
    if (!stillOpen(s, gen)) return -1;
    int err = 0;
    socklen_t el = sizeof err;
    // Writable only says that the attempt is over; SO_ERROR tells whether it succeeded.
    getsockopt(s->hfd, SOL_SOCKET, SO_ERROR, &err, &el);
    if (err) {
        errno = err;
        return -1;
    }
    return 0;
}

ssize_t pf_send(int fd, const void* buf, size_t n, int flags) {
    Sock* s = sockByFd(fd);
    return s ? sendImpl(s, buf, n, flags, nullptr, 0) : -1;
}

ssize_t pf_sendto(int fd, const void* buf, size_t n, int flags, const struct sockaddr* to, socklen_t tolen) {
    Sock* s = sockByFd(fd);
    return s ? sendImpl(s, buf, n, flags, to, tolen) : -1;
}

ssize_t pf_recv(int fd, void* buf, size_t n, int flags) {
    Sock* s = sockByFd(fd);
    return s ? recvImpl(s, buf, n, flags, nullptr, nullptr) : -1;
}

ssize_t pf_recvfrom(int fd, void* buf, size_t n, int flags, struct sockaddr* from, socklen_t* fromlen) {
    Sock* s = sockByFd(fd);
    return s ? recvImpl(s, buf, n, flags, from, fromlen) : -1;
}

ssize_t pf_sendmsg(int fd, const struct msghdr* msg, int flags) {
    Sock* s = sockByFd(fd);
    if (!s) return -1;
    if (!msg) {
        errno = EINVAL;
        return -1;
    }
    // Works on a copy of the header, so the caller's msg_name and msg_namelen keep their values
    // when the destination is mapped.
    msghdr m = *msg;
    sockaddr_in mapped;
    m.msg_name = (void*)mappedDest((const sockaddr*)m.msg_name, &m.msg_namelen, &mapped);
    unsigned gen = s->gen;
    bool dontWait = s->nbio || (flags & MSG_DONTWAIT);
    for (;;) {
        ssize_t r = sendmsg(s->hfd, &m, flags | MSG_DONTWAIT | MSG_NOSIGNAL);
        if (r >= 0) return r;
        if (!retryAfterWait(s, gen, POLLOUT, dontWait)) return -1;
    }
}

// Passes the caller's own header to the host, since the name length and flags come back in it.
ssize_t pf_recvmsg(int fd, struct msghdr* msg, int flags) {
    Sock* s = sockByFd(fd);
    if (!s) return -1;
    if (!msg) {
        errno = EINVAL;
        return -1;
    }
    unsigned gen = s->gen;
    bool dontWait = s->nbio || (flags & MSG_DONTWAIT);
    for (;;) {
        ssize_t r = recvmsg(s->hfd, msg, flags | MSG_DONTWAIT);
        if (r >= 0) {
            if (msg->msg_name && msg->msg_namelen >= sizeof(sockaddr_in)) netSrcUnmap((sockaddr_in*)msg->msg_name);
            return r;
        }
        if (!retryAfterWait(s, gen, POLLIN, dontWait)) return -1;
    }
}

int pf_setsockopt(int fd, int level, int name, const void* val, socklen_t len) {
    Sock* s = sockByFd(fd);
    if (!s) return -1;
    // Time-outs live in the record as ticks: the host socket never blocks, so the host's own
    // setting would have no effect on these waits.
    if (level == SOL_SOCKET && (name == SO_RCVTIMEO || name == SO_SNDTIMEO)) {
        if (!val || len < sizeof(timeval)) {
            errno = EINVAL;
            return -1;
        }
        const timeval* tv = (const timeval*)val;
        (name == SO_RCVTIMEO ? s->rcvTicks : s->sndTicks) = timevalToTicks(tv->tv_sec, tv->tv_usec);
        return 0;
    }
    return setsockopt(s->hfd, level, name, val, len);
}

int pf_getsockopt(int fd, int level, int name, void* val, socklen_t* len) {
    Sock* s = sockByFd(fd);
    if (!s) return -1;
    if (level == SOL_SOCKET && (name == SO_RCVTIMEO || name == SO_SNDTIMEO)) {
        if (!val || !len || *len < sizeof(timeval)) {
            errno = EINVAL;
            return -1;
        }
        // Gives the time rounded to ticks, not the one set: at 60 ticks a second, 10 ms is stored
        // as 1 tick and read back as 16666 microseconds.
        ticksToTimeval(name == SO_RCVTIMEO ? s->rcvTicks : s->sndTicks, (timeval*)val);
        *len = sizeof(timeval);
        return 0;
    }
    return getsockopt(s->hfd, level, name, val, len);
}

int pf_getsockname(int fd, struct sockaddr* addr, socklen_t* len) {
    Sock* s = sockByFd(fd);
    if (!s) return -1;
    if (getsockname(s->hfd, addr, len) < 0) return -1;
    // *len now holds the length the host reported, so a shorter address is left alone.
    if (*len >= sizeof(sockaddr_in)) netSrcUnmap((sockaddr_in*)addr);
    return 0;
}

int pf_getpeername(int fd, struct sockaddr* addr, socklen_t* len) {
    Sock* s = sockByFd(fd);
    if (!s) return -1;
    if (getpeername(s->hfd, addr, len) < 0) return -1;
    if (*len >= sizeof(sockaddr_in)) netSrcUnmap((sockaddr_in*)addr);
    return 0;
}

// Acts on the host socket only; the descriptor stays open and must still be closed.
int pf_shutdown(int fd, int how) {
    Sock* s = sockByFd(fd);
    if (!s) return -1;
    return shutdown(s->hfd, how);
}

// Lists the open sockets by host number. Addresses and ports are the host's own, without the
// reverse mapping that pf_getsockname applies.
void sockShow(void) {
    pf_printf("%-6s %-6s %-7s %-22s %-22s\n", "host", "type", "state", "local", "peer");
    for (int k = 0; k < MAX_HOST_FD; k++) {
        Sock* s = &socks[k];
        if (s->state != SK_OPEN) continue;
        sockaddr_in l{}, p{};
        socklen_t ll = sizeof l, pl = sizeof p;
        getsockname(k, (sockaddr*)&l, &ll);
        // Fails for a socket that is not connected, which then shows * as its peer.
        bool hasPeer = getpeername(k, (sockaddr*)&p, &pl) == 0;
        char lt[32], pt[32] = "*";
        char a[INET_ADDRSTRLEN];
        snprintf(lt, sizeof lt, "%s:%d", inet_ntop(AF_INET, &l.sin_addr, a, sizeof a), ntohs(l.sin_port));
        if (hasPeer)
            snprintf(pt, sizeof pt, "%s:%d", inet_ntop(AF_INET, &p.sin_addr, a, sizeof a), ntohs(p.sin_port));
        pf_printf("%-6d %-6s %-7s %-22s %-22s\n", k,
                  s->type == SOCK_STREAM ? "tcp" : s->type == SOCK_DGRAM ? "udp" : "raw",
                  s->listening ? "listen" : "open", lt, pt);
    }
}

}  // extern "C"
