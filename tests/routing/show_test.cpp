// The operator's displays of the routing core.
#include <gtest/gtest.h>

#include "pf/sem.h"
#include "routing/fixture.h"
#include "support/capture.h"
#include "support/ktest.h"

using namespace rt;

TEST(RoutingShow, CountsTasksDevicesAndReservations) {
    ktest::AsTask self(10);
    vcmMaxSno = 100;
    ASSERT_EQ(vcmInit(), 0);
    Host h;
    h.wwnHi = 0x21000011, h.wwnLo = 0x22334455;
    Device d, e;
    memcpy(e.tdev.inquiry + 8, "OTHER   TAPE            1.00", 28);
    static int shows;
    // As the handlers print it: the line's tail without its newline.
    e.tdev.ops.devShow = [](TDEV*) { return shows++, printf("Blocksize 0"), fflush(stdout); };
    present(0, &d.tdev);
    present(1999, &e.tdev);
    ITL* itl = nexus(h, d);
    settleUa(itl);

    std::string out = ktest::captured([] { vcmShow(); });
    EXPECT_EQ(out, "VCM: 20 tasks started\nMGT List Count 0\nCMD List Count 0\nFree Pool Count 100\n");

    int n = 0;
    out = ktest::captured([&] { n = targets(); });
    EXPECT_EQ(n, 2);
    EXPECT_EQ(shows, 1);
    EXPECT_EQ(out.rfind("Idx Tdev       Vendor   Product          Rev  | Type Specific\n", 0), 0u) << out;
    char line[128];
    snprintf(line, sizeof line, "1999 %p OTHER    TAPE             1.00 | Blocksize 0\n", static_cast<void*>(&e.tdev));
    EXPECT_NE(out.find(line), std::string::npos) << out;
    snprintf(line, sizeof line, "  0 %p TESTVEN  TESTPRODUCT      0001 | \n", static_cast<void*>(&d.tdev));
    EXPECT_NE(out.find(line), std::string::npos) << out;

    d.tdev.ResvITL = itl;
    out = ktest::captured([&] { n = reserveShow(0); });
    EXPECT_EQ(n, 1);
    snprintf(line, sizeof line, "%p         21000011.22334455\n", static_cast<void*>(itl));
    EXPECT_NE(out.find(line), std::string::npos) << out;
    EXPECT_EQ(out.find("OTHER"), std::string::npos);
    out = ktest::captured([&] { n = reserveShow(1); });
    EXPECT_EQ(n, 1);
    EXPECT_NE(out.find("OTHER"), std::string::npos);

    // A busy command task shows its SNO.
    SEM_ID gate = semBCreate(SEM_Q_FIFO, SEM_EMPTY);
    d.parse = [&](SNO* sno) { return semTake(gate, WAIT_FOREVER), vcmSendStatus(sno, 0); };
    ASSERT_EQ(vcmCmd(command(itl, {0, 0, 0, 0, 0, 0}, 0x1234)), 0);
    ktest::settle();
    out = ktest::captured([] { vcmTaskShow(); });
    EXPECT_EQ(ktest::count(out, " (IDLE)\n"), 23);
    EXPECT_NE(out.find("Tag 1234h"), std::string::npos) << out;
    EXPECT_NE(out.find("MGMTTASK 3 (IDLE)\n"), std::string::npos);
    semGive(gate);
    ktest::settle();
}
