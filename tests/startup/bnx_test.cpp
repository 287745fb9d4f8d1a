// The system monitor's module: the LED shadow word, the heartbeat and the
// identify blink of the clock-tick hook, the monitor task's rounds, the
// clock-source choice and the small board routines.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "board/bnx.h"
#include "board/envmon.h"
#include "fixture.h"
#include "hw/bus.h"
#include "pf/env.h"
#include "pf/hostLib.h"
#include "pf/ios.h"
#include "pf/stdio.h"
#include "pf/shell.h"
#include "pf/task.h"

extern "C" int runningMfgTest;

// What the code under test last set as the shell's prompt (the link
// wraps shellPromptSet, see build.cmake).
std::string shownPrompt;
extern "C" void __real_shellPromptSet(const char* prompt);
extern "C" void __wrap_shellPromptSet(const char* prompt) {
    shownPrompt = prompt ? prompt : "";
    __real_shellPromptSet(prompt);
}

namespace {

// Ticks of the hook until the ready LED has changed n times.
int ticksForToggles(int n) {
    int ticks = 0;
    for (int changes = 0; changes < n && ticks < 100000; ticks++) {
        UINT32 before = led1_set;
        ledCheck();
        if ((before ^ led1_set) & LED_READY) changes++;
    }
    return ticks;
}

}  // namespace

TEST(Leds, ShadowWordChangesUnderItsMask) {
    ktest::AsTask self;
    led1_set = 0;
    led_changed = 0;
    EXPECT_EQ(led_on(LED_POWER | LED_READY), 0u);
    EXPECT_EQ(led1_set, (UINT32)(LED_POWER | LED_READY));
    EXPECT_EQ(led_changed, 1);
    EXPECT_EQ(led_off(LED_READY), (UINT32)(LED_POWER | LED_READY));
    EXPECT_EQ(led_toggle(LED_ERROR | LED_POWER), (UINT32)LED_POWER);
    EXPECT_EQ(led1_set, (UINT32)LED_ERROR);
    led_changed = 0;
    EXPECT_EQ(led_toggle(0x200), (UINT32)LED_ERROR);  // beyond the LEDs: nothing but the mark
    EXPECT_EQ(led1_set, (UINT32)LED_ERROR);
    EXPECT_EQ(led_changed, 1);
    ledCheck();
    EXPECT_EQ(led_changed, 0);  // the hook wrote the register
    EXPECT_EQ(ledState(LED_ERROR), 1);
    EXPECT_EQ(getLEDError(), (UINT32)LED_ERROR);
    led_on(LED_SCSI2 | LED_FC2);
    EXPECT_EQ(getLEDSCSI(2), (UINT32)LED_SCSI2);
    EXPECT_EQ(getLEDSCSI(1), 0u);
    EXPECT_EQ(getLEDSCSI(5), 0u);
    EXPECT_EQ(getLEDActivity(2), (UINT32)LED_FC2);
    EXPECT_EQ(getLEDStatus(3), 0u);
}

TEST(Leds, HeartbeatAndIdentifyBlink) {
    ktest::AsTask self;
    bnx_ready = 0;
    bnx_toggle = 0;
    bnxIdDisplayTicks = 0;
    EXPECT_EQ(ticksForToggles(2), 32);  // every 16 ticks while starting
    bnx_is_ready();
    bnx_toggle = 0;
    EXPECT_EQ(ticksForToggles(2), 122);  // every 61 once ready

    bnxIdDisplay(50000);
    EXPECT_EQ(bnxIdDisplayTicks, 720000);
    EXPECT_EQ(bnxIdRead(), 36001);
    bnx_toggle = 0;
    EXPECT_EQ(ticksForToggles(3), 9);  // every third tick
    EXPECT_EQ(bnxIdDisplayTicks, 720000 - 9);
    bnxIdDisplay(2);
    EXPECT_EQ(bnxIdRead(), 3);
    for (int k = 0; k < 40; k++) ledCheck();
    EXPECT_EQ(bnxIdDisplayTicks, 0);  // ran out: the heartbeat is back
    EXPECT_EQ(bnxIdRead(), 0);

    bnxIdDisplay(-1);
    for (int k = 0; k < 1000; k++) ledCheck();
    EXPECT_EQ(bnxIdDisplayTicks, -1);
    bnxIdDisplay(0);
    bnx_toggle = 0;
    EXPECT_EQ(ticksForToggles(1), 61);
}

class Monitor : public startup::HostFsTest {};

TEST_F(Monitor, StartMakesFoldersAndTheTaskCountsRounds) {
    ::rmdir(hostPath("nvfs/config").c_str());
    int tid = 0;
    startup::stepped([&] { tid = bnx_monitor_init(); });
    ASSERT_NE(tid, 0);
    ASSERT_NE(tid, ERROR);
    for (const char* d : {"nvfs/config", "nvfs/log", "nvfs/mt", "nvfs/mgmt", "nvfs/default"})
        EXPECT_TRUE(exists(d)) << d;
    EXPECT_EQ(my_id_hi, 0x0000025Au);
    EXPECT_EQ(my_id_lo >> 24, 0x17u);
    ktest::step(3);
    EXPECT_TRUE(ledState(LED_READY | LED_POWER));
    // The monitor's own zone.
    EXPECT_EQ(taskIdVerify(tid), OK);

    // Without the application's start: no samples, and the operator's
    // Ethernet countdown runs out three rounds after it is set.
    ktest::step(3 * 45);
    EXPECT_EQ(envSampleCount, 0);
    ethernetRxFailed = 3;
    ktest::step(3 * 2);
    EXPECT_EQ(ethernetRxFailed, 1);
    ktest::step(3);
    EXPECT_EQ(ethernetRxFailed, 0);
}

TEST_F(Monitor, ClockSourceRunsTheManagementStartOutsideManufacturingTest) {
    runningMfgTest = 1;
    clockUsed = CLOCK_RTC;
    bnxClockStart();
    EXPECT_EQ(clockUsed, CLOCK_UPTIME);
    EXPECT_FALSE(exists("nvfs/mgmt/passwd"));
    runningMfgTest = 0;
    std::string out = startup::printed([] { startup::stepped([] { bnxClockStart(); }); });
    EXPECT_TRUE(exists("nvfs/mgmt/passwd"));
    // No network time and no real-time clock in this image: the up-time
    // count. The SNMP agent's start finds no options facility here, and no
    // vital product data or Ethernet PHY for its scalars.
    EXPECT_EQ(out,
              "ERROR registering trap dest with CNF rc = -1\n"
              "sysVpdRawGet: Write to VPD returns error 0xffffffff\nVPD: Image not Valid\n"
              "sysVpdRawGet: Write to VPD returns error 0xffffffff\nVPD: Image not Valid\n"
              "hwRegRead: no device at 0xef60085c (width 4): reads all ones\n"
              "Clock set to Up-time count\n");
    EXPECT_EQ(clockUsed, CLOCK_UPTIME);
}

TEST(BnxRoutines, SmallBoardRoutines) {
    ktest::AsTask self;
    EXPECT_EQ(wait_us(10), 10);
    EXPECT_EQ(cpuSpeed(), 200);
    EXPECT_EQ(startup::printed([] { ipstr("Address", 0xC0A801C8); }), "Address 192.168.1.200 ");
    volume = 2;
    shutUp();
    EXPECT_EQ(volume, 0);
    EXPECT_EQ(bnxLocalBusCheck(2) | bnxPciSerrCheck(2) | bnxPciPerrCheck(2), 0);
}

// The prompt names the boot line's target name (at most 20 characters),
// and nothing else: not the host name when the line names no target.
TEST(BnxRoutines, PromptFromTheBootLinesTargetName) {
    ktest::AsTask self;
    ASSERT_EQ(hwRamInit(FALSE), OK);
    strcpy(targetName, "runningName");  // the name the network start gave
    struct {
        const char* line;
        const char* prompt;
    } cases[] = {{"korEmac(0,0)host:vxWorks tn=router7", "router7 > "},
                 {"korEmac(0,0)host:vxWorks e=10.0.0.1", " > "},
                 {"not a boot line (", " > "}};
    for (auto& c : cases) {
        strcpy((char*)hwLowAddr(0x4200), c.line);
        shownPrompt = "-";
        setPrompt();
        EXPECT_EQ(shownPrompt, c.prompt) << c.line;
    }
}

// Read-only set and cleared on a DOS volume: the other attributes stay.
class ReadOnlyAttr : public startup::DosFsTest {};

TEST_F(ReadOnlyAttr, OnlyTheReadOnlyBitChanges) {
    ASSERT_TRUE(put("/nvfs/mt.bln", "line"));
    auto attrib = [] {
        int fd = pf_open("/nvfs/mt.bln", O_RDONLY, 0);
        int a = -1;
        EXPECT_EQ(pf_ioctl(fd, FIOATTRIBGET, (int)(intptr_t)&a), OK);
        pf_close(fd);
        return a;
    };
    int fd = pf_open("/nvfs/mt.bln", O_RDONLY, 0);
    ASSERT_EQ(pf_ioctl(fd, FIOATTRIBSET, DOS_ATTR_ARCHIVE | DOS_ATTR_HIDDEN | DOS_ATTR_SYSTEM), OK);
    pf_close(fd);
    EXPECT_EQ(readOnly("/nvfs/mt.bln", 1), 0);
    EXPECT_EQ(attrib(), DOS_ATTR_ARCHIVE | DOS_ATTR_HIDDEN | DOS_ATTR_SYSTEM | DOS_ATTR_RDONLY);
    EXPECT_LT(pf_open("/nvfs/mt.bln", O_WRONLY, 0), 0);
    EXPECT_EQ(readOnly("/nvfs/mt.bln", 1), 0);  // already set
    EXPECT_EQ(readOnly("/nvfs/mt.bln", 0), 0);
    EXPECT_EQ(attrib(), DOS_ATTR_ARCHIVE | DOS_ATTR_HIDDEN | DOS_ATTR_SYSTEM);
    EXPECT_LT(readOnly("/nvfs/none", 1), 0);
}
