// Tasks: each task is a host thread that runs only while it holds the
// emulated processor. Creation, deletion, suspension, delays, preemption
// locks, delete safety, priorities, hooks, task variables; the idle context;
// host threads entering the kernel; blocking host calls.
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

// ---------------------------------------------------------------- objects

namespace {
// Objects are carved from chunks that are never given back; the chunk list
// keeps them reachable for the leak checker, and a stale id stays readable.
std::mutex objLock;
constexpr size_t OBJ_GRAIN = 16;
constexpr size_t OBJ_CLASSES = 512;  // up to 8 KiB
constexpr size_t CHUNK = 64 * 1024;
void* objFreeList[OBJ_CLASSES];
struct Chunk {
    Chunk* next;
};
Chunk* chunks;
char* chunkPos;
char* chunkEnd;
// Chunk bases, for telling a kernel object's address from any other value.
constexpr int MAX_CHUNKS = 4096;
std::atomic<char*> chunkBase[MAX_CHUNKS];
std::atomic<int> chunkCount{0};
}  // namespace

bool objValid(const void* p, size_t size) {
    uintptr_t c = reinterpret_cast<uintptr_t>(p);
    if (c + size < c) return false;
    int n = chunkCount.load(std::memory_order_acquire);
    for (int k = n - 1; k >= 0; k--) {
        uintptr_t base = reinterpret_cast<uintptr_t>(chunkBase[k].load(std::memory_order_relaxed));
        if (c >= base + OBJ_GRAIN && c + size <= base + CHUNK) return ((c - base) % OBJ_GRAIN) == 0;
    }
    return false;
}

void* objAlloc(size_t size) {
    size_t cls = (size + OBJ_GRAIN - 1) / OBJ_GRAIN;
    if (cls == 0) cls = 1;
    if (cls >= OBJ_CLASSES) return calloc(1, size);
    size_t bytes = cls * OBJ_GRAIN;
    std::lock_guard<std::mutex> lk(objLock);
    void* p = objFreeList[cls];
    if (p) {
        objFreeList[cls] = ((void**)p)[1];
        memset(p, 0, bytes);
        return p;
    }
    if (!chunkPos || chunkPos + bytes > chunkEnd) {
        auto* c = static_cast<Chunk*>(calloc(1, CHUNK));
        if (!c) return nullptr;
        c->next = chunks;
        chunks = c;
        int n = chunkCount.load(std::memory_order_relaxed);
        if (n < MAX_CHUNKS) {
            chunkBase[n].store(reinterpret_cast<char*>(c), std::memory_order_relaxed);
            chunkCount.store(n + 1, std::memory_order_release);
        }
        chunkPos = reinterpret_cast<char*>(c) + OBJ_GRAIN;
        chunkEnd = reinterpret_cast<char*>(c) + CHUNK;
    }
    p = chunkPos;
    chunkPos += bytes;
    return p;
}

void objFree(void* p, size_t size) {
    if (!p) return;
    size_t cls = (size + OBJ_GRAIN - 1) / OBJ_GRAIN;
    if (cls == 0) cls = 1;
    if (cls >= OBJ_CLASSES) {
        free(p);
        return;
    }
    // The first word (every kernel object's magic) stays cleared; the
    // free-list link lives in the second.
    std::lock_guard<std::mutex> lk(objLock);
    memset(p, 0, cls * OBJ_GRAIN);
    ((void**)p)[1] = objFreeList[cls];
    objFreeList[cls] = p;
}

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
        std::lock_guard<std::mutex> lk(K.lock);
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
    auto* blk = reinterpret_cast<TaskBlock*>(t->tcb);
    blk->~TaskBlock();
    objFree(blk, sizeof(TaskBlock));
}

// Takes a task out of every queue; the caller marks why.
void detachLocked(TaskPriv* t) {
    readyRemoveLocked(t);
    pendRemoveLocked(t);
    timerRemoveLocked(&t->timer);
    t->pendWhy = PW_NONE;
}

void wakeSafeWaitersLocked(TaskPriv* t) {
    while (TaskPriv* w = pendFirst(&t->safeQ)) wakeTaskLocked(w, 0);
}

void* taskThreadMain(void* arg) {
    TaskPriv* me = static_cast<TaskPriv*>(arg);
    tSelf = me;
    pinThisThread();
    for (;;) {
        volatile int r = setjmp(me->topJmp);
        me->topJmpValid = true;
        excTaskTopReset();
        std::unique_lock<std::mutex> lk(K.lock);
        if (r != 0) {
            if (me->deleted) break;
            me->restartReq = false;
        }
        waitCpu(lk, me);
        lk.unlock();
        const int* a = me->tcb->args;
        me->tcb->entry(a[0], a[1], a[2], a[3], a[4], a[5], a[6], a[7], a[8], a[9]);
        taskDelete(0);  // returning from the entry deletes the task
    }
    freeTask(me);
    tSelf = nullptr;
    return nullptr;
}

bool startThread(TaskPriv* t) {
    size_t want = (size_t)std::max(t->tcb->stackSize, 0) * 4;
#ifdef BF_SANITIZE
    want = std::max<size_t>(want * 2, 1u << 20);
#else
    want = std::max<size_t>(want, 256u << 10);
#endif
    want = (want + 4095) & ~(size_t)4095;
    t->hostStack = want;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, want);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    int rc = pthread_create(&t->thread, &attr, taskThreadMain, t);
    pthread_attr_destroy(&attr);
    if (rc != 0) return false;
    t->threadStarted = true;
    return true;
}

[[noreturn]] void idleLoop(TaskPriv* idle) {
    tSelf = idle;
    for (;;) {
        {
            std::unique_lock<std::mutex> lk(K.lock);
            waitCpu(lk, idle);
            if (highestReadyLocked()) {
                switchAwayLocked(lk);
                continue;
            }
        }
        cpuPreemptPoint();
        std::unique_lock<std::mutex> lk(K.lock);
        if (K.current != idle || highestReadyLocked()) continue;
        UINT32 a = K.irqAsserted.load();
        bool takeable = a & ((1u << CPU_IRQ_LINES) - 1);
        lk.unlock();
        if (!takeable) idle->wake.wait();
    }
}

void* idleThreadMain(void* arg) {
    pinThisThread();
    idleLoop(static_cast<TaskPriv*>(arg));
}

TaskPriv* makeIdle() {
    TaskPriv* idle = newTask("idle", NUM_PRI, 0, 0, nullptr, nullptr);
    std::lock_guard<std::mutex> lk(K.lock);
    unlinkAllLocked(idle);  // not a task of the shows
    idle->idle = true;
    idle->tcb->status = WIND_READY;
    K.idle = idle;
    K.current = idle;
    return idle;
}

void installSignals() {
    struct sigaction sa {};
    sa.sa_handler = noteSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;  // interrupts blocking host calls of deleted tasks
    sigaction(SIGUSR2, &sa, nullptr);
}

void selfDelete(TaskPriv* me) {
    runDeleteHooks(me);
    std::unique_lock<std::mutex> lk(K.lock);
    detachLocked(me);
    me->deleted = true;
    me->tcb->magic = 0;
    me->tcb->status = WIND_DEAD;
    unlinkAllLocked(me);
    wakeSafeWaitersLocked(me);
    TaskPriv* next = handOffLocked();
    if (K.lastTask == me) K.lastTask = nullptr;
    lk.unlock();
    if (next) next->wake.post();
    leaveThroughTop(me);
}

}  // namespace

void ensureStarted() {
    static std::once_flag once;
    std::call_once(once, [] {
        choosePinCore();
        installSignals();
        TaskPriv* idle = makeIdle();
        K.started = true;
        pthread_attr_t attr;
        pthread_attr_init(&attr);
        pthread_attr_setstacksize(&attr, 1u << 20);
        pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
        pthread_create(&idle->thread, &attr, idleThreadMain, idle);
        pthread_attr_destroy(&attr);
        idle->wake.post();
    });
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

}  // namespace kern

using namespace kern;

namespace {

template <typename H>
STATUS hookAdd(H (&table)[MAX_HOOKS], H hook) {
    std::lock_guard<std::mutex> lk(K.lock);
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
    std::lock_guard<std::mutex> lk(K.lock);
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
    if (!startThread(t)) {
        {
            std::lock_guard<std::mutex> lk(K.lock);
            unlinkAllLocked(t);
        }
        freeTask(t);
        errno = S_memLib_NOT_ENOUGH_MEMORY;
        return ERROR;
    }
    for (auto h : K.createHooks)
        if (h) h(t->tcb);
    std::unique_lock<std::mutex> lk(K.lock);
    t->tcb->status = WIND_READY;
    readyInsertLocked(t, false);
    if (tSelf == K.current && tSelf)
        preemptCheckLocked(lk);
    else
        kickLocked(t);
    return idOf(t);
}

STATUS taskActivate(int tid) {
    std::unique_lock<std::mutex> lk(K.lock);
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
    std::unique_lock<std::mutex> lk(K.lock);
    for (;;) {
        TaskPriv* t = taskFromId(tid);
        if (!t) {
            errno = S_objLib_OBJ_ID_ERROR;
            return ERROR;
        }
        if (t->adopted) {
            errno = S_objLib_OBJ_UNAVAILABLE;
            return ERROR;
        }
        if (t->tcb->safeCnt > 0 && !force) {
            // Wait until the task is no longer delete-safe.
            pendOnLocked(lk, &t->safeQ, PW_SAFE, t, WAIT_FOREVER);
            if (!taskFromId(tid)) return OK;  // it went away meanwhile
            continue;
        }
        // Delete hooks run in the deleter's context, before the task goes.
        t->tcb->status |= WIND_DEAD;
        lk.unlock();
        runDeleteHooks(t);
        lk.lock();
        if (t->deleted) return OK;
        detachLocked(t);
        t->deleted = true;
        t->tcb->magic = 0;
        unlinkAllLocked(t);
        wakeSafeWaitersLocked(t);
        if (K.lastTask == t) K.lastTask = nullptr;
        if (t->hostBlocked && t->threadStarted) pthread_kill(t->thread, SIGUSR2);
        t->wake.post();
        preemptCheckLocked(lk);
        return OK;
    }
}

STATUS taskDelete(int tid) { return deleteTask(tid, false); }
STATUS taskDeleteForce(int tid) { return deleteTask(tid, true); }

void pfTaskExit(int) { taskDelete(0); }

STATUS taskSuspend(int tid) {
    cpuPreemptPoint();
    std::unique_lock<std::mutex> lk(K.lock);
    TaskPriv* t = liveTask(tid);
    if (!t) return ERROR;
    t->tcb->status |= WIND_SUSPEND;
    readyRemoveLocked(t);
    if (t == tSelf && t == K.current && K.intNest == 0) switchAwayLocked(lk);
    return OK;
}

STATUS taskResume(int tid) {
    cpuPreemptPoint();
    std::unique_lock<std::mutex> lk(K.lock);
    TaskPriv* t = liveTask(tid);
    if (!t) return ERROR;
    if (t->tcb->status & WIND_SUSPEND) {
        t->tcb->status &= ~WIND_SUSPEND;
        if (t->tcb->status == WIND_READY && t != K.current) {
            readyInsertLocked(t, false);
            if (tSelf == K.current) preemptCheckLocked(lk); else kickLocked(t);
        }
    }
    return OK;
}

STATUS taskRestart(int tid) {
    if (refuseAtIntLevel("taskRestart")) return ERROR;
    std::unique_lock<std::mutex> lk(K.lock);
    TaskPriv* t = taskFromId(tid);
    if (!t || t->adopted) {
        errno = S_objLib_OBJ_ID_ERROR;
        return ERROR;
    }
    detachLocked(t);
    t->tcb->priority = t->tcb->priNormal = t->origPriority;
    t->tcb->lockCnt = 0;
    t->tcb->safeCnt = 0;
    t->tcb->status = WIND_READY;
    t->tcb->regs.msr = MSR_EE | MSR_CE | MSR_ME;
    t->tcb->errorStatus = 0;
    t->invSafeHeld = 0;
    t->restartReq = true;
    if (t == tSelf) {
        lk.unlock();
        leaveThroughTop(t);  // runs the entry again, still holding the processor
    }
    readyInsertLocked(t, false);
    if (t->hostBlocked && t->threadStarted) pthread_kill(t->thread, SIGUSR2);
    t->wake.post();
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
    std::unique_lock<std::mutex> lk(K.lock);
    if (ticks == 0) {
        int p = me->tcb->priority;
        if (K.rqHead[p]) {
            readyInsertLocked(me, false);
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
        std::unique_lock<std::mutex> lk(K.lock);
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
    std::unique_lock<std::mutex> lk(K.lock);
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
    std::lock_guard<std::mutex> lk(K.lock);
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
    std::lock_guard<std::mutex> lk(K.lock);
    if (name) {
        for (TaskPriv* t = K.allHead; t; t = t->allNext)
            if (!t->deleted && strcmp(t->tcb->name, name) == 0) return idOf(t);
    }
    errno = S_taskLib_NAME_NOT_FOUND;
    return ERROR;
}

char* taskName(int tid) {
    std::lock_guard<std::mutex> lk(K.lock);
    TaskPriv* t = taskFromId(tid);
    return t ? t->tcb->name : nullptr;
}

WIND_TCB* taskTcb(int tid) {
    std::lock_guard<std::mutex> lk(K.lock);
    TaskPriv* t = taskFromId(tid);
    if (!t) {
        errno = S_objLib_OBJ_ID_ERROR;
        return nullptr;
    }
    return t->tcb;
}

STATUS taskPriorityGet(int tid, int* priority) {
    std::lock_guard<std::mutex> lk(K.lock);
    TaskPriv* t = liveTask(tid);
    if (!t) return ERROR;
    if (priority) *priority = t->tcb->priority;
    return OK;
}

STATUS taskPrioritySet(int tid, int priority) {
    if (priority < 0 || priority >= NUM_PRI) {
        errno = S_taskLib_ILLEGAL_PRIORITY;
        return ERROR;
    }
    std::unique_lock<std::mutex> lk(K.lock);
    TaskPriv* t = liveTask(tid);
    if (!t) return ERROR;
    t->tcb->priNormal = priority;
    // An inherited priority stays until the mutexes are given back.
    if (t->invSafeHeld == 0 || priority < t->tcb->priority) setPriorityLocked(t, priority);
    if (tSelf == K.current) preemptCheckLocked(lk);
    return OK;
}

BOOL taskIsReady(int tid) {
    std::lock_guard<std::mutex> lk(K.lock);
    TaskPriv* t = taskFromId(tid);
    return t && t->tcb->status == WIND_READY;
}

BOOL taskIsSuspended(int tid) {
    std::lock_guard<std::mutex> lk(K.lock);
    TaskPriv* t = taskFromId(tid);
    return t && (t->tcb->status & WIND_SUSPEND);
}

STATUS taskOptionsGet(int tid, int* options) {
    std::lock_guard<std::mutex> lk(K.lock);
    TaskPriv* t = liveTask(tid);
    if (!t) return ERROR;
    if (options) *options = t->tcb->options;
    return OK;
}

STATUS taskOptionsSet(int tid, int mask, int options) {
    std::lock_guard<std::mutex> lk(K.lock);
    TaskPriv* t = liveTask(tid);
    if (!t) return ERROR;
    t->tcb->options = (t->tcb->options & ~mask) | (options & mask);
    return OK;
}

STATUS taskRegsGet(int tid, REG_SET* regs) {
    std::lock_guard<std::mutex> lk(K.lock);
    TaskPriv* t = taskFromId(tid);
    if (!t || !regs) {
        errno = S_objLib_OBJ_ID_ERROR;
        return ERROR;
    }
    *regs = t->tcb->regs;
    return OK;
}

STATUS taskRegsSet(int tid, REG_SET* regs) {
    std::lock_guard<std::mutex> lk(K.lock);
    TaskPriv* t = taskFromId(tid);
    if (!t || !regs) {
        errno = S_objLib_OBJ_ID_ERROR;
        return ERROR;
    }
    t->tcb->regs = *regs;
    return OK;
}

int taskIdListGet(int idList[], int maxTasks) {
    std::lock_guard<std::mutex> lk(K.lock);
    int n = 0;
    // oldest first
    TaskPriv* last = K.allHead;
    while (last && last->allNext) last = last->allNext;
    for (TaskPriv* t = last; t && n < maxTasks; t = t->allPrev) idList[n++] = idOf(t);
    return n;
}

int taskLockCount(int tid) {
    std::lock_guard<std::mutex> lk(K.lock);
    TaskPriv* t = taskFromId(tid);
    return t ? t->tcb->lockCnt : 0;
}

STATUS taskInfoGet(int tid, TASK_DESC* d) {
    std::lock_guard<std::mutex> lk(K.lock);
    TaskPriv* t = taskFromId(tid);
    if (!t || !d) {
        errno = S_objLib_OBJ_ID_ERROR;
        return ERROR;
    }
    memset(d, 0, sizeof *d);
    d->td_id = idOf(t);
    d->td_name = t->tcb->name;
    d->td_priority = t->tcb->priority;
    d->td_status = t->tcb->status;
    d->td_options = t->tcb->options;
    d->td_entry = t->tcb->entry;
    d->td_stackSize = t->tcb->stackSize;
    d->td_errorStatus = (t == tSelf) ? errno : t->tcb->errorStatus;
    d->td_delay = t->timer.queued ? (int)(t->timer.due - K.ticks) : 0;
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
// A task variable's word holds the running task's value; each task's record
// holds the value the word had before the task was switched in, or the
// task's own value while it is switched out. Every switch exchanges the two.

static bool isSwitchedIn(TaskPriv* t) { return t == K.current && !t->idle; }

STATUS taskVarAdd(int tid, int* pVar) {
    std::lock_guard<std::mutex> lk(K.lock);
    TaskPriv* t = taskFromId(tid);
    if (!t || !pVar) {
        errno = S_objLib_OBJ_ID_ERROR;
        return ERROR;
    }
    for (TaskVar* v = t->vars; v; v = v->next)
        if (v->addr == pVar) return OK;
    auto* v = static_cast<TaskVar*>(malloc(sizeof(TaskVar)));
    if (!v) {
        errno = S_memLib_NOT_ENOUGH_MEMORY;
        return ERROR;
    }
    v->addr = pVar;
    v->value = *pVar;
    v->next = t->vars;
    t->vars = v;
    return OK;
}

STATUS taskVarDelete(int tid, int* pVar) {
    std::lock_guard<std::mutex> lk(K.lock);
    TaskPriv* t = liveTask(tid);
    if (!t) return ERROR;
    for (TaskVar** pp = &t->vars; *pp; pp = &(*pp)->next) {
        TaskVar* v = *pp;
        if (v->addr == pVar) {
            if (isSwitchedIn(t)) *pVar = v->value;
            *pp = v->next;
            free(v);
            return OK;
        }
    }
    errno = S_taskLib_TASK_VAR_NOT_FOUND;
    return ERROR;
}

int taskVarGet(int tid, int* pVar) {
    std::lock_guard<std::mutex> lk(K.lock);
    TaskPriv* t = taskFromId(tid);
    if (t) {
        for (TaskVar* v = t->vars; v; v = v->next)
            if (v->addr == pVar) return isSwitchedIn(t) ? *pVar : v->value;
    }
    errno = S_taskLib_TASK_VAR_NOT_FOUND;
    return ERROR;
}

STATUS taskVarSet(int tid, int* pVar, int value) {
    std::lock_guard<std::mutex> lk(K.lock);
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
    std::lock_guard<std::mutex> lk(K.lock);
    TaskPriv* t = taskFromId(tid);
    if (!t) return ERROR;
    return t == tSelf ? errno : t->tcb->errorStatus;
}

STATUS errnoOfTaskSet(int tid, int value) {
    std::lock_guard<std::mutex> lk(K.lock);
    TaskPriv* t = taskFromId(tid);
    if (!t) return ERROR;
    if (t == tSelf) errno = value; else t->tcb->errorStatus = value;
    return OK;
}

// ---------------------------------------------------------------- start-up

void kernelInit(FUNCPTR rootEntry, unsigned rootStackSize, char* memPoolStart, char* memPoolEnd, unsigned,
                int) {
    static bool done = false;
    if (done || K.started) {
        fprintf(stderr, "kernelInit: kernel already running\n");
        abort();
    }
    done = true;
    // Memory: the system memory partition over the pool asked for (kept
    // inside RAM); the root task gets the pool as its two arguments.
    unsigned poolSize = memPoolEnd > memPoolStart ? (unsigned)(memPoolEnd - memPoolStart) : 0;
    memInit(memPoolStart, poolSize);
    choosePinCore();
    installSignals();
    TaskPriv* idle = makeIdle();
    idle->thread = pthread_self();
    pinThisThread();
    K.started = true;
    taskSpawn("tRootTask", 0, 0, (int)rootStackSize, rootEntry, (int)(intptr_t)memPoolStart, (int)poolSize);
    idle->wake.post();
    idleLoop(idle);
}

BOOL kernelIsStarted(void) { return K.started; }

void kernelHostThreadInit(void) {
    if (pinCore == -2) return;  // nothing pinned yet: the mask is the process's
    pthread_setaffinity_np(pthread_self(), sizeof processMask, &processMask);
}

int kernelCpuCore(void) { return pinCore; }

const char* kernelVersion(void) { return "emulated kernel 1.0"; }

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
    std::unique_lock<std::mutex> lk(K.lock);
    t->tcb->status = WIND_READY;
    readyInsertLocked(t, false);
    kickLocked(t);
    waitCpu(lk, t);
    return idOf(t);
}

void kernelLeave(void) {
    TaskPriv* me = tSelf;
    if (!me || !me->adopted) return;
    runDeleteHooks(me);
    {
        std::unique_lock<std::mutex> lk(K.lock);
        detachLocked(me);
        me->deleted = true;
        me->tcb->magic = 0;
        unlinkAllLocked(me);
        wakeSafeWaitersLocked(me);
        TaskPriv* next = K.current == me ? handOffLocked() : nullptr;
        if (K.lastTask == me) K.lastTask = nullptr;
        lk.unlock();
        if (next) next->wake.post();
    }
    tSelf = nullptr;
    freeTask(me);
}

void kernelHostBlockBegin(void) {
    TaskPriv* me = tSelf;
    if (!me || me->idle || me != K.current || K.intNest > 0) return;
    std::unique_lock<std::mutex> lk(K.lock);
    me->hostBlocked = true;
    me->tcb->status |= WIND_PEND;
    me->pendWhy = PW_HOST;
    TaskPriv* next = handOffLocked();
    lk.unlock();
    if (next) next->wake.post();
}

void kernelHostBlockEnd(void) {
    TaskPriv* me = tSelf;
    if (!me || !me->hostBlocked) return;
    std::unique_lock<std::mutex> lk(K.lock);
    me->hostBlocked = false;
    me->pendWhy = PW_NONE;
    if (me->deleted || me->restartReq) {
        lk.unlock();
        leaveThroughTop(me);
    }
    me->tcb->status &= ~WIND_PEND;
    if (me->tcb->status == WIND_READY) {
        readyInsertLocked(me, false);
        kickLocked(me);
    }
    waitCpu(lk, me);
}

}  // extern "C"
