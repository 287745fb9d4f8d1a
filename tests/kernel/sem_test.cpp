// Semaphores: time-outs in ticks and their errors, counting, flush, delete,
// mutex recursion and ownership, delete safety, priority inheritance.
#include <gtest/gtest.h>

#include "pf/msgq.h"
#include "pf/sem.h"
#include "pf/status.h"
#include "pf/tick.h"
#include "support/ktest.h"

TEST(Sem, TakeErrors) {
    ktest::AsTask self(100);
    SEM_ID b = semBCreate(SEM_Q_FIFO, SEM_EMPTY);
    static int notASemaphore[16];
    struct Case {
        SEM_ID sem;
        int timeout;
        int err;
    } cases[] = {
        {b, NO_WAIT, S_objLib_OBJ_UNAVAILABLE},
        {nullptr, NO_WAIT, S_objLib_OBJ_ID_ERROR},
        {reinterpret_cast<SEM_ID>(notASemaphore), 5, S_objLib_OBJ_ID_ERROR},
    };
    for (const Case& c : cases) {
        errnoSet(0);
        EXPECT_EQ(semTake(c.sem, c.timeout), ERROR);
        EXPECT_EQ(errnoGet(), c.err);
    }
    // A deleted semaphore's id is refused.
    SEM_ID gone = semBCreate(SEM_Q_FIFO, SEM_FULL);
    semDelete(gone);
    EXPECT_EQ(semGive(gone), ERROR);
    EXPECT_EQ(errnoGet(), S_objLib_OBJ_ID_ERROR);
    EXPECT_EQ(semMCreate(SEM_Q_FIFO | SEM_INVERSION_SAFE), nullptr);  // needs priority queuing
    EXPECT_EQ(errnoGet(), S_semLib_INVALID_OPTION);
}

TEST(Sem, TimeoutCountsTicks) {
    ktest::AsTask self(100);
    SEM_ID b = semBCreate(SEM_Q_FIFO, SEM_EMPTY);
    STATUS result = 12345;
    int err = 0;
    ULONG start = tickGet(), end = 0;
    ktest::spawn("tWait", 50, [&] {
        result = semTake(b, 5);
        err = errnoGet();
        end = tickGet();
    });
    ktest::step(4);
    EXPECT_EQ(result, 12345);  // still waiting after 4 ticks
    ktest::step(1);
    EXPECT_EQ(result, ERROR);
    EXPECT_EQ(err, S_objLib_OBJ_TIMEOUT);
    EXPECT_EQ(end - start, 5u);
}

TEST(Sem, GiveBeforeTimeoutAndDeleteWhilePending) {
    ktest::AsTask self(100);
    SEM_ID b = semBCreate(SEM_Q_PRIORITY, SEM_EMPTY);
    STATUS r1 = 1, r2 = 1;
    int e2 = 0;
    ktest::spawn("tOne", 50, [&] { r1 = semTake(b, 100); });
    semGive(b);
    EXPECT_EQ(r1, OK);
    ktest::spawn("tTwo", 50, [&] {
        r2 = semTake(b, WAIT_FOREVER);
        e2 = errnoGet();
    });
    semDelete(b);
    EXPECT_EQ(r2, ERROR);
    EXPECT_EQ(e2, S_objLib_OBJ_DELETED);
}

TEST(Sem, CountingAndFlush) {
    ktest::AsTask self(100);
    SEM_ID c = semCCreate(SEM_Q_FIFO, 2);
    EXPECT_EQ(semTake(c, NO_WAIT), OK);
    EXPECT_EQ(semTake(c, NO_WAIT), OK);
    EXPECT_EQ(semTake(c, NO_WAIT), ERROR);
    semGive(c);
    semGive(c);
    semGive(c);
    int got = 0;
    for (int k = 0; k < 4; k++) got += semTake(c, NO_WAIT) == OK;
    EXPECT_EQ(got, 3);

    SEM_ID b = semBCreate(SEM_Q_FIFO, SEM_EMPTY);
    int woke = 0;
    for (int k = 0; k < 3; k++) ktest::spawn("tFlush", 50, [&] { woke += semTake(b, WAIT_FOREVER) == OK; });
    semFlush(b);
    EXPECT_EQ(woke, 3);
    EXPECT_EQ(semTake(b, NO_WAIT), ERROR);  // a flush leaves it empty
}

TEST(Sem, PriorityQueueOrder) {
    ktest::AsTask self(10);
    SEM_ID b = semBCreate(SEM_Q_PRIORITY, SEM_EMPTY);
    std::string order;
    for (int pri : {80, 40, 60, 40})
        ktest::spawn("tQ", pri, [&, pri] {
            semTake(b, WAIT_FOREVER);
            order += std::to_string(pri) + " ";
        });
    ktest::settle();
    for (int k = 0; k < 4; k++) semGive(b);
    ktest::settle();
    EXPECT_EQ(order, "40 40 60 80 ");
}

TEST(Sem, MutexRecursionAndOwnership) {
    ktest::AsTask self(100);
    SEM_ID m = semMCreate(SEM_Q_PRIORITY);
    EXPECT_EQ(semTake(m, NO_WAIT), OK);
    EXPECT_EQ(semTake(m, NO_WAIT), OK);  // recursive
    STATUS other = 1;
    int err = 0;
    ktest::spawn("tOther", 50, [&] {
        other = semGive(m);  // not the owner
        err = errnoGet();
        semTake(m, WAIT_FOREVER);
    });
    EXPECT_EQ(other, ERROR);
    EXPECT_EQ(err, S_semLib_INVALID_OPERATION);
    semGive(m);  // one level left: the waiter still waits
    int waiter[4], n = semInfo(m, waiter, 4);
    EXPECT_EQ(n, 1);
    semGive(m);  // now it passes to the waiter
    EXPECT_EQ(semInfo(m, waiter, 4), 0);
    EXPECT_EQ(semTake(m, NO_WAIT), OK);  // tOther took it and ended: it came back
}

TEST(Sem, DeleteSafeMutexDefersDeletion) {
    ktest::AsTask self(100);
    SEM_ID m = semMCreate(SEM_Q_PRIORITY | SEM_DELETE_SAFE);
    SEM_ID hold = semBCreate(SEM_Q_FIFO, SEM_EMPTY);
    bool released = false;
    int tid = ktest::spawn("tSafe", 120, [&] {
        semTake(m, WAIT_FOREVER);
        semTake(hold, WAIT_FOREVER);
        released = true;
        semGive(m);  // becomes deletable here
        semTake(hold, WAIT_FOREVER);
    });
    ktest::settle();
    bool deleted = false;
    ktest::spawn("tKiller", 110, [&] { deleted = taskDelete(tid) == OK; });
    EXPECT_FALSE(deleted);  // the killer waits for the mutex to be given
    semGive(hold);
    ktest::settle();
    EXPECT_TRUE(released);
    EXPECT_TRUE(deleted);
    EXPECT_EQ(taskIdVerify(tid), ERROR);
}

TEST(Sem, InversionSafeMutexLendsPriority) {
    ktest::AsTask self(10);
    SEM_ID m = semMCreate(SEM_Q_PRIORITY | SEM_INVERSION_SAFE);
    SEM_ID go = semBCreate(SEM_Q_FIFO, SEM_EMPTY);
    int lowPriWhileHeld = -1, lowPriAfter = -1;
    int low = ktest::spawn("tLow", 200, [&] {
        semTake(m, WAIT_FOREVER);
        semTake(go, WAIT_FOREVER);
        taskPriorityGet(0, &lowPriWhileHeld);
        semGive(m);
        taskPriorityGet(0, &lowPriAfter);
    });
    ktest::settle();  // tLow holds the mutex and waits on go
    ktest::spawn("tHigh", 20, [&] { semTake(m, WAIT_FOREVER); semGive(m); });
    ktest::settle();  // tHigh pends on the mutex
    int p = 0;
    taskPriorityGet(low, &p);
    EXPECT_EQ(p, 20);
    semGive(go);
    ktest::settle();
    EXPECT_EQ(lowPriWhileHeld, 20);
    EXPECT_EQ(lowPriAfter, 200);
}

TEST(Sem, ArbitraryValuesAreRefusedAsIds) {
    ktest::AsTask self(100);
    for (intptr_t bad : {intptr_t(-1), intptr_t(4), intptr_t(0x12345678)}) {
        EXPECT_EQ(semGive(reinterpret_cast<SEM_ID>(bad)), ERROR);
        EXPECT_EQ(errnoGet(), S_objLib_OBJ_ID_ERROR);
        EXPECT_EQ(taskIdVerify((int)bad), ERROR);
        EXPECT_EQ(msgQNumMsgs(reinterpret_cast<MSG_Q_ID>(bad)), ERROR);
    }
}
