// Board hardware and system functions of the controller board.
#include "board/sysLib.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "board/excArchLib.h"
#include "board/uprintf.h"
#include "pf/bootlib.h"
#include "pf/cpu.h"
#include "pf/hwio.h"
#include "pf/intr.h"
#include "pf/log.h"
#include "pf/regmap.h"
#include "pf/task.h"
#include "platform/bsp/excCore.h"
#include "platform/bsp/ns16550Sio.h"
#include "platform/bsp/pciConfigLib.h"
#include "platform/bsp/sysClk.h"
#include "platform/bsp/uicLib.h"

namespace {

// Processor addresses and registers.
constexpr UINT32 PCI_CFG_ADDR = 0xEEC00000;
constexpr UINT32 PCI_CFG_DATA = 0xEEC00004;
constexpr UINT32 PCI_LOCAL = 0xEF400000;
constexpr UINT32 EMAC_BASE = 0xEF600800;
constexpr UINT32 EMAC_STACR = EMAC_BASE + 0x5C;

UINT32 memSize = 0;   // physical memory size, 0 until computed
UINT32 memTop = 0;    // top of usable memory
char bitBuf[73];      // the shared sBitPrint buffer
bool hwInit2Done = false;

UINT32 cfgAddress(int bus, int dev, int func, int offset) {
    return 0x80000000u | (((UINT32)bus << 16) & 0xFF0000) | (((UINT32)dev << 11) & 0xF800) |
           (((UINT32)func << 8) & 0x700) | ((UINT32)offset & ~3u);
}

UINT16 cfgRead16(int bus, int dev, int func, int off) {
    UINT16 v = 0xFFFF;
    korPciConfigRead(bus, dev, func, off, 2, &v);
    return v;
}

void busResetPulse(int bus, int dev, int func) {
    UINT16 old = cfgRead16(bus, dev, func, 0x60);
    korPciConfigWrite(bus, dev, func, 0x60, 2, old | 0x1000);
    sysLocalDelay(1);
    korPciConfigWrite(bus, dev, func, 0x60, 2, old);
}

bool staWait() {
    for (int tries = 0; tries < 7; tries++) {
        if (sysInLong(EMAC_STACR) & 0x8000) return true;
        if (tries < 6) taskDelay(1);
    }
    return false;
}

bool validRate(long r) {
    static const long rates[] = {300, 1200, 2400, 4800, 9600, 19200, 38400, 57600};
    for (long x : rates)
        if (x == r) return true;
    return false;
}

}  // namespace

extern "C" {

SYS_INFO systemInfo;
UINT32 sysTimerClkFreq = 200000000;
UINT32 ppc405IccrVal = 0x80000001;
UINT32 ppc405DccrVal = 0x80000001;
int sysHwSkipPci = 0;
int pciAutoDebug = 0;
UINT8 intLine[20] = {0xFF, 0xFF, 0xFF, 0xFF, 28, 28, 28, 28, 29, 29, 29, 29, 30, 30, 30, 30, 31, 31, 31, 31};
PCI_SYSTEM sysParams;
PCI_LOC* sysPciList = nullptr;
int sysPciListSize = 0;
char sysEmacLoadString[128];
MAL_PARAMS malParams = {0, 0xC0000000, 0x80000000, 11, 11, 12, 12, 13, 13, 14, 14, 10, 10};
char ethSpeed[4] = "UNK";
// pEthDrvCtrl (the Ethernet driver of unit 0) is the network library's.

// ---- the two hardware passes

void sysHwInit(void) {
    sysInfoGet(&systemInfo, 0);
    xlxInit();
    sysLedSet(0x1FF);
    excVecBaseSet(0);
    _func_intConnectRtn = sysUicIntConnect;
    _func_intEnableRtn = sysUicIntEnable;
    _func_intDisableRtn = sysUicIntDisable;
    sysDcrOutLong(UIC0_SR, 0xFFFFFFFF);
    sysDcrOutLong(UIC0_ER, 0);
    sysDcrOutLong(UIC0_CR, 0x00000040);
    sysDcrOutLong(UIC0_PR, 0xFFFFFFFF);
    sysDcrOutLong(UIC0_TR, 0x10000000);
    sysDcrOutLong(UIC0_VCR, 1);
    sysDcrOutLong(UIC0_SR, 0xFFFFFFFF);
    sysTimerClkFreq = 200000000;
    sysDcrOutLong(CPC0_CR1, sysDcrInLong(CPC0_CR1) & ~0x00800000u);
    sysDcrOutLong(CPC0_CR1, sysDcrInLong(CPC0_CR1) | 0x00004000u);
    excIntConnect((VOIDFUNCPTR*)_EXC_OFF_INTR, (VOIDFUNCPTR)sysUicIntHandler);
    excIntCrtConnect((VOIDFUNCPTR*)_EXC_OFF_CRTL, (VOIDFUNCPTR)sysUicIntHandler);
    // The Ethernet DMA controller's software reset ends at once on the
    // board; the wait is bounded all the same.
    sysDcrOutLong(MAL0_CFG, 0x80000000);
    for (int k = 0; k < 100000 && (sysDcrInLong(MAL0_CFG) & 0x80000000u); k++) {
    }
    if (pciLibInitStatus != OK)
        pciConfigLibInit(PCI_MECHANISM_0, (ULONG)(void*)korPciConfigRead, (ULONG)(void*)korPciConfigWrite, 0);
    sysPciHostBridgeInit();
    if (sysHwSkipPci == 0) {
        sysPciAutoConfig();
        if (sysHwSkipPci == 0) sysNetHwInit();
    }
    sysSerialHwInit();
    ppc405IccrVal = ppc405DccrVal = 0x80000001;
    nmiInit();
    sysLedSet(0x40);
}

void sysHwInit2(void) {
    if (hwInit2Done) return;
    excIntConnectTimer((VOIDFUNCPTR*)0x1000, (VOIDFUNCPTR)sysClkInt);
    excIntConnectTimer((VOIDFUNCPTR*)0x1010, (VOIDFUNCPTR)sysAuxClkInt);
    if (sysHwSkipPci == 0) malInit(&malParams);
    int key = intLock();
    for (int ch = 0; ch < 2; ch++) {
        intConnect(INUM_TO_IVEC(ch), (VOIDFUNCPTR)ns16550Int, (int)(intptr_t)sysSerialChanGet(ch));
        intEnable(ch);
    }
    intUnlock(key);
    hwInit2Done = true;
}

// ---- PCI

STATUS sysPciHostBridgeInit(void) {
    sysPciOutLong(PCI_LOCAL + 0x04, 0);  // PMM0..2 masks: disabled
    sysPciOutLong(PCI_LOCAL + 0x14, 0);
    sysPciOutLong(PCI_LOCAL + 0x24, 0);
    sysPciOutLong(PCI_LOCAL + 0x38, 0);  // PTM2 size: disabled
    pciPrimaryBusReset();
    static const struct { UINT32 local, pci, mask; } pmm[3] = {
        {0x20000000, 0x20000000, 0xE0000003}, {0x80000000, 0x80000000, 0xF0000001},
        {0x90000000, 0x90000000, 0xF0000001}};
    for (int k = 0; k < 3; k++) {
        UINT32 b = PCI_LOCAL + 0x10u * (UINT32)k;
        sysPciOutLong(b + 0x0, pmm[k].local);
        sysPciOutLong(b + 0x8, pmm[k].pci);
        sysPciOutLong(b + 0xC, 0);
        sysPciOutLong(b + 0x4, pmm[k].mask);
    }
    sysPciOutLong(PCI_LOCAL + 0x34, 0);
    sysPciOutLong(PCI_LOCAL + 0x30, 0xFE000001);
    korPciConfigWrite(0, 0, 0, 0x14, 4, 0x08000000);
    sysPciOutLong(PCI_LOCAL + 0x3C, 0);
    sysPciOutLong(PCI_LOCAL + 0x38, 0xFE000001);
    korPciConfigWrite(0, 0, 0, 0x18, 4, 0);
    UINT16 cmd = cfgRead16(0, 0, 0, 0x04);
    korPciConfigWrite(0, 0, 0, 0x04, 2, cmd | 0x0006);
    return 0;
}

STATUS korPciConfigRead(int bus, int dev, int func, int offset, int width, void* pResult) {
    if ((width != 1 && width != 2 && width != 4) || !pResult) {
        errno = EINVAL;
        return ERROR;
    }
    int key = intLock();
    sysPciOutLong(PCI_CFG_ADDR, cfgAddress(bus, dev, func, offset));
    UINT32 data = PCI_CFG_DATA + ((UINT32)offset & 3);
    switch (width) {
        case 1: *(UINT8*)pResult = sysInByte(data); break;
        case 2: *(UINT16*)pResult = sysPciInWord(data); break;
        case 4: *(UINT32*)pResult = sysPciInLong(data); break;
    }
    intUnlock(key);
    return OK;
}

STATUS korPciConfigWrite(int bus, int dev, int func, int offset, int width, UINT32 value) {
    if (width != 1 && width != 2 && width != 4) {
        errno = EINVAL;
        return ERROR;
    }
    int key = intLock();
    sysPciOutLong(PCI_CFG_ADDR, cfgAddress(bus, dev, func, offset));
    UINT32 data = PCI_CFG_DATA + ((UINT32)offset & 3);
    switch (width) {
        case 1: sysOutByte(data, (UINT8)value); break;
        case 2: sysPciOutWord(data, (UINT16)value); break;
        case 4: sysPciOutLong(data, value); break;
    }
    intUnlock(key);
    return OK;
}

void pciPrimaryBusReset(void) { busResetPulse(0, 0, 0); }
void pciSecondaryBusReset(void) { busResetPulse(0, 9, 0); }

int sysPciAutoConfig(void) {
    sysParams.pciMem32 = 0x20000000;
    sysParams.pciMem32Size = 0x20000000;
    sysParams.pciMemIo32 = 0x80000000;
    sysParams.pciMemIo32Size = 0x10000000;
    sysParams.pciIo32 = 0x90000000;
    sysParams.pciIo32Size = 0x10000000;
    sysParams.pciIo16 = 0;
    sysParams.pciIo16Size = 0;
    sysParams.cacheSize = 8;
    sysParams.maxLatency = 0;
    sysParams.autoIntRouting = TRUE;
    sysParams.includeRtn = sysPciAutoConfigInclude;
    sysParams.intAssignRtn = sysPciAutoConfigIntAsgn;
    sysParams.bridgePreConfigInit = nullptr;
    sysParams.bridgePostConfigInit = nullptr;
    setupIop();
    sysPciList = pciAutoListCreate(&sysParams, &sysPciListSize);
    if (sysPciList) pciAutoFuncConfigAll(&sysParams, sysPciList, sysPciListSize);
    return setupIop2();
}

STATUS sysPciAutoConfigInclude(PCI_SYSTEM*, PCI_LOC* loc, UINT) {
    return (loc->bus == 0 && loc->device == 0 && loc->function == 0) ? ERROR : OK;
}

UCHAR sysPciAutoConfigIntAsgn(PCI_SYSTEM*, PCI_LOC* loc, UCHAR pin) {
    UCHAR line = 0xFF;
    // Devices above 4 have no wiring in the table: no interrupt.
    if (pin >= 1 && pin <= 4 && loc->device >= 0 && loc->device <= 4) line = intLine[loc->device * 4 + pin - 1];
    if (pin != 0 && pciAutoDebug == 1 && _func_logMsg) {
        _func_logMsg("intAssign called for device [%d %d %d] IRQ: %d\n", loc->bus, loc->device, loc->function,
                     line, 0, 0);
        taskDelay(10);
    }
    return line;
}

// ---- Ethernet

STATUS sysKorEmacEndBldLoadStr(void) {
    snprintf(sysEmacLoadString, sizeof sysEmacLoadString, "0x%X:%d:%d:%d:%d:%d:%d:%d:%d:%d:%d", EMAC_BASE, 0, 1,
             0, 15, 15, -1, 0, 0, 1, 32);
    return 0;
}

STATUS sysNetHwInit(void) { return sysKorEmacEndBldLoadStr(); }
STATUS BootNetInit(void) { return sysKorEmacEndBldLoadStr(); }
STATUS sysNetHwInit2(void) { return malInit(&malParams); }
STATUS sysLanKorEmacIntEnable(int level) { return intEnable(level); }
STATUS sysLanKorEmacIntDisable(int level) { return intDisable(level); }

STATUS sysLanKorEmacEnetAddrGet(void* drvCtrl, UINT8* addr) {
    if (drvCtrl && ((SYS_EMAC_DRV*)drvCtrl)->unit != 0) return ERROR;
    char unitBytes[3];
    if (sysNvRamGet(unitBytes, 3, SYS_ETH_NVRAM_OFFSET) != OK) return ERROR;
    addr[0] = SYS_ETH_OUI0;
    addr[1] = SYS_ETH_OUI1;
    addr[2] = SYS_ETH_OUI2;
    memcpy(addr + 3, unitBytes, 3);
    return OK;
}

STATUS sysLanKorEmacEnetAddrSet(int b0, int b1, int b2, int b3, int b4, int b5) {
    const int b[6] = {b0, b1, b2, b3, b4, b5};
    bool ok = b0 == SYS_ETH_OUI0 && b1 == SYS_ETH_OUI1 && b2 == SYS_ETH_OUI2;
    for (int v : b) ok = ok && v >= 0 && v <= 0xFF;
    if (!ok) {
        printf("USAGE: sysLanKorEmacEnetAddrSet 0x%02x,0x%02x,0x%02x,b3,b4,b5 (bytes 0 to 0xff)\n", SYS_ETH_OUI0,
               SYS_ETH_OUI1, SYS_ETH_OUI2);
        errno = EINVAL;
        return ERROR;
    }
    char unitBytes[3] = {(char)b3, (char)b4, (char)b5};
    return sysNvRamSet(unitBytes, 3, SYS_ETH_NVRAM_OFFSET) == OK ? OK : ERROR;
}

void resetEthernet(void) {
    if (pEthDrvCtrl) korEmacRestart(pEthDrvCtrl, 0x8063);
}

STATUS sysEmacPhyRead(int reg, UINT16* value) {
    int phy = pEthDrvCtrl ? ((SYS_EMAC_DRV*)pEthDrvCtrl)->phyAddr : 1;
    if (!staWait()) return ERROR;
    sysOutLong(EMAC_STACR, ((UINT32)phy << 5) | 0x1000 | ((UINT32)reg & 0x1F));
    if (!staWait()) return ERROR;
    UINT32 r = sysInLong(EMAC_STACR);
    if (r & 0x4000) return ERROR;
    *value = (UINT16)(r >> 16);
    return OK;
}

char* sysEtherSpeed(void) {
    UINT16 status;
    if (sysEmacPhyRead(17, &status) != OK) return ethSpeed;
    strcpy(ethSpeed, (status & 0x4000) ? "100" : "10");
    return ethSpeed;
}

// ---- identity, clocks, memory

char* sysModel(void) {
    if (vxPvrGet() == 0x40110145)
        return (char*)(getFirmwareMode() == 5 ? "Kelvane - Kor PowerPC Q8EX Rev. E"
                                              : "Tarnwick - Kor PowerPC Q8EX Rev. E");
    return (char*)"Unknown processor";
}

char* sysBspRev(void) { return (char*)"1.2/6"; }

STATUS sysInfoGet(SYS_INFO* info, int verbose) {
    memset(info, 0, sizeof *info);
    UINT32 pll = sysDcrInLong(CPC0_PLLMR);
    if (verbose) printf("\n");
    switch (pll & 0xE0000000u) {
        case 0x80000000u: info->fwdDiv = 4; break;
        case 0x40000000u: info->fwdDiv = 6; break;
        case 0xA0000000u: info->fwdDiv = 3; break;
        case 0xE0000000u: info->fwdDiv = 1; break;
        default:
            if (verbose) printf("Invalid FWDDIV bits in PLL Mode reg: %8.8x\a\n", pll);
            return ERROR;
    }
    switch (pll & 0x1E000000u) {
        case 0x02000000u: info->fbDiv = 1; break;
        case 0x04000000u: info->fbDiv = 2; break;
        case 0x06000000u: info->fbDiv = 3; break;
        case 0x08000000u: info->fbDiv = 4; break;
    }
    info->plbDiv = ((pll & 0x00060000u) >> 17) + 1;
    info->pciDiv = ((pll & 0x00006000u) >> 13) + 1;
    info->extBusDiv = ((pll & 0x00001800u) >> 11) + 2;
    info->opbDiv = ((pll & 0x00018000u) >> 15) + 1;
    if (info->fwdDiv == 1) {
        info->procHz = 33333333;
        info->plbHz = info->procHz / info->plbDiv;
    } else {
        info->vcoMHz = info->fwdDiv * info->fbDiv * info->plbDiv * 1000 / 30;
        if (info->vcoMHz < 400 || info->vcoMHz > 800) {
            if (verbose) {
                printf("Invalid VCO frequency calculated :  %d MHz \a\n", (int)info->vcoMHz);
                printf("It must be between %d-%d MHz \a\n", 400, 800);
                printf("PLL Mode reg           :  %8.8x\a\n", pll);
            }
            return ERROR;
        }
        info->plbHz = 10 * (1000000000u / (300 / info->fbDiv));
        info->procHz = info->plbHz * info->plbDiv;
    }
    if (verbose) {
        printf(" %s\n", sysModel());
        printf(" Processor speed   = %d MHz\n", (int)(info->procHz / 1000000));
        printf(" PLB speed         = %d MHz\n", (int)(info->plbHz / 1000000));
        printf(" OPB speed         = %d MHz\n", (int)(info->plbHz / info->opbDiv / 1000000));
        printf(" Ext Bus speed     = %d MHz\n", (int)(info->plbHz / info->extBusDiv / 1000000));
    }
    UINT32 psr = sysDcrInLong(CPC0_PSR);
    if (psr & 0x1000) {
        info->pciHz = 66666666;
        if (verbose) printf(" PCI Async Ext Clock being used.\n");
    } else {
        info->pciHz = info->plbHz / info->pciDiv;
        info->pciClkSync = 1;
        if (verbose) printf(" PCI Bus speed     = %d MHz (Sync)\n", (int)(info->pciHz / 1000000));
        if (info->pciHz > 33333333) {
            if (verbose) printf("\n PCI Speed should not be above 33Mhz in Sync mode.\n");
            return ERROR;
        }
    }
    if (psr & 0x400) {
        info->pciIntArbiter = 1;
        if (verbose) printf(" Internal PCI arbiter enabled\n\n");
    } else {
        info->pciIntArbiter = 0;
        if (verbose) printf(" External PCI arbiter enabled\n\n");
    }
    return OK;
}

void sysInfoShow(void) {
    SYS_INFO info;
    sysInfoGet(&info, 1);
}

UINT32 sysPhysMemTop(void) {
    if (memSize == 0) {
        UINT32 sum = 0;
        for (UINT32 b = 0; b < 4; b++) {
            UINT32 cfg = sysDcrIndirectGet(SDRAM0_CFGADDR, 0x40 + 4 * b);
            if (cfg & 1) sum += (4u << 20) << ((cfg & 0x000E0000u) >> 17);
        }
        memSize = sum;
    }
    return memSize;
}

char* sysMemTop(void) {
    if (memTop == 0) memTop = sysPhysMemTop();
    return (char*)(uintptr_t)memTop;
}

STATUS sysToMonitor(int startType) {
    softReset(startType == 2 ? 2 : 1, startType);
    return 0;
}

int sysProcNumGet(void) { return 0; }
void sysProcNumSet(int) {}
int sysIntLockLevelSet(int) { return -1; }

void sysLocalDelay(int n) {
    for (int k = 0; k < n; k++)
        for (volatile int i = 0; i < 50000;) i = i + 1;
}

void lockout(void) { intUnlock(intLock()); }
void unlockout(void) { intUnlock(intLock()); }

// ---- text helpers and shows

char* stringTrim(char* text, int max) {
    int len = (int)strlen(text);
    if (max >= 0 && len > max) {
        text[max] = 0;
        len = max;
    }
    while (len > 0 && (text[len - 1] == ' ' || text[len - 1] == '\t')) text[--len] = 0;
    return text + len - 1;
}

void stringPad(char* field, const char* text, int width) {
    int len = (int)strlen(text);
    if (len < width) {
        memcpy(field, text, (size_t)len);
        memset(field + len, ' ', (size_t)(width - len));
    } else {
        memcpy(field, text, (size_t)width);
    }
}

char* sBitPrint(UINT32 value, UINT32 mask, char* buf) {
    if (!buf) buf = bitBuf;
    char* p = buf;
    for (int bit = 31; bit >= 0; bit--) {
        if (bit % 4 == 3) *p++ = ' ';
        UINT32 m = 1u << bit;
        *p++ = (mask & m) ? ((value & m) ? '1' : '0') : 'x';
        *p++ = ' ';
    }
    *p = 0;
    return buf;
}

int sysUicShow(void) {
    int key = intLock();
    UINT32 sr = sysDcrInLong(UIC0_SR), er = sysDcrInLong(UIC0_ER), cr = sysDcrInLong(UIC0_CR),
           pr = sysDcrInLong(UIC0_PR), tr = sysDcrInLong(UIC0_TR), msr = sysDcrInLong(UIC0_MSR),
           vr = sysDcrInLong(UIC0_VR);
    intUnlock(key);
    const UINT32 used = 0xFFFFE07F;
    printf("UICR:\n");
    printf("status   : %s\n", sBitPrint(sr, used, nullptr));
    printf("enable   : %s\n", sBitPrint(er, used, nullptr));
    printf("crit     : %s\n", sBitPrint(cr, used, nullptr));
    printf("polarity : %s\n", sBitPrint(pr, used, nullptr));
    printf("trigger  : %s\n", sBitPrint(tr, used, nullptr));
    printf("mask sts : %s\n", sBitPrint(msr, used, nullptr));
    printf("vect reg : %s\n", sBitPrint(vr, used, nullptr));
    return 0;
}

void sysShowFault(void) {}

// The OEM name text of the edition, when the image has it.
extern char oemName[] __attribute__((weak));

char* getOemName(void) { return oemName ? oemName : (char*)""; }

// ---- the NMI button

void nmiInit(void) {
    sysNmiClear();
    intConnect(INUM_TO_IVEC(HW_NMI_UIC_SOURCE), (VOIDFUNCPTR)nmiButtonHandler, 0);
    sysNmiClear();
    intEnable(HW_NMI_UIC_SOURCE);
}

void nmiButtonHandler(void) {
    uprintf("\n#### N M I   S E R V I C E ####\n");
    sysNmiClear();
    int tid = taskIdSelf();
    REG_SET regs;
    if (tid && taskRegsGet(tid, &regs) == OK) trcStack(&regs, excPrtRtn, 0);
    for (volatile int i = 0; i < 500000;) i = i + 1;
    sysNmiClear();
}

// ---- the console rate from the boot line

char* nextOtherArg(char* text) {
    char* comma = text ? strchr(text, ',') : nullptr;
    if (!comma || comma[1] == 0) return nullptr;
    return comma + 1;
}

BOOL sysBootLineParse(BOOT_PARAMS* bp) {
    char line[BOOT_LINE_SIZE + 1] = "";
    const char* mem = (const char*)sysLowAddr(SYS_BOOT_LINE_ADRS);
    if (mem) {
        memcpy(line, mem, BOOT_LINE_SIZE);
        line[BOOT_LINE_SIZE] = 0;
    }
    char* end = bootStringToStruct(line, bp);
    return end && *end == 0;
}

int getConsoleBaudRate(void) {
    BOOT_PARAMS bp;
    if (!sysBootLineParse(&bp)) return SYS_CONSOLE_BAUD_DEFAULT;
    long rate = SYS_CONSOLE_BAUD_DEFAULT;
    for (char* item = bp.other[0] ? bp.other : nullptr; item; item = nextOtherArg(item)) {
        if (strncmp(item, "baud", 4) != 0) continue;
        const char* d = item + 4;
        size_t n = strspn(d, "0123456789");
        if (n == 0 || n > 6 || (d[n] != 0 && d[n] != ',')) continue;
        long r = strtol(d, nullptr, 10);
        if (validRate(r)) rate = r;
    }
    return (int)rate;
}

// ---- services of board parts that come with their own components. Each
// default here stands in until that component replaces it.

// FPGA configuration and the LED register.
__attribute__((weak)) void xlxInit(void) {}
__attribute__((weak)) void sysLedSet(UINT32) {}
// The memory board's I/O processor around the PCI configuration.
__attribute__((weak)) int setupIop(void) { return 0; }
__attribute__((weak)) int setupIop2(void) { return 0; }
// The platform NVRAM interface: no NVRAM yet.
__attribute__((weak)) STATUS sysNvRamGet(char*, int, int) {
    errno = ENODEV;
    return ERROR;
}
__attribute__((weak)) STATUS sysNvRamSet(char*, int, int) {
    errno = ENODEV;
    return ERROR;
}
// The edition: unknown.
__attribute__((weak)) int getFirmwareMode(void) { return -1; }
// The Ethernet DMA controller library and the Ethernet driver's restart.
__attribute__((weak)) STATUS malInit(MAL_PARAMS*) { return OK; }
__attribute__((weak)) STATUS korEmacRestart(void*, int) { return ERROR; }

}  // extern "C"
