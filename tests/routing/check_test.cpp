// CDB checks, the ACA and unit-attention answers of a nexus, and the
// unit-attention ring of a device.
#include <gtest/gtest.h>

#include "pf/cpu.h"
#include "routing/fixture.h"
#include "routing/uaQueue.h"
#include "support/ktest.h"

using namespace rt;

namespace {

struct Check : testing::Test {
    ktest::AsTask self{10};
    Host h;
    Device d;
    ITL* itl;
    void SetUp() override {
        vcmMaxSno = 16;
        ASSERT_EQ(vcmPoolCreate(), 0);
        itl = nexus(h, d);
        settleUa(itl);
    }
    UINT32 sks() const { return (UINT32)itl->sense[15] << 16 | (UINT32)itl->sense[16] << 8 | itl->sense[17]; }
};

std::vector<UINT8> ua(int asc, int ascq) {
    std::vector<UINT8> s(18, 0);
    s[0] = 0x70;
    s[2] = 6;
    s[7] = 10;
    s[12] = (UINT8)asc;
    s[13] = (UINT8)ascq;
    return s;
}

}  // namespace

TEST_F(Check, ControlByteAndOpcodeGroup) {
    struct {
        const char* what;
        std::vector<UINT8> cdb;
        UINT32 snoFlags;
        int result, asc;
        UINT32 sks;
        UINT8 control;
    } cases[] = {
        {"6-byte, clean", {0x00, 0, 0, 0, 0, 0}, 0, 0, 0, 0, 0},
        {"10-byte LINK", {0x28, 0, 0, 0, 0, 0, 0, 0, 0, 0x01}, 0, 2, 0x24, 0xC80009, 0x01},
        {"10-byte NACA and vendor bit 6", {0x28, 0, 0, 0, 0, 0, 0, 0, 0, 0x44}, 0, 0, 0, 0, 0x44},
        {"6-byte FLAG and reserved bit 4", {0x12, 0, 0, 0, 36, 0x12}, 0, 2, 0x24, 0xC90005, 0x12},
        {"12-byte reserved bit 3", {0xA0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x08}, 0, 2, 0x24, 0xCB000B, 0x08},
        {"16-byte clean", {0x88, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x80}, 0, 0, 0, 0, 0x80},
        {"group 3", {0x60, 0, 0, 0, 0, 0}, 0, 2, 0x20, 0xC00000, 0},
        {"group 7", {0xE0, 0, 0, 0, 0, 0}, 0, 2, 0x20, 0xC00000, 0},
        {"both directions", {0x28, 0, 0, 0, 0, 0, 0, 0, 0, 0x04}, SNO_FLAG_HOST_READ | SNO_FLAG_HOST_WRITE, 2, 0x26,
         0xC00009, 0},
    };
    for (auto& c : cases) {
        SNO* sno = command(itl, {}, 1);
        std::copy(c.cdb.begin(), c.cdb.end(), sno->cdb);
        sno->flags |= c.snoFlags;
        itl->flags &= ~(ITL_FLAG_SENSE_VALID | ITL_FLAG_ACA);
        EXPECT_EQ(vcmCdbCheck(sno), c.result) << c.what;
        EXPECT_EQ(sno->control, c.control) << c.what;
        if (c.result) {
            EXPECT_EQ(itl->sense[2], 5) << c.what;
            EXPECT_EQ(itl->sense[12], c.asc) << c.what;
            EXPECT_EQ(sks(), c.sks) << c.what;
            EXPECT_NE(itl->flags & ITL_FLAG_SENSE_VALID, 0u) << c.what;
        }
        vcmFreeSno(sno);
    }
}

TEST_F(Check, VendorUniqueControlByte) {
    struct {
        std::vector<UINT8> cdb;
        int len, result;
        UINT32 sks;
    } cases[] = {
        {{0x7E, 0, 0, 0, 0, 0x04}, 6, 0, 0},  // NACA only
        {{0x7E, 0, 0, 0, 0, 0x40}, 6, 2, 0xCE0005},  // vendor bits count here
        {{0x60, 0, 0, 0, 0, 0, 0, 0x80}, 8, 2, 0xCF0007},
        {{0x88, 0, 0, 0, 0, 0}, 6, 0, 0},              // group 4 at the length given
        {{0xE0, 0, 0}, 0, 2, 0xC00000},               // no length: invalid opcode
        {{0x7E, 0, 0, 0, 0, 0}, 136, 2, 0xC00000},    // past the CDB's 16 bytes: the same
        {{0x28, 0, 0, 0, 0, 0, 0, 0, 0, 0x80}, 10, 2, 0xCF0009},
    };
    for (auto& c : cases) {
        SNO* sno = command(itl, {}, 1);
        std::copy(c.cdb.begin(), c.cdb.end(), sno->cdb);
        EXPECT_EQ(vcmCdbCheckVU(sno, c.len), c.result) << (int)c.cdb[0];
        if (c.result) {
            EXPECT_EQ(sks(), c.sks) << (int)c.cdb[0];
        }
        vcmFreeSno(sno);
    }
}

// While ACA is active only ACA-tagged commands run.
TEST_F(Check, AcaMatrix) {
    struct {
        UINT32 attr;
        UINT8 control;
        int result;
    } cases[] = {
        {SNO_TASK_SIMPLE, 0x00, 0x08},
        {SNO_TASK_SIMPLE, 0x04, 0x30},
        {SNO_TASK_HEAD_OF_QUEUE, 0x04, 0x30},
        {SNO_TASK_ACA, 0x00, 0},
        {SNO_TASK_ACA, 0x04, 0},
    };
    for (auto& c : cases) {
        SNO* sno = command(itl, {0x00, 0, 0, 0, 0, 0}, 1, c.attr);
        sno->control = c.control;
        itl->flags |= ITL_FLAG_ACA;
        EXPECT_EQ(vcmCheckUa(itl, sno, 0x00), c.result) << c.attr << " " << (int)c.control;
        vcmFreeSno(sno);
    }
}

TEST_F(Check, UnitAttentionAnswers) {
    SNO* sno = command(itl, {0x00, 0, 0, 0, 0, 0}, 1);
    // A new nexus: INQUIRY and REPORT LUNS pass, the next command gets 29h/00h.
    Host other;
    ITL* n = nexus(other, d);
    EXPECT_EQ(vcmCheckUa(n, sno, 0x12), 0);
    EXPECT_EQ(vcmCheckUa(n, sno, 0xA0), 0);
    EXPECT_NE(n->flags & ITL_FLAG_UA_PENDING, 0u);
    EXPECT_EQ(vcmCheckUa(n, sno, 0x00), 2);
    EXPECT_EQ(senseOf(n), "6 29/00");
    EXPECT_EQ(n->senseLen, 18u);
    EXPECT_EQ(n->flags & ITL_FLAG_UA_PENDING, 0u);
    EXPECT_EQ(vcmCheckUa(n, sno, 0x00), 0);
    EXPECT_EQ(n->flags & ITL_FLAG_SENSE_VALID, 0u);  // stale sense dropped

    // Two queued by another nexus: drained one command at a time; REQUEST
    // SENSE takes one as its data with GOOD.
    auto a = ua(0x2A, 0x01), b = ua(0x3F, 0x0E);
    vcmPostUa(itl, a.data(), 18);
    vcmPostUa(itl, b.data(), 18);
    EXPECT_EQ(vcmCheckUa(n, sno, 0x03), 0);
    EXPECT_EQ(senseOf(n), "6 2a/01");
    EXPECT_NE(n->flags & ITL_FLAG_UA_PENDING, 0u);
    EXPECT_EQ(vcmCheckUa(n, sno, 0x00), 2);
    EXPECT_EQ(senseOf(n), "6 3f/0e");
    EXPECT_EQ(n->flags & ITL_FLAG_UA_PENDING, 0u);
    // The poster does not see its own.
    EXPECT_EQ(itl->flags & ITL_FLAG_UA_PENDING, 0u);

    // Sense repeat: the next command clears only the repeat mark.
    n->flags |= ITL_FLAG_SENSE_VALID | ITL_FLAG_SENSE_REPEAT;
    EXPECT_EQ(vcmCheckUa(n, sno, 0x00), 0);
    EXPECT_EQ(n->flags & (ITL_FLAG_SENSE_VALID | ITL_FLAG_SENSE_REPEAT), ITL_FLAG_SENSE_VALID);
    EXPECT_EQ(vcmCheckUa(n, sno, 0x03), 0);  // REQUEST SENSE keeps the sense
    EXPECT_NE(n->flags & ITL_FLAG_SENSE_VALID, 0u);

    // Other sense keys are not unit attentions.
    auto nr = ua(0x04, 0x01);
    nr[2] = 2;
    EXPECT_EQ(vcmPostUa(itl, nr.data(), 18), 0);
    EXPECT_EQ(n->flags & ITL_FLAG_UA_PENDING, 0u);
}

// What interrupt level flags on a nexus while its task loads a unit
// attention (another unit attention, a logout) is kept.
TEST_F(Check, UnitAttentionFlaggedFromInterruptLevelIsKept) {
    Host other;
    ITL* poster = nexus(other, d);
    static ITL *posterp, *itlp;
    posterp = poster;
    itlp = itl;
    d.tdev.ops.postSense = [](SNO*, TDEV*, UINT8*, int) {
        atInterrupt([] {
            auto s = ua(0x2A, 0x09);
            vcmPostUa(posterp, s.data(), 18);
            itlp->flags |= ITL_FLAG_LOGGED_OUT;
        });
        return 0;
    };
    SNO* sno = command(itl, {0x00, 0, 0, 0, 0, 0}, 1);
    itl->flags |= ITL_FLAG_UA_PENDING;
    EXPECT_EQ(vcmCheckUa(itl, sno, 0x00), 2);  // the default 29h/00h; the new one arrived meanwhile
    EXPECT_EQ(senseOf(itl), "6 29/00");
    EXPECT_NE(itl->flags & ITL_FLAG_UA_PENDING, 0u);
    EXPECT_NE(itl->flags & ITL_FLAG_LOGGED_OUT, 0u);
    d.tdev.ops.postSense = nullptr;
    EXPECT_EQ(vcmCheckUa(itl, sno, 0x00), 2);
    EXPECT_EQ(senseOf(itl), "6 2a/09");
}

TEST_F(Check, UaRingWindowOwnersAndWrap) {
    UaQueue* q = uaQCreate();
    ASSERT_NE(q, nullptr);
    ITL a{}, b{};
    UINT8 s[128];
    int seq = -1;
    EXPECT_EQ(uaQPending(q, &a, &seq), nullptr);
    EXPECT_EQ(uaQGet(q, s, 128, &a, &seq), -1);
    for (int i = 0; i < 6; i++) {
        auto u = ua(0x30 + i, 0);
        EXPECT_EQ(uaQSend(q, u.data(), 18, &b), 0);
    }
    EXPECT_EQ(q->numUas, 4u);
    EXPECT_EQ(q->pOutIndx, 2);
    EXPECT_EQ(q->pInIndx, 5);
    seq = 0;  // overwritten: the oldest comes next
    ASSERT_EQ(uaQGet(q, s, 128, &a, &seq), 0);
    EXPECT_EQ(seq, 2);
    EXPECT_EQ(s[12], 0x32);
    seq = 3;
    ASSERT_EQ(uaQGet(q, s, 128, &a, &seq), 0);
    EXPECT_EQ(seq, 4);
    seq = 5;  // up to date
    EXPECT_EQ(uaQGet(q, s, 128, &a, &seq), -1);
    EXPECT_EQ(seq, 5);
    // Its own entries are skipped; seq still moves past them.
    seq = 3;
    EXPECT_EQ(uaQPending(q, &b, &seq), nullptr);
    EXPECT_EQ(seq, 5);
    EXPECT_EQ(uaQClearLastOwner(q, &a), -1);
    EXPECT_EQ(uaQClearLastOwner(q, &b), 0);
    seq = 4;
    EXPECT_NE(uaQPending(q, &b, &seq), nullptr);
    EXPECT_EQ(seq, 5);
    // Sequence numbers wrap from 255 to 0.
    for (int i = 6; i < 256; i++) uaQSend(q, nullptr, 0, &b);
    EXPECT_EQ(q->pInIndx, 255);
    uaQSend(q, nullptr, 0, &b);
    EXPECT_EQ(q->pInIndx, 0);
    EXPECT_EQ(q->pOutIndx, 253);
    seq = 254;
    EXPECT_EQ(uaQPending(q, &a, &seq), q->pIn == q->pBuf ? q->pEnd : q->pIn - 1);
    EXPECT_EQ(seq, 255);
    EXPECT_EQ(uaQClear(q), 0);
    EXPECT_EQ(q->numUas, 0u);
    EXPECT_EQ(q->pInIndx, -1);
    uaQLog(q);
    uaQLog(nullptr);
    EXPECT_EQ(uaQDelete(q), 0);
    EXPECT_EQ(uaQDelete(nullptr), -1);
    EXPECT_EQ(uaQSend(nullptr, s, 18, &a), -1);
}
