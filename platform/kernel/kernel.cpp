// The emulated processor and the scheduler: exactly one context (a task, or an
// interrupt handler running on top of it, or the idle context) executes at a
// time. Fibers and the idle context run on the processor thread and are
// switched by a register swap; an adopted task's thread sleeps on its
// wake-up flag while it does not hold the processor.
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "platform/kernel/kpriv.h"

namespace kern {

Kernel K;
thread_local TaskPriv* tSelf KERN_TLS = nullptr;
thread_local bool tLockHeld KERN_TLS = false;

void KMutex::lockSlow(int c) {
    if (c != 2) c = v.exchange(2, std::memory_order_acquire);
    while (c != 0) {
        syscall(SYS_futex, &v, FUTEX_WAIT_PRIVATE, 2, nullptr, nullptr, 0);
        c = v.exchange(2, std::memory_order_acquire);
    }
}

void KMutex::wakeOne() { syscall(SYS_futex, &v, FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0); }

QueryLock::QueryLock() : took(!tLockHeld) {
    if (took) K.lock.lock();
}
QueryLock::~QueryLock() {
    if (took) K.lock.unlock();
}

// ---------------------------------------------------------------- wake flags

// v: 1 posted, 0 not posted, -1 not posted and the owner asleep. A post to
// an owner that is not asleep yet costs no system call.
void HostSem::post() {
    if (v.exchange(1, std::memory_order_release) < 0)
        syscall(SYS_futex, &v, FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

void HostSem::wait() {
    for (;;) {
        int c = v.load(std::memory_order_acquire);
        if (c == 1) {
            if (v.compare_exchange_weak(c, 0, std::memory_order_acquire)) return;
            continue;
        }
        if (c == 0 && !v.compare_exchange_weak(c, -1, std::memory_order_relaxed)) continue;
        syscall(SYS_futex, &v, FUTEX_WAIT_PRIVATE, -1, nullptr, nullptr, 0);
    }
}

// ---------------------------------------------------------------- reports

namespace {
std::atomic<KernelReportRtn> reportRtn{nullptr};
std::atomic<KernelPolledOutRtn> polledOut{nullptr};
}  // namespace

void report(const char* fmt, ...) {
    char buf[256];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    if (KernelReportRtn r = reportRtn.load())
        r(buf);
    else
        kernelPolledPuts(buf);
}

// ---------------------------------------------------------------- caller buffers

void probeRead(const void* p, size_t n) {
    if (!n) return;
    auto* c = static_cast<const volatile char*>(p);
    for (size_t k = 0; k < n; k += 4096) (void)c[k];
    (void)c[n - 1];
}

void probeWrite(void* p, size_t n) {
    if (!n) return;
    // An atomic or of nothing: faults where a write would, changes nothing
    // a model thread might be writing meanwhile.
    auto* c = static_cast<char*>(p);
    for (size_t k = 0; k < n; k += 4096) __atomic_fetch_or(c + k, 0, __ATOMIC_RELAXED);
    __atomic_fetch_or(c + n - 1, 0, __ATOMIC_RELAXED);
}

// ---------------------------------------------------------------- ready queue

void readyInsertLocked(TaskPriv* t, bool atHead) {
    if (t->inReady || t->tcb->status != WIND_READY) return;  // a victim of a delete is WIND_DEAD
    int p = t->tcb->priority;
    t->inReady = true;
    if (atHead) {
        t->rqPrev = nullptr;
        t->rqNext = K.rqHead[p];
        if (K.rqHead[p]) K.rqHead[p]->rqPrev = t; else K.rqTail[p] = t;
        K.rqHead[p] = t;
    } else {
        t->rqNext = nullptr;
        t->rqPrev = K.rqTail[p];
        if (K.rqTail[p]) K.rqTail[p]->rqNext = t; else K.rqHead[p] = t;
        K.rqTail[p] = t;
    }
    K.rqMap[p >> 5] |= 0x80000000u >> (p & 31);
    K.readyCount++;
}

void readyRemoveLocked(TaskPriv* t) {
    if (!t->inReady) return;
    int p = t->tcb->priority;
    if (t->rqPrev) t->rqPrev->rqNext = t->rqNext; else K.rqHead[p] = t->rqNext;
    if (t->rqNext) t->rqNext->rqPrev = t->rqPrev; else K.rqTail[p] = t->rqPrev;
    t->rqNext = t->rqPrev = nullptr;
    t->inReady = false;
    if (!K.rqHead[p]) K.rqMap[p >> 5] &= ~(0x80000000u >> (p & 31));
    K.readyCount--;
}

TaskPriv* highestReadyLocked() {
    for (int w = 0; w < NUM_PRI / 32; w++) {
        if (K.rqMap[w]) return K.rqHead[w * 32 + __builtin_clz(K.rqMap[w])];
    }
    return nullptr;
}

void takeOutsideReadyLocked() {
    while (TaskPriv* t = K.outHead) {
        K.outHead = t->outNext;
        t->outNext = nullptr;
        t->outQueued = false;
        readyInsertLocked(t, false);
    }
    K.outTail = nullptr;
}

namespace {

void outsideUnlinkLocked(TaskPriv* t) {
    if (!t->outQueued) return;
    TaskPriv* prev = nullptr;
    for (TaskPriv* c = K.outHead; c; prev = c, c = c->outNext) {
        if (c != t) continue;
        if (prev) prev->outNext = c->outNext; else K.outHead = c->outNext;
        if (K.outTail == c) K.outTail = prev;
        break;
    }
    t->outNext = nullptr;
    t->outQueued = false;
}

}  // namespace

void makeReadyLocked(TaskPriv* t) {
    if (t->tcb->status != WIND_READY || t->inReady) return;
    TaskPriv* cur = K.current.load(std::memory_order_relaxed);
    if (tSelf && tSelf == cur) {
        readyInsertLocked(t, false);
        if (intNest() > 0 && t->tcb->priority < cur->tcb->priority)
            K.reschedPending.store(true, std::memory_order_release);
        return;
    }
    // From a host thread: the processor takes it like an interrupt.
    if (!t->outQueued) {
        t->outQueued = true;
        t->outNext = nullptr;
        if (K.outTail) K.outTail->outNext = t; else K.outHead = t;
        K.outTail = t;
    }
    if (cur == K.idle.load(std::memory_order_relaxed))
        reactorKick();
    else if (cur && t->tcb->priority < cur->tcb->priority)
        K.reschedPending.store(true, std::memory_order_release);
}

void detachLocked(TaskPriv* t) {
    if (t->hostWaiting) {
        // A delete or restart ends the reactor wait; one inside a host call
        // returns from it, so the call's own clean-up runs.
        if (t->hostCancellable) t->zombie = true;
        reactorForgetLocked(t, ECANCELED);
    }
    readyRemoveLocked(t);
    pendRemoveLocked(t);
    timerRemoveLocked(&t->timer);
    outsideUnlinkLocked(t);
    t->pendWhy = PW_NONE;
    t->pendObj = nullptr;
}

// ---------------------------------------------------------------- pend queues

void pendInsertLocked(PendQ* q, TaskPriv* t) {
    t->pendQ = q;
    TaskPriv* after = q->tail;
    if (q->byPriority) {
        // behind every task of the same or higher priority
        while (after && after->tcb->priority > t->tcb->priority) after = after->pqPrev;
    }
    t->pqPrev = after;
    t->pqNext = after ? after->pqNext : q->head;
    if (t->pqNext) t->pqNext->pqPrev = t; else q->tail = t;
    if (after) after->pqNext = t; else q->head = t;
}

void pendRemoveLocked(TaskPriv* t) {
    PendQ* q = t->pendQ;
    if (!q) return;
    if (t->pqPrev) t->pqPrev->pqNext = t->pqNext; else q->head = t->pqNext;
    if (t->pqNext) t->pqNext->pqPrev = t->pqPrev; else q->tail = t->pqPrev;
    t->pqNext = t->pqPrev = nullptr;
    t->pendQ = nullptr;
}

TaskPriv* pendFirst(PendQ* q) { return q->head; }

STATUS pendOnLocked(KLock& lk, PendQ* q, PendWhy why, void* obj, int timeout) {
    TaskPriv* me = tSelf;
    me->tcb->status |= WIND_PEND;
    me->pendWhy = why;
    me->pendObj = obj;
    me->pendResult = 0;
    pendInsertLocked(q, me);
    if (timeout != WAIT_FOREVER) {
        me->tcb->status |= WIND_DELAY;
        timerAddLocked(&me->timer, (ULONG)timeout);
    }
    switchAwayLocked(lk);
    if (me->pendResult) {
        errno = me->pendResult;
        return ERROR;
    }
    return OK;
}

// ---------------------------------------------------------------- processor

UINT32& msrRef() {
    int n = intNest();
    if (n > 0) return K.isrMsr[n];
    return tSelf->tcb->regs.msr;
}

BOOL inIsr() { return intNest() > 0 && holdsCpu(); }

const char* symNameFor(void* addr, char* buf, size_t len);

bool refuseAtIntLevel(const char* what) {
    if (!inIsr()) return false;
    char name[80];
    symNameFor(K.isrHandler[intNest()], name, sizeof name);
    report("%s: blocking call at interrupt level refused (handler %s)\n", what, name);
    errno = S_intLib_NOT_ISR_CALLABLE;
    return true;
}

void wakeTaskLocked(TaskPriv* t, int result) {
    pendRemoveLocked(t);
    timerRemoveLocked(&t->timer);
    t->pendResult = result;
    t->pendWhy = PW_NONE;
    t->pendObj = nullptr;
    t->tcb->status &= ~(WIND_PEND | WIND_DELAY);
    makeReadyLocked(t);
}

namespace {

void swapVars(TaskPriv* t) {
    for (TaskVar* v = t->vars; v; v = v->next) {
        int tmp = *v->addr;
        *v->addr = v->value;
        v->value = tmp;
    }
}

[[noreturn]] void notHolder(const char* what) {
    kernelPolledPrintf("\nkernel: %s by a context that does not hold the processor: board stops\n", what);
    abort();
}

// Bookkeeping of a switch from `from` (still the caller) to `to`. The idle
// context is no task: the last task's variables stay in place while the
// processor idles, and the hooks run only when another task comes in.
void switchBookLocked(TaskPriv* from, TaskPriv* to) {
    if (!from->idle && !from->deleted) from->tcb->errorStatus = errno;
    if (!to->idle && !to->deleted && to != K.lastTask) {
        TaskPriv* old = K.lastTask;
        if (old) swapVars(old);
        for (auto h : K.switchHooks)
            if (h) h(old ? old->tcb : nullptr, to->tcb);
        swapVars(to);
        K.lastTask = to;
    }
    K.reschedPending.store(false, std::memory_order_relaxed);
    K.current.store(to);
}

// Picks the next context after the caller (which holds the processor) and
// books the switch to it: the best ready task, else the idle context.
TaskPriv* pickNextLocked(TaskPriv* me) {
    if (K.current.load(std::memory_order_relaxed) != me) notHolder("switch");
    if (K.hostCount && onProc(me)) reactorBusyLookLocked();
    takeOutsideReadyLocked();
    TaskPriv* next;
    if (K.zombieHead) {
        // A task deleted in a host call finishes the call first.
        next = K.zombieHead;
        K.zombieHead = next->rqNext;
        next->rqNext = nullptr;
    } else {
        next = highestReadyLocked();
        if (next) readyRemoveLocked(next); else next = K.idle;
    }
    switchBookLocked(me, next);
    return next;
}

int pickIrq(UINT32 asserted, UINT32 msr);
void takeInterrupts();

// The idle context (the processor thread, tSelf the idle context, holding
// the processor) until a task is ready: takes the interrupts and looks at
// the reactor; returns the task they woke, already off the ready queue and
// booked as the holder of the processor.
TaskPriv* idleRunLocked(KLock& lk) {
    TaskPriv* idle = K.idle;
    for (;;) {
        takeOutsideReadyLocked();
        if (K.zombieHead || highestReadyLocked()) return pickNextLocked(idle);
        if (pickIrq(K.irqAsserted.load(), idle->tcb->regs.msr) >= 0) {
            lk.unlock();
            takeInterrupts();
            lk.lock();
            continue;
        }
        if (BOOL (*work)(void) = K.idleWork.load(std::memory_order_acquire)) {
            lk.unlock();
            BOOL did = work();
            lk.lock();
            if (did) continue;
        }
        reactorPassLocked(lk, -1);
    }
}

}  // namespace

bool procHasWorkLocked() {
    TaskPriv* cur = K.current.load(std::memory_order_relaxed);
    if (cur != K.idle.load(std::memory_order_relaxed)) return onProc(cur);
    return K.outHead || K.readyCount > 0 || K.zombieHead ||
           pickIrq(K.irqAsserted.load(), cur->tcb->regs.msr) >= 0;
}

namespace {

// The context the processor thread runs next: what it does after a switch
// back, before the context's own code goes on.
void resumedLocked(TaskPriv* me) {
    tSelf = me;
    if (K.reapHead) reapLocked();
}

}  // namespace

void resumeCurrentLocked(KLock& lk, TaskPriv* me) {
    for (;;) {
        TaskPriv* cur = K.current.load(std::memory_order_relaxed);
        if (cur == me) {
            resumedLocked(me);
            return;
        }
        if (onProc(cur)) {
            tSelf = cur;
            ctxSwitch(me, cur, me->deleted);
            resumedLocked(me);
            return;
        }
        // An adopted task holds the processor: this thread waits in the
        // reactor (its descriptors still answer) until a context of its own
        // is booked.
        reactorPassLocked(lk, -1);
    }
}

void handOffLocked(KLock& lk) {
    TaskPriv* next = pickNextLocked(tSelf);
    lk.unlock();
    if (onProc(next)) reactorKick(); else next->wake.post();
}

void waitCpu(KLock& lk, TaskPriv* me) {
    for (;;) {
        if (me->deleted || me->restartReq) {
            lk.unlock();
            leaveThroughTop(me);
        }
        if (K.current.load(std::memory_order_relaxed) == me) break;
        lk.unlock();
        me->wake.wait();
        lk.lock();
    }
    if (!me->idle) errno = me->tcb->errorStatus;
}

void switchAwayLocked(KLock& lk) {
    TaskPriv* me = tSelf;
    TaskPriv* next = pickNextLocked(me);
    if (next == me) return;
    if (!onProc(me)) {
        // An adopted task's thread: hand over, sleep until handed back.
        lk.unlock();
        if (onProc(next)) reactorKick(); else next->wake.post();
        lk.lock();
        waitCpu(lk, me);
        return;
    }
    if (!onProc(next)) next->wake.post();
    resumeCurrentLocked(lk, me);
    if ((me->deleted || me->restartReq) && !me->hostCancellable) {
        lk.unlock();
        leaveThroughTop(me);
    }
    if (!me->idle) errno = me->tcb->errorStatus;
}

void fiberExit(KLock& lk, TaskPriv* me) {
    reapDeferLocked(me);
    TaskPriv* next = pickNextLocked(me);
    if (!onProc(next)) next->wake.post();
    resumeCurrentLocked(lk, me);
    // never booked again
    notHolder("a deleted task's return");
}

void reapDeferLocked(TaskPriv* t) {
    t->allNext = K.reapHead;
    K.reapHead = t;
}

void reapLocked() {
    TaskPriv** pp = &K.reapHead;
    while (TaskPriv* t = *pp) {
        if (t == K.procCtx) {  // the stack this thread is on
            pp = &t->allNext;
            continue;
        }
        *pp = t->allNext;
        t->allNext = nullptr;
        ctxStackFree(t);
        freeTask(t);
    }
}

void idleThreadRun() {
    TaskPriv* idle = K.idle;
    tSelf = idle;
    K.procCtx = idle;
    ctxProcStackNote();
    ctxProcSignalStack();
    KLock lk(K.lock);
    for (;;) {
        if (K.current.load(std::memory_order_relaxed) != idle) {
            resumeCurrentLocked(lk, idle);
            continue;
        }
        TaskPriv* next = idleRunLocked(lk);
        if (!onProc(next)) next->wake.post();
        resumeCurrentLocked(lk, idle);
    }
}

void preemptCheckLocked(KLock& lk) {
    TaskPriv* me = tSelf;
    if (!me || me != K.current.load(std::memory_order_relaxed) || me->deleted) return;
    if (intNest() > 0) {
        // Taken at the end of the interrupt.
        if (me->idle) return;
        TaskPriv* best = highestReadyLocked();
        if (me->tcb->status != WIND_READY || (best && best->tcb->priority < me->tcb->priority))
            K.reschedPending.store(true, std::memory_order_release);
        return;
    }
    if (me->idle) return;
    if (K.outHead && (me->tcb->regs.msr & MSR_EE)) takeOutsideReadyLocked();
    if (me->tcb->status != WIND_READY) {
        // Suspended at interrupt level: it stops here.
        switchAwayLocked(lk);
        return;
    }
    if (me->tcb->lockCnt > 0) return;
    TaskPriv* best = highestReadyLocked();
    if (best && best->tcb->priority < me->tcb->priority) {
        readyInsertLocked(me, true);  // a preempted task keeps its place
        switchAwayLocked(lk);
    }
}

namespace {

// Picks the input to take now given the machine state, or -1.
int pickIrq(UINT32 asserted, UINT32 msr) {
    if (msr & MSR_CE) {
        if (asserted & (1u << CPU_IRQ_CRIT)) return CPU_IRQ_CRIT;
        if (asserted & (1u << CPU_IRQ_WDT)) return CPU_IRQ_WDT;
    }
    if (msr & MSR_EE) {
        if (asserted & (1u << CPU_IRQ_EXT)) return CPU_IRQ_EXT;
        if (asserted & (1u << CPU_IRQ_PIT)) return CPU_IRQ_PIT;
        if (asserted & (1u << CPU_IRQ_FIT)) return CPU_IRQ_FIT;
    }
    return -1;
}

const int irqVector[CPU_IRQ_LINES] = {_EXC_OFF_CRTL, _EXC_OFF_WD, _EXC_OFF_INTR, _EXC_OFF_PIT,
                                      _EXC_OFF_FIT};

void takeInterrupts() {
    int savedErrno = errno;
    for (;;) {
        int line = pickIrq(K.irqAsserted.load(std::memory_order_acquire), msrRef());
        int n = intNest();
        if (line < 0 || n >= MAX_NEST) break;
        UINT32 clear = MSR_EE | MSR_WE;
        if (line == CPU_IRQ_CRIT || line == CPU_IRQ_WDT) clear |= MSR_CE;
        UINT32 m = msrRef() & ~clear;
        int vector = irqVector[line];
        CpuVecHandler h = K.vec[vector >> 4].load(std::memory_order_acquire);
        K.isrMsr[n + 1] = m;
        K.isrHandler[n + 1] = (void*)h;
        K.intNest.store(n + 1, std::memory_order_relaxed);
        if (h) {
            h(vector, nullptr);
        } else {
            report("interrupt at vector 0x%x with no handler: input masked\n", vector);
            K.irqAsserted.fetch_and(~(1u << line));
        }
        K.intNest.store(n, std::memory_order_relaxed);
    }
    errno = savedErrno;
}

}  // namespace

}  // namespace kern

using namespace kern;

extern "C" {

void cpuPreemptPoint(void) {
    TaskPriv* me = tSelf;
    if (!me || me != K.current.load(std::memory_order_relaxed)) return;
    UINT32 a = K.irqAsserted.load(std::memory_order_acquire);
    if (a && pickIrq(a, msrRef()) >= 0) takeInterrupts();
    // A switch asked for asynchronously waits while interrupts are locked.
    if (K.reschedPending.load(std::memory_order_acquire) && intNest() == 0 && !me->idle &&
        (me->tcb->regs.msr & MSR_EE)) {
        KLock lk(K.lock);
        K.reschedPending.store(false, std::memory_order_relaxed);
        preemptCheckLocked(lk);
    }
}

void cpuIrqSet(int line, int asserted) {
    if (line < 0 || line >= CPU_IRQ_LINES) return;
    UINT32 bit = 1u << line;
    if (asserted) {
        // Sequentially consistent on both sides: either the idle context
        // sees the input before it sleeps, or this sees it idle.
        UINT32 old = K.irqAsserted.fetch_or(bit);
        if (!(old & bit)) {
            TaskPriv* cur = K.current.load();
            if (cur && cur == K.idle.load(std::memory_order_relaxed) && tSelf != cur) reactorKick();
        }
    } else {
        K.irqAsserted.fetch_and(~bit, std::memory_order_acq_rel);
    }
}

BOOL cpuHeld(void) { return holdsCpu(); }

void cpuIdleWorkSet(BOOL (*fn)(void)) { K.idleWork.store(fn, std::memory_order_release); }

void cpuIdleWorkKick(void) { reactorKick(); }

BOOL cpuIdleWorkHere(void) { return holdsCpu() && onProc(tSelf); }

BOOL kernelLockHeld(void) { return tLockHeld; }

int cpuIrqGet(int line) {
    if (line < 0 || line >= CPU_IRQ_LINES) return 0;
    return (K.irqAsserted.load() >> line) & 1;
}

CpuVecHandler cpuVecHandlerSet(int vector, CpuVecHandler handler) {
    unsigned i = (unsigned)vector >> 4;
    if (i >= NELEMENTS(K.vec)) return nullptr;
    return K.vec[i].exchange(handler);
}

CpuVecHandler cpuVecHandlerGet(int vector) {
    unsigned i = (unsigned)vector >> 4;
    return i < NELEMENTS(K.vec) ? K.vec[i].load(std::memory_order_acquire) : nullptr;
}

int cpuIrqVector(int line) { return line >= 0 && line < CPU_IRQ_LINES ? irqVector[line] : -1; }

UINT32 cpuMsrGet(void) {
    if (!holdsCpu()) return MSR_EE | MSR_CE | MSR_ME;
    return msrRef();
}

void cpuMsrSet(UINT32 msr) {
    if (!holdsCpu()) return;
    UINT32& m = msrRef();
    UINT32 enabling = msr & ~m;
    m = msr;
    if (enabling & (MSR_EE | MSR_CE)) cpuPreemptPoint();
}

void cpuException(int vector, ESFPPC* frame) {
    CpuVecHandler h = cpuVecHandlerGet(vector);
    if (h) {
        h(vector, frame);
        return;
    }
    kernelPolledPrintf("\nexception at vector 0x%x with no handler\n", vector);
    abort();
}

KernelReportRtn kernelReportRtnSet(KernelReportRtn rtn) {
    return reportRtn.exchange(rtn);
}

KernelPolledOutRtn kernelPolledOutSet(KernelPolledOutRtn rtn) {
    return polledOut.exchange(rtn);
}

void kernelPolledPuts(const char* text) {
    int len = (int)strlen(text);
    if (KernelPolledOutRtn out = polledOut.load()) {
        out(text, len);
        return;
    }
    while (len > 0) {
        ssize_t n = write(1, text, len);
        if (n <= 0) {
            if (n < 0 && errno == EINTR) continue;
            return;
        }
        text += n;
        len -= (int)n;
    }
}

void kernelPolledPrintf(const char* fmt, ...) {
    char buf[256];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    kernelPolledPuts(buf);
}

}  // extern "C"
