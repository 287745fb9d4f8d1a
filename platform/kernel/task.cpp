// Tasks: each task is a fiber (a stack of its own the processor thread
// switches to) that runs only while it holds the emulated processor.
// Creation, deletion, suspension, delays, preemption locks, delete safety,
// priorities, hooks, task variables; the start of the kernel and its
// processor thread.
#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <sched.h>
#include <unistd.h>

#include "pf/mem.h"
#include "platform/bsp/excCore.h"
#include "platform/kernel/kpriv.h"

namespace kern {

// ---------------------------------------------------------------- helpers

namespace {

struct TaskBlock {
    WIND_TCB tcb;
    TaskPriv priv;
};

void noteSignal(int) {}

cpu_set_t processMask;
int pinCore = -2;  // -2 not yet chosen, -1 no pinning

void choosePinCore() {
    sched_getaffinity(0, sizeof processMask, &processMask);
    const char* env = getenv("BF_CPU_CORE");
    int n = CPU_COUNT(&processMask);
    if (env) {
        pinCore = atoi(env);
        if (pinCore >= 0 && !CPU_ISSET(pinCore, &processMask)) pinCore = -1;
        return;
    }
    if (n <= 1) {
        pinCore = -1;
        return;
    }
    int want = (int)(getpid() % n);
    for (int c = 0; c < CPU_SETSIZE; c++) {
        if (CPU_ISSET(c, &processMask) && want-- == 0) {
            pinCore = c;
            return;
        }
    }
    pinCore = -1;
}

}  // namespace

void pinThisThread() {
    if (pinCore < 0) return;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(pinCore, &one);
    pthread_setaffinity_np(pthread_self(), sizeof one, &one);
}

TaskPriv* newTask(const char* name, int priority, int options, int stackSize, FUNCPTR entry,
                  const int* args) {
    auto* blk = new (objAlloc(sizeof(TaskBlock))) TaskBlock{};
    WIND_TCB* tcb = &blk->tcb;
    TaskPriv* t = &blk->priv;
    tcb->priv = t;
    t->tcb = tcb;
    t->timer.task = t;
    t->safeQ.byPriority = true;
    tcb->magic = TCB_MAGIC;
    {
        KLock lk(K.lock);
        if (name && *name)
            snprintf(tcb->name, sizeof tcb->name, "%s", name);
        else
            snprintf(tcb->name, sizeof tcb->name, "t%d", ++K.nameSeq);
        t->allNext = K.allHead;
        if (K.allHead) K.allHead->allPrev = t;
        K.allHead = t;
        K.taskCount++;
    }
    tcb->priority = tcb->priNormal = priority;
    t->origPriority = priority;
    tcb->options = options;
    tcb->stackSize = stackSize;
    tcb->entry = entry;
    for (int i = 0; i < MAX_TASK_ARGS; i++) tcb->args[i] = args ? args[i] : 0;
    tcb->status = WIND_SUSPEND;  // until activated
    tcb->regs.msr = MSR_EE | MSR_CE | MSR_ME;
    return t;
}

void unlinkAllLocked(TaskPriv* t) {
    if (t->allPrev) t->allPrev->allNext = t->allNext; else if (K.allHead == t) K.allHead = t->allNext;
    if (t->allNext) t->allNext->allPrev = t->allPrev;
    t->allNext = t->allPrev = nullptr;
    K.taskCount--;
}

void freeTask(TaskPriv* t) {
    TaskVar* v = t->vars;
    while (v) {
        TaskVar* n = v->next;
        free(v);
        v = n;
    }
    t->vars = nullptr;
    for (void*& l : t->locals) {
        free(l);
        l = nullptr;
    }
    if (t->cancelFd >= 0) close(t->cancelFd);
    ctxStackFree(t);
    auto* blk = reinterpret_cast<TaskBlock*>(t->tcb);
    blk->~TaskBlock();
    objFree(blk, sizeof(TaskBlock));
}

void wakeSafeWaitersLocked(TaskPriv* t) {
    while (TaskPriv* w = pendFirst(&t->safeQ)) wakeTaskLocked(w, 0);
}

// The last step of a deletion: the record is gone for every caller, the
// waiters to delete it return, its thread leaves at its next wake-up.
void finishDeleteLocked(TaskPriv* t) {
    detachLocked(t);
    releaseOwnedLocked(t);
    t->deleted = true;
    t->tcb->magic = 0;
    t->tcb->status = WIND_DEAD;
    unlinkAllLocked(t);
    wakeSafeWaitersLocked(t);
    if (K.lastTask == t) {
        // its variables go back as it leaves
        for (TaskVar* v = t->vars; v; v = v->next) std::swap(*v->addr, v->value);
        K.lastTask = nullptr;
    }
}

namespace {

void drainCancel(TaskPriv* t) {
    if (t->cancelFd < 0) return;
    uint64_t n;
    while (read(t->cancelFd, &n, sizeof n) > 0) {
    }
}

// A fiber's outermost frame: switched in for the first time by a context
// that held the kernel lock, which this one now owns. A restart comes back
// here holding the processor.
void fiberMain(void* arg) {
    TaskPriv* me = static_cast<TaskPriv*>(arg);
    ctxFirstRun();
    if (K.reapHead) reapLocked();
    errno = 0;
    K.lock.unlock();
    for (;;) {
        volatile int r = setjmp(me->topJmp);
        me->topJmpValid = true;
        excTaskTopReset();
        if (r != 0) {
            KLock lk(K.lock);
            me->restartReq = false;
            drainCancel(me);
            errno = me->tcb->errorStatus;
        }
        const int* a = me->tcb->args;
        me->tcb->entry(a[0], a[1], a[2], a[3], a[4], a[5], a[6], a[7], a[8], a[9]);
        taskDelete(0);  // returning from the entry deletes the task
    }
}

// The host stack of a task: four times what it asks (host library calls
// run deeper than the board's), at least 256 KiB (1 MiB, twice as much,
// with the sanitizers' larger frames); only the pages used are ever backed.
bool startFiber(TaskPriv* t) {
    size_t want = (size_t)std::max(t->tcb->stackSize, 0) * 4;
#ifdef BF_SANITIZE
    want = std::max<size_t>(want * 2, 1u << 20);
#else
    want = std::max<size_t>(want, 256u << 10);
#endif
    want = (want + 4095) & ~(size_t)4095;
    t->hostStack = want;
    if (!ctxStackMake(t, want)) return false;
    ctxInit(t, fiberMain, t);
    return true;
}

void* idleThreadMain(void*) {
    pinThisThread();
    idleThreadRun();
    return nullptr;
}

void installSignals() {
    struct sigaction sa {};
    sa.sa_handler = noteSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;  // interrupts blocking host calls of deleted tasks
    sigaction(SIGUSR2, &sa, nullptr);
}

// The one start of the kernel: the idle context, run by the calling thread
// (kernelInit) or by a thread of its own.
void startKernel(bool callerIsIdle) {
    choosePinCore();
    installSignals();
    TaskPriv* idle = newTask("idle", NUM_PRI, 0, 0, nullptr, nullptr);
    {
        KLock lk(K.lock);
        unlinkAllLocked(idle);  // not a task of the shows
        idle->idle = true;
        idle->tcb->status = WIND_READY;
        K.idle.store(idle);
        K.current.store(idle);
    }
    K.started = true;
    if (callerIsIdle) {
        idle->thread = pthread_self();
        pinThisThread();
        return;
    }
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, 1u << 20);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_create(&idle->thread, &attr, idleThreadMain, idle);
    pthread_attr_destroy(&attr);
}

std::once_flag startOnce;

// A task deletes itself: hooks in its own context, then it leaves for good.
[[noreturn]] void selfDelete(TaskPriv* me) {
    KLock lk(K.lock);
    bool again = me->deleting;  // a delete hook deleting its own task
    me->deleting = true;
    lk.unlock();
    if (!again) runDeleteHooks(me);
    lk.lock();
    finishDeleteLocked(me);
    fiberExit(lk, me);
}

}  // namespace

void ensureStarted() {
    std::call_once(startOnce, [] { startKernel(false); });
}

TaskPriv* taskFromId(int tid) {
    if (tid == 0) return (tSelf && !tSelf->idle) ? tSelf : nullptr;
    auto* tcb = reinterpret_cast<WIND_TCB*>((intptr_t)tid);
    if (!objValid(tcb, sizeof(WIND_TCB)) || tcb->magic != TCB_MAGIC || !tcb->priv || tcb->priv->deleted) return nullptr;
    return tcb->priv;
}

TaskPriv* liveTask(int tid) {
    TaskPriv* t = taskFromId(tid);
    if (!t) errno = S_objLib_OBJ_ID_ERROR;
    return t;
}

int idOf(TaskPriv* t) { return t ? (int)(intptr_t)t->tcb : 0; }

void runDeleteHooks(TaskPriv* t) {
    for (int i = MAX_HOOKS - 1; i >= 0; i--)
        if (K.deleteHooks[i]) K.deleteHooks[i](t->tcb);
}

void leaveThroughTop(TaskPriv* me) {
    if (onProc(me) && me->deleted) {
        KLock lk(K.lock);
        fiberExit(lk, me);
    }
    if (!me->topJmpValid) {
        // An adopted host thread cannot be unwound; it stays parked.
        for (;;) pause();
    }
    longjmp(me->topJmp, 1);
}

void setPriorityLocked(TaskPriv* t, int pri) {
    if (t->tcb->priority == pri) return;
    bool ready = t->inReady;
    if (ready) readyRemoveLocked(t);
    t->tcb->priority = pri;
    if (ready) readyInsertLocked(t, false);
    if (t->pendQ && t->pendQ->byPriority) {
        PendQ* q = t->pendQ;
        pendRemoveLocked(t);
        pendInsertLocked(q, t);
    }
}

void cancelHostCallLocked(TaskPriv* t) {
    if (!t->hostBlocked || onProc(t)) return;  // a fiber's wait ended at its detach
    if (t->cancelFd >= 0) {
        uint64_t one = 1;
        ssize_t r = write(t->cancelFd, &one, sizeof one);
        (void)r;
    }
    if (t->threadStarted) pthread_kill(t->thread, SIGUSR2);
}

}  // namespace kern

using namespace kern;

namespace {

template <typename H>
STATUS hookAdd(H (&table)[MAX_HOOKS], H hook) {
    KLock lk(K.lock);
    for (auto& h : table) {
        if (!h) {
            h = hook;
            return OK;
        }
    }
    errno = S_taskLib_TASK_HOOK_TABLE_FULL;
    return ERROR;
}

template <typename H>
STATUS hookDelete(H (&table)[MAX_HOOKS], H hook) {
    KLock lk(K.lock);
    for (int i = 0; i < MAX_HOOKS; i++) {
        if (table[i] == hook) {
            for (int j = i; j < MAX_HOOKS - 1; j++) table[j] = table[j + 1];
            table[MAX_HOOKS - 1] = nullptr;
            return OK;
        }
    }
    errno = S_taskLib_TASK_HOOK_NOT_FOUND;
    return ERROR;
}

// After a change made by a host thread outside the processor: the holder
// looks again at its next preemption point.
void noteOutsideChange() {
    if (!holdsCpu()) K.reschedPending.store(true, std::memory_order_release);
}

}  // namespace

extern "C" {

KernelSymNameRtn _func_kernelSymName = nullptr;

int taskInit(WIND_TCB*, const char*, int, int, char*, int, FUNCPTR, int, int, int, int, int, int,
             int, int, int, int) {
    // Tasks always get their control block from the kernel here.
    errno = ENOTSUP;
    return ERROR;
}

int taskSpawn(const char* name, int priority, int options, int stackSize, FUNCPTR entry, int a1,
              int a2, int a3, int a4, int a5, int a6, int a7, int a8, int a9, int a10) {
    if (refuseAtIntLevel("taskSpawn")) return ERROR;
    if (priority < 0 || priority >= NUM_PRI) {
        errno = S_taskLib_ILLEGAL_PRIORITY;
        return ERROR;
    }
    if (!entry) {
        errno = EINVAL;
        return ERROR;
    }
    ensureStarted();
    const int args[MAX_TASK_ARGS] = {a1, a2, a3, a4, a5, a6, a7, a8, a9, a10};
    TaskPriv* t = newTask(name, priority, options, stackSize, entry, args);
    if (!startFiber(t)) {
        {
            KLock lk(K.lock);
            unlinkAllLocked(t);
        }
        freeTask(t);
        errno = S_memLib_NOT_ENOUGH_MEMORY;
        return ERROR;
    }
    for (auto h : K.createHooks)
        if (h) h(t->tcb);
    // The id is taken now: a child of higher priority may run and end
    // before this caller runs again.
    int id = idOf(t);
    KLock lk(K.lock);
    t->tcb->status = WIND_READY;
    makeReadyLocked(t);
    preemptCheckLocked(lk);
    return id;
}

STATUS taskActivate(int tid) {
    KLock lk(K.lock);
    TaskPriv* t = liveTask(tid);
    if (!t) return ERROR;
    return OK;
}

static STATUS deleteTask(int tid, bool force) {
    if (refuseAtIntLevel("taskDelete")) return ERROR;
    TaskPriv* me = tSelf;
    if (tid == 0 || (me && tid == idOf(me))) {
        if (!me || me->idle) {
            errno = S_objLib_OBJ_ID_ERROR;
            return ERROR;
        }
        if (me->adopted) {
            errno = S_objLib_OBJ_UNAVAILABLE;
            return ERROR;
        }
        selfDelete(me);
    }
    bool meTask = me && !me->idle && holdsCpu();
    KLock lk(K.lock);
    TaskPriv* t;
    for (;;) {
        t = taskFromId(tid);
        if (!t) {
            errno = S_objLib_OBJ_ID_ERROR;
            return ERROR;
        }
        if (t->adopted) {
            errno = S_objLib_OBJ_UNAVAILABLE;
            return ERROR;
        }
        bool waitSafe = t->tcb->safeCnt > 0 && !force;
        if (!t->deleting && !waitSafe) break;
        // Another deleter is at work, or the task is delete-safe: wait
        // until it is gone or no longer safe.
        if (!meTask) {
            if (t->deleting) return OK;
            errno = S_objLib_OBJ_UNAVAILABLE;
            return ERROR;
        }
        bool second = t->deleting;
        pendOnLocked(lk, &t->safeQ, PW_SAFE, t, WAIT_FOREVER);
        if (second || !taskFromId(tid)) return OK;  // it went away meanwhile
    }
    // Off every queue before the hooks run: it never runs again, and no
    // object is handed to it.
    t->deleting = true;
    detachLocked(t);
    t->tcb->status = WIND_DEAD;
    if (t->owned) {
        releaseOwnedLocked(t);
        // a waiter of higher priority runs at the hooks' next preemption point
        K.reschedPending.store(true, std::memory_order_release);
    }
    cancelHostCallLocked(t);
    if (meTask) me->tcb->safeCnt++;  // the deleter finishes what it started
    lk.unlock();
    runDeleteHooks(t);
    lk.lock();
    finishDeleteLocked(t);
    if (t->zombie) {
        // It returns from its host call now and goes at the call's end.
        t->rqNext = K.zombieHead;
        K.zombieHead = t;
        if (K.current.load(std::memory_order_relaxed) == K.idle.load(std::memory_order_relaxed)) reactorKick();
        else K.reschedPending.store(true, std::memory_order_release);
    } else {
        reapDeferLocked(t);
        reapLocked();
    }
    if (meTask && --me->tcb->safeCnt == 0) wakeSafeWaitersLocked(me);
    preemptCheckLocked(lk);
    return OK;
}

STATUS taskDelete(int tid) { return deleteTask(tid, false); }
STATUS taskDeleteForce(int tid) { return deleteTask(tid, true); }

void pfTaskExit(int) { taskDelete(0); }

STATUS taskSuspend(int tid) {
    cpuPreemptPoint();
    KLock lk(K.lock);
    TaskPriv* t = liveTask(tid);
    if (!t) return ERROR;
    t->tcb->status |= WIND_SUSPEND;
    readyRemoveLocked(t);
    if (t == K.current.load(std::memory_order_relaxed)) {
        // The running task stops at once; the interrupted one when the
        // interrupt ends.
        if (intNest() > 0)
            K.reschedPending.store(true, std::memory_order_release);
        else if (t == tSelf)
            switchAwayLocked(lk);
    }
    return OK;
}

STATUS taskResume(int tid) {
    cpuPreemptPoint();
    KLock lk(K.lock);
    TaskPriv* t = liveTask(tid);
    if (!t) return ERROR;
    if (t->tcb->status & WIND_SUSPEND) {
        t->tcb->status &= ~WIND_SUSPEND;
        if (t != K.current.load(std::memory_order_relaxed)) {
            makeReadyLocked(t);
            preemptCheckLocked(lk);
        }
    }
    return OK;
}

STATUS taskRestart(int tid) {
    if (refuseAtIntLevel("taskRestart")) return ERROR;
    KLock lk(K.lock);
    TaskPriv* t = taskFromId(tid);
    if (!t || t->adopted || t->deleting) {
        errno = S_objLib_OBJ_ID_ERROR;
        return ERROR;
    }
    detachLocked(t);
    releaseOwnedLocked(t);
    t->tcb->priority = t->tcb->priNormal = t->origPriority;
    t->tcb->lockCnt = 0;
    t->tcb->safeCnt = 0;
    t->tcb->regs.msr = MSR_EE | MSR_CE | MSR_ME;
    t->tcb->errorStatus = 0;
    t->invSafeHeld = 0;
    t->restartReq = true;
    wakeSafeWaitersLocked(t);  // no longer delete-safe
    if (t == tSelf) {
        t->tcb->status = WIND_READY;
        lk.unlock();
        leaveThroughTop(t);  // runs the entry again, still holding the processor
    }
    if (t->hostBlocked && !onProc(t)) {
        // Its thread sits in a host call: it starts again when that ends.
        t->tcb->status = WIND_PEND;
        cancelHostCallLocked(t);
    } else {
        // A fiber starts again when it next runs (one in a host call first
        // returns from it, and starts again at the call's end).
        t->tcb->status = WIND_READY;
        makeReadyLocked(t);
    }
    preemptCheckLocked(lk);
    return OK;
}

STATUS taskDelay(int ticks) {
    cpuPreemptPoint();
    if (refuseAtIntLevel("taskDelay")) return ERROR;
    TaskPriv* me = tSelf;
    if (!me || me->idle) {
        // A host thread outside the kernel: sleep the host way.
        if (ticks > 0) usleep((useconds_t)ticks * 1000000u / 60u);
        return OK;
    }
    KLock lk(K.lock);
    if (ticks == 0) {
        if (K.outHead && (me->tcb->regs.msr & MSR_EE)) takeOutsideReadyLocked();
        int p = me->tcb->priority;
        if (K.rqHead[p] || me->tcb->status != WIND_READY) {
            readyInsertLocked(me, false);  // a task suspended meanwhile stays out
            switchAwayLocked(lk);
        }
        return OK;
    }
    me->tcb->status |= WIND_DELAY;
    timerAddLocked(&me->timer, ticks < 0 ? (ULONG)INT_MAX : (ULONG)ticks);
    switchAwayLocked(lk);
    return OK;
}

STATUS taskLock(void) {
    if (tSelf && !tSelf->idle && !inIsr()) tSelf->tcb->lockCnt++;
    return OK;
}

STATUS taskUnlock(void) {
    if (!tSelf || tSelf->idle || inIsr()) return OK;
    if (tSelf->tcb->lockCnt > 0 && --tSelf->tcb->lockCnt == 0) {
        KLock lk(K.lock);
        preemptCheckLocked(lk);
    }
    return OK;
}

STATUS taskSafe(void) {
    if (tSelf && !tSelf->idle && !inIsr()) tSelf->tcb->safeCnt++;
    return OK;
}

STATUS taskUnsafe(void) {
    if (!tSelf || tSelf->idle || inIsr()) return OK;
    KLock lk(K.lock);
    if (tSelf->tcb->safeCnt > 0 && --tSelf->tcb->safeCnt == 0 && tSelf->safeQ.head) {
        wakeSafeWaitersLocked(tSelf);
        preemptCheckLocked(lk);
    }
    return OK;
}

int taskIdSelf(void) {
    if (!tSelf || tSelf->idle) return 0;
    return idOf(tSelf);
}

STATUS taskIdVerify(int tid) {
    QueryLock lk;
    if (tid == 0 || !taskFromId(tid)) {
        errno = S_objLib_OBJ_ID_ERROR;
        return ERROR;
    }
    return OK;
}

int taskIdDefault(int tid) {
    static int defaultTid = 0;
    if (tid != 0) defaultTid = tid;
    return defaultTid;
}

int taskNameToId(const char* name) {
    QueryLock lk;
    if (name) {
        for (TaskPriv* t = K.allHead; t; t = t->allNext)
            if (!t->deleted && strcmp(t->tcb->name, name) == 0) return idOf(t);
    }
    errno = S_taskLib_NAME_NOT_FOUND;
    return ERROR;
}

char* taskName(int tid) {
    QueryLock lk;
    TaskPriv* t = taskFromId(tid);
    return t ? t->tcb->name : nullptr;
}

WIND_TCB* taskTcb(int tid) {
    QueryLock lk;
    TaskPriv* t = taskFromId(tid);
    if (!t) {
        errno = S_objLib_OBJ_ID_ERROR;
        return nullptr;
    }
    return t->tcb;
}

STATUS taskPriorityGet(int tid, int* priority) {
    int pri;
    {
        QueryLock lk;
        TaskPriv* t = liveTask(tid);
        if (!t) return ERROR;
        pri = t->tcb->priority;
    }
    if (priority) *priority = pri;
    return OK;
}

STATUS taskPrioritySet(int tid, int priority) {
    if (priority < 0 || priority >= NUM_PRI) {
        errno = S_taskLib_ILLEGAL_PRIORITY;
        return ERROR;
    }
    KLock lk(K.lock);
    TaskPriv* t = liveTask(tid);
    if (!t) return ERROR;
    t->tcb->priNormal = priority;
    // An inherited priority stays until the mutexes are given back.
    if (t->invSafeHeld == 0 || priority < t->tcb->priority) setPriorityLocked(t, priority);
    noteOutsideChange();
    preemptCheckLocked(lk);
    return OK;
}

BOOL taskIsReady(int tid) {
    QueryLock lk;
    TaskPriv* t = taskFromId(tid);
    return t && t->tcb->status == WIND_READY;
}

BOOL taskIsSuspended(int tid) {
    QueryLock lk;
    TaskPriv* t = taskFromId(tid);
    return t && (t->tcb->status & WIND_SUSPEND);
}

STATUS taskOptionsGet(int tid, int* options) {
    int opts;
    {
        QueryLock lk;
        TaskPriv* t = liveTask(tid);
        if (!t) return ERROR;
        opts = t->tcb->options;
    }
    if (options) *options = opts;
    return OK;
}

STATUS taskOptionsSet(int tid, int mask, int options) {
    KLock lk(K.lock);
    TaskPriv* t = liveTask(tid);
    if (!t) return ERROR;
    t->tcb->options = (t->tcb->options & ~mask) | (options & mask);
    return OK;
}

STATUS taskRegsGet(int tid, REG_SET* regs) {
    REG_SET copy;
    {
        QueryLock lk;
        TaskPriv* t = taskFromId(tid);
        if (!t || !regs) {
            errno = S_objLib_OBJ_ID_ERROR;
            return ERROR;
        }
        copy = t->tcb->regs;
        ctxSavedRegs(t, &copy);
    }
    *regs = copy;
    return OK;
}

STATUS taskRegsSet(int tid, REG_SET* regs) {
    if (!regs) {
        errno = S_objLib_OBJ_ID_ERROR;
        return ERROR;
    }
    REG_SET copy = *regs;
    KLock lk(K.lock);
    TaskPriv* t = taskFromId(tid);
    if (!t) {
        errno = S_objLib_OBJ_ID_ERROR;
        return ERROR;
    }
    t->tcb->regs = copy;
    return OK;
}

int taskIdListGet(int idList[], int maxTasks) {
    int room;
    {
        QueryLock lk;
        room = std::min(maxTasks, K.taskCount);
    }
    if (room <= 0) return 0;
    probeWrite(idList, (size_t)room * sizeof(int));
    QueryLock lk;
    int n = 0;
    // oldest first
    TaskPriv* last = K.allHead;
    while (last && last->allNext) last = last->allNext;
    for (TaskPriv* t = last; t && n < room; t = t->allPrev) idList[n++] = idOf(t);
    return n;
}

int taskLockCount(int tid) {
    QueryLock lk;
    TaskPriv* t = taskFromId(tid);
    return t ? t->tcb->lockCnt : 0;
}

STATUS taskInfoGet(int tid, TASK_DESC* d) {
    TASK_DESC c;
    memset(&c, 0, sizeof c);
    {
        QueryLock lk;
        TaskPriv* t = taskFromId(tid);
        if (!t || !d) {
            errno = S_objLib_OBJ_ID_ERROR;
            return ERROR;
        }
        c.td_id = idOf(t);
        c.td_name = t->tcb->name;
        c.td_priority = t->tcb->priority;
        c.td_status = t->tcb->status;
        c.td_options = t->tcb->options;
        c.td_entry = t->tcb->entry;
        c.td_stackSize = t->tcb->stackSize;
        c.td_errorStatus = (t == tSelf) ? errno : t->tcb->errorStatus;
        c.td_delay = t->timer.queued ? (int)(t->timer.due - K.ticks) : 0;
    }
    *d = c;
    return OK;
}

// ---------------------------------------------------------------- hooks

STATUS taskCreateHookAdd(TASK_HOOK hook) { return hookAdd(K.createHooks, hook); }
STATUS taskCreateHookDelete(TASK_HOOK hook) { return hookDelete(K.createHooks, hook); }
STATUS taskSwitchHookAdd(TASK_SWITCH_HOOK hook) { return hookAdd(K.switchHooks, hook); }
STATUS taskSwitchHookDelete(TASK_SWITCH_HOOK hook) { return hookDelete(K.switchHooks, hook); }
STATUS taskDeleteHookAdd(TASK_HOOK hook) { return hookAdd(K.deleteHooks, hook); }
STATUS taskDeleteHookDelete(TASK_HOOK hook) { return hookDelete(K.deleteHooks, hook); }

// ---------------------------------------------------------------- task variables
//
// A task variable's word holds the value of the task switched in last (the
// running task, or the one that ran before the processor went idle); each
// other task's record holds its own value, and the switched-in task's record
// the value the word had before. Every switch between tasks exchanges them.

static bool isSwitchedIn(TaskPriv* t) { return t == K.lastTask; }

STATUS taskVarAdd(int tid, int* pVar) {
    if (!pVar) {
        errno = S_objLib_OBJ_ID_ERROR;
        return ERROR;
    }
    probeWrite(pVar, sizeof *pVar);  // every switch writes it
    auto* v = static_cast<TaskVar*>(malloc(sizeof(TaskVar)));
    if (!v) {
        errno = S_memLib_NOT_ENOUGH_MEMORY;
        return ERROR;
    }
    KLock lk(K.lock);
    TaskPriv* t = taskFromId(tid);
    if (!t) {
        lk.unlock();
        free(v);
        errno = S_objLib_OBJ_ID_ERROR;
        return ERROR;
    }
    for (TaskVar* o = t->vars; o; o = o->next) {
        if (o->addr == pVar) {
            lk.unlock();
            free(v);
            return OK;
        }
    }
    v->addr = pVar;
    v->value = *pVar;
    v->next = t->vars;
    t->vars = v;
    return OK;
}

STATUS taskVarDelete(int tid, int* pVar) {
    TaskVar* gone = nullptr;
    {
        KLock lk(K.lock);
        TaskPriv* t = liveTask(tid);
        if (!t) return ERROR;
        for (TaskVar** pp = &t->vars; *pp; pp = &(*pp)->next) {
            TaskVar* v = *pp;
            if (v->addr == pVar) {
                if (isSwitchedIn(t)) *pVar = v->value;
                *pp = v->next;
                gone = v;
                break;
            }
        }
    }
    if (!gone) {
        errno = S_taskLib_TASK_VAR_NOT_FOUND;
        return ERROR;
    }
    free(gone);
    return OK;
}

int taskVarGet(int tid, int* pVar) {
    KLock lk(K.lock);
    TaskPriv* t = taskFromId(tid);
    if (t) {
        for (TaskVar* v = t->vars; v; v = v->next)
            if (v->addr == pVar) return isSwitchedIn(t) ? *pVar : v->value;
    }
    errno = S_taskLib_TASK_VAR_NOT_FOUND;
    return ERROR;
}

STATUS taskVarSet(int tid, int* pVar, int value) {
    KLock lk(K.lock);
    TaskPriv* t = taskFromId(tid);
    if (t) {
        for (TaskVar* v = t->vars; v; v = v->next) {
            if (v->addr == pVar) {
                if (isSwitchedIn(t)) *pVar = value; else v->value = value;
                return OK;
            }
        }
    }
    errno = S_taskLib_TASK_VAR_NOT_FOUND;
    return ERROR;
}

// ---------------------------------------------------------------- errno

int errnoGet(void) { return errno; }
STATUS errnoSet(int value) {
    errno = value;
    return OK;
}

int errnoOfTaskGet(int tid) {
    QueryLock lk;
    TaskPriv* t = taskFromId(tid);
    if (!t) return ERROR;
    return t == tSelf ? errno : t->tcb->errorStatus;
}

STATUS errnoOfTaskSet(int tid, int value) {
    KLock lk(K.lock);
    TaskPriv* t = taskFromId(tid);
    if (!t) return ERROR;
    if (t == tSelf) errno = value; else t->tcb->errorStatus = value;
    return OK;
}

// ---------------------------------------------------------------- start-up

void kernelInit(FUNCPTR rootEntry, unsigned rootStackSize, char* memPoolStart, char* memPoolEnd, unsigned,
                int) {
    bool first = false;
    std::call_once(startOnce, [&] {
        first = true;
        // Memory: the system memory partition over the pool asked for (kept
        // inside RAM); the root task gets the pool as its two arguments.
        unsigned poolSize = memPoolEnd > memPoolStart ? (unsigned)(memPoolEnd - memPoolStart) : 0;
        memInit(memPoolStart, poolSize);
        startKernel(true);
    });
    if (!first) {
        fprintf(stderr, "kernelInit: kernel already running\n");
        abort();
    }
    unsigned poolSize = memPoolEnd > memPoolStart ? (unsigned)(memPoolEnd - memPoolStart) : 0;
    taskSpawn("tRootTask", 0, 0, (int)rootStackSize, rootEntry, (int)(intptr_t)memPoolStart, (int)poolSize);
    idleThreadRun();
    abort();
}

BOOL kernelIsStarted(void) { return K.started; }

void kernelHostThreadInit(void) {
    if (pinCore == -2) return;  // nothing pinned yet: the mask is the process's
    pthread_setaffinity_np(pthread_self(), sizeof processMask, &processMask);
}

int kernelCpuCore(void) { return pinCore; }

const char* kernelVersion(void) { return "emulated kernel 1.0"; }

}  // extern "C"
