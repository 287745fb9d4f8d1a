// The driver on the model, further: a bring-up retried after a failed
// attempt, a port returned to its built-in settings, ENABLE LUN and MODIFY
// LUN as the firmware answers them, the monitor's invalid-word burst check,
// the identify blink patterns, and the port database and RNID data shown
// when no buffer is given.
#include <cstdio>
#include <regex>
#include <sstream>

#include "fc/fcEntry.h"
#include "fcdrv_fixture.h"
#include "hw/fc/isp_priv.h"

namespace {

int setOpt(int port, int id, int v) {
    UINT8 buf[4] = {(UINT8)(v >> 24), (UINT8)(v >> 16), (UINT8)(v >> 8), (UINT8)v};
    CnfProducer p = (UINT32)port << 16 | 0x50;
    return setCNF(&p, id, buf, 4);
}

bool stored(int port, int id) {
    UINT8 buf[8];
    int len = sizeof buf;
    CnfProducer p = (UINT32)port << 16 | 0x50;
    return CNFget(&p, id, buf, &len) == 0;
}

TEST_F(FcDrv, ABringUpIsRetriedAfterAFailedAttempt) {
    boot("isp2200", "");
    fcInitCtlrRetries = 1;
    hwIspFault(hwIspAt(0), HW_ISP_FAULT_STUCK_MBOX, 0);  // the first attempt's command is never answered
    int r = -1;
    run([&] { r = fcInit(); }, 40 * 60);
    EXPECT_EQ(r, 0);
    FcCtrl* c = fcCtrlOf(1);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->running, 1);
    EXPECT_TRUE(logged("fcInitCtlr: Init succeeded after 1 retries"));
    UINT32 st = 0;
    run([&] { r = fcGetFirmwareState(c, &st); });
    EXPECT_EQ(r, 0);
    EXPECT_EQ(st, 3u);
}

TEST_F(FcDrv, SetDefaultReturnsThePortToItsBuiltInSettings) {
    boot("isp2200", "isp2100");
    upQuiet();
    for (int port : {1, 2}) {
        EXPECT_EQ(setOpt(port, 0, 125), 0);
        EXPECT_EQ(setOpt(port, 7, 2), 0);
        EXPECT_EQ(setOpt(port, 11, 30), 0);
        EXPECT_EQ(setOpt(port, 3, 0), 0);
    }
    fcinPvlRegInterval = 40;
    EXPECT_EQ(fcSetDefault(3), -1);
    for (int port : {1, 2}) {
        SCOPED_TRACE(port);
        FcCtrl* c = fcCtrlOf(port);
        c->frameSizeInForce = 512;
        c->hostType = 4;
        UINT32 mask = c->chanMask;
        bool maskStored = stored(port, 3);
        EXPECT_EQ(fcSetDefault(port), 0);
        EXPECT_EQ(c->hardId, 255);
        EXPECT_EQ(c->frameSizeInForce, 2048u);
        EXPECT_EQ(c->hostType, 1);
        EXPECT_EQ(c->portModeCfg, port == 1 ? 17u : 1u);  // an ISP2100 is an initiator only
        EXPECT_EQ(c->connType, 0u);
        EXPECT_EQ(c->loopDownSecs, 5u);
        EXPECT_FALSE(stored(port, 0));
        EXPECT_FALSE(stored(port, 7));
        EXPECT_FALSE(stored(port, 11));
        EXPECT_EQ(stored(port, 3), maskStored) << "the channel access mask stays";
        EXPECT_EQ(c->chanMask, mask);
    }
    EXPECT_EQ(fcinPvlRegInterval, 15);
}

TEST_F(FcDrv, EnableAndModifyLunAsTheFirmwareAnswers) {
    boot("isp2200", "");
    upQuiet();
    FcCtrl* c = fcCtrlOf(1);
    auto request = [&](UINT32 kind, int cmds, int notifies) {
        fcReq* q = static_cast<fcReq*>(amemcalloc(1, sizeof(fcReq), AMEM_IO));
        q->kind = kind;
        q->iocbBytes = 64;
        q->iocb[FC_EL_OPERATORS] = 1;
        q->iocb[FC_EL_CMD_COUNT] = (UINT8)cmds;
        q->iocb[FC_EL_NOTIFY_COUNT] = (UINT8)notifies;
        int r = -99;
        run([&] { r = fcExecRequest(c, q); });
        amemfree(q);
        return r;
    };
    int cmds = -1, notifies = -1;
    // Before ENABLE LUN the firmware refuses a MODIFY LUN.
    EXPECT_EQ(request(FC_REQ_MODIFY_LUN, 3, 1), -1);
    hwIspCredits(hwIspAt(0), &cmds, &notifies);
    EXPECT_EQ(cmds, 0);
    EXPECT_EQ(request(FC_REQ_ENABLE_LUN, 4, 2), 0);
    hwIspCredits(hwIspAt(0), &cmds, &notifies);
    EXPECT_EQ(cmds, 4);
    EXPECT_EQ(notifies, 2);
    EXPECT_EQ(request(FC_REQ_MODIFY_LUN, 3, 1), 0);
    hwIspCredits(hwIspAt(0), &cmds, &notifies);
    EXPECT_EQ(cmds, 7);
    EXPECT_EQ(notifies, 3);
    int r = -1;
    run([&] { r = fcRequestModifyLUN(c, 5); });
    EXPECT_EQ(r, 0);
    hwIspCredits(hwIspAt(0), &cmds, &notifies);
    EXPECT_EQ(cmds, 12);
    EXPECT_EQ(notifies, 3);
}

// The monitor's cycle is a quarter second: 15 ticks of the 60 Hz clock.
constexpr int kCycle = 15;

TEST_F(FcDrv, ABurstOfInvalidWordsMarksTheLinkFaultyAndRescans) {
    boot("isp2200", "");
    up();
    FcCtrl* c = fcCtrlOf(1);
    HwIsp* s = hwIspAt(0);
    run([] { fcCtrlGet(0); });  // the port's own address, as the first scan reads it
    ASSERT_LT(c->loopId, 126);
    s->invalidWords = 100;
    settle(21 * kCycle);
    // one error check: the count is kept
    EXPECT_EQ(lastInvWds[0], 100u);
    EXPECT_EQ(c->loopDown, 0u);
    events.clear();
    s->invalidWords = 100 + 32766;  // not more than 32766 in 5 seconds
    settle(20 * kCycle);
    EXPECT_EQ(lastInvWds[0], 100u + 32766);
    EXPECT_EQ(c->loopDown, 0u);
    s->invalidWords = 100 + 32766 + 32767;
    bool faulty = false;
    for (int k = 0; k < 21 && !faulty; k++) {
        settle(kCycle);
        faulty = c->loopDown == 2;
    }
    EXPECT_TRUE(faulty);
    EXPECT_EQ(lastInvWds[0], 0xFFFFu) << "the loop-down rescan was started";
    EXPECT_TRUE(logged("Starting local scan"));

    // After that rescan a reading of exactly 0xFFFF restarts the port.
    UINT32 inits = hwIspMailboxCount(s, 0x60);
    c->loopDown = 0;
    lastInvWds[0] = 0xFFFF;
    s->invalidWords = 0xFFFF;
    for (int k = 0; k < 40 && hwIspMailboxCount(s, 0x60) == inits; k++) settle(kCycle);
    EXPECT_GT(hwIspMailboxCount(s, 0x60), inits);
    settle(4 * kCycle);
    EXPECT_EQ(c->running, 1);
}

// Identify blinks on the port's light (GPIO bit 0 set: dark).
class FcBlink : public FcDrv {
   protected:
    FcCtrl* c = nullptr;
    void SetUp() override {
        boot("isp2200", "");
        up();
        c = fcCtrlOf(1);
        settle(4 * kCycle);
        ASSERT_EQ(c->monWord, 2u);  // link up: lit
        ASSERT_EQ(c->gpioData & 1, 0);
    }
    bool lit() const { return !(c->gpioData & 1); }
    // Changes of the light over n cycles, sampled once a cycle.
    int changes(int n) {
        int k = 0;
        bool was = lit();
        for (int i = 0; i < n; i++) {
            settle(kCycle);
            if (lit() != was) k++;
            was = lit();
        }
        return k;
    }
};

TEST_F(FcBlink, RequestsAsTheManagementAgentPostsThem) {
    struct Case {
        int value;
        UINT32 mode, count;
    } cases[] = {{(int)0x80000005, 3, 5}, {-5, 3, 0x7FFFFFFB}, {0x40000007, 1, 7}, {9, 2, 9}, {(int)0x80000000, 3, 0}};
    for (auto& k : cases) {
        SCOPED_TRACE(k.value);
        semTake(c->ledSem, WAIT_FOREVER);  // the monitor leaves the request alone
        EXPECT_EQ(fcIdChannel(1, k.value), 1);
        EXPECT_EQ(c->idMode, k.mode);
        EXPECT_EQ(c->idCount, k.count);
        c->idMode = 0;
        semGive(c->ledSem);
    }
    EXPECT_EQ(fcIdChannel(2, 5), 0) << "no controller";
}

TEST_F(FcBlink, OneHertzAndTwoHertzPatternsThenTheLinkAgain) {
    EXPECT_EQ(fcIdChannel(1, 0x40000002), 1);  // pattern 1: 1 Hz for 2 s
    int slow = changes(20);
    EXPECT_TRUE(lit());
    EXPECT_EQ(c->ledPattern, 0u);
    EXPECT_EQ(c->monWord, 2u);
    EXPECT_EQ(fcIdChannel(1, 2), 1);  // pattern 2: 2 Hz for 2 s
    int fast = changes(20);
    EXPECT_TRUE(lit());
    EXPECT_EQ(c->ledPattern, 0u);
    EXPECT_GE(slow, 4);
    EXPECT_LE(slow, 8);
    EXPECT_GE(fast, 8);
    EXPECT_GT(fast, slow);
}

TEST_F(FcBlink, ZeroArgumentsAndAStop) {
    // Pattern 2 with argument 0 is ignored: the light stays on.
    ASSERT_EQ(fcIdentify(c, 0), 0);
    EXPECT_EQ(changes(8), 0);
    EXPECT_TRUE(lit());
    // Pattern 3 with argument 0 darkens the light for about a second.
    ASSERT_EQ(fcIdentify(c, (int)0x80000000), 0);
    settle(kCycle + 1);
    EXPECT_FALSE(lit());
    int k = 0;
    while (!lit() && k < 12) {
        settle(kCycle);
        k++;
    }
    EXPECT_TRUE(lit());
    EXPECT_GE(k, 1);
    EXPECT_LE(k, 9);
    // A long pattern 1 stops at once on fcIdChannel(port, 0).
    EXPECT_EQ(fcIdChannel(1, 0x40000000 | 100), 1);
    settle(10 * kCycle);
    EXPECT_NE(c->ledPattern, 0u);
    EXPECT_EQ(fcIdChannel(1, 0), 1);
    settle(3 * kCycle);
    EXPECT_EQ(c->ledPattern, 0u);
    settle(2 * kCycle);
    EXPECT_TRUE(lit());
}

// The display of the platform's memory display: nunits 16-bit units, read
// as the processor reads them.
std::string units(const UINT8* b, int n) {
    std::string out;
    for (int k = 0; k < n; k++) {
        UINT16 u;
        memcpy(&u, b + 2 * k, 2);
        char t[8];
        snprintf(t, sizeof t, "%04x ", u);
        out += t;
    }
    return out;
}

std::string shownUnits(const std::string& text) {
    std::string out;
    std::regex line(R"(^[0-9a-f]{8}:  (.*) \*.*\*$)");
    std::stringstream ss(text);
    for (std::string l; std::getline(ss, l);) {
        std::smatch m;
        if (!std::regex_match(l, m, line)) continue;
        std::string u = m[1];
        std::regex unit("[0-9a-f]{4}");
        for (auto it = std::sregex_iterator(u.begin(), u.end(), unit); it != std::sregex_iterator(); ++it)
            out += it->str() + " ";
    }
    return out;
}

TEST_F(FcDrv, PortDatabaseAndRnidWithoutABufferAreShown) {
    boot("isp2200", "isp2300");
    upQuiet();
    FcCtrl* c = fcCtrlOf(1);
    run([] { fcCtrlGet(0); });  // the port's own address, as the first scan reads it
    UINT8* db = static_cast<UINT8*>(amemcalloc(1, 128, AMEM_IO));
    int r = -1;
    run([&] { r = fcPortDatabaseGet(1, c->loopId, db); });
    ASSERT_EQ(r, 0);
    std::string out;
    run([&] { out = ktest::captured([&] { r = fcPortDatabaseGet(1, c->loopId, nullptr); }); });
    EXPECT_EQ(r, 0);
    EXPECT_EQ(shownUnits(out), units(db, 44)) << out;
    run([&] { out = ktest::captured([&] { r = fcPortDatabaseGet(1, 77, nullptr); }); });
    EXPECT_EQ(r, -1) << "nobody at that loop id";
    EXPECT_EQ(out, "");
    amemfree(db);

    run([&] { fcRNIDSetValue(2); });
    UINT8* rnid = static_cast<UINT8*>(amemcalloc(1, 52, AMEM_IO));
    run([&] { r = fcRNIDGet(2, rnid); });
    ASSERT_EQ(r, 0);
    EXPECT_EQ(memcmp(rnid, fcCtrlOf(2)->portName, 8), 0);
    run([&] { out = ktest::captured([&] { r = fcRNIDGet(2, nullptr); }); });
    EXPECT_EQ(r, 0);
    EXPECT_EQ(shownUnits(out), units(rnid, 26)) << out;
    EXPECT_EQ(fcRNIDGet(3, nullptr), -1);
    amemfree(rnid);
}

}  // namespace
