// What callers may do to the kernel: the task queries from a switch hook, a
// bad buffer pointer (the fault is the caller's, taken outside the kernel),
// a fault inside the kernel (reported, the board stops); one idle context.
#include <gtest/gtest.h>

#include <csetjmp>
#include <csignal>
#include <cstring>
#include <dirent.h>
#include <functional>
#include <unistd.h>

#include "pf/exc.h"
#include "pf/mem.h"
#include "pf/msgq.h"
#include "pf/sem.h"
#include "pf/status.h"
#include "platform/bsp/excCore.h"
#include "support/ktest.h"

namespace {

int hookQueries;
void queryingHook(WIND_TCB*, WIND_TCB* in) {
    int tid = (int)(intptr_t)in;
    if (taskTcb(tid) == in && taskIdVerify(tid) == OK && taskIsReady(tid) >= 0 && !taskIsSuspended(tid))
        hookQueries++;
}

}  // namespace

TEST(Callers, SwitchHookMayQueryTasks) {
    ktest::AsTask self(100);
    hookQueries = 0;
    taskSwitchHookAdd(queryingHook);
    ktest::spawn("tHop", 50, [] {});
    taskSwitchHookDelete(queryingHook);
    EXPECT_GE(hookQueries, 2);
}

namespace {

sigjmp_buf faultJmp;
volatile bool faultInKernel;
void onSegv(int, siginfo_t*, void*) {
    faultInKernel = kernelLockHeld();
    if (faultInKernel) {
        // Nothing can go on: the kernel's lock stays held.
        const char msg[] = "fault inside the kernel lock\n";
        ssize_t n = write(2, msg, sizeof msg - 1);
        (void)n;
        _exit(3);
    }
    siglongjmp(faultJmp, 1);
}

// Runs call, which is to fault: true when it did, outside the kernel.
void tryBadCall(const char* what, const std::function<void()>& call) {
    faultInKernel = false;
    volatile bool faulted = false;
    if (sigsetjmp(faultJmp, 1) == 0)
        call();
    else
        faulted = true;
    EXPECT_TRUE(faulted) << what;
    EXPECT_FALSE(faultInKernel) << what;
}

}  // namespace

// Each call given a bad buffer faults in its caller's context, outside the
// kernel's lock; the kernel goes on working.
TEST(Callers, BadBufferFaultsOutsideTheKernel) {
    ktest::AsTask self(100);
    MSG_Q_ID q = msgQCreate(4, 16, MSG_Q_FIFO);
    SEM_ID s = semBCreate(SEM_Q_FIFO, SEM_EMPTY);
    SEM_ID never = semBCreate(SEM_Q_FIFO, SEM_EMPTY);
    ktest::spawn("tWaiter", 50, [s] { semTake(s, WAIT_FOREVER); });
    ktest::spawn("tReceiver", 50, [q] {
        static char buf[16];
        msgQReceive(q, buf, sizeof buf, WAIT_FOREVER);
    });
    int victim = ktest::spawn("tVictim", 50, [never] { semTake(never, WAIT_FOREVER); });
    char* bad = reinterpret_cast<char*>(0x10);
    struct {
        const char* what;
        std::function<void()> call;
    } calls[] = {
        {"msgQSend", [&] { msgQSend(q, bad, 8, NO_WAIT, MSG_PRI_NORMAL); }},
        {"msgQReceive", [&] {
             msgQSend(q, "12345678", 8, NO_WAIT, MSG_PRI_NORMAL);
             msgQReceive(q, bad, 8, NO_WAIT);
         }},
        {"taskInfoGet", [&] { taskInfoGet(victim, reinterpret_cast<TASK_DESC*>(bad)); }},
        {"taskRegsGet", [&] { taskRegsGet(victim, reinterpret_cast<REG_SET*>(bad)); }},
        {"taskRegsSet", [&] { taskRegsSet(victim, reinterpret_cast<REG_SET*>(bad)); }},
        {"semInfo", [&] { semInfo(s, reinterpret_cast<int*>(bad), 4); }},
        {"taskIdListGet", [&] { taskIdListGet(reinterpret_cast<int*>(bad), 4); }},
        {"taskVarAdd", [&] { taskVarAdd(0, reinterpret_cast<int*>(bad)); }},
        {"taskPriorityGet", [&] { taskPriorityGet(victim, reinterpret_cast<int*>(bad)); }},
    };
    struct sigaction sa {}, old {};
    sa.sa_sigaction = onSegv;
    sa.sa_flags = SA_SIGINFO | SA_NODEFER;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGSEGV, &sa, &old);
    for (size_t k = 0; k < sizeof calls / sizeof calls[0]; k++) tryBadCall(calls[k].what, calls[k].call);
    sigaction(SIGSEGV, &old, nullptr);
    // Still working: the receiver gets its message, the waiter its give.
    EXPECT_EQ(msgQSend(q, "ok", 2, NO_WAIT, MSG_PRI_NORMAL), OK);
    EXPECT_EQ(semGive(s), OK);
    int ids[4];
    EXPECT_EQ(semInfo(s, ids, 4), 0);
}

namespace {
// Under qemu-user the test program cannot start itself again by its file
// (that is the emulator's): the death tests fork without re-exec there. The
// statements start their kernel in the child, so no thread is lost.
#ifdef BF_EXEC_EMULATOR
constexpr const char kDeathStyle[] = "fast";
#else
constexpr const char kDeathStyle[] = "threadsafe";
#endif
volatile int* volatile nowhere = reinterpret_cast<int*>(0x10);
void faultingHook(WIND_TCB*, WIND_TCB*) { *nowhere = 1; }
}  // namespace

TEST(CallersDeathTest, FaultInsideTheKernelIsReportedAndStopsTheBoard) {
    GTEST_FLAG_SET(death_test_style, kDeathStyle);
    EXPECT_DEATH(
        {
            ktest::AsTask self(100);
            kernelPolledOutSet([](const char* b, int n) {
                ssize_t w = write(2, b, (size_t)n);
                (void)w;
            });
            excCoreInit();
            taskSwitchHookAdd(faultingHook);
            ktest::spawn("tHop", 50, [] {});
        },
        "inside the kernel: board stops");
}

namespace {

int threadCount() {
    int n = 0;
    if (DIR* d = opendir("/proc/self/task")) {
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.') n++;
        closedir(d);
    }
    return n;
}

char pool[256 * 1024];
int before;

}  // namespace

// kernelInit makes the calling thread the processor and no other: the root
// task runs there on a stack of its own and adds no thread.
TEST(CallersDeathTest, KernelInitHasOneIdleContext) {
    GTEST_FLAG_SET(death_test_style, kDeathStyle);
    EXPECT_EXIT(
        {
            // The threads before it (one; under qemu-user also the
            // emulator's own, which it lists there).
            before = threadCount();
            kernelInit(PF_FUNC(+[] {
                           _exit(threadCount() == before ? 0 : 10 + threadCount() - before);
                           return 0;
                       }),
                       16384, pool, pool + sizeof pool, 4096, 0);
        },
        testing::ExitedWithCode(0), "");
}
