// The memory test's checks: the data-path check through the SCSI memory
// move passes on sound memory; a fault injected into a pattern copy is
// found, posted as a bus fault, and the bus-fault path marks the boot line
// and starts the reboot task; the operator puts the boot line back.
#include <sys/stat.h>

#include <string>
#include <vector>

#include "board/nvram.h"
#include "board/usrConfig_st.h"
#include "core/amemTest.h"
#include "core/csSrvc.h"
#include "core/lbuf.h"
#include "routing/bnxcc.h"
#include "fixture.h"
#include "support/capture.h"
#include "pf/bootlib.h"
#include "pf/task.h"

namespace {

class MemTest : public ScsintTest {
protected:
    void SetUp() override {
        ScsintTest::SetUp();
        channel();
        ASSERT_EQ(snRescanDone(kChan), 0);
        scsiScanning = 0;
        ASSERT_EQ(amemTestPatterns(), 0);
        allowDataPathCheck = 1;
        snprintf(line, sizeof line, "%s", "korEmac(0,0)host:vxWorks h=192.168.1.128 e=192.168.1.200 u=user s=//ffs/bnx.rc f=0x8");
        sysBootLine = line;
        sysBootLineUnlock();
    }
    int run(int (*check)(int)) {
        int r = -100;
        ktest::stepped([&] { r = check(1); }, 600);
        return r;
    }
    BOOT_PARAMS parsed() {
        BOOT_PARAMS bp;
        bootStringToStruct(sysBootLine, &bp);
        return bp;
    }
    char line[BOOT_LINE_SIZE + 1];
};

TEST_F(MemTest, DataPathCheckPassesThroughTheChip) {
    EXPECT_EQ(run(ddfc), 0);
    EXPECT_EQ(run(amemScsiPciTest), 0);
    EXPECT_EQ(run(combinedAddrChecker), 0);
    EXPECT_EQ(run(systemAddrChecker), 0);
    allowDataPathCheck = 0;
    EXPECT_EQ(run(ddfc), 0);  // not allowed: nothing checked
}

TEST_F(MemTest, AnInjectedFaultTakesTheBusFaultPath) {
    // One word of the I/O copy of the address patterns goes bad: found,
    // and posted as the bus fault (class 7 code 10) whose subscriber runs
    // the path below in the event task.
    amemTestIoCopyWord(100, 0xDEADBEEF);
    EXPECT_EQ(run(ddfc), -3);
    EXPECT_EQ(run(combinedAddrChecker), -3);
    ktest::stepped([] { amemIbfNotify(nullptr, nullptr); }, 200);
    for (int k = 0; k < 10 && taskNameToId("rebootTask") == ERROR; k++) ktest::step(1);
    EXPECT_NE(taskNameToId("rebootTask"), ERROR);
    BOOT_PARAMS bp = parsed();
    EXPECT_STREQ(bp.startupScript, "Bus_Fault_Detected");
    EXPECT_EQ(bp.flags, 12);
    EXPECT_STREQ(bp.bootDev, "korEmac");
    char stored[BOOT_LINE_SIZE + 1] = {};
    ASSERT_EQ(sysNvRamGet(stored, BOOT_LINE_SIZE, 0), OK);
    EXPECT_EQ(std::string(stored), std::string(sysBootLine));
    taskDelete(taskNameToId("rebootTask"));
    // The operator's way back.
    EXPECT_EQ(restoreFromFault(), 0);
    bp = parsed();
    EXPECT_STREQ(bp.startupScript, "//ffs/bnx.rc");
    EXPECT_EQ(bp.flags, 8);
}

// The scrub task's rounds: at most one check a round, the data path first,
// then the pools, then the address check, each countdown moving only in the
// rounds that consider it. Eight rounds of one minute with the periods
// 2 (data path), 3 (pools) and 1 (address).
TEST_F(MemTest, EachRoundRunsOneCheckInItsTurn) {
    struct {
        int dataPath, poolTests;
        UINT32 flags;
        UINT32 pools, dataPaths, addrs;
        int verboseLines;
    } cases[] = {
        {1, 1, 0x0F, 2, 4, 2, 0},
        {1, 0, 0x0F, 0, 4, 4, 0},  // pool cycling switched off: never considered
        {0, 1, 0x0F, 3, 0, 5, 0},  // no data-path check on this memory
        {1, 1, 0x18, 0, 0, 8, 8},  // the address check alone, a line before each
    };
    int keep = amemRunMemPoolTests;
    for (auto& c : cases) {
        ASSERT_EQ(setAmemTestCtrl((int)c.flags, 0, 0, 0, 1, 3, 2, 1), 0);
        allowDataPathCheck = c.dataPath;
        amemRunMemPoolTests = c.poolTests;
        int task = -1;
        std::string out = ktest::captured([&] {
            task = taskSpawn((char*)"scrub", 150, 0, 8000, PF_FUNC(amemTestTask));
            ktest::step(7 * 3600 + 600);
        });
        ASSERT_NE(task, ERROR);
        taskDelete(task);
        EXPECT_EQ(amemTestCtrl[1], c.pools) << c.flags << " " << c.dataPath << c.poolTests;
        EXPECT_EQ(amemTestCtrl[2], c.dataPaths) << c.flags << " " << c.dataPath << c.poolTests;
        EXPECT_EQ(amemTestCtrl[3], c.addrs) << c.flags << " " << c.dataPath << c.poolTests;
        int lines = 0;
        for (size_t at = out.find("address checker...\n"); at != std::string::npos;
             at = out.find("address checker...\n", at + 1))
            lines++;
        EXPECT_EQ(lines, c.verboseLines) << out;
        EXPECT_EQ(amemTotalErrors, 0);
    }
    amemRunMemPoolTests = keep;
}

int fcPoolTests;
int countFcPoolTest() {
    fcPoolTests++;
    return 0;
}

// Pool cycling switched off while the task waits in the second pool: it
// finishes that pool and stops before the third, skipping the Fibre Channel
// pool test; left on, it goes on through every pool and then that test.
// The test holds every buffer of pools B and C so the task waits in each.
TEST_F(MemTest, PoolCyclingClearedBetweenPoolsStopsBeforeTheNext) {
    struct {
        bool clear;
        int waitersInC, fcTests;
    } cases[] = {{true, 0, 0}, {false, 1, 1}};
    int keep = amemRunMemPoolTests;
    amemFcPoolTestRtn = countFcPoolTest;
    for (auto& c : cases) {
        std::vector<void*> held[LBUF_POOLS];
        ktest::stepped([&] {
            for (int p : {LBUF_POOL_B, LBUF_POOL_C})
                while (void* b = lbufPoolGetFast(lbufPool[p].size)) held[p].push_back(b);
        }, 10);
        ASSERT_FALSE(held[LBUF_POOL_B].empty());
        ASSERT_FALSE(held[LBUF_POOL_C].empty());
        auto giveBack = [&](int p) {
            ktest::stepped([&] {
                for (void* b : held[p]) lbufPoolFree(b, lbufPool[p].size);
            }, 10);
            held[p].clear();
        };
        ASSERT_EQ(setAmemTestCtrl(0x03, 0, 0, 0, 1, 1, 10, 2), 0);
        amemRunMemPoolTests = 1;
        fcPoolTests = 0;
        int task = taskSpawn((char*)"scrub", 150, 0, 8000, PF_FUNC(amemTestTask));
        ASSERT_NE(task, ERROR);
        ktest::step(20);
        EXPECT_EQ(lbufPool[LBUF_POOL_B].waiters, 1) << c.clear;
        if (c.clear) amemRunMemPoolTests = 0;
        giveBack(LBUF_POOL_B);
        ktest::step(20);
        EXPECT_EQ(lbufPool[LBUF_POOL_C].waiters, c.waitersInC) << c.clear;
        giveBack(LBUF_POOL_C);
        ktest::step(20);
        EXPECT_EQ(amemTestCtrl[1], 1u) << c.clear;  // the run is counted either way
        EXPECT_EQ(fcPoolTests, c.fcTests) << c.clear;
        EXPECT_EQ(amemTotalErrors, 0);
        taskDelete(task);
    }
    amemFcPoolTestRtn = fcMemPoolTest;
    amemRunMemPoolTests = keep;
}

// A bad word in the pattern source alone (its copies made from it) is an
// error the task counts, not a bus fault: no reboot, the boot line kept. A
// copy that differs from its source is one: the task's subscriber starts
// the reboot.
TEST_F(MemTest, ASourceWordErrorIsCountedAndACopyMismatchReboots) {
    ::mkdir((dir + "/log").c_str(), 0777);  // the event log's home
    ktest::stepped([] { ASSERT_EQ(csSrvcInit(0, 0, 0, 0), 0); }, 600);
    ASSERT_EQ(setAmemTestCtrl(0x08, 0, 0, 0, 1, 60, 10, 1), 0);
    std::string before = sysBootLine;
    int task = taskSpawn((char*)"scrub", 150, 0, 8000, PF_FUNC(amemTestTask));
    ASSERT_NE(task, ERROR);
    ktest::step(10);
    EXPECT_EQ(amemTestCtrl[3], 1u);
    amemTestSourceWord(8191 - 64, 0x12345678);  // the walk reaches it in the third round
    ktest::step(2 * 3600 + 10);
    EXPECT_EQ(amemTestCtrl[3], 3u);
    EXPECT_EQ(amemTotalErrors, 1);
    ktest::step(300);
    EXPECT_EQ(taskNameToId((char*)"rebootTask"), ERROR);
    EXPECT_EQ(std::string(sysBootLine), before);

    amemTestIoCopyWord(100, 0xDEADBEEF);
    ktest::step(3600 + 10);
    EXPECT_EQ(amemTotalErrors, 2);
    for (int k = 0; k < 300 && taskNameToId((char*)"rebootTask") == ERROR; k++) ktest::step(1);
    EXPECT_NE(taskNameToId((char*)"rebootTask"), ERROR);
    EXPECT_STREQ(parsed().startupScript, "Bus_Fault_Detected");
    taskDelete(taskNameToId((char*)"rebootTask"));
    taskDelete(task);
}

TEST_F(MemTest, AnIntervalOfZeroIsTakenAsOne) {
    EXPECT_EQ(setAmemTestCtrl(0x08, 0, 0, 0, 0, 60, 10, 2), 0);
    EXPECT_EQ(amemTestCtrl[4], 1u);
    EXPECT_EQ(amemTestCtrl[0], 0x08u);
}

}  // namespace
