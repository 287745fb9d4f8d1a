// Exception vectors and reports: the stubs in the vector table and their
// handler words, the report at task level (the task suspended, the shell
// restarted) and at interrupt level (panic and reboot), breakpoints, host
// faults, the polled console limits.
#include <gtest/gtest.h>

#include <csignal>
#include <string>

#include "board/excArchLib.h"
#include "board/sysLib.h"
#include "board/uprintf.h"
#include "boardFixture.h"
#include "hw/uic.h"
#include "pf/cpu.h"
#include "pf/intr.h"
#include "pf/kernel.h"
#include "pf/sem.h"
#include "platform/bsp/excCore.h"
#include "support/ktest.h"

extern "C" char etext[];

namespace {

int resets = 0;
int resetType = -1;
void recordReset(int t) {
    resets++;
    resetType = t;
}

int otherHandled = 0;
void otherHandler(ESFPPC*) { otherHandled++; }

void vectorsUp() {
    boardtest::up();
    ASSERT_EQ(excVecInit(), 0);
    kernelResetHandlerSet(recordReset);
    boardtest::console();
}

}  // namespace

TEST(ExcArchLib, VectorTableHandlersAndNames) {
    ktest::AsTask self;
    vectorsUp();
    EXPECT_EQ(excVecGet((VOIDFUNCPTR*)0x300), (VOIDFUNCPTR)excExcHandle);
    EXPECT_EQ(excVecGet((VOIDFUNCPTR*)0x1000), (VOIDFUNCPTR)excIntHandle);  // through the branch at 0x1000
    EXPECT_STREQ(excVecStr(0x1100), "Data TLB Miss");
    EXPECT_STREQ(excVecStr(0x900), "Unknown Vector");
    excVecSet((VOIDFUNCPTR*)0x600, (VOIDFUNCPTR)otherHandler);
    EXPECT_EQ(excVecGet((VOIDFUNCPTR*)0x600), (VOIDFUNCPTR)otherHandler);
    excInject(0x600, 0, 0);
    EXPECT_EQ(otherHandled, 1);
    // Every routine of the image is within reach, however large its text;
    // one outside the image cannot be patched in.
    VOIDFUNCPTR last = (VOIDFUNCPTR)(void*)(etext - 1);
    excVecSet((VOIDFUNCPTR*)0x600, last);
    EXPECT_EQ(excVecGet((VOIDFUNCPTR*)0x600), last);
    EXPECT_NE(excConnect((VOIDFUNCPTR*)0x700, (VOIDFUNCPTR)0xC0000000), 0);
}

TEST(ExcArchLib, TaskLevelFaultReportsAndSuspends) {
    ktest::AsTask self;
    vectorsUp();
    int tid = ktest::spawn("tFaulty", 50, [] { excInject(0x1100, 0x12345678, 0); });
    taskDelay(0);
    std::string out = boardtest::console();
    EXPECT_NE(out.find("\n\r##### E X C E P T I O N #####\n\r"), std::string::npos) << out;
    EXPECT_NE(out.find("Data TLB Miss at "), std::string::npos);
    EXPECT_NE(out.find("    dear 0x12345678"), std::string::npos);
    EXPECT_NE(out.find("  Stack Trace:"), std::string::npos);
    EXPECT_NE(out.find("  GP Regs:"), std::string::npos);
    EXPECT_TRUE(taskIsSuspended(tid));
    EXPECT_EQ(resets, 0);
    EXPECT_EQ(taskIdDefault(0), tid);
}

TEST(ExcArchLib, FaultInTheShellRestartsIt) {
    ktest::AsTask self;
    vectorsUp();
    static int runs = 0;
    ktest::spawn("tShell", 50, [] {
        if (++runs == 1) excInject(0x1100, 0, 0);
        taskSuspend(0);
    });
    taskDelay(0);
    std::string out = boardtest::console();
    EXPECT_NE(out.find("\n\rRestarting Shell...\n\r"), std::string::npos) << out;
    EXPECT_EQ(runs, 2);
}

namespace {
void faultingIsr(int) {
    hwUicInput(4, 0);
    excInject(0x300, 0x10, 0);
}
}  // namespace

TEST(ExcArchLib, InterruptLevelFaultPanicsAndReboots) {
    ktest::AsTask self;
    vectorsUp();
    sysHwSkipPci = 1;
    sysHwInit();
    intConnect(INUM_TO_IVEC(4), (VOIDFUNCPTR)faultingIsr, 0);
    intEnable(4);
    boardtest::console();
    hwUicInput(4, 1);
    cpuPreemptPoint();
    std::string out = boardtest::console();
    size_t first = out.find("Data Storage Int at ");
    ASSERT_NE(first, std::string::npos) << out;
    size_t panic = out.find("##### E X C E P T I O N   P A N I C #####");
    ASSERT_NE(panic, std::string::npos);
    EXPECT_NE(out.find("Data Storage Int at ", panic), std::string::npos);
    EXPECT_EQ(resets, 1);
    EXPECT_EQ(resetType, 0);
}

TEST(ExcArchLib, BreakpointWithoutTrapRoutineReturns) {
    ktest::AsTask self;
    vectorsUp();
    static const UINT32 trapWord = EXC_TRAP_INSTR;
    ESFPPC f{};
    f.vecOff = 0x700;
    f.regSet.pc = (UINT32)(uintptr_t)&trapWord;
    excExcHandle(&f);  // returns: nothing is suspended
    EXPECT_NE(boardtest::console().find("Program at "), std::string::npos);
}

TEST(ExcArchLib, HostFaultBecomesDataStorageException) {
#ifdef BF_SANITIZE
    GTEST_SKIP() << "the sanitizer owns SIGSEGV";
#endif
    ktest::AsTask self;
    vectorsUp();
    int tid = ktest::spawn("tWild", 50, [] {
        static volatile uintptr_t wild = 0x10;
        *(volatile int*)wild = 1;
    });
    taskDelay(0);
    std::string out = boardtest::console();
    EXPECT_NE(out.find("Data Storage Int at "), std::string::npos) << out;
    EXPECT_NE(out.find("    dear 0x00000010"), std::string::npos);
    EXPECT_TRUE(taskIsSuspended(tid));
}

namespace {
__attribute__((noinline)) void wildWrite() {
    static volatile uintptr_t wild = 0x10;
    *(volatile int*)wild = 1;
}
}  // namespace

TEST(ExcArchLib, EveryHostFaultInTheShellIsHandledLikeTheFirst) {
#ifdef BF_SANITIZE
    GTEST_SKIP() << "the sanitizer owns SIGSEGV";
#endif
    ktest::AsTask self;
    vectorsUp();
    static int runs = 0;
    ktest::spawn("tShell", 50, [] {
        if (++runs <= 3) wildWrite();
        taskSuspend(0);
    });
    taskDelay(0);
    std::string out = boardtest::console();
    EXPECT_EQ(runs, 4) << out;
    size_t restarts = 0;
    for (size_t at = 0; (at = out.find("Restarting Shell...", at)) != std::string::npos; at++) restarts++;
    EXPECT_EQ(restarts, 3u) << out;
}

TEST(ExcArchLib, AWildCallIsTracedAndAFaultInTheReportEndsOnlyTheReport) {
#ifdef BF_SANITIZE
    GTEST_SKIP() << "the sanitizer owns SIGSEGV";
#endif
    ktest::AsTask self;
    vectorsUp();
    // A call through a pointer to nowhere: the trace names that place and
    // stops there; the task is suspended.
    int tid = ktest::spawn("tWildCall", 50, [] {
        static void (*volatile wild)() = (void (*)())0x10;
        wild();
    });
    taskDelay(0);
    std::string out = boardtest::console();
    EXPECT_NE(out.find("  Stack Trace:\n\r      10 (Abs )"), std::string::npos) << out;
    EXPECT_TRUE(taskIsSuspended(tid));
    // A hook of the report that faults: that report ends, the task goes.
    excHookAdd([](int, int, ESFPPC*) { wildWrite(); });
    tid = ktest::spawn("tTwice", 50, [] { wildWrite(); });
    taskDelay(0);
    out = boardtest::console();
    excHookAdd(nullptr);
    EXPECT_NE(out.find("fault in the exception path: report ended"), std::string::npos) << out;
    EXPECT_NE(taskIdVerify(tid), OK);
}

namespace {
volatile int bottomless = 1 << 30;
__attribute__((noinline)) int deeper(int n) {
    volatile char pad[1024];
    pad[0] = (char)n;
    if (n >= bottomless) return pad[0];
    return deeper(n + 1) + pad[0];
}
}  // namespace

// A task that runs off its stack's end faults on the guard page below it:
// the report is the task's own (it is the task suspended and the default
// task afterwards), and another task's stack is untouched.
TEST(ExcArchLib, ATaskRunningOffItsStackIsReportedAsItsOwnFault) {
#ifdef BF_SANITIZE
    GTEST_SKIP() << "the sanitizer owns SIGSEGV";
#endif
    ktest::AsTask self;
    vectorsUp();
    static SEM_ID go = semBCreate(SEM_Q_FIFO, SEM_EMPTY);
    static volatile bool intact = false;
    ktest::spawn("tNeighbour", 60, [] {
        volatile unsigned canary[64];
        for (unsigned k = 0; k < 64; k++) canary[k] = 0xC0DE0000u + k;
        semTake(go, WAIT_FOREVER);
        bool ok = true;
        for (unsigned k = 0; k < 64; k++) ok = ok && canary[k] == 0xC0DE0000u + k;
        intact = ok;
    });
    int tid = ktest::spawn("tDeep", 50, [] { deeper(0); });
    taskDelay(0);
    std::string out = boardtest::console();
    EXPECT_NE(out.find("Data Storage Int at "), std::string::npos) << out;
    EXPECT_TRUE(taskIsSuspended(tid)) << out;
    EXPECT_EQ(taskIdDefault(0), tid);
    semGive(go);  // the neighbour, of higher priority, runs at once
    EXPECT_TRUE(intact);
}

TEST(ExcArchLib, PolledConsoleLimits) {
    ktest::AsTask self;
    boardtest::up();
    boardtest::console();
    std::string text(300, 'a');
    uprintf("%s", text.c_str());
    EXPECT_EQ(boardtest::console(), std::string(258, 'a'));
    uputs("one\n");
    EXPECT_EQ(boardtest::console(), "one\n\r");
    panicPrint("gone");
    EXPECT_EQ(boardtest::console(), "===== P A N I C =====\n\rgone\n\r");
}
