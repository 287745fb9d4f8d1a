// The SSA adapter layer and device commands on the emulated adapter:
// bring-up, the mailbox, the device scan, commands with automatic sense,
// late answers after a time-out, the block device, the monitor and the
// web map.
#include "board/bnx.h"
#include "pf/hwio.h"
#include "pf/task.h"
#include "ssa/ssa_fixture.h"

using namespace ssatest;

namespace {

TEST_F(SsaTest, BringUpLearnsTheAdapterAndItsDevices) {
    ASSERT_EQ(init(), 0);
    ASSERT_EQ(ssagCtrlCount, 1);
    SsaCtrl* c = ctrl();
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->state, 1u);
    EXPECT_EQ(c->adapterNumber, 1u);
    EXPECT_EQ(c->producer, 0x10040u);
    EXPECT_EQ(c->uidHi, 0x0004u);
    EXPECT_EQ(c->uidLo, 0xAC000001u);
    EXPECT_EQ(c->fwMajor, 2);
    EXPECT_EQ(c->fwMinor, 5);
    EXPECT_EQ(c->hwMinor, 3);
    EXPECT_EQ(c->device, 7);
    EXPECT_EQ(ssaGetPmcSlot(0), 2);
    EXPECT_EQ(ssaGetPmcSlot(1), -1);
    EXPECT_EQ(lstCount(&c->targets), 2);
    SsaTarget* t = zrnFindTgt(c, kDiskHi, kDiskLo + 2);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->queue, 2u);
    EXPECT_EQ(t->marks, SSA_TGT_OPEN);
    EXPECT_EQ(ssaTransFree, 256);
    // A second start changes nothing.
    EXPECT_EQ(init(), 0);
    EXPECT_EQ(lstCount(&c->targets), 2);
    EXPECT_EQ(ssaCtrlIsValid(c), 1);
    EXPECT_EQ(ssaCtrlHalt(0), 0);
    EXPECT_EQ(ssaCtrlIsValid(c), 0);
    EXPECT_EQ(ssaCtrlHalt(3), -1);
    EXPECT_EQ(ssaSetMemoryBase(3, 0), 4);
    EXPECT_EQ(ssaSetMemoryBase(0, 0), -1);
}

TEST_F(SsaTest, DevicesComeUpAndMoveBlocks) {
    ASSERT_EQ(init(), 0);
    UINT32 uid[2] = {kDiskHi, kDiskLo + 1};
    SsaPhysDev* pd = nullptr;
    run([&] { pd = ssaPhysDevCreate(ctrl(), uid, 0); });
    ASSERT_NE(pd, nullptr);
    EXPECT_EQ(pd->periph, 0);
    EXPECT_STREQ(pd->vendor, "BFTEST  ");
    EXPECT_EQ(pd->blocks, kBlocks);
    EXPECT_EQ(pd->blockSize, 512u);
    EXPECT_EQ(lstCount(&ctrl()->physDevs), 1);
    SsaBlkDev* bd = ssaBlkDevCreate(pd);
    ASSERT_NE(bd, nullptr);
    EXPECT_EQ(bd->blkDev.bd_nBlocks, kBlocks);
    char* out = (char*)amemcalloc(1, 4096, AMEM_IO);
    char* in = (char*)amemcalloc(1, 4096, AMEM_IO);
    for (int k = 0; k < 4096; k++) out[k] = (char)(k * 13 + 1);
    STATUS w = ERROR, r = ERROR;
    run([&] {
        w = ssaBlkWrt(bd, 100, 8, out);
        r = ssaBlkRd(bd, 100, 8, in);
    });
    EXPECT_EQ(w, OK);
    EXPECT_EQ(r, OK);
    EXPECT_EQ(memcmp(in, out, 4096), 0);
    // Past the end: the disk's CHECK CONDITION fails the read.
    run([&] { r = ssaBlkRd(bd, kBlocks, 1, in); });
    EXPECT_EQ(r, ERROR);
    SsaTransaction* t = ssaAllocTransaction();
    EXPECT_EQ(ssaIoctl(pd, 1, t), -1);  // nothing sent
    ssaFreeTransaction(t);
    EXPECT_EQ(ssaTransFree, 256);
    EXPECT_EQ(ssaPhysDevDelete(ctrl(), pd), 0);
    EXPECT_EQ(lstCount(&ctrl()->physDevs), 0);
}

TEST_F(SsaTest, CheckConditionFetchesSenseAndClearsAca) {
    ASSERT_EQ(init(), 0);
    HwLuFault f{};
    f.kind = HW_LU_FAULT_CHECK;
    f.opcode = 0x00;
    f.count = 1;
    f.key = 3;
    f.asc = 0x11;
    f.ascq = 0x00;
    HwLu* lu = hwLuAt(hwLuTargetFind("ssa.0", 1), 0);
    ASSERT_EQ(hwLuFaultSet(lu, &f), 0);
    SsaTarget* tg = zrnFindTgt(ctrl(), kDiskHi, kDiskLo + 1);
    UINT8* sense = (UINT8*)amemcalloc(1, 48, AMEM_IO);
    UINT8 cdb[6] = {0, 0, 0, 0, 0, 0};
    SsaTransaction* t = ssaAllocTransaction();
    memset(&t->u.dev, 0, sizeof t->u.dev);
    t->u.dev.cdb = cdb;
    t->u.dev.cdbLen = 6;
    t->u.dev.timeout = 10;
    t->u.dev.attr = 1;
    t->u.dev.senseBuf = sense;
    t->u.dev.senseLen = 48;
    int r = -9;
    run([&] { r = zrnProcessTransaction2(tg, 0, t, 1); });
    EXPECT_EQ(r, 0);
    EXPECT_EQ(t->u.dev.ssaStatus, 0);
    EXPECT_EQ(t->u.dev.scsiStatus, 2);
    EXPECT_EQ(t->u.dev.senseGot, 18u);
    EXPECT_EQ(sense[2] & 0xF, 3);
    EXPECT_EQ(sense[12], 0x11);
    // REQUEST SENSE and CLEAR ACA went to the device after the command.
    int n = hwLuTraceCount(lu);
    ASSERT_GE(n, 2);
    HwLuTraceEntry e;
    hwLuTraceGet(lu, n - 1, &e);
    EXPECT_EQ(e.cdb[0], 0x03);
    ssaFreeTransaction(t);
}

TEST_F(SsaTest, NotReadyDiskIsStartedAndTapeNeedsNoCapacity) {
    ASSERT_NE(disk(3, false), nullptr);
    ASSERT_NE(disk(4, true, HW_LU_TYPE_TAPE), nullptr);
    ASSERT_EQ(hwSsaDeviceAdd(0, 3, kDiskHi, kDiskLo + 3), OK);
    ASSERT_EQ(hwSsaDeviceAdd(0, 4, kDiskHi, kDiskLo + 4), OK);
    ASSERT_EQ(init(), 0);
    UINT32 u3[2] = {kDiskHi, kDiskLo + 3}, u4[2] = {kDiskHi, kDiskLo + 4}, none[2] = {1, 2};
    SsaPhysDev *p3 = nullptr, *p4 = nullptr, *p5 = (SsaPhysDev*)1;
    run([&] {
        p3 = ssaPhysDevCreate(ctrl(), u3, 0);
        p4 = ssaPhysDevCreate(ctrl(), u4, 0);
        p5 = ssaPhysDevCreate(ctrl(), none, 0);
    });
    ASSERT_NE(p3, nullptr);
    EXPECT_EQ(p3->blocks, kBlocks);
    ASSERT_NE(p4, nullptr);
    EXPECT_EQ(p4->periph, 1);
    EXPECT_EQ(p4->blocks, 0u);
    EXPECT_EQ(p5, nullptr);
    HwLu* lu = hwLuAt(hwLuTargetFind("ssa.0", 4), 0);
    for (int k = 0; k < hwLuTraceCount(lu); k++) {
        HwLuTraceEntry e;
        hwLuTraceGet(lu, k, &e);
        EXPECT_NE(e.cdb[0], 0x25);
    }
}

// A device that answers after its waiter gave up: the late answer never
// reaches the transaction's next use, and the transaction goes back to the
// pool once the adapter has let go of it.
TEST_F(SsaTest, LateAnswerAfterTimeOutReachesNoLaterUse) {
    ssaNumTransactions = 1;  // the same transaction for every command
    ASSERT_EQ(init(), 0);
    ASSERT_EQ(ssaTransFree, 1);
    HwLuFault f{};
    f.kind = HW_LU_FAULT_SLOW;
    f.opcode = 0x00;
    f.count = 1;
    f.delayMs = 1500;
    HwLu* lu = hwLuAt(hwLuTargetFind("ssa.0", 1), 0);
    ASSERT_EQ(hwLuFaultSet(lu, &f), 0);
    SsaTarget* tg = zrnFindTgt(ctrl(), kDiskHi, kDiskLo + 1);
    UINT8 cdb[6] = {0, 0, 0, 0, 0, 0};
    SsaTransaction* t = ssaAllocTransaction();
    ASSERT_NE(t, nullptr);
    memset(&t->u.dev, 0, sizeof t->u.dev);
    t->u.dev.cdb = cdb;
    t->u.dev.cdbLen = 6;
    t->u.dev.timeout = 1;  // waits 2 s of ticks; the clock here steps faster than the device answers
    int r = 0;
    run([&] { r = zrnProcessTransaction2(tg, 0, t, 0); });
    EXPECT_EQ(r, -1);
    ssaFreeTransaction(t);
    EXPECT_EQ(ssaTransFree, 0);  // still the adapter's
    EXPECT_EQ(ssaAllocTransaction(), nullptr);
    // The answer comes: the transaction is back, its semaphore not given.
    ::usleep(2000 * 1000);
    ASSERT_TRUE(until([] { return ssaTransFree == 1; }, 200));
    t = ssaAllocTransaction();
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(semTake(t->sem, NO_WAIT), ERROR);
    ssaFreeTransaction(t);
    int st = -1;
    run([&] { r = testUnitReady(tg, 0, &st); });
    EXPECT_EQ(r, 0);
    EXPECT_EQ(st, 0);
}

TEST_F(SsaTest, MailboxIsOneTaskAtATime) {
    ASSERT_EQ(init(), 0);
    SsaCtrl* c = ctrl();
    hwSsaMailboxStall(ad, 1);
    int ra = -9, rb = -9;
    UINT32 status = 0;
    c->uidLo = 0;
    ktest::spawn("tMbA", 150, [&] { ra = zrnGetInfo(c); });
    ktest::step(4);
    ktest::spawn("tMbB", 150, [&] { rb = zrnPortStatus(c, &status); });
    ktest::step(10);
    // The second task waits for the mailbox instead of writing over it.
    EXPECT_EQ(sysInLong(c->regs + ZRN_MAIL_CMD) & 0xFFF, (UINT32)ZRN_MB_GET_INFO);
    EXPECT_EQ(rb, -9);
    hwSsaMailboxStall(ad, 0);
    ASSERT_TRUE(until([&] { return ra != -9 && rb != -9; }, 100));
    EXPECT_EQ(ra, 0);
    EXPECT_EQ(c->uidLo, 0xAC000001u);
    EXPECT_EQ(rb, 0);
    EXPECT_EQ(status, 0xC0u);
}

TEST_F(SsaTest, MonitorFollowsPortsAndFailure) {
    ASSERT_EQ(init(), 0);
    EXPECT_EQ(ssa_monitor_running, 1u);
    // Slot 2: lamp mask 0x4. Both ports up: steady light.
    ASSERT_TRUE(until([] { return ssaMonState[0][0] == 3; }, 200));
    EXPECT_EQ(ssaMonState[0][2], 1);
    EXPECT_EQ(ledState(0x4), 1);
    hwSsaPortSet(0, 2, 0);
    ASSERT_TRUE(until([] { return ssaMonState[0][0] == 1; }, 800));
    EXPECT_EQ(ssaMonState[0][2], 2);
    hwSsaPortSet(0, 1, 0);
    ASSERT_TRUE(until([] { return ssaMonState[0][0] == 0; }, 800));
    // The activity count never goes below 0.
    ssaLedActivityOn(ctrl());
    ssaLedActivityOff(ctrl());
    ssaLedActivityOff(ctrl());
    EXPECT_EQ(bnxLedActCmds[1], 0);
    hwSsaFail(ad, 0x77);
    ASSERT_TRUE(until([] { return ssagCtrls[0].state == 0; }, 800));
    EXPECT_EQ(ssaCtrlIsValid(ctrl()), 0);
    EXPECT_EQ(ssaCheckLoopback(ctrl()), -1);
}

TEST_F(SsaTest, WebMapAndLoopBack) {
    ASSERT_EQ(init(), 0);
    UINT8* buf = (UINT8*)amemcalloc(1, 2048, AMEM_IO);
    int nodes = 0, bytes = 0, r = -9;
    EXPECT_EQ(ssaGetWebMap(3, buf, 2048, &nodes, &bytes), -1);
    run([&] { r = ssaGetWebMap(0, buf, 2048, &nodes, &bytes); });
    ASSERT_EQ(r, 0);
    EXPECT_EQ(nodes, 3);
    EXPECT_EQ(bytes, 4 + 3 * 28);
    EXPECT_EQ(zrnGet32(buf, 0), 3u);
    EXPECT_EQ(zrnGet32(buf, 4 + 8), 0x0004u);        // the adapter's UID
    EXPECT_EQ(zrnGet32(buf, 4 + 28 + 12), kDiskLo + 1);
    run([&] { r = ssaCheckLoopback(ctrl()); });
    EXPECT_EQ(r, -3);
    ASSERT_EQ(hwSsaDeviceRemove(0, 1), OK);
    ASSERT_EQ(hwSsaDeviceRemove(0, 2), OK);
    run([&] { r = ssaCheckLoopback(ctrl()); });
    EXPECT_EQ(r, -4);
    hwSsaWrap(0, 1);
    run([&] { r = ssaCheckLoopback(ctrl()); });
    EXPECT_EQ(r, 0);
    int count = 0;
    char* text = (char*)amemcalloc(1, 4096, AMEM_IO);
    run([&] { r = ssaGetAdapterRegion(ctrl(), 0x01000000, 0, text, 4096, &count); });
    EXPECT_EQ(r, 0);
    EXPECT_GT(count, 10);
    EXPECT_NE(strstr(text, "Vantrel"), nullptr);
    EXPECT_STREQ(ssaReason(0x45), "No Device");
    EXPECT_STREQ(ssaReason(0x99), "99h");
    SsaCtlrRow row;
    EXPECT_EQ(ssaCtlrFind(&row, 3), -1);
    ASSERT_EQ(ssaCtlrFind(&row, 2), 0);
    EXPECT_STREQ(row.uid, "00000004:AC000001");
    EXPECT_STREQ(row.fwRevText, "2.05");
    EXPECT_EQ(row.maxTargets, 48u);
    EXPECT_EQ(row.satIQuota, -1);
}

// Device news from the adapter become class 1 events with their data.
TEST_F(SsaTest, AsynchronousPacketsPostEvents) {
    ASSERT_EQ(init(), 0);
    ASSERT_NE(disk(9), nullptr);
    ASSERT_EQ(hwSsaDeviceAdd(0, 9, kDiskHi, kDiskLo + 9), OK);
    ASSERT_TRUE(until([&] { return zrnFindTgt(ctrl(), kDiskHi, kDiskLo + 9) != nullptr; }, 50));
    EXPECT_EQ(zrnFindTgt(ctrl(), kDiskHi, kDiskLo + 9)->queue, 9u);
    ASSERT_EQ(hwSsaDeviceRemove(0, 9), OK);
    ASSERT_TRUE(until([&] { return zrnFindTgt(ctrl(), kDiskHi, kDiskLo + 9) == nullptr; }, 50));
    EXPECT_EQ(lstCount(&ctrl()->targets), 2);
    EXPECT_EQ(lstCount(&ctrl()->freeTargets), SSA_MAX_TARGETS - 2);
    // Packets keep coming back: a port change after many news still arrives.
    for (int k = 0; k < 12; k++) hwSsaPortSet(0, 1, k % 2);
    ktest::step(5);
    ASSERT_EQ(hwSsaDeviceAdd(0, 9, kDiskHi, kDiskLo + 9), OK);
    ASSERT_TRUE(until([&] { return zrnFindTgt(ctrl(), kDiskHi, kDiskLo + 9) != nullptr; }, 50));
}

}  // namespace

namespace {

class SsaBoard : public SsaTest {
   protected:
    SsaBoard() { boardDisk = true; }
};

// A disk of the board description on bus "ssa.0" is a device of the loop,
// its UID from the unit's world-wide name.
TEST_F(SsaBoard, BoardDescriptionPutsDisksOnTheLoop) {
    ASSERT_EQ(init(), 0);
    SsaTarget* t = zrnFindTgt(ctrl(), 0x0004, 0xAC000333);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->queue, 3u);
    EXPECT_EQ(lstCount(&ctrl()->targets), 3);
}

}  // namespace
