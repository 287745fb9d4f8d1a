// The initiator fast path on the emulated bus: reads and writes started
// with the interrupt lock held complete at interrupt level through the host
// side's fast operations; what the fast path refuses goes to the slow path.
#include <string>
#include <utility>
#include <vector>

#include "core/lbuf.h"
#include "fixture.h"
#include "pf/intr.h"
#include "routing/maplib.h"
#include "scsi/scCmd.h"
#include "scsi/scsintFast.h"

namespace {

struct Step {
    UINT32 flags;
    int length;
    UINT8 status;
    bool atInterrupt;
};
std::vector<Step> steps;
std::vector<UINT8> hostData;  // what the host writes
std::vector<UINT8> hostSeen;  // what the host was given
int dones;

void record(XACT* x) {
    steps.push_back({x->flags, x->length, x->status, intContext() == TRUE});
    if (x->flags & XACT_SEND_DATA_TO_HOST) {
        const UINT8* b = static_cast<const UINT8*>(x->buffer);
        hostSeen.assign(b, b + x->length);
    }
}

bool refuse;  // the host side cannot start its phases (its bus was reset)

int fastEntry(XACT* x) {
    record(x);
    if (refuse) return -3;
    if (x->flags & XACT_GET_DATA_FROM_HOST) {
        memcpy(x->buffer, hostData.data(), (size_t)x->length);
        x->status = 0;
    }
    if (x->completion != nullptr) reinterpret_cast<void (*)(XACT*)>(x->completion)(x);
    return 0;
}
int dataOutStatus(XACT* x) {
    record(x);
    const UINT8* b = static_cast<const UINT8*>(x->buffer);
    hostSeen.assign(b, b + x->length);
    reinterpret_cast<void (*)(XACT*)>(x->completion)(x);
    return 0;
}
int hostDone(SNO*) { return ++dones, 0; }

class Fast : public ScsintTest {
protected:
    void SetUp() override {
        ScsintTest::SetUp();
        ASSERT_EQ(vcmInit(), 0);
        mapInit();
        unit(1);
        channel();
        ktest::stepped([] { scsiStartController(kChan); }, 6000);
        for (int k = 0; k < 600 && ch->scanCount > 0; k++) ktest::step(1);
        tdev = static_cast<TDEV*>(mapFindScsiDev(kChan, 1, 0));
        ASSERT_NE(tdev, nullptr);
        memset(&idev, 0, sizeof idev);
        idev.ops.fastEntry = reinterpret_cast<FUNCPTR>(fastEntry);
        idev.ops.fastEntryDataOutStatus = reinterpret_cast<FUNCPTR>(dataOutStatus);
        idev.ops.done = hostDone;
        itl = static_cast<ITL*>(amemcalloc(1, sizeof(ITL), AMEM_IO));
        lstInit(&itl->queue);
        lstInit(&itl->activeList);
        itl->tdev = tdev;
        itl->idev = &idev;
        itl->flags = ITL_FLAG_VALID;
        hostBuf = static_cast<UINT8*>(lbufPoolGet(4096));
        steps.clear();
        hostSeen.clear();
        dones = 0;
        refuse = false;
        ownBuf = hostBuf;
    }
    // A fast command from the host: fastParse's result with the lock held.
    // The SNO is the Fibre Channel host side's: no data buffer, its own 4 KB
    // buffer in the large-buffer word.
    int submit(SNO* sno, std::initializer_list<UINT8> cdb, int hostLen) {
        memset(sno, 0, sizeof *sno);
        sno->itl = itl;
        sno->taskAttr = SNO_TASK_SIMPLE;
        sno->cdb = static_cast<UINT8*>(amemcalloc(1, 16, AMEM_IO));
        memcpy(sno->cdb, cdb.begin(), cdb.size());
        sno->hostLen = hostLen;
        sno->buffer = nullptr;
        sno->lbuf = ownBuf;
        int key = intLock();
        int r = scsintDiskFastParse(sno);
        intUnlock(key);
        return r;
    }
    void settle() {
        for (int k = 0; k < 200 && (steps.empty() || (steps.back().flags & XACT_GET_DATA_FROM_HOST)); k++)
            ktest::step(1);
        ktest::step(2);
    }

    TDEV* tdev = nullptr;
    IDEV idev;
    ITL* itl = nullptr;
    UINT8* hostBuf = nullptr;
    void* ownBuf = nullptr;  // what submit puts in the large-buffer word
    SNO snos[4];
};

TEST_F(Fast, WriteThenReadAtInterruptLevel) {
    hostData.resize(4096);
    for (size_t k = 0; k < hostData.size(); k++) hostData[k] = (UINT8)(k * 13 + 1);
    ASSERT_EQ(submit(&snos[0], {0x2A, 0, 0, 0, 0, 8, 0, 0, 8, 0}, 4096), 0);
    settle();
    ASSERT_EQ(steps.size(), 2u);
    EXPECT_EQ(steps[0].flags, XACT_GET_DATA_FROM_HOST);
    EXPECT_EQ(steps[1].flags, XACT_SEND_STATUS_TO_HOST);
    EXPECT_EQ(steps[1].status, 0);
    EXPECT_TRUE(steps[1].atInterrupt);  // the status came from the SIOP's interrupt
    EXPECT_EQ(lstCount(&itl->activeList), 0);
    steps.clear();
    ASSERT_EQ(submit(&snos[1], {0x28, 0, 0, 0, 0, 8, 0, 0, 8, 0}, 4096), 0);
    settle();
    ASSERT_EQ(steps.size(), 1u);  // data and GOOD in one step
    EXPECT_EQ(steps[0].length, 4096);
    EXPECT_TRUE(steps[0].atInterrupt);
    EXPECT_EQ(hostSeen, hostData);
    EXPECT_EQ(freeCount(), SCT_CCBS);
}

TEST_F(Fast, ALargeReadTakesAPoolBufferAndGivesItBack) {
    ASSERT_EQ(submit(&snos[0], {0x28, 0, 0, 0, 0, 0, 0, 0, 128, 0}, 65536), 0);
    settle();
    ASSERT_EQ(steps.size(), 1u);
    EXPECT_EQ(steps[0].length, 65536);
    EXPECT_EQ(snos[0].xact.buffer, nullptr);  // given back after the host step
    EXPECT_EQ(freeCount(), SCT_CCBS);
}

// A host side that cannot start its phase (a reset took the command from
// its bus): the command ends there, and nothing of it stays with the nexus
// or the channel.
TEST_F(Fast, AHostSideThatCannotStartItsPhaseEndsTheCommand) {
    refuse = true;
    idev.ops.fastEntryDataOutStatus = nullptr;  // as on a parallel SCSI host channel
    ASSERT_EQ(submit(&snos[0], {0x28, 0, 0, 0, 0, 0, 0, 0, 128, 0}, 65536), 0);
    for (int k = 0; k < 200 && dones == 0; k++) ktest::step(1);
    EXPECT_EQ(dones, 1);
    EXPECT_EQ(snos[0].xact.buffer, nullptr);
    ASSERT_EQ(submit(&snos[1], {0x2A, 0, 0, 0, 0, 8, 0, 0, 8, 0}, 4096), 0);
    for (int k = 0; k < 200 && dones == 1; k++) ktest::step(1);
    EXPECT_EQ(dones, 2);
    EXPECT_EQ(steps.size(), 2u);
    EXPECT_EQ(lstCount(&itl->activeList), 0);
    EXPECT_EQ(freeCount(), SCT_CCBS);
}

TEST_F(Fast, WhatTheFastPathRefuses) {
    EXPECT_EQ(submit(&snos[0], {0x28, 0, 0, 0, 0, 0, 0, 0x10, 0, 0}, 0x200001), -1);  // beyond 2 MiB
    EXPECT_EQ(submit(&snos[0], {0x28, 0, 0, 0, 0, 0, 0, 0, 1, 0x01}, 512), -1);       // LINK
    EXPECT_EQ(submit(&snos[0], {0x1A, 0, 0x08, 0, 20, 0}, 20), -1);                   // MODE SENSE: slow
    itl->flags |= ITL_FLAG_SENSE_VALID;
    EXPECT_EQ(submit(&snos[0], {0x28, 0, 0, 0, 0, 0, 0, 0, 1, 0}, 512), -1);
    itl->flags &= ~ITL_FLAG_SENSE_VALID;
    EXPECT_EQ(freeCount(), SCT_CCBS);
    // NACA alone stays fast.
    EXPECT_EQ(submit(&snos[1], {0x28, 0, 0, 0, 0, 0, 0, 0, 1, 0x04}, 512), 0);
    settle();
    EXPECT_EQ(steps.size(), 1u);
}

TEST_F(Fast, ACAActiveAnswersBusyWithoutTheDevice) {
    itl->flags |= ITL_FLAG_ACA;
    ASSERT_EQ(submit(&snos[0], {0x28, 0, 0, 0, 0, 0, 0, 0, 1, 0}, 512), 0);
    ktest::step(2);
    ASSERT_EQ(steps.size(), 1u);
    EXPECT_EQ(steps[0].flags, XACT_SEND_STATUS_TO_HOST);
    EXPECT_EQ(steps[0].status, 0x08);
    steps.clear();
    ASSERT_EQ(submit(&snos[1], {0x28, 0, 0, 0, 0, 0, 0, 0, 1, 0x04}, 512), 0);
    ktest::step(2);
    ASSERT_EQ(steps.size(), 1u);
    EXPECT_EQ(steps[0].status, 0x30);
}

}  // namespace

namespace {

// The disk handler's decisions on the bus: INQUIRY and READ CAPACITY go to
// the disk at interrupt level, RESERVE(6) of a second host while the first
// holds the disk is answered at once.
TEST_F(Fast, OtherCommandsTheDiskHandlerLetsThrough) {
    ASSERT_EQ(submit(&snos[0], {0x12, 0, 0, 0, 36, 0}, 36), 0);
    settle();
    ASSERT_EQ(steps.size(), 1u);
    EXPECT_EQ(steps[0].flags, XACT_SEND_DATA_TO_HOST | XACT_SEND_STATUS_TO_HOST);
    ASSERT_EQ(hostSeen.size(), 36u);
    EXPECT_EQ(memcmp(hostSeen.data() + 8, "BFTEST", 6), 0);
    steps.clear();
    tdev->blocks = 0;
    ASSERT_EQ(submit(&snos[1], {0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 8), 0);
    settle();
    ASSERT_EQ(steps.size(), 1u);
    EXPECT_EQ(tdev->blocks, 4095u);
    EXPECT_EQ(tdev->blockSize, 512u);
    steps.clear();
    ASSERT_EQ(submit(&snos[2], {0x16, 0, 0, 0, 0, 0}, 0), 0);
    settle();
    ASSERT_EQ(steps.size(), 1u);
    EXPECT_EQ(steps[0].status, 0);
    EXPECT_EQ(tdev->ResvITL, itl);
    ITL* other = static_cast<ITL*>(amemcalloc(1, sizeof(ITL), AMEM_IO));
    lstInit(&other->queue);
    lstInit(&other->activeList);
    other->tdev = tdev;
    other->idev = &idev;
    other->flags = ITL_FLAG_VALID;
    ITL* first = itl;
    itl = other;
    EXPECT_EQ(submit(&snos[3], {0x16, 0, 0, 0, 0, 0}, 0), 0x18);
    itl = first;
    EXPECT_EQ(freeCount(), SCT_CCBS);
}

}  // namespace

// The layer's log lines (kept by the tests' csLogMsg).
extern std::vector<std::pair<unsigned, std::string>> logged;

namespace {

// A fast read past the disk's end: CHECK CONDITION from the disk's interrupt,
// with its sense in the nexus for the host side to deliver, and the ILLEGAL
// REQUEST reported with its CDB.
TEST_F(Fast, ACheckConditionReachesTheHostWithItsSense) {
    ASSERT_EQ(submit(&snos[0], {0x28, 0, 0, 0, 0x13, 0x88, 0, 0, 1, 0}, 512), 0);
    settle();
    ASSERT_EQ(steps.size(), 1u);
    EXPECT_EQ(steps[0].flags, XACT_SEND_STATUS_TO_HOST);
    EXPECT_EQ(steps[0].status, 0x02);
    EXPECT_TRUE(steps[0].atInterrupt);
    EXPECT_TRUE(itl->flags & ITL_FLAG_SENSE_VALID);
    EXPECT_EQ(itl->sense[2] & 0x0F, 5);
    EXPECT_EQ(itl->sense[12], 0x21);
    EXPECT_EQ(lstCount(&itl->activeList), 0);
    EXPECT_EQ(freeCount(), SCT_CCBS);
    bool reported = false;
    for (const auto& l : logged) reported |= l.second == "CDB: 28 00 00 00 13 88";
    EXPECT_TRUE(reported);
}

}  // namespace

namespace {

// Every small command is answered, with or without a 4 KB buffer of the
// host side's own; the host side's buffer stays with it, and a buffer the
// fast path took goes back.
TEST_F(Fast, SmallCommandsAreAnsweredWhereverTheHostSideKeepsItsBuffer) {
    struct Case {
        const char* name;
        std::vector<UINT8> cdb;
        int hostLen;
        UINT32 lastFlags;
    } cases[] = {
        {"TEST UNIT READY", {0x00, 0, 0, 0, 0, 0}, 0, XACT_SEND_STATUS_TO_HOST},
        {"READ(10) 8 blocks", {0x28, 0, 0, 0, 0, 8, 0, 0, 8, 0}, 4096, 0},  // the data-and-status operation
        {"WRITE(10) 8 blocks", {0x2A, 0, 0, 0, 0, 8, 0, 0, 8, 0}, 4096, XACT_SEND_STATUS_TO_HOST},
        {"READ CAPACITY", {0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 8, XACT_SEND_DATA_TO_HOST | XACT_SEND_STATUS_TO_HOST},
        {"RESERVE(6)", {0x16, 0, 0, 0, 0, 0}, 0, XACT_SEND_STATUS_TO_HOST},
    };
    for (void* own : {static_cast<void*>(hostBuf), static_cast<void*>(nullptr)}) {
        hostData.assign(4096, own ? 0x5C : 0xA3);
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (own ? " (own buffer)" : " (no own buffer)"));
            steps.clear();
            dones = 0;
            SNO* sno = &snos[0];
            memset(sno, 0, sizeof *sno);
            sno->itl = itl;
            sno->taskAttr = SNO_TASK_SIMPLE;
            sno->cdb = static_cast<UINT8*>(amemcalloc(1, 16, AMEM_IO));
            memcpy(sno->cdb, c.cdb.data(), c.cdb.size());
            sno->hostLen = c.hostLen;
            sno->lbuf = own;
            int key = intLock();
            int r = scsintDiskFastParse(sno);
            intUnlock(key);
            ASSERT_EQ(r, 0);
            settle();
            ASSERT_FALSE(steps.empty());
            EXPECT_EQ(steps.back().flags, c.lastFlags);
            EXPECT_EQ(steps.back().status, 0);
            EXPECT_EQ(sno->xact.buffer, nullptr);
            EXPECT_EQ(lstCount(&itl->activeList), 0);
            EXPECT_EQ(freeCount(), SCT_CCBS);
        }
        tdev->ResvITL = nullptr;
        tdev->reservingITL = nullptr;
    }
    // The 8 blocks the host wrote last (A3h; the first pass wrote 5Ch) come
    // back from the disk.
    ownBuf = hostBuf;
    hostSeen.clear();
    ASSERT_EQ(submit(&snos[1], {0x28, 0, 0, 0, 0, 8, 0, 0, 8, 0}, 4096), 0);
    settle();
    EXPECT_EQ(hostSeen, hostData);
}

}  // namespace
