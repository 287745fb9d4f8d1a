// Bring-up of the ISP controllers on the board's model: discovery, names,
// firmware load, the initialisation control block, mailbox errors.
#include "fcdrv_fixture.h"
#include "hw/fc/isp_priv.h"
#include "pf/intr.h"

namespace {

// Bring-up goes through fcInit with an ISP2200 in both slots. The driver's record and the state
// the chip model took from the control block are then compared, so a name that is right in one but
// not the other still fails.
TEST_F(FcDrv, TwoControllersComeUpWithTheUnitsNames) {
    boot();
    up();
    EXPECT_EQ(fcCtrlCount, 2u);
    for (int id = 1; id <= 2; id++) {
        FcCtrl* c = fcCtrlOf(id);
        ASSERT_NE(c, nullptr);
        EXPECT_EQ(c->running, 1);
        EXPECT_EQ(c->chipType, (UINT32)FC_ISP2200);
        // Ids are tied to PCI position: controller 1 sits at device 7 and controller 2 at device
        // 8.
        EXPECT_EQ(c->pciDev, 6 + id);
        // The controller number fills the upper half of the producer, so controller 2 has
        // 0x00020050. The stored options are keyed by the same number.
        EXPECT_EQ(c->producer, (UINT32)id << 16 | 0x50);
        EXPECT_EQ(c->fwMajor, 2);
        EXPECT_EQ(c->fwMinor, 1);
        EXPECT_EQ(c->fwSub, 24);
        EXPECT_EQ(c->fifoKB, 0u);  // the ISP2200 has no FIFO size to read
        EXPECT_NE(c->monTaskId, 0u);
        // The last six bytes are my_id_hi (0x025A) and my_id_lo (0x17000001) as boot() set them.
        // The port name carries the controller number in its second byte, which keeps the two
        // ports apart.
        const UINT8 node[8] = {0x10, 0x00, 0x02, 0x5A, 0x17, 0x00, 0x00, 0x01};
        const UINT8 port[8] = {0x20, (UINT8)id, 0x02, 0x5A, 0x17, 0x00, 0x00, 0x01};
        EXPECT_EQ(0, memcmp(c->nodeName, node, 8));
        // The model counts its positions from 0, the driver from 1.
        EXPECT_EQ(0, memcmp(c->portName, port, 8));
        // The chip got the same names in its control block.
        hwfc::Isp* s = hwIspAt(id - 1);
        EXPECT_EQ(0, memcmp(s->nodeName, node, 8));
        EXPECT_EQ(0, memcmp(s->portName, port, 8));
        EXPECT_EQ(s->frameSize, 2048);
        EXPECT_EQ(s->fwOptions & 0x0031, 0x0030);  // port mode 17: target, initiator off
    }
    EXPECT_EQ(fcMgmtConnUnitId[0], 0x10);
    EXPECT_EQ(fcMgmtConnUnitId[3], 0x5A);
    EXPECT_EQ(fcMgmtConnUnitId[4], 0x17);
    int r = -1;
    run([&] { r = fcInit(); });  // a second call changes nothing
    EXPECT_EQ(r, 0);
    EXPECT_EQ(fcCtrlCount, 2u);
}

// With the first slot empty, the controller at device 8 keeps id 2 although the count is 1. Code
// that walks the controllers must therefore go by id and accept a null record, not stop at
// fcCtrlCount.
TEST_F(FcDrv, AForeignPositionIsIgnored) {
    boot("", "isp2300");
    up();
    EXPECT_EQ(fcCtrlCount, 1u);
    EXPECT_EQ(fcCtrlOf(1), nullptr);
    ASSERT_NE(fcCtrlOf(2), nullptr);
    EXPECT_EQ(fcCtrlOf(2)->chipType, (UINT32)FC_ISP2300);
    EXPECT_EQ(fcCtrlOf(2)->fwMajor, 3);
    EXPECT_EQ(fcCtrlOf(2)->fifoKB, 32u);
    EXPECT_EQ(fcCtrlOf(3), nullptr);
    EXPECT_EQ(fcPciPosToIspId(0, 9, 0), -1);
    EXPECT_EQ(fcPciPosToIspId(1, 7, 0), -1);
    EXPECT_EQ(fcSendMbox(3, 0x69, 0, 0, 0, 0, 0), -1);
}

TEST_F(FcDrv, TheIsp2200ALoadsItsImageIn625Pieces) {
    boot("isp2200a", "isp2310");
    up();
    FcCtrl* a = fcCtrlOf(1);
    FcCtrl* b = fcCtrlOf(2);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(a->chipType, (UINT32)FC_ISP2200A);
    EXPECT_EQ(b->chipType, (UINT32)FC_ISP2310);
    // 624 * 64 + 17 = 39953 words, so the last piece is a short one. The model counts the commands
    // it received by their opcode, here 0x01.
    EXPECT_EQ(hwIspMailboxCount(hwIspAt(0), 0x01), 625u);  // 624 of 64 words and one of 17
    EXPECT_EQ(hwIspMailboxCount(hwIspAt(1), 0x01), 1u);
    EXPECT_EQ(a->running, 1);
    EXPECT_EQ(b->running, 1);
    EXPECT_EQ(b->fwMajor, 3);
    EXPECT_EQ(hwIspAt(1)->specialOptions, 0x8000);  // automatic speed
    EXPECT_TRUE(logged("External FIFO depth is 32K (0x0480)"));
}

TEST_F(FcDrv, StoredOptionsAreCheckedAtBringUp) {
    boot("isp2100", "isp2200");
    struct Stored {
        int port, id, value;
    } stored[] = {{1, 6, 19}, {1, 7, 2}, {2, 0, 126}, {2, 1, 4096}, {2, 11, 0x7FFFFFFF}};
    // The values have to be stored before up(), because bring-up is what reads and checks them.
    // They are written high byte first: 4096 becomes 00 00 10 00.
    for (auto& s : stored) {
        // Stored behind the set function's back, as an old options file would hold them.
        UINT8 buf[4] = {(UINT8)(s.value >> 24), (UINT8)(s.value >> 16), (UINT8)(s.value >> 8), (UINT8)s.value};
        CnfProducer p = (UINT32)s.port << 16 | 0x50;
        // The temporary registration's callback returns 1 whatever the value, so a number out of
        // range can be stored. It is unregistered again before the driver starts, while the value
        // stays behind.
        CNFregister(nullptr, [](CnfProducer*, int, void*, int) { return 1; }, nullptr, nullptr, &p, "tmp");
        ASSERT_EQ(setCNF(&p, s.id, buf, 4), 0);
        CNFunreg(&p);
    }
    up();
    FcCtrl* a = fcCtrlOf(1);
    FcCtrl* b = fcCtrlOf(2);
    EXPECT_EQ(a->portMode, 1u);
    EXPECT_EQ(a->connType, 0u);
    // A hard id ends at 125, so 126 is replaced by 255, which stands for a soft id.
    EXPECT_EQ(b->hardId, 255);
    EXPECT_EQ(b->frameSize, 2048);
    EXPECT_EQ(b->loopDownSecs, 5u);  // too long to count: the default
    EXPECT_TRUE(logged("Invalid HARD ID 126!  Setting to soft."));
    CnfProducer p = 1u << 16 | 0x50;
    UINT8 buf[4];
    int len = 4;
    // The failing read shows that the bad value left the store itself and was not just overridden
    // in the controller's record.
    EXPECT_LT(CNFget(&p, 6, buf, &len), 0);  // removed
    EXPECT_EQ(hwIspAt(0)->addOptions, 0x8000);  // ISP2100: no tape or connection options
    EXPECT_EQ(hwIspAt(0)->fwOptions & 0x0004, 0);
}

TEST_F(FcDrv, MailboxRoundTripsAndErrors) {
    boot();
    // No monitor task runs after upQuiet(), so no other sender can change the shared mailbox area
    // between the command and the comparison below.
    upQuiet();
    FcCtrl* c = fcCtrlOf(1);
    // A plain block gets all eight returned mailboxes, whatever its in-mask.
    MailboxCmd b;
    fcMbInit(&b, 0x01, 0x01, 0x08);
    // Mailboxes are two bytes each, so offset 6 is mailbox 3. The marker must be overwritten by
    // the answer, as the comparison covers mailboxes 1 to 7.
    fcPutLe16(b.mbIn + 6, 0x7777);
    UINT32 st = 0;
    run([&] { st = fcSendMailboxCommand(c, &b, 0); });
    EXPECT_EQ(st, 0x4000u);
    EXPECT_EQ(0, memcmp(b.mbIn + 2, c->mboxArea.mbIn + 2, 14));  // the rest as the area held it
    // A command the firmware does not know comes back with its status.
    fcMbInit(&b, 0x01, 0x01, 0x7F);
    run([&] { st = fcSendMailboxCommand(c, &b, 0); });
    EXPECT_EQ(st, 0x4001u);
    // A stuck chip: the sender times out, and the late answer of that
    // command is never taken for the next one.
    hwIspFault(hwIspAt(0), HW_ISP_FAULT_STUCK_MBOX, 0);
    fcMbInit(&b, 0x01, 0x03, 0x69);
    run([&] { st = fcSendMailboxCommand(c, &b, 0); }, 40 * 60);
    // This status comes from the driver. It lies above 16 bits, so no status read from a mailbox
    // can be mistaken for it.
    EXPECT_EQ(st, 0x40000001u);
    EXPECT_TRUE(logged("Timeout for mailbox command=0x69"));
    hwIspFault(hwIspAt(0), HW_ISP_FAULT_NONE, 0);
    // A sender that accepted this leftover give would wake before its own answer had arrived and
    // read old mailboxes.
    semGive(c->mboxDone);  // a completion arriving after its sender gave up
    // The mask 0x0F asks for mailboxes 0 to 3, which hold the status and the three parts of the
    // firmware version, 2.1.24.
    fcMbInit(&b, 0x01, 0x0F, 0x08);
    run([&] { st = fcSendMailboxCommand(c, &b, 0); });
    EXPECT_EQ(st, 0x4000u);
    EXPECT_EQ(fcMbGet(&b, 1), 2);  // the answer of this command, not the stale one
    EXPECT_EQ(fcMbGet(&b, 3), 24);
}

TEST_F(FcDrv, AFailedBringUpTakesNoWork) {
    boot("isp2200", "");
    hwIspFault(hwIspAt(0), HW_ISP_FAULT_STUCK_MBOX, 0);
    int r = 0;
    run([&] { r = fcInit(); }, 40 * 60);
    // One dead controller does not make fcInit fail. The failure shows in the record alone, as
    // running 0 and no monitor task.
    EXPECT_EQ(r, 0);
    FcCtrl* c = fcCtrlOf(1);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->running, 0);
    EXPECT_EQ(c->monTaskId, 0u);
    // Only the kind is filled in, so the refusal has to come before any other field of the request
    // matters.
    fcReq* q = static_cast<fcReq*>(amemcalloc(1, sizeof(fcReq), AMEM_IO));
    q->kind = FC_REQ_CMD32;
    EXPECT_EQ(fcExecRequest(c, q), -1);
    q->kind = FC_REQ_MARKER;
    EXPECT_EQ(fcExecRequest(c, q), -1);
}

TEST_F(FcDrv, ARomThatNeverEndsItsSelfTestLeavesThePortStopped) {
    boot("isp2200", "");
    hwIspFault(hwIspAt(0), HW_ISP_FAULT_ROM_TIMEOUT, 1);
    int r = -1;
    run([&] { r = fcInit(); }, 10 * 60);
    EXPECT_EQ(r, 0);
    EXPECT_TRUE(logged("fcGetRomInfo - mailbox timeout"));
    FcCtrl* c = fcCtrlOf(1);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->running, 0);
    EXPECT_EQ(c->monTaskId, 0u);
    // Bring-up stopped before the port table existed. The calls below would run into that null
    // pointer if they did not check for it.
    ASSERT_EQ(c->portTable, nullptr);
    // What other parts ask of the port is refused, not run on missing rings.
    fcReq* q = static_cast<fcReq*>(amemcalloc(1, sizeof(fcReq), AMEM_IO));
    q->kind = FC_REQ_CMD32;
    EXPECT_EQ(fcExecRequest(c, q), -1);
    // A refused request still belongs to the caller, who frees it.
    amemfree(q);
    std::vector<UINT32> list(5 * 256);
    int n = -1;
    UINT32 hi = 0, lo = 0;
    UINT8 name[8];
    run([&] {
        r = fcLoginListGet(1, &n, list.data());
        EXPECT_EQ(fcNodeNameToPortName(0x20000004, 0xCF000001, &hi, &lo), -1);
        EXPECT_EQ(fcPortNameGet(1, 4, name), -1);
        EXPECT_EQ(fcInitiatorAllowsConfirm(1, 4), 0);
        EXPECT_EQ(fcRescan(1), -1);
        ktest::captured([] { fcNodeInfoShow(1); });
    });
    EXPECT_EQ(r, -1);
    // The count started at -1, so the 0 was written by the failing call: a caller that ignores the
    // result sees an empty list.
    EXPECT_EQ(n, 0);
    EXPECT_EQ(fcIsScanning(1), 0);
    CsEventMessage m;
    csEvInit(&m, c->producer, 5, 37);  // port database changed: no scan either
    // The callback is called directly, without the event service, so its effect on the scan state
    // can be read at once.
    fcAsyncEventCallback(&m, nullptr);
    EXPECT_EQ(fcIsScanning(1), 0);
}

TEST_F(FcDrv, InitialisationControlBlockFollowsTheRecord) {
    boot("isp2200", "isp2310");
    upQuiet();
    // All bits of optSet must be set and all bits of optClear clear; option bits in neither are
    // not checked. The special options are compared as a whole: speed 2 gives 0x4000, speed 0
    // gives 0x8000.
    struct Case {
        int port;
        UINT32 mode;
        int hard;
        UINT32 speed;
        UINT16 optSet, optClear, special;
    } cases[] = {
        {1, 3, 255, 0, 0x0010 | 0x4000 | 0x8000 | 0x0100 | 0x0004, 0x0021, 0},
        {1, 2, 5, 0, 0x0001, 0x0030, 0},  // initiator only: neither target mode nor initiator off
        {2, 1, 255, 2, 0x0010 | 0x0020, 0x0001, 0x4000},
        {2, 1, 255, 0, 0x0010, 0, 0x8000},
    };
    // The controllers are already up. Each row rewrites the record and sends the control block
    // again, and since the record keeps its values, a row has to set all four fields.
    for (auto& k : cases) {
        FcCtrl* c = fcCtrlOf(k.port);
        c->portMode = k.mode;
        c->hardId = (UINT8)k.hard;
        c->speed = k.speed;
        int r = -1;
        run([&] { r = fcInitFirmware(c); });
        ASSERT_EQ(r, 0);
        hwfc::Isp* s = hwIspAt(k.port - 1);
        EXPECT_EQ(s->fwOptions & k.optSet, k.optSet) << k.port << " " << k.mode;
        EXPECT_EQ(s->fwOptions & k.optClear, 0) << k.port << " " << k.mode;
        EXPECT_EQ(s->specialOptions, k.special);
        // Hard id 5 is passed on as it is; 255 is above 125 and leaves the address 0.
        EXPECT_EQ(s->hardAddr, k.hard <= 125 ? k.hard : 0);
        EXPECT_EQ(s->addOptions, 0x8000 | 0x7000 | 0x0300);
    }
    // The connection type holds without tape support too.
    fcTapeEnable = 0;
    fcCtrlOf(1)->connType = 2;
    int r = -1;
    run([&] { r = fcInitFirmware(fcCtrlOf(1)); });
    ASSERT_EQ(r, 0);
    // Without tape support the 0x7000 bits are gone, while connection type 2 still appears as
    // 0x20: 0x8320 in all.
    EXPECT_EQ(hwIspAt(0)->addOptions, 0x8000 | 0x0300 | 2 << 4);
    // The switch is global and would otherwise stay off for the tests that follow in this process.
    fcTapeEnable = 1;
    int rate = 0;
    run([&] { rate = fcDataRateGet(fcCtrlOf(1)); });
    EXPECT_EQ(rate, 1);
    int lip = -1;
    run([&] { lip = fcInitiateLIP(1); });
    EXPECT_EQ(lip, 0);
    EXPECT_TRUE(logged("LIP Initiated"));
}

}  // namespace

namespace {

TEST_F(FcDrv, TheControllerTables) {
    boot("isp2200a", "isp2300");
    upQuiet();
    std::string out;
    // Id 0 lists both controllers. Id 3 further down is out of range and gets the usage text
    // instead.
    run([&] { out = ktest::captured([] { fcShow(0, 0); }); });
    EXPECT_NE(out.find("  Id  : Bs Dv Fn : Type  :   State     :  Version   :  ID  : Attached : Mode : FIFO : Speed  \n"),
              std::string::npos);
    EXPECT_NE(out.find("   1  : 00 07 00 : 2200A :   Ready     :   2.01.24  "), std::string::npos) << out;
    EXPECT_NE(out.find("   2  : 00 08 00 : 2300  :   Ready     :   3.00.33  "), std::string::npos) << out;
    EXPECT_NE(out.find(": Targ : 32K  : 2 Gbps \n"), std::string::npos) << out;
    run([&] { out = ktest::captured([] { fcShow(0, 3); }); });
    EXPECT_EQ(out, "Invalid ISP Id 3 (valid: 1 -- 2)\nUSAGE: fcShow [verbosity] [ispId]\n");
    run([&] { out = ktest::captured([] { fcShowNames(); }); });
    EXPECT_NE(out.find("   1  : 00 07 00 : 2200A : 1000025a.17000001 : 2001025a.17000001\n"), std::string::npos) << out;
    int st = 0;
    run([&] { st = fcGetFwState(1); });
    // The model reports state 3 once the loop is up; it would be 4 with the loop down.
    EXPECT_EQ(st, 3);
    EXPECT_EQ(fcGetFwState(3), -1);
    UINT32 cnt[6];
    FcCtrl* c = fcCtrlOf(1);
    c->loopId = 126;
    // The -2 keeps a port without a loop address apart from an id without a controller, which
    // gives -1 elsewhere.
    EXPECT_EQ(fcGetLnkStatus(1, cnt), -2);  // no loop address: nothing sent
    run([&] { out = ktest::captured([] { fcLoopReport(3); }); });
    EXPECT_EQ(out, "Invalid ISP Id 3 (valid: 1 -- 2)\nUSAGE: fcLoopReport [ispId]\n");
    run([&] { out = ktest::captured([] { fcPortDbShow(1, 260); }); });  // 260 & 255: the loop's device
    EXPECT_EQ(out, "Invalid Loop Id 260 (valid: 0 -- 254)\n");
    // The values must be set first, as the show function prints what the firmware hands back. The
    // 2 turns up in the port name and as the physical port number.
    run([&] { fcRNIDSetValue(2); });
    run([&] { out = ktest::captured([] { fcRNIDShow(2); }); });
    EXPECT_NE(out.find("  Port Name------------------- 0x2002025a.17000001\n"), std::string::npos) << out;
    EXPECT_NE(out.find("  Unit Type ------------------ 5\n  Physical Port Number ------- 2\n"), std::string::npos) << out;
    EXPECT_NE(out.find("  UDP Port ------------------- 161\n"), std::string::npos) << out;
    run([&] { out = ktest::captured([] { fcDump(1); }); });
    EXPECT_NE(out.find("\nFC Dump: Channel 1\n"), std::string::npos);
    EXPECT_NE(out.find("255: 0x"), std::string::npos);
}

}  // namespace

namespace {

TEST_F(FcDrv, LoopIdsOutsideAByteAreRefusedBeforeSending) {
    boot("isp2200", "");
    upQuiet();
    FcCtrl* c = fcCtrlOf(1);
    std::string out;
    // This proves that loop id 4 answers. An id cut down to its low byte would then find a real
    // device instead of failing by luck.
    run([&] { out = ktest::captured([] { fcPortDbShow(1, 4); }); });
    ASSERT_NE(out.find("Loop ID 4\n"), std::string::npos) << out;  // the loop's device
    HwIsp* s = hwIspAt(0);
    // In the low byte 260 and -252 both become 4, the device's own id, 256 becomes 0, 300 becomes
    // 44 and -1 becomes 255.
    for (int id : {256, 260, -252, 300, -1}) {
        // The counts are taken anew for each id. If they are unchanged afterwards, the refusal
        // came before any mailbox command was sent.
        UINT32 db = hwIspMailboxCount(s, 0x64), names = hwIspMailboxCount(s, 0x6A), links = hwIspMailboxCount(s, 0x6B);
        UINT8 name[8];
        int r[4] = {0, 0, 0, 0};
        run([&] {
            out = ktest::captured([&] { fcPortDbShow(1, id); });
            r[0] = fcNodeNameGet(1, id, name);
            r[1] = fcPortNameGet(1, id, name);
            void* blk = ioCalloc(1, 64);
            r[2] = fcGetLinkStatus(c, id, 0, blk);
            ioFree(blk);
            r[3] = fcInitiatorAllowsConfirm(1, id);
        });
        char want[64];
        snprintf(want, sizeof want, "Invalid Loop Id %d (valid: 0 -- 254)\n", id);
        EXPECT_EQ(out, want);
        EXPECT_EQ(r[0], -1) << id;
        EXPECT_EQ(r[1], -1) << id;
        EXPECT_EQ(r[2], -1) << id;
        // This function answers yes or no, so a refused id reads as "no" and not as -1.
        EXPECT_EQ(r[3], 0) << id;
        EXPECT_EQ(hwIspMailboxCount(s, 0x64), db) << id;
        EXPECT_EQ(hwIspMailboxCount(s, 0x6A), names) << id;
        EXPECT_EQ(hwIspMailboxCount(s, 0x6B), links) << id;
    }
}

}  // namespace

namespace {

int connects;
STATUS (*realConnect)(VOIDFUNCPTR*, VOIDFUNCPTR, int);
// The call is passed on to the real routine, because the controller still needs its interrupt to
// complete bring-up.
STATUS countingConnect(VOIDFUNCPTR* vector, VOIDFUNCPTR routine, int arg) {
    connects++;
    return realConnect(vector, routine, arg);
}

TEST_F(FcDrv, TheInterruptIsConnectedOnce) {
    boot("isp2200", "");
    // The hook goes in after boot() and before upQuiet(), so what the board connects for itself is
    // not counted and the controller's connection is.
    realConnect = _func_intConnectRtn;
    _func_intConnectRtn = countingConnect;
    upQuiet();
    EXPECT_EQ(connects, 1);
    int r = -1;
    run([&] {
        fcHaltCtlr(1);
        // The 1 asks for a first bring-up again, the case in which a second connection could
        // happen; the 0 below is a plain restart. Neither may raise the count.
        r = fcInitCtlr(1, 1);  // a second first bring-up, from the shell
    });
    EXPECT_EQ(r, 0);
    run([&] { r = fcInitCtlr(1, 0); });
    EXPECT_EQ(r, 0);
    EXPECT_EQ(connects, 1);
    // The hook is global, so the real routine has to be back before another test boots a board.
    _func_intConnectRtn = realConnect;
}

}  // namespace
