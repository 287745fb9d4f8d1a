// The disk fast path, with a host side that records what it is handed:
// reads and writes reach the disk and the host without a routing task,
// failures come back as CHECK CONDITION with their sense, and commands that
// wait on a device's fast queue are issued from the port's completions and
// taken off the queue by an abort or a reset before they are issued.
#include <vector>

#include "fcin_fixture.h"

namespace {

struct HostCall {
    UINT32 flags;
    int status;
    int length;
    std::vector<UINT8> data;
    UINT8 sense[18];
};
std::vector<HostCall> calls;
UINT8 writePattern = 0;

typedef void (*XactDone)(XACT*);

int hostFastEntry(XACT* x) {
    HostCall c{x->flags, x->status, x->length, {}, {}};
    if ((x->flags & XACT_SEND_DATA_TO_HOST) && x->buffer)
        c.data.assign(static_cast<UINT8*>(x->buffer), static_cast<UINT8*>(x->buffer) + x->length);
    if (x->status == 2 && x->itl) memcpy(c.sense, x->itl->sense, 18);
    calls.push_back(c);
    if (x->flags & XACT_GET_DATA_FROM_HOST) {
        memset(x->buffer, writePattern, (size_t)x->length);
        x->status = 0;
    }
    reinterpret_cast<XactDone>(x->completion)(x);
    return 0;
}

class FcinFast : public FcinDisk {
protected:
    IDEV idev{};
    ITL* itl = nullptr;

    void SetUp() override {
        FcinDisk::SetUp();
        calls.clear();
        idev.ops.fastEntry = reinterpret_cast<FUNCPTR>(hostFastEntry);
        itl = static_cast<ITL*>(amemcalloc(1, sizeof(ITL), AMEM_IO));
        vcmInitITL(itl, &target->tdev, &idev);
        itl->flags &= ~(ITL_FLAG_UA_PENDING | ITL_FLAG_SLOW_ONLY);
    }
    SNO* sno(std::initializer_list<UINT8> bytes) {
        SNO* s = vcmAllocSno();
        s->itl = itl;
        s->taskAttr = SNO_TASK_SIMPLE;
        s->cdb = static_cast<UINT8*>(amemcalloc(1, 16, AMEM_IO));
        int k = 0;
        for (UINT8 b : bytes) s->cdb[k++] = b;
        s->cdbLen = (UINT8)k;
        s->lbuf = amemcalloc(1, 4096, AMEM_IO);
        s->xact.timeout = 5;
        return s;
    }
    int parse(SNO* s) {
        int r = 99;
        run([&] { r = fcinDiskFastParse(s); });
        settle(20);
        return r;
    }
    // A fast read that the device holds for ms, then answers.
    SNO* slowRead(int ms) {
        HwLuFault f{};
        f.kind = HW_LU_FAULT_SLOW;
        f.opcode = 0x28;
        f.count = 1;
        f.delayMs = ms;
        hwLuFaultSet(lu, &f);
        SNO* x = sno({0x28, 0, 0, 0, 0, 0, 0, 0, 1, 0});
        EXPECT_EQ(parse(x), 0);
        return x;
    }
    // A fast command for which success was reported while the controller
    // had no room: it waits on the device's fast queue.
    FcinCmd* queued(SNO* s, bool write) {
        FcinCmd* cmd = fcinCmdFastAlloc(ctrl);
        cmd->sno = s;
        s->xact.tdevReq = cmd;
        s->xferLen = 512;
        s->direction = write ? 2 : 1;
        void* buf = s->lbuf;
        memset(buf, 0xEE, 512);
        cmd->buffer = buf;
        fcinBuildCommand(cmd, target, write ? 0x48 : 0x28, s->cdb, s->cdbLen, buf, 512, 5);
        UINT32 key = fastIntLock();
        lstAdd(&itl->activeList, &s->link);
        s->flags |= SNO_FLAG_ACTIVE | SNO_FLAG_ACTION_TDEV;
        fastLstAdd(&target->fastQueue, cmd);
        fastIntUnlock(key);
        return cmd;
    }
    void waitCalls(size_t n) {
        for (int k = 0; k < 300 && calls.size() < n; k++) {
            usleep(2000);
            settle(2);
        }
    }
    int countOf(UINT8 op) {
        int n = 0;
        for (auto& e : trace(lu)) n += e.cdb[0] == op;
        return n;
    }
};

TEST_F(FcinFast, WritesAndReadsGoFastToTheDiskAndBack) {
    int free0 = fastLstCount(&ctrl->freeCmds);
    UINT32 r0 = fcinFastReads, w0 = fcinFastWrites;
    writePattern = 0x5A;
    SNO* w = sno({0x2A, 0, 0, 0, 0, 10, 0, 0, 8, 0});
    ASSERT_EQ(parse(w), 0);
    waitCalls(2);
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].flags, XACT_GET_DATA_FROM_HOST);
    EXPECT_EQ(calls[0].length, 4096);
    EXPECT_EQ(calls[1].flags, XACT_SEND_STATUS_TO_HOST);
    EXPECT_EQ(calls[1].status, 0);
    calls.clear();
    SNO* r = sno({0x28, 0, 0, 0, 0, 10, 0, 0, 8, 0});
    ASSERT_EQ(parse(r), 0);
    waitCalls(1);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].flags, XACT_SEND_DATA_TO_HOST | XACT_SEND_STATUS_TO_HOST);
    ASSERT_EQ(calls[0].data.size(), 4096u);
    EXPECT_EQ(calls[0].data[0], 0x5A);
    EXPECT_EQ(calls[0].data[4095], 0x5A);
    EXPECT_EQ(fcinFastReads, r0 + 1);
    EXPECT_EQ(fcinFastWrites, w0 + 1);
    EXPECT_EQ(fastLstCount(&ctrl->freeCmds), free0);
    EXPECT_EQ(lstCount(&itl->activeList), 0);
}

TEST_F(FcinFast, TransferSizesDecideBetweenFastAndSlow) {
    struct Case {
        std::initializer_list<UINT8> cdb;
        int result;
        int bytes;  // what the host is handed
    } cases[] = {
        {{0x08, 0, 0, 0, 0, 0}, 0, 256 * 512},                                  // READ(6) of 0 moves 256 blocks
        {{0xA8, 0, 0, 0, 0, 0, 0, 0, 0x10, 0, 0, 0}, 0, 0x200000},              // 2 MiB goes fast
        {{0xA8, 0, 0, 0, 0, 0, 0, 0, 0x10, 0x01, 0, 0}, -1, 0},                 // one block more goes slow
        {{0x2F, 0, 0, 0, 0, 0, 0, 0, 1, 0}, -1, 0},                             // other opcodes go slow
    };
    for (const Case& c : cases) {
        calls.clear();
        UINT32 slow0 = fcinFastGoSlow;
        SNO* s = sno(c.cdb);
        ASSERT_EQ(parse(s), c.result);
        if (c.result == 0) {
            waitCalls(1);
            ASSERT_EQ(calls.size(), 1u);
            EXPECT_EQ(calls[0].length, c.bytes);
            EXPECT_EQ(calls[0].status, 0);
        } else {
            EXPECT_EQ(fcinFastGoSlow, slow0 + 1);
            EXPECT_TRUE(calls.empty());
        }
    }
}

TEST_F(FcinFast, FailuresReachTheHostAsCheckConditionWithTheirSense) {
    // The device's own CHECK CONDITION, with its unit attention registered.
    HwLuFault f{};
    f.kind = HW_LU_FAULT_CHECK;
    f.opcode = 0x28;
    f.count = 1;
    f.key = 3, f.asc = 0x11, f.ascq = 0;
    hwLuFaultSet(lu, &f);
    ASSERT_EQ(parse(sno({0x28, 0, 0, 0, 0, 0, 0, 0, 1, 0})), 0);
    waitCalls(1);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].status, 2);
    EXPECT_EQ(calls[0].sense[2] & 0x0F, 3);
    EXPECT_EQ(calls[0].sense[12], 0x11);
    EXPECT_TRUE(itl->flags & ITL_FLAG_SENSE_VALID);
    // The device gone from the loop: HARDWARE ERROR 05h/00h.
    calls.clear();
    ASSERT_EQ(hwFcDeviceRemove(0, 1), OK);
    settle(50);
    ASSERT_EQ(parse(sno({0x28, 0, 0, 0, 0, 0, 0, 0, 1, 0})), 0);
    waitCalls(1);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].status, 2);
    EXPECT_EQ(calls[0].sense[2] & 0x0F, 4);
    EXPECT_EQ(calls[0].sense[12], 0x05);
    EXPECT_EQ(calls[0].sense[13], 0x00);
}

TEST_F(FcinFast, AQueuedCommandIsIssuedFromThePortsCompletions) {
    SNO* x = slowRead(100);
    SNO* y = sno({0x28, 0, 0, 0, 0, 2, 0, 0, 1, 0});
    queued(y, false);
    // Nothing else comes for the device: the completion of x issues y.
    waitCalls(2);
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[1].status, 0);
    EXPECT_EQ(calls[1].length, 512);
    EXPECT_EQ(fastLstFirst(&target->fastQueue), nullptr);
    EXPECT_EQ(countOf(0x28), 2);
    (void)x;
}

TEST_F(FcinFast, AnAbortOrAResetTakesAQueuedWriteOffTheQueueBeforeItIsIssued) {
    for (int how = 0; how < 2; how++) {
        calls.clear();
        hwLuTraceClear(lu);
        SNO* y = sno({0x2A, 0, 0, 0, 0, 3, 0, 0, 1, 0});
        queued(y, true);
        if (how == 0) {
            UINT32 key = fastIntLock();
            EXPECT_EQ(fcinAbortCommand(&y->xact), 0);
            fastIntUnlock(key);
        } else {
            run([&] { fcinDevReset(&target->tdev, nullptr); });
        }
        EXPECT_EQ(fastLstFirst(&target->fastQueue), nullptr);
        ASSERT_GE(calls.size(), 1u);
        EXPECT_EQ(calls[0].status, 2);
        EXPECT_EQ(calls[0].sense[2] & 0x0F, 0x0B);
        EXPECT_EQ(calls[0].sense[13], 0x86);
        // The next fast command finds nothing to issue first: the stale
        // write never lands.
        ASSERT_EQ(parse(sno({0x28, 0, 0, 0, 0, 3, 0, 0, 1, 0})), 0);
        waitCalls(2);
        EXPECT_EQ(countOf(0x2A), 0);
    }
}

}  // namespace
