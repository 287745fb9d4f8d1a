// Interrupts: held off under intLock and taken at the unlock; a task that
// blocks with interrupts locked lets the next task run with its own mask;
// blocking calls at interrupt level are refused; watchdogs run at interrupt
// level; nested critical interrupts.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "pf/cpu.h"
#include "pf/intr.h"
#include "pf/msgq.h"
#include "pf/sem.h"
#include "pf/status.h"
#include "pf/tick.h"
#include "pf/wd.h"
#include "support/ktest.h"

namespace {

int extTaken;
bool extInIsr;
void extHandler(int, void*) {
    extTaken++;
    extInIsr = intContext();
    cpuIrqSet(CPU_IRQ_EXT, 0);  // acknowledge at the source
}

}  // namespace

TEST(Intr, HeldOffUnderLockTakenAtUnlock) {
    ktest::AsTask self(100);
    extTaken = 0;
    cpuVecHandlerSet(_EXC_OFF_INTR, extHandler);
    int key = intLock();
    cpuIrqSet(CPU_IRQ_EXT, 1);
    tickGet();  // a preemption point: still masked
    taskDelay(0);
    EXPECT_EQ(extTaken, 0);
    intUnlock(key);
    EXPECT_EQ(extTaken, 1);
    EXPECT_TRUE(extInIsr);
    EXPECT_FALSE(intContext());
}

TEST(Intr, NestedLocksRestoreOnlyTheirOwnBits) {
    ktest::AsTask self(100);
    int outer = intLock();
    int inner = intLock();
    intUnlock(inner);  // EE was already clear when inner was taken
    EXPECT_EQ(cpuMsrGet() & MSR_EE, 0u);
    intUnlock(outer);
    EXPECT_NE(cpuMsrGet() & MSR_EE, 0u);
}

TEST(Intr, BlockingWithLockLetsNextTaskRunEnabled) {
    ktest::AsTask self(100);
    UINT32 otherMsr = 0;
    SEM_ID s = semBCreate(SEM_Q_FIFO, SEM_EMPTY);
    ktest::spawn("tOther", 120, [&] {
        otherMsr = cpuMsrGet();
        semGive(s);
    });
    int key = intLock();
    semTake(s, WAIT_FOREVER);  // blocks with EE clear; tOther runs
    EXPECT_EQ(cpuMsrGet() & MSR_EE, 0u);  // ours is still locked
    intUnlock(key);
    EXPECT_NE(otherMsr & MSR_EE, 0u);
}

namespace {
STATUS isrTake, isrDelay, isrQ;
int isrTakeErr;
SEM_ID isrSem;
MSG_Q_ID isrMsgQ;
void blockingHandler(int, void*) {
    cpuIrqSet(CPU_IRQ_EXT, 0);
    isrTake = semTake(isrSem, 10);
    isrTakeErr = errnoGet();
    isrDelay = taskDelay(1);
    isrQ = msgQSend(isrMsgQ, "x", 1, NO_WAIT, MSG_PRI_NORMAL);  // allowed without waiting
    semGive(isrSem);                                            // allowed
}
std::string reports;
}  // namespace

TEST(Intr, BlockingCallFromHandlerIsRefusedAndReported) {
    ktest::AsTask self(100);
    isrSem = semBCreate(SEM_Q_FIFO, SEM_EMPTY);
    isrMsgQ = msgQCreate(2, 4, MSG_Q_FIFO);
    reports.clear();
    kernelReportRtnSet([](const char* t) { reports += t; });
    cpuVecHandlerSet(_EXC_OFF_INTR, blockingHandler);
    cpuIrqSet(CPU_IRQ_EXT, 1);
    cpuPreemptPoint();
    EXPECT_EQ(isrTake, ERROR);
    EXPECT_EQ(isrTakeErr, S_intLib_NOT_ISR_CALLABLE);
    EXPECT_EQ(isrDelay, ERROR);
    EXPECT_EQ(isrQ, OK);
    EXPECT_EQ(semTake(isrSem, NO_WAIT), OK);
    EXPECT_NE(reports.find("semTake"), std::string::npos);
    EXPECT_NE(reports.find("taskDelay"), std::string::npos);
}

namespace {
std::string nest;
void critHandler(int, void*) {
    nest += "crit ";
    cpuIrqSet(CPU_IRQ_CRIT, 0);
}
void extRaisingCrit(int, void*) {
    nest += "ext< ";
    cpuIrqSet(CPU_IRQ_EXT, 0);
    cpuIrqSet(CPU_IRQ_CRIT, 1);
    cpuPreemptPoint();  // critical inputs stay enabled in an external handler
    nest += ">ext ";
}
}  // namespace

TEST(Intr, CriticalNestsInsideExternal) {
    ktest::AsTask self(100);
    nest.clear();
    cpuVecHandlerSet(_EXC_OFF_CRTL, critHandler);
    cpuVecHandlerSet(_EXC_OFF_INTR, extRaisingCrit);
    cpuIrqSet(CPU_IRQ_EXT, 1);
    cpuPreemptPoint();
    EXPECT_EQ(nest, "ext< crit >ext ");
}

TEST(Intr, SemGiveFromHandlerPreemptsAfterHandler) {
    ktest::AsTask self(100);
    isrSem = semBCreate(SEM_Q_FIFO, SEM_EMPTY);
    std::string order;
    ktest::spawn("tWaiter", 50, [&] {
        semTake(isrSem, WAIT_FOREVER);
        order += "waiter ";
    });
    cpuVecHandlerSet(_EXC_OFF_INTR, [](int, void*) {
        cpuIrqSet(CPU_IRQ_EXT, 0);
        semGive(isrSem);
    });
    cpuIrqSet(CPU_IRQ_EXT, 1);
    cpuPreemptPoint();
    order += "self";
    EXPECT_EQ(order, "waiter self");
}

TEST(Intr, InterruptWakesIdleProcessor) {
    ktest::AsTask self(100);
    isrSem = semBCreate(SEM_Q_FIFO, SEM_EMPTY);
    cpuVecHandlerSet(_EXC_OFF_INTR, [](int, void*) {
        cpuIrqSet(CPU_IRQ_EXT, 0);
        semGive(isrSem);
    });
    // A model thread raises the line while every task is blocked.
    std::thread model([] {
        usleep(20000);
        cpuIrqSet(CPU_IRQ_EXT, 1);
    });
    EXPECT_EQ(semTake(isrSem, 600), OK);  // stepped clock: only the interrupt can wake us
    model.join();
}

namespace {
int wdRuns;
bool wdInIsr;
ULONG wdTick;
int wdRoutine(int arg) {
    wdRuns += arg;
    wdInIsr = intContext();
    wdTick = tickGet();
    return 0;
}
}  // namespace

TEST(Intr, WatchdogRunsAtInterruptLevel) {
    ktest::AsTask self(100);
    wdRuns = 0;
    WDOG_ID wd = wdCreate();
    ULONG start = tickGet();
    wdStart(wd, 3, PF_FUNC(wdRoutine), 5);
    ktest::step(2);
    EXPECT_EQ(wdRuns, 0);
    ktest::step(1);
    EXPECT_EQ(wdRuns, 5);
    EXPECT_TRUE(wdInIsr);
    EXPECT_EQ(wdTick - start, 3u);
    wdStart(wd, 2, PF_FUNC(wdRoutine), 1);
    wdCancel(wd);
    ktest::step(3);
    EXPECT_EQ(wdRuns, 5);
    wdDelete(wd);
    EXPECT_EQ(wdStart(wd, 1, PF_FUNC(wdRoutine), 1), ERROR);
}

namespace {
std::string wdOrder;
// A watchdog's letter and the tick it ran at (its last digit).
std::string wdMark(int id, ULONG tick) { return {(char)('a' + id), (char)('0' + (int)(tick % 10))}; }
int wdNote(int id) {
    wdOrder += wdMark(id, tickGet());
    return 0;
}
}  // namespace

// Watchdogs started in any order of their delays, some again before they
// ran, run by due tick and, within a tick, in the order they were started.
TEST(Intr, WatchdogsRunByDueTickFirstStartedFirst) {
    ktest::AsTask self(100);
    const int delays[] = {5, 1, 9, 3, 9, 1, 7, 20, 2, 5, 0, 20, 4};
    const int n = (int)(sizeof delays / sizeof delays[0]);
    WDOG_ID wds[n + 1];
    for (int k = 0; k <= n; k++) wds[k] = wdCreate();
    wdOrder.clear();
    ULONG start = tickGet();
    for (int k = 0; k < n; k++) ASSERT_EQ(wdStart(wds[k], delays[k], PF_FUNC(wdNote), k), OK);
    ASSERT_EQ(wdStart(wds[3], 6, PF_FUNC(wdNote), 3), OK);  // started again: due at 6, before the next one
    ASSERT_EQ(wdStart(wds[n], 6, PF_FUNC(wdNote), n), OK);
    ktest::step(21);
    // Expected: by due tick (a delay of 0 runs at the first tick), the one
    // started again and the one after it at 6.
    std::string want;
    for (int t = 0; t <= 20; t++) {
        for (int k = 0; k < n; k++)
            if (k != 3 && delays[k] == t) want += wdMark(k, start + (ULONG)(t ? t : 1));
        if (t == 6) want += wdMark(3, start + 6) + wdMark(n, start + 6);
    }
    EXPECT_EQ(wdOrder, want);
    for (int k = 0; k <= n; k++) wdDelete(wds[k]);
}

TEST(Intr, SteppedClockAndDelays) {
    ktest::AsTask self(100);
    EXPECT_EQ(sysClkRateGet(), 60);
    ULONG woke[3] = {};
    ULONG start = tickGet();
    int delays[3] = {1, 4, 2};
    for (int k = 0; k < 3; k++)
        ktest::spawn("tDelay", 50, [&, k] {
            taskDelay(delays[k]);
            woke[k] = tickGet() - start;
        });
    ktest::step(4);
    EXPECT_EQ(woke[0], 1u);
    EXPECT_EQ(woke[1], 4u);
    EXPECT_EQ(woke[2], 2u);
    EXPECT_EQ(tickGet() - start, 4u);
}

TEST(Intr, EveryKernelCallTakesPendingInterrupts) {
    ktest::AsTask self(100);
    extTaken = 0;
    cpuVecHandlerSet(_EXC_OFF_INTR, extHandler);
    SEM_ID s = semBCreate(SEM_Q_FIFO, SEM_FULL);
    struct {
        const char* what;
        std::function<void()> call;
    } calls[] = {
        {"taskDelay(0) with nothing to yield to", [] { taskDelay(0); }},
        {"semGive", [s] { semGive(s); }},
        {"semTake that succeeds", [s] { semTake(s, NO_WAIT); }},
    };
    for (auto& c : calls) {
        int before = extTaken;
        cpuIrqSet(CPU_IRQ_EXT, 1);
        c.call();
        EXPECT_EQ(extTaken, before + 1) << c.what;
    }
}
