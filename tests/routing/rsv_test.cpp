// Reservations through the routing core: the precheck with its command-log
// records, RESERVE and RELEASE (6) and (10), the target-reset wait and
// reservations on behalf of another host.
#include <gtest/gtest.h>

#include "board/firmwareMode.h"
#include "routing/cdblog.h"
#include "routing/fixture.h"
#include "support/capture.h"
#include "support/ktest.h"

using namespace rt;

namespace {

const std::initializer_list<UINT8> kReserve = {0x16, 0, 0, 0, 0, 0};
const std::initializer_list<UINT8> kRelease = {0x17, 0, 0, 0, 0, 0};
const std::initializer_list<UINT8> kRead = {0x28, 0, 0, 0, 0, 0, 0, 0, 1, 0};

struct Rsv : testing::Test {
    ktest::AsTask self{10};
    Host a, b;
    Device d;
    ITL *ia, *ib;
    void SetUp() override {
        ASSERT_EQ(vcmInit(), 0);
        ia = nexus(a, d);
        ib = nexus(b, d);
        settleUa(ia);
        settleUa(ib);
        present(5, &d.tdev);
    }
    // Submits and lets the routing tasks finish; vcmCmd's own result.
    int run(ITL* itl, std::initializer_list<UINT8> cdb, UINT32 tag = 1) {
        int r = vcmCmd(command(itl, cdb, tag));
        ktest::settle();
        return r;
    }
    UINT32 sks(ITL* itl) const {
        return (UINT32)itl->sense[15] << 16 | (UINT32)itl->sense[16] << 8 | itl->sense[17];
    }
    int opcodesSent(UINT8 op) const {
        int n = 0;
        for (auto& c : d.cdbs) n += c[0] == op;
        return n;
    }
};

}  // namespace

TEST_F(Rsv, ConflictsAreRefusedAndLogged) {
    ASSERT_EQ(run(ia, kReserve), 0);
    EXPECT_EQ(a.lastStatus(), 0);
    EXPECT_EQ(d.tdev.ResvITL, ia);
    EXPECT_EQ(d.tdev.reservingITL, ia);
    EXPECT_EQ(opcodesSent(0x16), 1);

    SNO* inq = command(ib, {0x12, 0, 0, 0, 36, 0}, 2);
    ASSERT_EQ(vcmCmd(inq), 0);
    EXPECT_NE(inq->flags & SNO_FLAG_RESERVED, 0u);
    ktest::settle();
    EXPECT_EQ(run(ib, kRead, 3), 0x18);  // the host side answers it
    EXPECT_EQ(run(ib, kRelease, 4), 0);
    EXPECT_EQ(b.lastStatus(), 0);
    EXPECT_EQ(d.tdev.ResvITL, ia);  // not B's to release
    EXPECT_EQ(opcodesSent(0x17), 0);
    std::string log = ktest::captured([] { cleShow(5, nullptr); });
    EXPECT_NE(log.find("28 00 00 00 00 00 00 00 01 00\n"), std::string::npos) << log;
    EXPECT_NE(log.find("Status 18h Data Req. 0, Xfer 0\n"), std::string::npos) << log;

    ASSERT_EQ(run(ia, kRelease, 5), 0);
    EXPECT_EQ(a.lastStatus(), 0);
    EXPECT_EQ(d.tdev.ResvITL, nullptr);
    EXPECT_EQ(d.tdev.reservingITL, nullptr);
    EXPECT_EQ(opcodesSent(0x17), 1);
    EXPECT_EQ(run(ib, kRead, 6), 0);
}

TEST_F(Rsv, PrecheckByOpcode) {
    d.tdev.ResvITL = d.tdev.reservingITL = ia;
    struct {
        UINT8 op;
        UINT32 type;
        int mode;
        UINT32 snoFlags;
        int result;
        bool marked;
    } cases[] = {
        {0x03, 0, -1, 0, 0, true},    {0x12, 0, -1, 0, 0, true},    {0x17, 0, -1, 0, 0, true},
        {0x1E, 0, -1, 0, 0, true},    {0x57, 0, -1, 0, 0, true},    {0xDF, 0, -1, 0, 0, false},
        {0x05, 1, -1, 0, 0, true},    {0x05, 0, -1, 0, 0x18, false}, {0x44, 1, -1, 0, 0, true},
        {0x16, 0, -1, 0, 0x18, false}, {0x83, 0, -1, 0, 0x18, false}, {0x1A, 0, 2, 0, 0, true},
        {0x1A, 0, 8, 0, 0x18, false}, {0x5A, 0, 12, 0, 0x18, false}, {0x00, 0, -1, 0, 0x18, false},
        {0x00, 0, -1, SNO_FLAG_RESV_EXEMPT, 0, true},
    };
    for (auto& c : cases) {
        d.tdev.DeviceType = c.type;
        firmwareMode = c.mode;
        SNO* sno = command(ib, {c.op}, 1);
        sno->flags = c.snoFlags;
        EXPECT_EQ(vcmPrecheck(sno), c.result) << std::hex << (int)c.op;
        EXPECT_EQ((sno->flags & SNO_FLAG_RESERVED) != 0, c.marked) << std::hex << (int)c.op;
        vcmFreeSno(sno);
    }
    // The holder's own commands pass unmarked.
    SNO* own = command(ia, {0x00}, 1);
    own->flags = SNO_FLAG_RESERVED;
    EXPECT_EQ(vcmPrecheck(own), 0);
    EXPECT_EQ(own->flags & SNO_FLAG_RESERVED, 0u);
}

TEST_F(Rsv, ReservedBitsOfByteOne) {
    struct {
        UINT8 op, byte1;
        UINT32 sks;
        UINT8 byte1After;
    } cases[] = {
        {0x16, 0x04, 0xCA0001, 0x04},
        {0x56, 0x13, 0xC80001, 0x12},  // the lowest reserved bit, reported before it is cleared
        {0x56, 0x30, 0xCD0001, 0x10},
        {0x57, 0x80, 0xCF0001, 0x00},
        {0x17, 0x01, 0xC80001, 0x01},
    };
    for (auto& c : cases) {
        SNO* sno = command(ia, {c.op, c.byte1, 0, 0, 0, 0, 0, 0, 0, 0}, 1);
        a.freeOnDone = false;
        ASSERT_EQ(vcmCmd(sno), 0);
        ktest::settle();
        EXPECT_EQ(a.lastStatus(), 2) << std::hex << (int)c.op;
        EXPECT_EQ(senseOf(ia), "5 24/00");
        EXPECT_EQ(sks(ia), c.sks) << std::hex << (int)c.op << " " << (int)c.byte1;
        EXPECT_EQ(sno->cdb[1], c.byte1After);
        EXPECT_EQ(d.tdev.ResvITL, nullptr);
    }
    EXPECT_TRUE(d.cdbs.empty());
}

TEST_F(Rsv, LocalReservationsNeverReachTheDevice) {
    d.tdev.localRsv = 1;
    ASSERT_EQ(run(ia, kReserve), 0);
    EXPECT_EQ(d.tdev.ResvITL, ia);
    ASSERT_EQ(run(ia, {0x56, 0, 0, 0, 0, 0, 0, 0, 0, 0}), 0);
    ASSERT_EQ(run(ia, kRelease), 0);
    EXPECT_EQ(d.tdev.ResvITL, nullptr);
    EXPECT_TRUE(d.cdbs.empty());
}

TEST_F(Rsv, DeviceAnswersAndFailures) {
    // A RELEASE the device answers with a reset unit attention: its
    // reservation is gone anyway, the host gets GOOD.
    ASSERT_EQ(run(ia, kReserve), 0);
    d.entry = [](XACT* x) {
        memset(x->itl->sense, 0, 18);
        x->itl->sense[2] = 6;
        x->itl->sense[12] = 0x29;
        return 2;
    };
    ASSERT_EQ(run(ia, kRelease), 0);
    EXPECT_EQ(a.lastStatus(), 0);
    EXPECT_EQ(d.tdev.ResvITL, nullptr);
    // A device that rejects RESERVE keeps the router's state; its status goes to the host.
    d.entry = [](XACT*) { return 0x18; };
    ASSERT_EQ(run(ia, kReserve), 0);
    EXPECT_EQ(a.lastStatus(), 0x18);
    EXPECT_EQ(d.tdev.ResvITL, nullptr);
    // Forwarding fails outright: nothing is kept and the routing task answers.
    d.entry = [](XACT*) { return -1; };
    ASSERT_EQ(run(ia, {0x56, 0, 0, 0, 0, 0, 0, 0, 0, 0}), 0);
    EXPECT_EQ(d.tdev.ResvITL, nullptr);
    EXPECT_EQ(senseOf(ia), "b 05/00");
    EXPECT_EQ(d.cdbs.back(), (std::vector<UINT8>{0x16, 0, 0, 0, 0, 0}));  // RESERVE(10) goes as RESERVE(6)
}

// After another host's target reset a RESERVE first waits for its nexus to
// learn of the reset.
TEST_F(Rsv, ReserveAfterAnotherHostsTargetReset) {
    SNO* tr = request(ib, SCSIREQ_TARGET_RESET, 9);
    ASSERT_EQ(vcmCmd(tr), 0);
    ktest::settle();
    ASSERT_EQ(d.tdev.resetITL, ib);
    ASSERT_EQ(vcmCmd(command(ia, kReserve, 1)), 0);
    ktest::settle();
    EXPECT_TRUE(a.statuses().empty());  // waiting
    std::vector<UINT8> ua(18, 0);
    ua[0] = 0x70, ua[2] = 6, ua[7] = 10, ua[12] = 0x29, ua[13] = 0x02;
    vcmPostUa(ib, ua.data(), 18);  // the target side tells A's nexus
    ktest::step(10);
    ktest::settle();
    EXPECT_EQ(a.lastStatus(), 2);
    EXPECT_EQ(senseOf(ia), "6 29/02");
    EXPECT_EQ(d.tdev.ResvITL, nullptr);
    ASSERT_EQ(run(ia, kReserve, 2), 0);
    EXPECT_EQ(a.lastStatus(), 0);
    EXPECT_EQ(d.tdev.ResvITL, ia);
}

// Two nexuses reserving during the wait: only one is granted.
TEST_F(Rsv, Reserve10WaitRechecksForAnotherReservation) {
    d.tdev.resetITL = ib;
    Host c;
    ITL* ic = nexus(c, d);
    settleUa(ic);
    ASSERT_EQ(vcmCmd(command(ia, {0x56, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 1)), 0);
    ktest::settle();
    EXPECT_TRUE(a.statuses().empty());
    ASSERT_EQ(run(ic, {0x56, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 2), 0);
    EXPECT_EQ(c.lastStatus(), 0);
    EXPECT_EQ(d.tdev.ResvITL, ic);
    ktest::step(10);
    ktest::settle();
    EXPECT_EQ(a.lastStatus(), 0x18);
    EXPECT_EQ(d.tdev.ResvITL, ic);
    EXPECT_EQ(d.tdev.reservingITL, ic);
    // With nothing to learn the wait ends after 10 rounds and reserves.
    ASSERT_EQ(run(ic, kRelease, 3), 0);
    d.tdev.resetITL = ib;
    ASSERT_EQ(vcmCmd(command(ia, kReserve, 4)), 0);
    for (int i = 0; i < 11; i++) {
        ktest::step(10);
        ktest::settle();
    }
    EXPECT_EQ(a.lastStatus(), 0);
    EXPECT_EQ(d.tdev.ResvITL, ia);
}

TEST_F(Rsv, ThirdPartyReservation) {
    Host m;  // a copy manager reserving for host A
    ITL* im = nexus(m, d);
    settleUa(im);
    a.wwnHi = 0x21000001, a.wwnLo = 0x0A0B0C0D;
    onlineHosts = {{0x21000009, 9}, {a.wwnHi, a.wwnLo}};
    onlineItls.assign(2, std::vector<ITL*>(8, nullptr));
    onlineItls[1][5] = ia;
    m.fromHost = {0x21, 0x00, 0x00, 0x01, 0x0A, 0x0B, 0x0C, 0x0D};
    const std::initializer_list<UINT8> rsv3 = {0x56, 0x12, 0, 0, 0, 0, 0, 0, 8, 0};
    ASSERT_EQ(run(im, rsv3), 0);
    EXPECT_EQ(m.lastStatus(), 0);
    EXPECT_EQ(d.tdev.ResvITL, ia);
    EXPECT_EQ(d.tdev.reservingITL, im);
    EXPECT_EQ(run(ia, kRead, 2), 0);
    EXPECT_EQ(a.lastStatus(), 0);
    EXPECT_EQ(run(im, {0x83, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 3), 0);  // EXTENDED COPY passes
    EXPECT_EQ(run(im, rsv3, 4), 0);
    EXPECT_EQ(m.lastStatus(), 0);
    EXPECT_EQ(run(ib, kRead, 5), 0x18);
    EXPECT_EQ(run(im, kRead, 6), 0x18);
    // RELEASE(10) naming the same host ends it.
    ASSERT_EQ(run(im, {0x57, 0x12, 0, 0, 0, 0, 0, 0, 8, 0}, 7), 0);
    EXPECT_EQ(m.lastStatus(), 0);
    EXPECT_EQ(d.tdev.ResvITL, nullptr);
    EXPECT_EQ(d.cdbs.back(), (std::vector<UINT8>{0x17, 0, 0, 0, 0, 0}));

    // The router's own name: its internal nexus holds it.
    ITL internal{};
    d.tdev.internalITL = &internal;
    m.fromHost = {0x20, 0x00, 0x00, 0x00, 0x02, 0x5A, 0x17, 0x01};
    ASSERT_EQ(run(im, rsv3, 8), 0);
    EXPECT_EQ(d.tdev.ResvITL, &internal);
    d.tdev.ResvITL = d.tdev.reservingITL = nullptr;
    d.tdev.internalITL = nullptr;

    // A port nobody logged in with.
    m.fromHost = {0x21, 0, 0, 0, 0, 0, 0, 0x77};
    ASSERT_EQ(run(im, rsv3, 9), 0);
    EXPECT_EQ(m.lastStatus(), 2);
    EXPECT_EQ(senseOf(im), "5 26/00");
    EXPECT_EQ(d.tdev.ResvITL, nullptr);
}

TEST_F(Rsv, ThirdPartyCdbChecks) {
    struct {
        std::initializer_list<UINT8> cdb;
        UINT32 sks;
    } cases[] = {
        {{0x56, 0x10, 0, 0, 0, 0, 0, 0, 8, 0}, 0xCA0001},   // no LONGID
        {{0x56, 0x12, 0, 0, 0, 0, 0, 0, 16, 0}, 0xC00008},  // list length 16
        {{0x56, 0x12, 0, 0, 0, 0, 0, 1, 8, 0}, 0xC00007},
        {{0x57, 0x10, 0, 0, 0, 0, 0, 0, 8, 0}, 0xCA0001},
    };
    for (auto& c : cases) {
        ASSERT_EQ(run(ia, c.cdb), 0);
        EXPECT_EQ(a.lastStatus(), 2);
        EXPECT_EQ(senseOf(ia), "5 24/00");
        EXPECT_EQ(sks(ia), c.sks);
    }
    EXPECT_TRUE(d.cdbs.empty());
}
