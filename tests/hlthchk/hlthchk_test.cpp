// The health check with the event service and the options file on /nvfs:
// options and their range, the manager's periodic checks, the interface
// step against Fibre Channel ports stood in for here.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "core/cnf.h"
#include "core/csSrvc.h"
#include "core/nvfs.h"
#include "mgmt/hlthChk.h"
#include "pf/task.h"
#include "pf/tick.h"

namespace {

// The Fibre Channel ports of a case: firmware state and link counters.
int portState[2] = {-2, -2};
UINT32 portCounters[2][6];

struct Seen {
    int code;
    UINT32 w0, w1;
    UINT16 cur0, prev0;
};
std::vector<Seen> seen;
void tap(CsEventMessage* m) {
    if (m->evClass.get() == HLTHCHK_EVCLASS && m->producer.get() == HLTHCHK_PCODE)
        seen.push_back({m->evCode.get(), csEvWord(m, 0), csEvWord(m, 1), csEvHalf(m, 20), csEvHalf(m, 32)});
}

}  // namespace

// The service start-up of a case leaves the health check to the case: its
// call of hlthChkInit does nothing while the fixture starts the services.
bool startingServices = false;

extern "C" {
int __real_hlthChkInit(void);
int __wrap_hlthChkInit(void) { return startingServices ? 0 : __real_hlthChkInit(); }
int __wrap_fcGetFwState(int port) { return portState[port - 1]; }
int __wrap_fcGetLnkStatus(int port, UINT32* c) {
    for (int k = 0; k < 6; k++) c[k] = portCounters[port - 1][k];
    return 0;
}
}

namespace {

class HlthChk : public nvfs::NvfsTest {
   protected:
    HlthChk() : NvfsTest(200) {}
    void SetUp() override {
        NvfsTest::SetUp();
        seen.clear();
        portState[0] = portState[1] = -2;
        memset(portCounters, 0, sizeof portCounters);
        memset(fcSavedLSD, 0, sizeof fcSavedLSD);
        CNFinit(nullptr);
        int r = -1;
        startingServices = true;
        nvfs::stepped([&] { r = csSrvcInit(0, 0, 0, 0); });
        startingServices = false;
        ASSERT_EQ(r, 0);
        csAllEventsNotify(tap);
    }
    void TearDown() override {
        csAllEventsNotify(nullptr);
        nvfs::stepped([] { csSrvcShutDown(16); });
        NvfsTest::TearDown();
    }
    void drain() {
        nvfs::stepped([] {
            csSrvcWaitForEmptyEventQueue();
            csSrvcWaitForEmptyAsapQueue();
        });
    }
    int check(int level, int* results) {
        int r = -2;
        nvfs::stepped([&] { r = hlthChkDoNow(level, results, 0); });
        drain();
        return r;
    }
    static int storedOpt(int option) {
        UINT8 b[4];
        int len = 4;
        return CNFget(&hlthChkPCode, option, b, &len) == 4 ? (int)bfGetBe32(b) : -1;
    }
    static int count(int code) {
        int n = 0;
        for (const Seen& s : seen) n += s.code == code;
        return n;
    }
};

TEST_F(HlthChk, RefusedCleanlyBeforeStartUp) {
    // Diagnostic mode never starts it: nothing is queued anywhere.
    errno = 0;
    EXPECT_EQ(hlthChkIntervalSet(5), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(hlthChkLevelSet(1), -1);
    int results[5];
    EXPECT_EQ(hlthChkDoNow(1, results, 0), -1);
}

TEST_F(HlthChk, ArgumentsOutOfRange) {
    ASSERT_EQ(hlthChkInit(), 0);
    EXPECT_EQ(hlthChkInit(), 0);  // once
    struct {
        int (*fn)(int);
        int arg;
    } const bad[] = {{hlthChkIntervalSet, -1}, {hlthChkIntervalSet, 65536}, {hlthChkLevelSet, 5},
                     {hlthChkLevelSet, -1}, {hlthChkConfidenceGet, 5}, {hlthChkConfidenceGet, -1}};
    for (const auto& b : bad) {
        errno = 0;
        EXPECT_EQ(b.fn(b.arg), -1) << b.arg;
        EXPECT_EQ(errno, EINVAL) << b.arg;
    }
    int results[5];
    errno = 0;
    EXPECT_EQ(hlthChkDoNow(0, results, 0), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(hlthChkDoNow(1, nullptr, 0), -1);
    UINT8 v[4] = {0, 0, 0, 1};
    EXPECT_EQ(hlthChkOptSet(&hlthChkPCode, 2, v, 4), -1);
    EXPECT_EQ(hlthChkOptSet(&hlthChkPCode, 1, v, 4), 1);
    EXPECT_EQ(hlthChkLevelGet(), 1);
}

TEST_F(HlthChk, StoredOptionsAreReadAtStartAndTheManagerStoresChanges) {
    UINT8 v[4] = {0, 0, 0, 0};
    ASSERT_EQ(CNFregister(nullptr, hlthChkOptSet, nullptr, nullptr, &hlthChkPCode, "hltChk_0"), 0);
    ASSERT_EQ(setCNF(&hlthChkPCode, 0, v, 4), 0);  // interval 0: no periodic check
    ASSERT_EQ(hlthChkInit(), 0);
    EXPECT_EQ(hlthChkIntervalGet(), 0);
    EXPECT_EQ(hlthChkLevelGet(), 2);
    hlthChkHoldOff = 0;
    // No check in 30 s with interval 0.
    nvfs::stepped([] { taskDelay(30 * 60); }, 30 * 60 + 10);
    EXPECT_EQ(hlthChkConfidenceGet(0), 0);
    // An interval runs a check at once; the level is stored without one.
    EXPECT_EQ(hlthChkLevelSet(1), 0);
    EXPECT_EQ(hlthChkIntervalSet(5), 0);
    nvfs::stepped([] { taskDelay(3 * 60); }, 3 * 60 + 10);
    EXPECT_EQ(hlthChkConfidenceGet(0), 100);
    EXPECT_EQ(hlthChkConfidenceGet(1), 100);
    EXPECT_EQ(hlthChkConfidenceGet(2), 0);  // level 1: step 2 not run
    EXPECT_EQ(storedOpt(0), 5);
    EXPECT_EQ(storedOpt(1), 1);
    EXPECT_EQ(hlthChkIntervalGet(), 5);
}

// An interval set after the hold-off, from 0: one check at once, the next
// one the interval later, not a second at the next time-out.
TEST_F(HlthChk, AnIntervalSetFromZeroChecksOnceAndThenEveryInterval) {
    UINT8 v[4] = {0, 0, 0, 0};
    ASSERT_EQ(CNFregister(nullptr, hlthChkOptSet, nullptr, nullptr, &hlthChkPCode, "hltChk_0"), 0);
    ASSERT_EQ(setCNF(&hlthChkPCode, 0, v, 4), 0);
    ASSERT_EQ(hlthChkInit(), 0);
    hlthChkHoldOff = 0;
    portState[0] = 5;  // each check posts one failure of port 1
    nvfs::stepped([] { taskDelay(30 * 60); }, 30 * 60 + 10);
    EXPECT_EQ(hlthChkIntervalSet(1), 0);
    nvfs::stepped([] { taskDelay(50 * 60); }, 50 * 60 + 10);
    drain();
    EXPECT_EQ(count(HLTHCHK_EV_FC_FAILED), 1);
    nvfs::stepped([] { taskDelay(20 * 60); }, 20 * 60 + 10);
    drain();
    EXPECT_EQ(count(HLTHCHK_EV_FC_FAILED), 2);  // a minute after the first
}

TEST_F(HlthChk, InterfaceStepConfidenceByPortStates) {
    ASSERT_EQ(hlthChkInit(), 0);
    struct {
        int states[2];
        int confidence;
        int failedEvents;
    } const cases[] = {
        {{-2, -2}, 100, 0}, {{3, 3}, 100, 0}, {{5, -2}, 67, 1}, {{3, 5}, 83, 1}, {{-3, -1}, 67, 1},
    };
    for (const auto& c : cases) {
        seen.clear();
        portState[0] = c.states[0];
        portState[1] = c.states[1];
        int results[5] = {};
        ASSERT_EQ(check(2, results), 0);
        EXPECT_EQ(results[2], c.confidence) << c.states[0] << "," << c.states[1];
        EXPECT_EQ(results[0], (100 + c.confidence) / 2);
        EXPECT_EQ(count(HLTHCHK_EV_FC_FAILED), c.failedEvents);
    }
}

TEST_F(HlthChk, LinkCountersAndTransferErrorsAreReportedOnce) {
    ASSERT_EQ(hlthChkInit(), 0);
    portState[0] = 3;
    portCounters[0][0] = 70000;  // clamped to 65535 in the event
    // Three transfer errors on port 1, one on a port that is not there.
    for (int instance : {1, 1, 1, 2}) {
        CsEventMessage m;
        csEvInit(&m, CNF_PRODUCER(5, instance), CS_EVCLASS_FCAL, 41);
        ASSERT_EQ(csPostEvent(&m), 0);
    }
    drain();
    EXPECT_EQ(hlthChkFcXferErrors[0], 3);
    int results[5];
    ASSERT_EQ(check(2, results), 0);
    ASSERT_EQ(count(HLTHCHK_EV_LINK_CHANGED), 1);
    ASSERT_EQ(count(HLTHCHK_EV_XFER_ERRORS), 1);
    for (const Seen& s : seen) {
        if (s.code == HLTHCHK_EV_LINK_CHANGED) {
            EXPECT_EQ(s.w0, 1u);
            EXPECT_EQ(s.cur0, 65535);
            EXPECT_EQ(s.prev0, 0);
        }
        if (s.code == HLTHCHK_EV_XFER_ERRORS) {
            EXPECT_EQ(s.w1, 3u);
        }
    }
    EXPECT_EQ(hlthChkFcXferErrors[0], 0);
    seen.clear();
    ASSERT_EQ(check(2, results), 0);  // nothing new
    EXPECT_TRUE(seen.empty());
}

}  // namespace
