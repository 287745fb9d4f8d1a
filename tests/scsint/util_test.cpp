// Initiator utilities: the fast-path pause, the memory move through the
// chip, the sense print.
#include <vector>

#include "fixture.h"
#include "board/bnx.h"
#include "pf/intr.h"
#include "pf/task.h"
#include "pf/tick.h"
#include "routing/maplib.h"
#include "scsi/scsintUtil.h"
#include "support/capture.h"

namespace {

class Util : public ScsintTest {
protected:
    void SetUp() override {
        ScsintTest::SetUp();
        channel();
        ASSERT_EQ(snRescanDone(kChan), 0);
        scsiScanning = 0;
        muckSet(240, 1, 3000);
        muckCount = 0;
        stFastDisable = 0;
    }
};

TEST_F(Util, TheFastPathPausesTwoTicksOfEvery242) {
    std::vector<int> off;
    for (int tick = 1; tick <= 484; tick++) {
        muckWithFastPath();
        if (stFastDisable) off.push_back(tick);
    }
    EXPECT_EQ(off, (std::vector<int>{240, 241, 482, 483}));
    // Period 0 keeps it off until the length is 0.
    muckSet(0, 1, 3000);
    muckWithFastPath();
    EXPECT_EQ(stFastDisable, 1);
    muckSet(0, 0, 3000);
    muckWithFastPath();
    EXPECT_EQ(stFastDisable, 0);
    // Nothing while the scans run.
    muckSet(1, 1, 3000);
    scsiScanning = 1;
    for (int k = 0; k < 5; k++) muckWithFastPath();
    EXPECT_EQ(muckCount, 0);
}

TEST_F(Util, MemoryMoveThroughTheChip) {
    UINT8* src = static_cast<UINT8*>(amemcalloc(1, 4096, AMEM_IO));
    UINT8* dst = static_cast<UINT8*>(amemcalloc(1, 4096, AMEM_IO));
    for (int k = 0; k < 4096; k++) src[k] = (UINT8)(k * 7);
    int r = -100;
    ktest::stepped([&] { r = scsiMemCopy(0, src, dst, 4096, 1); }, 600);
    EXPECT_EQ(r, 0);
    EXPECT_EQ(memcmp(src, dst, 4096), 0);
    EXPECT_EQ(scsiMemCopy(0, nullptr, dst, 16, 1), -1);
    scsiScanning = 1;
    EXPECT_EQ(scsiMemCopy(0, src, dst, 16, 1), -1);
}

TEST_F(Util, SensePrintGivesTheTapeResidue) {
    UINT8 tape[18] = {0xF0, 0, 0x40 | 0x0D, 0, 0, 0x02, 0x00, 10, 0, 0, 0, 0, 0x00, 0x02};
    EXPECT_EQ(scsiPrintSense(tape), 512);
    UINT8 ill[18] = {0x70, 0, 0x05, 0, 0, 0, 0, 10, 0, 0, 0, 0, 0x24, 0, 0, 0xC8 | 3, 0, 4};
    EXPECT_EQ(scsiPrintSense(ill), -1);
}

// The LED of the test's channel: on or off, each tick while steps run.
class Led : public Util {
protected:
    int lit() { return ledState(sysScsiCtrlGetLED(kChan)); }
    std::string trace(int ticks) {
        std::string t;
        for (int k = 0; k < ticks; k++) {
            ktest::step(1);
            t += lit() ? '1' : '0';
        }
        return t;
    }
};

TEST_F(Led, IdentifyBlinksEachQuarterSecondAndEndsOff) {
    ASSERT_NE(sysScsiCtrlGetLED(kChan), 0u);
    int q = sysClkRateGet() / 4;
    ASSERT_EQ(scsiIdChannel(kChan, 1), 0);  // one second: four quarters
    std::string t = trace(4 * q + 2);
    std::string want = std::string((size_t)q, '1') + std::string((size_t)q, '0') + std::string((size_t)q, '1') +
                       std::string((size_t)q + 2, '0');
    // The blink task starts on the first tick.
    EXPECT_EQ(t.substr(0, want.size() - 1), want.substr(1)) << t;
    EXPECT_EQ(ch->idCount, 0);
    EXPECT_EQ(taskNameToId((char*)"sid_4"), ERROR);
    // A long blink stopped: off within a quarter second, the task gone.
    ASSERT_EQ(scsiIdChannel(kChan, 100), 0);
    trace(q + 1);
    EXPECT_NE(taskNameToId((char*)"sid_4"), ERROR);
    ASSERT_EQ(scsiIdChannel(kChan, 0), 0);
    trace(q + 1);
    EXPECT_FALSE(lit());
    EXPECT_EQ(taskNameToId((char*)"sid_4"), ERROR);
    // While it blinks, the channel's activity leaves the LED alone.
    ASSERT_EQ(scsiIdChannel(kChan, 1), 0);
    trace(q / 2);
    ASSERT_TRUE(lit());
    scsintLedOff(ch);
    EXPECT_TRUE(lit());
    trace(4 * q);
    EXPECT_EQ(scsiIdChannel(9, 1), -1);
}

TEST_F(Led, CheckAndTestCommands) {
    std::string out = ktest::captured([] { EXPECT_EQ(scLedCheck(0, 0), 0); });
    EXPECT_EQ(out, "scLedCheck <chan>,<state>\n   state - 0 off\n         - 1 on\n         - 2 Set Device Found\n"
                   "         - 3 Clear Device Found\n");
    EXPECT_EQ(scLedCheck(kChan, 1), 0);
    EXPECT_TRUE(lit());
    EXPECT_EQ(scLedCheck(kChan, 0), 0);
    EXPECT_FALSE(lit());
    EXPECT_EQ(scLedCheck(kChan, 2), 0);
    EXPECT_TRUE(scsiLedState[kChan] & 1);
    EXPECT_EQ(scLedCheck(kChan, 3), 0);
    EXPECT_FALSE(scsiLedState[kChan] & 1);
    out = ktest::captured([] { EXPECT_EQ(scLedCheck(kChan, 7), -1); });
    EXPECT_EQ(out, "Bad state - 7\n");
    out = ktest::captured([] { EXPECT_EQ(scLedCheck(9, 1), -1); });
    EXPECT_EQ(out, "No SCSI Channel 9\n");
    out = ktest::captured([] { EXPECT_EQ(scLedTest(9, 1), 0); });
    EXPECT_EQ(out, "No SCSI Channel 9\n");
    // Pauses of 30, 25, 20, 15, 10 and 5 ticks, on then off.
    std::string t;
    ktest::stepped(
        [&] {
            int id = taskSpawn((char*)"tLedT", 100, 0, 8192, PF_FUNC(scLedTest), kChan, 1);
            ASSERT_NE(id, ERROR);
        },
        10);
    t = trace(215);
    std::string want;
    for (int pause : {30, 25, 20, 15, 10, 5}) want += std::string((size_t)pause, '1') + std::string((size_t)pause, '0');
    EXPECT_EQ(t.substr(0, want.size() - 1), want.substr(1)) << t;
    EXPECT_FALSE(lit());
}

class Shows : public ScsintTest {
protected:
    void SetUp() override {
        ScsintTest::SetUp();
        ASSERT_EQ(vcmInit(), 0);
        mapInit();
    }
};

TEST_F(Shows, ChannelDevicesAndBlocks) {
    channel();
    std::string out = ktest::captured([&] { EXPECT_EQ(scsintChanShow(kChan), 0); });
    EXPECT_NE(out.find("No devices\n"), std::string::npos) << out;
    EXPECT_EQ(out.rfind("====================================\nSCSI Controller 4 : ", 0), 0u) << out;
    EXPECT_EQ(scsintChanShow(9), -1);
    unit(2, 0);
    ktest::stepped([] { scsiStartController(kChan); }, 6000);
    for (int k = 0; k < 600 && ch->scanCount > 0; k++) ktest::step(1);
    out = ktest::captured([&] { scsintChanShow(kChan); });
    EXPECT_NE(out.find("ID LUN Vendor   Product          Rev  Tdev       | Type Specific\n"
                       "-------------------------------------------------|-----------------\n"
                       " 2  0  BFTEST   DISK                  "),
              std::string::npos)
        << out;
    char head[96];
    snprintf(head, sizeof head, "CCBs %d of %d (cum %d)", freeCount(), ch->ccbTotal, (int)ch->ccbHanded);
    EXPECT_NE(out.find(head), std::string::npos) << out;
    // Blocks never used are not listed; returned ones only when asked for.
    out = ktest::captured([&] { EXPECT_EQ(ccbList(kChan, 0), 0); });
    EXPECT_EQ(out, "");
    out = ktest::captured([&] { EXPECT_EQ(ccbList(kChan, 1), 0); });
    EXPECT_NE(out.find("000: "), std::string::npos) << out;
    EXPECT_NE(out.find(" State 4  ID "), std::string::npos) << out;
    EXPECT_EQ(ccbList(9, 1), -1);
    SctDev* d = reinterpret_cast<SctDev*>(lstFirst(&ch->tdevs));
    out = ktest::captured([&] { scsintTdevShow(d); });
    char line[80];
    snprintf(line, sizeof line, "Index %d Label %d ID 2 LUN 0 type 0\n", (int)d->devChanNo, (int)d->devChan);
    EXPECT_EQ(out.rfind(line, 0), 0u) << out;
}

}  // namespace
