// The tape fast paths and the accelerated transfers on an emulated drive on
// the SIOP's bus: reads and writes the fast path takes at interrupt level,
// early status with the deferred error on the next command, filemarks,
// early warning and spacing, the accelerated fixed-block read and the
// piecewise write, and how each ends when something fails.
#include <algorithm>
#include <cstdarg>
#include <deque>
#include <vector>

#include "core/lbuf.h"
#include "pf/intr.h"
#include "routing/bnxcc.h"
#include "routing/cdblog.h"
#include "routing/fixture.h"
#include "routing/maplib.h"
#include "scsi/scsintTape.h"
#include "scsi/scsintTapeFast.h"
#include "scsint/fixture.h"

// Starts of requests on the SIOP that a test makes fail, and the texts the
// firmware logs.
int failStarts;
std::vector<std::string> logged;
extern "C" int __real_processCmdFast(CCB* c);
extern "C" int __wrap_processCmdFast(CCB* c) {
    if (failStarts > 0) return failStarts--, -1;
    return __real_processCmdFast(c);
}
extern "C" int __real_csLogMsg(UINT32 producer, const char* format, ...);
extern "C" int __wrap_csLogMsg(UINT32 producer, const char* format, ...) {
    char text[256];
    va_list ap;
    va_start(ap, format);
    vsnprintf(text, sizeof text, format, ap);
    va_end(ap);
    logged.emplace_back(text);
    return __real_csLogMsg(producer, "%s", text);
}

namespace {

constexpr int kTapeId = 2;

struct HostStep {
    UINT32 flags;
    int length;
    UINT32 offset;
    int status;
    bool atInterrupt;
};

// The host side: records the steps it is given, serves data from hostData,
// keeps what it is sent in hostSeen by offset, and completes fast steps at
// once or, when told, later (as an interrupt of its own would).
struct TestHost {
    IDEV idev{};
    std::vector<HostStep> steps;
    std::vector<UINT8> hostData, hostSeen;
    std::deque<XACT*> later;
    bool deferCompletions = false;
    bool fetchAtEnd = false;  // deferred fetches fill the buffer only when they complete
    int failFetches = 0;      // host data fetches that fail
    int srrAfter = -1;        // the hand-off at this offset asks for the data again from srrFrom
    UINT32 srrFrom = 0;
    bool askRetransmit = false;  // failed status steps ask for a retransmission
    int failStep = -1;           // the fast step of this number breaks off on the link
    UINT16 failCode = 0;         // with this port completion status
    INT32 retries = 0;           // a command's retry count as it arrives
    int dones = 0;

    void record(XACT* x) {
        steps.push_back({x->flags, x->length, x->offset, (x->flags & XACT_SEND_STATUS_TO_HOST) ? x->status : -1,
                         intContext() == TRUE});
        if ((x->flags & XACT_SEND_DATA_TO_HOST) && x->length > 0) {
            if (hostSeen.size() < x->offset + (size_t)x->length) hostSeen.resize(x->offset + (size_t)x->length);
            memcpy(hostSeen.data() + x->offset, x->buffer, (size_t)x->length);
        }
    }
    int fetch(XACT* x) {
        if (failFetches > 0) return failFetches--, -1;
        size_t n = std::min<size_t>((size_t)x->length, hostData.size() - std::min(hostData.size(), (size_t)x->offset));
        if (n > 0) memcpy(x->buffer, hostData.data() + x->offset, n);
        x->residual = x->length - (int)n;
        return 0;
    }
    // A status step ends the command in the host side unless the firmware
    // asked to end it itself.
    void complete(XACT* x) {
        if (fetchAtEnd && (x->flags & XACT_GET_DATA_FROM_HOST)) x->status = fetch(x) == 0 ? 0 : 2;
        if ((x->flags & XACT_SEND_DATA_TO_HOST) && (int)x->offset == srrAfter) {
            srrAfter = -1;
            x->sno->fcWords[1] = srrFrom;
            x->sno->flags |= SNO_FLAG_TAPE_SRR;
        }
        if ((int)steps.size() - 1 == failStep) {
            // As the Fibre Channel port reports a broken-off transfer: the
            // step's status 2 and, for a transport error, its own sense.
            failStep = -1;
            x->status = 2;
            x->fcCompletion = failCode;
            if (failCode == 4 && x->senseBuf != nullptr) {
                memset(x->senseBuf, 0, 18);
                x->senseBuf[0] = 0x70, x->senseBuf[2] = 0x0B, x->senseBuf[7] = 10, x->senseBuf[12] = 0x1B;
            }
        }
        bool status = x->flags & XACT_SEND_STATUS_TO_HOST;
        bool ownEnd = status && !(x->flags & XACT_DELAY_COMPLETION);
        if (x->flags & XACT_DELAY_COMPLETION) x->flags |= XACT_DELAY_COMPLETION_DONE;
        reinterpret_cast<void (*)(XACT*)>(x->completion)(x);
        if (ownEnd) dones++;
    }
    // Completes the steps waiting now (not those they lead to).
    void runLater() {
        for (size_t n = later.size(); n > 0 && !later.empty(); n--) {
            XACT* x = later.front();
            later.pop_front();
            int key = intLock();
            complete(x);
            intUnlock(key);
        }
    }
};
TestHost* host;

int fastEntry(XACT* x) {
    host->record(x);
    bool late = host->deferCompletions && host->fetchAtEnd;
    if ((x->flags & XACT_GET_DATA_FROM_HOST) && !late) x->status = host->fetch(x) == 0 ? 0 : 2;
    if (host->deferCompletions) {
        host->later.push_back(x);
    } else {
        host->complete(x);
    }
    return 0;
}
int entry(XACT* x) {
    host->record(x);
    if (x->flags & XACT_GET_DATA_FROM_HOST) return host->fetch(x) == 0 ? 0 : 2;
    if ((x->flags & XACT_SEND_STATUS_TO_HOST) && x->status == 0 && host->askRetransmit) {
        x->sno->flags |= SNO_FLAG_TAPE_SRR;
        return 2;
    }
    return 0;
}
int done(SNO*) { return ++host->dones, 0; }

class TapeFast : public ScsintTest {
protected:
    void SetUp() override {
        ScsintTest::SetUp();
        ASSERT_EQ(vcmInit(), 0);
        mapInit();
        lbufPoolInit(0);
        HwLuConfig cfg;
        memset(&cfg, 0, sizeof cfg);
        cfg.kind = HW_LU_TAPE;
        snprintf(cfg.id.vendor, sizeof cfg.id.vendor, "KOR");
        snprintf(cfg.id.product, sizeof cfg.id.product, "07Q41E");
        snprintf(cfg.id.serial, sizeof cfg.id.serial, "TAPE0001");
        cfg.id.type = HW_LU_TYPE_TAPE;
        cfg.id.removable = 1;
        cfg.id.ansi = 3;
        cfg.id.cmdque = 1;
        cfg.id.wbus16 = 1;
        cfg.id.sync = 1;
        cfg.loaded = 1;
        cfg.blockSize = 0;
        cfg.blocks = 2048;  // 1 MiB of medium, early warning 64 KiB before its end
        lu = hwLuCreate(hwSiopBusName(siop), kTapeId, 0, &cfg, "");
        ASSERT_NE(lu, nullptr);
        ports[kTapeId] = hwScsiPortCreate(hwSiopBus(siop), kTapeId, hwSiopBusName(siop));
        channel();
        ktest::stepped([] { scsiStartController(kChan); }, 6000);
        for (int k = 0; k < 600 && ch->scanCount > 0; k++) ktest::step(1);
        tdev = static_cast<TDEV*>(mapFindScsiDev(kChan, kTapeId, 0));
        ASSERT_NE(tdev, nullptr);
        ASSERT_EQ(tdev->ops.fastParse, scsintTapeFastParse);
        ASSERT_TRUE(tdev->t_info & TAPE_INFO_ACCEL);
        target = hwLuTargetFind(hwSiopBusName(siop), kTapeId);
        // The power-on unit attentions of the router's id and the test's own.
        UINT8 tur[6] = {0, 0, 0, 0, 0, 0}, sense[18];
        for (int id = 0; id < 16; id++) hwLuRun(target, 0, (UINT64)id, tur, 6, nullptr, 0, sense, nullptr);
        host = &th;
        th.idev.ops.fastEntry = reinterpret_cast<FUNCPTR>(fastEntry);
        th.idev.ops.entry = entry;
        th.idev.ops.done = done;
        itl = static_cast<ITL*>(amemcalloc(1, sizeof(ITL), AMEM_IO));
        vcmInitITL(itl, tdev, &th.idev);
        itl->flags &= ~(ITL_FLAG_UA_PENDING | ITL_FLAG_SLOW_ONLY);
        scsintAllowEarlyStatus = 1;
        logged.clear();
        failStarts = 0;
    }
    void TearDown() override {
        host = nullptr;
        ScsintTest::TearDown();
    }
    // A command straight to the drive from the test's own initiator id.
    int drive(std::initializer_list<UINT8> cdb, void* data = nullptr, UINT32 n = 0, UINT8* sense = nullptr) {
        UINT8 s[18];
        return hwLuRun(target, 0, 3, cdb.begin(), (int)cdb.size(), data, n, sense ? sense : s, nullptr);
    }
    void fixedMode(UINT32 blockLength) {
        UINT8 list[12] = {0, 0, 0x10, 8, 0, 0, 0, 0, 0, (UINT8)(blockLength >> 16), (UINT8)(blockLength >> 8),
                          (UINT8)blockLength};
        ASSERT_EQ(drive({0x15, 0x10, 0, 0, 12, 0}, list, 12), 0);
        tdev->blockSize = blockLength;
    }
    // A drive that reports its write errors with the WRITE itself.
    void unbuffered() {
        UINT8 list[12] = {0, 0, 0x00, 8, 0, 0, 0, 0, 0, 0, 0, 0};
        ASSERT_EQ(drive({0x15, 0x10, 0, 0, 12, 0}, list, 12), 0);
    }
    SNO* command(std::initializer_list<UINT8> cdb, int hostLen = 0) {
        SNO* sno = vcmAllocSno();
        sno->itl = itl;
        sno->tag = ++tag;
        sno->taskAttr = SNO_TASK_SIMPLE;
        sno->reqType = SCSIREQ_CMD;
        sno->cdb = static_cast<UINT8*>(amemcalloc(1, 16, AMEM_IO));
        memcpy(sno->cdb, cdb.begin(), cdb.size());
        sno->cdbLen = (UINT8)cdb.size();
        sno->hostLen = hostLen;
        sno->xact.retryCount = th.retries;
        return sno;
    }
    // The fast path's answer with the lock held, as the host side calls it.
    int fast(SNO* sno) {
        int key = intLock();
        int r = scsintTapeFastParse(sno);
        intUnlock(key);
        return r;
    }
    // Steps the clock until the command has ended through the host side.
    void settle(int dones) {
        for (int k = 0; k < 400 && th.dones < dones; k++) ktest::step(1);
        ktest::step(2);
    }
    int parse(SNO* sno) {
        int r = -9;
        ktest::stepped([&] { r = scsintTapeParse(sno); }, 8000);
        return r;
    }
    std::vector<UINT8> pattern(size_t n, int seed) {
        std::vector<UINT8> v(n);
        for (size_t k = 0; k < n; k++) v[k] = (UINT8)(k * 7 + seed + (k >> 8));
        return v;
    }
    int lastStatus() const {
        for (auto it = th.steps.rbegin(); it != th.steps.rend(); ++it)
            if (it->status >= 0) return it->status;
        return -1;
    }
    int drivesWrites() {
        int n = 0;
        for (int k = 0; k < hwLuTraceCount(lu); k++) {
            HwLuTraceEntry e;
            hwLuTraceGet(lu, k, &e);
            n += e.cdb[0] == 0x0A;
        }
        return n;
    }
    bool all(bool (*f)(const HostStep&)) const {
        for (const HostStep& s : th.steps)
            if (!f(s)) return false;
        return true;
    }
    std::string senseOf() const { return rt::senseOf(itl); }
    bool noted(const char* text) const {
        const CLE* cle = static_cast<const CLE*>(tdev->CLE);
        for (const CleRecord& r : cle->records)
            if (r.time != 0 && r.kind == CLE_NOTE && strcmp(reinterpret_cast<const char*>(r.payload), text) == 0)
                return true;
        return false;
    }
    void backHome() {
        EXPECT_EQ(freeCount(), SCT_CCBS);
        EXPECT_EQ(lstCount(&itl->activeList), 0);
    }

    HwLu* lu = nullptr;
    HwLuTarget* target = nullptr;
    TDEV* tdev = nullptr;
    ITL* itl = nullptr;
    TestHost th;
    UINT32 tag = 0;
};

// Variable-length records written and read back on the fast path, at every
// size class: one part below 32 KiB, two parts above, three quarters first
// above 256 KiB.
TEST_F(TapeFast, VariableRecordsWriteAndReadBackAtInterruptLevel) {
    const int sizes[] = {1, 4096, 40000, 300000};
    std::vector<std::vector<UINT8>> records;
    int ends = 0;
    for (int n : sizes) {
        th.steps.clear();
        th.hostData = pattern((size_t)n, n);
        records.push_back(th.hostData);
        SNO* w = command({0x0A, 0, (UINT8)(n >> 16), (UINT8)(n >> 8), (UINT8)n, 0}, n);
        ASSERT_EQ(fast(w), 0) << n;
        settle(++ends);
        ASSERT_EQ(th.dones, ends) << n;
        ASSERT_GE(th.steps.size(), 2u);
        EXPECT_EQ(th.steps[0].flags, XACT_GET_DATA_FROM_HOST) << n;
        EXPECT_EQ(lastStatus(), 0) << n << " " << senseOf();
        vcmFreeSno(w);
    }
    EXPECT_EQ(drive({0x01, 0, 0, 0, 0, 0}), 0);
    UINT32 readsBefore = fastReads;
    for (size_t k = 0; k < records.size(); k++) {
        int n = sizes[k];
        th.steps.clear();
        th.hostSeen.clear();
        SNO* r = command({0x08, 0, (UINT8)(n >> 16), (UINT8)(n >> 8), (UINT8)n, 0}, n);
        ASSERT_EQ(fast(r), 0) << n;
        settle(++ends);
        ASSERT_EQ(th.dones, ends) << n;
        EXPECT_EQ(th.hostSeen, records[k]) << n;
        EXPECT_EQ(lastStatus(), 0) << n;
        EXPECT_TRUE(all([](const HostStep& s) { return s.atInterrupt; })) << n;
        // Half first, or three quarters above 256 KiB, in whole 8 KiB.
        int first = n < 32768 ? n : n == 40000 ? 16384 : 221184;
        EXPECT_EQ(th.steps[0].length, first) << n;
        vcmFreeSno(r);
    }
    EXPECT_EQ(fastReads - readsBefore, 4u);
    backHome();
}

// What the fast path leaves to the slow path.
TEST_F(TapeFast, WhatTheFastPathRefuses) {
    struct Case {
        std::initializer_list<UINT8> cdb;
        UINT32 itlFlags, tdevFlags;
        const char* why;
    };
    const Case cases[] = {
        {{0x08, 1, 0, 0, 4, 0}, 0, 0, "fixed read"},
        {{0x08, 0, 0, 0, 0, 0}, 0, 0, "empty read"},
        {{0x08, 0, 0x20, 0, 1, 0}, 0, 0, "read above 2 MiB"},
        {{0x0A, 1, 0, 0, 4, 0}, 0, 0, "several fixed blocks without the multi-block row"},
        {{0x0A, 0, 0, 0x10, 0, 0}, ITL_FLAG_TAPE_DEFERRED, 0, "deferred error waiting"},
        {{0x0A, 0, 0, 0x10, 0, 0}, ITL_FLAG_UA_PENDING, 0, "unit attention waiting"},
        {{0x0A, 0, 0, 0x10, 0, 0}, 0, TAPE_INFO_EOM, "end of medium seen"},
        {{0x10, 0, 0, 0, 1, 0}, 0, 0, "other opcodes"},
    };
    fixedMode(512);
    for (const Case& c : cases) {
        itl->flags |= c.itlFlags;
        tdev->t_info |= c.tdevFlags;
        SNO* sno = command(c.cdb, 4096);
        EXPECT_EQ(fast(sno), -1) << c.why;
        vcmFreeSno(sno);
        itl->flags &= ~c.itlFlags;
        tdev->t_info &= ~c.tdevFlags;
    }
    scsintAllowAcceleration = 0;
    SNO* sno = command({0x0A, 0, 0, 0x10, 0, 0}, 4096);
    EXPECT_EQ(fast(sno), -1) << "acceleration off";
    scsintAllowAcceleration = 1;
    vcmFreeSno(sno);
    backHome();
    EXPECT_TRUE(th.steps.empty());
}

// Fixed blocks on the fast path (a drive whose row allows several per
// WRITE), and a count of blocks whose bytes do not fit 32 bits: neither the
// fast nor the plain path takes it for the few bytes it would wrap to.
TEST_F(TapeFast, FixedBlocksAndCountsThatOverflow) {
    fixedMode(512);
    tdev->t_info |= TAPE_INFO_MULTI_BLOCK;
    th.hostData = pattern(8 * 512, 3);
    SNO* w = command({0x0A, 1, 0, 0, 8, 0}, 8 * 512);
    ASSERT_EQ(fast(w), 0);
    settle(1);
    EXPECT_EQ(lastStatus(), 0);
    EXPECT_EQ(w->xferLen, 4096);
    std::vector<UINT8> back(4096);
    EXPECT_EQ(drive({0x01, 0, 0, 0, 0, 0}), 0);
    EXPECT_EQ(drive({0x08, 1, 0, 0, 8, 0}, back.data(), 4096), 0);
    EXPECT_EQ(back, th.hostData);

    // 0x800001 blocks of 512 bytes wrap to 512 bytes in 32 bits.
    SNO* big = command({0x0A, 1, 0x80, 0x00, 0x01, 0}, 512);
    EXPECT_EQ(fast(big), -1);
    int writes = drivesWrites();
    th.steps.clear();
    tdev->t_info &= ~TAPE_INFO_ACCEL;  // the plain path
    EXPECT_EQ(parse(big), 2);
    EXPECT_EQ(senseOf(), "5 24/00");
    EXPECT_EQ(drivesWrites(), writes);
    backHome();
}

// Early status: the host hears GOOD when the data have gone, before the
// drive's status; a medium error the drive reports then comes back as a
// deferred error (71h) on the nexus's next command, once.
TEST_F(TapeFast, ADriveErrorAfterEarlyStatusIsDeferredToTheNextCommand) {
    unbuffered();
    HwLuFault f{};
    f.kind = HW_LU_FAULT_MEDIUM;
    f.opcode = -1;
    f.lba = 0;  // the first record
    hwLuFaultSet(lu, &f);
    th.hostData = pattern(2048, 9);
    SNO* w = command({0x0A, 0, 0, 0x08, 0x00, 0}, 2048);
    ASSERT_EQ(fast(w), 0);
    settle(1);
    ASSERT_EQ(th.dones, 1);
    EXPECT_EQ(lastStatus(), 0);  // GOOD went before the drive failed it
    EXPECT_TRUE(itl->flags & ITL_FLAG_TAPE_DEFERRED);
    EXPECT_EQ(itl->sense[0] & 0x7F, 0x71);
    EXPECT_EQ(itl->sense[2] & 0x0F, 3);
    hwLuFaultClear(lu);

    SNO* next = command({0x0A, 0, 0, 0x08, 0x00, 0}, 2048);
    EXPECT_EQ(fast(next), -1);  // the fast path leaves it to the parse
    th.steps.clear();
    EXPECT_EQ(parse(command({0x00, 0, 0, 0, 0, 0})), 2);
    EXPECT_EQ(lastStatus(), 2);
    th.steps.clear();
    EXPECT_EQ(parse(command({0x00, 0, 0, 0, 0, 0})), 0);
    backHome();

    // Without early status the host receives the drive's own status.
    scsintAllowEarlyStatus = 0;
    hwLuFaultSet(lu, &f);
    drive({0x01, 0, 0, 0, 0, 0});
    th.steps.clear();
    SNO* w2 = command({0x0A, 0, 0, 0x08, 0x00, 0}, 2048);
    ASSERT_EQ(fast(w2), 0);
    settle(2);
    EXPECT_EQ(lastStatus(), 2);
    EXPECT_EQ(itl->sense[0] & 0x7F, 0x70);
    EXPECT_FALSE(itl->flags & ITL_FLAG_TAPE_DEFERRED);
    backHome();
}

// The status step may still be running when the WRITE ends, or may end
// after it: the command is finished once, by the later of the two.
TEST_F(TapeFast, TheLaterOfStatusAndWriteFinishesTheCommand) {
    th.deferCompletions = true;
    th.hostData = pattern(1000, 1);
    SNO* w = command({0x0A, 0, 0, 0x03, 0xE8, 0}, 1000);
    ASSERT_EQ(fast(w), 0);
    th.runLater();  // the data are in: the WRITE starts
    for (int k = 0; k < 100 && th.later.empty(); k++) ktest::step(1);
    ASSERT_EQ(th.later.size(), 1u);  // the early GOOD waits in the host side
    ktest::step(20);                 // the drive ends meanwhile
    EXPECT_EQ(th.dones, 0);
    th.runLater();
    EXPECT_EQ(th.dones, 1);
    EXPECT_EQ(lastStatus(), 0);
    backHome();
}

// The WRITE goes to the drive while the host's data are still coming: the
// drive waits in its data phase until they are in, and the record on the
// tape is the host's. Data that fail meanwhile end the drive's data phase
// with an abort message, nothing is written, and the host gets ABORTED
// COMMAND with DATA PHASE ERROR.
TEST_F(TapeFast, TheWriteGoesOutWhileTheHostDataAreStillComing) {
    th.deferCompletions = true;
    th.fetchAtEnd = true;
    for (bool fail : {false, true}) {
        drive({0x01, 0, 0, 0, 0, 0});
        th.steps.clear();
        th.hostData = pattern(6000, fail ? 3 : 5);
        th.failFetches = fail ? 1 : 0;
        int dones = th.dones;
        SNO* w = command({0x0A, 0, 0, 0x17, 0x70, 0}, 6000);
        ASSERT_EQ(fast(w), 0) << fail;
        for (int k = 0; k < 100 && !(w->flags & SNO_FLAG_DATA_OUT_REQ); k++) ktest::step(1);
        EXPECT_TRUE(w->flags & SNO_FLAG_DATA_OUT_REQ) << fail;  // the drive waits for the data
        EXPECT_FALSE(w->flags & SNO_FLAG_DATA_IN_DONE) << fail;
        ASSERT_EQ(th.later.size(), 1u) << fail;  // the data step still runs
        ktest::step(5);
        th.runLater();  // the data are in (or failed): the data phase goes on
        for (int k = 0; k < 100 && th.dones == dones; k++) {
            ktest::step(1);
            th.runLater();
        }
        ASSERT_EQ(th.dones, dones + 1) << fail;
        EXPECT_EQ(lastStatus(), fail ? 2 : 0) << fail;
        if (fail) {
            EXPECT_EQ(senseOf(), "b 4b/00");
        }
        settle(dones + 1);
        backHome();
        vcmFreeSno(w);
        int writeStatus = -2;  // how the drive saw the WRITE
        for (int k = 0; k < hwLuTraceCount(lu); k++) {
            HwLuTraceEntry e;
            hwLuTraceGet(lu, k, &e);
            if (e.cdb[0] == 0x0A) writeStatus = e.status;
        }
        EXPECT_EQ(writeStatus, fail ? -1 : 0) << fail;
        EXPECT_EQ(drive({0x01, 0, 0, 0, 0, 0}), 0);
        std::vector<UINT8> back(6000, 0);
        int r = drive({0x08, 0, 0, 0x17, 0x70, 0}, back.data(), 6000);
        // Failed, the record written before stays as it was.
        EXPECT_EQ(r, 0) << fail;
        EXPECT_EQ(back, pattern(6000, 5)) << fail;
    }
}

// Host data that fail never reach the drive: ABORTED COMMAND with DATA
// PHASE ERROR. A host that announced less data than the WRITE moves gets
// ILLEGAL REQUEST at once (it used to wait for ever).
TEST_F(TapeFast, HostDataThatFailOrFallShortEndWithAnError) {
    th.failFetches = 1;
    SNO* w = command({0x0A, 0, 0, 0x10, 0x00, 0}, 4096);
    ASSERT_EQ(fast(w), 0);
    settle(1);
    ASSERT_EQ(th.dones, 1);
    EXPECT_EQ(lastStatus(), 2);
    EXPECT_EQ(senseOf(), "b 4b/00");
    th.steps.clear();
    SNO* s = command({0x0A, 0, 0, 0x10, 0x00, 0}, 1024);
    ASSERT_EQ(fast(s), 0);
    settle(2);
    ASSERT_EQ(th.dones, 2);
    EXPECT_EQ(lastStatus(), 2);
    EXPECT_EQ(senseOf(), "5 24/00");
    EXPECT_EQ(th.steps.size(), 1u);  // no data asked for
    EXPECT_EQ(drivesWrites(), 0);
    backHome();
}

// A WRITE that ends without its data phase with an unexpected result is
// logged with that result in hexadecimal, and fails.
TEST_F(TapeFast, AnUnexpectedWriteResultIsLoggedInHex) {
    th.deferCompletions = true;
    SNO* w = command({0x0A, 0, 0, 0x02, 0x00, 0}, 512);
    ASSERT_EQ(fast(w), 0);
    CCB* c = static_cast<CCB*>(w->xact.fastReq);
    ASSERT_NE(c, nullptr);
    c->result = 0x1C;
    c->done = TAPE_C_FAILED;
    c->status = 0xFF;
    int key = intLock();
    scsintTapeWriteCDBSent(c);
    intUnlock(key);
    EXPECT_NE(std::find(logged.begin(), logged.end(), "CDBSent: resultFlags 1ch"), logged.end());
    th.runLater();  // the data come; the command ends failed
    th.runLater();
    EXPECT_EQ(th.dones, 1);
    EXPECT_EQ(lastStatus(), 2);
    EXPECT_EQ(senseOf(), "b 08/88");
    backHome();
}

// A fast read whose request cannot be started gives its request block, its
// buffer and its place on the active list back and answers BUSY.
TEST_F(TapeFast, AReadThatCannotStartAnswersBusyAndGivesEverythingBack) {
    failStarts = 1;
    SNO* r = command({0x08, 0, 0, 0x10, 0x00, 0}, 4096);
    ASSERT_EQ(fast(r), 0);
    settle(1);
    ASSERT_EQ(th.dones, 1);
    EXPECT_EQ(lastStatus(), 0x08);
    backHome();
    failStarts = 1;
    th.hostData = pattern(512, 2);
    SNO* w = command({0x0A, 0, 0, 0x02, 0x00, 0}, 512);
    ASSERT_EQ(fast(w), 0);
    settle(2);
    ASSERT_EQ(th.dones, 2);
    EXPECT_EQ(lastStatus(), 0x08);
    EXPECT_EQ(drivesWrites(), 0);
    backHome();
}

// Filemarks, early warning and spacing back as the fast path and the parse
// meet them.
TEST_F(TapeFast, FilemarksEarlyWarningAndSpacingBack) {
    for (int k = 0; k < 3; k++) {
        std::vector<UINT8> rec = pattern(1000, k);
        ASSERT_EQ(drive({0x0A, 0, 0, 0x03, 0xE8, 0}, rec.data(), 1000), 0);
    }
    ASSERT_EQ(drive({0x10, 0, 0, 0, 1, 0}), 0);
    // Back over the filemark, then two records back through the parse:
    // the next read is record 1.
    EXPECT_EQ(parse(command({0x11, 1, 0xFF, 0xFF, 0xFF, 0})), 0) << senseOf();
    EXPECT_EQ(parse(command({0x11, 0, 0xFF, 0xFF, 0xFE, 0})), 0) << senseOf();
    SNO* r = command({0x08, 0, 0, 0x03, 0xE8, 0}, 1000);
    ASSERT_EQ(fast(r), 0);
    settle(1);
    EXPECT_EQ(th.hostSeen, pattern(1000, 1));
    // Record 2, then the filemark: CHECK CONDITION with the FILEMARK bit.
    SNO* r2 = command({0x08, 0, 0, 0x03, 0xE8, 0}, 1000);
    ASSERT_EQ(fast(r2), 0);
    settle(2);
    SNO* r3 = command({0x08, 0, 0, 0x03, 0xE8, 0}, 1000);
    ASSERT_EQ(fast(r3), 0);
    settle(3);
    EXPECT_EQ(lastStatus(), 2);
    EXPECT_TRUE(itl->sense[2] & 0x80);
    backHome();

    // Past early warning: the write is GOOD with EOM, later ones take the
    // slow path until the tape is rewound.
    th.hostData = pattern(0x8000, 5);
    int ends = 3;
    for (int k = 0; k < 40 && !(tdev->t_info & TAPE_INFO_EOM); k++) {
        SNO* w = command({0x0A, 0, 0x00, 0x80, 0x00, 0}, 0x8000);
        ASSERT_EQ(fast(w), 0);
        settle(++ends);
    }
    ASSERT_TRUE(tdev->t_info & TAPE_INFO_EOM);
    EXPECT_EQ(senseOf(), "0 00/02");
    EXPECT_FALSE(itl->flags & ITL_FLAG_TAPE_DEFERRED);
    SNO* after = command({0x0A, 0, 0, 0x10, 0x00, 0}, 4096);
    EXPECT_EQ(fast(after), -1);
    EXPECT_EQ(parse(command({0x01, 0, 0, 0, 0, 0})), 0);
    EXPECT_FALSE(tdev->t_info & TAPE_INFO_EOM);
    backHome();
}

// The accelerated fixed-block read: block by block to the host; a filemark
// at block 4 of 10 gives blocks 0-3, then CHECK CONDITION whose INFORMATION
// counts the blocks of the host's command not transferred.
TEST_F(TapeFast, AcceleratedFixedReadStopsAtAFilemarkWithTheBlocksLeft) {
    std::vector<UINT8> data = pattern(4 * 512, 4);
    ASSERT_EQ(drive({0x0A, 0, 0, 0, 0, 0}), 0);
    fixedMode(512);
    ASSERT_EQ(drive({0x0A, 1, 0, 0, 4, 0}, data.data(), (UINT32)data.size()), 0);
    ASSERT_EQ(drive({0x10, 0, 0, 0, 1, 0}), 0);
    ASSERT_EQ(drive({0x01, 0, 0, 0, 0, 0}), 0);
    EXPECT_EQ(parse(command({0x08, 1, 0, 0, 10, 0})), 2);
    EXPECT_EQ(th.hostSeen, data);
    EXPECT_EQ(lastStatus(), 2);
    EXPECT_TRUE(itl->sense[0] & 0x80);
    EXPECT_TRUE(itl->sense[2] & 0x80);
    EXPECT_EQ(bfGetBe32(itl->sense + 3), 6u);  // 5 blocks after block 4, and the drive's own 1
    int perBlock = 0;
    for (const HostStep& s : th.steps) perBlock += s.length == 512;
    EXPECT_EQ(perBlock, 4);
    // Read again from the start: the blocks come back whole.
    ASSERT_EQ(drive({0x01, 0, 0, 0, 0, 0}), 0);
    th.hostSeen.clear();
    th.steps.clear();
    EXPECT_EQ(parse(command({0x08, 1, 0, 0, 4, 0})), 0);
    EXPECT_EQ(th.hostSeen, data);
    EXPECT_EQ(lastStatus(), 0);
    EXPECT_EQ(freeCount(), SCT_CCBS);
}

// A Fibre Channel host asks for the data again from an offset before the
// block it was just given: the drive is spaced back to the block that
// holds the offset, and the data from there on come again, whole.
TEST_F(TapeFast, AcceleratedReadServesARetransmissionBySpacingBack) {
    std::vector<UINT8> data = pattern(6 * 512, 8);
    ASSERT_EQ(drive({0x0A, 0, 0, 0, 0, 0}), 0);
    fixedMode(512);
    ASSERT_EQ(drive({0x0A, 1, 0, 0, 6, 0}, data.data(), (UINT32)data.size()), 0);
    ASSERT_EQ(drive({0x01, 0, 0, 0, 0, 0}), 0);
    th.srrAfter = 1024;  // once block 2 has gone, from inside block 1
    th.srrFrom = 600;
    hwLuTraceClear(lu);
    EXPECT_EQ(parse(command({0x08, 1, 0, 0, 6, 0})), 0);
    EXPECT_EQ(th.hostSeen, data);
    EXPECT_EQ(lastStatus(), 0);
    bool spacedBack = false;
    for (int k = 0; k < hwLuTraceCount(lu); k++) {
        HwLuTraceEntry e;
        hwLuTraceGet(lu, k, &e);
        if (e.cdb[0] == 0x11) spacedBack = e.cdb[1] == 0 && e.cdb[2] == 0xFF && e.cdb[3] == 0xFF && e.cdb[4] == 0xFD;
    }
    EXPECT_TRUE(spacedBack);  // three blocks back: from behind block 3 to block 1
    bool resent = false;
    for (const HostStep& st : th.steps) resent |= st.offset == 600 && st.length == 424;
    EXPECT_TRUE(resent);
}

// The accelerated write: fixed blocks go to the drive a 4096-byte piece at
// a time, each fetched from the host just before.
TEST_F(TapeFast, AcceleratedWriteGoesPieceByPiece) {
    fixedMode(512);
    th.hostData = pattern(20 * 512, 6);
    hwLuTraceClear(lu);
    EXPECT_EQ(parse(command({0x0A, 1, 0, 0, 20, 0})), 0);
    EXPECT_EQ(lastStatus(), 0);
    EXPECT_EQ(drivesWrites(), 3);  // 8 + 8 + 4 blocks
    int fetches = 0;
    for (const HostStep& s : th.steps) fetches += (s.flags & XACT_GET_DATA_FROM_HOST) != 0;
    EXPECT_EQ(fetches, 3);
    std::vector<UINT8> back(20 * 512);
    ASSERT_EQ(drive({0x01, 0, 0, 0, 0, 0}), 0);
    ASSERT_EQ(drive({0x08, 1, 0, 0, 20, 0}, back.data(), (UINT32)back.size()), 0);
    EXPECT_EQ(back, th.hostData);
    EXPECT_EQ(freeCount(), SCT_CCBS);
}

// A buffered drive reports an earlier piece's write error (71h) on the next
// piece's WRITE: that piece goes to the drive again from the router's
// buffer, not fetched from the host a second time.
TEST_F(TapeFast, AcceleratedWriteRewritesAPieceFromItsBufferAfterADeferredError) {
    fixedMode(512);
    HwLuFault f{};
    f.kind = HW_LU_FAULT_MEDIUM;
    f.opcode = -1;
    f.lba = 0;  // the first piece's first block
    f.count = 1;
    hwLuFaultSet(lu, &f);
    th.hostData = pattern(20 * 512, 4);
    hwLuTraceClear(lu);
    parse(command({0x0A, 1, 0, 0, 20, 0}));
    EXPECT_GE(drivesWrites(), 4);  // a piece went again
    std::vector<UINT32> fetched;
    for (const HostStep& s : th.steps)
        if (s.flags & XACT_GET_DATA_FROM_HOST) fetched.push_back(s.offset);
    EXPECT_EQ(fetched, (std::vector<UINT32>{0, 4096, 8192}));
    EXPECT_TRUE(itl->flags & ITL_FLAG_TAPE_DEFERRED);
    hwLuFaultClear(lu);
    EXPECT_EQ(freeCount(), SCT_CCBS);
}

// The host's data never come, and each status step asks for the data again:
// the refetches end after a few rounds with DATA PHASE ERROR (they used to
// go on for ever), and the drive wrote nothing.
TEST_F(TapeFast, AcceleratedWriteRefetchIsBounded) {
    fixedMode(512);
    th.failFetches = 1000;
    th.askRetransmit = true;
    hwLuTraceClear(lu);
    EXPECT_EQ(parse(command({0x0A, 1, 0, 0, 20, 0})), 2);
    EXPECT_EQ(senseOf(), "b 4b/00");
    EXPECT_EQ(bfGetBe32(itl->sense + 3), 20u);  // no block of the command was written
    EXPECT_EQ(drivesWrites(), 0);
    EXPECT_LT(th.steps.size(), 30u);
    EXPECT_EQ(freeCount(), SCT_CCBS);
}

// Blocks longer than any large buffer are refused with sense before the
// drive is asked for anything.
TEST_F(TapeFast, BlocksLargerThanAnyBufferAreRefused) {
    tdev->blockSize = 0x400000;
    hwLuTraceClear(lu);
    EXPECT_EQ(parse(command({0x08, 1, 0, 0, 2, 0})), 2);
    EXPECT_EQ(senseOf(), "5 24/00");
    EXPECT_EQ(parse(command({0x0A, 1, 0, 0, 2, 0})), 2);
    EXPECT_EQ(senseOf(), "5 24/00");
    EXPECT_EQ(hwLuTraceCount(lu), 0);
}

}  // namespace

// A read's hand-off to the host that breaks off on the link: made again
// while the command's retry count is below 0; after a data step that broke
// off with a transport error the status is still sent, the drive's; a
// status step that breaks off is not sent again without a retry to spend.
TEST_F(TapeFast, AReadsBrokenHandOffIsRetriedOrItsStatusStillSent) {
    struct Case {
        const char* name;
        int record, asked;   // bytes written, bytes the READ asks
        int failStep;        // which hand-off breaks off
        UINT16 code;
        INT32 retries;
        const char* note;    // what the command log shows, NULL: nothing
        bool dataWhole;      // the host holds the whole record at the end
        int statusSteps;     // status steps sent, the last with the drive's status
        int driveStatus;
    };
    const Case cases[] = {
        {"first part retried", 40000, 40000, 0, 11, -1, "Partial: -1 retry", true, 1, 0},
        {"whole record, no retry to spend", 4096, 4096, 0, 11, 0, nullptr, false, 1, 2},
        {"rest retried", 40000, 40000, 1, 11, -1, "DONE4: -1 Retry", true, 1, 0},
        {"rest, no retry to spend", 40000, 40000, 1, 11, 0, "DONE4: 2", true, 0, -1},
        {"status after a transport error", 40000, 40000, 1, 4, 0, nullptr, true, 1, 0},
        {"status step breaks off", 40000, 49152, 2, 4, 0, "DONE4: 2", true, 1, 2},
        {"status step retried", 40000, 49152, 2, 11, -1, "DONE4: -1 Retry", true, 2, 2},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        std::vector<UINT8> rec = pattern((size_t)k.record, k.record + k.failStep);
        ASSERT_EQ(drive({0x01, 0, 0, 0, 0, 0}), 0);
        ASSERT_EQ(drive({0x0A, 0, (UINT8)(k.record >> 16), (UINT8)(k.record >> 8), (UINT8)k.record, 0}, rec.data(),
                        (UINT32)rec.size()),
                  0);
        ASSERT_EQ(drive({0x01, 0, 0, 0, 0, 0}), 0);
        memset(static_cast<CLE*>(tdev->CLE), 0, sizeof(CLE));
        th.steps.clear();
        th.hostSeen.clear();
        th.dones = 0;
        th.failStep = k.failStep;
        th.failCode = k.code;
        th.retries = k.retries;
        SNO* r = command({0x08, 0, (UINT8)(k.asked >> 16), (UINT8)(k.asked >> 8), (UINT8)k.asked, 0}, k.asked);
        ASSERT_EQ(fast(r), 0);
        settle(1);
        EXPECT_EQ(th.dones, 1);
        if (k.dataWhole) {
            EXPECT_EQ(th.hostSeen, rec);
        }
        int statusSteps = 0, status = -1;
        for (const HostStep& st : th.steps)
            if (st.status >= 0) statusSteps++, status = st.status;
        EXPECT_EQ(statusSteps, k.statusSteps);
        EXPECT_EQ(status, k.driveStatus);
        if (k.note != nullptr) {
            EXPECT_TRUE(noted(k.note)) << k.note;
            if (strcmp(k.note, "DONE4: 2") != 0 && k.driveStatus == 0) {
                EXPECT_FALSE(noted("DONE4: 2"));
            }
        }
        EXPECT_EQ(r->xact.retryCount, 0);
        backHome();
        vcmFreeSno(r);
    }
    th.retries = 0;
}
