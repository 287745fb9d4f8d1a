// The shared part of every unit: the task set's order, QUEUE FULL, ACA,
// unit attentions, reservations, task management, absent LUNs, injected
// faults and the trace.
#include <atomic>
#include <chrono>
#include <thread>

#include "lu_fixture.h"

namespace {

// A port that keeps its tasks and counts the ready callbacks.
struct Port {
    std::atomic<int> readies{0};
    static void ready(HwLuTask* t) { ((Port*)t->port)->readies++; }
};
const HwLuPortOps portOps = {Port::ready};

class LuCore : public LuTest {
protected:
    void SetUp() override {
        HwLuConfig c = config(HW_LU_DISK);
        c.blocks = 100;
        c.id.queueDepth = 4;
        c.id.normaca = 1;
        lu = make(c);
        clearUa();
        clearUa(8);
    }
    // A task of one 6-byte command (byte 4 given) or a one-block READ(10).
    HwLuTask* task(UINT32 tag, int attr, UINT8 op = 0x00, UINT64 initiator = 7, UINT8 b4 = 0) {
        auto* t = new HwLuTask();
        memset(t, 0, sizeof *t);
        t->initiator = initiator;
        t->tag = tag;
        t->attr = attr;
        t->cdb[0] = op;
        t->cdbLen = op == 0x28 || op == 0x2A ? 10 : 6;
        if (op == 0x28) t->cdb[8] = 1;  // one block
        else t->cdb[op == 0xFF ? 5 : 4] = b4;
        t->ops = &portOps;
        t->port = &port;
        tasks.push_back(t);
        hwLuSubmit(tg, t);
        return t;
    }
    void TearDown() override {
        LuTest::TearDown();
        for (auto* t : tasks) delete t;
    }
    HwLu* lu = nullptr;
    Port port;
    std::vector<HwLuTask*> tasks;
};

TEST_F(LuCore, QueueOrderOfSimpleOrderedAndHeadOfQueue) {
    // A read left in its data phase keeps the task set busy.
    HwLuTask* a = task(1, HW_LU_SIMPLE, 0x28);
    ASSERT_EQ(a->phase, HW_LU_DATA_IN);
    HwLuTask* b = task(2, HW_LU_ORDERED);
    HwLuTask* c = task(3, HW_LU_SIMPLE);
    HwLuTask* h = task(4, HW_LU_HEAD_OF_QUEUE);
    EXPECT_EQ(b->phase, HW_LU_QUEUED);  // waits for the older task
    EXPECT_EQ(c->phase, HW_LU_QUEUED);  // waits for the ordered one
    EXPECT_EQ(h->phase, HW_LU_STATUS);  // runs at once
    HwLuTask* full = task(5, HW_LU_SIMPLE);
    EXPECT_EQ(full->phase, HW_LU_STATUS);
    EXPECT_EQ(full->status, HW_LU_TASK_SET_FULL);
    hwLuFinish(h);
    EXPECT_EQ(b->phase, HW_LU_QUEUED);
    UINT8 buf[512];
    EXPECT_EQ(hwLuDataIn(a, buf, 512), 512u);
    hwLuFinish(a);
    EXPECT_EQ(b->phase, HW_LU_STATUS);  // the ordered task ran...
    EXPECT_EQ(c->phase, HW_LU_QUEUED);  // ...and still holds the simple one
    EXPECT_EQ(port.readies, 1);
    hwLuFinish(b);
    EXPECT_EQ(c->phase, HW_LU_STATUS);
    EXPECT_EQ(port.readies, 2);
    hwLuFinish(c);
    // A tag in use by the same initiator: every task of it ends.
    HwLuTask* d = task(9, HW_LU_SIMPLE, 0x28);
    HwLuTask* e = task(9, HW_LU_SIMPLE);
    EXPECT_EQ(d->phase, HW_LU_ABORTED);
    EXPECT_EQ(e->status, HW_LU_CHECK_CONDITION);
    EXPECT_EQ(e->sense[12], 0x4D);
    EXPECT_EQ(e->sense[13], 9);
}

TEST_F(LuCore, NormAcaHoldsTheSetUntilClearAca) {
    // A NACA command that fails opens ACA.
    HwLuTask* a = task(1, HW_LU_SIMPLE, 0xFF, 7, 0x04);
    ASSERT_EQ(a->status, HW_LU_CHECK_CONDITION);
    hwLuFinish(a);
    HwLuTask* other = task(2, HW_LU_SIMPLE, 0x00, 8);
    EXPECT_EQ(other->status, HW_LU_ACA_ACTIVE);
    HwLuTask* mine = task(3, HW_LU_SIMPLE);
    EXPECT_EQ(mine->status, HW_LU_ACA_ACTIVE);
    HwLuTask* aca = task(4, HW_LU_ACA, 0x03, 7, 18);  // REQUEST SENSE under ACA
    EXPECT_EQ(aca->phase, HW_LU_DATA_IN);
    hwLuFinish(aca);
    EXPECT_EQ(hwLuClearAca(tg, 0, 7), 0);
    HwLuTask* after = task(5, HW_LU_SIMPLE, 0x00, 8);
    EXPECT_EQ(after->status, HW_LU_GOOD);
    // ACA without ACA: refused.
    HwLuTask* stray = task(6, HW_LU_ACA);
    EXPECT_EQ(stray->sense[12], 0x49);
}

TEST_F(LuCore, UnitAttentionsAfterResetsAndModeChanges) {
    struct {
        void (*event)(HwLuTarget*, HwLu*);
        int asc, ascq;
        bool self;  // the initiator that caused it hears of it too
    } cases[] = {
        {[](HwLuTarget* tg, HwLu*) { hwLuLunReset(tg, 0, 7); }, 0x29, 0x03, true},
        {[](HwLuTarget* tg, HwLu*) { hwLuTargetReset(tg, 7); }, 0x29, 0x03, true},
        {[](HwLuTarget*, HwLu*) { hwLuBusReset("scsi.0"); }, 0x29, 0x02, true},
        {[](HwLuTarget*, HwLu* lu) { hwLuPowerOn(lu); }, 0x29, 0x00, true},
    };
    for (auto& c : cases) {
        c.event(tg, lu);
        for (UINT64 in : {7, 8}) {
            LuResult r = run({0x12, 0, 0, 0, 36, 0}, 36, nullptr, in);  // INQUIRY does not take it
            EXPECT_EQ(r.status, HW_LU_GOOD);
            r = run({0x00, 0, 0, 0, 0, 0}, 0, nullptr, in);
            ASSERT_EQ(r.status, HW_LU_CHECK_CONDITION);
            EXPECT_EQ(r.key(), HW_LU_UNIT_ATTENTION);
            EXPECT_EQ(r.asc(), c.asc);
            EXPECT_EQ(r.ascq(), c.ascq);
            EXPECT_EQ(run({0x00, 0, 0, 0, 0, 0}, 0, nullptr, in).status, HW_LU_GOOD);
        }
    }
    // A MODE SELECT that changes a page: the others hear 2Ah/01h.
    LuResult r = run({0x1A, 0x08, 0x08, 0, 24, 0}, 24);
    ASSERT_EQ(r.status, HW_LU_GOOD);
    std::vector<UINT8> sel = r.data;
    sel[0] = 0;
    sel[4] &= 0x3F;
    sel[6] |= 0x04;  // WCE
    ASSERT_EQ(run({0x15, 0x10, 0, 0, (UINT8)sel.size(), 0}, (UINT32)sel.size(), sel.data()).status, HW_LU_GOOD);
    EXPECT_EQ(run({0x00, 0, 0, 0, 0, 0}).status, HW_LU_GOOD);
    r = run({0x00, 0, 0, 0, 0, 0}, 0, nullptr, 8);
    EXPECT_EQ(r.asc(), 0x2A);
    EXPECT_EQ(r.ascq(), 0x01);
    // REQUEST SENSE returns a pending unit attention and clears it.
    hwLuUnitAttention(lu, 8, 0x3F, 0x01);
    run({0x12, 0, 0, 0, 36, 0}, 36, nullptr, 8);  // the sense of the last CHECK CONDITION is gone
    r = run({0x03, 0, 0, 0, 18, 0}, 18, nullptr, 8);
    EXPECT_EQ(r.status, HW_LU_GOOD);
    EXPECT_EQ(r.data[2], HW_LU_UNIT_ATTENTION);
    EXPECT_EQ(r.data[12], 0x3F);
    EXPECT_EQ(run({0x00, 0, 0, 0, 0, 0}, 0, nullptr, 8).status, HW_LU_GOOD);
}

TEST_F(LuCore, ReservationConflicts) {
    ASSERT_EQ(run({0x16, 0, 0, 0, 0, 0}).status, HW_LU_GOOD);  // initiator 7 reserves
    struct {
        std::vector<UINT8> cdb;
        int status;
    } others[] = {
        {{0x00, 0, 0, 0, 0, 0}, HW_LU_RESERVATION_CONFLICT},
        {cdb10(0x28, 0, 1), HW_LU_RESERVATION_CONFLICT},
        {{0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0}, HW_LU_RESERVATION_CONFLICT},
        {{0x56, 0, 0, 0, 0, 0, 0, 0, 0, 0}, HW_LU_RESERVATION_CONFLICT},  // RESERVE(10)
        {{0x12, 0, 0, 0, 36, 0}, HW_LU_GOOD},
        {{0x03, 0, 0, 0, 18, 0}, HW_LU_GOOD},
        {{0xA0, 0, 0, 0, 0, 0, 0, 0, 0, 16, 0, 0}, HW_LU_GOOD},
        {{0x17, 0, 0, 0, 0, 0}, HW_LU_GOOD},  // a release by another: no effect
        {{0x1E, 0, 0, 0, 0, 0}, HW_LU_GOOD},  // allow removal
        {{0x1E, 0, 0, 0, 1, 0}, HW_LU_RESERVATION_CONFLICT},
        {{0x00, 0, 0, 0, 0, 0}, HW_LU_RESERVATION_CONFLICT},
    };
    for (auto& o : others) EXPECT_EQ(run(o.cdb, 512, nullptr, 8).status, o.status) << (int)o.cdb[0];
    EXPECT_EQ(run(cdb10(0x28, 0, 1), 512).status, HW_LU_GOOD);
    ASSERT_EQ(run({0x57, 0, 0, 0, 0, 0, 0, 0, 0, 0}).status, HW_LU_GOOD);  // RELEASE(10) by the holder
    EXPECT_EQ(run({0x00, 0, 0, 0, 0, 0}, 0, nullptr, 8).status, HW_LU_GOOD);
    // A third-party reservation for id 3: 3 may, 8 may not; a reset drops it.
    ASSERT_EQ(run({0x56, 0x10, 0, 3, 0, 0, 0, 0, 0, 0}).status, HW_LU_GOOD);
    EXPECT_EQ(run({0x00, 0, 0, 0, 0, 0}, 0, nullptr, 8).status, HW_LU_RESERVATION_CONFLICT);
    clearUa(3);
    EXPECT_EQ(run({0x00, 0, 0, 0, 0, 0}, 0, nullptr, 3).status, HW_LU_GOOD);
    hwLuBusReset("scsi.0");
    clearUa(8);
    EXPECT_EQ(run({0x00, 0, 0, 0, 0, 0}, 0, nullptr, 8).status, HW_LU_GOOD);
}

TEST_F(LuCore, TaskManagementAbortsWithoutStatus) {
    HwLuTask* a = task(1, HW_LU_SIMPLE, 0x28);
    HwLuTask* b = task(2, HW_LU_ORDERED);
    HwLuTask* c = task(3, HW_LU_SIMPLE, 0x28, 8);
    EXPECT_EQ(hwLuAbortTask(tg, 0, 7, 2), 0);
    EXPECT_EQ(b->phase, HW_LU_ABORTED);
    EXPECT_EQ(c->phase, HW_LU_DATA_IN);  // the ordered barrier went with it
    EXPECT_EQ(hwLuAbortTask(tg, 0, 7, 77), -1);
    EXPECT_EQ(hwLuAbortTaskSet(tg, 0, 7), 0);
    EXPECT_EQ(a->phase, HW_LU_ABORTED);
    EXPECT_EQ(c->phase, HW_LU_DATA_IN);
    EXPECT_EQ(hwLuClearTaskSet(tg, 0, 7), 0);
    EXPECT_EQ(c->phase, HW_LU_ABORTED);
    EXPECT_EQ(port.readies, 4);  // three aborted, and c started once b had gone
    LuResult r = run({0x00, 0, 0, 0, 0, 0}, 0, nullptr, 8);
    EXPECT_EQ(r.asc(), 0x2F);  // COMMANDS CLEARED BY ANOTHER INITIATOR
    EXPECT_EQ(hwLuAbortTaskSet(tg, 5, 7), -1);  // no LUN 5
}

TEST_F(LuCore, FaultsAndTrace) {
    hwLuTraceClear(lu);
    HwLuFault f = {};
    f.kind = HW_LU_FAULT_CHECK;
    f.opcode = 0x28;
    f.nth = 2;
    f.count = 1;
    f.key = HW_LU_HARDWARE_ERROR;
    f.asc = 0x44;
    ASSERT_EQ(hwLuFaultSet(lu, &f), 0);
    EXPECT_EQ(run(cdb10(0x28, 0, 1), 512).status, HW_LU_GOOD);
    LuResult r = run(cdb10(0x28, 0, 1), 512);
    EXPECT_EQ(r.key(), HW_LU_HARDWARE_ERROR);
    EXPECT_EQ(r.asc(), 0x44);
    EXPECT_EQ(run(cdb10(0x28, 0, 1), 512).status, HW_LU_GOOD);
    hwLuFaultClear(lu);
    struct {
        HwLuFaultKind kind;
        int status;
    } statuses[] = {{HW_LU_FAULT_STATUS, HW_LU_BUSY},
                    {HW_LU_FAULT_STATUS, HW_LU_TASK_SET_FULL},
                    {HW_LU_FAULT_STATUS, HW_LU_RESERVATION_CONFLICT}};
    for (auto& s : statuses) {
        HwLuFault g = {};
        g.kind = s.kind;
        g.opcode = -1;
        g.count = 1;
        g.status = s.status;
        hwLuFaultSet(lu, &g);
        EXPECT_EQ(run({0x00, 0, 0, 0, 0, 0}).status, s.status);
        hwLuFaultClear(lu);
    }
    // A medium error at block 5: the blocks before it arrive.
    f = {};
    f.kind = HW_LU_FAULT_MEDIUM;
    f.lba = 5;
    hwLuFaultSet(lu, &f);
    r = run(cdb10(0x28, 3, 4), 2048);
    EXPECT_EQ(r.data.size(), 1024u);
    EXPECT_EQ(r.key(), HW_LU_MEDIUM_ERROR);
    EXPECT_EQ(r.info(), 5u);
    // REASSIGN BLOCKS mends it.
    UINT8 list[8] = {0, 0, 0, 4, 0, 0, 0, 5};
    EXPECT_EQ(run({0x07, 0, 0, 0, 0, 0}, 8, list).status, HW_LU_GOOD);
    EXPECT_EQ(run(cdb10(0x28, 3, 4), 2048).status, HW_LU_GOOD);
    r = run({0x37, 0, 0x08, 0, 0, 0, 0, 0, 64, 0}, 64);  // the grown list has it
    EXPECT_EQ(r.data, (std::vector<UINT8>{0, 0x08, 0, 4, 0, 0, 0, 5}));
    // A hang, ended by an abort; a slow answer arrives by ready.
    hwLuFaultClear(lu);
    f = {};
    f.kind = HW_LU_FAULT_HANG;
    f.opcode = -1;
    f.count = 1;
    hwLuFaultSet(lu, &f);
    HwLuTask* h = task(50, HW_LU_SIMPLE);
    EXPECT_EQ(h->phase, HW_LU_WAITING);
    hwLuAbortTask(tg, 0, 7, 50);
    EXPECT_EQ(h->phase, HW_LU_ABORTED);
    f.kind = HW_LU_FAULT_SLOW;
    f.delayMs = 20;
    hwLuFaultSet(lu, &f);
    HwLuTask* s = task(51, HW_LU_SIMPLE);
    EXPECT_EQ(s->phase, HW_LU_WAITING);
    for (int i = 0; i < 200 && s->phase == HW_LU_WAITING; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(s->phase, HW_LU_STATUS);
    EXPECT_EQ(s->status, HW_LU_GOOD);
    hwLuFinish(s);
    // An injected bus reset: the command gets its unit attention.
    hwLuFaultClear(lu);
    f = {};
    f.kind = HW_LU_FAULT_RESET;
    f.opcode = -1;
    f.count = 1;
    hwLuFaultSet(lu, &f);
    r = run({0x00, 0, 0, 0, 0, 0});
    EXPECT_EQ(r.asc(), 0x29);
    EXPECT_EQ(r.ascq(), 0x02);
    // The trace has them all, oldest first.
    HwLuTraceEntry e;
    ASSERT_EQ(hwLuTraceGet(lu, 0, &e), 0);
    EXPECT_EQ(e.cdb[0], 0x28);
    EXPECT_EQ(e.status, HW_LU_GOOD);
    ASSERT_EQ(hwLuTraceGet(lu, 1, &e), 0);
    EXPECT_EQ(e.status, HW_LU_CHECK_CONDITION);
    EXPECT_EQ(e.asc, 0x44);
    int n = hwLuTraceCount(lu);
    ASSERT_EQ(hwLuTraceGet(lu, n - 1, &e), 0);
    EXPECT_EQ(e.asc, 0x29);
}

TEST_F(LuCore, ChangeDefinitionChangesTheVersion) {
    ASSERT_EQ(run({0x40, 0, 0, 0x03, 0, 0, 0, 0, 0, 0}).status, HW_LU_GOOD);  // SCSI-2
    EXPECT_EQ(run({0x12, 0, 0, 0, 8, 0}, 8).data[2], 2);
    LuResult r = run({0x00, 0, 0, 0, 0, 0}, 0, nullptr, 8);
    EXPECT_EQ(r.asc(), 0x3F);
    EXPECT_EQ(r.ascq(), 0x02);
    EXPECT_EQ(run({0x40, 0, 0, 0x09, 0, 0, 0, 0, 0, 0}).fieldByte(), 3);
    hwLuPowerOn(lu);
    EXPECT_EQ(run({0x12, 0, 0, 0, 8, 0}, 8).data[2], 3);
}

TEST_F(LuCore, AbsentLunsAnswerWithTheirQualifier) {
    HwLuConfig c = config(HW_LU_DISK);
    c.id.qualifier = 1;  // LUN 2: could be there, is not connected
    ASSERT_NE(hwLuCreate("scsi.0", 1, 2, &c, ""), nullptr);
    LuResult r = run({0x12, 0, 0, 0, 36, 0}, 36, nullptr, 7, 1);
    ASSERT_EQ(r.status, HW_LU_GOOD);
    EXPECT_EQ(r.data[0], 0x7F);
    r = run({0x12, 0, 0, 0, 36, 0}, 36, nullptr, 7, 2);
    EXPECT_EQ(r.data[0], 0x20);
    r = run({0x00, 0, 0, 0, 0, 0}, 0, nullptr, 7, 2);
    EXPECT_EQ(r.asc(), 0x25);
    r = run({0x00, 0, 0, 0, 0, 0}, 0, nullptr, 7, 1);
    EXPECT_EQ(r.asc(), 0x25);
    r = run({0xA0, 0, 0, 0, 0, 0, 0, 0, 0, 64, 0, 0}, 64, nullptr, 7, 3);
    ASSERT_EQ(r.status, HW_LU_GOOD);
    EXPECT_EQ(r.data, (std::vector<UINT8>{0, 0, 0, 16, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(hwLuTargetFind("scsi.0", 2), nullptr);
    EXPECT_EQ(hwLuTargetIdentity(tg), hwLuIdentity(lu));
    EXPECT_EQ(hwLuTargetAt("scsi.0", 0), tg);
}

}  // namespace
