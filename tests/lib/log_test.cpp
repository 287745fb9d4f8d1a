// The logging library: messages from tasks and from interrupt level reach
// every log descriptor headed by their sender; a full queue loses messages
// without blocking and the loss is reported.
#include <gtest/gtest.h>

#include <string>

#include "pf/cpu.h"
#include "pf/intr.h"
#include "pf/log.h"
#include "pf/task.h"
#include "pf/tick.h"
#include "shell/iocapture.h"
#include "support/ktest.h"

namespace {

int isrResult;
void isrLogs(int, void*) {
    cpuIrqSet(CPU_IRQ_EXT, 0);
    isrResult = logMsg("disk %d failed at %s\n", 3, (int)(intptr_t)"block 7");
}

class Log : public ::testing::Test {
   protected:
    ktest::AsTask self{100, "tLogUser"};
    iotest::HostDir dir;
    int fd = -1;
    void SetUp() override {
        fd = dir.open("log", O_WRONLY | O_CREAT | O_TRUNC);
        ASSERT_EQ(OK, logInit(fd, 4));
    }
    std::string log() {
        ktest::settle();
        return dir.get("log");
    }
};

TEST_F(Log, SenderHeadsEachLine) {
    EXPECT_GT(logMsg("value %d of %s\n", 42, (int)(intptr_t)"x"), 0);
    char want[96];
    snprintf(want, sizeof want, "0x%x (tLogUser): value 42 of x\n", (unsigned)taskIdSelf());
    EXPECT_EQ(want, log());

    cpuVecHandlerSet(_EXC_OFF_INTR, isrLogs);
    cpuIrqSet(CPU_IRQ_EXT, 1);
    tickGet();  // a preemption point: the interrupt is taken here
    EXPECT_GT(isrResult, 0);
    EXPECT_EQ(std::string(want) + "interrupt: disk 3 failed at block 7\n", log());
    EXPECT_EQ(OK, taskIdVerify(taskNameToId("tLogTask")));
    EXPECT_EQ(ERROR, logInit(fd, 4));
}

TEST_F(Log, FullQueueLosesAndReports) {
    // The log task (priority 0) would run at once; hold it off. It takes
    // the first message itself, the queue holds four more.
    taskLock();
    int queued = 0;
    for (int k = 0; k < 7; k++)
        if (logMsg("m%d\n", k) != EOF) queued++;
    taskUnlock();
    EXPECT_EQ(5, queued);
    std::string text = log();
    EXPECT_NE(std::string::npos, text.find(": m4\nlogTask: 2 log messages lost.\n")) << text;
    EXPECT_EQ(std::string::npos, text.find("m5"));
}

TEST_F(Log, MoreDescriptors) {
    int fd2 = dir.open("log2", O_WRONLY | O_CREAT | O_TRUNC);
    ASSERT_EQ(OK, logFdAdd(fd2));
    logMsg("both\n");
    ktest::settle();
    EXPECT_NE(std::string::npos, dir.get("log2").find(": both\n"));
    EXPECT_EQ(OK, logFdDelete(fd2));
    EXPECT_EQ(ERROR, logFdDelete(fd2));
    logMsg("one\n");
    ktest::settle();
    EXPECT_EQ(std::string::npos, dir.get("log2").find("one"));
    EXPECT_NE(std::string::npos, log().find(": one\n"));
}

}  // namespace
