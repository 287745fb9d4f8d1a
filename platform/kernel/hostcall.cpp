// Host threads entering the kernel as tasks, and blocking host calls: the
// processor runs other tasks while a task waits in the host, and a task
// deleted or restarted meanwhile is let go.
//
// A fiber's wait goes through the reactor (kernelHostPoll): it pends on its
// descriptors. A fiber deleted or restarted inside kernelHostBlockBegin/End
// returns from its wait with ECANCELED, runs the call's clean-up, and goes
// (or starts again) at kernelHostBlockEnd. Any other host call a fiber makes
// runs inline: the processor waits for it. An adopted task's thread makes
// its host calls itself and gives the processor up meanwhile.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <sys/eventfd.h>
#include <vector>

#include "platform/kernel/kpriv.h"

using namespace kern;

extern "C" {

int kernelEnter(const char* name, int priority) {
    if (tSelf) return idOf(tSelf);
    if (priority < 0 || priority >= NUM_PRI) priority = 100;
    ensureStarted();
    pinThisThread();
    TaskPriv* t = newTask(name, priority, 0, 0, nullptr, nullptr);
    t->adopted = true;
    t->thread = pthread_self();
    t->threadStarted = true;
    tSelf = t;
    for (auto h : K.createHooks)
        if (h) h(t->tcb);
    KLock lk(K.lock);
    t->tcb->status = WIND_READY;
    makeReadyLocked(t);
    waitCpu(lk, t);
    return idOf(t);
}

void kernelLeave(void) {
    TaskPriv* me = tSelf;
    if (!me || !me->adopted) return;
    KLock lk(K.lock);
    me->deleting = true;
    lk.unlock();
    runDeleteHooks(me);
    lk.lock();
    bool held = K.current.load(std::memory_order_relaxed) == me;
    finishDeleteLocked(me);
    if (held) handOffLocked(lk); else lk.unlock();
    tSelf = nullptr;
    freeTask(me);
}

void kernelHostBlockBegin(void) {
    TaskPriv* me = tSelf;
    if (!me || me->idle || !holdsCpu() || intNest() > 0) return;
    if (onProc(me)) {
        me->hostRegion++;
        return;
    }
    KLock lk(K.lock);
    // The cancel handle exists before the call starts: a delete or restart
    // that comes before the wait still ends it.
    if (me->cancelFd < 0) me->cancelFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    me->hostBlocked = true;
    me->tcb->status |= WIND_PEND;
    me->pendWhy = PW_HOST;
    handOffLocked(lk);
}

void kernelHostBlockEnd(void) {
    TaskPriv* me = tSelf;
    if (me && !me->idle && onProc(me)) {
        if (me->hostRegion == 0 || intNest() > 0) return;
        me->hostRegion--;
        // Deleted or restarted during the call: it goes, or starts again.
        if (me->deleted || me->restartReq) leaveThroughTop(me);
        cpuPreemptPoint();
        return;
    }
    if (!me || !me->hostBlocked) return;
    KLock lk(K.lock);
    me->hostBlocked = false;
    me->pendWhy = PW_NONE;
    if (me->deleted || me->deleting) waitCpu(lk, me);  // leaves once the deletion ends
    if (me->restartReq) {
        // Restarted while in the host call: it starts again from the top.
        me->tcb->status = WIND_READY;
        makeReadyLocked(me);
        lk.unlock();
        leaveThroughTop(me);
    }
    me->tcb->status &= ~WIND_PEND;
    makeReadyLocked(me);  // unless suspended meanwhile
    waitCpu(lk, me);
}

BOOL kernelYieldToPeers(void) {
    TaskPriv* me = tSelf;
    if (!me || me->idle || !holdsCpu() || intNest() > 0 || me->tcb->lockCnt > 0) return FALSE;
    KLock lk(K.lock);
    if (K.outHead && (me->tcb->regs.msr & MSR_EE)) takeOutsideReadyLocked();
    if (!K.rqHead[me->tcb->priority] || me->tcb->status != WIND_READY) return FALSE;
    readyInsertLocked(me, false);
    switchAwayLocked(lk);
    return TRUE;
}

void* kernelTaskLocal(int key, size_t size) {
    static thread_local void* threadLocals[NELEMENTS(TaskPriv{}.locals)];
    if (key < 0 || key >= (int)NELEMENTS(threadLocals)) return nullptr;
    TaskPriv* me = tSelf;
    void** slot = me ? &me->locals[key] : &threadLocals[key];
    if (!*slot) *slot = calloc(1, size);
    return *slot;
}

int kernelHostCancelFd(void) {
    TaskPriv* me = tSelf;
    if (!me || me->idle) return -1;
    KLock lk(K.lock);
    if (me->cancelFd < 0) me->cancelFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    return me->cancelFd;
}

void kernelHostPollKeep(int fd, BOOL keep) {
    KLock lk(K.lock);
    reactorKeepLocked(fd, keep != FALSE);
}

int kernelHostPoll(struct pollfd* fds, int n, int timeoutMs) {
    TaskPriv* me = tSelf;
    if (me && !me->idle && onProc(me) && holdsCpu() && intNest() == 0 && n >= 0) {
        if (me->deleted) {
            errno = ECANCELED;  // a deleted task finishing its host call
            return -1;
        }
        KLock lk(K.lock);
        return reactorWait(lk, fds, n, timeoutMs);
    }
    int cfd = kernelHostCancelFd();
    if (cfd < 0) return poll(fds, (nfds_t)n, timeoutMs);
    pollfd few[16];
    std::vector<pollfd> many;
    pollfd* all = few;
    if (n + 1 > (int)NELEMENTS(few)) {
        many.resize((size_t)n + 1);
        all = many.data();
    }
    if (n > 0) memcpy(all, fds, sizeof(pollfd) * (size_t)n);
    all[n] = {cfd, POLLIN, 0};
    int r = poll(all, (nfds_t)n + 1, timeoutMs);
    int e = errno;
    if (r > 0 && all[n].revents) {
        errno = ECANCELED;
        return -1;
    }
    for (int k = 0; k < n; k++) fds[k].revents = all[k].revents;
    errno = e;
    return r;
}

}  // extern "C"
