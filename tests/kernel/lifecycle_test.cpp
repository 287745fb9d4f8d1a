// Task life cycle under contention: spawn of a child that ends at once,
// deletion and restart of mutex owners, delete hooks against the dying task
// and a second deleter, restart of a delete-safe task with a deleter waiting.
#include <gtest/gtest.h>

#include "pf/sem.h"
#include "pf/status.h"
#include "support/ktest.h"

TEST(Lifecycle, SpawnReturnsTheIdOfAChildThatEndedAtOnce) {
    ktest::AsTask self(100);
    int me = taskIdSelf();
    for (int k = 0; k < 200; k++) {
        int tid = taskSpawn("tShort", 50, 0, 4096, PF_FUNC(+[] { return 0; }));
        ASSERT_NE(tid, 0) << "spawn " << k;
        ASSERT_NE(tid, ERROR);
        ASSERT_NE(tid, me);
        EXPECT_EQ(taskDelete(tid), ERROR);  // already gone; never ourselves
    }
    EXPECT_EQ(taskIdSelf(), me);
}

namespace {

struct OwnerCase {
    const char* what;
    bool restart;  // restart the owner instead of deleting it
};

}  // namespace

// A task that holds an inversion-safe mutex goes away (or starts again): the
// mutex passes to its first waiter, priorities come back, and a task that
// later gets the same record does not own it.
TEST(Lifecycle, MutexesOfADeletedOrRestartedOwnerPassOn) {
    for (OwnerCase c : {OwnerCase{"delete", false}, OwnerCase{"restart", true}}) {
        ktest::AsTask self(100);
        SEM_ID m = semMCreate(SEM_Q_PRIORITY | SEM_INVERSION_SAFE);
        SEM_ID never = semBCreate(SEM_Q_FIFO, SEM_EMPTY);
        int runs = 0;
        int owner = ktest::spawn("tOwner", 120, [&] {
            if (++runs == 1) semTake(m, WAIT_FOREVER);
            semTake(never, WAIT_FOREVER);
        });
        ktest::settle();
        bool got = false;
        int waiter = ktest::spawn("tWaiter", 50, [&] {
            got = semTake(m, WAIT_FOREVER) == OK;
            semTake(never, WAIT_FOREVER);
        });
        int pri = 0;
        taskPriorityGet(owner, &pri);
        EXPECT_EQ(pri, 50) << c.what;  // inherited
        EXPECT_EQ(c.restart ? taskRestart(owner) : taskDelete(owner), OK) << c.what;
        EXPECT_TRUE(got) << c.what;
        if (c.restart) {
            ktest::settle();
            taskPriorityGet(owner, &pri);
            EXPECT_EQ(pri, 120) << c.what;
            EXPECT_EQ(runs, 2) << c.what;
            taskDelete(owner);
        }
        // The waiter owns it now; once it is gone too, a newcomer (likely on
        // the freed record) does not.
        taskDelete(waiter);
        STATUS give = OK;
        ktest::spawn("tNew", 50, [&] { give = semGive(m); });
        EXPECT_EQ(give, ERROR) << c.what;
        EXPECT_EQ(semTake(m, NO_WAIT), OK) << c.what;
        EXPECT_EQ(semGive(m), OK) << c.what;
    }
}

namespace {

SEM_ID hookMutex;
int hookRuns;
int hookVictim;
SEM_ID hookGo;
void givingHook(WIND_TCB* tcb) {
    if ((int)(intptr_t)tcb != hookVictim) return;
    hookRuns++;
    semGive(hookMutex);  // the deleter owns it; the victim waited for it
    semGive(hookGo);     // wakes a second deleter, of higher priority
}

}  // namespace

// While delete hooks run the victim is off every queue: it does not run, a
// mutex given meanwhile does not go to it, and a second deleter waits
// without running the hooks again.
TEST(Lifecycle, DeleteHooksRunOnceAndTheVictimNeverRunsAgain) {
    ktest::AsTask self(100);
    hookMutex = semMCreate(SEM_Q_PRIORITY);
    hookGo = semBCreate(SEM_Q_FIFO, SEM_EMPTY);
    SEM_ID start = semBCreate(SEM_Q_FIFO, SEM_EMPTY);
    hookRuns = 0;
    bool victimRan = false;
    STATUS second = ERROR;
    bool secondDone = false;
    int deleter = ktest::spawn("tDeleter", 120, [&] {
        semTake(hookMutex, WAIT_FOREVER);
        semTake(start, WAIT_FOREVER);
        taskDelete(hookVictim);
    });
    ktest::settle();
    hookVictim = ktest::spawn("tVictim", 110, [&] {
        semTake(hookMutex, WAIT_FOREVER);
        victimRan = true;
    });
    ktest::settle();
    ktest::spawn("tSecond", 60, [&] {
        semTake(hookGo, WAIT_FOREVER);
        second = taskDelete(hookVictim);
        secondDone = true;
    });
    taskDeleteHookAdd(givingHook);
    semGive(start);
    ktest::settle();
    taskDeleteHookDelete(givingHook);
    EXPECT_EQ(hookRuns, 1);
    EXPECT_FALSE(victimRan);
    EXPECT_TRUE(secondDone);
    EXPECT_EQ(second, OK);
    EXPECT_EQ(taskIdVerify(hookVictim), ERROR);
    EXPECT_EQ(taskIdVerify(deleter), ERROR);
    EXPECT_EQ(semTake(hookMutex, NO_WAIT), OK);  // given back in the hook: free
}

namespace {
int selfVictim;
SEM_ID selfGo;
bool selfHookDone;
void preemptedHook(WIND_TCB* tcb) {
    if ((int)(intptr_t)tcb != selfVictim) return;
    semGive(selfGo);  // a task of higher priority runs now
    taskDelay(1);     // and this one waits a tick
    selfHookDone = true;
}
}  // namespace

// A task that deletes itself keeps running its hooks when it is preempted
// or waits in them.
TEST(Lifecycle, SelfDeletionHooksMayBePreemptedAndWait) {
    ktest::AsTask self(100);
    selfGo = semBCreate(SEM_Q_FIFO, SEM_EMPTY);
    selfHookDone = false;
    bool highRan = false;
    ktest::spawn("tHigh", 50, [&] {
        semTake(selfGo, WAIT_FOREVER);
        highRan = true;
    });
    taskDeleteHookAdd(preemptedHook);
    selfVictim = ktest::spawn("tSelfDel", 140, [] {});  // ends at once, when it runs
    for (int k = 0; k < 10 && taskIdVerify(selfVictim) == OK; k++) {
        ktest::settle();
        ktest::step(1);
    }
    EXPECT_EQ(taskIdVerify(selfVictim), ERROR);
    taskDeleteHookDelete(preemptedHook);
    EXPECT_TRUE(highRan);
    EXPECT_TRUE(selfHookDone);
}

// Restart clears delete safety: the task waiting to delete it goes on.
TEST(Lifecycle, RestartOfASafeTaskLetsItsDeleterGoOn) {
    ktest::AsTask self(100);
    SEM_ID never = semBCreate(SEM_Q_FIFO, SEM_EMPTY);
    int runs = 0;
    int safe = ktest::spawn("tSafe", 120, [&] {
        runs++;
        taskSafe();
        semTake(never, WAIT_FOREVER);
    });
    ktest::settle();
    STATUS del = ERROR;
    bool deleted = false;
    ktest::spawn("tDeleter", 110, [&] {
        del = taskDelete(safe);  // waits: the task is safe
        deleted = true;
    });
    ktest::settle();
    EXPECT_FALSE(deleted);
    EXPECT_EQ(taskRestart(safe), OK);
    ktest::settle();
    EXPECT_TRUE(deleted);
    EXPECT_EQ(del, OK);
    EXPECT_EQ(taskIdVerify(safe), ERROR);
    EXPECT_EQ(runs, 1);  // the deleter ran first and took it away
}
