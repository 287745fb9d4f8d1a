// The processor's static MMU map: data translation through a software copy
// of the 64 TLB entries, built once at start-up, and the display commands
// for the TLB and the processor's address decoders.
#pragma once

#include "pf/types.h"

#define MMU_TLB_ENTRIES 64
#define MMU_ATTR_BIG 0x145     // write, valid, cache-inhibited, guarded
#define MMU_ATTR_BIG_EX 0x345  // the same, executable
#define MMU_ATTR_LITTLE 0x165  // write, valid, little-endian, cache-inhibited, guarded

// One entry of the software copy; virt 0xFFFFFFFF marks a free entry.
typedef struct {
    UINT32 virt;
    UINT32 real;
    UINT32 mask;
    UINT8 size;
    UINT8 zone;
    UINT16 attr;
} SYS_MMU_ENTRY;

PF_BEGIN_DECLS

extern SYS_MMU_ENTRY sysMmuMap[MMU_TLB_ENTRIES];
extern int sysMmuIndex;

int sysMmuSetup(int flags);
int sysMmuEnable(void);
int sysMmuMapSystem(void);
int sysMmuAutoMapping(UINT32 real, UINT32 virt, UINT32 size, int attr, int zone);
int sysMmuSetMapping(UINT32 real, UINT32 virt, int sizeCode, int attr, int zone, int index);
void sysMmuScrubAllTlb(void);
void sysMmuShowTlb(int index, int quiet);
void sysMmuShowAllTlb(void);
void sysMmuDumpAllTlb(void);
void sysMmuShowRegions(void);
void sysDispSdram(void);
void sysDispSdramBn(int bank);
void sysDispExtBus(void);
void sysDispEbc(int bank);
void sysDispOcm(void);
void sysDispPciRegs(void);
int sysMmuMapBrackel(void);
void sysMmuDecodeMsr(UINT32* msr);
void sysMmuExcGeneric(void);
int sysMmuDataExcConnect(void);
void testDump(const void* rec);

PF_END_DECLS
