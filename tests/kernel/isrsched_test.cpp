// Scheduling asked for at interrupt level: resume and priority changes
// switch at the end of the interrupt, a task suspended there stops, nothing
// asynchronous switches while interrupts are locked; watchdogs that start
// again run at a later tick.
#include <poll.h>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <unistd.h>

#include "pf/cpu.h"
#include "pf/intr.h"
#include "pf/sem.h"
#include "pf/status.h"
#include "pf/tick.h"
#include "pf/wd.h"
#include "support/ktest.h"

namespace {

std::function<void()> onExt;
void extHandler(int, void*) {
    cpuIrqSet(CPU_IRQ_EXT, 0);
    onExt();
}

// Raises the external input and lets the running task take it.
void interrupt(std::function<void()> fn) {
    onExt = std::move(fn);
    cpuVecHandlerSet(_EXC_OFF_INTR, extHandler);
    cpuIrqSet(CPU_IRQ_EXT, 1);
    cpuPreemptPoint();
}

}  // namespace

TEST(IsrSched, ResumeAndPrioritySetSwitchAtTheEndOfTheInterrupt) {
    ktest::AsTask self(100);
    std::string order;
    int high = ktest::spawn("tHigh", 50, [&] {
        taskSuspend(0);
        order += "resumed ";
    });
    interrupt([&] { taskResume(high); });
    order += "self ";
    int low = ktest::spawn("tLow", 150, [&] { order += "raised "; });
    interrupt([&] { taskPrioritySet(low, 60); });
    order += "self";
    EXPECT_EQ(order, "resumed self raised self");
}

// A watchdog routine stopping a runaway task: it stops at the end of the
// interrupt, and a task suspended while interrupts are locked stops at its
// next yield.
TEST(IsrSched, SuspendAtInterruptLevelStopsTheInterruptedTask) {
    ktest::AsTask self(100);
    int runaway = 0;
    int tid = 0;
    int count = 0;
    runaway = ktest::spawn("tRunaway", 120, [&] {
        for (count = 0; count < 100000; count++) {
            if (count == 1000) {
                cpuIrqSet(CPU_IRQ_EXT, 1);
                cpuPreemptPoint();
            }
            cpuPreemptPoint();
        }
    });
    onExt = [&] { taskSuspend(runaway); };
    cpuVecHandlerSet(_EXC_OFF_INTR, extHandler);
    ktest::settle();
    EXPECT_EQ(count, 1000);
    EXPECT_TRUE(taskIsSuspended(runaway));
    taskDelete(runaway);

    bool afterYield = false;
    tid = ktest::spawn("tLocked", 120, [&] {
        int key = intLock();
        cpuVecHandlerSet(_EXC_OFF_CRTL, [](int, void*) {
            cpuIrqSet(CPU_IRQ_CRIT, 0);
            onExt();
        });
        cpuIrqSet(CPU_IRQ_CRIT, 1);
        cpuPreemptPoint();  // taken: critical input; suspended, but locked
        taskDelay(0);
        afterYield = true;
        intUnlock(key);
    });
    onExt = [&] { taskSuspend(tid); };
    ktest::settle();
    EXPECT_FALSE(afterYield);
    EXPECT_TRUE(taskIsSuspended(tid));
    taskResume(tid);
    ktest::settle();
    EXPECT_TRUE(afterYield);
}

// A task whose blocking host call ends while the running task holds
// interrupts locked waits for the unlock, through kernel calls and yields.
TEST(IsrSched, HostCallReturnWaitsForInterruptsEnabled) {
    ktest::AsTask self(100);
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    std::atomic<bool> ran{false};
    int tid = ktest::spawn("tHost", 50, [&] {
        char c;
        pollfd f = {fds[0], POLLIN, 0};
        kernelHostBlockBegin();
        kernelHostPoll(&f, 1, -1);
        ssize_t n = read(fds[0], &c, 1);
        kernelHostBlockEnd();
        (void)n;
        ran = true;
    });
    SEM_ID s = semBCreate(SEM_Q_FIFO, SEM_EMPTY);
    int key = intLock();
    ASSERT_EQ(write(fds[1], "x", 1), 1);
    // Until the host call has ended and the task waits for the processor.
    for (int k = 0; k < 5000 && (taskTcb(tid)->status & WIND_PEND); k++) usleep(1000);
    for (int k = 0; k < 100; k++) {
        tickGet();
        semGive(s);
        semTake(s, NO_WAIT);
        taskDelay(0);
        cpuPreemptPoint();
    }
    EXPECT_FALSE(ran);
    intUnlock(key);
    EXPECT_TRUE(ran);
    close(fds[0]);
    close(fds[1]);
}

namespace {
constexpr int NWD = 70;
WDOG_ID wds[NWD];
int wdRuns[NWD];
int rearm(int k) {
    wdRuns[k]++;
    wdStart(wds[k], 0, PF_FUNC(rearm), k);
    return 0;
}
}  // namespace

TEST(IsrSched, WatchdogsStartedAgainRunOncePerTick) {
    ktest::AsTask self(100);
    for (int k = 0; k < NWD; k++) {
        wds[k] = wdCreate();
        wdRuns[k] = 0;
        wdStart(wds[k], 1, PF_FUNC(rearm), k);
    }
    for (int tick = 1; tick <= 3; tick++) {
        ktest::step(1);
        for (int k = 0; k < NWD; k++) ASSERT_EQ(wdRuns[k], tick) << "watchdog " << k;
    }
    // One routine cancels a later one of the same tick: that one does not run.
    for (int k = 0; k < NWD; k++) wdCancel(wds[k]);
    static int cancelled;
    cancelled = 0;
    wdStart(wds[0], 1, PF_FUNC(+[](int) {
                wdCancel(wds[1]);
                return 0;
            }), 0);
    wdStart(wds[1], 1, PF_FUNC(+[](int) {
                cancelled++;
                return 0;
            }), 0);
    ktest::step(2);
    EXPECT_EQ(cancelled, 0);
    for (int k = 0; k < NWD; k++) wdDelete(wds[k]);
}
