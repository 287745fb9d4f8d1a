// The command path: waits that time out abort the command at the
// controller before its block is used again, aborted tape commands are
// issued again a bounded number of times, status and sense come back whole,
// and the write/read test moves every block count it accepts.
#include "fcin_fixture.h"

namespace {

TEST_F(FcinDisk, ATimedOutCommandIsAbortedAtTheControllerBeforeItsBlockIsReused) {
    HwIsp* isp = hwIspAt(0);
    hwIspFault(isp, HW_ISP_FAULT_NO_CMD_TIMER, 1);  // only the driver's own wait ends it
    HwLuFault hang{};
    hang.kind = HW_LU_FAULT_HANG;
    hang.opcode = 0x00;
    hang.count = 1;
    hwLuFaultSet(lu, &hang);
    UINT32 aborts = hwIspMailboxCount(isp, 0x15);
    UINT32 freed = ctrl->cmdsFreed;
    FcinCmd* cmd = fcinCmdAlloc(ctrl);
    ASSERT_NE(cmd, nullptr);
    EXPECT_EQ(send(cmd, {0x00, 0, 0, 0, 0, 0}), FCIN_TIMEOUT);
    EXPECT_EQ(hwIspMailboxCount(isp, 0x15), aborts + 1);
    auto t = trace(lu);
    ASSERT_EQ(t.size(), 1u);
    EXPECT_EQ(t[0].status, -1);  // the unit saw the abort
    // The controller gave the block back: it returns to the pool and
    // carries the next command.
    EXPECT_FALSE(cmd->flags & FCIN_CMD_LOST);
    EXPECT_EQ(send(cmd, {0x00, 0, 0, 0, 0, 0}), FCIN_OK);
    EXPECT_EQ(cmd->scsiStatus & 0xFF, 0u);
    fcinCmdFree(cmd);
    EXPECT_EQ(ctrl->cmdsFreed, freed + 1);
}

// A removed target whose command is still on the controller (a long
// operation of a LUN that left) outlives its sixty seconds until the
// command has ended: its completion reads and writes the target's lists.
TEST_F(FcinDisk, ARemovedTargetIsNotFreedUnderACommandStillOnTheController) {
    HwIsp* isp = hwIspAt(0);
    hwIspFault(isp, HW_ISP_FAULT_NO_CMD_TIMER, 1);
    HwLuFault hang{};
    hang.kind = HW_LU_FAULT_HANG;
    hang.opcode = 0x00;
    hang.count = 1;
    hwLuFaultSet(lu, &hang);
    FcinCmd* cmd = fcinCmdAlloc(ctrl);
    ASSERT_NE(cmd, nullptr);
    volatile int r = 99;
    UINT8 tur[16] = {};
    fcinBuildCommand(cmd, target, 0x08, tur, 6, nullptr, 0, 40);  // waited for 80 s
    ktest::spawn("tLong", 150, [&] { r = fcinSendCommand(cmd); });
    settle(10);
    ASSERT_EQ(r, 99);
    run([&] { fcinRemovePhysicalDevice(0, 1, kDev1Hi, kDev1Lo); });
    ASSERT_EQ(lstCount(&ctrl->removed), 1);
    settle(70 * sysClkRateGet());
    EXPECT_EQ(lstCount(&ctrl->removed), 1);  // still held by its command
    settle(20 * sysClkRateGet());
    EXPECT_EQ(r, FCIN_TIMEOUT);
    settle(3 * sysClkRateGet());
    EXPECT_EQ(lstCount(&ctrl->removed), 0);  // gone once the command ended
    fcinCmdFree(cmd);
}

TEST_F(FcinDisk, AbortedTapeCommandsAreIssuedAgainABoundedNumberOfTimes) {
    ASSERT_NE(addUnit("fc.0", 1, 1, HW_LU_TAPE, "TAPEL1"), nullptr);
    rescan(1);
    TDEV* tape = lunTdev(lunOf(kDev1Hi, kDev1Lo, 1));
    ASSERT_NE(tape, nullptr);
    struct Case {
        TDEV* tdev;
        UINT32 issues;
    } cases[] = {{tape, 1u + (UINT32)fcinTapeRetries}, {&target->tdev, 1u}};
    HwIsp* isp = hwIspAt(0);
    for (const Case& c : cases) {
        hwIspFault(isp, HW_ISP_FAULT_CMD_ABORTED, -1);  // recovery below aborts every command
        ITL itl{};
        itl.tdev = c.tdev;
        SNO sno{};
        sno.itl = &itl;
        FcinCmd* cmd = fcinCmdAlloc(ctrl);
        ASSERT_NE(cmd, nullptr);
        cmd->sno = &sno;
        UINT32 before = hwIspCommandCount(isp);
        FcinTarget* t = fcinTargetOf(c.tdev);
        fcinBuildCommand(cmd, t, 0x08, (const UINT8[]){0, 0, 0, 0, 0, 0}, 6, nullptr, 0, 5);
        int r = 99;
        run([&] { r = fcinSendCommand(cmd); });
        EXPECT_EQ(r, FCIN_ABORTED);
        EXPECT_EQ(hwIspCommandCount(isp) - before, c.issues);
        fcinCmdFree(cmd);
        hwIspFault(isp, HW_ISP_FAULT_CMD_ABORTED, 0);
    }
    // With the faults gone the tape answers again.
    UINT8 tur[6] = {};
    int r = -1;
    run([&] { r = sendScsiCdb(tape, tur, nullptr, 0, nullptr); });
    EXPECT_NE(r, -1);
}

TEST_F(FcinDisk, ACheckConditionBringsItsSenseAndAReleasedBlockIsReleasedOnce) {
    HwLuFault f{};
    f.kind = HW_LU_FAULT_CHECK;
    f.opcode = 0x00;
    f.count = 1;
    f.key = 6, f.asc = 0x29, f.ascq = 0;
    hwLuFaultSet(lu, &f);
    FcinCmd* cmd = fcinCmdAlloc(ctrl);
    EXPECT_EQ(send(cmd, {0x00, 0, 0, 0, 0, 0}), FCIN_OK);
    EXPECT_EQ(cmd->scsiStatus & 0xFF, 2u);
    EXPECT_TRUE(cmd->scsiStatus & FCIN_SW_SENSE_VALID);
    EXPECT_EQ(cmd->sense[2] & 0x0F, 6);
    EXPECT_EQ(cmd->sense[12], 0x29);
    EXPECT_EQ(cmd->senseRecv, cmd->senseLen);
    UINT32 freed = ctrl->cmdsFreed;
    int count = fastLstCount(&ctrl->freeCmds);
    fcinCmdFree(cmd);
    fcinCmdFree(cmd);
    EXPECT_EQ(ctrl->cmdsFreed, freed + 1);
    EXPECT_EQ(fastLstCount(&ctrl->freeCmds), count + 1);
}

TEST_F(FcinDisk, SenseInAStatusAndAContinuationEntryArrivesWhole) {
    // A status entry with 40 bytes of sense: 32 in it, 8 in a continuation.
    FcinCmd* cmd = fcinCmdAlloc(ctrl);
    cmd->targetNode = &target->node;
    UINT8* s = static_cast<UINT8*>(amemcalloc(1, 128, AMEM_IO));
    memset(s, 0, 128);
    s[0] = FC_ET_STATUS;
    s[1] = 2;
    fcPutLe16(s + 8, 0x0202);
    fcPutLe16(s + 18, 40);
    for (int k = 0; k < 32; k++) s[32 + k] = (UINT8)(k + 1);
    UINT8* c2 = s + 64;
    c2[0] = FC_ET_STATUS_CONT;
    for (int k = 0; k < 8; k++) c2[4 + k] = (UINT8)(33 + k);
    fcinCommandCallback(&cmd->req, s);
    EXPECT_EQ(semTake(cmd->sem, NO_WAIT), ERROR);  // a continuation is to come
    fcinCommandCallback(&cmd->req, c2);
    EXPECT_EQ(semTake(cmd->sem, NO_WAIT), OK);
    EXPECT_EQ(cmd->senseRecv, 40u);
    for (int k = 0; k < 40; k++) EXPECT_EQ(cmd->sense[k], k + 1);
    // Announced as 40 bytes, but no continuation follows: the command ends
    // with the 32 that came instead of waiting for the rest.
    s[1] = 1;
    fcinCommandCallback(&cmd->req, s);
    EXPECT_EQ(semTake(cmd->sem, NO_WAIT), OK);
    EXPECT_EQ(cmd->senseRecv, 32u);
    EXPECT_EQ(cmd->senseLen, 32u);
    amemfree(s);
    fcinCmdFree(cmd);
}

TEST_F(FcinDisk, TheWriteReadTestCarriesItsWholeBlockCount) {
    int r = -1;
    std::string out = ktest::captured([&] { run([&] { r = fcinRwTest(1, (int)target->loopId, 0, 300, 2); }, 20000); });
    EXPECT_EQ(r, 0);
    EXPECT_NE(out.find("num=300, blk=1000, passes=2"), std::string::npos) << out;
    int writes = 0, reads = 0;
    for (auto& e : trace(lu)) {
        if (e.cdb[0] == 0x2A || e.cdb[0] == 0x28) {
            EXPECT_EQ(bfGetBe32(e.cdb + 2), 1000u);
            EXPECT_EQ(bfGetBe16(e.cdb + 7), 300);
            EXPECT_EQ(e.status, 0);
        }
        writes += e.cdb[0] == 0x2A;
        reads += e.cdb[0] == 0x28;
    }
    EXPECT_EQ(writes, 3);
    EXPECT_EQ(reads, 3);
    EXPECT_EQ(fcinRwTestRun, 0);
    EXPECT_EQ(fcinRwTestPass, 2);
    // The pattern i mod 256 landed at block 1000.
    UINT8* buf = static_cast<UINT8*>(amemcalloc(1, 512, AMEM_IO));
    EXPECT_EQ(cdb(&target->tdev, {0x28, 0, 0, 0, 0x03, 0xE9, 0, 0, 1, 0}, buf, 512), 0);
    EXPECT_EQ(buf[0], 0x00);
    EXPECT_EQ(buf[1], 0x01);
    amemfree(buf);

    struct Bad {
        int port, loopId, lun, blocks;
        const char* text;
    } bad[] = {{1, (int)target->loopId, 0, 2001, ""},
               {3, 1, 0, 8, "fcinRwTest: No FC3 controller\n"},
               {1, (int)target->loopId, 5, 8, "fcinRwTest: FC1, no device unit="}};
    for (const Bad& b : bad) {
        out = ktest::captured([&] { r = fcinRwTest(b.port, b.loopId, b.lun, b.blocks, 1); });
        EXPECT_EQ(r, -1);
        EXPECT_NE(out.find(b.text), std::string::npos) << out;
    }
}

TEST_F(FcinDisk, DeviceInformationAndItsErrors) {
    int port = 0, id = 0, lun = -1;
    UINT32 hi = 0, lo = 0;
    EXPECT_EQ(fcinGetInfo(&target->tdev, &port, &id, &lun, &hi, &lo), 0);
    EXPECT_EQ(port, 1);
    EXPECT_EQ(lun, 0);
    EXPECT_EQ(hi, kDev1Hi);
    EXPECT_EQ(fcinGetInfo(&target->tdev, nullptr, nullptr, nullptr, nullptr, nullptr), 0);
    errno = 0;
    EXPECT_EQ(fcinGetInfo(nullptr, &port, &id, &lun, &hi, &lo), -1);
    EXPECT_EQ(errno, EINVAL);
    TDEV bare{};
    errno = 0;
    EXPECT_EQ(fcinGetInfo(&bare, &port, &id, &lun, &hi, &lo), -1);
    EXPECT_EQ(errno, ENODEV);
}

}  // namespace

// The pool: once every block is out, a fast allocation (interrupt level)
// fails, counts an empty pool and grows nothing; the next task-level
// allocation grows the pool by its increment (to 288) and succeeds. The
// counts tell blocks handed out and given back.
TEST_F(FcinDisk, ThePoolGrowsFromTaskLevelOnlyAndAFailedFastAllocationIsCounted) {
    UINT32 allocated0 = ctrl->cmdsAllocated, freed0 = ctrl->cmdsFreed;
    EXPECT_EQ(ctrl->poolSize, (UINT32)fcinMinPool);
    std::vector<FcinCmd*> out;
    run([&] {
        while (ctrl->freeCmds.first != nullptr) out.push_back(fcinCmdAlloc(ctrl));
    });
    ASSERT_FALSE(out.empty());
    UINT32 empty0 = fcinFastAllocPoolEmpty;
    FcinCmd* fast = reinterpret_cast<FcinCmd*>(1);
    run([&] {
        UINT32 key = fastIntLock();
        fast = fcinCmdFastAlloc(ctrl);
        fastIntUnlock(key);
    });
    EXPECT_EQ(fast, nullptr);
    EXPECT_EQ(fcinFastAllocPoolEmpty, empty0 + 1);
    EXPECT_TRUE(logged("fcinCmdFastAlloc: CMD POOL EMPTY"));
    EXPECT_EQ(ctrl->poolSize, (UINT32)fcinMinPool);
    EXPECT_EQ(ctrl->cmdsAllocated, allocated0 + out.size());
    FcinCmd* more = nullptr;
    run([&] { more = fcinCmdAlloc(ctrl); });
    ASSERT_NE(more, nullptr);
    EXPECT_EQ(ctrl->poolSize, (UINT32)(fcinMinPool + fcinPoolIncrement));
    EXPECT_EQ(ctrl->poolSize, 288u);
    out.push_back(more);
    run([&] {
        for (FcinCmd* c : out) fcinCmdFree(c);
    });
    EXPECT_EQ(ctrl->cmdsAllocated - ctrl->cmdsFreed, allocated0 - freed0);
    // A command on the grown pool still reaches the disk.
    FcinCmd* cmd = nullptr;
    run([&] { cmd = fcinCmdAlloc(ctrl); });
    ASSERT_NE(cmd, nullptr);
    EXPECT_EQ(send(cmd, {0x00, 0, 0, 0, 0, 0}), 0);
    run([&] { fcinCmdFree(cmd); });
}
