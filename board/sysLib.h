// Board hardware and system functions of the controller board: the two
// hardware passes, the PCI host bridge and automatic configuration, the
// Ethernet glue, memory size, model and clock texts, the return to the boot
// ROM, the NMI button, the console rate, and small text helpers.
#pragma once

#include "pf/bootlib.h"
#include "pf/hwio.h"
#include "pf/intr.h"
#include "pf/regmap.h"
#include "pf/types.h"
#include "platform/bsp/pciAutoConfigLib.h"

#define SYS_BOOT_LINE_ADRS 0x4200u  // the boot line in RAM, shared with the boot ROM
#define SYS_CONSOLE_BAUD_DEFAULT 19200
#define SYS_ETH_OUI0 0x02
#define SYS_ETH_OUI1 0x5A
#define SYS_ETH_OUI2 0x17
#define SYS_ETH_NVRAM_OFFSET 256  // unit-specific station address bytes (platform NVRAM interface)

// The usage field of an external bus bank's configuration word: the bank's
// write protection.
#define EBC_USAGE_MASK 0x18000u
#define EBC_USAGE_RO 0x08000u
#define EBC_USAGE_RW 0x18000u

// The clock record of sysInfoGet.
typedef struct {
    UINT32 fwdDiv, fbDiv, plbDiv, pciDiv, extBusDiv, opbDiv;
    UINT32 vcoMHz, procHz, plbHz, pciHz;
    UINT32 pciIntArbiter, pciClkSync;
} SYS_INFO;

// The Ethernet DMA controller's parameters for malInit.
typedef struct {
    UINT32 malBase;  // filled in by malInit
    UINT32 txChanMask, rxChanMask;
    int txEobLevel, txEobVec, rxEobLevel, rxEobVec;
    int txDeLevel, txDeVec, rxDeLevel, rxDeVec;
    int serrLevel, serrVec;
} MAL_PARAMS;

// The leading fields of the Ethernet driver's control record that the board
// reads.
typedef struct {
    int unit;
    int phyAddr;
} SYS_EMAC_DRV;

PF_BEGIN_DECLS

extern SYS_INFO systemInfo;
extern UINT32 sysTimerClkFreq;
extern UINT32 ppc405IccrVal, ppc405DccrVal;
extern int sysHwSkipPci;
extern int pciAutoDebug;
extern UINT8 intLine[20];
extern PCI_SYSTEM sysParams;
extern PCI_LOC* sysPciList;
extern int sysPciListSize;
extern char sysEmacLoadString[];
extern MAL_PARAMS malParams;
extern char ethSpeed[4];
extern void* pEthDrvCtrl;

void sysHwInit(void);
void sysHwInit2(void);
STATUS sysPciHostBridgeInit(void);
int sysPciAutoConfig(void);
STATUS sysPciAutoConfigInclude(PCI_SYSTEM* sys, PCI_LOC* loc, UINT devVend);
UCHAR sysPciAutoConfigIntAsgn(PCI_SYSTEM* sys, PCI_LOC* loc, UCHAR pin);
// Width 1, 2 or 4: 0; any other width transfers nothing and gives -1
// (errno EINVAL).
STATUS korPciConfigRead(int bus, int dev, int func, int offset, int width, void* pResult);
STATUS korPciConfigWrite(int bus, int dev, int func, int offset, int width, UINT32 value);
void pciPrimaryBusReset(void);
void pciSecondaryBusReset(void);
STATUS sysNetHwInit(void);
STATUS BootNetInit(void);
STATUS sysNetHwInit2(void);
STATUS sysKorEmacEndBldLoadStr(void);
STATUS sysLanKorEmacIntEnable(int level);
STATUS sysLanKorEmacIntDisable(int level);
STATUS sysLanKorEmacEnetAddrGet(void* drvCtrl, UINT8* addr);
STATUS sysLanKorEmacEnetAddrSet(int b0, int b1, int b2, int b3, int b4, int b5);
void resetEthernet(void);
// Reads register reg of the Ethernet PHY (the driver's PHY address, 1
// without a driver) through the station management interface: 0, or -1
// when the interface stays busy or the read fails. Blocks a few ticks.
STATUS sysEmacPhyRead(int reg, UINT16* value);
char* sysEtherSpeed(void);
char* sysModel(void);
char* sysBspRev(void);
STATUS sysInfoGet(SYS_INFO* info, int verbose);
void sysInfoShow(void);
UINT32 sysPhysMemTop(void);
char* sysMemTop(void);
STATUS sysToMonitor(int startType);
int sysProcNumGet(void);
void sysProcNumSet(int n);
int sysIntLockLevelSet(int level);
void sysLocalDelay(int n);
void lockout(void);
void unlockout(void);
char* stringTrim(char* text, int max);
void stringPad(char* field, const char* text, int width);
char* sBitPrint(UINT32 value, UINT32 mask, char* buf);
int sysUicShow(void);
void sysShowFault(void);
char* getOemName(void);
void nmiInit(void);
void nmiButtonHandler(void);
char* nextOtherArg(char* text);
int getConsoleBaudRate(void);
// Parses the boot line in RAM (an empty line when there is no RAM) into *bp:
// TRUE when it parses to its end. Does not block.
BOOL sysBootLineParse(BOOT_PARAMS* bp);

// Services of other parts of the board support that these functions call.
void xlxInit(void);
void sysLedSet(UINT32 leds);
int sysNmiClear(void);
int setupIop(void);
int setupIop2(void);
STATUS sysNvRamGet(char* buf, int n, int offset);
STATUS sysNvRamSet(char* buf, int n, int offset);
void softReset(int resetType, int code);
int getFirmwareMode(void);
STATUS malInit(MAL_PARAMS* params);
STATUS korEmacRestart(void* drvCtrl, int ifFlags);

PF_END_DECLS

// ---- the indirect register pairs of the device control registers: the
// SDRAM controller's behind SDRAM0_CFGADDR, the external bus controller's
// behind EBC0_CFGADDR (the data register follows the address register). The
// register is selected and moved with interrupts held off, so that no other
// access comes between. None of them blocks.
static inline UINT32 sysDcrIndirectGet(int pair, UINT32 reg) {
    int key = intLock();
    sysDcrOutLong(pair, reg);
    UINT32 v = sysDcrInLong(pair + 1);
    intUnlock(key);
    return v;
}

static inline void sysDcrIndirectSet(int pair, UINT32 reg, UINT32 value) {
    int key = intLock();
    sysDcrOutLong(pair, reg);
    sysDcrOutLong(pair + 1, value);
    intUnlock(key);
}

// Sets the usage field of an external bus bank's configuration to usage
// (EBC_USAGE_RO or EBC_USAGE_RW; its other bits are ignored); gives the
// previous configuration word.
static inline UINT32 sysEbcBankUsageSet(int bank, UINT32 usage) {
    int key = intLock();
    UINT32 old = sysDcrIndirectGet(EBC0_CFGADDR, (UINT32)bank);
    sysDcrIndirectSet(EBC0_CFGADDR, (UINT32)bank, (old & ~EBC_USAGE_MASK) | (usage & EBC_USAGE_MASK));
    intUnlock(key);
    return old;
}
