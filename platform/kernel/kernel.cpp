// The emulated processor and the scheduler: exactly one context (a task, or an
// interrupt handler running on top of it, or the idle context) executes at a
// time; every other task's host thread sleeps on its wake-up flag.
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
thread_local TaskPriv* tSelf = nullptr;

// ---------------------------------------------------------------- wake flags

void HostSem::post() {
    if (v.exchange(1, std::memory_order_release) == 0)
        syscall(SYS_futex, &v, FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

void HostSem::wait() {
    for (;;) {
        if (v.exchange(0, std::memory_order_acquire) == 1) return;
        syscall(SYS_futex, &v, FUTEX_WAIT_PRIVATE, 0, nullptr, nullptr, 0);
    }
}

// ---------------------------------------------------------------- reports

namespace {
KernelReportRtn reportRtn = nullptr;
KernelPolledOutRtn polledOut = nullptr;
}  // namespace

void report(const char* fmt, ...) {
    char buf[256];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    if (reportRtn)
        reportRtn(buf);
    else
        kernelPolledPuts(buf);
}

// ---------------------------------------------------------------- ready queue

void readyInsertLocked(TaskPriv* t, bool atHead) {
    if (t->inReady) return;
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

STATUS pendOnLocked(std::unique_lock<std::mutex>& lk, PendQ* q, PendWhy why, void* obj, int timeout) {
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
    if (K.intNest > 0) return K.isrMsr[K.intNest];
    return tSelf->tcb->regs.msr;
}

BOOL inIsr() { return K.intNest > 0 && tSelf == K.current; }

const char* symNameFor(void* addr, char* buf, size_t len);

bool refuseAtIntLevel(const char* what) {
    if (!inIsr()) return false;
    char name[80];
    symNameFor(K.isrHandler[K.intNest], name, sizeof name);
    report("%s: blocking call at interrupt level refused (handler %s)\n", what, name);
    errno = S_intLib_NOT_ISR_CALLABLE;
    return true;
}

void kickLocked(TaskPriv* t) {
    // t was made ready by a context that may not hold the processor.
    if (K.current == K.idle && tSelf != K.idle) {
        K.idle->wake.post();
    } else if (t->tcb->priority < K.current->tcb->priority) {
        K.reschedPending.store(true, std::memory_order_release);
    }
}

void wakeTaskLocked(TaskPriv* t, int result) {
    pendRemoveLocked(t);
    timerRemoveLocked(&t->timer);
    t->pendResult = result;
    t->pendWhy = PW_NONE;
    t->pendObj = nullptr;
    t->tcb->status &= ~(WIND_PEND | WIND_DELAY);
    if (t->tcb->status == WIND_READY) {
        readyInsertLocked(t, false);
        kickLocked(t);
    }
}

namespace {

void swapVars(TaskPriv* t) {
    for (TaskVar* v = t->vars; v; v = v->next) {
        int tmp = *v->addr;
        *v->addr = v->value;
        v->value = tmp;
    }
}

// Bookkeeping of a switch from `from` (still the caller) to `to`.
void switchBookLocked(TaskPriv* from, TaskPriv* to) {
    if (from && !from->idle) {
        if (!from->deleted) from->tcb->errorStatus = errno;
        swapVars(from);  // a dying task's variables go back as well
    }
    if (!to->idle) {
        TaskPriv* old = from && !from->idle ? from : K.lastTask;
        for (auto h : K.switchHooks)
            if (h) h(old ? old->tcb : nullptr, to->tcb);
        swapVars(to);
        K.lastTask = to;
    }
    K.current = to;
}

}  // namespace

TaskPriv* handOffLocked() {
    TaskPriv* me = tSelf;
    TaskPriv* next = highestReadyLocked();
    if (next) readyRemoveLocked(next); else next = K.idle;
    switchBookLocked(me, next);
    K.reschedPending.store(false, std::memory_order_relaxed);
    return next != me ? next : nullptr;
}

void waitCpu(std::unique_lock<std::mutex>& lk, TaskPriv* me) {
    for (;;) {
        if (me->deleted || me->restartReq) {
            lk.unlock();
            leaveThroughTop(me);
        }
        if (K.current == me) break;
        lk.unlock();
        me->wake.wait();
        lk.lock();
    }
    if (!me->idle) errno = me->tcb->errorStatus;
}

void switchAwayLocked(std::unique_lock<std::mutex>& lk) {
    TaskPriv* me = tSelf;
    TaskPriv* next = handOffLocked();
    if (next) {
        lk.unlock();
        next->wake.post();
        me->wake.wait();
        lk.lock();
    }
    waitCpu(lk, me);
}

void preemptCheckLocked(std::unique_lock<std::mutex>& lk) {
    TaskPriv* me = tSelf;
    if (K.intNest > 0 || me != K.current) return;
    TaskPriv* best = highestReadyLocked();
    if (me->idle) {
        if (best) switchAwayLocked(lk);
        return;
    }
    if (me->tcb->lockCnt > 0) return;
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
        if (line < 0 || K.intNest >= MAX_NEST) break;
        UINT32 clear = MSR_EE | MSR_WE;
        if (line == CPU_IRQ_CRIT || line == CPU_IRQ_WDT) clear |= MSR_CE;
        UINT32 m = msrRef() & ~clear;
        int vector = irqVector[line];
        CpuVecHandler h = K.vec[vector >> 4];
        K.intNest++;
        K.isrMsr[K.intNest] = m;
        K.isrHandler[K.intNest] = (void*)h;
        if (h) {
            h(vector, nullptr);
        } else {
            report("interrupt at vector 0x%x with no handler: input masked\n", vector);
            K.irqAsserted.fetch_and(~(1u << line));
        }
        K.intNest--;
    }
    errno = savedErrno;
}

}  // namespace

}  // namespace kern

using namespace kern;

extern "C" {

void cpuPreemptPoint(void) {
    TaskPriv* me = tSelf;
    if (!me || me != K.current) return;
    UINT32 msr = msrRef();
    if (pickIrq(K.irqAsserted.load(std::memory_order_acquire), msr) >= 0) takeInterrupts();
    if (K.intNest == 0 && K.reschedPending.load(std::memory_order_acquire)) {
        std::unique_lock<std::mutex> lk(K.lock);
        K.reschedPending.store(false, std::memory_order_relaxed);
        preemptCheckLocked(lk);
    }
}

void cpuIrqSet(int line, int asserted) {
    if (line < 0 || line >= CPU_IRQ_LINES) return;
    UINT32 bit = 1u << line;
    if (asserted) {
        UINT32 old = K.irqAsserted.fetch_or(bit, std::memory_order_acq_rel);
        if (!(old & bit) && tSelf != K.current) {
            std::lock_guard<std::mutex> lk(K.lock);
            if (K.current == K.idle && K.idle) K.idle->wake.post();
        }
    } else {
        K.irqAsserted.fetch_and(~bit, std::memory_order_acq_rel);
    }
}

BOOL cpuHeld(void) { return tSelf && tSelf == K.current; }

int cpuIrqGet(int line) {
    if (line < 0 || line >= CPU_IRQ_LINES) return 0;
    return (K.irqAsserted.load() >> line) & 1;
}

CpuVecHandler cpuVecHandlerSet(int vector, CpuVecHandler handler) {
    unsigned i = (unsigned)vector >> 4;
    if (i >= NELEMENTS(K.vec)) return nullptr;
    CpuVecHandler old = K.vec[i];
    K.vec[i] = handler;
    return old;
}

CpuVecHandler cpuVecHandlerGet(int vector) {
    unsigned i = (unsigned)vector >> 4;
    return i < NELEMENTS(K.vec) ? K.vec[i] : nullptr;
}

int cpuIrqVector(int line) { return line >= 0 && line < CPU_IRQ_LINES ? irqVector[line] : -1; }

UINT32 cpuMsrGet(void) {
    if (!tSelf || tSelf != K.current) return MSR_EE | MSR_CE | MSR_ME;
    return msrRef();
}

void cpuMsrSet(UINT32 msr) {
    if (!tSelf || tSelf != K.current) return;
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
    KernelReportRtn old = reportRtn;
    reportRtn = rtn;
    return old;
}

KernelPolledOutRtn kernelPolledOutSet(KernelPolledOutRtn rtn) {
    KernelPolledOutRtn old = polledOut;
    polledOut = rtn;
    return old;
}

void kernelPolledPuts(const char* text) {
    int len = (int)strlen(text);
    if (polledOut) {
        polledOut(text, len);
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
