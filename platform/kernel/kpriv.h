// Private state of the emulated kernel: the processor, the ready queue, pend
// queues, the tick queue and the task records behind each WIND_TCB.
//
// The processor is one host thread. Every task taskSpawn makes is a stack of
// its own with a saved register set (a fiber): a switch between two of them
// is a register swap on that thread (ctx.cpp), and the idle context runs on
// the processor thread's own stack. A host thread that enters the kernel as
// a task (kernelEnter: tests, tools) keeps its own thread and stack; the
// processor is handed to it and back by a wake-up, and while it holds the
// processor the processor thread waits in the reactor. Blocking host calls
// of fibers wait in that reactor (reactor.cpp): the task pends on its
// descriptors, and an idle processor waits there for descriptors, host
// deadlines and the models' interrupt signal.
//
// One lock (K.lock) guards every structure here. A switch between fibers
// happens with the lock held, so the context switched in owns it. Model and
// timer threads touch the kernel only to raise interrupt inputs or to make a
// task ready; a task made ready from outside the processor waits on a list
// of its own until the processor can take it as it takes an interrupt
// (interrupts enabled, or at a switch).
#pragma once

#include <atomic>
#include <csetjmp>
#include <mutex>
#include <pthread.h>

#include "pf/cpu.h"
#include "pf/exc.h"
#include "pf/kernel.h"
#include "pf/msgq.h"
#include "pf/sem.h"
#include "pf/status.h"
#include "pf/task.h"
#include "pf/tick.h"
#include "pf/wd.h"

namespace kern {

// A wake-up flag its owner thread sleeps on (futex); a post costs a system
// call only when the owner sleeps.
struct HostSem {
    std::atomic<int> v{0};
    void post();
    void wait();
};

struct TaskPriv;

// The kernel lock; it knows whether the calling thread holds it, so that the
// queries allowed in switch hooks work under it, and a fault taken inside
// the kernel is told from a task's.
#define KERN_TLS __attribute__((tls_model("initial-exec")))
extern thread_local bool tLockHeld KERN_TLS;
struct KMutex {
    // 0 free, 1 held, 2 held with sleepers
    std::atomic<int> v{0};
    void lock() {
        int c = 0;
        if (!v.compare_exchange_strong(c, 1, std::memory_order_acquire)) lockSlow(c);
        tLockHeld = true;
    }
    bool try_lock() {
        int c = 0;
        if (!v.compare_exchange_strong(c, 1, std::memory_order_acquire)) return false;
        tLockHeld = true;
        return true;
    }
    void unlock() {
        tLockHeld = false;
        if (v.exchange(0, std::memory_order_release) == 2) wakeOne();
    }
    void lockSlow(int c);
    void wakeOne();
};
using KLock = std::unique_lock<KMutex>;

// Takes the kernel lock unless the calling thread already holds it (a
// switch hook asking about a task).
struct QueryLock {
    bool took;
    QueryLock();
    ~QueryLock();
    QueryLock(const QueryLock&) = delete;
    QueryLock& operator=(const QueryLock&) = delete;
};

// A queue of tasks pended on one object, FIFO or by priority.
struct PendQ {
    TaskPriv* head = nullptr;
    TaskPriv* tail = nullptr;
    bool byPriority = false;
};

// An entry of the tick queue: a task's delay or time-out, or a watchdog.
struct TimerNode {
    TimerNode* next = nullptr;
    TimerNode* prev = nullptr;
    ULONG due = 0;
    bool queued = false;       // on the tick queue
    bool expiring = false;     // taken by the tick being announced, not yet run
    TaskPriv* task = nullptr;  // NULL for a watchdog
    struct ::wdog* wd = nullptr;
};

struct TaskVar {
    int* addr;
    int value;
    TaskVar* next;
};

enum PendWhy { PW_NONE, PW_SEM, PW_MSGQ_RECV, PW_MSGQ_SEND, PW_SAFE, PW_HOST };

// A saved context: the stack pointer of a stack whose top holds the
// callee-saved registers (ctx.cpp), or a ucontext where no swap is written.
struct Ctx {
    void* sp = nullptr;
};

struct TaskPriv {
    WIND_TCB* tcb = nullptr;
    HostSem wake;            // adopted tasks: the processor handed to this thread
    Ctx ctx;                 // fibers: the registers while switched out
    char* stackBase = nullptr;  // fibers: the mapping, guard page first
    size_t stackMap = 0;
    void* asanFake = nullptr;
    int hostRegion = 0;      // fibers: inside kernelHostBlockBegin/End
    bool hostWaiting = false;  // fibers: pended in the reactor
    bool hostCancellable = false;  // the reactor wait returns on delete and restart
    bool zombie = false;     // deleted in a host call: runs to its end, then goes
    unsigned hostSeq = 0;    // the reactor wait in progress, for its events
    struct pollfd* hostFds = nullptr;
    int hostN = 0;
    int hostDup[16] = {};    // descriptors registered as a duplicate of the caller's
    long long hostDue = -1;  // host deadline in ns, -1 none
    int hostReady = 0;       // descriptors reported ready
    TaskPriv* hostNext = nullptr;  // the reactor's list of waits
    TaskPriv* hostPrev = nullptr;
    void* locals[4] = {};    // kernelTaskLocal storage
    char* faultStack = nullptr;  // where a report runs when the task ran off its stack
    pthread_t thread{};
    bool threadStarted = false;
    bool adopted = false;    // a host thread that entered with kernelEnter (no fiber)
    bool idle = false;       // the processor's idle context
    jmp_buf topJmp;          // the task's outermost frame (delete, restart)
    bool topJmpValid = false;
    bool deleted = false;    // gone: the thread leaves at its next wake-up
    bool deleting = false;   // delete hooks running; it never runs again
    bool restartReq = false;
    int cancelFd = -1;       // written on delete and restart (blocking host calls)

    // ready queue links
    TaskPriv* rqNext = nullptr;
    TaskPriv* rqPrev = nullptr;
    bool inReady = false;
    // made ready from outside the processor, not yet taken
    TaskPriv* outNext = nullptr;
    bool outQueued = false;

    // pend queue links
    TaskPriv* pqNext = nullptr;
    TaskPriv* pqPrev = nullptr;
    PendQ* pendQ = nullptr;
    PendWhy pendWhy = PW_NONE;
    void* pendObj = nullptr;
    int pendResult = 0;      // 0, or the errno the wait ends with

    TimerNode timer;

    // message passing while pended on a message queue
    char* msgBuf = nullptr;
    unsigned msgLen = 0;
    int msgPri = 0;

    int invSafeHeld = 0;     // inversion-safe mutexes held
    struct ::semaphore* owned = nullptr;  // mutexes held, released on delete and restart
    PendQ safeQ;             // tasks waiting to delete this one
    TaskVar* vars = nullptr;
    bool hostBlocked = false;
    int origPriority = 0;    // spawn priority, for restart
    size_t hostStack = 0;

    TaskPriv* allNext = nullptr;
    TaskPriv* allPrev = nullptr;
};

constexpr int NUM_PRI = 256;
constexpr int MAX_NEST = 16;
constexpr UINT32 TCB_MAGIC = 0x7a5c0b1d;
constexpr int MAX_HOOKS = 16;

struct Kernel {
    KMutex lock;
    std::atomic<bool> started{false};
    std::atomic<TaskPriv*> current{nullptr};  // holder of the processor
    std::atomic<TaskPriv*> idle{nullptr};
    TaskPriv* lastTask = nullptr;  // last real task that ran (switch hooks, task variables)
    TaskPriv* procCtx = nullptr;   // the context whose stack the processor thread is on
    TaskPriv* reapHead = nullptr;  // deleted fibers whose stack is freed by the next context
    TaskPriv* zombieHead = nullptr;  // deleted fibers let run to the end of their host call
    TaskPriv* hostHead = nullptr;  // the reactor's waits
    int hostCount = 0;
    long long lastHostPoll = 0;    // ns: the last look at the reactor while busy

    TaskPriv* rqHead[NUM_PRI] = {};
    TaskPriv* rqTail[NUM_PRI] = {};
    UINT32 rqMap[NUM_PRI / 32] = {};
    int readyCount = 0;
    TaskPriv* outHead = nullptr;  // made ready from outside, in order
    TaskPriv* outTail = nullptr;

    std::atomic<BOOL (*)(void)> idleWork{nullptr};  // cpuIdleWorkSet
    std::atomic<UINT32> irqAsserted{0};
    std::atomic<bool> reschedPending{false};
    std::atomic<int> intNest{0};
    UINT32 isrMsr[MAX_NEST + 1] = {};
    void* isrHandler[MAX_NEST + 1] = {};
    std::atomic<CpuVecHandler> vec[0x2100 / 0x10] = {};

    ULONG ticks = 0;
    TimerNode* tqHead = nullptr;  // the tick queue, by due tick
    TimerNode* tqTail = nullptr;
    TimerNode* expHead = nullptr;  // watchdogs the current tick expired, not yet run
    TimerNode* expTail = nullptr;

    TaskPriv* allHead = nullptr;
    int taskCount = 0;
    int nameSeq = 0;

    TASK_HOOK createHooks[MAX_HOOKS] = {};
    TASK_SWITCH_HOOK switchHooks[MAX_HOOKS] = {};
    TASK_HOOK deleteHooks[MAX_HOOKS] = {};
};

extern Kernel K;
extern thread_local TaskPriv* tSelf KERN_TLS;

// True when the calling thread holds the processor.
inline bool holdsCpu() { return tSelf && tSelf == K.current.load(std::memory_order_relaxed); }
inline int intNest() { return K.intNest.load(std::memory_order_relaxed); }

// Scheduler primitives; "Locked" ones expect K.lock held.
// Queues a ready task (status WIND_READY only; others are left alone).
void readyInsertLocked(TaskPriv* t, bool atHead);
void readyRemoveLocked(TaskPriv* t);
TaskPriv* highestReadyLocked();
// Makes a pended or delayed task ready with the given wait result.
void wakeTaskLocked(TaskPriv* t, int result);
// A task whose status became WIND_READY: queued at once by the processor's
// holder, else through the list the processor takes like an interrupt.
void makeReadyLocked(TaskPriv* t);
// Moves the tasks made ready from outside into the ready queue.
void takeOutsideReadyLocked();
// Takes a task off the ready queue, its pend queue, the tick queue and the
// outside list.
void detachLocked(TaskPriv* t);
// The running task gives the processor up (it has already left the ready
// queue or been re-queued); returns once it holds the processor again.
// With nothing ready, its own thread runs the idle context meanwhile.
// Releases and re-takes the lock around the wait.
void switchAwayLocked(KLock& lk);
// Hands the processor to the best ready context, without waiting for it
// back (used by an adopted task leaving the processor for good or for a host
// call). Releases the lock.
void handOffLocked(KLock& lk);
// An adopted task's thread waits until its task holds the processor; leaves
// through the task's top frame when it was deleted or restarted meanwhile.
void waitCpu(KLock& lk, TaskPriv* me);
// The processor thread, in context me, gives the processor to the context
// booked as K.current; returns when me holds it again.
void resumeCurrentLocked(KLock& lk, TaskPriv* me);
// A deleted fiber leaves the processor for good (its stack is freed by the
// next context).
[[noreturn]] void fiberExit(KLock& lk, TaskPriv* me);
// Frees the stacks and records of fibers deleted meanwhile (not the one the
// processor thread is on).
void reapLocked();
void reapDeferLocked(TaskPriv* t);
// True for a context run by the processor thread (a fiber, the idle context).
inline bool onProc(const TaskPriv* t) { return !t->adopted; }

// Fibers' stacks and register swap (ctx.cpp).
bool ctxStackMake(TaskPriv* t, size_t size);
void ctxStackFree(TaskPriv* t);
void ctxInit(TaskPriv* t, void (*entry)(void*), void* arg);
// Saves from's registers, loads to's: returns when something switches back
// to from. dying: from never runs again.
void ctxSwitch(TaskPriv* from, TaskPriv* to, bool dying);
// The processor thread's own stack (the idle context), for the sanitizer.
void ctxProcStackNote();
// A fiber's first moments on its stack.
void ctxFirstRun();
// The processor thread's signal stack (faults on a task's guard page).
void ctxProcSignalStack();
// The pc, stack pointer and frame pointer of a fiber switched out on its
// stack, into regs (ctxRegs.cpp); regs is left as it is for any other task.
void ctxSavedRegs(const TaskPriv* t, REG_SET* regs);

// The reactor (reactor.cpp). A fiber pends on fds until one is ready, the
// time-out passes (ms, -1 none) or, when cancellable, it is deleted or
// restarted (-1, ECANCELED).
int reactorWait(KLock& lk, struct pollfd* fds, int n, int timeoutMs);
// The processor thread looks at the descriptors and deadlines of the waits:
// waits up to timeoutMs (0: only a look, -1: until something happens or
// the processor is kicked). Releases the lock around the wait.
void reactorPassLocked(KLock& lk, int timeoutMs);
// Ends t's wait (t deleted or restarted): its registrations go.
void reactorForgetLocked(TaskPriv* t, int result);
// fd is kept registered between waits (keep) or no longer (before its owner
// closes it); any registration it has now goes.
void reactorKeepLocked(int fd, bool keep);
// Wakes the processor thread from its reactor wait (any thread).
void reactorKick();
// The processor thread takes a look while busy, every so often.
void reactorBusyLookLocked();
// Whether the processor thread has a context to run now: a task ready or an
// interrupt for the idle context, or a context of its own booked.
bool procHasWorkLocked();
// When the running task is preempted by a ready task of higher priority (at
// interrupt level: notes the switch for the end of the interrupt).
void preemptCheckLocked(KLock& lk);

// The running task waits on q (up to timeout ticks, WAIT_FOREVER, never
// NO_WAIT) until it is woken; OK, or ERROR with errno the wait's result.
STATUS pendOnLocked(KLock& lk, PendQ* q, PendWhy why, void* obj, int timeout);
void pendInsertLocked(PendQ* q, TaskPriv* t);
void pendRemoveLocked(TaskPriv* t);
TaskPriv* pendFirst(PendQ* q);

void timerAddLocked(TimerNode* n, ULONG delay);
void timerRemoveLocked(TimerNode* n);

void setPriorityLocked(TaskPriv* t, int pri);
// Gives back every mutex t holds, as a forced give does (sem.cpp).
void releaseOwnedLocked(TaskPriv* t);
// Ends t's blocking host call: an adopted task's through its cancel handle
// and a signal, a fiber's reactor wait at once.
void cancelHostCallLocked(TaskPriv* t);

// Touch a caller's buffer before the kernel lock is taken, so that a bad
// pointer faults in the caller's own context.
void probeRead(const void* p, size_t n);
void probeWrite(void* p, size_t n);

// The running context's machine state (task or interrupt level).
UINT32& msrRef();
BOOL inIsr();
// Refuses a blocking call at interrupt level: sets errno, reports, true.
bool refuseAtIntLevel(const char* what);
void report(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

void ensureStarted();
// The processor thread's loop: the idle context.
[[noreturn]] void idleThreadRun();
TaskPriv* taskFromId(int tid);  // NULL when not a live task
TaskPriv* liveTask(int tid);    // the same, with errno set to the id error
int idOf(TaskPriv* t);
void runDeleteHooks(TaskPriv* t);
// Task records: a new one (suspended, on the list of all tasks), one freed
// by its leaving thread; the unlink from that list.
TaskPriv* newTask(const char* name, int priority, int options, int stackSize, FUNCPTR entry, const int* args);
void freeTask(TaskPriv* t);
void unlinkAllLocked(TaskPriv* t);
void wakeSafeWaitersLocked(TaskPriv* t);
// The last step of a deletion: the record is gone for every caller, its
// mutexes passed on, the waiters to delete it return.
void finishDeleteLocked(TaskPriv* t);
// The processor's contexts run on one host core (see kernelCpuCore).
void pinThisThread();
[[noreturn]] void leaveThroughTop(TaskPriv* me);

// Allocation of kernel objects that stay readable after deletion, so that a
// stale id fails its magic check instead of touching freed host memory.
void* objAlloc(size_t size);
void objFree(void* p, size_t size);
// True when [p, p + size) is a place where objAlloc hands out objects.
bool objValid(const void* p, size_t size);

const char* symNameFor(void* addr, char* buf, size_t len);

}  // namespace kern
