// The system monitor, the LEDs, the clock source and the board routines of
// the monitor's module.
#include "board/bnx.h"

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "board/envmon.h"
#include "board/i2cDrv.h"
#include "board/sysLib.h"
#include "board/watchdog.h"
#include "core/fastLst.h"
#include "core/utils.h"
#include "pf/bootlib.h"
#include "pf/dosfs.h"
#include "pf/env.h"
#include "pf/hostLib.h"
#include "pf/ios.h"
#include "pf/shell.h"
#include "pf/task.h"
#include "pf/tick.h"

extern "C" {

extern int runningMfgTest;

volatile UINT32 led1_set = 0;
volatile int led_changed = 0;
volatile int bnx_toggle = 0;
volatile int bnx_ready = 0;
volatile int bnxIdDisplayTicks = 0;
int clockUsed = CLOCK_UPTIME;
UINT32 my_id_hi = 0;
UINT32 my_id_lo = 0;
char TaskName[] = "BNXmon";
int TaskPriority = 5;
int TaskOptions = 0;
int TaskStackSize = 20000;
int volume = 2;
int bnx_flag = 1;
int ethernetRxFailed = 0;
int bnxMonitorTaskId = 0;


}  // extern "C"

namespace {

constexpr int kPhyStatusReg = 17;

UINT32 phyBit(UINT32 bit) {
    UINT16 v;
    return sysEmacPhyRead(kPhyStatusReg, &v) == OK ? (v & bit) : 0;
}

// The clock resynchronisation of the monitor, by the source in use.
void clockResync() {
    if (clockUsed == CLOCK_RTC) {
        dateSetFromRTC();
    } else if (clockUsed == CLOCK_NETWORK) {
        char* host = nullptr;
        if (checkTimeHost(&host) == 0 && rdate(host, 1) == 0) return;
        if (dateSetFromRTC() == 0) {
            clockUsed = CLOCK_RTC;
            printf("Clock switched to RTC\n");
        }
    }
}

}  // namespace

extern "C" {

UINT32 led_on(UINT32 mask) {
    UINT32 m = mask & LED_ALL;
    UINT32 old = fastAtomicModify(m, m, &led1_set);
    led_changed = 1;
    return old;
}

UINT32 led_off(UINT32 mask) {
    UINT32 m = mask & LED_ALL;
    UINT32 old = fastAtomicModify(0, m, &led1_set);
    led_changed = 1;
    return old;
}

UINT32 led_toggle(UINT32 mask) {
    UINT32 m = mask & LED_ALL;
    UINT32 msr = fastExcLock();
    UINT32 old = led1_set;
    led1_set = old ^ m;
    fastExcUnlock(msr);
    led_changed = 1;
    return old;
}

int ledState(UINT32 mask) { return (led1_set & mask & LED_ALL) ? 1 : 0; }

void ledCheck(void) {
    bnx_toggle = bnx_toggle + 1;
    if (bnxIdDisplayTicks != 0) {
        if (bnx_toggle > 2) {
            led_toggle(LED_READY);
            bnx_toggle = 0;
        }
        if (bnxIdDisplayTicks > 0) bnxIdDisplayTicks = bnxIdDisplayTicks - 1;
    } else if ((!bnx_ready && bnx_toggle > 15) || bnx_toggle > 60) {
        led_toggle(LED_READY);
        bnx_toggle = 0;
    }
    if (led_changed) {
        led_changed = 0;
        sysLedSet(led1_set);
    }
}

void bnx_is_ready(void) { bnx_ready = 1; }

int bnxIdDisplay(int n) {
    if (n > 0)
        bnxIdDisplayTicks = (n < BNX_ID_MAX ? n : BNX_ID_MAX) * 20;
    else
        bnxIdDisplayTicks = n < 0 ? -1 : 0;
    return 0;
}

int bnxIdRead(void) {
    int ticks = bnxIdDisplayTicks;
    return ticks ? (ticks + 20) / 20 : 0;
}

STATUS bnx_get_boot_info(void) {
    char unit[3] = {0, 0, 0};
    STATUS rc = sysNvRamGet(unit, 3, SYS_ETH_NVRAM_OFFSET);
    if (rc != OK) memset(unit, 0, sizeof unit);
    my_id_hi = (UINT32)SYS_ETH_OUI0 << 8 | SYS_ETH_OUI1;
    my_id_lo = (UINT32)SYS_ETH_OUI2 << 24 | (UINT32)(UINT8)unit[0] << 16 | (UINT32)(UINT8)unit[1] << 8 |
               (UINT8)unit[2];
    return rc;
}

int bnx_monitor_init(void) {
    if (!runningMfgTest) {
        char here[IOS_PATH_MAX];
        ioDefPathGet(here);
        if (chdir("/nvfs") == 0) {
            static const char* const dirs[] = {"config", "log", "mt", "mgmt", "default"};
            for (const char* d : dirs) {
                mkdir(d, 0777);
                taskDelay(10);
            }
        }
        chdir(here);
    }
    bnx_get_boot_info();
    watchdogInit(BNX_WATCHDOG_PERIOD);
    int tid = taskSpawn(TaskName, TaskPriority, TaskOptions, TaskStackSize, PF_FUNC(BnxTask));
    if (tid == ERROR) {
        printf("taskSpawn failed for BNX Monitor\n");
        return -1;
    }
    bnxMonitorTaskId = tid;
    return tid;
}

void BnxTask(void) {
    envPrivateCreate(0, 0);
    putenv((char*)"TIMEZONE = UTC:UTC:0:000000:000000");
    led_on(LED_READY | LED_POWER);
    bnx_toggle = 0;
    int rounds = 0;
    int envCount = BNX_ENV_FIRST;
    int timeCount = 0;
    int minutes = 0;
    int roundTicks = sysClkRateGet() / 20;
    for (;;) {
        rounds++;
        watchdogFeed();
        if (rounds > BNX_CHECK_PERIOD) {
            if (snmpTrapsReady) {
                bnxLocalBusCheck(volume);
                bnxPciSerrCheck(volume);
                bnxPciPerrCheck(volume);
                rounds = 0;
            }
            if (ethernetRxFailed && --ethernetRxFailed == 0) resetEthernet();
        }
        if (snmpTrapsReady && ++envCount > BNX_ENV_PERIOD) {
            envCount = 0;
            envSampleAll();
        }
        if (++timeCount > BNX_MINUTE_ROUNDS) {
            timeCount = 0;
            if (timeSyncPeriod && ++minutes >= timeSyncPeriod) {
                minutes = 0;
                clockResync();
            }
        }
        taskDelay(roundTicks > 0 ? roundTicks : 1);
    }
}

void bnxClockStart(void) {
    if (runningMfgTest) {
        clockUsed = CLOCK_UPTIME;
        return;
    }
    int utils = utilsStart();
    char* host = nullptr;
    int network = checkTimeHost(&host);
    if (network == 0) {
        network = rdate(host, 1);
        if (network == 0) {
            printf("Clock set from Network\n");
            clockUsed = CLOCK_NETWORK;
        }
    }
    if (utils != -1 && network != -1) return;
    int rtc = dateSetFromRTC();
    if (rtc == 0) {
        printf("Clock set from RTC\n");
        clockUsed = CLOCK_RTC;
    } else if (rtc == -1) {
        printf("Clock set to Up-time count\n");
        clockUsed = CLOCK_UPTIME;
    }
}

UINT32 getLEDReady(void) { return led1_set & LED_READY; }
UINT32 getLEDMainPower(void) { return led1_set & LED_POWER; }
UINT32 getLEDError(void) { return led1_set & LED_ERROR; }

UINT32 getLEDSCSI(int bus) {
    static const UINT32 bits[] = {LED_SCSI1, LED_SCSI2, LED_SCSI3, LED_SCSI4};
    return (bus >= 1 && bus <= 4) ? (led1_set & bits[bus - 1]) : 0;
}

UINT32 getLEDActivity(int port) {
    return port == 1 ? (led1_set & LED_FC1) : port == 2 ? (led1_set & LED_FC2) : 0;
}

UINT32 getLEDStatus(int port) { return getLEDActivity(port); }

UINT32 getLEDEthColl(void) { return phyBit(0x800); }
UINT32 getLEDEthTrans(void) { return phyBit(0x2000); }
UINT32 getLEDEthLink(void) { return phyBit(0x400); }
int getLEDEthernetSpeed(void) { return strcmp(sysEtherSpeed(), "10") > 0 ? 1 : 0; }
int getLEDAuxPower(void) { return 0; }
int getLEDTempWarn(void) { return 0; }
int getLEDTempAlarm(void) { return 0; }
int bnx_status_check(void) { return 0; }
int bnxLocalBusCheck(int) { return 0; }
int bnxPciSerrCheck(int) { return 0; }
int bnxPciPerrCheck(int) { return 0; }
void shutUp(void) { volume = 0; }

int wait_us(int n) {
    volatile int count = bnx_flag ? n * 12 : n * 24;
    while (count > 0) count = count - 1;
    return n;
}

int cpuSpeed(void) { return 200; }

void reset(void) {
    led_off(LED_ALL);
    sysToMonitor(0);
    for (int k = 0; k < 100000; k++) led_off(LED_ALL);
    printf("\nApparently, the reset did not work\n");
}

void ipstr(const char* label, UINT32 addr) {
    printf("%s %d.%d.%d.%d ", label ? label : "", (int)(addr >> 24), (int)((addr >> 16) & 0xFF),
           (int)((addr >> 8) & 0xFF), (int)(addr & 0xFF));
}

void setPrompt(void) {
    BOOT_PARAMS bp;
    char name[21] = "";
    if (sysBootLineParse(&bp)) snprintf(name, sizeof name, "%.20s", bp.targetName);
    char prompt[32];
    snprintf(prompt, sizeof prompt, "%s > ", name);
    shellPromptSet(prompt);
}

int readOnly(const char* path, int on) {
    int fd = open(path, O_RDONLY, 0);
    if (fd < 0) return fd;
    int attr = 0;
    if (ioctl(fd, FIOATTRIBGET, (int)(intptr_t)&attr) != OK) {
        // A device that keeps no attributes but read-only.
        struct stat st;
        attr = fstat(fd, &st) == 0 && (st.st_mode & 0222) == 0 ? DOS_ATTR_RDONLY : 0;
    }
    // Only the read-only bit changes: archive, hidden and system stay.
    int want = on ? (attr | DOS_ATTR_RDONLY) : (attr & ~DOS_ATTR_RDONLY);
    if (want != attr) ioctl(fd, FIOATTRIBSET, want & ~DOS_ATTR_DIRECTORY);
    return close(fd);
}

void atmod(void) {}

}  // extern "C"
