// select over descriptors of the I/O system, and the wake-up lists through
// which device drivers take part: sockets are polled on the host with the
// processor given up, other devices are asked with FIOSELECT and wake the
// selecting task through its wake-up node.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sys/select.h>

#include "netpriv.h"
#include "pf/intr.h"
#include "pf/ios.h"
#include "pf/selectLib.h"
#include "pf/sockLib.h"
#include "pf/stdio.h"
#include "pf/task.h"

// What a selecting task shares with the devices it waits on. selWakeup sets the descriptor's bit
// in readRes or writeRes and then wakes w; pf_select merges these bits with the host's poll
// results once the wait is over.
struct selWaiter {
    net::Waiter* w;
    fd_set readRes;
    fd_set writeRes;
};

namespace {

// The selects in progress. A task deleted while it selects leaves its wake-
// up nodes in the devices' lists: the delete hook takes them back. The
// record and every work area it names stay (reachable) since the deleted
// task's thread may still be leaving its wait.
struct SelRec {
    SelRec* next;
    int tid;
    SEL_WAKEUP_NODE* nodes;
    // Counts only the nodes a device has accepted, so the delete hook hands back no others.
    int nn;
    selWaiter* sw;
    pollfd* pfds;
    net::Sock** socks;
    int* pfdFd;
};
SelRec* activeSel = nullptr;
// Records of tasks deleted during a select. Nothing here frees them, for the reason given above.
SelRec* deadSel = nullptr;
bool hookAdded = false;

// Takes back the deleted task's nodes from their devices, then moves its record from activeSel to
// deadSel. After the move *p already names the next record, so p advances only past records of
// other tasks.
void selTaskDeleteHook(WIND_TCB* tcb) {
    int tid = (int)(intptr_t)tcb;
    for (SelRec** p = &activeSel; *p;) {
        SelRec* r = *p;
        if (r->tid != tid) {
            p = &r->next;
            continue;
        }
        for (int k = 0; k < r->nn; k++)
            pf_ioctl(r->nodes[k].fd, FIOUNSELECT, (int)(intptr_t)&r->nodes[k]);
        *p = r->next;
        r->next = deadSel;
        deadSel = r;
    }
}

}  // namespace

extern "C" {

void selWakeupListInit(SEL_WAKEUP_LIST* list) { list->head = nullptr; }
void selWakeupListTerm(SEL_WAKEUP_LIST* list) { list->head = nullptr; }

int selWakeupListLen(SEL_WAKEUP_LIST* list) {
    int n = 0;
    int key = intLock();
    for (SEL_WAKEUP_NODE* p = list->head; p; p = p->next) n++;
    intUnlock(key);
    return n;
}

// Links the caller's node itself, without a copy, at the head of the list. The node must therefore
// stay in place until selNodeDelete has taken it out.
STATUS selNodeAdd(SEL_WAKEUP_LIST* list, SEL_WAKEUP_NODE* node) {
    if (!list || !node) {
        errno = EINVAL;
        return ERROR;
    }
    int key = intLock();
    node->next = list->head;
    list->head = node;
    intUnlock(key);
    return OK;
}

// Walks the links rather than the nodes, so the head needs no special case. A node that is not in
// the list gives EINVAL.
STATUS selNodeDelete(SEL_WAKEUP_LIST* list, SEL_WAKEUP_NODE* node) {
    int key = intLock();
    for (SEL_WAKEUP_NODE** p = &list->head; *p; p = &(*p)->next)
        if (*p == node) {
            *p = node->next;
            intUnlock(key);
            return OK;
        }
    intUnlock(key);
    errno = EINVAL;
    return ERROR;
}

SELECT_TYPE selWakeupType(SEL_WAKEUP_NODE* node) { return node->type; }

// The result bit is set before woken, and woken before the kick, so a task that sees the wake-up
// also finds the bit. The node stays in its list; pf_select removes it with FIOUNSELECT.
void selWakeup(SEL_WAKEUP_NODE* node) {
    selWaiter* sw = node->waiter;
    if (!sw) return;
    FD_SET(node->fd, node->type == SELREAD ? &sw->readRes : &sw->writeRes);
    sw->w->woken = 1;
    net::waiterKick(sw->w);
}

// Interrupts stay locked for the whole walk, so no node can be unlinked under it.
void selWakeupAll(SEL_WAKEUP_LIST* list, SELECT_TYPE type) {
    int key = intLock();
    for (SEL_WAKEUP_NODE* p = list->head; p; p = p->next)
        if (p->type == type) selWakeup(p);
    intUnlock(key);
}

// Returns the number of bits set over the three result sets, 0 on time-out, or -1 with errno. A
// descriptor ready for both reading and writing counts twice. On failure the caller's sets are
// left as they were.
int pf_select(int width, fd_set* readFds, fd_set* writeFds, fd_set* exceptFds, struct timeval* timeout) {
    if (width < 0 || width > FD_SETSIZE) {
        errno = EINVAL;
        return -1;
    }
    // A null timeout waits for ever; a zero one gives 0 ticks, which means a single look without
    // waiting.
    int ticks = WAIT_FOREVER;
    if (timeout) {
        if (timeout->tv_sec < 0 || timeout->tv_usec < 0) {
            errno = EINVAL;
            return -1;
        }
        ticks = net::timevalToTicks(timeout->tv_sec, timeout->tv_usec);
    }
    // Sockets become host poll entries, other devices get wake-up nodes.
    pollfd* pfds = (pollfd*)calloc((size_t)width + 1, sizeof(pollfd));
    net::Sock** socks = (net::Sock**)calloc((size_t)width + 1, sizeof(net::Sock*));
    int* pfdFd = (int*)calloc((size_t)width + 1, sizeof(int));
    // Up to two nodes per descriptor, one for reading and one for writing. The extra element keeps
    // the size above zero when width is 0, where calloc may return null and would look like a lack
    // of memory.
    SEL_WAKEUP_NODE* nodes = (SEL_WAKEUP_NODE*)calloc((size_t)width * 2 + 1, sizeof(SEL_WAKEUP_NODE));
    selWaiter* swp = (selWaiter*)calloc(1, sizeof(selWaiter));
    SelRec* rec = (SelRec*)calloc(1, sizeof(SelRec));
    auto freeAll = [&] {
        free(pfds);
        free(socks);
        free(pfdFd);
        free(nodes);
        free(swp);
        free(rec);
    };
    int np = 0, nn = 0, result = 0;
    bool failed = !pfds || !socks || !pfdFd || !nodes || !swp || !rec;
    if (failed) {
        freeAll();
        errno = ENOMEM;
        return -1;
    }
    if (!hookAdded) {
        hookAdded = true;
        taskDeleteHookAdd(selTaskDeleteHook);
    }
    selWaiter& sw = *swp;
    sw.w = net::waiterGet();
    FD_ZERO(&sw.readRes);
    FD_ZERO(&sw.writeRes);
    *rec = SelRec{activeSel, taskIdSelf(), nodes, 0, swp, pfds, socks, pfdFd};
    // The record is linked before a device gets a node, so the delete hook can find the nodes even
    // if the task is deleted halfway through the set-up.
    activeSel = rec;
    for (int fd = 0; fd < width && !failed; fd++) {
        bool r = readFds && FD_ISSET(fd, readFds);
        bool w = writeFds && FD_ISSET(fd, writeFds);
        bool x = exceptFds && FD_ISSET(fd, exceptFds);
        if (!r && !w && !x) continue;
        if (net::Sock* s = net::sockByFd(fd)) {
            pfds[np] = {s->hfd, (short)((r ? POLLIN : 0) | (w ? POLLOUT : 0) | (x ? POLLPRI : 0)), 0};
            socks[np] = s;
            pfdFd[np++] = fd;
            continue;
        }
        // sockByFd leaves EBADF for a descriptor that is not open and ENOTSOCK for one of another
        // device; only the latter goes on to FIOSELECT.
        if (errno == EBADF) {
            failed = true;
            break;
        }
        // Devices have no counterpart to exceptFds: a descriptor named only there gets no node and
        // never counts as ready.
        for (int k = 0; k < 2; k++) {
            if (!(k == 0 ? r : w)) continue;
            SEL_WAKEUP_NODE* n = &nodes[nn];
            *n = SEL_WAKEUP_NODE{nullptr, &sw, fd, k == 0 ? SELREAD : SELWRITE};
            // The device may wake the node during this very call; woken is then already set when
            // the loop below takes its first look.
            if (pf_ioctl(fd, FIOSELECT, (int)(intptr_t)n) != OK) {
                errno = EBADF;
                failed = true;
                break;
            }
            rec->nn = ++nn;
        }
    }
    if (!failed) {
        for (;;) {
            // What is ready now: host sockets, and devices that woke a node.
            int ready = np ? poll(pfds, (nfds_t)np, 0) : 0;
            bool devReady = sw.w->woken != 0;
            if (ready < 0) {
                failed = true;
                break;
            }
            // The poll above has just refreshed revents, so a device's wake-up also reports the
            // sockets that are ready at that moment.
            if (ready > 0 || devReady || ticks == 0) break;
            int r = net::hostWait(pfds, socks, np, sw.w, ticks);
            if (r < 0) {
                failed = true;
                break;
            }
            // Timed out: revents is cleared so that the result sets come out empty.
            if (r == 0) {
                for (int k = 0; k < np; k++) pfds[k].revents = 0;
                break;
            }
            // A socket closed meanwhile reads as ready (the read then fails).
            bool closed = false;
            for (int k = 0; k < np; k++)
                if (socks[k]->state != net::SK_OPEN) {
                    // POLLNVAL counts as readable and writable below, but not as an exceptional
                    // condition.
                    pfds[k].revents = POLLNVAL;
                    closed = true;
                }
            if (closed) break;
            sw.w->expired = 0;  // spurious wake-ups look again
        }
    }
    // The devices must let go of the nodes before freeAll releases them and before the result bits
    // are read.
    for (int k = 0; k < nn; k++) pf_ioctl(nodes[k].fd, FIOUNSELECT, (int)(intptr_t)&nodes[k]);
    for (SelRec** p = &activeSel; *p; p = &(*p)->next)
        if (*p == rec) {
            *p = rec->next;
            break;
        }
    if (!failed) {
        fd_set rOut, wOut, xOut;
        FD_ZERO(&rOut);
        FD_ZERO(&wOut);
        FD_ZERO(&xOut);
        for (int k = 0; k < np; k++) {
            short re = pfds[k].revents, ev = pfds[k].events;
            // Hang-up and error count as ready, since a read or write would then return at once
            // instead of waiting.
            if ((ev & POLLIN) && (re & (POLLIN | POLLHUP | POLLERR | POLLNVAL))) FD_SET(pfdFd[k], &rOut);
            if ((ev & POLLOUT) && (re & (POLLOUT | POLLERR | POLLHUP | POLLNVAL))) FD_SET(pfdFd[k], &wOut);
            if ((ev & POLLPRI) && (re & POLLPRI)) FD_SET(pfdFd[k], &xOut);
        }
        for (int k = 0; k < nn; k++) {
            int fd = nodes[k].fd;
            if (FD_ISSET(fd, nodes[k].type == SELREAD ? &sw.readRes : &sw.writeRes))
                FD_SET(fd, nodes[k].type == SELREAD ? &rOut : &wOut);
        }
        for (int fd = 0; fd < width; fd++)
            result += (FD_ISSET(fd, &rOut) ? 1 : 0) + (FD_ISSET(fd, &wOut) ? 1 : 0) + (FD_ISSET(fd, &xOut) ? 1 : 0);
        // Whole sets are copied back, so bits at or above width come out cleared.
        if (readFds) *readFds = rOut;
        if (writeFds) *writeFds = wOut;
        if (exceptFds) *exceptFds = xOut;
    }
    // waiterPut may read its eventfd until that fails with EAGAIN, so errno is kept across the
    // clean-up.
    int e = errno;
    net::waiterPut(sw.w);
    freeAll();
    if (failed) {
        errno = e;
        return -1;
    }
    return result;
}

}  // extern "C"
