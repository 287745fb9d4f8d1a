// The request and response rings on the model: ring-full arithmetic and the
// pending list, 48-byte entries, status continuations, bad entries, accept
// and notify pools; the firmware's events as the event service shows them.
#include "fcdrv_fixture.h"
#include "core/byteOrder.h"
#include "fc/fcEntry.h"
#include "hw/fc/isp_priv.h"

namespace {

int calls;
std::vector<std::pair<fcReq*, int>> seen;  // request, entry type (0: no entry)
void onAnswer(fcReq* r, UINT8* e) {
    calls++;
    seen.push_back({r, e ? e[0] : 0});
}
UINT32 notCode[4];

fcReq* newReq(int kind) {
    fcReq* r = static_cast<fcReq*>(amemcalloc(1, sizeof(fcReq), AMEM_IO));
    r->kind = (UINT32)kind;
    r->callback = onAnswer;
    r->link.owner = r;
    return r;
}

std::vector<UINT8> entry(UINT8 type, UINT8 count, const fcReq* handle) {
    std::vector<UINT8> e(64, 0);
    e[0] = type;
    e[1] = count;
    fcPutLe32(&e[4], (UINT32)(uintptr_t)handle);
    return e;
}

class FcQueue : public FcDrv {
protected:
    FcCtrl* c = nullptr;
    void SetUp() override {
        calls = 0;
        seen.clear();
        boot("isp2200", "");
        upQuiet();
        c = fcCtrlOf(1);
        ASSERT_NE(c, nullptr);
    }
    void post(const std::vector<UINT8>& e) {
        ASSERT_EQ(hwIspPostResponse(hwIspAt(0), e.data()), OK);
        settle(1);
    }
};

TEST_F(FcQueue, TheRingHolds255EntriesAndTheRestWait) {
    hwIspFault(hwIspAt(0), HW_ISP_FAULT_RING_FULL, 1);  // the chip takes nothing
    std::vector<fcReq*> rs;
    for (int k = 0; k < 257; k++) {
        fcReq* r = newReq(FC_REQ_MARKER);
        memset(r->iocb + 48, 0xAA, 16);  // a marker puts only 48 bytes in the ring
        rs.push_back(r);
        ASSERT_EQ(fcExecRequest(c, r), 0);
        if (k == 253) {
            EXPECT_EQ(c->reqIn, 254);
        }
        if (k == 254) {
            EXPECT_EQ(c->reqIn, 255);  // one more fitted at 254 with the out-pointer at 0
        }
    }
    EXPECT_EQ(c->reqIn, 255);
    EXPECT_EQ(fcListCount(c->pendFirst), 2);
    const UINT8* e = c->reqRing + 10 * 64;
    EXPECT_EQ(e[0], FC_ET_MARKER);
    EXPECT_EQ(fcLe32(e + 4), (UINT32)(uintptr_t)rs[10]);
    for (int k = 48; k < 64; k++) EXPECT_EQ(e[k], 0) << k;
    // Requests below the I/O window, and kinds past 11, are refused.
    fcReq* r = newReq(12);
    EXPECT_EQ(fcExecRequest(c, r), -1);
    fcReq* low = static_cast<fcReq*>(amemcalloc(1, sizeof(fcReq), AMEM_SYSTEM));
    low->kind = FC_REQ_MARKER;
    EXPECT_EQ(fcExecRequest(c, low), -1);
    // Once the chip takes entries again, the waiting ones follow at the next interrupt.
    hwIspFault(hwIspAt(0), HW_ISP_FAULT_RING_FULL, 0);
    post(entry(FC_ET_STATUS, 1, nullptr));
    EXPECT_EQ(fcListCount(c->pendFirst), 0);
    EXPECT_EQ(c->reqIn, 1);
}

TEST_F(FcQueue, StatusContinuationsReachTheSameRequest) {
    fcReq* r = newReq(FC_REQ_CMD32);
    post(entry(FC_ET_STATUS, 3, r));
    EXPECT_EQ(c->statusOwner, r);
    post(entry(FC_ET_STATUS_CONT, 1, nullptr));
    post(entry(FC_ET_STATUS_CONT, 1, nullptr));
    ASSERT_EQ(calls, 3);
    for (auto& s : seen) EXPECT_EQ(s.first, r);
    EXPECT_EQ(seen[0].second, FC_ET_STATUS);
    EXPECT_EQ(seen[2].second, FC_ET_STATUS_CONT);
    EXPECT_EQ(c->statusOwner, nullptr);
    post(entry(FC_ET_STATUS_CONT, 1, nullptr));  // nothing announced it
    EXPECT_EQ(calls, 3);
    EXPECT_TRUE(logged("Status Cont 0 IOCB sequence fault"));
}

UINT16 lastCompletion;
void onFailed(fcReq* r, UINT8* e) {
    onAnswer(r, e);
    lastCompletion = e ? fcLe16(e + FC_ST_COMPLETION) : fcLe16(r->iocb + FC_CT_COMPLETION);
}

TEST_F(FcQueue, ABadEntryEndsItsRequestAndTheRingGoesOn) {
    // A bad entry's request ends at once, failed; one without a request is
    // consumed; the ring goes on either way.
    fcReq* a = newReq(FC_REQ_CMD32);
    fcReq* t = newReq(FC_REQ_CTIO);
    fcReq* b = newReq(FC_REQ_CMD32);
    a->callback = t->callback = onFailed;
    struct Case {
        std::vector<UINT8> e;
        fcReq* owner;
    } cases[] = {{entry(FC_ET_STATUS, 3, a), a}, {entry(FC_ET_CTIO2, 1, t), t}, {entry(FC_ET_STATUS, 1, nullptr), nullptr}};
    int n = 0;
    for (auto& k : cases) {
        calls = 0;
        lastCompletion = 0;
        hwIspFault(hwIspAt(0), HW_ISP_FAULT_BAD_RESPONSE, 2);
        post(k.e);
        EXPECT_EQ(c->rspOut, ++n);
        if (k.owner == nullptr) {
            EXPECT_EQ(calls, 0);
            continue;
        }
        ASSERT_EQ(calls, 1);
        EXPECT_EQ(seen.back().first, k.owner);
        EXPECT_EQ(lastCompletion, FC_CS_DMA_ERROR);
        EXPECT_EQ(c->statusOwner, nullptr);  // no continuation awaited
    }
    calls = 0;
    post(entry(FC_ET_STATUS, 1, b));
    ASSERT_EQ(calls, 1);
    EXPECT_EQ(seen.back().first, b);
    EXPECT_EQ(c->rspOut, ++n);
}

TEST_F(FcQueue, AcceptAndNotifyPools) {
    post(entry(FC_ET_ATIO2, 1, nullptr));  // no accept request: dropped
    EXPECT_EQ(calls, 0);
    EXPECT_EQ(c->rspOut, 1);
    fcReq* acc = newReq(FC_REQ_ACCEPT);
    ASSERT_EQ(fcExecRequest(c, acc), 0);
    auto atio = entry(FC_ET_ATIO2, 1, nullptr);
    atio[8] = 0x42;
    post(atio);
    ASSERT_EQ(calls, 1);
    EXPECT_EQ(seen[0].first, acc);
    EXPECT_EQ(acc->iocb[8], 0x42);
    EXPECT_EQ(c->acceptFirst, nullptr);
    // A notify request whose callback is not program code is dropped.
    fcReq* bad = newReq(FC_REQ_NOTIFY_ACK);
    bad->callback = reinterpret_cast<FcReqCallback>(&notCode);
    fcReq* good = newReq(FC_REQ_NOTIFY_ACK);
    fcListAppend(&c->notifyFirst, &c->notifyLast, &bad->link);
    fcListAppend(&c->notifyFirst, &c->notifyLast, &good->link);
    post(entry(FC_ET_IMMED_NOTIFY, 1, nullptr));
    ASSERT_EQ(calls, 2);
    EXPECT_EQ(seen[1].first, good);
    EXPECT_EQ(c->notifyFirst, nullptr);
    // Its acknowledgement: a LIP reset notice gets flags 0x20; it comes back to the pool.
    fcPutLe16(good->iocb + 0x10, 0x000E);
    ASSERT_EQ(fcExecRequest(c, good), 0);
    post(entry(FC_ET_NOTIFY_ACK, 1, good));
    EXPECT_EQ(c->notifyFirst, &good->link);
    EXPECT_EQ(fcLe16(good->iocb + 0x0C), 0x0020);
}

TEST_F(FcQueue, FirmwareEventsAsTheEventServiceShowsThem) {
    struct Case {
        HwIspFaultKind fault;
        int arg;
        const char* text;
    } cases[] = {
        {HW_ISP_FAULT_LOOP_DOWN, 1, "FCAL 1: Loop Down"},
        {HW_ISP_FAULT_LOOP_DOWN, 0, "FCAL 1: Loop Up"},
        {HW_ISP_FAULT_SYSTEM_ERROR, 0x1234, "FCAL 1: System error: mbox1=0x1234, mbox2=0x0002, mbox3=0x0003"},
    };
    for (auto& k : cases) {
        hwIspFault(hwIspAt(0), k.fault, k.arg);
        settle(3);
        EXPECT_TRUE(logged(k.text)) << k.text;
    }
    EXPECT_TRUE(logged("FCAL 1: LIP Occurred"));
    EXPECT_TRUE(logged("FCAL 1: Port Database Changed"));
    EXPECT_EQ(c->running, 0);  // the system error stopped the port
    EXPECT_EQ(c->loopDown, 0u);
}

}  // namespace

namespace {

TEST_F(FcQueue, RescanRequestsMerge) {
    UINT32 before = hwIspMailboxCount(hwIspAt(0), 0x64);
    // Ten requests from a task above the scan tasks: one pass, then one more.
    ktest::spawn("tAsk", 10, [&] {
        for (int k = 0; k < 10; k++) fcRescan(1);
        EXPECT_EQ(fcIsScanning(1), 1);
    });
    for (int k = 0; k < 200 && fcIsScanning(1) != 0; k++) settle(1);
    EXPECT_EQ(fcIsScanning(1), 0);
    EXPECT_EQ(hwIspMailboxCount(hwIspAt(0), 0x64) - before, 2u * 125);  // every loop id but our own, twice
    EXPECT_TRUE(logged("Starting local scan"));
    EXPECT_EQ(fcIsScanning(3), -1);
    // A name server change asks for the fabric scan alone.
    CsEventMessage m;
    csEvInit(&m, c->producer, 5, 39);
    before = hwIspMailboxCount(hwIspAt(0), 0x64);
    fcAsyncEventCallback(&m, nullptr);
    for (int k = 0; k < 200 && fcIsScanning(1) != 0; k++) settle(1);
    EXPECT_EQ(hwIspMailboxCount(hwIspAt(0), 0x64), before);
    EXPECT_EQ(c->devScanState, 0u);
    EXPECT_EQ(c->fabricScanState, 0u);
}

}  // namespace

namespace {

TEST_F(FcDrv, TheLoopScanFillsThePortTable) {
    boot("isp2200", "");
    // The board's own device on port 1's loop: 20000004CF000001 at AL_PA E1.
    HwFcHost* h = hwFcHostAdd(0, 0x20000000000000B1ull, 0x21000000000000B1ull, 0xE2);
    ASSERT_NE(h, nullptr);
    upQuiet();
    ASSERT_EQ(hwFcHostLogin(h), OK);
    run([&] { fcRescan(1); });
    for (int k = 0; k < 200 && fcIsScanning(1) != 0; k++) settle(1);
    FcCtrl* c = fcCtrlOf(1);
    UINT32 hi = 0, lo = 0;
    int r = -1;
    run([&] { r = fcNodeNameToPortName(0x20000004, 0xCF000001, &hi, &lo); });
    EXPECT_EQ(r, 0);
    EXPECT_EQ(hi, 0x21000004u);
    EXPECT_EQ(lo, 0xCF000001u);
    run([&] { r = fcNodeNameToPortName(0x20000000, 0xB1, &hi, &lo); });  // an initiator: not a target
    EXPECT_EQ(r, -1);
    std::vector<UINT32> list(5 * 256);
    int n = -1;
    run([&] { r = fcLoginListGet(1, &n, list.data()); });
    EXPECT_EQ(r, 0);
    EXPECT_EQ(n, 2);  // the device and the host, not the router itself
    for (int k = 0; k < n; k++) EXPECT_NE(list[5 * k + 4], c->portId);
    UINT8 name[8];
    int loopId = hwFcHostLoopId(h);
    run([&] { r = fcNodeNameGet(1, loopId, name); });
    EXPECT_EQ(r, 0);
    const UINT8 want[8] = {0x20, 0, 0, 0, 0, 0, 0, 0xB1};
    EXPECT_EQ(0, memcmp(name, want, 8));
    // A scan holding the table: the login list says so.
    semTake(c->scanSem, WAIT_FOREVER);
    ktest::spawn("tList", 150, [&] { r = fcLoginListGet(1, &n, list.data()); });
    settle(6 * 60);
    semGive(c->scanSem);
    EXPECT_EQ(r, -2);
    EXPECT_EQ(n, 0);
    // A host that logged out is no longer listed, though the port's table
    // keeps it until the next scan.
    ASSERT_EQ(hwFcHostLogout(h), OK);
    settle(2);
    run([&] { r = fcLoginListGet(1, &n, list.data()); });
    EXPECT_EQ(r, 0);
    ASSERT_EQ(n, 1);
    EXPECT_EQ(list[2], 0x21000004u);
}

}  // namespace

namespace {

TEST_F(FcQueue, ALipResetSendsAMarkerOnAnInitiatorPort) {
    CsEventMessage m;
    csEvInit(&m, c->producer, 5, 17);
    UINT16 in = c->reqIn;
    fcAsyncEventCallback(&m, nullptr);  // target only: nothing
    EXPECT_EQ(c->reqIn, in);
    c->portMode = 3;
    fcAsyncEventCallback(&m, nullptr);
    ASSERT_EQ(c->reqIn, (UINT16)(in + 1));
    const UINT8* e = c->reqRing + 64 * in;
    EXPECT_EQ(e[FC_E_TYPE], FC_ET_MARKER);
    EXPECT_EQ(e[10], 2);  // synchronise everything
    c->running = 0;
    fcAsyncEventCallback(&m, nullptr);  // a port being restarted: nothing
    EXPECT_EQ(c->reqIn, (UINT16)(in + 1));
}

}  // namespace

namespace {

// Fills the request ring with markers the chip does not take (n of the 255
// places).
void fillRing(FcCtrl* c, int n) {
    hwIspFault(hwIspAt(0), HW_ISP_FAULT_RING_FULL, 1);
    for (int k = 0; k < n; k++) {
        fcReq* m = newReq(FC_REQ_MARKER);
        ASSERT_EQ(fcExecRequest(c, m), 0);
    }
}

TEST_F(FcQueue, AModifyLunThatTimesOutLeavesNothingQueued) {
    // Waiting behind a full ring: the time-out takes it off the pending
    // list, and the three resources stay owed.
    fillRing(c, 255);
    int r = 0;
    run([&] { r = fcRequestModifyLUN(c, 3); }, 1300);
    EXPECT_EQ(r, -1);
    EXPECT_EQ(c->pendFirst, nullptr);
    EXPECT_EQ(c->shortage, 3u);
    // A block of the same size reused meanwhile is not taken for a request.
    fcReq* again = static_cast<fcReq*>(amemcalloc(1, (int)c->reqBlockSize, AMEM_IO));
    memset(again, 0x5A, c->reqBlockSize);
    hwIspFault(hwIspAt(0), HW_ISP_FAULT_NONE, 0);
    post(entry(FC_ET_STATUS, 1, nullptr));
    EXPECT_EQ(c->pendFirst, nullptr);
    amemfree(again);
}

TEST_F(FcQueue, ALunCompletionAfterItsWaitEndedFindsItsOwnBlock) {
    // The entry is in the ring when the wait ends: its completion comes
    // after the requester freed its block.
    fillRing(c, 254);
    fcReq* q = static_cast<fcReq*>(amemcalloc(1, sizeof(fcReq), AMEM_IO));
    q->kind = FC_REQ_MODIFY_LUN;
    q->iocbBytes = 64;
    q->iocb[FC_EL_OPERATORS] = 1;
    q->iocb[FC_EL_CMD_COUNT] = 2;
    int r = 0;
    run([&] { r = fcExecRequest(c, q); }, 1300);
    EXPECT_EQ(r, -1);
    EXPECT_EQ(c->reqIn, 255);
    EXPECT_EQ(c->pendFirst, nullptr);
    const UINT8* e = c->reqRing + 254 * 64;
    EXPECT_EQ(e[FC_E_TYPE], FC_ET_MODIFY_LUN);
    EXPECT_NE(fcLe32(e + FC_E_HANDLE), (UINT32)(uintptr_t)q);  // the driver's block, not the requester's
    memset(q, 0xA5, sizeof *q);
    amemfree(q);
    UINT16 out = c->rspOut;
    hwIspFault(hwIspAt(0), HW_ISP_FAULT_NONE, 0);
    settle(5);
    EXPECT_NE(c->rspOut, out);  // the completion was taken
    // The next ones work as before.
    int cmds = -1, notifies = -1;
    r = -1;
    run([&] { r = fcRequestModifyLUN(c, 1); });
    EXPECT_EQ(r, -1);  // no ENABLE LUN yet: refused at once, and owed
    EXPECT_EQ(c->shortage, 1u);
    hwIspCredits(hwIspAt(0), &cmds, &notifies);
    EXPECT_EQ(cmds, 0);
}

TEST_F(FcQueue, ALunEntryLeftWithTheChipGoesAtTheNextBringUp) {
    fillRing(c, 254);
    int r = 0;
    run([&] { r = fcRequestModifyLUN(c, 2); }, 1300);
    EXPECT_EQ(r, -1);
    ASSERT_NE(c->lunOutFirst, nullptr);  // the chip holds its entry
    run([&] {
        fcHaltCtlr(1);
        r = fcInitCtlr(1, 0);
    });
    EXPECT_EQ(r, 0);
    EXPECT_EQ(c->lunOutFirst, nullptr);
    // A completion naming the dropped block is ignored.
    std::vector<UINT8> e = entry(FC_ET_MODIFY_LUN, 1, nullptr);
    memcpy(&e[FC_E_HANDLE], c->reqRing + 254 * 64 + FC_E_HANDLE, 4);
    hwIspFault(hwIspAt(0), HW_ISP_FAULT_NONE, 0);
    settle(30);
    post(e);
    EXPECT_EQ(c->lunOutFirst, nullptr);
}

TEST_F(FcQueue, OwedResourcesGoBackAtMost255ARequest) {
    fcReq* el = static_cast<fcReq*>(amemcalloc(1, sizeof(fcReq), AMEM_IO));
    el->kind = FC_REQ_ENABLE_LUN;
    el->iocbBytes = 64;
    int r = -1;
    run([&] { r = fcExecRequest(c, el); });
    ASSERT_EQ(r, 0);
    amemfree(el);
    run([&] { r = fcRequestModifyLUN(c, 300); });
    EXPECT_EQ(r, 0);
    int cmds = -1, notifies = -1;
    hwIspCredits(hwIspAt(0), &cmds, &notifies);
    EXPECT_EQ(cmds, 255);
    EXPECT_EQ(c->shortage, 45u);  // the rest, for the monitor's next cycle
}

TEST_F(FcQueue, ASecondLipResetDoesNotQueueItsMarkerTwice) {
    c->portMode = 3;
    fillRing(c, 255);
    CsEventMessage m;
    csEvInit(&m, c->producer, 5, 17);
    fcAsyncEventCallback(&m, nullptr);
    ASSERT_EQ(fcListCount(c->pendFirst), 1);
    fcReq* cmd = newReq(FC_REQ_CMD32);
    ASSERT_EQ(fcExecRequest(c, cmd), 0);
    fcAsyncEventCallback(&m, nullptr);
    EXPECT_EQ(fcListCount(c->pendFirst), 2);
    ASSERT_NE(c->pendLast, nullptr);
    EXPECT_EQ(c->pendLast->owner, cmd);
    hwIspFault(hwIspAt(0), HW_ISP_FAULT_NONE, 0);
    post(entry(FC_ET_STATUS, 1, nullptr));
    EXPECT_EQ(c->pendFirst, nullptr);
    // Both went into the ring after the 255 markers: the marker, then the command.
    EXPECT_EQ(c->reqRing[255 * 64 + FC_E_TYPE], FC_ET_MARKER);
    EXPECT_EQ(c->reqRing[0 * 64 + FC_E_TYPE], FC_ET_CMD);
    EXPECT_EQ(fcLe32(c->reqRing + FC_E_HANDLE), (UINT32)(uintptr_t)cmd);
}

}  // namespace

namespace {

TEST_F(FcDrv, ALinkDownScanKeepsTheOwnEntryAndTheLoopReportShowsPortsThatAreThere) {
    boot("isp2200", "");
    upQuiet();
    FcCtrl* c = fcCtrlOf(1);
    auto scan = [&] {
        run([&] { fcRescan(1); });
        for (int k = 0; k < 200 && fcIsScanning(1) != 0; k++) settle(1);
    };
    scan();
    int own = c->loopId;
    ASSERT_LT(own, 126);
    ASSERT_EQ(c->portTable[own].flags & 0x4100u, 0x4100u);
    ASSERT_EQ(c->portTable[4].flags & 0x4000u, 0x4000u);  // the loop's device
    // Counters for the two ports on the loop, not for every loop ID.
    std::string out;
    run([&] { out = ktest::captured([] { fcLoopReport(1); }); });
    int blocks = 0;
    for (size_t at = 0; (at = out.find("Link Stats for Loop ID", at)) != std::string::npos; at++) blocks++;
    EXPECT_EQ(blocks, 2) << out;
    EXPECT_NE(out.find("Link Stats for Loop ID 4 on FC1"), std::string::npos);
    hwIspFault(hwIspAt(0), HW_ISP_FAULT_LOOP_DOWN, 1);
    settle(2);
    scan();
    EXPECT_EQ(c->portTable[own].flags & 0x4100u, 0x4100u);
    EXPECT_EQ(c->portTable[own].portHi, bfGetBe32(c->portName));
    EXPECT_EQ(c->portTable[4].flags, 0u);
    EXPECT_EQ(c->portTable[4].portHi, 0u);
}

}  // namespace

namespace {

TEST_F(FcDrv, AFabricCleanUpKeepsThePrliWord) {
    boot("isp2200", "isp2200");
    upQuiet();
    FcCtrl* c = fcCtrlOf(2);
    FcPortEntry& e = c->portTable[130];
    e = {0x4001, 0x20000004, 0xCF000009, 0x21000004, 0xCF000009, 0x010600, 0x0030};
    hwIspFault(hwIspAt(1), HW_ISP_FAULT_LOOP_DOWN, 1);
    settle(2);
    run([&] { fcRescan(2); });
    for (int k = 0; k < 200 && fcIsScanning(2) != 0; k++) settle(1);
    EXPECT_EQ(e.flags, 0u);
    EXPECT_EQ(e.nodeHi | e.nodeLo | e.portHi | e.portLo | e.portId, 0u);
    EXPECT_EQ(e.prli3, 0x0030u);
}

}  // namespace
