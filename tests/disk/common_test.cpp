// The common command parse on the routing core's test host side and
// device: what the host hears when its side of a step fails.
#include <gtest/gtest.h>

#include <vector>

#include "core/lbuf.h"
#include "routing/fixture.h"
#include "scsi/scsicomm.h"
#include "support/ktest.h"

namespace {

class CommonParse : public testing::Test {
protected:
    ktest::AsTask self{200};
    rt::Host h;
    rt::Device d{TDEV_TYPE_SEQUENTIAL, TDEV_CTRL_SCSI};
    ITL* itl = nullptr;
    UINT32 tag = 0;

    void SetUp() override {
        ASSERT_EQ(vcmInit(), 0);
        lbufPoolInit(0);
        d.parse = scsicommParse;
        itl = rt::nexus(h, d);
        rt::settleUa(itl);
    }
};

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
