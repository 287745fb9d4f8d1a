// The common command parse on the routing core's test host side and
// device: what the host hears when its side of a step fails, and answers
// whose one-byte lengths must stay true.
#include <gtest/gtest.h>

#include <vector>

#include "handler_fixture.h"
#include "scsi/scsicomm.h"

namespace {

class CommonParse : public HandlerTest {};

// The host side refuses the parameter list (a stale command: its sense is
// loaded): nothing goes to the device, and the host gets CHECK CONDITION.
TEST_F(CommonParse, AModeSelectWhoseParametersDidNotArriveEndsWithItsStatus) {
    for (bool ten : {false, true}) {
        SCOPED_TRACE(ten ? "MODE SELECT(10)" : "MODE SELECT(6)");
        h.steps.clear();
        d.cdbs.clear();
        h.entryResult = 2;
        SNO* sno = ten ? rt::command(itl, {0x55, 0x10, 0, 0, 0, 0, 0, 0, 12, 0}, ++tag)
                       : rt::command(itl, {0x15, 0x10, 0, 0, 12, 0}, ++tag);
        int r = scsicommParse(sno);
        vcmFreeSno(sno);
        h.entryResult = 0;
        EXPECT_EQ(r, 2);
        EXPECT_TRUE(d.cdbs.empty());
        ASSERT_EQ(h.statuses().size(), 1u);
        EXPECT_EQ(h.statuses()[0].status, 2);
    }
}

}  // namespace

namespace {

// MODE SENSE(6) whose rewritten pages would pass 256 bytes: the answer
// stops at whole pages within what its one-byte length can say.
TEST_F(CommonParse, ModeSenseSixKeepsItsLengthByteTrue) {
    d.entry = [](XACT* x) {
        auto* b = static_cast<UINT8*>(x->buffer);
        if (x->cdb[0] != 0x1A) return 0;
        memset(b, 0, (size_t)x->length);
        const int total = 254;
        b[0] = total - 1;
        b[4] = 0x01, b[5] = 0x0A;             // 12 bytes
        b[16] = 0x19, b[17] = total - 16 - 2;  // to the end
        x->residual = x->length - total;
        return 0;
    };
    SNO* sno = rt::command(itl, {0x1A, 0x08, 0x3F, 0, 0xFF, 0}, ++tag);
    EXPECT_EQ(scsicommParse(sno), 0);
    vcmFreeSno(sno);
    ASSERT_GE(h.toHost.size(), 4u);
    EXPECT_LE(h.toHost.size(), 255u);
    EXPECT_EQ((size_t)h.toHost[0] + 1, h.toHost.size());
    // Whole pages after the header.
    size_t at = 4;
    while (at + 2 <= h.toHost.size()) at += 2 + h.toHost[at + 1];
    EXPECT_EQ(at, h.toHost.size());
}

}  // namespace
