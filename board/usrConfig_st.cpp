// The image's start-up sequence and the routines that belong to it.
#include "board/usrConfig_st.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "board/bnx.h"
#include "board/bnxversion.h"
#include "board/eccErrHndlr.h"
#include "board/envmon.h"
#include "board/excArchLib.h"
#include "board/filesys.h"
#include "board/firmwareMode.h"
#include "board/i2cDrv.h"
#include "board/nvram.h"
#include "board/pstFlash.h"
#include "board/q8exMmu.h"
#include "board/sysLib.h"
#include "mgmt/ptelnetLib.h"
#include "mgmt/remShell.h"
#include "mgmt/userRC.h"
#include "snmp/enterpriseMib.h"
#include "pf/cache.h"
#include "pf/dosfs.h"
#include "pf/env.h"
#include "pf/ftpLib.h"
#include "pf/hostLib.h"
#include "pf/hwio.h"
#include "pf/ifLib.h"
#include "pf/ios.h"
#include "pf/kernel.h"
#include "pf/log.h"
#include "pf/login.h"
#include "pf/snmp.h"
#include "pf/mem.h"
#include "pf/muxLib.h"
#include "pf/net.h"
#include "pf/netDrv.h"
#include "pf/pingLib.h"
#include "pf/ramdrv.h"
#include "pf/reboot.h"
#include "pf/rlogLib.h"
#include "pf/routeLib.h"
#include "pf/shell.h"
#include "pf/sntpcLib.h"
#include "pf/sockLib.h"
#include "pf/sym.h"
#include "pf/tffs.h"
#include "pf/tick.h"
#include "pf/tty.h"

extern "C" {

char* sysBootLine = nullptr;
int sysStartType = 0;
BOOT_PARAMS sysBootParams;
int sysFlags = 0;
char sysBootHost[BOOT_FIELD_LEN];
char sysBootFile[BOOT_FIELD_LEN];
UINT32 tickNext = 0;

char usrDefaultBootHead[] = "korEmac(0,0)host:vxWorks";
char usrDefaultHostAddr[BOOT_ADDR_LEN] = "192.168.1.128";
char usrDefaultTargetAddr[BOOT_TARGET_ADDR_LEN] = "192.168.1.200";
char usrDefaultBootUser[BOOT_USR_LEN] = "user";
char usrDefaultBootPass[BOOT_PASSWORD_LEN] = "quiltbox";
char usrBootHostDefault[BOOT_HOST_LEN] = "bootHost";
char usrTargetNameDefault[BOOT_HOST_LEN] = "vxTarget";
char usrUserDefault[BOOT_USR_LEN] = "tarnwick";
char usrBootPassDefault[BOOT_PASSWORD_LEN] = "wombat7";
char usrHiddenLoginName[] = "showmethebird";
char usrMib2SysDescr[] = "bridgefw storage router";
char usrMib2SysContact[] = "bridgefw maintainers";
char usrMib2SysLocation[] = "emulated board";

// Services of components that are not in the image yet. Each does the
// least; the component's own routine replaces it.


}  // extern "C"

namespace {

constexpr int kBackspace = 8;
constexpr int kEscape = 27;
constexpr int kAbortKey = 3;     // control-C
constexpr int kNoKey = 255;      // a key that never arrives
constexpr int kLoginTries = 4;
constexpr int kScriptPoll = 60;  // ticks between looks at the script's shell
constexpr int kEndUnit = 0;

const char* const kBird[7] = {
    "\n\r          __\n\r",
    "      ___( o)>\n\r",
    "      \\ <_. )\n\r",
    "       `---'\n\r",
    "   ~~~~~~~~~~~~~\n\r",
    "   you found me\n\r",
    "   ~~~~~~~~~~~~~\n\r",
};

void wipe(char* p, size_t n) {
    volatile char* v = p;
    while (n--) *v++ = 0;
}

// The boot line in RAM as text (at most 255 characters).
void bootLineText(char* out) {
    const char* mem = sysBootLine ? sysBootLine : (const char*)sysLowAddr(SYS_BOOT_LINE_ADRS);
    snprintf(out, BOOT_LINE_SIZE + 1, "%s", mem ? mem : "");
}

void bootLineStore(const char* line) {
    if (!sysBootLine) return;
    memset(sysBootLine, 0, BOOT_LINE_SIZE + 1);
    snprintf(sysBootLine, BOOT_LINE_SIZE + 1, "%s", line);
}

// A DOS file system library that cannot start: the boot line in RAM says
// so and holds the unit at the boot ROM, and the board restarts.
void dosFsInitFailed() {
    printf("usrRoot: dosFsInit failure!\n");
    BOOT_PARAMS bp;
    if (sysBootLineParse(&bp)) {
        bp.flags |= SYSFLG_NO_AUTOBOOT;
        snprintf(bp.startupScript, sizeof bp.startupScript, "%s", "dosFS_Init_Fail");
        char line[BOOT_LINE_SIZE + 1];
        if (bootStructToString(line, &bp) == OK) bootLineStore(line);
    }
    taskDelay(60);
    reboot(BOOT_NORMAL);
}

// The consoles: "/tyCo/0" and "/tyCo/1", the first one every task's
// standard input, output and error at the boot line's rate.
void consolesInit() {
    ttyDrv();
    for (int ch = 0; ch < 2; ch++) {
        char name[16];
        snprintf(name, sizeof name, "/tyCo/%d", ch);
        SIO_CHAN* chan = sysSerialChanGet(ch);
        if (chan && chan != (SIO_CHAN*)ERROR) ttyDevCreate(name, chan, USR_TTY_BUF, USR_TTY_BUF);
    }
    int fd = open("/tyCo/0", O_RDWR, 0);
    if (fd < 0) return;
    ioctl(fd, FIOBAUDRATE, getConsoleBaudRate());
    ioctl(fd, FIOSETOPTIONS, OPT_TERMINAL);
    ioGlobalStdSet(STD_IN, fd);
    ioGlobalStdSet(STD_OUT, fd);
    ioGlobalStdSet(STD_ERR, fd);
}

// /ffs on flash drive 0.
void ffsConfig() {
    tffsDrv();
    if (noOfDrives < 1) {
        fprintf(stderr, "drive is out of range (0-%d).\n", noOfDrives - 1);
        return;
    }
    if (!tffsDevCreate(0, 0)) {
        fprintf(stderr, "tffsDevCreate failed.\n");
        return;
    }
    if (ffsMount() != OK) fprintf(stderr, "dosFsDevInit failed.\n");
}

// The start-up script of the boot line, run by a non-interactive shell.
void runScript(const char* script) {
    if (!script[0]) return;
    if (!nvfsInitFlag) {
        printf("\n  Script not started due to uninitialized NVFS\n");
        if (!(sysFlags & USR_BOOT_NO_NVFS)) {
            printf("  Use \" nvfsMake 2 \" and then reboot\n");
        } else {
            printf("The bootline flags are set to bypass NVFS initialization!\n");
            printf("Use \" bootChange \" to reset the flags an then reboot\n");
        }
        return;
    }
    const char* name = strncmp(script, "//ffs/", 6) == 0 ? script + 1 : script;
    int fd = open(name, O_RDONLY, 0);
    if (fd < 0) {
        printf("Unable to open startup script %s\n", script);
    } else {
        printf("Executing startup script %s ...\n", script);
        taskDelay(sysClkRateGet() / 2);
        int oldIn = ioGlobalStdGet(STD_IN);
        ioGlobalStdSet(STD_IN, fd);
        if (shellInit(USR_SHELL_STACK, FALSE) == OK) {
            // The script's shell clears shellTaskId as it ends; its task's
            // block may already belong to a task spawned since.
            int tid = shellTaskId;
            while (tid && shellTaskId == tid && taskIdVerify(tid) == OK) taskDelay(kScriptPoll);
        }
        close(fd);
        ioGlobalStdSet(STD_IN, oldIn);
        printf("\nDone executing startup script %s\n", script);
        taskDelay(sysClkRateGet() / 2);
    }
    taskDelay(60);
}

// The boot device's interface: address, netmask, the target name for it,
// the gateway route to the boot host's network, the boot host.
int netIfConfig(BOOT_PARAMS* bp) {
    char ifName[BOOT_DEV_LEN + 12];
    snprintf(ifName, sizeof ifName, "%s%d", bp->bootDev, bp->unitNum);
    char addr[BOOT_TARGET_ADDR_LEN];
    snprintf(addr, sizeof addr, "%s", bp->ead);
    int mask = 0;
    if (bootNetmaskExtract(addr, &mask) == 1) ifMaskSet(ifName, mask);
    if (addr[0]) {
        if (ifAddrSet(ifName, addr) != OK) printf("Error setting inet address of %s to %s\n", ifName, addr);
        if (bp->targetName[0]) hostAdd(bp->targetName, addr);
    }
    if (bp->targetName[0]) sethostname(bp->targetName, strlen(bp->targetName));
    if (bp->gad[0] && bp->had[0]) routeNetAdd(bp->had, bp->gad);
    if (bp->had[0] && bp->hostName[0]) hostAdd(bp->hostName, bp->had);
    return OK;
}

}  // namespace

extern "C" {

void usrDefaultBootLine(char* buf, int len) {
    snprintf(buf, (size_t)len, "%s h=%s e=%s u=%s pw=%s", usrDefaultBootHead, usrDefaultHostAddr,
             usrDefaultTargetAddr, usrDefaultBootUser, usrDefaultBootPass);
}

// The boot line: on a cold start, or when RAM holds none, NVRAM's, or the
// built-in default when NVRAM cannot be read; on a warm start the one the
// boot ROM left in RAM.
void bootLineChoose(void) {
    if (!sysBootLine) return;
    if (!(sysStartType & BOOT_CLEAR) && sysBootLine[0]) return;
    char line[BOOT_LINE_SIZE + 1] = {};
    if (sysNvRamGet(line, BOOT_LINE_SIZE, 0) == OK) {
        line[BOOT_LINE_SIZE] = 0;
        // A blank or damaged NVRAM: a line that fails its CRC and does not
        // read as a boot line yields to the built-in one.
        BOOT_PARAMS bp;
        char* end = nullptr;
        if (nvramChkBootlineCrc() != 0 && (!line[0] || !(end = bootStringToStruct(line, &bp)) || *end)) {
            printf("Boot line in NVRAM damaged: using the built-in boot line\n");
            usrDefaultBootLine(line, sizeof line);
        }
    } else {
        usrDefaultBootLine(line, sizeof line);
    }
    bootLineStore(line);
}

void bnxDebugInit(void) {}

void usrInit(int startType) {
    cacheLibInit(CACHE_WRITETHROUGH, CACHE_COPYBACK);
    sysStartType = startType;
    sysBootLine = (char*)sysLowAddr(SYS_BOOT_LINE_ADRS);
    excVecInit();
    sysHwInit();
    cacheEnable(INSTRUCTION_CACHE);
    setBnxVersion();
    char* top = sysMemTop();
    kernelInit(PF_FUNC(usrRoot), USR_ROOT_STACK, (char*)(uintptr_t)PF_RAM_POOL_START, top, USR_INT_STACK, 0);
}

void usrRoot(char*, unsigned) {
    memShowInit();
    sysClkConnect(PF_FUNC(usrClock), 0);
    sysClkRateSet(USR_CLOCK_RATE);
    sysClkEnable();

    iosInit(USR_MAX_DRIVERS, USR_MAX_FILES, "/null");
    consolesInit();
    symLibInit();
    logInit(ioGlobalStdGet(STD_OUT), USR_LOG_MSGS);

    i2cIntrInit();
    rtcDrv();
    rtcDevCreate(0);
    dateSetFromRTC();

    if (dosFsInit(USR_MAX_FILES) != OK) dosFsInitFailed();
    ramDrv();
    tffsDrv();
    envLibInit(TRUE);

    bootLineChoose();
    if (usrNetInit(nullptr) != OK) printf("usrRoot: Error initializing network support!\n");
    resetEthernet();
    if (usrNvmemConfig() != 0) {
        printf("\nusrRoot: Error configuring Nvmem.\n");
        nvfsInitFlag = 0;
    }
    initFirmwareMode();

    symStandaloneInit();

    sysMmuSetup(0);
    sysMmuEnable();
    taskCreateHookAdd(taskEnableMmu);
    taskSwitchHookAdd(taskSwitchEnableMmu);

    if (!(sysFlags & SYSFLG_NO_SECURITY)) {
        loginInit();
        loginStringSet((char*)"login : ");
        // The users come with /nvfs, whether or not a start-up script runs.
        if (nvfsInitFlag) userRC();
        shellLoginInstall(PF_FUNC(loginPromptWrapper), 0);
    }
    bnxDebugInit();
    printLogo();

    if (nvfsInitFlag)
        bnx_monitor_init();
    else
        printf("\nBypassing bnx_monitor_init because of uninitialized nvfs!\n\n");
    if (!(sysFlags & USR_BOOT_NO_NVFS) && nvfsInitFlag)
        ffsConfig();
    else
        printf("\nBypassing TFFS config due to uninitialized nvfs!\n\n");
    eccErrInit();
    taskDelay(60);
    envInitialize();

    runScript(sysBootParams.startupScript);

    // The console's prompt names the unit as the network start named it
    // (the boot line's target name, or its default).
    char prompt[32];
    snprintf(prompt, sizeof prompt, "%.20s > ", sysBootParams.targetName);
    shellPromptSet(prompt);
    shellInit(USR_SHELL_STACK, TRUE);
    tyMonitorTrapSet((char)kNoKey);
}

int usrNetInit(char* bootString) {
    char line[BOOT_LINE_SIZE + 1];
    if (bootString)
        snprintf(line, sizeof line, "%s", bootString);
    else
        bootLineText(line);
    BOOT_PARAMS bp;
    char* end = bootStringToStruct(line, &bp);
    if (!end || *end) {
        bootParamsErrorPrint(line, end);
        return -1;
    }
    if (!bp.hostName[0]) {
        snprintf(bp.hostName, sizeof bp.hostName, "%s", usrBootHostDefault);
        printf("Host Name: %s \n", bp.hostName);
    }
    if (!bp.targetName[0]) {
        snprintf(bp.targetName, sizeof bp.targetName, "%s", usrTargetNameDefault);
        printf("Target Name: %s \n", bp.targetName);
    }
    if (!bp.usr[0]) {
        snprintf(bp.usr, sizeof bp.usr, "%s", usrUserDefault);
        printf("User: %s \n", bp.usr);
    }
    if (!bp.passwd[0]) snprintf(bp.passwd, sizeof bp.passwd, "%s", usrBootPassDefault);
    sysBootParams = bp;
    sysFlags = bp.flags;
    snprintf(sysBootHost, sizeof sysBootHost, "%s", bp.hostName);
    snprintf(sysBootFile, sizeof sysBootFile, "%s", bp.bootFile);
    static bool procNumSet = false;
    if (!procNumSet) {
        sysProcNumSet(bp.procNum);
        procNumSet = true;
    }

    sockLibInit(50);
    hostTblInit();
    netLibInit();
    sysKorEmacEndBldLoadStr();
    void* cookie = muxDevLoad(kEndUnit, korEmacEndLoad, sysEmacLoadString, TRUE, nullptr);
    if (!cookie)
        printf("muxDevLoad failed for device entry %d!\n", 0);
    else if (muxDevStart(cookie) != OK)
        printf("muxDevStart failed for device entry %d!\n", 0);

    if (bp.flags & SYSFLG_AUTOCONFIG) {
        printf("Can't use dynamic address %s without DHCP.\n", bp.ead);
        return -1;
    }
    const char* dev = bp.bootDev;
    if (!strcmp(dev, "ppp")) {
        printf("\n ppp initialization failed\n");
    } else if (!strcmp(dev, "sl")) {
        printf("\n sl failed\n");
    } else if (!strcmp(dev, "bp") || !strcmp(dev, "sm") || !strcmp(dev, "scsi") || !strcmp(dev, "ide") ||
               !strcmp(dev, "ata") || !strcmp(dev, "fd") || !strcmp(dev, "tffs")) {
        // Not a network device: no interface to attach.
    } else {
        if (ipAttach(bp.unitNum, bp.bootDev) != OK) {
            static char failedDev[BOOT_DEV_LEN];  // the log task prints it later
            snprintf(failedDev, sizeof failedDev, "%s", bp.bootDev);
            logMsg("Failed to attach to device %s", (int)(intptr_t)failedDev);
            return -1;
        }
        printf("Attached TCP/IP interface to %s unit %d\n", bp.bootDev, bp.unitNum);
        netIfConfig(&bp);
    }

    char devName[BOOT_HOST_LEN + 2];
    snprintf(devName, sizeof devName, "%s:", bp.hostName);
    netDrv();
    netDevCreate(devName, bp.hostName, bp.passwd[0] ? PROTO_FTP : PROTO_RSH);
    remCurIdSet(bp.usr, bp.passwd);
    ioDefPathSet(devName);

    taskDelay(sysClkRateGet() / 4);
    rlogInit();
    taskDelay(60);
    telnetInit(4);
    remShellInit();
    ftpdInit(PF_FUNC(loginUserVerify), 0);
    printf("NFS client support not included.\n");
    sntpcInit(123);
    pingLibInit();
    usrSnmpCfgInit();
    wipe(bp.passwd, sizeof bp.passwd);
    return 0;
}

int usrNvmemConfig(void) {
    if (sysFlags & USR_BOOT_NO_NVFS) {
        printf("Bypassing nvfs\n");
        return -1;
    }
    if (sysNvmemSetup() != OK) {
        printf("NVMEM Setup Failed\n");
        return -1;
    }
    // An NVRAM never initialised (blank, or its header lost) is reset and
    // given a new /nvfs, whatever its boot sector holds.
    if (nvmemGetLong(NV_VALID_MARKER_OFF) != NV_VALID_MARKER) {
        if (sysNvmemInit(0) == -1) {
            printf("sysNvmemInit Failed\n");
            return -1;
        }
        return 0;
    }
    int errors = nvmemChkDos(1, 0);
    if (errors != 0) {
        printf("DOS FS is not initialized on NVMEM\n");
        return errors;
    }
    if (sysNvmemInit(0) == -1) {
        printf("sysNvmemInit Failed\n");
        return -1;
    }
    return 0;
}

void usrClock(void) {
    UINT32 now = (UINT32)tickGet();
    // The hook is the only announcer; a tick count set from the shell is
    // followed from where it was set.
    if (tickNext - now > 19) tickNext = now;
    tickNext = tickNext + 1;
    tickAnnounce();
    sysScsiLedUpdate();
    ledCheck();
    muckWithFastPath();
}

void taskEnableMmu(WIND_TCB* tcb) {
    if (tcb) tcb->regs.msr |= USR_MSR_DR;
}

void taskSwitchEnableMmu(WIND_TCB*, WIND_TCB* newTcb) {
    if (newTcb) newTcb->regs.msr |= USR_MSR_DR;
}

int loginPromptWrapper(char* name) {
    if (loginUserCount() == 0) {
        printf("\nNo users are known: /nvfs holds no user file (or is not mounted).\n"
               "To log in, boot with flag 0x20 (\"f=0x20\" at the [Boot]: prompt's \"c\");\n"
               "\"nvfsMake 2\" then makes /nvfs anew, and the next start adds the default user.\n");
    }
    tyAbortSet((char)kNoKey);
    int rc = loginPrompt(name);
    tyAbortSet((char)kAbortKey);
    return rc;
}

int getLine(char* buf, int max, int echo) {
    int len = 0;
    for (;;) {
        char c;
        if (read(STD_IN, &c, 1) != 1 || c == kEscape) {
            buf[0] = 0;
            return 0;
        }
        if (c == '\r' || c == '\n') {
            buf[len] = 0;
            return len;
        }
        if (c == kBackspace) {
            if (len > 0) {
                len--;
                printf("\b \b");
            }
            continue;
        }
        if (len >= max) {
            printf("\n");
            buf[0] = 0;
            return 0;
        }
        buf[len++] = c;
        if (echo)
            printf("%c", c);
        else
            printf("*");
    }
}

int pathLoginPrompt(void) {
    tyAbortSet((char)kNoKey);
    taskDelay(20);
    int saved = ioctl(STD_IN, FIOGETOPTIONS, 0);
    ioctl(STD_IN, FIOSETOPTIONS, OPT_RAW);
    for (int attempt = 0; attempt < kLoginTries; attempt++) {
        char name[USR_LOGIN_MAX + 1];
        // The input typed before the prompt is dropped before it shows.
        ioctl(STD_IN, FIORFLUSH, 0);
        printf("\n\rLogin: ");
        fflush(stdout);
        if (getLine(name, USR_LOGIN_MAX, 1) == 0) continue;
        if (!strcmp(name, usrHiddenLoginName)) {
            for (const char* row : kBird) printf("%s", row);
            continue;
        }
        char pass[MAX_LOGIN_PASSWD_LEN + 1];
        printf("\n\rPassword: ");
        int n = getLine(pass, MAX_LOGIN_PASSWD_LEN, 0);
        bool ok = n > 0 && loginUserVerify(name, pass) == OK;
        wipe(pass, sizeof pass);
        if (ok) {
            if (saved != ERROR) ioctl(STD_IN, FIOSETOPTIONS, saved);
            tyAbortSet((char)kAbortKey);
            return 0;
        }
    }
    return -1;
}

int usrTffsLnConfig(int drive, int removable, char* name) {
    if (drive < 0 || drive >= noOfDrives) {
        fprintf(stderr, "drive is out of range (0-%d).\n", noOfDrives - 1);
        return -1;
    }
    BLK_DEV* blk = tffsDevCreate(drive, removable);
    if (!blk) {
        fprintf(stderr, "tffsDevCreate failed.\n");
        return -1;
    }
    if (tffsDevOptionsSet(blk) != OK) {
        fprintf(stderr, "unable to disable FAT monitoring \n");
        return -1;
    }
    if (dosFsMkfsOptionsSet(DOS_OPT_LONGNAMES) != OK) {
        fprintf(stderr, "failed to set DOS_OPT_LONGNAMES\n");
        return -1;
    }
    // The device part of the name: its first path component.
    char devName[64];
    snprintf(devName, sizeof devName, "%s", name ? name : "");
    char* slash = devName[0] == '/' ? strchr(devName + 1, '/') : nullptr;
    if (slash) *slash = 0;
    if (!devName[0] || !dosFsMkfs(devName, blk)) {
        fprintf(stderr, "dosFsMkfs failed.\n");
        return -1;
    }
    return 0;
}

int usrMib2Init(void) {
    // The system object identifier: the agent's configured enterprise prefix.
    m2SysInit(usrMib2SysDescr, usrMib2SysContact, usrMib2SysLocation, nullptr);
    m2SysObjectIdSet(varnelithEnterpriseOid, ENT_PREFIX_LEN);
    m2IfInit(nullptr, nullptr);
    m2TcpInit();
    m2UdpInit();
    m2IcmpInit();
    m2IpInit(0);
    return 0;
}

}  // extern "C"
