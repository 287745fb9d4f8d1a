// The processor's reactor: fibers waiting for host descriptors (sockets,
// the console, ttys, pipes) pend here instead of blocking the processor
// thread. Each wait registers its descriptors with one epoll instance (a
// descriptor another wait holds already is registered as a duplicate);
// the processor thread looks at it when it has nothing to run (waiting for
// the descriptors, the nearest host deadline, or a kick from a model that
// raised an interrupt or made a task ready), while an adopted task holds the
// processor, and every so often while busy.
//
// A descriptor stays registered after its wait (its one-shot interest spent
// or left armed): the next wait on it re-arms it with its own key, one call
// in place of an add and a removal. A descriptor closed meanwhile has left
// the set by itself, and its number is added afresh.
//
// Only the processor thread reads events. An event names its wait by the
// task control block, the descriptor's index and the wait's sequence number, so an
// event of a wait that ended meanwhile (a deleted task) is dropped.
//
// A descriptor its owner says it tells of before closing (a socket, an
// event counter that lives for ever) is kept instead: registered for as
// long as it is waited on, level-triggered and named by its number, the
// wait it belongs to looked up here. A wait on it again with the same
// events makes no call at all; an event that finds no wait takes it out of
// the set until its next wait.
#include <atomic>
#include <cerrno>
#include <climits>
#include <ctime>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include "platform/kernel/kpriv.h"

namespace kern {

namespace {

int epfd = -1;
int kickFd = -1;
// 1 kicked, 0 not, -1 not kicked and the processor thread asleep
std::atomic<int> kickState{0};
// With no descriptor to watch the processor thread sleeps on a futex flag
// instead (cheaper to wake than the eventfd).
HostSem procSem;
std::once_flag initOnce;
unsigned seqNext = 0;
constexpr long long kBusyLookNs = 200000;  // 0.2 ms between looks while busy
// After a descriptor's event the processor, idle, keeps looking for this long
// before it sleeps: a peer's next request usually comes within it, and a
// look costs less than the sleep and the wake-up from another core.
constexpr long long kIdleLookNs = 200000;
long long lastEventNs = 0;  // when a descriptor's event last came
constexpr int kRegFds = 4096;
// The key each descriptor number was last armed with (0: not registered).
uint64_t regKey[kRegFds];
// Kept descriptors: the events they are registered for (0: not registered).
bool regKept[kRegFds];
uint32_t regKeptEvents[kRegFds];
// A kept descriptor's events carry its number under this bit; a wait's key
// never has it.
constexpr uint64_t kKeptKey = 1ull << 63;

void init() {
    std::call_once(initOnce, [] {
        epfd = epoll_create1(EPOLL_CLOEXEC);
        kickFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        // Edge-triggered: every kick's write is an event of its own, so the
        // count is never read back.
        epoll_event ev{};
        ev.events = EPOLLIN | EPOLLET;
        ev.data.u64 = 0;
        epoll_ctl(epfd, EPOLL_CTL_ADD, kickFd, &ev);
    });
}

long long nowNs() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (long long)ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

uint64_t keyOf(TaskPriv* t, int idx) {
    return ((uint64_t)(t->hostSeq & 0x7FFFFF) << 40) | ((uint64_t)(idx & 0xFF) << 32) |
           (uint32_t)(uintptr_t)t->tcb;
}

uint32_t epollEvents(short ev) {
    uint32_t e = EPOLLONESHOT;
    if (ev & POLLIN) e |= EPOLLIN;
    if (ev & POLLPRI) e |= EPOLLPRI;
    if (ev & POLLOUT) e |= EPOLLOUT;
    if (ev & POLLRDHUP) e |= EPOLLRDHUP;
    return e;
}

short pollEvents(uint32_t e) {
    short r = 0;
    if (e & EPOLLIN) r |= POLLIN;
    if (e & EPOLLPRI) r |= POLLPRI;
    if (e & EPOLLOUT) r |= POLLOUT;
    if (e & EPOLLRDHUP) r |= POLLRDHUP;
    if (e & EPOLLERR) r |= POLLERR;
    if (e & EPOLLHUP) r |= POLLHUP;
    return r;
}

void unlinkWait(TaskPriv* t) {
    if (t->hostPrev) t->hostPrev->hostNext = t->hostNext; else K.hostHead = t->hostNext;
    if (t->hostNext) t->hostNext->hostPrev = t->hostPrev;
    t->hostNext = t->hostPrev = nullptr;
    K.hostCount--;
}

// The pending wait a key names, or NULL.
TaskPriv* waitOf(uint64_t key) {
    auto* tcb = reinterpret_cast<WIND_TCB*>((uintptr_t)(uint32_t)key);
    if (!key || !objValid(tcb, sizeof(WIND_TCB))) return nullptr;
    TaskPriv* t = tcb->priv;
    if (!t || !t->hostWaiting || (t->hostSeq & 0x7FFFFF) != (unsigned)((key >> 40) & 0x7FFFFF)) return nullptr;
    return t;
}

// Arms fd for a wait with key: 0, or -1 with errno.
int arm(int fd, epoll_event& ev) {
    if (fd < kRegFds && regKey[fd]) {
        if (epoll_ctl(epfd, EPOLL_CTL_MOD, fd, &ev) == 0) {
            regKey[fd] = ev.data.u64;
            return 0;
        }
        if (errno != ENOENT) return -1;
        regKey[fd] = 0;  // closed since: a new registration
    }
    if (epoll_ctl(epfd, EPOLL_CTL_ADD, fd, &ev) != 0) return -1;
    if (fd < kRegFds) regKey[fd] = ev.data.u64;
    return 0;
}

// Arms kept descriptor fd for the wait key names: no call when it is
// registered for these events already. 0, or -1 with errno.
int armKept(int fd, uint32_t events, uint64_t key) {
    events &= ~(uint32_t)EPOLLONESHOT;
    if (regKeptEvents[fd] != events) {
        epoll_event ev{};
        ev.events = events;
        ev.data.u64 = kKeptKey | (uint32_t)fd;
        int op = regKeptEvents[fd] ? EPOLL_CTL_MOD : EPOLL_CTL_ADD;
        if (epoll_ctl(epfd, op, fd, &ev) != 0) {
            if (op == EPOLL_CTL_ADD || errno != ENOENT) return -1;
            if (epoll_ctl(epfd, EPOLL_CTL_ADD, fd, &ev) != 0) return -1;
        }
        regKeptEvents[fd] = events;
    }
    regKey[fd] = key;
    return 0;
}

void dropKept(int fd) {
    if (!regKeptEvents[fd]) return;
    epoll_ctl(epfd, EPOLL_CTL_DEL, fd, nullptr);
    regKeptEvents[fd] = 0;
}

// Takes the wait's duplicates out of the reactor; its own descriptors stay
// registered for the next wait.
void unregister(TaskPriv* t, int upTo) {
    for (int k = 0; k < upTo; k++) {
        if (!t->hostDup[k]) continue;
        int d = t->hostDup[k] - 1;
        epoll_ctl(epfd, EPOLL_CTL_DEL, d, nullptr);
        close(d);
        t->hostDup[k] = 0;
    }
}

// Ends a wait still pending: off the list, the task ready with result.
void endWaitLocked(TaskPriv* t, int result) {
    unlinkWait(t);
    t->hostWaiting = false;
    wakeTaskLocked(t, result);
}

// An event for the wait it names, if that wait is still pending.
void eventLocked(const epoll_event& ev) {
    uint64_t key = ev.data.u64;
    if (key & kKeptKey) {
        int fd = (int)(uint32_t)key;
        if (fd < 0 || fd >= kRegFds || !regKept[fd] || !regKeptEvents[fd]) return;
        key = regKey[fd];
        int at = (int)((key >> 32) & 0xFF);
        TaskPriv* owner = waitOf(key);
        if (!owner || at >= owner->hostN || owner->hostFds[at].fd != fd || owner->hostDup[at]) {
            dropKept(fd);  // nobody waits on it now
            return;
        }
    }
    int idx = (int)((key >> 32) & 0xFF);
    TaskPriv* t = waitOf(key);
    if (!t || idx >= t->hostN) return;
    t->hostFds[idx].revents = pollEvents(ev.events);
    t->hostReady = 1;
    endWaitLocked(t, 0);
}

// Each descriptor's event to its wait (a kick's carries no key); true when
// there was one.
bool dispatchLocked(const epoll_event* evs, int got) {
    bool any = false;
    for (int k = 0; k < got; k++) {
        if (evs[k].data.u64 == 0) continue;
        any = true;
        eventLocked(evs[k]);
    }
    return any;
}

// The waits whose deadline passed end with nothing ready; the time to the
// nearest deadline left, in ms (-1 none).
int expireLocked(long long now) {
    long long nearest = -1;
    for (TaskPriv* t = K.hostHead; t;) {
        TaskPriv* next = t->hostNext;
        if (t->hostDue >= 0) {
            if (now >= t->hostDue) {
                endWaitLocked(t, 0);
            } else if (nearest < 0 || t->hostDue < nearest) {
                nearest = t->hostDue;
            }
        }
        t = next;
    }
    if (nearest < 0) return -1;
    long long ms = (nearest - now + 999999) / 1000000;
    return ms > INT_MAX ? INT_MAX : (int)ms;
}

}  // namespace

void reactorKick() {
    procSem.post();
    if (kickState.exchange(1) == -1) {
        init();
        uint64_t one = 1;
        ssize_t r = write(kickFd, &one, sizeof one);
        (void)r;
    }
}

int reactorWait(KLock& lk, pollfd* fds, int n, int timeoutMs) {
    TaskPriv* me = tSelf;
    for (int k = 0; k < n; k++) fds[k].revents = 0;
    int r, e;
    if (timeoutMs == 0) {
        // Only a look.
        lk.unlock();
        r = poll(fds, (nfds_t)n, 0);
        e = errno;
        lk.lock();
        errno = e;
        return r;
    }
    if (n > (int)NELEMENTS(me->hostDup)) {
        // More than a wait registers: the call blocks the processor.
        lk.unlock();
        r = poll(fds, (nfds_t)n, timeoutMs);
        e = errno;
        lk.lock();
        errno = e;
        return r;
    }
    init();
    me->hostSeq = ++seqNext;
    me->hostFds = fds;
    me->hostN = n;
    int reg = 0;
    bool ready = false;
    for (; reg < n; reg++) {
        me->hostDup[reg] = 0;
        int fd = fds[reg].fd;
        if (fd < 0) continue;
        epoll_event ev{};
        ev.events = epollEvents(fds[reg].events);
        ev.data.u64 = keyOf(me, reg);
        // A descriptor another pending wait holds is watched through a
        // duplicate of its own.
        bool held = fd < kRegFds && waitOf(regKey[fd]);
        if (!held && fd < kRegFds && regKept[fd]) {
            if (armKept(fd, ev.events, ev.data.u64) == 0) continue;
        } else if (!held && arm(fd, ev) == 0) {
            continue;
        }
        if (held || errno == EEXIST) {
            int d = fcntl(fd, F_DUPFD_CLOEXEC, 0);
            if (d >= 0 && epoll_ctl(epfd, EPOLL_CTL_ADD, d, &ev) == 0) {
                me->hostDup[reg] = d + 1;
                continue;
            }
            if (d >= 0) close(d);
        }
        // A descriptor epoll cannot watch (a plain file) is always ready,
        // one that is not open is invalid, as poll says.
        fds[reg].revents = errno == EBADF ? POLLNVAL : (short)(fds[reg].events & (POLLIN | POLLOUT));
        ready = true;
        reg++;
        break;
    }
    if (ready) {
        unregister(me, reg);
        int count = 0;
        for (int k = 0; k < n; k++) count += fds[k].revents != 0;
        return count;
    }
    me->hostDue = timeoutMs < 0 ? -1 : nowNs() + (long long)timeoutMs * 1000000LL;
    me->hostReady = 0;
    me->hostPrev = nullptr;
    me->hostNext = K.hostHead;
    if (K.hostHead) K.hostHead->hostPrev = me;
    K.hostHead = me;
    K.hostCount++;
    me->hostWaiting = true;
    me->hostBlocked = true;
    me->hostCancellable = me->hostRegion > 0;
    me->tcb->status |= WIND_PEND;
    me->pendWhy = PW_HOST;
    me->pendObj = nullptr;
    me->pendResult = 0;
    switchAwayLocked(lk);
    // Woken: an event, the deadline, or the end of the task's wait by a
    // delete or restart.
    me->hostCancellable = false;
    me->hostBlocked = false;
    if (me->hostWaiting) {
        unlinkWait(me);
        me->hostWaiting = false;
    }
    unregister(me, n);
    me->hostFds = nullptr;
    me->hostN = 0;
    if (me->pendResult) {
        errno = me->pendResult;
        return -1;
    }
    return me->hostReady;
}

void reactorForgetLocked(TaskPriv* t, int result) {
    if (!t->hostWaiting) return;
    // The registrations go now: the task may never run again to take them
    // out itself, and its descriptors must not wake whoever gets them next.
    for (int k = 0; k < t->hostN; k++) {
        int fd = t->hostFds[k].fd;
        if (t->hostDup[k] || fd < 0 || fd >= kRegFds || waitOf(regKey[fd]) != t) continue;
        if (regKept[fd]) dropKept(fd); else epoll_ctl(epfd, EPOLL_CTL_DEL, fd, nullptr);
        regKey[fd] = 0;
    }
    unlinkWait(t);
    t->hostWaiting = false;
    unregister(t, t->hostN);
    t->hostN = 0;
    t->pendResult = result;
}

void reactorKeepLocked(int fd, bool keep) {
    if (fd < 0 || fd >= kRegFds) return;
    init();
    if (regKept[fd]) dropKept(fd);
    else if (regKey[fd]) epoll_ctl(epfd, EPOLL_CTL_DEL, fd, nullptr);
    regKey[fd] = 0;
    regKept[fd] = keep;
}

void reactorPassLocked(KLock& lk, int timeoutMs) {
    init();
    long long now = nowNs();
    int due = expireLocked(now);
    int wait = timeoutMs;
    if (due >= 0 && (wait < 0 || due < wait)) wait = due;
    if (wait != 0 && procHasWorkLocked()) wait = 0;
    if (wait != 0 && K.hostCount == 0) {
        lk.unlock();
        procSem.wait();
        lk.lock();
        return;
    }
    epoll_event evs[64];
    int got = 0;
    // Looks while an event came lately, until one comes, the processor gets
    // work or is kicked, or the time is up; then it sleeps.
    while (wait != 0 && now - lastEventNs < kIdleLookNs && kickState.load() != 1 && !procHasWorkLocked()) {
        lk.unlock();
        got = epoll_wait(epfd, evs, (int)NELEMENTS(evs), 0);
        lk.lock();
        if (got != 0) {
            wait = 0;
            break;
        }
        now = nowNs();
    }
    if (got == 0) {
        if (wait != 0 && kickState.exchange(-1) == 1) wait = 0;
        lk.unlock();
        got = epoll_wait(epfd, evs, (int)NELEMENTS(evs), wait);
        lk.lock();
    }
    kickState.store(0);
    K.lastHostPoll = nowNs();
    if (dispatchLocked(evs, got)) lastEventNs = K.lastHostPoll;
    if (K.hostCount) expireLocked(K.lastHostPoll);
}

void reactorBusyLookLocked() {
    if (!K.hostCount) return;
    long long now = nowNs();
    if (now - K.lastHostPoll < kBusyLookNs) return;
    K.lastHostPoll = now;
    epoll_event evs[64];
    int got = epoll_wait(epfd, evs, (int)NELEMENTS(evs), 0);
    dispatchLocked(evs, got);
    expireLocked(now);
}

}  // namespace kern
