// Private state of the emulated kernel: the processor, the ready queue, pend
// queues, the tick queue and the task records behind each WIND_TCB.
//
// One lock (K.lock) guards every structure here. Only the context that
// holds the processor runs firmware code; host threads of models and timers
// touch the kernel only to raise interrupt inputs or to make a task ready
// after a blocking host call. A task made ready from outside the processor
// waits on a list of its own until the processor can take it as it takes an
// interrupt (interrupts enabled, or at a switch).
//
// The idle context has no thread of its own while a task blocks: the thread
// of the task that finds nothing else ready runs it, takes the interrupts on
// its own stack and gives the processor straight to the task they wake
// (often itself). Only a context that leaves the processor for good or for a
// host call hands the idle context to the idle thread.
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

struct TaskPriv {
    WIND_TCB* tcb = nullptr;
    HostSem wake;
    pthread_t thread{};
    bool threadStarted = false;
    bool adopted = false;    // a host thread that entered with kernelEnter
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
    bool idleOnThread = false;     // the idle thread, not a task's, runs the idle context
    HostSem idleThreadWake;        // the idle thread's own wake-up flag

    TaskPriv* rqHead[NUM_PRI] = {};
    TaskPriv* rqTail[NUM_PRI] = {};
    UINT32 rqMap[NUM_PRI / 32] = {};
    int readyCount = 0;
    TaskPriv* outHead = nullptr;  // made ready from outside, in order
    TaskPriv* outTail = nullptr;

    std::atomic<UINT32> irqAsserted{0};
    std::atomic<bool> reschedPending{false};
    std::atomic<int> intNest{0};
    UINT32 isrMsr[MAX_NEST + 1] = {};
    void* isrHandler[MAX_NEST + 1] = {};
    std::atomic<CpuVecHandler> vec[0x2100 / 0x10] = {};

    ULONG ticks = 0;
    TimerNode* tqHead = nullptr;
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
// Hands the processor to the best ready task, or the idle context to the
// idle thread, without waiting for it back (used by a context leaving the
// processor for good or for a host call). Returns the flag to post once the
// lock is released, so the woken thread does not find the lock still held.
HostSem* handOffLocked();
// Waits until this thread's task holds the processor; leaves through the
// task's top frame when it was deleted or restarted meanwhile.
void waitCpu(KLock& lk, TaskPriv* me);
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
// Writes t's cancel handle and signals its thread (t in a blocking host call).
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
// The idle thread's loop: runs the idle context whenever it is handed to it.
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
