// Scheduling: priority preemption, FIFO order within a priority, yields,
// suspension, deletion of blocked tasks, restart, preemption lock.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pf/kernel.h"
#include "pf/msgq.h"
#include "pf/sem.h"
#include "pf/status.h"
#include "pf/tick.h"
#include "support/ktest.h"

namespace {

std::vector<std::string> order;
void note(const std::string& s) { order.push_back(s); }

}  // namespace

TEST(Sched, HigherPrioritySpawnPreemptsAtOnce) {
    ktest::AsTask self(100);
    order.clear();
    ktest::spawn("tHigh", 50, [] { note("high"); });
    note("after spawn");
    EXPECT_EQ(order, (std::vector<std::string>{"high", "after spawn"}));
}

TEST(Sched, FifoWithinAPriority) {
    ktest::AsTask self(100);
    order.clear();
    for (const char* n : {"a", "b", "c"})
        ktest::spawn(n, 120, [n] {
            note(std::string(n) + "1");
            taskDelay(0);  // yields to the next task of the same priority
            note(std::string(n) + "2");
        });
    EXPECT_TRUE(order.empty());  // lower priority: they wait for us to block
    ktest::settle();
    EXPECT_EQ(order, (std::vector<std::string>{"a1", "b1", "c1", "a2", "b2", "c2"}));
}

TEST(Sched, DelayZeroYieldsOnlyToEqualPriority) {
    ktest::AsTask self(100);
    order.clear();
    ktest::spawn("tLow", 150, [] { note("low"); });
    taskDelay(0);
    note("self");
    ktest::spawn("tEqual", 100, [] { note("equal"); });
    taskDelay(0);
    note("self again");
    EXPECT_EQ(order, (std::vector<std::string>{"self", "equal", "self again"}));
}

// The yield before a host wait: only a ready task of the same priority
// takes the processor, and the caller learns whether one did.
TEST(Sched, YieldToPeersBeforeAHostWait) {
    ktest::AsTask self(100);
    order.clear();
    EXPECT_FALSE(kernelYieldToPeers());  // nothing else ready
    ktest::spawn("tLow", 150, [] { note("low"); });
    EXPECT_FALSE(kernelYieldToPeers());
    ktest::spawn("tEqual", 100, [] { note("equal"); });
    taskLock();
    EXPECT_FALSE(kernelYieldToPeers());  // preemption locked: it stays
    taskUnlock();
    EXPECT_TRUE(order.empty());
    EXPECT_TRUE(kernelYieldToPeers());
    note("self");
    EXPECT_EQ(order, (std::vector<std::string>{"equal", "self"}));
    ktest::settle();
}

TEST(Sched, PreemptedTaskKeepsItsPlace) {
    ktest::AsTask self(100);
    order.clear();
    SEM_ID go = semBCreate(SEM_Q_FIFO, SEM_EMPTY);
    // Two equal tasks; the first is preempted by a higher one and must run
    // again before the second.
    ktest::spawn("tA", 120, [&] {
        note("a start");
        semGive(go);  // wakes tHigh, which preempts us
        note("a end");
    });
    ktest::spawn("tB", 120, [] { note("b"); });
    ktest::spawn("tHigh", 110, [&] {
        semTake(go, WAIT_FOREVER);
        note("high");
    });
    ktest::settle();
    EXPECT_EQ(order, (std::vector<std::string>{"a start", "high", "a end", "b"}));
    semDelete(go);
}

TEST(Sched, TaskLockHoldsOffPreemption) {
    ktest::AsTask self(100);
    order.clear();
    taskLock();
    ktest::spawn("tHigh", 10, [] { note("high"); });
    note("locked");
    taskUnlock();
    note("unlocked");
    EXPECT_EQ(order, (std::vector<std::string>{"locked", "high", "unlocked"}));
}

TEST(Sched, SuspendAndResume) {
    ktest::AsTask self(100);
    int count = 0;
    int tid = ktest::spawn("tCount", 50, [&] {
        for (;;) {
            count++;
            taskDelay(1);
        }
    });
    EXPECT_EQ(count, 1);
    taskSuspend(tid);
    EXPECT_TRUE(taskIsSuspended(tid));
    ktest::step(3);
    EXPECT_EQ(count, 1);
    taskResume(tid);
    ktest::step(1);
    EXPECT_GE(count, 2);
    taskDelete(tid);
}

// A task blocked in each kind of wait can be deleted; the object it waited
// on stays usable and its thread is gone.
TEST(Sched, DeleteBlockedTask) {
    ktest::AsTask self(100);
    SEM_ID sem = semBCreate(SEM_Q_FIFO, SEM_EMPTY);
    SEM_ID mtx = semMCreate(SEM_Q_PRIORITY);
    MSG_Q_ID q = msgQCreate(2, 8, MSG_Q_FIFO);
    semTake(mtx, WAIT_FOREVER);
    bool reached[4] = {};
    int tids[4];
    tids[0] = ktest::spawn("tSem", 50, [&] { semTake(sem, WAIT_FOREVER); reached[0] = true; });
    tids[1] = ktest::spawn("tMtx", 50, [&] { semTake(mtx, WAIT_FOREVER); reached[1] = true; });
    tids[2] = ktest::spawn("tQ", 50, [&] {
        char b[8];
        msgQReceive(q, b, 8, WAIT_FOREVER);
        reached[2] = true;
    });
    tids[3] = ktest::spawn("tDly", 50, [&] { taskDelay(1000); reached[3] = true; });
    for (int t : tids) {
        EXPECT_EQ(taskDelete(t), OK);
        EXPECT_EQ(taskIdVerify(t), ERROR);
    }
    semGive(sem);
    semGive(mtx);
    msgQSend(q, "x", 1, NO_WAIT, MSG_PRI_NORMAL);
    ktest::step(2);
    for (bool r : reached) EXPECT_FALSE(r);
    // The objects still work for the living.
    EXPECT_EQ(semTake(sem, NO_WAIT), OK);
    EXPECT_EQ(semTake(mtx, NO_WAIT), OK);
    EXPECT_EQ(msgQNumMsgs(q), 1);
}

TEST(Sched, EntryReturnDeletesTask) {
    ktest::AsTask self(100);
    int tid = ktest::spawn("tShort", 50, [] {});
    EXPECT_EQ(taskIdVerify(tid), ERROR);
    EXPECT_EQ(taskNameToId("tShort"), ERROR);
}

TEST(Sched, RestartRunsEntryAgain) {
    ktest::AsTask self(100);
    static int runs;
    runs = 0;
    SEM_ID never = semBCreate(SEM_Q_FIFO, SEM_EMPTY);
    int tid = ktest::spawn("tRestart", 50, [never] {
        runs++;
        semTake(never, WAIT_FOREVER);
    });
    EXPECT_EQ(runs, 1);
    EXPECT_EQ(taskRestart(tid), OK);
    EXPECT_EQ(runs, 2);
    EXPECT_EQ(taskIdVerify(tid), OK);
    taskDelete(tid);
}

TEST(Sched, NamesAndPriorities) {
    ktest::AsTask self(100, "tMain");
    EXPECT_EQ(taskNameToId("tMain"), taskIdSelf());
    EXPECT_STREQ(taskName(0), "tMain");
    int p = -1;
    EXPECT_EQ(taskPriorityGet(0, &p), OK);
    EXPECT_EQ(p, 100);
    EXPECT_EQ(taskPrioritySet(0, 256), ERROR);
    EXPECT_EQ(errnoGet(), S_taskLib_ILLEGAL_PRIORITY);
    EXPECT_EQ(taskSpawn("tBad", -1, 0, 1000, PF_FUNC(+[] { return 0; })), ERROR);
}

TEST(Sched, TaskVariablesArePrivate) {
    ktest::AsTask self(100);
    static int shared;
    shared = 1;
    SEM_ID sync = semBCreate(SEM_Q_FIFO, SEM_EMPTY);
    int seen = 0;
    int tid = ktest::spawn("tVar", 50, [&] {
        taskVarAdd(0, &shared);
        shared = 42;
        semTake(sync, WAIT_FOREVER);
        seen = shared;
    });
    EXPECT_EQ(shared, 1);  // our view is untouched
    EXPECT_EQ(taskVarGet(tid, &shared), 42);
    shared = 7;
    semGive(sync);
    EXPECT_EQ(seen, 42);
    EXPECT_EQ(shared, 7);
}

TEST(Sched, SwitchHooksSeeEverySwitch) {
    ktest::AsTask self(100);
    static int switches;
    switches = 0;
    auto hook = +[](WIND_TCB*, WIND_TCB*) { switches++; };
    taskSwitchHookAdd(hook);
    ktest::spawn("tHop", 50, [] {});
    taskSwitchHookDelete(hook);
    EXPECT_GE(switches, 2);  // to the new task and back
}
