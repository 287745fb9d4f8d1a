// REQUEST SENSE answered from the sense a nexus holds: a unit attention
// that nexus already took, queued by another nexus, does not come back.
#include <gtest/gtest.h>

#include <vector>

#include "handler_fixture.h"
#include "routing/uaQueue.h"
#include "scsi/scsicomm.h"

namespace {

class HeldSense : public HandlerTest {
protected:
    // As a device handler: unit attentions first, then the common parse.
    int parse(std::initializer_list<UINT8> cdb) {
        SNO* sno = rt::command(itl, cdb, ++tag);
        int r = vcmCheckUa(itl, sno, sno->cdb[0]);
        if (r != 0) vcmSendStatus(sno, r);
        else r = scsicommParse(sno);
        vcmFreeSno(sno);
        return r;
    }
    void hold(UINT8 key, UINT8 asc, UINT8 ascq) {
        memset(itl->sense, 0, 18);
        itl->sense[0] = 0x70, itl->sense[2] = key, itl->sense[7] = 10, itl->sense[12] = asc, itl->sense[13] = ascq;
        itl->senseLen = 18;
        itl->flags |= ITL_FLAG_SENSE_VALID;
    }
};

TEST_F(HeldSense, AUnitAttentionAlreadyTakenIsNotArmedAgain) {
    auto* q = static_cast<UaQueue*>(d.tdev.UaQueue);
    ASSERT_NE(q, nullptr);
    const UINT8 reset[18] = {0x70, 0, 0x06, 0, 0, 0, 0, 10, 0, 0, 0, 0, 0x29, 0};
    // Other nexuses' resets, for this one: each taken in turn.
    for (int k = 0; k < 3; k++) uaQSend(q, reset, 18, otherItl);
    itl->flags |= ITL_FLAG_UA_PENDING;
    int attentions = 0;
    while (attentions < 6 && parse({0x00, 0, 0, 0, 0, 0}) == 2) {
        attentions++;
        EXPECT_EQ(rt::senseOf(itl), "6 29/00");
        EXPECT_EQ(parse({0x03, 0, 0, 0, 18, 0}), 0);
    }
    EXPECT_GE(attentions, 1);
    EXPECT_LT(attentions, 6);
    EXPECT_FALSE(itl->flags & ITL_FLAG_UA_PENDING);
    // A later CHECK CONDITION's sense fetched from what the nexus holds.
    for (int round = 0; round < 3; round++) {
        hold(0x03, 0x11, 0x01);
        h.toHost.clear();
        EXPECT_EQ(parse({0x03, 0, 0, 0, 18, 0}), 0) << round;
        ASSERT_EQ(h.toHost.size(), 18u);
        EXPECT_EQ(h.toHost[2], 0x03);
        EXPECT_EQ(h.toHost[12], 0x11);
        EXPECT_FALSE(itl->flags & ITL_FLAG_UA_PENDING) << round;
        EXPECT_EQ(parse({0x00, 0, 0, 0, 0, 0}), 0) << round;
    }
    // A unit attention posted after the one taken still comes.
    uaQSend(q, reset, 18, otherItl);
    hold(0x03, 0x11, 0x01);
    EXPECT_EQ(parse({0x03, 0, 0, 0, 18, 0}), 0);
    EXPECT_TRUE(itl->flags & ITL_FLAG_UA_PENDING);
    EXPECT_EQ(parse({0x00, 0, 0, 0, 0, 0}), 2);
}

}  // namespace
