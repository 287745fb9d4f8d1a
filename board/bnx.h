// The system monitor and the small board routines of its module: the task
// "BNXmon" that feeds the watchdog, samples the environment and keeps the
// calendar clock in step; the LED shadow word that the clock-tick hook
// copies to the LED register, with the heartbeat and identify blink of the
// ready LED; the choice of the clock source; the unit's identity.
#pragma once

#include "pf/types.h"

// The LED shadow word.
#define LED_FC1 0x001
#define LED_SCSI1 0x002
#define LED_FC2 0x004
#define LED_SCSI2 0x008
#define LED_SCSI3 0x010
#define LED_SCSI4 0x020
#define LED_POWER 0x040
#define LED_READY 0x080
#define LED_ERROR 0x100
#define LED_ALL 0x1FF

#define BNX_WATCHDOG_PERIOD 0x30000000u
#define BNX_ID_MAX 36000          // identify blink: at most this many units of 20 ticks
#define BNX_ENV_FIRST 580         // environment count at start
#define BNX_ENV_PERIOD 600        // rounds between environment samples
#define BNX_CHECK_PERIOD 40       // rounds between board checks
#define BNX_MINUTE_ROUNDS 1200    // rounds of a minute

// Clock sources (clockUsed).
enum { CLOCK_UPTIME = 0, CLOCK_RTC = 1, CLOCK_NETWORK = 2 };

PF_BEGIN_DECLS

extern volatile UINT32 led1_set;
extern volatile int led_changed;
extern volatile int bnx_toggle;
extern volatile int bnx_ready;
extern volatile int bnxIdDisplayTicks;
extern int clockUsed;
extern UINT32 my_id_hi;
extern UINT32 my_id_lo;
extern char TaskName[];
extern int TaskPriority;
extern int TaskOptions;
extern int TaskStackSize;
extern int volume;
extern int bnx_flag;
extern int ethernetRxFailed;
extern int bnxMonitorTaskId;

// Makes the /nvfs folders, reads the identity, connects the watchdog and
// spawns "BNXmon"; the task id, or -1.
int bnx_monitor_init(void);
void BnxTask(void);
// Clock-tick hook (interrupt level): heartbeat, identify blink, LED register.
void ledCheck(void);
// Set, clear or invert mask & 0x1FF atomically; the previous shadow word.
// Any context.
UINT32 led_on(UINT32 mask);
UINT32 led_off(UINT32 mask);
UINT32 led_toggle(UINT32 mask);
int ledState(UINT32 mask);
void bnx_is_ready(void);
int bnxIdDisplay(int n);
int bnxIdRead(void);
// Chooses the clock source; runs the management services' start first.
void bnxClockStart(void);
STATUS bnx_get_boot_info(void);
UINT32 getLEDReady(void);
UINT32 getLEDMainPower(void);
UINT32 getLEDError(void);
UINT32 getLEDSCSI(int bus);
UINT32 getLEDActivity(int port);
UINT32 getLEDStatus(int port);
UINT32 getLEDEthColl(void);
UINT32 getLEDEthTrans(void);
UINT32 getLEDEthLink(void);
int getLEDEthernetSpeed(void);
int getLEDAuxPower(void);
int getLEDTempWarn(void);
int getLEDTempAlarm(void);
int bnx_status_check(void);
int bnxLocalBusCheck(int vol);
int bnxPciSerrCheck(int vol);
int bnxPciPerrCheck(int vol);
void shutUp(void);
int wait_us(int n);
int cpuSpeed(void);
void reset(void);
void ipstr(const char* label, UINT32 addr);
void setPrompt(void);
int readOnly(const char* path, int on);
void atmod(void);

// Services of the application, the router-wide options and network time
// that the monitor uses: the SNMP agent's readiness, the "system" options'
// sync period in minutes (60) and time host, and the network time client.
extern int snmpTrapsReady;
extern int timeSyncPeriod;
int checkTimeHost(char** host);
int rdate(char* host, int quiet);

PF_END_DECLS
