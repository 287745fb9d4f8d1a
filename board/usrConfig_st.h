// The image's start-up: the first routine before the kernel, the root task
// that brings up the platform libraries, consoles, file systems, network
// and login and runs the start-up script before the interactive console
// shell; the clock-tick hook, the MMU task hooks, the console login
// routines, the flash formatting command and the MIB-II set-up.
#pragma once

#include "pf/bootlib.h"
#include "pf/task.h"
#include "pf/types.h"

#define USR_ROOT_STACK 20000
#define USR_INT_STACK 10000
#define USR_SHELL_STACK 20000
#define USR_CLOCK_RATE 60
#define USR_MAX_DRIVERS 30
#define USR_MAX_FILES 50
#define USR_TTY_BUF 512
#define USR_LOG_MSGS 50
#define USR_MSR_DR 0x10  // data address translation
#define USR_LOGIN_MAX 32
#define USR_BOOT_NO_NVFS SYSFLG_VENDOR_1  // 0x2000: bypass /nvfs and /ffs

PF_BEGIN_DECLS

// The boot line in RAM (shared with the boot ROM) and its parsed form,
// flags, host and file, kept for the whole run.
extern char* sysBootLine;
extern int sysStartType;
extern BOOT_PARAMS sysBootParams;
extern int sysFlags;
extern char sysBootHost[BOOT_FIELD_LEN];
extern char sysBootFile[BOOT_FIELD_LEN];
extern UINT32 tickNext;

// Settings of the built-in default boot line (used when NVRAM holds none)
// and of the defaults the network start gives empty fields. Pass phrases
// are never printed.
extern char usrDefaultBootHead[];     // boot device, host and file
extern char usrDefaultHostAddr[];     // h=
extern char usrDefaultTargetAddr[];   // e=
extern char usrDefaultBootUser[];     // u=
extern char usrDefaultBootPass[];     // pw=
extern char usrBootHostDefault[];     // "bootHost"
extern char usrTargetNameDefault[];   // "vxTarget"
extern char usrUserDefault[];         // "tarnwick"
extern char usrBootPassDefault[];     // the default boot pass phrase
// The alternative login's hidden name (13 lower-case letters).
extern char usrHiddenLoginName[];
// The MIB-II system group's texts and the system object identifier's
// last part under the enterprise prefix.
extern char usrMib2SysDescr[];
extern char usrMib2SysContact[];
extern char usrMib2SysLocation[];

void usrInit(int startType);
void usrRoot(char* memPoolStart, unsigned memPoolSize);
// The network from a boot line (NULL: the one in RAM); 0 or -1.
int usrNetInit(char* bootString);
// Mounts /nvfs: 0, or the first failing step's result.
int usrNvmemConfig(void);
// The system clock's tick routine (interrupt level).
void usrClock(void);
void taskEnableMmu(WIND_TCB* tcb);
void taskSwitchEnableMmu(WIND_TCB* oldTcb, WIND_TCB* newTcb);
// The shell's login: the platform's login prompt with the abort key off.
int loginPromptWrapper(char* name);
// An alternative console login; 0, or -1 after four failed attempts.
int pathLoginPrompt(void);
// One console line into buf (at most max characters), echoed (or as "*");
// its length, 0 when cancelled or too long.
int getLine(char* buf, int max, int echo);
// Makes a fresh DOS file system with long names on a flash drive; 0 or -1.
int usrTffsLnConfig(int drive, int removable, char* name);
int usrMib2Init(void);
void bnxDebugInit(void);
// The built-in default boot line, from its settings, into buf.
void usrDefaultBootLine(char* buf, int len);
// The start-up's choice of the boot line in RAM (sysBootLine): kept on a
// warm start that has one; otherwise NVRAM's (even an empty one), or the
// built-in default when NVRAM cannot be read.
void bootLineChoose(void);

// Services the start-up calls whose components are not in the image yet;
// these defaults do the least (the application start says it is missing).
int appInit(void);
int usrSnmpCfgInit(void);
void sysScsiLedUpdate(void);
void muckWithFastPath(void);

PF_END_DECLS
