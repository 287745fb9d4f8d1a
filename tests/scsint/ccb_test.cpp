// Request blocks of an initiator channel: the pool, tasks and fast-path
// commands waiting for blocks, aborts of waiting commands, and a task
// running a block on the emulated bus with its retry rules.
#include <vector>

#include "fixture.h"
#include "pf/intr.h"

namespace {

std::vector<std::pair<SNO*, CCB*>> handed;
void onBlock(SNO* sno, void* ccb) { handed.emplace_back(sno, static_cast<CCB*>(ccb)); }

class Ccb : public ScsintTest {
protected:
    void SetUp() override {
        ScsintTest::SetUp();
        handed.clear();
        lu = unit(2);
        channel();
        memset(&dev, 0, sizeof dev);
        dev.tdev.Handle = &dev;
        dev.tdev.CtrlType = TDEV_CTRL_SCSI;
        dev.devChanNo = dev.devChan = kChan;
        dev.tgtId = 2;
        for (ITL& i : itls) {
            memset(&i, 0, sizeof i);
            i.tdev = &dev.tdev;
        }
        memset(snos, 0, sizeof snos);
        for (int k = 0; k < 8; k++) {
            snos[k].itl = &itls[k % 2];
            snos[k].tag = (UINT32)k;
            snos[k].continuation = onBlock;
        }
    }
    // Takes every block of the pool on the no-wait path.
    std::vector<CCB*> drain() {
        std::vector<CCB*> all;
        while (CCB* b = scsintCcbGetFast(&dev.tdev)) all.push_back(b);
        return all;
    }
    void queue(SNO* s) {
        int k = intLock();
        sctGetCcb(s);
        intUnlock(k);
    }
    // Runs a command block from a task: the result of scsintCcb.
    int command(const std::vector<UINT8>& cdb, int type = CCB_CMD, int id = 2, UINT32 extra = 0) {
        int r = -100;
        ktest::stepped(
            [&] {
                CCB* b = scsintCcbGet(kChan, id, 0);
                ASSERT_NE(b, nullptr);
                UINT8* cmd = static_cast<UINT8*>(amemcalloc(1, 16, AMEM_IO));
                UINT8* data = static_cast<UINT8*>(amemcalloc(1, 256, AMEM_IO));
                memcpy(cmd, cdb.data(), cdb.size());
                b->type = (UINT8)type;
                b->cdb = cmd;
                b->cdbLen = (UINT8)cdb.size();
                b->buffer = data;
                b->length = cdb[0] == 0x12 ? 36 : 0;
                b->flags = (b->length ? CCB_F_DATA_IN : CCB_F_NO_DATA) | extra;
                b->timeout = 5;
                b->status = 0xFF;
                r = scsintCcb(b);
                lastSense = b->senseBuf[2] & 0x0F;
                scsintCcbFree(b);
            },
            3000);
        return r;
    }
    void scanned() {
        ASSERT_EQ(command({0x12, 0, 0, 0, 36, 0}, CCB_SCAN), 0);
        ASSERT_EQ(snRescanDone(kChan), 0);
    }

    HwLu* lu = nullptr;
    SctDev dev;
    ITL itls[2];
    SNO snos[8];
    int lastSense = -1;
};

TEST_F(Ccb, PoolOf254BlocksInAddressOrder) {
    EXPECT_EQ(ch->ccbTotal, SCT_CCBS);
    EXPECT_EQ(freeCount(), SCT_CCBS);
    EXPECT_EQ(ch->blockSize % 16, 0u);
    std::vector<CCB*> all = drain();
    ASSERT_EQ(all.size(), (size_t)SCT_CCBS);
    for (int k = 0; k < SCT_CCBS; k++) {
        EXPECT_EQ(all[k]->index, k);
        EXPECT_EQ(all[k]->senseLen, (UINT32)SCT_SENSE_SIZE);
        EXPECT_EQ(all[k]->senseBuf, sctBlockOf(all[k])->sense);
        EXPECT_EQ(all[k]->id, 2);
        EXPECT_EQ(sctBlockOf(all[k])->state, (UINT32)SCT_CCB_FAST);
    }
    EXPECT_EQ(ch->ledActive, (UINT32)SCT_CCBS);
    EXPECT_EQ(ch->ccbHanded, 0u);  // the no-wait path is not counted
    EXPECT_EQ(scsintCcbGetFast(&dev.tdev), nullptr);
    for (CCB* b : all) scsintCcbFree(b);
    EXPECT_EQ(freeCount(), SCT_CCBS);
    EXPECT_EQ(ch->ledActive, 0u);
    EXPECT_EQ(scsintCcbGet(9, 0, 0), nullptr);  // no record for that channel
}

TEST_F(Ccb, ReturningAFreeBlockTwiceLeavesTheListIntact) {
    CCB* b = scsintCcbGetFast(&dev.tdev);
    ASSERT_NE(b, nullptr);
    scsintCcbFree(b);
    scsintCcbFree(b);
    EXPECT_EQ(freeCount(), SCT_CCBS);
    EXPECT_EQ(ch->freeCcbs.last, sctBlockOf(b));
    EXPECT_EQ(sctBlockOf(b)->state, (UINT32)SCT_CCB_FREE);
}

TEST_F(Ccb, QueuedSnosAreServedOldestFirstAndAbortedOnce) {
    std::vector<CCB*> all = drain();
    for (int k = 0; k < 6; k++) queue(&snos[k]);
    EXPECT_TRUE(handed.empty());
    scsintCcbFree(all.back());
    all.pop_back();
    ASSERT_EQ(handed.size(), 1u);
    EXPECT_EQ(handed[0].first, &snos[0]);
    EXPECT_EQ(handed[0].second->id, 2);
    EXPECT_EQ(ch->ccbHanded, 1u);
    // Everything of the first nexus goes; the other's stay in order.
    int k = intLock();
    sctAbort(&itls[0], 1, 0);
    intUnlock(k);
    ASSERT_EQ(handed.size(), 3u);
    EXPECT_EQ(handed[1].first, &snos[2]);
    EXPECT_EQ(handed[1].second, nullptr);
    EXPECT_EQ(handed[2].first, &snos[4]);
    EXPECT_TRUE(snos[2].flags & SNO_FLAG_ABORT);
    // Mode 0 takes only the tag named.
    k = intLock();
    sctAbort(&itls[1], 0, 3);
    intUnlock(k);
    ASSERT_EQ(handed.size(), 4u);
    EXPECT_EQ(handed[3].first, &snos[3]);
    handed.clear();
    scsintCcbFree(all.back());
    all.pop_back();
    scsintCcbFree(all.back());
    all.pop_back();
    ASSERT_EQ(handed.size(), 2u);
    EXPECT_EQ(handed[0].first, &snos[1]);
    EXPECT_EQ(handed[1].first, &snos[5]);
    for (CCB* b : all) scsintCcbFree(b);
    for (auto& h : handed) scsintCcbFree(h.second);
}

TEST_F(Ccb, WhileTheFastPathIsOffSnosOnlyQueue) {
    stFastDisable = 1;
    queue(&snos[0]);
    queue(&snos[1]);
    EXPECT_TRUE(handed.empty());
    stFastDisable = 0;
    CCB* b = scsintCcbGetFast(&dev.tdev);
    scsintCcbFree(b);  // the next return serves the queue
    ASSERT_EQ(handed.size(), 2u);
    EXPECT_EQ(handed[0].first, &snos[0]);
    for (auto& h : handed) scsintCcbFree(h.second);
}

TEST_F(Ccb, AWaitingTaskWinsOverQueuedSnos) {
    std::vector<CCB*> all = drain();
    queue(&snos[0]);
    CCB* got = nullptr;
    ktest::spawn("tWait", 90, [&] { got = scsintCcbGet(kChan, 2, 0); });
    ktest::step(2);
    EXPECT_EQ(ch->waiters, 1);
    scsintCcbFree(all.back());
    all.pop_back();
    ktest::step(2);
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(sctBlockOf(got)->state, (UINT32)SCT_CCB_TASK);
    EXPECT_TRUE(handed.empty());
    EXPECT_EQ(ch->waiters, 0);
    EXPECT_EQ(ch->gives, 0);
    scsintCcbFree(got);
    ASSERT_EQ(handed.size(), 1u);
    for (CCB* b : all) scsintCcbFree(b);
    scsintCcbFree(handed[0].second);
}

TEST_F(Ccb, ATaskGivesUpAfterTenWaits) {
    std::vector<CCB*> all = drain();
    CCB* got = reinterpret_cast<CCB*>(1);
    ktest::stepped([&] { got = scsintCcbGet(kChan, 2, 0); }, 10 * 1800 + 100);
    EXPECT_EQ(got, nullptr);
    EXPECT_EQ(ch->waiters, 0);
    for (CCB* b : all) scsintCcbFree(b);
}

TEST_F(Ccb, CommandsRunOnTheBusWithTheirResults) {
    scanned();
    EXPECT_EQ(command({0, 0, 0, 0, 0, 0}), 2);  // the power-on unit attention
    EXPECT_EQ(lastSense, 6);
    EXPECT_EQ(command({0, 0, 0, 0, 0, 0}), 0);
    EXPECT_EQ(freeCount(), SCT_CCBS);
    EXPECT_EQ(ch->ccbHanded, 3u);
}

TEST_F(Ccb, AnEmptyIdFailsOnTheBusEightTimesAndAScanOnce) {
    ASSERT_EQ(command({0x12, 0, 0, 0, 36, 0}, CCB_SCAN, 5), SCT_BUS_FAILED);
    scanned();
    EXPECT_EQ(command({0, 0, 0, 0, 0, 0}, CCB_CMD, 5), SCT_BUS_FAILED);
}

TEST_F(Ccb, ACAActiveIsAskedAgainABoundedNumberOfTimes) {
    scanned();
    command({0, 0, 0, 0, 0, 0});  // the unit attention
    HwLuFault f;
    memset(&f, 0, sizeof f);
    f.kind = HW_LU_FAULT_STATUS;
    f.opcode = 0;
    f.status = 0x30;
    ASSERT_EQ(hwLuFaultSet(lu, &f), 0);
    hwLuTraceClear(lu);
    scsintAcaRetries = 3;
    // Without automatic sense the driver hands the status on as it came.
    EXPECT_EQ(command({0, 0, 0, 0, 0, 0}, CCB_CMD, 2, CCB_F_NO_SENSE), 0x30);
    EXPECT_EQ(hwLuTraceCount(lu), 4);
    // An ACA that clears is carried through.
    f.count = 2;
    hwLuFaultClear(lu);
    ASSERT_EQ(hwLuFaultSet(lu, &f), 0);
    EXPECT_EQ(command({0, 0, 0, 0, 0, 0}, CCB_CMD, 2, CCB_F_NO_SENSE), 0);
}


TEST_F(Ccb, ShortTransfersAndSenseReportTheirResiduals) {
    // INQUIRY with room for 200 bytes: the unit sends 36.
    struct Run {
        int r;
        UINT32 residual, senseResidual, done;
        UINT8 sense[4];
    } run{};
    auto go = [&](UINT8 op, UINT32 length) {
        ktest::stepped(
            [&] {
                CCB* b = scsintCcbGet(kChan, 2, 0);
                ASSERT_NE(b, nullptr);
                UINT8* cmd = static_cast<UINT8*>(amemcalloc(1, 16, AMEM_IO));
                UINT8* data = static_cast<UINT8*>(amemcalloc(1, 256, AMEM_IO));
                cmd[0] = op;
                cmd[4] = (UINT8)length;
                b->type = CCB_CMD;
                b->cdb = cmd;
                b->cdbLen = 6;
                b->buffer = data;
                b->length = length;
                b->flags = length ? CCB_F_DATA_IN : CCB_F_NO_DATA;
                b->timeout = 5;
                b->status = 0xFF;
                run.r = scsintCcb(b);
                run.residual = b->residual;
                run.senseResidual = b->senseResidual;
                run.done = b->done;
                memcpy(run.sense, b->senseBuf, 4);
                scsintCcbFree(b);
            },
            3000);
    };
    scanned();
    go(0x12, 200);
    EXPECT_EQ(run.r, 0);
    EXPECT_EQ(run.residual, 164u);
    EXPECT_TRUE(run.done & CCB_C_RESIDUAL);
    // CHECK CONDITION: the automatic REQUEST SENSE fetches the unit's 18
    // bytes of the room there is, and the command's own residual stays.
    HwLuFault f;
    memset(&f, 0, sizeof f);
    f.kind = HW_LU_FAULT_CHECK;
    f.count = 1;
    f.key = 3;
    f.asc = 0x11;
    ASSERT_EQ(hwLuFaultSet(lu, &f), 0);
    go(0x00, 0);
    EXPECT_EQ(run.r, 2);
    EXPECT_EQ(run.senseResidual, (UINT32)SCT_SENSE_SIZE - 18);
    EXPECT_EQ(run.sense[2] & 0x0F, 3);
    EXPECT_EQ(run.residual, 0u);
}

}  // namespace

// A device that lets the bus go after doing the command, before its
// status: the command fails back without being sent again, since the
// device may have done it (a tape WRITE or WRITE FILEMARKS must not run
// twice).
TEST_F(Ccb, ACommandTheBusDroppedAfterTheDeviceTookItIsNotSentAgain) {
    scanned();
    EXPECT_EQ(command({0, 0, 0, 0, 0, 0}), 2);  // the power-on unit attention
    hwLuTraceClear(lu);
    hwSiopFaultInjectAt(siop, SIOP_FAULT_DISCONNECT, HW_SCSI_STATUS);
    EXPECT_EQ(command({0, 0, 0, 0, 0, 0}), SCT_NO_STATUS);
    EXPECT_EQ(hwLuTraceCount(lu), 1);
    EXPECT_EQ(freeCount(), SCT_CCBS);
}
