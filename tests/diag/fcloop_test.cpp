// The Fibre Channel loop-back on the driver and the controller models: a
// port with a loop-back plug passes every pattern through its four hop
// buffers, an ISP2200A is paused and set up first as its kind needs; a port
// without the plug counts loop errors, a controller that reports crc, parity
// and length errors has them added up, and either fails its cycles and its
// port test.
#include <regex>

#include "diag/diagtop.h"
#include "diag/fcLoop.h"
#include "fcdrv/fcdrv_fixture.h"
#include "pf/kernel.h"

namespace {

class FcLoop : public FcDrv {
   protected:
    void TearDown() override {
        fcTestFree();
        FcDrv::TearDown();
    }
    // Both ports plugged (or not), the controllers up without their monitors.
    void plugged(const char* first, const char* second, bool plug0 = true, bool plug1 = true) {
        boot(first, second);
        ASSERT_EQ(hwFcPortConfig(0, "loop", 1, 0, plug0), OK);
        ASSERT_EQ(hwFcPortConfig(1, "fabric", 1, 0, plug1), OK);
        upQuiet();
    }
    static int runInt(std::function<int()> fn, int ticks = 3000) {
        int r = -99;
        run([&] { r = fn(); }, ticks);
        return r;
    }
    // A timed test spins without blocking: it runs on a real clock, ten
    // times faster than the board's.
    static int timed(std::function<int()> fn) {
        kernelClockMode(KCLOCK_REAL, 10.0);
        int r = fn();
        kernelClockMode(KCLOCK_STEPPED, 1.0);
        return r;
    }
};

class FcLoopKind : public FcLoop, public ::testing::WithParamInterface<const char*> {};

TEST_P(FcLoopKind, APluggedPortPassesEveryPatternThroughItsHops) {
    {
        plugged(GetParam(), "isp2200");
        std::string out = ktest::captured([&] { EXPECT_EQ(runInt(fcTestInit), 2); });
        EXPECT_EQ(out, "Found controller 0.\nFound controller 1.\n");
        FcTestRow& r = fcTestControl.row[0];
        ASSERT_EQ(r.ctrl, fcSupCtrls[0]);
        UINT32 before = hwIspMailboxCount(hwIspAt(0), 0x45);
        EXPECT_EQ(runInt([] { return fcTestSubLoop(0); }), 0);
        EXPECT_EQ(hwIspMailboxCount(hwIspAt(0), 0x45) - before, 35u) << "seven sets of five hops";
        EXPECT_EQ(r.data, 0u);
        EXPECT_EQ(r.errors, 0u);
        // The last hop of the last set holds the memory-test stream.
        EXPECT_EQ(memcmp(r.compare, fcTestControl.source + 6 * FC_TEST_PART, FC_TEST_HOP), 0);
        EXPECT_EQ(memcmp(r.hop[3], fcTestControl.ioSource + 6 * FC_TEST_PART, FC_TEST_HOP), 0);

        out = ktest::captured([&] { EXPECT_EQ(timed([] { return fcTestLoop(0, 1); }), 0); });
        EXPECT_TRUE(std::regex_match(out, std::regex(R"(FC 1 \[##########\] Iterations [1-9]\d* Errors 0 - PASSED\n)")))
            << out;
        out = ktest::captured([&] { EXPECT_EQ(timed([] { return fcSlotTest(2); }), 0); });
        EXPECT_NE(out.find("Fibre Channel Port 2 returns PASSED\n"), std::string::npos) << out;
        EXPECT_EQ(runInt([] { return fcChannelTest(0); }), 0);
        EXPECT_EQ(fcTestFifoSize(4), -1) << "no controller";
        if (fcSupCtrls[0]->chipType == FC_ISP2200A) {
            UINT32 writes = hwIspMailboxCount(hwIspAt(0), 0x45);
            std::string fifo = ktest::captured([] { EXPECT_EQ(fcTestFifoSize(0), 0); });
            EXPECT_EQ(fifo, "") << "an ISP2200A is not touched";
            EXPECT_EQ(hwIspMailboxCount(hwIspAt(0), 0x45), writes);
        } else {
            // The buffer pool manager's status gives the FIFO size; the
            // module select is put back, so the mailboxes answer again.
            std::string fifo = ktest::captured([] { EXPECT_EQ(fcTestFifoSize(0), 32768); });
            EXPECT_EQ(fifo, "FC 1 - bpm_ctrl 0x0000  bpm_stat 0x0c00  fifo = 32768\n");
            EXPECT_EQ(runInt([] { return fcTestSubLoop(0); }), 0);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Kinds, FcLoopKind, ::testing::Values("isp2200", "isp2200a", "isp2300"));

TEST_F(FcLoop, PortFaultsFailTheirCyclesWithTheirCounts) {
    plugged("isp2200", "isp2300", true, false);
    ASSERT_EQ(runInt(fcTestInit), 2);
    // Port 2 has no plug: every set's first move answers "not a loop".
    FcTestRow& r1 = fcTestControl.row[1];
    EXPECT_NE(runInt([] { return fcTestSubLoop(1); }), 0);
    EXPECT_EQ(r1.loop, 7u);
    EXPECT_EQ(r1.errors, 1u);
    EXPECT_EQ(r1.crc + r1.par + r1.len + r1.data, 0u);
    std::string out = ktest::captured([&] { EXPECT_NE(timed([] { return fcSlotTest(2); }), 0); });
    EXPECT_TRUE(std::regex_search(out, std::regex(R"(FC 2 \[##########\] Iterations [1-9]\d* Errors [1-9]\d* - FAILED\n)")))
        << out;
    EXPECT_NE(out.find("Fibre Channel Port 2 returns FAILED\n"), std::string::npos) << out;
    EXPECT_EQ(r1.iterations, r1.errors);

    // Port 1 reports 2 crc, parity and length errors on every move.
    FcTestRow& r0 = fcTestControl.row[0];
    EXPECT_EQ(runInt([] { return fcTestSubLoop(0); }), 0);
    hwIspFault(hwIspAt(0), HW_ISP_FAULT_LOOPBACK, 2);
    EXPECT_NE(runInt([] { return fcTestSubLoop(0); }), 0);
    EXPECT_EQ(r0.crc, 14u);
    EXPECT_EQ(r0.par, 14u);
    EXPECT_EQ(r0.len, 14u);
    EXPECT_EQ(r0.loop, 0u);
    EXPECT_EQ(r0.iterations, 2u);
    EXPECT_EQ(r0.errors, 1u);
    out = ktest::captured([] { fcTestShow(1); });
    EXPECT_EQ(out, "==== Fc Loop Test Results ====\n  FC 1 : i 2  e 1 crc 14  par 14  len 14  loop 0  data 0"
                   "\n  FC 2 : i " + std::to_string(r1.iterations) + "  e " + std::to_string(r1.errors) +
                   " crc 0  par 0  len 0  loop " + std::to_string(r1.loop) + "  data 0\n");
    hwIspFault(hwIspAt(0), HW_ISP_FAULT_NONE, 0);
    EXPECT_EQ(runInt([] { return fcTestSubLoop(0); }), 0) << "the port passes again";

    // A controller whose firmware is not ready fails its channel test.
    hwIspFault(hwIspAt(0), HW_ISP_FAULT_SYSTEM_ERROR, 0x1234);
    settle(5);
    out = ktest::captured([&] { EXPECT_EQ(runInt([] { return fcChannelTest(0); }), -1); });
    EXPECT_EQ(out, "Fibre Channel in slot 1 returns FAILED \n");
}

// A byte damaged on its way back while every transfer completes: each set
// counts one mismatch in data and nothing else, and the cycles and the port
// pass; a damaged byte beyond the 64 KiB moves is never seen.
TEST_F(FcLoop, ADamagedByteIsADataMismatchThatFailsThePort) {
    plugged("isp2300", "isp2200");
    ASSERT_EQ(runInt(fcTestInit), 2);
    ASSERT_EQ(hwFcLoopbackCorrupt(0, 0x1234), OK);
    FcTestRow& r = fcTestControl.row[0];
    EXPECT_NE(runInt([] { return fcTestSubLoop(0); }), 0);
    EXPECT_EQ(r.data, 7u);
    EXPECT_EQ(r.errors, 1u);
    EXPECT_EQ(r.crc + r.par + r.len + r.loop, 0u);
    r.data = 0;  // a timed loop starts its iterations and errors again, not the data count
    std::string out = ktest::captured([&] { EXPECT_NE(timed([] { return fcSlotTest(1); }), 0); });
    EXPECT_NE(out.find("Fibre Channel Port 1 returns FAILED\n"), std::string::npos) << out;
    out = ktest::captured([] { fcTestShow(1); });
    EXPECT_NE(out.find("  FC 1 : i " + std::to_string(r.iterations) + "  e " + std::to_string(r.iterations) +
                       " crc 0  par 0  len 0  loop 0  data " +
                       std::to_string(7 * r.iterations) + "\n"),
              std::string::npos)
        << out;
    ASSERT_EQ(hwFcLoopbackCorrupt(0, 0x10000), OK);
    r.data = 0;
    EXPECT_EQ(runInt([] { return fcTestSubLoop(0); }), 0);
    EXPECT_EQ(r.data, 0u);
    ASSERT_EQ(hwFcLoopbackCorrupt(0, -1), OK);
    EXPECT_EQ(hwFcLoopbackCorrupt(0, 0x20000), ERROR);
}

TEST_F(FcLoop, OnlyPortsWithAControllerAreTested) {
    plugged("isp2200", "");
    std::string out = ktest::captured([&] { EXPECT_EQ(timed([] { return fcLbTest(1); }), 0); });
    EXPECT_TRUE(std::regex_match(out, std::regex("Found controller 0.\n==== FibreChannel Loopback Test ====\n"
                                                 R"(FC 1 \[##########\] Iterations [1-9]\d* Errors 0 - PASSED\n)"
                                                 "PASSED\n")))
        << out;
    out = ktest::captured([&] { EXPECT_EQ(timed([] { return fcTestLoop(1, 1); }), 0); });
    EXPECT_EQ(out, "") << "a port without a controller";
    out = ktest::captured([&] { EXPECT_EQ(runInt([] { return fcChannelTest(1); }), -1); });
    EXPECT_EQ(out, "Fibre Channel in slot 2 returns FAILED \n");
}

}  // namespace
