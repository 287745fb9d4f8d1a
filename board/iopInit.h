// The memory board's I/O processor, programmed from the PCI side: finding
// its bridge and address translation unit (ATU), the ATU's windows around
// PCI enumeration, the DIMM from its serial presence data, the memory
// controller, the DMA scrub of the whole DRAM, and the base, bank and size
// answers for the memory service and the MMU map.
#pragma once

#include "pf/types.h"

#define IOP_VENDOR 0x8086
#define IOP_BRIDGE_RP 0x0964
#define IOP_BRIDGE_VASK 0x0309
#define IOP_ATU_RP 0x1964
#define IOP_ATU_VASK 0x5309
#define IOP_BASE 0x30000000u
#define IOP_DRAM_LOCAL 0xA0000000u  // the DRAM as the I/O processor sees it
#define IOP_REG_ADRS 0x87000000u    // the register window (writes)
#define IOP_REG_RD_ADRS 0x87800000u // the register window of the reads (expansion-ROM window)
#define IOP_SPD_ADDR 0x51

// Local registers.
#define IOP_REG_INTR_ROUTE 0x1050
#define IOP_REG_DMA_CCR 0x1400
#define IOP_REG_DMA_CSR 0x1404
#define IOP_REG_DMA_NDAR 0x1410
#define IOP_REG_DMA_PCIL 0x1414
#define IOP_REG_DMA_LADR 0x141C
#define IOP_REG_DMA_BCR 0x1420
#define IOP_REG_SDIR 0x1500
#define IOP_REG_SDCR 0x1504
#define IOP_REG_SDBR 0x1508
#define IOP_REG_SBR0 0x150C
#define IOP_REG_SBR1 0x1510
#define IOP_REG_RFR 0x1568
#define IOP_CSR_ACTIVE 0x400u
#define IOP_CSR_ERRORS 0x2Du

// Polls of a DMA status that must change.
#define IOP_DMA_POLLS 0x8000

// The board memory record.
typedef struct {
    UINT32 base;   // the board's DRAM as the processor sees it
    UINT32 banks;
    UINT32 megs;
    UINT32 valid;  // non-zero once the DIMM was recognised
} IOP_STATS;

// One supported DIMM.
typedef struct {
    UINT8 width, rows, columns, banks;
    UINT32 megs;
    UINT32 sdcr;  // memory controller configuration, low 16 bits
} IOP_DIMM_PARAM;

// A DMA chain descriptor: six little-endian words, 64-byte aligned.
typedef struct {
    UINT32 next, pciAddr, pciUpper, localAddr, count, control;
} IOP_DMA_DESC;

PF_BEGIN_DECLS

extern int iopBus, iopDev, iopBridge, iopAtu;
extern int iopBrId, iopAtuId;
extern UINT32 iopBase;
extern IOP_STATS iopStats;
extern UINT32 vaskDimmCfg;
extern IOP_DIMM_PARAM iopDimmParamTbl[12];
extern UINT8 dimmSpd[256];
extern int vaskPaqcr, vaskSaqcr, vaskCas2;
extern int iopPatuState;
extern UINT32 iopPatuBack[5];
extern volatile int iopWaitCount;

int findIop(void);            // 0 found, -1; searches once
int setupIop(void);           // before PCI enumeration; -1 without a processor
int setupIop2(void);          // after PCI enumeration; -1 without a processor
int iopGetDimmCfg(int i2cAddr);  // DIMM configuration word, -1
// These and the register window routines do nothing (-1) before findIop succeeded.
int vaskDramInit(void);
int vaskDmaScrub(void);                                // -1 also after vaskDramInit failed
int iopDmaMemoryScrub(UINT32 localAddr, UINT32 size);  // task level: sleeps between polls
UINT32 iopGetMmuSize(void);
UINT32 iopGetBaseAdr(void);   // -1 when no ATU was found
UINT32 iopGetBase(void);
int iopGetBanks(void);
int iopGetMegs(void);
void iopRegWr(UINT32 offset, UINT32 value);
UINT32 iopRegRd(UINT32 offset);
void iopPatuReg(void);
void iopPatuDram(void);
STATUS iopFlashReg(void);
int iopShowSdram(void);
UINT16 iopBrClrSSR(void);
void* iopDmaAllocBuffer(int n);
IOP_DMA_DESC* iopDmaSetupCtrlBlock(IOP_DMA_DESC* desc, UINT32 pciAddr, UINT32 localAddr, UINT32 count);
void iopDmaIncrIopAddr(IOP_DMA_DESC* desc, UINT32 n);
UINT32 iopGenCfgAdr(int dev, int func, int reg);
int s_wait_us(int n);
UINT32 usingMmu(void);

UINT32 iopAtuRdLong(int offset);
UINT16 iopAtuRdShort(int offset);
UINT8 iopAtuRdChar(int offset);
void iopAtuWrLong(int offset, UINT32 value);
void iopAtuWrShort(int offset, UINT32 value);
void iopAtuWrChar(int offset, UINT32 value);
UINT32 iopBrRdLong(int offset);
UINT16 iopBrRdShort(int offset);
UINT8 iopBrRdChar(int offset);
void iopBrWrLong(int offset, UINT32 value);
void iopBrWrShort(int offset, UINT32 value);
void iopBrWrChar(int offset, UINT32 value);

PF_END_DECLS
