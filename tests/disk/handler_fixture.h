// A device handler's parse on the routing core's test host side and device:
// two hosts, the first's nexus the one the tests drive; the device's parse
// the common one unless a test puts another.
#pragma once

#include <gtest/gtest.h>

#include "core/lbuf.h"
#include "routing/fixture.h"
#include "scsi/scsicomm.h"
#include "support/ktest.h"

class HandlerTest : public testing::Test {
protected:
    ktest::AsTask self{200};
    rt::Host h, other;
    rt::Device d{TDEV_TYPE_SEQUENTIAL, TDEV_CTRL_SCSI};
    ITL* itl = nullptr;
    ITL* otherItl = nullptr;
    UINT32 tag = 0;

    void SetUp() override {
        ASSERT_EQ(vcmInit(), 0);
        lbufPoolInit(0);
        d.parse = scsicommParse;
        other.id = 1;
        itl = rt::nexus(h, d);
        otherItl = rt::nexus(other, d);
        rt::settleUa(itl);
        rt::settleUa(otherItl);
    }
};
