// Ring message queue: overflow and drop counting, wrap, cut messages, the
// one give per burst and its leftover, sends from interrupt level.
#include <gtest/gtest.h>

#include <string.h>

#include <string>

#include "core/mesgQLib.h"
#include "pf/cpu.h"
#include "pf/task.h"
#include "support/ktest.h"

namespace {

// Runs a script on a queue of 8-byte messages: "+x" sends x and expects
// success, "!x" sends x and expects a refusal, "-x" receives and expects x,
// "." receives (no wait) and expects an empty ring.
void runScript(MesgQ* q, const std::string& script) {
    for (size_t k = 0; k < script.size(); k++) {
        char op = script[k];
        if (op == ' ') continue;
        SCOPED_TRACE("step " + std::to_string(k) + " '" + op + "'");
        char msg[8] = {};
        if (op == '+' || op == '!') {
            msg[0] = script[++k];
            EXPECT_EQ(mesgQSend(q, msg, 1, 0, 0), op == '+' ? 0 : -1);
        } else if (op == '-') {
            char want = script[++k];
            ASSERT_EQ(mesgQReceive(q, msg, sizeof msg, 0), 0);
            EXPECT_EQ(msg[0], want);
        } else if (op == '.') {
            EXPECT_EQ(mesgQReceive(q, msg, sizeof msg, 0), -1);
        }
    }
}

TEST(MesgQ, OverflowWrapAndOrder) {
    ktest::AsTask self(100);
    const struct {
        const char* name;
        int max;
        const char* script;
        UINT32 failures;
    } cases[] = {
        {"queue of one refuses the second send", 1, "+a !b -a .", 1},
        {"max messages come back in order", 3, "+a +b +c -a -b -c .", 0},
        {"full ring drops the new message", 3, "+a +b +c !d !e -a -b -c .", 2},
        {"wrap after a partial drain", 3, "+a +b -a +c +d !e -b -c -d . +f -f", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        MesgQ* q = mesgQCreate(c.max, 8, 0);
        ASSERT_NE(q, nullptr);
        runScript(q, c.script);
        MesgQInfo info;
        ASSERT_EQ(mesgQInfoGet(q, &info), 0);
        EXPECT_EQ(info.count, 0);
        EXPECT_EQ(info.max, (UINT32)c.max);
        EXPECT_EQ(info.size, 8u);
        EXPECT_EQ(info.sendFailures, c.failures);
        EXPECT_EQ(info.reserved[0] | info.reserved[1], 0u);
        EXPECT_EQ(mesgQDelete(q), 0);
    }
}

TEST(MesgQ, PointersWrapBackToBase) {
    ktest::AsTask self(100);
    MesgQ* q = mesgQCreate(4, 16, 0);
    char buf[16] = {};
    for (int k = 0; k < 4; k++) ASSERT_EQ(mesgQSend(q, buf, 16, 0, 0), 0);
    EXPECT_EQ(q->write, q->base);
    for (int k = 0; k < 4; k++) ASSERT_EQ(mesgQReceive(q, buf, 16, 0), 0);
    EXPECT_EQ(q->read, q->base);
    EXPECT_EQ(q->last, q->base + 3 * 16);
    mesgQDelete(q);
}

TEST(MesgQ, MessagesAreCutToSizeAndShortOnesLeaveTheSlot) {
    ktest::AsTask self(100);
    MesgQ* q = mesgQCreate(1, 64, 0);
    char big[100];
    for (int k = 0; k < 100; k++) big[k] = (char)k;
    ASSERT_EQ(mesgQSend(q, big, 100, 0, 0), 0);
    char out[100];
    memset(out, 0x55, sizeof out);
    ASSERT_EQ(mesgQReceive(q, out, 100, 0), 0);
    EXPECT_EQ(memcmp(out, big, 64), 0);
    EXPECT_EQ((UINT8)out[64], 0x55);
    // The same slot again with two bytes: the rest of it is as it was.
    ASSERT_EQ(mesgQSend(q, "xy", 2, 0, 0), 0);
    ASSERT_EQ(mesgQReceive(q, out, 64, 0), 0);
    EXPECT_EQ(out[0], 'x');
    EXPECT_EQ(out[2], big[2]);
    mesgQDelete(q);
}

TEST(MesgQ, RefusedArguments) {
    ktest::AsTask self(100);
    EXPECT_EQ(mesgQCreate(10, 64, 1), nullptr);
    EXPECT_EQ(mesgQSend(nullptr, "x", 1, 0, 0), -1);
    EXPECT_EQ(mesgQDelete(nullptr), -1);
    MesgQ* q = mesgQCreate(2, 8, 0);
    EXPECT_EQ(mesgQSend(q, "x", 1, 5, 1), -1);
    EXPECT_EQ(mesgQSend(q, "x", 1, 5, 0), 0);
    EXPECT_EQ(mesgQNumMsgs(q), 1);
    mesgQDelete(q);
}

TEST(MesgQ, OneGivePerBurstLeavesAGiveOver) {
    ktest::AsTask self(100);
    MesgQ* q = mesgQCreate(4, 8, 0);
    char buf[8];
    EXPECT_EQ(mesgQReceive(q, buf, 8, 0), -1);  // empty, no wait
    ASSERT_EQ(mesgQSend(q, "a", 1, 0, 0), 0);
    ASSERT_EQ(mesgQReceive(q, buf, 8, -1), 0);
    // The give of that burst is still there: the next wait ends at once.
    EXPECT_EQ(mesgQReceive(q, buf, 8, -1), -1);
    // The one after that really waits, until a send wakes it.
    int got = 0;
    ktest::spawn("tReader", 50, [&] {
        char b[8];
        if (mesgQReceive(q, b, 8, -1) == 0) got = b[0];
    });
    ktest::settle();
    EXPECT_EQ(got, 0);
    ASSERT_EQ(mesgQSend(q, "z", 1, 0, 0), 0);
    ktest::settle();
    EXPECT_EQ(got, 'z');
    mesgQDelete(q);
}

TEST(MesgQ, TimedReceiveGivesUpOnAnEmptyRing) {
    ktest::AsTask self(100);
    MesgQ* q = mesgQCreate(2, 8, 0);
    int result = 1;
    bool done = false;
    ktest::spawn("tReader", 50, [&] {
        char b[8];
        result = mesgQReceive(q, b, 8, 3);
        done = true;
    });
    ktest::settle();
    EXPECT_FALSE(done);
    ktest::step(3);
    ktest::settle();
    EXPECT_TRUE(done);
    EXPECT_EQ(result, -1);
    mesgQDelete(q);
}

MesgQ* isrQueue = nullptr;
int isrSends = 0;
void isrSender(int, void*) {
    cpuIrqSet(CPU_IRQ_EXT, 0);
    char m[8] = {'i'};
    for (int k = 0; k < 3; k++)
        if (mesgQSend(isrQueue, m, 1, 0, 0) == 0) isrSends++;
}

TEST(MesgQ, InterruptLevelSendWakesTheReader) {
    ktest::AsTask self(100);
    isrQueue = mesgQCreate(2, 8, 0);
    isrSends = 0;
    CpuVecHandler prev = cpuVecHandlerSet(_EXC_OFF_INTR, isrSender);
    int got = 0;
    ktest::spawn("tReader", 50, [&] {
        char b[8];
        while (mesgQReceive(isrQueue, b, 8, -1) != 0) {
        }
        got = b[0];
    });
    ktest::settle();
    cpuIrqSet(CPU_IRQ_EXT, 1);
    cpuPreemptPoint();
    ktest::settle();
    EXPECT_EQ(got, 'i');
    EXPECT_EQ(isrSends, 2);  // the third found the ring full
    MesgQInfo info;
    mesgQInfoGet(isrQueue, &info);
    EXPECT_EQ(info.sendFailures, 1u);
    cpuVecHandlerSet(_EXC_OFF_INTR, prev);
    mesgQDelete(isrQueue);
}

}  // namespace
