// The ECC handler on the board's interrupt: events for correctable errors,
// the panic (in "tEccTimer", never at interrupt level) for too many errors
// in an hour or an uncorrectable one, the counter file across restarts, the
// health events; and the watchdog's arming.
#include <gtest/gtest.h>

#include <string.h>

#include <atomic>
#include <string>
#include <vector>

#include "board.h"
#include "board/bnx.h"
#include "board/eccErrHndlr.h"
#include "board/nvram.h"
#include "board/watchdog.h"
#include "core/byteOrder.h"
#include "core/cnf.h"
#include "core/csSrvc.h"
#include "fixture.h"
#include "hw/bus.h"
#include "hw/core_regs.h"
#include "hw/core_timers.h"
#include "hw/dcr_units.h"
#include "hw/spr.h"
#include "pf/bootlib.h"
#include "pf/cpu.h"
#include "pf/hwio.h"
#include "pf/intr.h"
#include "pf/task.h"

extern "C" int runningMfgTest;

namespace {

struct Reset {
    bool atInterruptLevel;
    std::string task;
};
std::vector<Reset> resets;

void onReset(int) { resets.push_back({intContext() != 0, taskName(taskIdSelf()) ? taskName(taskIdSelf()) : ""}); }

// The board is built before the test becomes a task: building it clears RAM.
struct BoardFirst {
    BoardFirst() { startup::boardUp(); }
};

class Ecc : public BoardFirst, public startup::EventTest {
   protected:
    void SetUp() override {
        EventTest::SetUp();
        sysHwInit();
        resets.clear();
        kernelResetHandlerSet(onReset);
        nvfsInitFlag = 1;
        strcpy((char*)hwLowAddr(0x4200), "korEmac(0,0)host:vxWorks e=192.168.1.200");
        startEvents({8, 13});
    }
    void inject(UINT32 status, UINT32 address) {
        hwSdramEccInject(status, address);
        deliver();
    }
    // Steps until n resets have happened (or the ticks run out).
    void stepUntilResets(size_t n, int maxTicks = 600) {
        for (int k = 0; k < maxTicks && resets.size() < n; k++) ktest::step(1);
    }
    UINT32 counterFile() {
        std::string f = get("nvfs/log/eccErrCnt");
        return f.size() == 4 ? bfGetBe32(f.data()) : 0xFFFFFFFF;
    }
};

TEST_F(Ecc, TenthErrorIsSilentAndTheEleventhPanicsInTheTask) {
    ASSERT_EQ(eccErrInit(), 0);
    startup::console();
    for (UINT32 k = 1; k <= 9; k++) {
        inject(ECC_STATUS_CE, 0x1000 * k);
        ASSERT_EQ(seen().size(), k);
        EXPECT_EQ(seen().back().code, 69);
        EXPECT_EQ(seen().back().words[0], 0x1000 * k);
        EXPECT_EQ(seen().back().words[1], 0u);
        EXPECT_EQ(seen().back().words[2], k);
    }
    EXPECT_EQ(counterFile(), 9u);
    inject(ECC_STATUS_CE, 0xA000);
    EXPECT_EQ(seen().size(), 9u);
    EXPECT_TRUE(resets.empty());
    EXPECT_EQ(counterFile(), 10u);

    inject(ECC_STATUS_CE, 0xB000);
    stepUntilResets(2);
    ASSERT_EQ(resets.size(), 2u);  // the panic's, then the one after it returned
    for (const Reset& r : resets) {
        EXPECT_FALSE(r.atInterruptLevel);
        EXPECT_EQ(r.task, "tEccTimer");
    }
    std::string out = startup::console();
    EXPECT_NE(out.find("Too many ECC Errors in an hour or less!"), std::string::npos) << out;
    EXPECT_NE(out.find("TOO MANY ECC ERRORS IN AN HOUR OR LESS!"), std::string::npos) << out;
    EXPECT_EQ(counterFile(), 11u);
    BOOT_PARAMS bp;
    bootStringToStruct((char*)hwLowAddr(0x4200), &bp);
    EXPECT_TRUE(bp.flags & SYSFLG_NO_AUTOBOOT);
    EXPECT_EQ(eccErrHourly, 11u);
}

TEST_F(Ecc, UncorrectableErrorPanicsWithItsAddressWhateverTheCounts) {
    ASSERT_EQ(eccErrInit(), 0);
    startup::console();
    inject(ECC_STATUS_UE, 0x00123450);
    stepUntilResets(1);
    ASSERT_GE(resets.size(), 1u);
    EXPECT_FALSE(resets[0].atInterruptLevel);
    std::string out = startup::console();
    EXPECT_NE(out.find("Uncorrectable ECC Memory Error at 0x00123450"), std::string::npos) << out;
    EXPECT_TRUE(seen().empty());
}

TEST_F(Ecc, CountContinuesFromTheCounterFileAndFeedsTheHealthCheck) {
    std::string seven("\0\0\0\7", 4);
    put("nvfs/log/eccErrCnt", seven);
    ASSERT_EQ(eccErrInit(), 0);
    EXPECT_EQ(eccErrTotal, 7u);
    inject(ECC_STATUS_CE, 0x2000);
    EXPECT_EQ(counterFile(), 8u);
    std::string shown = startup::printed([] { showEccErrs(); });
    EXPECT_NE(shown.find("There have been 8 ECC Memory Error(s) on this unit since initialization."),
              std::string::npos);
    EXPECT_NE(shown.find("There have been 1 ECC memory errors since the 1 hour timer reset"), std::string::npos);
    seen().clear();
    eccHealthCheck();
    deliver();
    ASSERT_EQ(seen().size(), 1u);
    EXPECT_EQ(seen()[0].code, 115);
    EXPECT_EQ(seen()[0].words[2], 1u);
    eccHealthCheck();  // nothing new
    ktest::step(2);
    EXPECT_EQ(seen().size(), 1u);
    // An interrupt without an error counts nothing.
    inject(0, 0);
    EXPECT_EQ(eccErrTotal, 8u);
}

TEST(Watchdog, ArmedOnlyWhenConnectedAndOutsideManufacturingTest) {
    startup::boardUp();
    ktest::AsTask self;
    sysHwInit();
    UINT32 before = vxTcrGet();
    watchdogEnable();  // not connected yet
    EXPECT_EQ(vxTcrGet(), before);
    EXPECT_EQ(watchdogInit(WDT_RESET_SYSTEM), 0);
    runningMfgTest = 1;
    watchdogEnable();
    EXPECT_EQ(vxTcrGet(), before);
    runningMfgTest = 0;
    watchdogEnable();
    EXPECT_EQ(vxTcrGet() & (TCR_WRC_MASK | TCR_WIE), TCR_WRC_MASK | TCR_WIE);
    watchdogFeed();
    EXPECT_EQ(vxTsrGet() & 0xC0000000u, 0u);
    // Connected once: a second start keeps the connection.
    EXPECT_EQ(watchdogInit(WDT_RESET_SYSTEM), 0);
    vxTcrSet(before);
}

// The watchdog's life on the board, a period at a time: the system monitor
// feeds it; a period that passes unfed raises its critical interrupt, whose
// handler feeds it and logs "Watchdog Warning"; a second period that passes
// with the first unanswered resets the board.
class WatchdogLife : public BoardFirst, public startup::EventTest {
   protected:
    void SetUp() override {
        EventTest::SetUp();
        sysHwInit();
        resets.clear();
        kernelResetHandlerSet(onReset);
        strcpy((char*)hwLowAddr(0x4200), "korEmac(0,0)host:vxWorks e=192.168.1.200");
        startEvents({});
        runningMfgTest = 0;
        run([] { ASSERT_NE(bnx_monitor_init(), ERROR); });  // its folders are made ticks apart
        watchdogEnable();
        ktest::step(6);  // the monitor's first rounds
        seen().clear();
    }
    void TearDown() override {
        vxTcrSet(vxTcrGet() & ~(TCR_WRC_MASK | TCR_WIE));
        EventTest::TearDown();
    }
    // "Watchdog Warning" lines in the event log.
    size_t warnings() {
        std::string log = get("nvfs/log/logfile");
        size_t n = 0;
        for (size_t at = 0; (at = log.find("Watchdog Warning", at)) != std::string::npos; at++) n++;
        return n;
    }
};

TEST_F(WatchdogLife, AStoppedMonitorOnlyLogsWarnings) {
    int monitor = taskNameToId((char*)"BNXmon");
    ASSERT_NE(monitor, ERROR);
    ASSERT_EQ(taskSuspend(monitor), OK);
    for (int period = 1; period <= 3; period++) {
        coreTimersWatchdogStep();
        deliver();
        EXPECT_EQ(warnings(), (size_t)period);
        EXPECT_EQ(vxTsrGet() & (TSR_ENW | TSR_WIS), 0u);  // fed by the handler
    }
    EXPECT_TRUE(resets.empty());
}

TEST_F(WatchdogLife, MaskedCriticalInterruptsResetTheBoardAfterTheSecondPeriod) {
    UINT32 msr = vxMsrGet();
    vxMsrSet(msr & ~MSR_CE);  // the critical interrupt's handler cannot run
    coreTimersWatchdogStep();
    EXPECT_TRUE(resets.empty());
    EXPECT_EQ(vxTsrGet() & (TSR_ENW | TSR_WIS), TSR_ENW | TSR_WIS);
    coreTimersWatchdogStep();
    ASSERT_EQ(resets.size(), 1u);
    EXPECT_EQ(hwLastResetKind(), HW_RESET_SYSTEM);
    vxMsrSet(msr);
    deliver();
    EXPECT_EQ(warnings(), 1u);  // the first period's, once unmasked
}

}  // namespace
