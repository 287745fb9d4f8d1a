// Private state of the emulated kernel: the processor, the ready queue, pend
// queues, the tick queue and the task records behind each WIND_TCB.
//
// One host mutex (K.lock) guards every structure here. Only the context that
// holds the processor runs firmware code; host threads of models and timers
// touch the kernel only to raise interrupt inputs or to make a task ready
// after a blocking host call.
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

// A binary wake-up flag a host thread sleeps on (futex).
struct HostSem {
    std::atomic<int> v{0};
    void post();
    void wait();
};

struct TaskPriv;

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
    bool queued = false;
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
    bool restartReq = false;

    // ready queue links
    TaskPriv* rqNext = nullptr;
    TaskPriv* rqPrev = nullptr;
    bool inReady = false;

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
    std::mutex lock;
    bool started = false;
    TaskPriv* current = nullptr;   // holder of the processor
    TaskPriv* idle = nullptr;
    TaskPriv* lastTask = nullptr;  // last real task that ran (switch hooks)

    TaskPriv* rqHead[NUM_PRI] = {};
    TaskPriv* rqTail[NUM_PRI] = {};
    UINT32 rqMap[NUM_PRI / 32] = {};
    int readyCount = 0;

    std::atomic<UINT32> irqAsserted{0};
    std::atomic<bool> reschedPending{false};
    int intNest = 0;
    UINT32 isrMsr[MAX_NEST + 1] = {};
    void* isrHandler[MAX_NEST + 1] = {};
    CpuVecHandler vec[0x2100 / 0x10] = {};

    ULONG ticks = 0;
    TimerNode* tqHead = nullptr;

    TaskPriv* allHead = nullptr;
    int taskCount = 0;
    int nameSeq = 0;

    TASK_HOOK createHooks[MAX_HOOKS] = {};
    TASK_SWITCH_HOOK switchHooks[MAX_HOOKS] = {};
    TASK_HOOK deleteHooks[MAX_HOOKS] = {};
};

extern Kernel K;
extern thread_local TaskPriv* tSelf;

// Scheduler primitives; "Locked" ones expect K.lock held.
void readyInsertLocked(TaskPriv* t, bool atHead);
void readyRemoveLocked(TaskPriv* t);
TaskPriv* highestReadyLocked();
// Makes a pended or delayed task ready with the given wait result.
void wakeTaskLocked(TaskPriv* t, int result);
// The running task gives the processor up (it has already left the ready
// queue or been re-queued); returns once it holds the processor again.
// Releases and re-takes the lock around the wait.
void switchAwayLocked(std::unique_lock<std::mutex>& lk);
// Hands the processor to the best ready task without waiting for it back
// (used by a context leaving the processor for good or for a host call).
// Returns the context to wake once the lock is released (NULL: none), so
// the woken thread does not find the lock still held.
TaskPriv* handOffLocked();
// Waits until this thread's task holds the processor; leaves through the
// task's top frame when it was deleted or restarted meanwhile.
void waitCpu(std::unique_lock<std::mutex>& lk, TaskPriv* me);
// When the running task is preempted by a ready task of higher priority.
void preemptCheckLocked(std::unique_lock<std::mutex>& lk);
// Notes that a task became ready from a context other than the processor's.
void kickLocked(TaskPriv* t);

// The running task waits on q (up to timeout ticks, WAIT_FOREVER, never
// NO_WAIT) until it is woken; OK, or ERROR with errno the wait's result.
STATUS pendOnLocked(std::unique_lock<std::mutex>& lk, PendQ* q, PendWhy why, void* obj, int timeout);
void pendInsertLocked(PendQ* q, TaskPriv* t);
void pendRemoveLocked(TaskPriv* t);
TaskPriv* pendFirst(PendQ* q);

void timerAddLocked(TimerNode* n, ULONG delay);
void timerRemoveLocked(TimerNode* n);

void setPriorityLocked(TaskPriv* t, int pri);

// The running context's machine state (task or interrupt level).
UINT32& msrRef();
BOOL inIsr();
// Refuses a blocking call at interrupt level: sets errno, reports, true.
bool refuseAtIntLevel(const char* what);
void report(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

void ensureStarted();
TaskPriv* taskFromId(int tid);  // NULL when not a live task
TaskPriv* liveTask(int tid);    // the same, with errno set to the id error
int idOf(TaskPriv* t);
void runDeleteHooks(TaskPriv* t);
[[noreturn]] void leaveThroughTop(TaskPriv* me);

// Allocation of kernel objects that stay readable after deletion, so that a
// stale id fails its magic check instead of touching freed host memory.
void* objAlloc(size_t size);
void objFree(void* p, size_t size);
// True when [p, p + size) is a place where objAlloc hands out objects.
bool objValid(const void* p, size_t size);

const char* symNameFor(void* addr, char* buf, size_t len);

}  // namespace kern
