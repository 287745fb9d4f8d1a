// The target-mode driver and its SCRIPTS program with a host initiator on
// the bus: commands reach the LUN handlers with their CDBs and come back
// with data and status, connected or after a disconnection; negotiation
// answers; BUSY for an overlapping untagged command; the buffer pool and
// the event log.
#include "fixture.h"
#include "support/capture.h"

namespace {

struct Seen {
    int events = 0, lastEvent = -1, lastLun = -1;
    UINT8 cdb[16] = {};
    CBUF* cbuf = nullptr;
    bool answer = true;
};
Seen seen;
UINT8* reply;  // in board memory, where the chip reaches
UINT8* sink;

void onDone(CBUF* c) { tar875FreeCBuf(c); }

int handler(void*, int event, CBUF* c) {
    seen.events++;
    seen.lastEvent = event;
    seen.lastLun = tarCbufLun(c);
    memcpy(seen.cdb, c->cdb, 16);
    seen.cbuf = c;
    if (!seen.answer || event != 0) return 0;
    c->callback = onDone;
    if (c->cdb[0] == 0x12) return tar875_data_in_and_status(c, reply, c->cdb[4] < 36 ? c->cdb[4] : 36, 0);
    if (c->cdb[0] == 0x2A) return tar875_data_out_and_status(c, sink, 8, 0);
    return tar875_status(c, 0);
}

class Tar875 : public TargetChannel {
   protected:
    void SetUp() override {
        TargetChannel::SetUp();
        seen = Seen{};
        pool = static_cast<CBUF*>(amemcalloc(TAR_CBUF_POOL_SIZE, sizeof(CBUF), AMEM_IO));
        for (int k = 0; k < TAR_CBUF_POOL_SIZE; k++) ASSERT_EQ(tar875CreateCBuf(t, &pool[k]), 0);
        reply = static_cast<UINT8*>(amemcalloc(1, 64, AMEM_IO));
        sink = static_cast<UINT8*>(amemcalloc(1, 64, AMEM_IO));
        for (int k = 0; k < 36; k++) reply[k] = (UINT8)(0x40 + k);
    }
    CBUF* pool = nullptr;
};

TEST_F(Tar875, PoolTakesIndexes1To255AndRefusesThe256th) {
    EXPECT_EQ(pool[0].index, 1);
    EXPECT_EQ(pool[254].index, 255);
    EXPECT_EQ(t->cbufs[255], &pool[254]);
    EXPECT_EQ(t->freeRing.wr, 254);  // 1..254 free; 255 is the administrative one
    CBUF extra{};
    std::string out = ktest::captured([&] { EXPECT_EQ(tar875CreateCBuf(t, &extra), -1); });
    EXPECT_EQ(out, "freeIndex > TAR_CBUF_POOL_SIZE\n");
}

TEST_F(Tar875, InquiryWithAndWithoutDisconnectReachesTheHandler) {
    ASSERT_EQ(stepped([&] { return tar875AddDevice(t, 5, 0, handler, &seen); }), 0);
    EXPECT_EQ(t->enabledIds, 1u << 5);
    for (bool disc : {true, false}) {
        UINT8 in[64] = {};
        HwScsiHostCmd c = cmd(5, 0, {0x12, 0, 0, 0, 36, 0}, in, sizeof in, disc);
        EXPECT_EQ(run(c), HW_SCSI_HOST_DONE) << disc;
        EXPECT_EQ(c.status, 0);
        ASSERT_EQ(c.inLen, 36u);
        EXPECT_EQ(memcmp(in, reply, 36), 0);
        EXPECT_EQ(seen.cdb[0], 0x12);
        EXPECT_EQ(seen.cdb[4], 36);
        EXPECT_EQ(c.reselections, disc ? 1 : 0);
    }
    EXPECT_EQ(seen.events, 2);
    ktest::step(2);
    EXPECT_EQ(seen.cbuf->state, CMD_FREE);
}

TEST_F(Tar875, CdbLengthsByGroupAndDataOut) {
    ASSERT_EQ(stepped([&] { return tar875AddDevice(t, 3, 2, handler, &seen); }), 0);
    // LUN 2 added to an id without LUN 0: LUN 0 gets the same handler.
    EXPECT_EQ(t->ids[3].handler[0], handler);
    HwScsiHostCmd w = cmd(3, 2, {0x2A, 0, 0, 0, 0, 9, 0, 0, 1, 0});
    const UINT8 data[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    w.out = data;
    w.outLen = 8;
    EXPECT_EQ(run(w), HW_SCSI_HOST_DONE);
    EXPECT_EQ(w.status, 0);
    EXPECT_EQ(w.outDone, 8u);
    EXPECT_EQ(memcmp(sink, data, 8), 0);
    EXPECT_EQ(seen.lastLun, 2);
    EXPECT_EQ(seen.cdb[5], 9);
    EXPECT_EQ(seen.cdb[8], 1);
    // 12-byte, 16-byte and the vendor C0h (6 bytes) and EAh (10 bytes).
    const std::initializer_list<UINT8> cdbs[] = {
        {0xA8, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0x77},
        {0x88, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x66},
        {0xC0, 1, 2, 3, 4, 0x55},
        {0xEA, 0, 0, 0, 0, 0, 0, 0, 0, 0x44},
    };
    for (const auto& cdb : cdbs) {
        HwScsiHostCmd c = cmd(3, 0, cdb);
        EXPECT_EQ(run(c), HW_SCSI_HOST_DONE);
        EXPECT_EQ(memcmp(seen.cdb, cdb.begin(), cdb.size()), 0) << std::hex << (int)*cdb.begin();
    }
}

TEST_F(Tar875, UnconfiguredLunGoesToLunZeroAndUnknownIdIsNotAnswered) {
    ASSERT_EQ(stepped([&] { return tar875AddDevice(t, 5, 0, handler, &seen); }), 0);
    UINT8 in[64];
    HwScsiHostCmd c = cmd(5, 6, {0x12, 0, 0, 0, 36, 0}, in, sizeof in);
    EXPECT_EQ(run(c), HW_SCSI_HOST_DONE);
    EXPECT_EQ(seen.lastLun, 6);
    EXPECT_EQ(tar875InvalType(seen.cbuf), 0x7F);
    HwScsiHostCmd n = cmd(6, 0, {0, 0, 0, 0, 0, 0});
    EXPECT_EQ(hwScsiHostStart(host, &n), HW_SCSI_HOST_NO_TARGET);
    // Removing the id's last LUN takes the id off the bus; ids 8-15 too.
    ASSERT_EQ(stepped([&] { return tar875AddDevice(t, 9, 0, handler, &seen); }), 0);
    EXPECT_EQ(t->enabledIds, (1u << 5) | (1u << 9));
    std::string out = ktest::captured([&] { EXPECT_EQ(stepped([&] { return tar875RemDevice(t, 9, 0); }), 0); });
    ktest::step(3);
    EXPECT_EQ(hwSiopRegRead(s, SIOP_RESPID1, 1), 0u);
    EXPECT_EQ(hwSiopRegRead(s, SIOP_RESPID0, 1), 1u << 5);
    HwScsiHostCmd g = cmd(9, 0, {0, 0, 0, 0, 0, 0});
    EXPECT_EQ(hwScsiHostStart(host, &g), HW_SCSI_HOST_NO_TARGET);
}

TEST_F(Tar875, SecondUntaggedCommandGetsBusy) {
    ASSERT_EQ(stepped([&] { return tar875AddDevice(t, 5, 0, handler, &seen); }), 0);
    seen.answer = false;  // the first command stays with the host side
    HwScsiHostCmd a = cmd(5, 0, {0, 0, 0, 0, 0, 0});
    hwScsiHostStart(host, &a);
    ktest::step(2);
    EXPECT_EQ(a.state, HW_SCSI_HOST_DISCONNECTED);
    CBUF* first = seen.cbuf;
    HwScsiHostCmd b = cmd(5, 0, {0, 0, 0, 0, 0, 0}, nullptr, 0, false);
    EXPECT_EQ(run(b), HW_SCSI_HOST_DONE);
    EXPECT_EQ(b.status, 0x08);
    EXPECT_EQ(seen.events, 1);
    int freeBefore = (UINT8)(t->freeRing.wr - t->freeRing.rd);
    EXPECT_EQ(freeBefore, 253);  // the BUSY one went back; the first is out
    first->callback = onDone;
    ASSERT_EQ(tar875_status(first, 0), 0);
    EXPECT_EQ(wait(a), HW_SCSI_HOST_DONE);
    EXPECT_EQ(a.status, 0);
}

// An extended message with a length no message has (the host sends no
// more bytes): MESSAGE REJECT, and the command runs, without a bus reset.
TEST_F(Tar875, BadExtendedMessageIsRejected) {
    ASSERT_EQ(stepped([&] { return tar875AddDevice(t, 5, 0, handler, &seen); }), 0);
    for (std::vector<UINT8> m : {std::vector<UINT8>{0x01, 0xFF}, std::vector<UINT8>{0x01, 0x03, 0x7E, 0, 0}}) {
        HwScsiHostCmd c = cmd(5, 0, {0, 0, 0, 0, 0, 0});
        memcpy(c.msgs, m.data(), m.size());
        c.msgsLen = (int)m.size();
        EXPECT_EQ(run(c), HW_SCSI_HOST_DONE) << (int)m[1];
        EXPECT_EQ(c.status, 0) << (int)m[1];
        const std::string in((const char*)c.msgIn, (size_t)c.msgInLen);
        EXPECT_NE(in.find('\x07'), std::string::npos) << (int)m[1];
    }
    EXPECT_EQ(seen.events, 2);  // both commands reached the LUN's handler
}

TEST_F(Tar875, NegotiationAnswers) {
    ASSERT_EQ(stepped([&] { return tar875AddDevice(t, 5, 0, handler, &seen); }), 0);
    // SDTR period 12, offset 40: answered 12 and 31.
    HwScsiHostCmd c = cmd(5, 0, {0, 0, 0, 0, 0, 0});
    const UINT8 sdtr[5] = {0x01, 0x03, 0x01, 12, 40};
    memcpy(c.msgs, sdtr, 5);
    c.msgsLen = 5;
    EXPECT_EQ(run(c), HW_SCSI_HOST_DONE);
    const UINT8 want[5] = {0x01, 0x03, 0x01, 12, 31};
    ASSERT_GE(c.msgInLen, 5);
    EXPECT_EQ(memcmp(c.msgIn, want, 5), 0);
    EXPECT_EQ(t->ids[5].sxfer, 0x80 | 31);
    EXPECT_EQ(t->ids[5].scntl3, 0x97 | 0x80);
    // WDTR for 32 bits: 16 bits.
    HwScsiHostCmd w = cmd(5, 0, {0, 0, 0, 0, 0, 0});
    const UINT8 wdtr[4] = {0x01, 0x02, 0x03, 2};
    memcpy(w.msgs, wdtr, 4);
    w.msgsLen = 4;
    EXPECT_EQ(run(w), HW_SCSI_HOST_DONE);
    const UINT8 wantW[4] = {0x01, 0x02, 0x03, 1};
    ASSERT_GE(w.msgInLen, 4);
    EXPECT_EQ(memcmp(w.msgIn, wantW, 4), 0);
    EXPECT_EQ(t->ids[5].scntl3 & 0x08, 0x08);
    // The host rejects SDTR: asynchronous, width kept.
    HwScsiHostCmd r = cmd(5, 0, {0, 0, 0, 0, 0, 0});
    memcpy(r.msgs, sdtr, 5);
    r.msgsLen = 5;
    r.rejectMsgs = TRUE;
    EXPECT_EQ(run(r), HW_SCSI_HOST_DONE);
    EXPECT_EQ(t->ids[5].sxfer, 0);
    EXPECT_EQ(t->ids[5].scntl3 & 0x08, 0x08);
}

TEST_F(Tar875, ZeroLengthRequestsAndEventLog) {
    ASSERT_EQ(stepped([&] { return tar875AddDevice(t, 5, 0, handler, &seen); }), 0);
    seen.answer = false;
    HwScsiHostCmd a = cmd(5, 0, {0, 0, 0, 0, 0, 0});
    hwScsiHostStart(host, &a);
    ktest::step(2);
    CBUF* c = seen.cbuf;
    ASSERT_NE(c, nullptr);
    static int called;
    called = 0;
    c->callback = [](CBUF* b) { called = b->result == 0 ? 1 : -1; };
    EXPECT_EQ(tar875_data_in(c, reply, 0), 0);
    EXPECT_EQ(called, 1);
    EXPECT_EQ(c->state, CMD_ULP);  // never reached the program
    c->callback = onDone;
    EXPECT_EQ(tar875_data_in_and_status(c, reply, 0, 0), 0);  // status only
    EXPECT_EQ(wait(a), HW_SCSI_HOST_DONE);
    EXPECT_EQ(a.inLen, 0u);
    std::string out = ktest::captured([&] { showEvents(c); });
    EXPECT_NE(out.find("Handle Response - Command Received"), std::string::npos);
    EXPECT_NE(out.find(": 80000000h: status"), std::string::npos);
    for (int k = 0; k < 40; k++) logEvent(c, 0x10000000u);
    EXPECT_EQ(c->eventCount, 32);
    // Odd length on a wide connection.
    c->state = CMD_ABORT;
    c->table[TT_SCNTL3] = 0x08;
    EXPECT_EQ(tar875_data_in_and_status(c, reply, 7, 2), -3);
    EXPECT_EQ(c->table[TT_REQ], 0x25);
}

}  // namespace

namespace {

// One host's odd messages and commands stop nothing for the others: an
// unexpected MESSAGE REJECT, INITIATOR DETECTED ERROR where nothing can be
// sent again, and a vendor opcode of unknown length; the program goes on.
TEST_F(Tar875, OneHostsOddMessagesAndOpcodesDoNotStopTheBus) {
    ASSERT_EQ(stepped([&] { return tar875AddDevice(t, 5, 0, handler, &seen); }), 0);
    for (UINT8 m : {0x07, 0x05}) {
        HwScsiHostCmd c = cmd(5, 0, {0, 0, 0, 0, 0, 0});
        c.msgs[0] = m;
        c.msgsLen = 1;
        EXPECT_EQ(run(c), HW_SCSI_HOST_DONE) << (int)m;
        EXPECT_EQ(c.status, 0) << (int)m;
    }
    // D5h: the opcode alone reaches the host side, which refuses it.
    HwScsiHostCmd v = cmd(5, 0, {0xD5, 1, 2, 3, 4, 5, 6, 7, 8, 9});
    EXPECT_EQ(run(v), HW_SCSI_HOST_DONE);
    EXPECT_EQ(seen.cdb[0], 0xD5);
    EXPECT_EQ(seen.cdb[1], 0);
    UINT8 in[64];
    HwScsiHostCmd i = cmd(5, 0, {0x12, 0, 0, 0, 36, 0}, in, sizeof in);
    EXPECT_EQ(run(i), HW_SCSI_HOST_DONE);
    EXPECT_EQ(i.inLen, 36u);
}

// A host that finds the data in error (INITIATOR DETECTED ERROR, or
// MESSAGE PARITY ERROR) raises ATN in the data phase: the data goes again
// after RESTORE POINTERS, in and out, and the command ends GOOD with the
// bytes whole. A host that never takes them whole gets a few tries, then
// the bus is reset and the next command runs.
TEST_F(Tar875, DataPhaseErrorsSendTheDataAgainAFewTimes) {
    ASSERT_EQ(stepped([&] { return tar875AddDevice(t, 5, 0, handler, &seen); }), 0);
    for (int msg : {0x05, 0x09}) {
        for (bool disc : {true, false}) {
            UINT8 in[64] = {};
            HwScsiHostCmd c = cmd(5, 0, {0x12, 0, 0, 0, 36, 0}, in, sizeof in, disc);
            c.errMsg = msg;
            EXPECT_EQ(run(c), HW_SCSI_HOST_DONE) << msg << disc;
            EXPECT_EQ(c.status, 0);
            EXPECT_EQ(c.restores, 1);
            ASSERT_EQ(c.inLen, 36u);
            EXPECT_EQ(memcmp(in, reply, 36), 0);
        }
        const UINT8 data[8] = {9, 8, 7, 6, 5, 4, 3, 2};
        memset(sink, 0, 8);
        HwScsiHostCmd w = cmd(5, 0, {0x2A, 0, 0, 0, 0, 9, 0, 0, 1, 0});
        w.out = data;
        w.outLen = 8;
        w.errMsg = msg;
        EXPECT_EQ(run(w), HW_SCSI_HOST_DONE) << msg;
        EXPECT_EQ(w.status, 0);
        EXPECT_EQ(w.restores, 1);
        EXPECT_EQ(w.outDone, 8u);
        EXPECT_EQ(memcmp(sink, data, 8), 0);
    }
    UINT8 in[64] = {};
    HwScsiHostCmd bad = cmd(5, 0, {0x12, 0, 0, 0, 36, 0}, in, sizeof in);
    bad.errMsg = 0x05;
    bad.errTimes = 100;
    EXPECT_EQ(run(bad), HW_SCSI_HOST_LOST);
    EXPECT_EQ(bad.restores, TAR_PHASE_RESTARTS);
    ktest::step(20);
    EXPECT_EQ(t->resetPending, 0u);
    HwScsiHostCmd c = cmd(5, 0, {0x12, 0, 0, 0, 36, 0}, in, sizeof in);
    EXPECT_EQ(run(c), HW_SCSI_HOST_DONE);
    EXPECT_EQ(c.inLen, 36u);
}

// ABORT TAG reaches the LUN's handler as abort task (event 6) with the tag.
TEST_F(Tar875, AbortTagReachesTheHandler) {
    ASSERT_EQ(stepped([&] { return tar875AddDevice(t, 5, 0, handler, &seen); }), 0);
    HwScsiHostCmd a = cmd(5, 0, {});
    a.tagMsg = 0x20;
    a.tag = 0x11;
    a.msgs[0] = 0x0D;
    a.msgsLen = 1;
    hwScsiHostStart(host, &a);
    wait(a, 20);
    EXPECT_EQ(seen.lastEvent, 6);
    ASSERT_NE(seen.cbuf, nullptr);
    EXPECT_EQ(seen.cbuf->table[TT_TAG], 0x11);
    EXPECT_EQ(tar875FreeCBuf(seen.cbuf), 0);
    // The bus is free again for the next command.
    HwScsiHostCmd c = cmd(5, 0, {0, 0, 0, 0, 0, 0});
    EXPECT_EQ(run(c), HW_SCSI_HOST_DONE);
    EXPECT_EQ(c.status, 0);
}

}  // namespace

#include <sys/stat.h>

#include "core/cnf.h"
#include "pf/hostfs.h"
#include "pf/ios.h"
#include "pf/task.h"
#include "scsi/scsiinit.h"
#include "support/host.h"

namespace {

// The channel set-up makes a target-mode row's controller, started and
// answering no id yet.
TEST_F(TargetChannel, ChannelSetUpMakesTheTargetController) {
    std::string dir = ktest::tempDir("bftar");
    ::mkdir((dir + "/config").c_str(), 0777);
    ASSERT_EQ(iosInit(30, 50, "/null"), OK);
    ASSERT_EQ(hostFsDevCreate("/nvfs", dir.c_str()), OK);
    CNFinit(nullptr);
    SysScsiPciDev* row = &sysScsiPciDevTbl[2];  // bus 1, device 0, function 1: channel 3
    row->flags |= 0x01;
    UINT32 word = 1u << 16 | 1u << 8;
    int r = -99;
    ktest::stepped([&] { r = sysScsiChanInit(row, &word, 896); }, 200);
    row->flags &= ~0x01;
    EXPECT_EQ(r, 0);
    auto* tc = static_cast<TarCtrl*>(sysScsiTargCtrlGet(3));
    ASSERT_NE(tc, nullptr);
    EXPECT_EQ(tc->chan, 3);
    EXPECT_EQ(tc->producer, 3u << 16 | 0x120);
    // Management sees the channel's controller too, as a target row: mode
    // 0, the id option's id (7 when none), no targets or LUNs of its own.
    EXPECT_EQ(sysScsiCtrlGet(3), tc);
    UINT32 w[16] = {};
    ASSERT_EQ(scsiCtlrFind(w, 3), 0);
    EXPECT_EQ(w[0], 4u);
    EXPECT_EQ(w[2], 0u);
    EXPECT_EQ(w[3], 7u);
    EXPECT_EQ(w[7], 0u);
    EXPECT_EQ(w[8], 0u);
    EXPECT_EQ(w[9], tc->width);
    EXPECT_EQ(w[14], 0u);
    EXPECT_EQ(scsiTargExist(3, 0, 0), 0);  // an initiator's question, refused for a target channel
    // Each target channel brought up has its nexus check.
    int ids[256];
    int n = taskIdListGet(ids, 256), checks = 0;
    for (int k = 0; k < n; k++)
        if (strcmp(taskName(ids[k]), "stItlCheck") == 0) checks++;
    EXPECT_EQ(checks, 2);
    EXPECT_EQ(sysScsiTargCtrlGet(CHAN), t);
    EXPECT_TRUE(hwSiopBusy(hwSiopFind(1, 0, 1)));  // waiting for a selection
    ktest::removeTree(dir);
}

}  // namespace

namespace {

// A host's bus reset: the task starts the chip and the program again, the
// buffer the host side held is aborted (requests on it refused), and the
// next command runs.
TEST_F(Tar875, BusResetAbortsHeldBuffersAndRestartsTheProgram) {
    ASSERT_EQ(stepped([&] { return tar875AddDevice(t, 5, 0, handler, &seen); }), 0);
    seen.answer = false;
    HwScsiHostCmd a = cmd(5, 0, {0, 0, 0, 0, 0, 0});
    hwScsiHostStart(host, &a);
    ktest::step(2);
    CBUF* held = seen.cbuf;
    ASSERT_NE(held, nullptr);
    EXPECT_EQ(held->state, CMD_ULP);
    hwScsiHostReset(host);
    ktest::step(1);
    EXPECT_EQ(t->resetPending, 1u);
    EXPECT_EQ(tar875_status(held, 0), -2);  // refused while the reset is pending
    ktest::step(20);
    EXPECT_EQ(t->resetPending, 0u);
    EXPECT_EQ(held->state, CMD_ABORT);
    EXPECT_EQ(tar875_status(held, 0), -3);
    EXPECT_EQ(tar875FreeCBuf(held), 0);
    EXPECT_EQ(hwSiopRegRead(s, SIOP_RESPID0, 1), 1u << 5);  // the ids are answered again
    seen.answer = true;
    HwScsiHostCmd c = cmd(5, 0, {0, 0, 0, 0, 0, 0});
    EXPECT_EQ(run(c), HW_SCSI_HOST_DONE);
    EXPECT_EQ(c.status, 0);
}

// The terminators are set at start and again at each bus reset by a
// two-tick GPIO4 pulse, also where the task re-initialises the chip with
// preemption locked.
TEST_F(Tar875, BusResetStrobesTheTerminatorsForTwoTicks) {
    HwSiopStrobe at = hwSiopStrobeGet(s);
    ASSERT_GE(at.pulses, 1u);
    EXPECT_EQ(at.fallAt - at.riseAt, 2u);
    hwScsiHostReset(host);
    ktest::step(20);
    EXPECT_EQ(t->resetPending, 0u);
    HwSiopStrobe now = hwSiopStrobeGet(s);
    EXPECT_EQ(now.pulses, at.pulses + 1);
    EXPECT_EQ(now.fallAt - now.riseAt, 2u);
    HwScsiHostCmd c = cmd(5, 0, {0, 0, 0, 0, 0, 0});
    ASSERT_EQ(stepped([&] { return tar875AddDevice(t, 5, 0, handler, &seen); }), 0);
    EXPECT_EQ(run(c), HW_SCSI_HOST_DONE);
    EXPECT_EQ(c.status, 0);
}

// A reset while the host is still sending its CDB: the buffer the program
// took at the selection goes back to the free ring, so resets in the middle
// of commands never use the pool up.
TEST_F(Tar875, BusResetInTheCommandPhaseGivesTheTakenBufferBack) {
    ASSERT_EQ(stepped([&] { return tar875AddDevice(t, 5, 0, handler, &seen); }), 0);
    const int freeBefore = (UINT8)(t->freeRing.wr - t->freeRing.rd);
    for (int round = 0; round < 3; round++) {
        // PLAY AUDIO(10) wants ten CDB bytes; the host has six.
        HwScsiHostCmd a = cmd(5, 0, {0x45, 0, 0, 0, 0, 0});
        hwScsiHostStart(host, &a);
        ktest::step(2);
        EXPECT_EQ((UINT8)(t->freeRing.wr - t->freeRing.rd), freeBefore - 1) << round;
        std::string out = ktest::captured([&] {
            hwScsiHostReset(host);
            ktest::step(20);
        });
        EXPECT_EQ(t->resetPending, 0u);
        EXPECT_NE(out.find("Free Current"), std::string::npos) << out;
        EXPECT_EQ((UINT8)(t->freeRing.wr - t->freeRing.rd), freeBefore) << round;
    }
    HwScsiHostCmd c = cmd(5, 0, {0, 0, 0, 0, 0, 0});
    EXPECT_EQ(run(c), HW_SCSI_HOST_DONE);
    EXPECT_EQ(c.status, 0);
}

}  // namespace

namespace {

// The driver's shows: the ids and LUNs it answers, one id's transfer
// settings, a command buffer, the dump with the buffers in use and the
// registers, and the chip's registers by name.
TEST_F(Tar875, ShowsOfTheDriver) {
    ASSERT_EQ(stepped([&] { return tar875AddDevice(t, 5, 0, handler, &seen); }), 0);
    ASSERT_EQ(stepped([&] { return tar875AddDevice(t, 5, 2, handler, &seen); }), 0);
    seen.answer = false;
    HwScsiHostCmd a = cmd(5, 2, {0x28, 0, 0, 0, 0, 7, 0, 0, 1, 0});
    a.tagMsg = 0x20;
    a.tag = 0x33;
    hwScsiHostStart(host, &a);
    ktest::step(2);
    CBUF* held = seen.cbuf;
    ASSERT_NE(held, nullptr);
    struct Case {
        std::function<int()> show;
        int result;
        std::vector<std::string> has;
    };
    char cmdHead[96], ctrlLine[64];
    snprintf(cmdHead, sizeof cmdHead, "Command %d: %p Index %d State 2\nSCSI CTRL %p\n", held->index, (void*)held,
             held->index, (void*)t);
    snprintf(ctrlLine, sizeof ctrlLine, "Base     = 0x%08x\n", t->regs);
    const Case cases[] = {
        {[] { return tarShow(CHAN, 0, 0, 0, 0, 0); },
         0,
         {"tar875: \nID SCNTL3 SYNC  LUNS\n--------------------\n 5 95h    00h    0 2 \n"}},
        {[] { return tarShow(9, 0, 0, 0, 0, 0); }, -1, {"No Target Controller found\n"}},
        {[] { return tarShowTarget(CHAN, 5); }, 0, {"\nTarget ID 5\n  scntl3 95h, sync 00h\n"}},
        {[] { return tarShowTarget(9, 5); }, -1, {"No Target Controller found\n"}},
        {[] { return tarShowCmd(CHAN, 256); }, -1, {"Invalid Index 256\n"}},
        {[&] { return tarShowCmd(CHAN, held->index); },
         0,
         {cmdHead, "CDB       28 00 00 00 00 07\n", "SCSI Status 00h\n", "MSG OUT     ",
          "FLAGS ID c2h TagType 20h Tag 33h ids 57h\n", "ST       0x", " -  1 \n",
          "0: 30000100h: Handle Response - Command Received\n"}},
        {[] { return tarDump(CHAN, 1); },
         0,
         {"tar875: \n", "Free Next: ", "In   Next: ", "Out  Next: ", cmdHead, "---- Current ----\n", "ISTAT   ",
          "DSP     ", "SCRATCHB ", "SCRATCHJ "}},
        {[] { return tarDump(9, 0); }, -2, {}},
        {[] { return tarChanShow(CHAN, 0, 0, 0, 0, 0); },
         0,
         {"\nNCR875 Registers \n---------------- \n", ctrlLine, "Respid0  = 0x20 ", "Sbdl     = 0x",
          "ScratchJ = 0x"}},
        {[] { return tarChanShow(9, 0, 0, 0, 0, 0); }, -1, {"No device\n"}},
    };
    for (size_t k = 0; k < sizeof cases / sizeof cases[0]; k++) {
        int r = 99;
        std::string out = ktest::captured([&] { r = cases[k].show(); });
        EXPECT_EQ(r, cases[k].result) << k;
        for (const auto& s : cases[k].has) EXPECT_NE(out.find(s), std::string::npos) << k << ": " << s << "\n" << out;
    }
    seen.cbuf->callback = onDone;
    EXPECT_EQ(tar875_status(held, 0), 0);
    EXPECT_EQ(wait(a), HW_SCSI_HOST_DONE);
}

}  // namespace
