// Message queues: order with urgent messages, full and empty time-outs,
// direct hand-over to a waiting receiver, delete waking its waiters.
#include <gtest/gtest.h>

#include <cstring>

#include "pf/msgq.h"
#include "pf/status.h"
#include "support/ktest.h"

TEST(MsgQ, OrderAndUrgent) {
    ktest::AsTask self(100);
    MSG_Q_ID q = msgQCreate(4, 8, MSG_Q_FIFO);
    msgQSend(q, "one", 4, NO_WAIT, MSG_PRI_NORMAL);
    msgQSend(q, "two", 4, NO_WAIT, MSG_PRI_NORMAL);
    msgQSend(q, "now", 4, NO_WAIT, MSG_PRI_URGENT);
    EXPECT_EQ(msgQNumMsgs(q), 3);
    const char* want[] = {"now", "one", "two"};
    for (const char* w : want) {
        char buf[8] = {};
        EXPECT_EQ(msgQReceive(q, buf, sizeof buf, NO_WAIT), 4);
        EXPECT_STREQ(buf, w);
    }
    char small[2];
    msgQSend(q, "long", 5, NO_WAIT, MSG_PRI_NORMAL);
    EXPECT_EQ(msgQReceive(q, small, 2, NO_WAIT), 2);  // cut to the buffer
    EXPECT_EQ(msgQSend(q, "123456789", 9, NO_WAIT, MSG_PRI_NORMAL), ERROR);
    EXPECT_EQ(errnoGet(), S_msgQLib_INVALID_MSG_LENGTH);
}

TEST(MsgQ, TimeoutsWhenFullAndEmpty) {
    ktest::AsTask self(100);
    MSG_Q_ID q = msgQCreate(1, 4, MSG_Q_FIFO);
    char buf[4];
    EXPECT_EQ(msgQReceive(q, buf, 4, NO_WAIT), ERROR);
    EXPECT_EQ(errnoGet(), S_objLib_OBJ_UNAVAILABLE);
    int rr = 0, re = 0;
    ktest::spawn("tRecv", 50, [&] {
        rr = msgQReceive(q, buf, 4, 3);
        re = errnoGet();
    });
    ktest::step(3);
    EXPECT_EQ(rr, ERROR);
    EXPECT_EQ(re, S_objLib_OBJ_TIMEOUT);

    EXPECT_EQ(msgQSend(q, "a", 1, NO_WAIT, MSG_PRI_NORMAL), OK);
    int sr = 0, se = 0;
    ktest::spawn("tSend", 50, [&] {
        sr = msgQSend(q, "b", 1, 2, MSG_PRI_NORMAL);
        se = errnoGet();
    });
    ktest::step(2);
    EXPECT_EQ(sr, ERROR);
    EXPECT_EQ(se, S_objLib_OBJ_TIMEOUT);
}

TEST(MsgQ, BlockedSenderKeepsOrder) {
    ktest::AsTask self(100);
    MSG_Q_ID q = msgQCreate(1, 4, MSG_Q_FIFO);
    msgQSend(q, "1", 2, NO_WAIT, MSG_PRI_NORMAL);
    ktest::spawn("tSend", 50, [&] { msgQSend(q, "2", 2, WAIT_FOREVER, MSG_PRI_NORMAL); });
    char buf[4];
    msgQReceive(q, buf, 4, NO_WAIT);
    EXPECT_STREQ(buf, "1");
    EXPECT_EQ(msgQNumMsgs(q), 1);  // the waiting sender's message moved in
    msgQReceive(q, buf, 4, NO_WAIT);
    EXPECT_STREQ(buf, "2");
}

TEST(MsgQ, DeleteWakesReceivers) {
    ktest::AsTask self(100);
    MSG_Q_ID q = msgQCreate(2, 4, MSG_Q_PRIORITY);
    int results[2] = {0, 0}, errs[2] = {0, 0};
    for (int k = 0; k < 2; k++)
        ktest::spawn("tRecv", 50, [&, k] {
            char b[4];
            results[k] = msgQReceive(q, b, 4, WAIT_FOREVER);
            errs[k] = errnoGet();
        });
    msgQDelete(q);
    for (int k = 0; k < 2; k++) {
        EXPECT_EQ(results[k], ERROR);
        EXPECT_EQ(errs[k], S_objLib_OBJ_DELETED);
    }
}
