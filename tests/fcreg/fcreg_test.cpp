// Registration at a downstream router: the emulated router behind port 1's
// loop takes the full form, the refreshes by their interval, and refuses
// them when told; the work list and its show. The initiator side's port,
// target and command block are small stand-ins here that carry each
// command to the emulated controller.
#include "fcdrv/fcdrv_fixture.h"

#include "board/usrConfig_st.h"
#include "core/byteOrder.h"
#include "fc/fcEntry.h"
#include "fc/fcinReg.h"
#include "fc/fciShow.h"
#include "hw/fc/isp_priv.h"
#include "hw/scsi/lu.h"
#include "pf/sem.h"
#include "pf/tick.h"
#include "support/capture.h"

struct FcInCtrl {
    int index;
};
struct FcinTarget {
    int loopId, lun;
};
struct FcinCmd {
    fcReq req;
    SEM_ID done;
    UINT32 status;
    UINT16 completion;
    int index;
};

namespace {

FcInCtrl ports[2] = {{0}, {1}};
std::vector<FcinTarget> active;
int forcedSend = 0;  // a send result to give without sending (0: send)
int sendCount = 0;

void onDone(fcReq* r, UINT8* e) {
    auto* cmd = reinterpret_cast<FcinCmd*>(r);
    cmd->status = e ? fcLe16(e + FC_ST_SCSI_STATUS) : 0;
    cmd->completion = e ? fcLe16(e + FC_ST_COMPLETION) : 0;
    semGive(cmd->done);
}

}  // namespace

extern "C" {

FcInCtrl* __wrap_fcinCtrlGet(int index) { return index >= 0 && index < 2 && fcCtrlOf(index + 1) ? &ports[index] : nullptr; }
FcinTarget* __wrap_fcinFindTargetByUnitLun(FcInCtrl*, int loopId, int lun) {
    for (auto& t : active)
        if (t.loopId == loopId && t.lun == lun) return &t;
    return nullptr;
}
FcinCmd* __wrap_fcinCmdAlloc(FcInCtrl* ctrl) {
    auto* cmd = static_cast<FcinCmd*>(amemcalloc(1, sizeof(FcinCmd), AMEM_IO));
    cmd->done = semBCreate(SEM_Q_FIFO, SEM_EMPTY);
    cmd->index = ctrl->index;
    return cmd;
}
void __wrap_fcinCmdFree(FcinCmd* cmd) {
    semDelete(cmd->done);
    amemfree(cmd);
}
fcReq* __wrap_fcinCmdBind(FcinCmd* cmd, FcinTarget*) { return &cmd->req; }
UINT32 __wrap_fcinCmdScsiStatus(const FcinCmd* cmd) { return cmd->status; }
int __wrap_fcinCtrlCounts(FcInCtrl* ctrl, UINT32* allocated, UINT32* freed, UINT32* pool) {
    // Port 1 has given back more than it counted as taken (the counters
    // are read without a lock while they move).
    *allocated = ctrl->index == 0 ? 7 : 4000000000u;
    *freed = ctrl->index == 0 ? 9 : 3999999990u;
    *pool = ctrl->index == 0 ? 256 : 288;
    return 0;
}
int __wrap_fcinTargetQueues(FcInCtrl*, FcinQueueCount* out, int max) {
    int n = 0;
    for (auto& t : active)
        if (n < max) out[n++] = {t.loopId, t.lun, 1, 2};
    return n;
}
int __wrap_fcinSendCommand(FcinCmd* cmd) {
    sendCount++;
    if (forcedSend) return forcedSend;
    fcReq* r = &cmd->req;
    r->kind = FC_REQ_CMD32;
    r->callback = onDone;
    r->link.owner = r;
    if (fcExecRequest(fcCtrlOf(cmd->index + 1), r) != 0) return -2;
    if (semTake(cmd->done, 2 * fcLe16(r->iocb + FC_CMD_TIMEOUT) * sysClkRateGet()) != OK) return -1;
    return cmd->completion == 0 ? 0 : -3;
}

}  // extern "C"

namespace {

const int kRouterId = 4;
const UINT8 kAlpa = 0xDC;

class FcReg : public FcDrv {
protected:
    int loopId = -1;
    void SetUp() override {
        active.clear();
        forcedSend = sendCount = 0;
        boot("isp2200", "");
        HwLuConfig cfg{};
        cfg.kind = HW_LU_ARRAY;
        snprintf(cfg.id.vendor, sizeof cfg.id.vendor, "VARNELTH");
        snprintf(cfg.id.product, sizeof cfg.id.product, "Control LUN");
        cfg.id.type = HW_LU_TYPE_ARRAY;
        cfg.id.ansi = 3;
        ASSERT_NE(hwLuCreate("fc.0", kRouterId, 0, &cfg, ""), nullptr);
        ASSERT_NE(hwLuCreate("fc.0", kRouterId, 1, &cfg, ""), nullptr);
        ASSERT_EQ(hwFcDeviceAdd(0, kRouterId, 0x2000005A17000009ull, 0x2100005A17000009ull, kAlpa, 1), OK);
        upQuiet();
        loopId = hwfc::loopIdOfAlpa(kAlpa);
        active.push_back({loopId, 0});
        active.push_back({loopId, 1});
        fcinPvlRegSem = semMCreate(SEM_Q_FIFO);
        fcinPvlRegTaskId = -1;
        fcinPvlRegWorkList = fcinPvlRegWorkLast = nullptr;
    }
    int start(int lun, int interval) {
        int r = 99;
        run([&] { r = fcinStartPvlReg(0, loopId, lun, interval); });
        return r;
    }
    struct Regs {
        int full = -1, refreshes = -1, minutes = -1;
        UINT8 data[108]{};
    };
    Regs regs() {
        Regs r;
        EXPECT_EQ(hwFcRouterRegistrations(0, kRouterId, &r.full, &r.refreshes, &r.minutes, r.data), OK);
        return r;
    }
    std::string show() {
        return ktest::captured([&] { run([&] { fcinPvlRegShow(); }); });
    }
    static void seconds(int s) { settle(s * sysClkRateGet()); }
};

std::string field(const UINT8* d, int off, int len) { return std::string((const char*)d + off, (size_t)len); }
std::string padded(const std::string& s, size_t n) { return s + std::string(n - s.size(), ' '); }

TEST_F(FcReg, TheFullFormNamesTheRouterItsPortAndAddress) {
    static char line[] = "fei(0,0)host:/vx h=10.0.0.1 e=10.1.2.3:ffffff00 tn=bnxunit07 f=0x8";
    sysBootLine = line;
    ASSERT_EQ(start(0, 15), 0);
    Regs r = regs();
    EXPECT_EQ(r.full, 1);
    EXPECT_EQ(r.minutes, 15);
    EXPECT_EQ(bfGetBe16(r.data), 106);
    for (int k = 3; k < 12; k++) EXPECT_EQ(r.data[k], 0) << k;
    EXPECT_EQ(field(r.data, 12, 32), padded("Gateway", 32));
    EXPECT_EQ(field(r.data, 44, 32), padded("bnxunit07", 32));
    EXPECT_EQ(field(r.data, 76, 16), padded("FC1", 16));
    EXPECT_EQ(field(r.data, 92, 16), padded("10.1.2.3", 16));
    EXPECT_TRUE(logged("PvlReg task has been started"));
    EXPECT_TRUE(logged("PvlReg added for tgt=" + std::to_string(loopId) + ", lun=0, interval=15"));
    EXPECT_EQ(show(), "FC1: target=" + std::to_string(loopId) + ", lun=0, interval=15, timer=59\n");

    // A boot line that does not parse leaves the name and address blank;
    // port 2 names itself.
    static char bad[] = "fei(0,0)host:/vx e=";
    sysBootLine = bad;
    UINT8 d[108];
    fcinPvlRegFullData(d, 1, 0);
    EXPECT_EQ(field(d, 44, 32), std::string(32, ' '));
    EXPECT_EQ(field(d, 92, 16), std::string(16, ' '));
    EXPECT_EQ(field(d, 76, 16), padded("FC2", 16));
    EXPECT_EQ(d[2], 0);
}

TEST_F(FcReg, RefreshesFollowTheIntervalAndARediscoveryKeepsTheCountdown) {
    ASSERT_EQ(start(0, 1), 0);  // every minute, the first after 45 s (45, 105, ...)
    ASSERT_EQ(start(1, 0), 0);  // never refreshed
    seconds(44);
    EXPECT_EQ(regs().refreshes, 0);
    seconds(2);
    EXPECT_EQ(regs().refreshes, 1);
    EXPECT_EQ(regs().minutes, 1);
    seconds(30);
    // Found again with another interval: the entry takes it, the countdown runs on.
    ASSERT_EQ(start(0, 2), 0);
    EXPECT_EQ(regs().full, 3);
    std::string s = show();
    EXPECT_EQ(ktest::count(s, "lun=0"), 1) << s;
    EXPECT_NE(s.find("lun=0, interval=2, timer=2"), std::string::npos) << s;
    EXPECT_NE(s.find("lun=1, interval=0"), std::string::npos) << s;
    seconds(31);  // 107 s: the countdown of the first minute ended
    EXPECT_EQ(regs().refreshes, 2);
    EXPECT_EQ(regs().minutes, 2);
    seconds(110);  // the next one two minutes later (at 225 s)
    EXPECT_EQ(regs().refreshes, 2);
    seconds(10);
    EXPECT_EQ(regs().refreshes, 3);
}

// An entry registered without an interval and found again with one is
// refreshed from then on, the first time as after a first registration.
TEST_F(FcReg, AnIntervalGivenLaterStartsTheRefreshes) {
    ASSERT_EQ(start(1, 0), 0);
    seconds(100);
    EXPECT_EQ(regs().refreshes, 0);
    ASSERT_EQ(start(1, 1), 0);
    EXPECT_NE(show().find("lun=1, interval=1, timer=3"), std::string::npos) << show();
    seconds(46);
    EXPECT_EQ(regs().refreshes, 1);
}

TEST_F(FcReg, ARefusedRefreshEndsTheRegistrationWithItsLogLine) {
    ASSERT_EQ(start(0, 1), 0);
    ASSERT_EQ(hwFcRouterRefuse(0, kRouterId, 1), OK);
    sendCount = 0;
    seconds(46);
    EXPECT_EQ(sendCount, 6);  // a CHECK CONDITION is sent again, six sends in all
    // (the event keeps the text's first 47 characters)
    EXPECT_TRUE(logged("PvlReg deleted for tgt=" + std::to_string(loopId) + ", lun=0, rc=-1, status="));
    EXPECT_EQ(show(), "");
    ASSERT_EQ(hwFcRouterRefuse(0, kRouterId, 0), OK);
    seconds(120);
    EXPECT_EQ(regs().refreshes, 0);
}

TEST_F(FcReg, ARegistrationThatDidNotHappenIsAFailure) {
    // The router refuses: no entry, and the task never starts.
    ASSERT_EQ(hwFcRouterRefuse(0, kRouterId, 1), OK);
    EXPECT_EQ(start(0, 15), -1);
    EXPECT_EQ(sendCount, 6);
    EXPECT_EQ(fcinPvlRegTaskId, -1);
    EXPECT_TRUE(logged("PvlReg failed tgt=" + std::to_string(loopId) + ", lun=0, rc=-1, status=2h"));
    ASSERT_EQ(hwFcRouterRefuse(0, kRouterId, 0), OK);
    // No such LUN behind the port, no port record.
    EXPECT_EQ(start(5, 15), -1);
    int r = 0;
    run([&] { r = fcinStartPvlReg(1, loopId, 0, 15); });
    EXPECT_EQ(r, -1);
    // A send the port could not complete (transport status) never reached
    // the router: a failure too, not a registration.
    forcedSend = -3;
    EXPECT_EQ(start(0, 15), -1);
    EXPECT_TRUE(logged("PvlReg failed tgt=" + std::to_string(loopId) + ", lun=0, rc=-3, status=0h"));
    forcedSend = 0;
    EXPECT_EQ(regs().full, 0);
    // Registered, but the work list stayed busy for a second: no refresh
    // would come, so the caller hears of it.
    ASSERT_EQ(semTake(fcinPvlRegSem, WAIT_FOREVER), OK);
    EXPECT_EQ(start(0, 15), -1);
    semGive(fcinPvlRegSem);
    EXPECT_EQ(show(), "");
    EXPECT_EQ(start(0, 15), 0);
    EXPECT_NE(show().find("lun=0, interval=15"), std::string::npos);
}

TEST_F(FcReg, TheInitiatorCommandsOfThePorts) {
    std::string out = ktest::captured([] { fciShow(); });
    EXPECT_NE(out.find("   1  :          7 :       -3 :  256\n"), std::string::npos) << out;
    EXPECT_EQ(out.find("   2  :"), std::string::npos) << out;  // no controller at port 2
    EXPECT_NE(out.find(" Ctlr :  Commands  : Commands : Pool\n"), std::string::npos);
    EXPECT_EQ(fcinQueueShow(1, 256, 0), 0);  // unit and LUN bounds
    EXPECT_EQ(fcinQueueShow(1, 0, 2048), 0);
    EXPECT_EQ(fcinQueueShow(2, 0, 0), 0);
    EXPECT_EQ(fcinQueueShow(1, 255, 2047), 2);
    int r = -1;
    run([&] { r = fcInitiateLIPReset(1, loopId, 2); });
    EXPECT_EQ(r, 0);
    run([&] { r = fcInitiateLIPReset(2, loopId, 2); });
    EXPECT_EQ(r, -1);
    UINT32 a[4] = {1, 2, 3, 4}, b[4] = {};
    fcinCopy16(b, a);
    EXPECT_EQ(0, memcmp(a, b, sizeof a));
}

}  // namespace
