// The operator's displays of the routing core.
#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "pf/sem.h"
#include "pf/sym.h"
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
    e.tdev.ops.devShow = [](TDEV*) {  // as devices do: no line end
        shows++;
        int n = printf("Blocksize 0");
        fflush(stdout);
        return n;
    };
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
    EXPECT_EQ(out.find("0x00000000 NULL"), std::string::npos) << out;  // no trace of zeros
    EXPECT_NE(out.find("Tag 1234h"), std::string::npos) << out;
    EXPECT_NE(out.find("MGMTTASK 3 (IDLE)\n"), std::string::npos);
    semGive(gate);
    ktest::settle();
}

// A task switched out shows the calls that led it there, innermost first,
// walked from the registers its last switch saved: each idle command task
// waits in semTake, called from its body.
TEST(RoutingShow, SwitchedOutTasksShowTheirCalls) {
    ktest::AsTask self(10);
    ASSERT_EQ(vcmInit(), 0);
    sysSymTbl = symTblCreate(8, TRUE, nullptr);
    ASSERT_NE(sysSymTbl, nullptr);
    struct {
        const char* name;
        void* value;
    } syms[] = {{"semTake", (void*)semTake}, {"vcmTask", (void*)vcmTask}, {"vcmMgmtTask", (void*)vcmMgmtTask}};
    for (auto& s : syms) ASSERT_EQ(symAdd(sysSymTbl, s.name, (char*)s.value, N_TEXT | N_EXT, 0), OK);
    ktest::settle();
    std::string out = ktest::captured([] { vcmTaskShow(); });
    auto trace = [&](const std::string& from, const std::string& to) {
        size_t a = out.find(from), b = out.find(to);
        EXPECT_NE(a, std::string::npos) << out;
        EXPECT_NE(b, std::string::npos) << out;
        return a == std::string::npos || b == std::string::npos ? std::string() : out.substr(a + from.size(), b - a - from.size());
    };
    // The line of a call from inside fn (a small offset: return addresses
    // past the few symbols known here resolve to them too).
    auto lineIn = [](const std::string& t, const std::string& fn) {
        std::istringstream in(t);
        std::string line;
        for (int k = 0; std::getline(in, line); k++) {
            size_t at = line.find(" " + fn + "+0x");
            if (at != std::string::npos && std::stoul(line.substr(at + fn.size() + 4), nullptr, 16) < 0x1000) return k;
        }
        return -1;
    };
    for (auto [t, body] : {std::pair<std::string, const char*>{trace("VCMTASK 0 (IDLE)\n", "VCMTASK 1"), "vcmTask"},
                           {trace("MGMTTASK 0 (IDLE)\n", "MGMTTASK 1"), "vcmMgmtTask"}}) {
        int wait = lineIn(t, "semTake"), caller = lineIn(t, body);
        EXPECT_GE(wait, 1) << t;  // below it, the kernel's switch
        EXPECT_GT(caller, wait) << t;
        EXPECT_EQ(t.find("0x00000000"), std::string::npos) << t;
        EXPECT_EQ(t.rfind("    0x", 0), 0u) << t;  // trace lines only
    }
}
