// The memory test's checks: the data-path check through the SCSI memory
// move passes on sound memory; a fault injected into a pattern copy is
// found, posted as a bus fault, and the bus-fault path marks the boot line
// and starts the reboot task; the operator puts the boot line back.
#include <string>

#include "board/nvram.h"
#include "board/usrConfig_st.h"
#include "core/amemTest.h"
#include "fixture.h"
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

TEST_F(MemTest, AnIntervalOfZeroIsTakenAsOne) {
    EXPECT_EQ(setAmemTestCtrl(0x08, 0, 0, 0, 0, 60, 10, 2), 0);
    EXPECT_EQ(amemTestCtrl[4], 1u);
    EXPECT_EQ(amemTestCtrl[0], 0x08u);
}

}  // namespace
