// The SIOP initiator driver on the emulated board's first SCSI function:
// bring-up through the time-out task, scan INQUIRYs to present and empty
// ids, reads with the program's rings, the memory move.
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "board/firmwareMode.h"
#include "board/sysLib.h"
#include "core/amem.h"
#include "hw/board.h"
#include "hw/scsi/lu.h"
#include "hw/scsi_port.h"
#include "hw/pci.h"
#include "hw/siop.h"
#include "scsi/scsiinit.h"
#include "scsi/nvsc.h"
#include "scsi/scsintTape.h"
#include "scsi/sn.h"
#include "scsi/tar875.h"
#include "core/cnf.h"
#include "pf/hostfs.h"
#include "pf/hwio.h"
#include "pf/ios.h"
#include "pf/log.h"
#include "pf/stdio.h"
#include "pf/task.h"
#include "pf/tick.h"
#include "support/board.h"
#include "support/capture.h"
#include "support/host.h"
#include "support/ktest.h"

// Every event the driver posts: "text" for its text event, else
// "class/code".
std::vector<std::string> posted;
const CsEventMessage* textEventOf = nullptr;

extern "C" int __real_csPostEvent(CsEventMessage* msg);
extern "C" int __wrap_csPostEvent(CsEventMessage* msg) {
    if (msg && msg == textEventOf)
        posted.push_back(std::string(reinterpret_cast<const char*>(msg->data), strnlen((const char*)msg->data, 48)));
    else if (msg)
        posted.push_back(std::to_string(msg->evClass.get()) + "/" + std::to_string(msg->evCode.get()));
    return __real_csPostEvent(msg);
}

int intConnects;
extern "C" STATUS __real_qnvPciIntConnect2(int bus, UINT16* addr, VOIDFUNCPTR routine, int arg);
extern "C" STATUS __wrap_qnvPciIntConnect2(int bus, UINT16* addr, VOIDFUNCPTR routine, int arg) {
    intConnects++;
    return __real_qnvPciIntConnect2(bus, addr, routine, arg);
}

// Blocks of this many bytes the firmware's heap refuses (0: none).
size_t refusedSize;
extern "C" void* __real_pf_calloc(size_t n, size_t size);
extern "C" void* __wrap_pf_calloc(size_t n, size_t size) {
    if (refusedSize && n * size == refusedSize) return nullptr;
    return __real_pf_calloc(n, size);
}

namespace {

int doneCount;
void onDone(CCB*) { doneCount++; }

struct Req {
    CCB* ccb;
    UINT8* data;
    UINT8* cdb;
};

class SiopDriver : public ::testing::Test {
   protected:
    void SetUp() override {
        static HwBoardDesc d;
        hwBoardDefaults(&d);
        char err[256];
        hwBoardLoad(hwBoardDefaultPath(), &d, err, sizeof err);
        d.units.count = 0;  // the tests put their own units on the bus
        d.stateDir[0] = 0;
        ASSERT_EQ(ktest::boardUp(&d), OK);
        self = new ktest::AsTask();
        ASSERT_EQ(iosInit(30, 50, "/null"), OK);
        dir = ktest::tempDir("bfsiop");
        ::mkdir((dir + "/config").c_str(), 0777);
        ASSERT_EQ(hostFsDevCreate("/nvfs", dir.c_str()), OK);
        CNFinit(nullptr);
        sysHwSkipPci = 0;
        sysHwInit();
        amemInit();
        HwSiop* s = hwSiopFind(1, 0, 0);
        ASSERT_NE(s, nullptr);
        HwLuConfig cfg;
        memset(&cfg, 0, sizeof cfg);
        cfg.kind = HW_LU_DISK;
        snprintf(cfg.id.vendor, sizeof cfg.id.vendor, "BFTEST");
        snprintf(cfg.id.product, sizeof cfg.id.product, "DISK");
        cfg.id.type = HW_LU_TYPE_DISK;
        cfg.id.ansi = 3;
        cfg.id.cmdque = 1;
        cfg.loaded = 1;
        cfg.blockSize = 512;
        cfg.blocks = 4096;
        cfg.id.wbus16 = 1;
        cfg.id.sync = 1;
        cfg.id.linked = 1;
        for (int id : {0, 1, 2, 3}) {
            cfg.id.normaca = id == 3;  // the ACA test's unit
            units[id] = hwLuCreate(hwSiopBusName(s), id, 0, &cfg, "");
            ASSERT_NE(units[id], nullptr);
            ports[id] = hwScsiPortCreate(hwSiopBus(s), id, hwSiopBusName(s));
            ASSERT_NE(ports[id], nullptr);
        }
        UINT32 word = 1u << 16;  // bus 1, device 0, function 0: channel 4
        ASSERT_EQ(sysScsiChanInit(&sysScsiPciDevTbl[3], &word, 896), 0);
        c = scsiNCtrlGet(4);
        ASSERT_NE(c, nullptr);
        ASSERT_EQ(scsi896CtrlInit(c), OK);
        textEventOf = c->textEvent;
        ktest::step(200);  // power-up reset, then the time-out task's pass
    }
    void TearDown() override {
        delete self;
        ktest::removeTree(dir);
    }

    Req make(int id, int type, const UINT8* cdb, int cdbLen, UINT32 len) {
        Req r;
        r.ccb = static_cast<CCB*>(amemcalloc(1, 96 + 284, AMEM_IO));
        r.data = static_cast<UINT8*>(amemcalloc(1, len ? len : 16, AMEM_IO));
        r.cdb = static_cast<UINT8*>(amemcalloc(1, 16, AMEM_IO));
        memcpy(r.cdb, cdb, (size_t)cdbLen);
        r.ccb->ctrl = c;
        r.ccb->id = (UINT8)id;
        r.ccb->type = (UINT8)type;
        r.ccb->index = (UINT8)(tags++);
        r.ccb->cdbLen = (UINT8)cdbLen;
        r.ccb->cdb = r.cdb;
        r.ccb->buffer = r.data;
        r.ccb->length = len;
        r.ccb->flags = len ? CCB_F_DATA_IN : CCB_F_NO_DATA;
        r.ccb->senseBuf = static_cast<UINT8*>(amemcalloc(1, 200, AMEM_IO));
        r.ccb->senseLen = 200;
        r.ccb->timeout = 10;
        r.ccb->status = 0xFF;
        r.ccb->callback = onDone;
        return r;
    }
    void run(Req& r) {
        int before = doneCount;
        ASSERT_EQ(scsiNExecRequest(r.ccb), 0);
        for (int k = 0; k < 100 && doneCount == before; k++) ktest::step(1);
        ASSERT_EQ(doneCount, before + 1);
    }

    void settings(int id, int negMode, BOOL disc) {
        HwScsiPortSettings ps;
        hwScsiPortSettingsGet(ports[id], &ps);
        ps.negMode = negMode;
        ps.discAlways = disc;
        hwScsiPortSet(ports[id], &ps);
    }
    // Scans id (INQUIRY at the head of the queue) and lets the channel run.
    void scan(int id) {
        Req a = make(id, CCB_SCAN, inquiry, 6, 36);
        run(a);
        ASSERT_EQ(a.ccb->status, 0);
    }
    // Scans id, lets the channel run, and takes the power-on unit attention
    // (its sense) and the queue hold after it.
    void running(int id) {
        scan(id);
        ASSERT_EQ(snRescanDone(4), 0);
        const UINT8 tur[6] = {0, 0, 0, 0, 0, 0};
        Req t = make(id, CCB_CMD, tur, 6, 0);
        run(t);
        ASSERT_EQ(t.ccb->status, 2);
        Req rel = make(id, CCB_RELQ, tur, 6, 0);
        scsiNExecRequest(rel.ccb);
    }
    // Starts a request and steps until done counts n more (or ticks run out).
    void waitDone(int n, int ticks = 100) {
        int until = doneCount + n;
        for (int k = 0; k < ticks && doneCount < until; k++) ktest::step(1);
    }
    // The unit's next count READ(10)s meet the fault (status: the status
    // byte it answers; delayMs: how late).
    void readFault(int id, HwLuFaultKind kind, int count, int status = 0, int delayMs = 0) {
        HwLuFault f;
        memset(&f, 0, sizeof f);
        f.kind = kind;
        f.opcode = 0x28;
        f.count = count;
        f.status = status;
        f.delayMs = delayMs;
        ASSERT_EQ(hwLuFaultSet(units[id], &f), 0);
    }
    // READ(10) on the unit gets no answer until aborted or reset.
    void hangReads(int id, int count) { readFault(id, HW_LU_FAULT_HANG, count); }
    // Scans id with disconnection allowed, lets the channel run, and leaves
    // a READ(10) issued there, held disconnected by the target.
    Req heldRead(int id, UINT32 timeout) {
        settings(id, HW_SCSI_NEG_ANSWER, TRUE);
        scan(id);
        EXPECT_EQ(snRescanDone(4), 0);
        hangReads(id, 0);
        Req v = make(id, CCB_CMD, kRead16, 10, 4096);
        v.ccb->timeout = timeout;
        EXPECT_EQ(scsiNExecRequest(v.ccb), 0);
        ktest::step(3);
        EXPECT_EQ(v.ccb->onIssued, 1);
        EXPECT_EQ(hwScsiPortPending(ports[id]), 1);
        return v;
    }
    static constexpr UINT8 kRead16[10] = {0x28, 0, 0, 0, 0, 16, 0, 0, 8, 0};
    static constexpr UINT8 inquiry[6] = {0x12, 0, 0, 0, 36, 0};
    static constexpr UINT8 kInquiry35[6] = {0x12, 0, 0, 0, 35, 0};
    // Id 1 negotiated wide, and an INQUIRY of 35 bytes into a 64-byte
    // buffer of EEh bytes.
    void oddWideInquiry(Req* a) {
        settings(1, HW_SCSI_NEG_ANSWER, FALSE);
        scan(1);
        ASSERT_EQ(snRescanDone(4), 0);
        ASSERT_TRUE(c->lunTable[1][0].scntl3 & 0x08);  // wide
        *a = make(1, CCB_CMD, kInquiry35, 6, 64);
        a->ccb->length = 35;
        memset(a->data, 0xEE, 64);
    }

    HwLu* units[4] = {};
    HwScsiPort* ports[4] = {};
    ktest::AsTask* self = nullptr;
    std::string dir;
    SiopCtrl* c = nullptr;
    int tags = 0;
};

TEST_F(SiopDriver, ScanFindsTheDiskAndEmptyIdsTimeOut) {
    EXPECT_EQ(c->pendingQFrozen, SN_RESCANNING);
    EXPECT_GE(scsiRescanRequested[4], 1);
    Req a = make(2, CCB_SCAN, inquiry, 6, 36);
    run(a);
    EXPECT_EQ(a.ccb->status, 0);
    EXPECT_EQ(a.ccb->done, 0);
    EXPECT_EQ(a.ccb->result, CCB_RESULT_DONE);
    EXPECT_EQ(memcmp(a.data + 8, "BFTEST", 6), 0);
    EXPECT_TRUE(c->lunTable[2][0].lunFlags & 0x80);
    EXPECT_EQ(scsiTargExist(4, 2, 0), 1);
    for (int id = 0; id < 16; id++) {
        if (id == 7 || id <= 3) continue;
        Req b = make(id, CCB_SCAN, inquiry, 6, 36);
        run(b);
        EXPECT_EQ(b.ccb->done, CCB_C_RETRY | CCB_C_SEL_TIMEOUT) << id;
        EXPECT_EQ(b.ccb->status, 0xFF) << id;
        EXPECT_FALSE(c->lunTable[id][0].lunFlags & 0x80) << id;
    }
    EXPECT_EQ(snLeWord(c->currentIoTable), 0u);
}

TEST_F(SiopDriver, ReadsRunThroughTheRingsOnceRunning) {
    Req a = make(2, CCB_SCAN, inquiry, 6, 36);
    run(a);
    ASSERT_EQ(snRescanDone(4), 0);
    EXPECT_EQ(c->pendingQFrozen, SN_RUNNING);
    const UINT8 tur[6] = {0, 0, 0, 0, 0, 0};
    Req t = make(2, CCB_CMD, tur, 6, 0);
    run(t);  // the power-on unit attention: CHECK CONDITION with automatic sense
    EXPECT_EQ(t.ccb->status, 2);
    EXPECT_TRUE(t.ccb->done & CCB_C_STATUS);
    EXPECT_EQ(t.ccb->senseBuf[0] & 0x7F, 0x70);
    EXPECT_EQ(t.ccb->senseBuf[2] & 0x0F, 6);
    Req rel = make(2, CCB_RELQ, tur, 6, 0);
    scsiNExecRequest(rel.ccb);
    const UINT8 rd[10] = {0x28, 0, 0, 0, 0, 8, 0, 0, 8, 0};
    Req r = make(2, CCB_CMD, rd, 10, 4096);
    run(r);
    EXPECT_EQ(r.ccb->status, 0);
    EXPECT_EQ(r.ccb->done, 0);
}

// A WRITE linked to a READ of the same block: INTERMEDIATE status, LINKED
// COMMAND COMPLETE, the linked CDB in the next COMMAND phase and its data
// into the linked buffer, then GOOD and COMMAND COMPLETE.
TEST_F(SiopDriver, LinkedCommandRunsInTheSameConnection) {
    running(2);
    const UINT8 wr[10] = {0x2A, 0, 0, 0, 0, 9, 0, 0, 1, 0x01};  // link bit
    Req r = make(2, CCB_CMD, wr, 10, 512);
    for (int k = 0; k < 512; k++) r.data[k] = (UINT8)(k * 7 + 3);
    UINT8* rd = static_cast<UINT8*>(amemcalloc(1, 16, AMEM_IO));
    const UINT8 rd10[10] = {0x28, 0, 0, 0, 0, 9, 0, 0, 1, 0};
    memcpy(rd, rd10, sizeof rd10);
    UINT8* back = static_cast<UINT8*>(amemcalloc(1, 512, AMEM_IO));
    r.ccb->flags = CCB_F_DATA_OUT | CCB_F_LINKED;
    r.ccb->linkedCdb = rd;
    r.ccb->linkedCdbLen = 10;
    r.ccb->linkedData = back;
    r.ccb->linkedLength = 512;
    run(r);
    EXPECT_EQ(r.ccb->status, 0);
    EXPECT_EQ(r.ccb->done, 0);
    EXPECT_EQ(memcmp(back, r.data, 512), 0);
    EXPECT_EQ(snLeWord(c->currentIoTable), 0u);
    // The channel goes on with the next request as usual.
    Req n = make(2, CCB_CMD, rd10, 10, 512);
    run(n);
    EXPECT_EQ(n.ccb->status, 0);
    EXPECT_EQ(memcmp(n.data, r.data, 512), 0);
}

// A target that moves more data than the request has room for: the extra
// bytes neither overwrite the buffer's start nor repeat the request's data
// on the medium, and the request fails.
TEST_F(SiopDriver, DataOverrunFailsTheRequestWithoutRepeatingTheEntry) {
    running(2);
    const UINT8 wr[10] = {0x2A, 0, 0, 0, 0, 20, 0, 0, 2, 0};
    Req w = make(2, CCB_CMD, wr, 10, 1024);
    w.ccb->flags = CCB_F_DATA_OUT;
    memset(w.data, 0xAA, 512);
    memset(w.data + 512, 0xBB, 512);
    run(w);
    ASSERT_EQ(w.ccb->status, 0);
    ASSERT_EQ(w.ccb->done, 0);

    const UINT8 rd[10] = {0x28, 0, 0, 0, 0, 20, 0, 0, 2, 0};
    Req r = make(2, CCB_CMD, rd, 10, 512);
    run(r);
    EXPECT_EQ(r.ccb->status, 0xFF);
    EXPECT_EQ(r.ccb->done, CCB_C_STATUS);
    EXPECT_EQ(r.data[0], 0xAA);
    EXPECT_EQ(r.data[511], 0xAA);

    const UINT8 wr30[10] = {0x2A, 0, 0, 0, 0, 30, 0, 0, 2, 0};
    Req o = make(2, CCB_CMD, wr30, 10, 512);
    o.ccb->flags = CCB_F_DATA_OUT;
    memset(o.data, 0xCC, 512);
    run(o);
    EXPECT_EQ(o.ccb->status, 0xFF);
    EXPECT_EQ(o.ccb->done, CCB_C_STATUS);
    EXPECT_EQ(c->lunTable[2][0].issued.first, nullptr);

    // The channel goes on; block 30 holds the request's data, block 31 not
    // a second copy of it.
    const UINT8 rd30[10] = {0x28, 0, 0, 0, 0, 30, 0, 0, 2, 0};
    Req b = make(2, CCB_CMD, rd30, 10, 1024);
    run(b);
    ASSERT_EQ(b.ccb->status, 0);
    EXPECT_EQ(b.ccb->done, 0);
    std::vector<UINT8> cc(512, 0xCC);
    EXPECT_EQ(memcmp(b.data, cc.data(), 512), 0);
    EXPECT_NE(memcmp(b.data + 512, cc.data(), 512), 0);
}

TEST_F(SiopDriver, MemoryMoveCopiesThroughTheChip) {
    Req m = make(0, CCB_MEMMOVE, inquiry, 6, 256);
    for (int k = 0; k < 256; k++) m.data[k] = (UINT8)k;
    UINT8* dst = static_cast<UINT8*>(amemcalloc(1, 256, AMEM_IO));
    m.ccb->senseBuf = dst;
    ASSERT_EQ(snRescanDone(4), 0);
    run(m);
    EXPECT_EQ(m.ccb->done, 0);
    EXPECT_EQ(memcmp(dst, m.data, 256), 0);
}

TEST_F(SiopDriver, NegotiationAnsweredRejectedAndIgnored) {
    settings(1, HW_SCSI_NEG_ANSWER, FALSE);
    settings(2, HW_SCSI_NEG_REJECT, FALSE);
    settings(3, HW_SCSI_NEG_SILENT, FALSE);
    for (int id : {1, 2, 3}) scan(id);
    LunEntry* answered = &c->lunTable[1][0];
    EXPECT_TRUE(answered->scntl3 & 0x08);  // wide, then synchronous in the same connection
    EXPECT_EQ(answered->period, 10);
    EXPECT_EQ(answered->offset, 31);
    EXPECT_EQ(answered->scntl3, 0x97 | 0x80 | 0x08);
    EXPECT_EQ(answered->sxfer, 31);
    for (int id : {2, 3}) {
        LunEntry* te = &c->lunTable[id][0];
        EXPECT_FALSE(te->scntl3 & 0x08) << id;
        EXPECT_EQ(te->offset, 0) << id;
        EXPECT_FALSE(te->lunFlags & 0x01) << id;  // not asked again
        EXPECT_FALSE(te->lunFlags2 & 0x80) << id;
    }
    EXPECT_TRUE(c->lunTable[2][0].lunFlags & 0x04);  // rejected: narrow agreed
    int speed = -1, wide = -1;
    EXPECT_EQ(scsiTgtData(4, 1, 3, &speed, &wide), 0);
    EXPECT_EQ(speed, 3);
    EXPECT_EQ(wide, 1);
}

// Also a target at id 0, whose reselection carries the id field 0.
class SiopDriverAtId : public SiopDriver, public ::testing::WithParamInterface<int> {};

TEST_P(SiopDriverAtId, TaggedReadsAndWritesDisconnectAndReselect) {
    const int id = GetParam();
    settings(id, HW_SCSI_NEG_ANSWER, TRUE);
    scan(id);
    ASSERT_EQ(snRescanDone(4), 0);
    EXPECT_TRUE(c->lunTable[id][0].lunFlags & 0x10);  // tagged
    const UINT8 tur[6] = {0, 0, 0, 0, 0, 0};
    Req t = make(id, CCB_CMD, tur, 6, 0);
    run(t);  // the unit attention, with its sense
    Req rel = make(id, CCB_RELQ, tur, 6, 0);
    scsiNExecRequest(rel.ccb);
    const UINT8 wr[10] = {0x2A, 0, 0, 0, 0, 16, 0, 0, 24, 0};
    Req w = make(id, CCB_CMD, wr, 10, 3 * 4096);
    w.ccb->flags = CCB_F_DATA_OUT;
    for (UINT32 k = 0; k < 3 * 4096; k++) w.data[k] = (UINT8)(k * 7 + k / 4096);
    run(w);
    EXPECT_EQ(w.ccb->status, 0);
    EXPECT_EQ(w.ccb->done, 0);
    Req r[3];
    for (int k = 0; k < 3; k++) {
        UINT8 rd[10] = {0x28, 0, 0, 0, 0, (UINT8)(16 + 8 * k), 0, 0, 8, 0};
        r[k] = make(id, CCB_CMD, rd, 10, 4096);
    }
    int before = doneCount;
    for (auto& q : r) ASSERT_EQ(scsiNExecRequest(q.ccb), 0);
    waitDone(3);
    ASSERT_EQ(doneCount, before + 3);
    for (int k = 0; k < 3; k++) {
        EXPECT_EQ(r[k].ccb->status, 0) << k;
        EXPECT_EQ(r[k].ccb->done, 0) << k;
        EXPECT_EQ(memcmp(r[k].data, w.data + 4096 * k, 4096), 0) << k;
    }
    EXPECT_EQ(c->lunTable[id][0].issued.first, nullptr);
}

INSTANTIATE_TEST_SUITE_P(Ids, SiopDriverAtId, ::testing::Values(2, 0));

HwScsiPort* victimPort;
int heldAtVictimDone;
void onVictimDone(CCB*) {
    doneCount++;
    heldAtVictimDone = hwScsiPortPending(victimPort);
}

int abortsDone;
CCB* abortedVictim;
void onAbortDone(CCB*, CCB* victim) {
    abortsDone++;
    abortedVictim = victim;
}

TEST_F(SiopDriver, AbortOfAnIssuedRequestGoesToTheTarget) {
    settings(2, HW_SCSI_NEG_ANSWER, TRUE);
    scan(2);
    ASSERT_EQ(snRescanDone(4), 0);
    hangReads(2, 0);
    const UINT8 rd[10] = {0x28, 0, 0, 0, 0, 16, 0, 0, 8, 0};
    Req v = make(2, CCB_CMD, rd, 10, 4096);
    ASSERT_EQ(scsiNExecRequest(v.ccb), 0);
    ktest::step(3);
    ASSERT_EQ(v.ccb->result, 0u);  // issued, the target holds it disconnected
    ASSERT_EQ(v.ccb->onIssued, 1);
    Req a = make(2, CCB_ABORT, rd, 10, 0);
    *reinterpret_cast<CCB**>(&a.ccb->tagMsg) = v.ccb;
    a.ccb->flags = (UINT32)(uintptr_t)onAbortDone;
    a.ccb->cdb = nullptr;  // the abort goes to the target
    abortsDone = 0;
    victimPort = ports[2];
    heldAtVictimDone = -1;
    v.ccb->callback = onVictimDone;
    ASSERT_EQ(scsiNExecRequest(a.ccb), 0);
    for (int k = 0; k < 100 && !abortsDone; k++) ktest::step(1);
    EXPECT_EQ(abortsDone, 1);
    EXPECT_EQ(heldAtVictimDone, 0);  // handed back once the target let it go
    EXPECT_EQ(abortedVictim, v.ccb);
    EXPECT_EQ(v.ccb->done, CCB_C_ABORTED);
    EXPECT_EQ(v.ccb->status, 0xFF);
    EXPECT_EQ(v.ccb->result, CCB_RESULT_DONE);
    EXPECT_EQ(hwScsiPortPending(ports[2]), 0);  // the target let it go
}

// An abort that sends no message: the issued request is marked aborted
// with a short time-out, but stays the driver's (no done mark, no
// callback) while the target may still move its data; its time-out hands
// it back once, and its tag no longer leads to it.
TEST_F(SiopDriver, AbortWithoutMessageKeepsTheIssuedRequestUntilItEnds) {
    Req v = heldRead(2, 100);
    Req a = make(2, CCB_ABORT, kRead16, 10, 0);
    *reinterpret_cast<CCB**>(&a.ccb->tagMsg) = v.ccb;
    a.ccb->flags = (UINT32)(uintptr_t)onAbortDone;
    a.ccb->cdb = reinterpret_cast<UINT8*>(1);  // no abort message
    abortsDone = 0;
    int before = doneCount;
    ASSERT_EQ(scsiNExecRequest(a.ccb), 0);
    EXPECT_EQ(abortsDone, 1);
    EXPECT_EQ(v.ccb->aborted, 1u);
    EXPECT_EQ(v.ccb->done, CCB_C_ABORTED);
    EXPECT_EQ(v.ccb->timeout, 5u);
    EXPECT_EQ(v.ccb->result, 0u);
    EXPECT_EQ(v.ccb->onIssued, 1);
    EXPECT_EQ(doneCount, before);
    posted.clear();
    waitDone(1, 8 * sysClkRateGet());
    ASSERT_EQ(doneCount, before + 1);
    EXPECT_EQ(v.ccb->done, CCB_C_TIMEOUT);
    EXPECT_EQ(v.ccb->status, 0xFF);
    EXPECT_EQ(v.ccb->result, CCB_RESULT_DONE);
    EXPECT_EQ(c->requestByTag[v.ccb->index], nullptr);
    EXPECT_NE(std::find(posted.begin(), posted.end(), "Timeout Aborted CMD, ID 2, LUN 0, Opcode 28h"), posted.end());
    EXPECT_EQ(c->pendingQFrozen, SN_RUNNING);
}

TEST_F(SiopDriver, TimeOutWhileConnectedIsRecoveredByABusReset) {
    settings(2, HW_SCSI_NEG_ANSWER, FALSE);
    scan(2);
    ASSERT_EQ(snRescanDone(4), 0);
    hangReads(2, 1);
    const UINT8 rd[10] = {0x28, 0, 0, 0, 0, 16, 0, 0, 8, 0};
    Req a = make(2, CCB_CMD, rd, 10, 4096);
    a.ccb->flags |= CCB_F_NO_DISC;  // the target keeps the bus
    a.ccb->timeout = 1;
    Req b = make(2, CCB_CMD, rd, 10, 4096);
    int before = doneCount;
    ASSERT_EQ(scsiNExecRequest(a.ccb), 0);
    ASSERT_EQ(scsiNExecRequest(b.ccb), 0);
    int rescans = scsiRescanRequested[4];
    snDelayAfterFault = 0;  // no waiting after the fault pass
    waitDone(2, 400);
    ASSERT_EQ(doneCount, before + 2);
    EXPECT_EQ(a.ccb->done, CCB_C_TIMEOUT);  // completed once the reset freed the bus
    EXPECT_EQ(a.ccb->status, 0xFF);
    EXPECT_EQ(b.ccb->done, CCB_C_STATUS);  // failed with its LUN's queue, not sent again
    for (int k = 0; k < 300 && c->pendingQFrozen != SN_RESCANNING; k++) ktest::step(1);
    EXPECT_EQ(c->pendingQFrozen, SN_RESCANNING);
    EXPECT_GT(scsiRescanRequested[4], rescans);
    // The channel runs again after its rescan: the unit reports the reset.
    scan(2);
    ASSERT_EQ(snRescanDone(4), 0);
    Req again = make(2, CCB_CMD, rd, 10, 4096);
    run(again);
    EXPECT_EQ(again.ccb->status, 2);
    EXPECT_EQ(again.ccb->senseBuf[2] & 0x0F, 6);
}

TEST_F(SiopDriver, MemoryMovesTakeTheSlotOneAtATime) {
    ASSERT_EQ(snRescanDone(4), 0);
    Req m[2];
    UINT8* dst[2];
    for (int k = 0; k < 2; k++) {
        m[k] = make(0, CCB_MEMMOVE, inquiry, 6, 512);
        for (int i = 0; i < 512; i++) m[k].data[i] = (UINT8)(i + 100 * k);
        dst[k] = static_cast<UINT8*>(amemcalloc(1, 512, AMEM_IO));
        m[k].ccb->senseBuf = dst[k];
    }
    int before = doneCount;
    ASSERT_EQ(scsiNExecRequest(m[0].ccb), 0);
    ASSERT_EQ(scsiNExecRequest(m[1].ccb), 0);
    waitDone(2);
    ASSERT_EQ(doneCount, before + 2);
    for (int k = 0; k < 2; k++) {
        EXPECT_EQ(m[k].ccb->done, 0) << k;
        EXPECT_EQ(memcmp(dst[k], m[k].data, 512), 0) << k;
    }
}

// The moves are booked on id 0's LUN 0, which is also a device: a queue
// held there after CHECK CONDITION, or a device command in flight, does
// not hold the moves, and a completion of the device's does not start a
// waiting move twice.
TEST_F(SiopDriver, MemoryMovesDoNotWaitOnTheDeviceAtTheirEntry) {
    scan(0);
    ASSERT_EQ(snRescanDone(4), 0);
    const UINT8 tur[6] = {0, 0, 0, 0, 0, 0};
    Req t = make(0, CCB_CMD, tur, 6, 0);
    run(t);  // the power-on unit attention holds the LUN's queue
    ASSERT_EQ(t.ccb->status, 2);
    ASSERT_EQ(c->lunTable[0][0].state, 1);
    Req m[3];
    UINT8* dst[3];
    for (int k = 0; k < 3; k++) {
        m[k] = make(0, CCB_MEMMOVE, inquiry, 6, 256);
        for (int i = 0; i < 256; i++) m[k].data[i] = (UINT8)(i * 3 + 50 * k);
        dst[k] = static_cast<UINT8*>(amemcalloc(1, 256, AMEM_IO));
        m[k].ccb->senseBuf = dst[k];
    }
    int before = doneCount;
    for (int k = 0; k < 3; k++) ASSERT_EQ(scsiNExecRequest(m[k].ccb), 0);
    waitDone(3);
    ASSERT_EQ(doneCount, before + 3);
    for (int k = 0; k < 3; k++) {
        EXPECT_EQ(m[k].ccb->done, 0) << k;
        EXPECT_EQ(memcmp(dst[k], m[k].data, 256), 0) << k;
    }
    // The device's queue is still held, and runs once released.
    EXPECT_EQ(c->lunTable[0][0].state, 1);
    Req rel = make(0, CCB_RELQ, tur, 6, 0);
    scsiNExecRequest(rel.ccb);
    Req u = make(0, CCB_CMD, tur, 6, 0);
    run(u);
    EXPECT_EQ(u.ccb->status, 0);
}

TEST_F(SiopDriver, ChannelOptionsRoundTripThroughTheOptionsFile) {
    EXPECT_EQ(scsiHostIdSet(4, 5), 0);
    EXPECT_EQ(scsiTransSet(4, 16), 0);
    errno = 0;
    EXPECT_EQ(scsiTransSet(4, 3), -1);
    EXPECT_EQ(scsiHostIdSet(9, 5), -1);  // no controller
    EXPECT_EQ(scsiHostIdGet(4, 1), 5);
    struct stat st;
    EXPECT_EQ(::stat((dir + "/config/Options.cnf").c_str(), &st), 0);
    CNFshut();
    CNFinit(nullptr);
    SysScsiPciDev row = sysScsiPciDevTbl[0];
    row.hostId = 7, row.speed = 0, row.maxOffset = 0;
    CnfProducer p = CNF_PRODUCER(18, 4);
    EXPECT_EQ(sysScsiSelect(&row, &p), 0);
    EXPECT_EQ(row.hostId, 5);
    EXPECT_EQ(row.speed, 3);
    EXPECT_EQ(row.maxOffset, 31);
    EXPECT_EQ(scsiAltIdGet(4, 1), -1);  // automatic, nothing stored
    EXPECT_EQ(scsiDiscGet(4), 1);
    errno = 0;
    EXPECT_EQ(scsiDiscGet(0), -1);  // all channels: from the shell only
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(scsiTermSet(4, 1), 0);
    EXPECT_TRUE(c->flags & 0x20);
    EXPECT_EQ(scsiTermGet(4, 1), 1);
    // snReset takes the new id.
    EXPECT_EQ(snReset(4), 0);
    EXPECT_EQ(c->hostId, 5u);
}

TEST_F(SiopDriver, BurstSizeSetsWhatItPrints) {
    EXPECT_EQ(scsiBurstSet(8), 0);
    EXPECT_NE(scsiBurstDepth, 0);  // not the default
    init896Regs(c);
    EXPECT_EQ(snRd8(c, 0x38) & 0xC0, 0);  // DMODE: 2-transfer (8-byte) bursts
    EXPECT_EQ(snRd8(c, 0x22) & 0x04, 0);
    EXPECT_EQ(scsiBurstSet(100), 0);
    EXPECT_EQ(scsiBurstDepth, 3);
    init896Regs(c);
    EXPECT_EQ(snRd8(c, 0x38) & 0xC0, 0xC0);
    EXPECT_EQ(scsiBurstSet(1000), 0);
    EXPECT_EQ(scsiBurstDepth, 6);
    scsiBurstSet(0);
}

TEST_F(SiopDriver, FaultLedOfAFailedChannelStaysOn) {
    c->pendingQFrozen = SN_RECOVERY;
    c->freezeReason = 99;
    c->faultCount = 25;
    snTimeoutPass(c);
    sysScsiLedActiveFault(4);
    for (int k = 0; k < 5; k++) snTimeoutPass(c);
    EXPECT_TRUE(scsiLedState[4] & 2);
    c->faultCount = 0;
    c->pendingQFrozen = SN_RUNNING;
    snTimeoutPass(c);
    EXPECT_FALSE(scsiLedState[4] & 2);
}

TEST_F(SiopDriver, ATargetComingBackForATimedOutRequestIsAborted) {
    settings(2, HW_SCSI_NEG_ANSWER, TRUE);
    scan(2);
    ASSERT_EQ(snRescanDone(4), 0);
    readFault(2, HW_LU_FAULT_SLOW, 1, 0, 300);
    const UINT8 rd[10] = {0x28, 0, 0, 0, 0, 16, 0, 0, 8, 0};
    Req a = make(2, CCB_CMD, rd, 10, 4096);
    a.ccb->timeout = 1;
    memset(a.data, 0xEE, 4096);
    int before = doneCount;
    ASSERT_EQ(scsiNExecRequest(a.ccb), 0);
    waitDone(1, 200);  // stepped ticks: the time-out comes long before the answer
    ASSERT_EQ(doneCount, before + 1);
    EXPECT_EQ(a.ccb->done, CCB_C_TIMEOUT);
    EXPECT_EQ(c->pendingQFrozen, SN_RUNNING);  // no bus reset for a disconnected request
    usleep(600 * 1000);  // the unit answers; the target reselects with the old tag
    ktest::step(5);
    EXPECT_EQ(doneCount, before + 1);  // not completed twice
    for (int k = 0; k < 4096; k++) ASSERT_EQ(a.data[k], 0xEE) << k;  // nothing written into the old buffer
    EXPECT_EQ(hwScsiPortPending(ports[2]), 0);
    Req b = make(2, CCB_CMD, rd, 10, 4096);
    run(b);
    EXPECT_EQ(b.ccb->status, 0);
    EXPECT_EQ(b.ccb->done, 0);
}

TEST_F(SiopDriver, ShowsListTheScannedUnits) {
    settings(1, HW_SCSI_NEG_ANSWER, FALSE);
    scan(1);
    scan(2);
    std::string out = ktest::captured([&] { EXPECT_EQ(scsiNShow(c), 2); });
    EXPECT_NE(out.find("Controller State is 4\n"), std::string::npos) << out;
    EXPECT_NE(out.find("ID LUN Vendor   Product          Rev  | Sync/Off     Width\n"
                       "--------------------------------------|--------------------\n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find(" 1   0 BFTEST   DISK                  |   10/31   16     0/ 0    8 S W Q \n"), std::string::npos) << out;
    out = ktest::captured([&] { EXPECT_EQ(scsiShow(0), 1); });
    EXPECT_EQ(out.find("========================================\nUltra2/3 SCSI Initiator Channel 4: 896 - "), 0u)
        << out;
    out = ktest::captured([&] { snShow(4, 0); });
    EXPECT_EQ(out.find("SCSI Channel 4 - pendingQ State 4 Reason 5 Pending Q 0\n"), 0u) << out;
    EXPECT_NE(out.find("  2.0: State 4 pending 0 issued 0\n  ALT: State 4 pending 0 issued 0\n"), std::string::npos)
        << out;
    // A vendor with a control character is listed only with showAll.
    c->lunTable[3][0].lunFlags |= 0x80;
    memcpy(c->lunTable[3][0].inquiry + 8, "BAD\x01NAME", 8);
    out = ktest::captured([&] { EXPECT_EQ(scsiNShow(c), 2); });
    showAll = 1;
    out = ktest::captured([&] { scsiNShow(c); });
    showAll = 0;
    EXPECT_NE(out.find(" 3   0 <<bad>> "), std::string::npos) << out;
    EXPECT_EQ(scsiNShow(nullptr), -1);
}

TEST_F(SiopDriver, RequestsWhileFailingAreHeldThenFailedBack) {
    scan(2);
    ASSERT_EQ(snRescanDone(4), 0);
    c->pendingQFrozen = SN_FAILING;
    const UINT8 rd[10] = {0x28, 0, 0, 0, 0, 16, 0, 0, 8, 0};
    Req a = make(2, CCB_CMD, rd, 10, 4096);
    int before = doneCount;
    ASSERT_EQ(scsiNExecRequest(a.ccb), 0);
    ktest::step(3);
    EXPECT_EQ(doneCount, before);  // held, not dropped
    EXPECT_EQ(snListCount(&c->startQueue), 1);
    updateDeviceQueues(c, SN_RECOVERY, SN_R_BUS_FAULT);
    EXPECT_EQ(doneCount, before + 1);
    EXPECT_EQ(a.ccb->done, CCB_C_RETRY);
    EXPECT_EQ(a.ccb->status, 0xFF);
    EXPECT_EQ(snListCount(&c->startQueue), 0);
}

TEST_F(SiopDriver, UnexpectedDisconnectCompletesARequestWithoutTimeOut) {
    running(2);
    const UINT8 rd[10] = {0x28, 0, 0, 0, 0, 16, 0, 0, 8, 0};
    Req a = make(2, CCB_CMD, rd, 10, 4096);
    a.ccb->flags |= CCB_F_NO_TIMEOUT;
    hwSiopFaultInject(hwSiopFind(1, 0, 0), SIOP_FAULT_DISCONNECT);
    run(a);
    EXPECT_EQ(a.ccb->done, CCB_C_STATUS);  // failed, not to be sent again
    EXPECT_EQ(a.ccb->status, 0xFF);
    EXPECT_EQ(c->lunTable[2][0].issued.first, nullptr);
    Req b = make(2, CCB_CMD, rd, 10, 4096);
    run(b);  // the channel goes on
    EXPECT_EQ(b.ccb->status, 0);
}

// A reset drops the requests the device holds: they fail without the
// retry bit, as the device may have done them.
TEST_F(SiopDriver, RequestsABusResetDroppedAreNotSentAgain) {
    running(2);
    hangReads(2, 1);
    const UINT8 rd[10] = {0x28, 0, 0, 0, 0, 16, 0, 0, 8, 0};
    Req a = make(2, CCB_CMD, rd, 10, 4096);
    a.ccb->flags |= CCB_F_NO_TIMEOUT;
    ASSERT_EQ(scsiNExecRequest(a.ccb), 0);
    ktest::step(3);
    ASSERT_NE(c->lunTable[2][0].issued.first, nullptr);
    int before = doneCount;
    ASSERT_EQ(snReset(4), 0);
    waitDone(1, 50);
    ASSERT_EQ(doneCount, before + 1);
    EXPECT_EQ(a.ccb->done, CCB_C_STATUS);
    EXPECT_EQ(a.ccb->status, 0xFF);
    EXPECT_EQ(c->lunTable[2][0].issued.first, nullptr);
}

TEST_F(SiopDriver, CheckConditionOnANormalAcaLunSendsTheSenseWithTheAcaTag) {
    scan(3);
    ASSERT_EQ(snRescanDone(4), 0);
    LunEntry* e = &c->lunTable[3][0];
    EXPECT_TRUE(e->lunFlags2 & 0x40);  // NormACA, from INQUIRY
    ASSERT_TRUE(e->lunFlags & 0x10);
    const UINT8 tur[6] = {0, 0, 0, 0, 0, 0x04};  // NACA set
    Req t = make(3, CCB_CMD, tur, 6, 0);
    run(t);  // the unit attention, its sense fetched in ACA
    EXPECT_EQ(t.ccb->status, 2);
    EXPECT_EQ(t.ccb->senseBuf[2] & 0x0F, 6);
    bool acaSense = false;
    for (int k = 0; k < hwLuTraceCount(units[3]); k++) {
        HwLuTraceEntry te;
        hwLuTraceGet(units[3], k, &te);
        if (te.cdb[0] == 0x03) acaSense = te.attr == HW_LU_ACA && te.tag == t.ccb->index;
    }
    EXPECT_TRUE(acaSense);  // REQUEST SENSE with the ACA queue tag
    EXPECT_EQ(e->state, 1);  // held until released
    Req rel = make(3, CCB_RELQ, tur, 6, 0);
    scsiNExecRequest(rel.ccb);
    EXPECT_EQ(e->state, 0);
    // CLEAR ACA went after the sense: the unit takes new commands.
    const UINT8 rd[10] = {0x28, 0, 0, 0, 0, 16, 0, 0, 8, 0};
    Req r = make(3, CCB_CMD, rd, 10, 4096);
    run(r);
    EXPECT_EQ(r.ccb->status, 0);
}

TEST_F(SiopDriver, RequestsAddressedAsTheAlternateIdComeBackToItsTable) {
    EXPECT_EQ(snSetAlternateID(4, 7), -1);  // hostId
    EXPECT_EQ(snSetAlternateID(4, 16), -1);
    ASSERT_EQ(snSetAlternateID(4, 6), 0);
    EXPECT_EQ(c->altId, 6);
    EXPECT_EQ(snRd8(c, 0x4A), 0xC0);  // RESPID0 answers 7 and 6
    settings(2, HW_SCSI_NEG_ANSWER, TRUE);
    Req a = make(2, CCB_SCAN, inquiry, 6, 36);
    a.ccb->flags |= CCB_F_ALT_ID;
    run(a);
    ASSERT_EQ(a.ccb->status, 0);
    EXPECT_TRUE(c->altLunTable[2][0].lunFlags & 0x80);
    EXPECT_TRUE(c->lunTable[2][0].lunFlags & 0x80);
    // The target negotiated with the alternate id only.
    LunEntry* alt = &c->altLunTable[2][0];
    EXPECT_TRUE(alt->scntl3 & 0x08);
    EXPECT_EQ(alt->offset, 31);
    EXPECT_EQ(hwScsiPortNegGet(ports[2], 6).width, 1);
    EXPECT_EQ(hwScsiPortNegGet(ports[2], 7).width, 0);
    EXPECT_EQ(c->lunTable[2][0].offset, 0);
    UINT32 entry = sysPciInLong(c->scriptsRam + SN_RAM_RESEL + 4 * (16 + 2));
    EXPECT_EQ(entry, (UINT32)alt->scntl3 << 24 | (UINT32)alt->sxfer << 8);
    EXPECT_EQ(sysPciInLong(c->scriptsRam + SN_RAM_RESEL + 4 * 2), 0x37u << 24);
    ASSERT_EQ(snRescanDone(4), 0);
    const UINT8 tur[6] = {0, 0, 0, 0, 0, 0};
    Req t = make(2, CCB_CMD, tur, 6, 0);
    t.ccb->flags |= CCB_F_ALT_ID;
    run(t);  // the unit attention, its sense fetched as the alternate id
    EXPECT_EQ(t.ccb->status, 2);
    EXPECT_EQ(t.ccb->senseBuf[2] & 0x0F, 6);
    EXPECT_EQ(alt->state, 1);
    EXPECT_EQ(c->lunTable[2][0].state, 0);
    Req rel = make(2, CCB_RELQ, tur, 6, 0);
    scsiNExecRequest(rel.ccb);
    EXPECT_EQ(alt->state, 0);
    // Tagged writes and reads that disconnect: the reselections come back as
    // 6, with the alternate entry's transfer settings.
    const UINT8 wr[10] = {0x2A, 0, 0, 0, 0, 16, 0, 0, 16, 0};
    Req w = make(2, CCB_CMD, wr, 10, 2 * 4096);
    w.ccb->flags = CCB_F_DATA_OUT | CCB_F_ALT_ID;
    for (UINT32 k = 0; k < 2 * 4096; k++) w.data[k] = (UINT8)(k * 13 + 1);
    run(w);
    EXPECT_EQ(w.ccb->status, 0);
    EXPECT_EQ(w.ccb->done, 0);
    Req r[2];
    int before = doneCount;
    for (int k = 0; k < 2; k++) {
        UINT8 rd[10] = {0x28, 0, 0, 0, 0, (UINT8)(16 + 8 * k), 0, 0, 8, 0};
        r[k] = make(2, CCB_CMD, rd, 10, 4096);
        r[k].ccb->flags |= CCB_F_ALT_ID;
        ASSERT_EQ(scsiNExecRequest(r[k].ccb), 0);
    }
    waitDone(2);
    ASSERT_EQ(doneCount, before + 2);
    for (int k = 0; k < 2; k++) {
        EXPECT_EQ(r[k].ccb->status, 0) << k;
        EXPECT_EQ(r[k].ccb->done, 0) << k;
        EXPECT_EQ(memcmp(r[k].data, w.data + 4096 * k, 4096), 0) << k;
    }
    EXPECT_EQ(snRd8(c, 0x4C) >> 4, 6);  // STEST0: last reselected as the alternate id
    EXPECT_EQ(snRd8(c, 0x03), alt->scntl3);  // SCNTL3 from the alternate half of the table
    EXPECT_EQ(c->pendingQFrozen, SN_RUNNING);
    EXPECT_EQ(alt->issued.first, nullptr);
    // A target on the id taken as the alternate one is refused.
    EXPECT_EQ(snSetAlternateID(4, 2), -1);
}

// Faults of the bus or the chip fail the request on the wire with its
// retryable completion and start the channel's recovery.
TEST_F(SiopDriver, BusAndChipFaultsFailTheRequestAndRecoverTheChannel) {
    struct Case {
        int fault;
        UINT16 done;
    };
    const Case cases[] = {
        {SIOP_FAULT_HANDSHAKE, CCB_C_RETRY | CCB_C_HTH},
        {SIOP_FAULT_GROSS, CCB_C_RETRY | CCB_C_SGE},
        {SIOP_FAULT_BUS, CCB_C_RETRY | CCB_C_DMA_FAULT},
    };
    snDelayAfterFault = 0;
    const UINT8 rd[10] = {0x28, 0, 0, 0, 0, 16, 0, 0, 8, 0};
    for (const Case& k : cases) {
        scan(2);
        ASSERT_EQ(snRescanDone(4), 0);
        ASSERT_EQ(c->pendingQFrozen, SN_RUNNING);
        Req a = make(2, CCB_CMD, rd, 10, 4096);
        hwSiopFaultInject(hwSiopFind(1, 0, 0), k.fault);
        run(a);
        EXPECT_EQ(a.ccb->done, k.done) << k.fault;
        EXPECT_EQ(a.ccb->status, 0xFF) << k.fault;
        EXPECT_EQ(a.ccb->result, CCB_RESULT_DONE) << k.fault;
        EXPECT_EQ(c->lunTable[2][0].issued.first, nullptr) << k.fault;
        EXPECT_EQ(c->freezeReason, SN_R_BUS_FAULT) << k.fault;
        for (int t = 0; t < 300 && c->pendingQFrozen != SN_RESCANNING; t++) ktest::step(1);
        EXPECT_EQ(c->pendingQFrozen, SN_RESCANNING) << k.fault;
        EXPECT_EQ(c->faultCount, 1u) << k.fault;  // the fault pass after the scan zeroed it
    }
    snDelayAfterFault = 10;
}

// A parity error while the message goes out is answered with INITIATOR
// DETECTED ERROR and the command goes on; each counts as a minor fault, and
// the 101st fails the channel.
TEST_F(SiopDriver, ParityErrorsAreMinorFaultsUntilThe101st) {
    running(2);
    const UINT8 rd[10] = {0x28, 0, 0, 0, 0, 16, 0, 0, 8, 0};
    c->minorFaults = 0;
    posted.clear();
    for (UINT32 k = 1; k <= 100; k++) {
        Req a = make(2, CCB_CMD, rd, 10, 4096);
        hwSiopFaultInject(hwSiopFind(1, 0, 0), SIOP_FAULT_PARITY);
        run(a);
        ASSERT_EQ(a.ccb->status, 0) << k;
        ASSERT_EQ(a.ccb->done, 0) << k;
        ASSERT_EQ(c->minorFaults, k);
        ASSERT_EQ(c->pendingQFrozen, SN_RUNNING) << k;
        amemfree(a.ccb->senseBuf);
        amemfree(a.ccb);
        amemfree(a.data);
        amemfree(a.cdb);
    }
    // Faults 1 to 9 post the bus event, the 10th says that the rest are
    // dropped, the 11th to the 100th post nothing.
    std::vector<std::string> want(9, "3/36");
    want.push_back("Repeated Minor Faults - Messages dropped");
    EXPECT_EQ(posted, want);
    posted.clear();
    Req a = make(2, CCB_CMD, rd, 10, 4096);
    hwSiopFaultInject(hwSiopFind(1, 0, 0), SIOP_FAULT_PARITY);
    run(a);  // failed back by the reset that follows
    ASSERT_FALSE(posted.empty());
    EXPECT_EQ(posted[0], "3/44");
    EXPECT_EQ(a.ccb->done, CCB_C_STATUS);  // it was on the bus: not sent again
    EXPECT_EQ(c->faultCount, 25u);
    EXPECT_EQ(c->pendingQFrozen, SN_RECOVERY);
    Req b = make(2, CCB_CMD, rd, 10, 4096);
    run(b);  // the failed channel fails new requests at once, not after its 600 quiet seconds
    EXPECT_EQ(b.ccb->done, CCB_C_RETRY);
    EXPECT_EQ(b.ccb->status, 0xFF);
}

// An odd count on a wide bus: the target pads the last word and says so
// with IGNORE WIDE RESIDUE; the pad byte is neither stored nor carried into
// the next command's data.
// A parity error in a data phase: the chip raises ATN, the target takes
// INITIATOR DETECTED ERROR and sends the data again; the request ends GOOD
// with every byte as written, and the fault counts as a minor one.
TEST_F(SiopDriver, ParityErrorInTheDataPhaseIsRetriedByTheTarget) {
    running(2);
    c->minorFaults = 0;
    const UINT8 wr[10] = {0x2A, 0, 0, 0, 0, 16, 0, 0, 8, 0};
    Req w = make(2, CCB_CMD, wr, 10, 4096);
    w.ccb->flags = CCB_F_DATA_OUT;
    for (int k = 0; k < 4096; k++) w.data[k] = (UINT8)(k * 13 + 5);
    run(w);
    ASSERT_EQ(w.ccb->status, 0);
    const UINT8 rd[10] = {0x28, 0, 0, 0, 0, 16, 0, 0, 8, 0};
    Req a = make(2, CCB_CMD, rd, 10, 4096);
    hwSiopFaultInjectAt(hwSiopFind(1, 0, 0), SIOP_FAULT_PARITY, HW_SCSI_DATA_IN);
    run(a);
    EXPECT_EQ(c->minorFaults, 1u);
    EXPECT_EQ(a.ccb->status, 0);
    EXPECT_EQ(a.ccb->done, 0);
    EXPECT_EQ(memcmp(a.data, w.data, 4096), 0);
    EXPECT_EQ(c->pendingQFrozen, SN_RUNNING);
}

// A message the program does not take (code 241) fails the request back
// for a retry, says so, and the target that still holds the bus gets ABORT
// TASK: the channel goes on with the next request.
TEST_F(SiopDriver, UnknownMessageFailsTheRequestAndFreesTheBus) {
    running(2);
    c->minorFaults = 0;
    posted.clear();
    const UINT8 rd[10] = {0x28, 0, 0, 0, 0, 16, 0, 0, 8, 0};
    Req a = make(2, CCB_CMD, rd, 10, 4096);
    hwScsiPortStrayMsg(ports[2], 0x0F);
    run(a);
    EXPECT_EQ(a.ccb->done, CCB_C_RETRY);
    EXPECT_EQ(a.ccb->status, 0xFF);
    EXPECT_EQ(c->minorFaults, 1u);
    ASSERT_GE(posted.size(), 2u);
    EXPECT_EQ(posted[0], "SCSIN: Chan 4 Bad Phase/Msg f1h");
    EXPECT_EQ(posted[1], "3/16");
    Req b = make(2, CCB_CMD, rd, 10, 4096);
    run(b);
    EXPECT_EQ(b.ccb->status, 0);
    EXPECT_EQ(b.ccb->done, 0);
    EXPECT_EQ(c->pendingQFrozen, SN_RUNNING);
}

TEST_F(SiopDriver, OddWideTransferEndsWithIgnoreWideResidue) {
    Req a;
    ASSERT_NO_FATAL_FAILURE(oddWideInquiry(&a));
    run(a);
    EXPECT_EQ(a.ccb->status, 0);
    EXPECT_EQ(a.ccb->done, CCB_C_IWR);
    EXPECT_EQ(a.ccb->residual, 0u);
    EXPECT_EQ(memcmp(a.data + 8, "BFTEST", 6), 0);
    EXPECT_EQ(a.data[35], 0xEE);  // the pad byte stays out
    const UINT8 tur[6] = {0, 0, 0, 0, 0, 0};
    Req t = make(1, CCB_CMD, tur, 6, 0);
    run(t);  // the unit attention: its sense is the next data in
    EXPECT_EQ(t.ccb->status, 2);
    EXPECT_EQ(t.ccb->senseBuf[0] & 0x7F, 0x70);
    EXPECT_EQ(t.ccb->senseBuf[2] & 0x0F, 6);
    Req rel = make(1, CCB_RELQ, tur, 6, 0);
    scsiNExecRequest(rel.ccb);
    Req b = make(1, CCB_CMD, kInquiry35, 6, 36);
    b.ccb->cdb[4] = 36;
    run(b);
    EXPECT_EQ(b.ccb->status, 0);
    EXPECT_EQ(b.ccb->done, 0);
    EXPECT_EQ(memcmp(b.data, a.data, 35), 0);  // from its first byte on
}

// TARGET RESET and LOGICAL UNIT RESET: the message goes out, and the
// target's disconnect completes the reset request; the LUN's issued
// requests go back to their owners only then, as until the target has the
// reset it may still come back and move their data.
TEST_F(SiopDriver, TargetAndLunResetRequestsEndWithTheTargetsDisconnect) {
    settings(2, HW_SCSI_NEG_ANSWER, TRUE);
    scan(2);
    ASSERT_EQ(snRescanDone(4), 0);
    const UINT8 rd[10] = {0x28, 0, 0, 0, 0, 16, 0, 0, 8, 0};
    for (int type : {CCB_LUN_RESET, CCB_TGT_RESET}) {
        hangReads(2, 0);
        Req v = make(2, CCB_CMD, rd, 10, 4096);
        ASSERT_EQ(scsiNExecRequest(v.ccb), 0);
        ktest::step(3);
        ASSERT_EQ(v.ccb->onIssued, 1) << type;  // held disconnected by the target
        Req r = make(2, type, rd, 10, 0);
        int before = doneCount;
        victimPort = ports[2];
        heldAtVictimDone = -1;
        v.ccb->callback = onVictimDone;
        ASSERT_EQ(scsiNExecRequest(r.ccb), 0);
        waitDone(2);
        EXPECT_EQ(heldAtVictimDone, 0) << type;  // handed back once the target let it go
        ASSERT_EQ(doneCount, before + 2) << type;
        EXPECT_EQ(v.ccb->done, CCB_C_STATUS) << type;
        EXPECT_EQ(v.ccb->status, 0xFF) << type;
        EXPECT_EQ(v.ccb->result, CCB_RESULT_DONE) << type;
        EXPECT_EQ(c->requestByTag[v.ccb->index], nullptr) << type;
        EXPECT_EQ(r.ccb->done, 0) << type;
        EXPECT_EQ(r.ccb->status, 0) << type;
        EXPECT_EQ(r.ccb->result, CCB_RESULT_DONE) << type;
        EXPECT_EQ(hwScsiPortPending(ports[2]), 0) << type;  // the unit let the read go
        EXPECT_EQ(c->pendingQFrozen, SN_RUNNING) << type;
        EXPECT_EQ(c->lunTable[2][0].issued.first, nullptr) << type;
        EXPECT_TRUE(c->lunTable[2][0].lunFlags & 0x01) << type;  // negotiated again next time
        hwLuFaultClear(units[2]);
        // The unit attentions (power on, the reset), then the channel goes on.
        int status = -1;
        for (int k = 0; k < 3 && status != 0; k++) {
            Req a = make(2, CCB_CMD, rd, 10, 4096);
            run(a);
            status = a.ccb->status;
            if (status == 2) {
                EXPECT_EQ(a.ccb->senseBuf[2] & 0x0F, 6) << type;
            }
            Req rel = make(2, CCB_RELQ, rd, 10, 0);
            scsiNExecRequest(rel.ccb);
        }
        EXPECT_EQ(status, 0) << type;
    }
}

int pauses;
void onPauseOrDone(CCB* r) {
    if (r->result == CCB_RESULT_PAUSED) pauses++;
    else doneCount++;
}

// Delayed data: the program stops once the data phase is over and the
// request's callback hears of it; the continuation finishes the command,
// or abandons it with an abort message.
TEST_F(SiopDriver, DelayedDataPausesAfterTheDataPhaseUntilContinued) {
    running(2);
    const UINT8 rd[10] = {0x28, 0, 0, 0, 0, 16, 0, 0, 8, 0};
    Req ref = make(2, CCB_CMD, rd, 10, 4096);
    run(ref);
    ASSERT_EQ(ref.ccb->status, 0);
    for (bool abandon : {false, true}) {
        Req a = make(2, CCB_CMD, rd, 10, 4096);
        a.ccb->flags |= CCB_F_DELAYED | (abandon ? CCB_F_ABANDON : 0);
        a.ccb->callback = onPauseOrDone;
        pauses = 0;
        int before = doneCount;
        EXPECT_EQ(snDelayedDataContinue(a.ccb), -1);  // not on the wire yet
        ASSERT_EQ(scsiNExecRequest(a.ccb), 0);
        for (int k = 0; k < 50 && !pauses; k++) ktest::step(1);
        ASSERT_EQ(pauses, 1) << abandon;
        EXPECT_EQ(doneCount, before) << abandon;
        EXPECT_EQ(a.ccb->residual, 0u) << abandon;
        EXPECT_EQ(memcmp(a.data, ref.data, 4096), 0) << abandon;
        EXPECT_EQ(snLeWord(c->currentIoTable), snBusAddr(a.ccb->ioTable)) << abandon;
        a.ccb->length = 0;  // nothing more to move
        EXPECT_EQ(snDelayedDataContinue(a.ccb), 0) << abandon;
        waitDone(1);
        ASSERT_EQ(doneCount, before + 1) << abandon;
        EXPECT_EQ(a.ccb->result, CCB_RESULT_DONE) << abandon;
        EXPECT_EQ(a.ccb->status, 0) << abandon;
        EXPECT_EQ(a.ccb->done, 0) << abandon;
        EXPECT_EQ(c->lunTable[2][0].issued.first, nullptr) << abandon;
        EXPECT_EQ(hwScsiPortPending(ports[2]), 0) << abandon;
    }
    Req b = make(2, CCB_CMD, rd, 10, 4096);
    run(b);  // the channel goes on
    EXPECT_EQ(b.ccb->status, 0);
}

// Delayed data out: the program stops at the data phase before a byte has
// moved, so the buffer may be filled while the target waits; what the unit
// keeps is what the buffer held at the continuation. Abandoned, the data
// phase ends with the abort message and the unit keeps its old blocks.
TEST_F(SiopDriver, DelayedDataOutStopsBeforeTheFirstByteMoves) {
    running(2);
    const UINT8 rd[10] = {0x28, 0, 0, 0, 0, 40, 0, 0, 8, 0};
    const UINT8 wr[10] = {0x2A, 0, 0, 0, 0, 40, 0, 0, 8, 0};
    for (bool abandon : {false, true}) {
        Req before = make(2, CCB_CMD, rd, 10, 4096);
        run(before);
        ASSERT_EQ(before.ccb->status, 0);
        Req a = make(2, CCB_CMD, wr, 10, 4096);
        a.ccb->flags = CCB_F_DATA_OUT | CCB_F_DELAYED | (abandon ? CCB_F_ABANDON : 0);
        a.ccb->callback = onPauseOrDone;
        memset(a.data, 0x11, 4096);  // not yet the data
        pauses = 0;
        int done = doneCount;
        ASSERT_EQ(scsiNExecRequest(a.ccb), 0);
        for (int k = 0; k < 50 && !pauses; k++) ktest::step(1);
        ASSERT_EQ(pauses, 1) << abandon;
        EXPECT_EQ(doneCount, done) << abandon;
        EXPECT_EQ(a.ccb->ioTable[IOT_XFLAGS] & 0x08, 0) << abandon;  // nothing moved
        ktest::step(5);  // the target waits in its data phase meanwhile
        EXPECT_EQ(pauses, 1) << abandon;
        for (int k = 0; k < 4096; k++) a.data[k] = (UINT8)(k * 13 + abandon + (k >> 9));
        EXPECT_EQ(snDelayedDataContinue(a.ccb), 0) << abandon;
        waitDone(1);
        ASSERT_EQ(doneCount, done + 1) << abandon;
        EXPECT_EQ(a.ccb->result, CCB_RESULT_DONE) << abandon;
        EXPECT_EQ(c->lunTable[2][0].issued.first, nullptr) << abandon;
        Req after = make(2, CCB_CMD, rd, 10, 4096);
        run(after);
        ASSERT_EQ(after.ccb->status, 0) << abandon;
        EXPECT_EQ(memcmp(after.data, abandon ? before.data : a.data, 4096), 0) << abandon;
        if (!abandon) {
            EXPECT_EQ(a.ccb->status, 0);
        }
    }
    Req b = make(2, CCB_CMD, rd, 10, 4096);
    run(b);  // the channel goes on
    EXPECT_EQ(b.ccb->status, 0);
}

// Delayed data of an odd count on a wide connection: the IGNORE WIDE
// RESIDUE after the data is taken before the stop (code 17), so the pad
// byte is accounted for when the pause is heard.
TEST_F(SiopDriver, DelayedDataStopTakesTheIgnoreWideResidueFirst) {
    Req a;
    ASSERT_NO_FATAL_FAILURE(oddWideInquiry(&a));
    a.ccb->flags |= CCB_F_DELAYED;
    a.ccb->callback = onPauseOrDone;
    pauses = 0;
    int before = doneCount;
    ASSERT_EQ(scsiNExecRequest(a.ccb), 0);
    for (int k = 0; k < 50 && !pauses; k++) ktest::step(1);
    ASSERT_EQ(pauses, 1);
    EXPECT_EQ(a.ccb->msgIn[0], 0x23);
    EXPECT_EQ(a.ccb->residual, 0u);
    EXPECT_EQ(memcmp(a.data + 8, "BFTEST", 6), 0);
    EXPECT_EQ(a.data[35], 0xEE);  // the pad byte stays out
    a.ccb->length = 0;
    EXPECT_EQ(snDelayedDataContinue(a.ccb), 0);
    waitDone(1);
    ASSERT_EQ(doneCount, before + 1);
    EXPECT_EQ(a.ccb->status, 0);
    EXPECT_EQ(hwScsiPortPending(ports[1]), 0);
}

// Discovery runs only for a known edition: any other is refused before a
// chip is touched.
TEST_F(SiopDriver, DiscoveryRefusesAnUnknownEdition) {
    int saved = firmwareMode;
    for (int mode : {-1, 1, 14}) {
        firmwareMode = mode;
        EXPECT_EQ(-8, scsiInit()) << mode;
    }
    firmwareMode = saved;
}

}  // namespace

// The shows an operator can call with a 0 argument answer -1 with EINVAL
// instead of taking the shell down.
TEST(SiopShows, ANullArgumentIsRefused) {
    struct Row {
        const char* what;
        int (*call)();
    } rows[] = {
        {"scsiNShow", [] { return scsiNShow(nullptr); }},
        {"scsiNShowStats", [] { return scsiNShowStats(nullptr, 0); }},
        {"showCmd", [] { return showCmd(nullptr); }},
        {"scsiShowCmd", [] { return scsiShowCmd(0, nullptr); }},
        {"showEvents", [] { return showEvents(nullptr); }},
        {"tar875Show", [] { return tar875Show(nullptr); }},
        {"tar875ShowCtrl", [] { return tar875ShowCtrl(nullptr); }},
        {"scsintTapeShow", [] { return scsintTapeShow(nullptr); }},
    };
    for (const Row& r : rows) {
        errno = 0;
        EXPECT_EQ(r.call(), -1) << r.what;
        EXPECT_EQ(errno, EINVAL) << r.what;
    }
    // The board EEPROM's commands take a register base: 0 is no chip, and
    // its pins would be low memory.
    EXPECT_EQ(scsiShowVpd(0), -3);
    EXPECT_EQ(scsiSetVpd(0, "N", nullptr, nullptr, nullptr), -1);
    EXPECT_EQ(nvscInit(0), nullptr);
}

// The register dump leaves what reading would clear: a SIGP the program
// has not taken yet is still there after it.
TEST_F(SiopDriver, RegisterDumpLeavesAPendingSignal) {
    ASSERT_EQ(s896Stop(4), 0);  // the program stopped: nothing takes the signal
    int key = intLock();
    snWr8(c, 0x14, 0x20);  // ISTAT SIGP
    testing::internal::CaptureStdout();
    EXPECT_EQ(scsiShowChip(4), 0);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(snRd8(c, 0x14) & 0x20);
    intUnlock(key);
    EXPECT_NE(out.find("Ctest2   = --"), std::string::npos) << out;
    EXPECT_NE(out.find("Scntl0   = 0x"), std::string::npos);
    EXPECT_EQ(scsiShowChip(9), -1);
}

// A bus address the driver made goes back to the processor address it
// came from, wherever the memory lies.
TEST(SiopBusAddress, HostAddressUndoesTheBusAddress) {
    for (UINT32 a : {0x00100000u, 0x01FFFFF0u, 0x18000040u, 0x88000000u}) {
        const void* p = reinterpret_cast<const void*>((uintptr_t)a);
        EXPECT_EQ((UINT32)(uintptr_t)snHostAddr(snBusAddr(p)), a) << std::hex << a;
    }
    EXPECT_EQ(snBusAddr(reinterpret_cast<const void*>((uintptr_t)0x00100000u)), 0x08100000u);
}

// Register set-up gives the function its latency timer and a cache line
// of 8 words.
TEST_F(SiopDriver, RegisterSetUpWritesLatencyAndCacheLine) {
    HwPciFunc* f = hwSiopPci(hwSiopFind(1, 0, 0));
    EXPECT_EQ(hwPciCfgGet(f, 0x0C, 1), 8u);
    EXPECT_EQ(hwPciCfgGet(f, 0x0D, 1), 250u);
}

// A chip fault with a request on the bus logs the register dump with the
// request's I/O table and the program words before DSP.
TEST_F(SiopDriver, ChipFaultLogsTheRegisterDump) {
    int fd = pf_open("/nvfs/fault.log", O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(logInit(fd, 50), OK);
    running(2);
    snDelayAfterFault = 0;
    const UINT8 rd[10] = {0x28, 0, 0, 0, 0, 16, 0, 0, 8, 0};
    Req a = make(2, CCB_CMD, rd, 10, 4096);
    hwSiopFaultInject(hwSiopFind(1, 0, 0), SIOP_FAULT_BUS);
    run(a);
    ktest::step(5);
    // A BUSY answer is logged with the device's address, formatted by the
    // log task long after the handler's frame is gone.
    for (int k = 0; k < 300 && c->pendingQFrozen != SN_RESCANNING; k++) ktest::step(1);
    running(2);
    readFault(2, HW_LU_FAULT_STATUS, 1, 0x08);
    Req b = make(2, CCB_CMD, rd, 10, 4096);
    run(b);
    EXPECT_EQ(b.ccb->status, 0x08);
    ktest::step(5);
    snDelayAfterFault = 10;
    const std::string out = ktest::slurp(dir + "/fault.log");
    for (const char* line : {"SCSI DSTAT ", "DSA: SXFER ", "   : Exchange Flags ", "   : sendMsg ", "   : extRecvMsg ",
                             "   : data ", "DSP ", "SCSI 4  2 0 dstat ",
                             "BUSY STATUS returned by device\n                        tid 2 lun 0\n"})
        EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;
}

// The time-out task's recovery passes: the first two bus-fault passes wait
// twice the fault delay, later ones 30 s; the 25th fails the channel with
// event 44 and its fault LED; 600 quiet seconds later the faults are
// forgotten and recovery starts again.
TEST_F(SiopDriver, RecoveryPassesWaitCountAndForget) {
    const int rate = sysClkRateGet();
    ASSERT_EQ(snRescanDone(4), 0);
    c->faultCount = 0;
    for (int secs : {20, 20, 30}) {
        int key = intLock();
        c->pendingQFrozen = SN_RECOVERY;
        c->freezeReason = SN_R_BUS_FAULT;
        intUnlock(key);
        int ticks = 0;
        while (c->pendingQFrozen != SN_RESCANNING && ticks < 40 * rate) ktest::step(1), ticks++;
        EXPECT_GE(ticks, secs * rate) << secs;
        EXPECT_LE(ticks, (secs + 1) * rate + 2) << secs;
        ASSERT_EQ(snRescanDone(4), 0);
    }
    EXPECT_EQ(c->faultCount, 3u);
    // The rest pass by pass, the task held.
    int task = taskNameToId("usnTO4");
    ASSERT_NE(task, -1);
    ASSERT_EQ(taskSuspend(task), OK);
    snDelayAfterFault = 0;
    c->faultCount = 24;
    c->pendingQFrozen = SN_RECOVERY;
    c->freezeReason = SN_R_BUS_FAULT;
    posted.clear();
    snTimeoutPass(c);
    EXPECT_EQ(c->faultCount, 25u);
    EXPECT_EQ(c->pendingQFrozen, SN_RECOVERY);  // failed: no rescan
    EXPECT_NE(std::find(posted.begin(), posted.end(), "3/44"), posted.end());
    EXPECT_TRUE(scsiLedState[4] & 2);
    for (int k = 0; k < 599; k++) snTimeoutPass(c);
    EXPECT_EQ(c->faultCount, 25u);
    EXPECT_EQ(c->pendingQFrozen, SN_RECOVERY);
    snTimeoutPass(c);  // the 600th quiet second
    EXPECT_EQ(c->faultCount, 0u);
    snTimeoutPass(c);  // recovery from the recorded reason again
    EXPECT_EQ(c->faultCount, 1u);
    EXPECT_EQ(c->pendingQFrozen, SN_RESCANNING);
    snDelayAfterFault = 10;
    taskResume(task);
}

// An operator's restart: a running channel is left alone unless forced;
// forced, or in recovery, it is reset with the administrative reason.
TEST_F(SiopDriver, RestartChannelByForceAndState) {
    ASSERT_EQ(snRescanDone(4), 0);
    ASSERT_EQ(c->pendingQFrozen, SN_RUNNING);
    EXPECT_EQ(snRestartChannel(4, 0, 0), 0);
    EXPECT_EQ(c->pendingQFrozen, SN_RUNNING);
    c->faultCount = 3;
    EXPECT_EQ(snRestartChannel(4, 1, 0), 1);
    EXPECT_EQ(c->pendingQFrozen, SN_RECOVERY);
    EXPECT_EQ(c->freezeReason, SN_R_ADMIN);
    EXPECT_EQ(c->faultCount, 3u);
    EXPECT_EQ(snRestartChannel(4, 0, 1), 2);  // already in recovery
    EXPECT_EQ(c->faultCount, 0u);
    EXPECT_EQ(snRestartChannel(9, 1, 0), -1);
    EXPECT_EQ(errno, ENODEV);
}

// A target asking for MESSAGE OUT once the negotiation left nothing to
// send: the program's move of the empty entry is an illegal instruction,
// which the driver answers with ABORT to that target alone. Another
// target's disconnected command is not reset, the aborted one ends by its
// time-out, and the channel goes on.
TEST_F(SiopDriver, EmptyMessageOutIsAnsweredWithAbortNotABusReset) {
    int fd = pf_open("/nvfs/iid.log", O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(logInit(fd, 50), OK);
    Req held = heldRead(1, 100);

    settings(2, HW_SCSI_NEG_ANSWER, FALSE);  // id 2's first request negotiates
    hwScsiPortStrayMsgOut(ports[2]);
    posted.clear();
    Req a = make(2, CCB_SCAN, inquiry, 6, 36);
    int before = doneCount;
    ASSERT_EQ(scsiNExecRequest(a.ccb), 0);
    waitDone(1, 15 * sysClkRateGet());
    ASSERT_EQ(doneCount, before + 1);
    EXPECT_EQ(a.ccb->done, CCB_C_TIMEOUT);
    EXPECT_EQ(a.ccb->status, 0xFF);
    EXPECT_EQ(hwScsiPortPending(ports[2]), 0);  // the target took the ABORT
    EXPECT_EQ(hwScsiPortPending(ports[1]), 1);  // and nobody else lost anything
    EXPECT_EQ(held.ccb->result, 0u);
    EXPECT_EQ(c->pendingQFrozen, SN_RUNNING);
    for (const std::string& e : posted) {
        EXPECT_NE(e, "3/28");
        EXPECT_NE(e, "3/16");
    }
    Req b = make(2, CCB_SCAN, inquiry, 6, 36);
    run(b);
    EXPECT_EQ(b.ccb->status, 0);
    EXPECT_EQ(memcmp(b.data + 8, "BFTEST", 6), 0);
    ktest::step(5);
    const std::string out = ktest::slurp(dir + "/iid.log");
    EXPECT_NE(out.find("B_IID: Bad MSG OUT Req"), std::string::npos) << out;
    EXPECT_EQ(out.find("SCSI DSTAT "), std::string::npos) << out;
}

// Without memory for the controller's event messages creation fails with
// ENOMEM before the chip's interrupt is connected to a record it frees,
// and works again once memory is back.
TEST_F(SiopDriver, CreationWithoutMemoryLeavesNoInterruptConnected) {
    UINT32 word = 1u << 16 | 1u << 8;  // bus 1, device 0, function 1
    UINT32 regs = c->regs;
    int connects = intConnects;
    refusedSize = sizeof(CsEventMessage);
    errno = 0;
    SiopCtrl* none = scsi896CtrlCreate(regs, &word, 5, 7, 4, 31, 1, 0);
    int err = errno;
    refusedSize = 0;
    EXPECT_EQ(none, nullptr);
    EXPECT_EQ(err, ENOMEM);
    EXPECT_EQ(intConnects, connects);
    EXPECT_EQ(snSiopList[5], nullptr);
    SiopCtrl* made = scsi896CtrlCreate(regs, &word, 5, 7, 4, 31, 1, 0);
    ASSERT_NE(made, nullptr);
    EXPECT_EQ(intConnects, connects + 1);
    EXPECT_EQ(snSiopList[5], made);
}
