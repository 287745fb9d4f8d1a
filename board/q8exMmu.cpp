// The static MMU map of the processor. Data translation is on, instruction
// translation off; no entry is replaced at run time, so there is no miss
// handler: an access outside the map is a data TLB miss exception.
#include "board/q8exMmu.h"

#include <cstdio>
#include <initializer_list>

#include "board/excArchLib.h"
#include "board/sysLib.h"
#include "board/uprintf.h"
#include "pf/hwio.h"
#include "pf/intr.h"
#include "platform/bsp/sysALib.h"

// The memory board's DRAM window (its base and the size to map).
extern "C" UINT32 iopGetBaseAdr(void);
extern "C" UINT32 iopGetMmuSize(void);

namespace {

constexpr UINT32 PAGE_1K = 1024;
// Each code step quadruples the page: code 0 gives 1 KiB, code 5 gives 1 MiB and code 7, the
// largest that three bits hold, gives 16 MiB.
UINT32 pageSize(int code) { return PAGE_1K << (2 * code); }

void freeCopy() {
    // A free entry has an all-ones virtual address with a zero mask, so comparing a masked address
    // with it cannot match: anything masked with 0 is 0, not 0xFFFFFFFF.
    for (SYS_MMU_ENTRY& e : sysMmuMap) e = {0xFFFFFFFF, 0, 0, 0, 0, 0};
    sysMmuIndex = 0;
}

// Writes one mapping to the software copy and to the TLB at the same index, which keeps the two in
// step. The caller keeps index within the table. Address bits below the page size are dropped
// without an error, so both addresses must be aligned to the page: code 6 masks with 0xFFC00000.
void packEntry(int index, UINT32 real, UINT32 virt, int code, int attr, int zone) {
    UINT32 mask = ~(pageSize(code) - 1);
    // One attr value serves both TLB words, since the two masks share no bit: 0x30D picks the
    // access and cache bits for the low word, 0x60 the valid and little-endian bits for the high
    // word. An attr without 0x40 therefore loads an entry that is not valid.
    UINT32 lo = (real & mask) | ((UINT32)attr & 0x30D) | (((UINT32)zone & 0x0F) << 4);
    UINT32 hi = (virt & mask) | ((UINT32)attr & 0x60) | ((UINT32)code << 7);
    sysMmuMap[index] = {virt & mask, real & mask, mask, (UINT8)code, (UINT8)(zone & 0x0F), (UINT16)attr};
    sysTlbSetEntry(index, lo, hi);
}

}  // namespace

extern "C" {

// Weak defaults, replaced at link time by a memory board component that defines them. With size 0
// the DDF window takes no TLB entry and its mapping still counts as a success.
__attribute__((weak)) UINT32 iopGetBaseAdr(void) { return 0; }
__attribute__((weak)) UINT32 iopGetMmuSize(void) { return 0; }

SYS_MMU_ENTRY sysMmuMap[MMU_TLB_ENTRIES];
// The next entry sysMmuAutoMapping will fill. sysMmuSetMapping and sysMmuMapBrackel load entries
// without advancing it, so an automatic mapping made after them can overwrite theirs.
int sysMmuIndex;

// Covers a range with pages chosen largest first, one TLB entry for each. 21 MiB, for example,
// becomes 16 MiB, 4 MiB and 1 MiB, three entries. When the table fills up midway the result is -1,
// and the entries loaded so far stay in place.
int sysMmuAutoMapping(UINT32 real, UINT32 virt, UINT32 size, int attr, int zone) {
    if (size == 0) return 0;
    for (;;) {
        if (sysMmuIndex > 63) {
            printf("Automap ran out of TLBs\n");
            return -1;
        }
        // Code 7 stands for sizes from 16 MiB up, which the loop over codes 0 to 6 does not match;
        // the rest of such a range goes round the outer loop again.
        int code = 7;
        for (int c = 0; c <= 6; c++)
            if (pageSize(c) <= size && size < 4 * pageSize(c)) {
                code = c;
                break;
            }
        UINT32 page = pageSize(code);
        packEntry(sysMmuIndex, real, virt, code, attr, zone);
        sysMmuIndex++;
        if (size <= page) return 0;
        size -= page;
        real += page;
        virt += page;
    }
}

// Places a page at a chosen entry and replaces what was there. Index and size code are wrapped
// into range rather than refused: index 64 means entry 0.
int sysMmuSetMapping(UINT32 real, UINT32 virt, int sizeCode, int attr, int zone, int index) {
    packEntry(index & 63, real, virt, sizeCode & 7, attr, zone);
    return 0;
}

// Drops the whole map, so data translation must be off here: there is no miss handler, and the
// copy is written after the TLB is emptied.
void sysMmuScrubAllTlb(void) {
    sysTlbInvalAll();
    freeCopy();
}

// Appends the board's map from sysMmuIndex on, so the copy has to be reset first, or the same
// virtual pages would be entered twice. The table below takes 10 entries and the two PCI windows
// 16, which leaves at most 38 of the 64 for the DDF window. System memory appears twice,
// big-endian at 0 and little-endian at 0x08000000.
int sysMmuMapSystem(void) {
    static const struct {
        UINT32 real, virt, size;
        int attr;
        const char* msg;
    } regions[] = {
        {0xEE000000, 0xEE000000, 32u << 20, MMU_ATTR_BIG, "MMU ERROR: Mapping Q8EX regs\n"},
        {0x00000000, 0x00000000, 32u << 20, MMU_ATTR_BIG_EX, "MMU ERROR: Mapping system memory\n"},
        {0x00000000, 0x08000000, 32u << 20, MMU_ATTR_LITTLE, "MMU ERROR: Mapping io-endian system memory\n"},
        {0xF1000000, 0xF1000000, 1u << 20, MMU_ATTR_BIG_EX, "MMU ERROR: Mapping PLD\n"},
        {0xFF800000, 0xFF800000, 8u << 20, MMU_ATTR_BIG_EX, "MMU ERROR: Mapping FLASH\n"},
        {0xF0000000, 0xF0000000, 4u << 20, MMU_ATTR_BIG_EX, "MMU ERROR: Mapping NVRAM\n"},
    };
    for (auto& r : regions) {
        int st = sysMmuAutoMapping(r.real, r.virt, r.size, r.attr, 0);
        if (st != 0) {
            printf("%s", r.msg);
            return st;
        }
    }
    UINT32 b = iopGetBaseAdr();
    // A base is accepted only from 0x20000000 to 0x3FFFFFFF and is rounded down to 1 MiB, so
    // 0x2ABCDEF0 becomes 0x2AB00000. Other values, the weak default 0 among them, give 0x30000000.
    b = (b & 0xE0000000u) == 0x20000000u ? b & ~0xFFFFFu : 0x30000000u;
    int st = sysMmuAutoMapping(b, b, iopGetMmuSize(), MMU_ATTR_LITTLE, 0);
    if (st != 0) {
        printf("MMU ERROR: Mapping DDF\n");
        return st;
    }
    int p1 = sysMmuAutoMapping(0x80000000, 0x80000000, 128u << 20, MMU_ATTR_LITTLE, 0);
    int p2 = sysMmuAutoMapping(0x90000000, 0x90000000, 128u << 20, MMU_ATTR_LITTLE, 0);
    if (p1 || p2) {
        printf("MMU ERROR: Mapping PCI regs\n");
        return p1 | p2;
    }
    return 0;
}

int sysMmuSetup(int flags) {
    // A zero high word has the valid bit clear, so no earlier entry can overlap the new map.
    for (int k = 0; k < MMU_TLB_ENTRIES; k++) sysTlbSetEntry(k, 0, 0);
    freeCopy();
    if (sysMmuMapSystem() != 0) return -1;
    // With either of the two low flag bits set, the map is loaded but translation stays off and
    // the caller gets -1.
    if (flags & 3) return -1;
    printf("Enabling MMU Data Translation\n");
    int key = intLock();
    // 0x10 is the data relocation bit of the MSR. The lock keeps interrupts out between reading
    // and writing the register, and excMmuBits is set before translation goes on.
    excMmuBits = sysRegGetMSR() | 0x10;
    sysRegSetMSR(excMmuBits);
    intUnlock(key);
    return 0;
}

// Switches data translation on without loading anything, so a valid map must already be in the
// TLB.
int sysMmuEnable(void) {
    int key = intLock();
    excMmuBits = sysRegGetMSR() | 0x10;
    sysRegSetMSR(excMmuBits);
    intUnlock(key);
    return 0;
}

void sysMmuShowTlb(int index, int quiet) {
    index &= 63;
    // Decodes the hardware entry, not the software copy. A high word of 0x080003E0, for instance,
    // is valid, has size code 7 and is little-endian: 16 MiB at virtual 0x08000000.
    UINT32 hi = sysTlbGetHi(index), lo = sysTlbGetLo(index);
    if (!(hi & 0x40)) {
        if (!quiet) printf("TLB %2d not valid\n", index);
        return;
    }
    UINT32 size = pageSize((int)((hi >> 7) & 7));
    UINT32 mask = ~(size - 1);
    printf("TLB %2d - Real:%08x Virt:%08x Size:%08x %s-endian\n", index, lo & mask, hi & mask, size,
           (hi & 0x20) ? "little" : "big");
    printf("         Exec-%d Write-%d WrThru-%d InhCache-%d Guard-%d Zone-%d\n", (lo & 0x200) != 0,
           (lo & 0x100) != 0, (lo & 0x08) != 0, (lo & 0x04) != 0, (lo & 0x01) != 0, (int)((lo >> 4) & 0xF));
}

void sysMmuShowAllTlb(void) {
    printf("\n====== TLBs ======\n");
    for (int k = 0; k < MMU_TLB_ENTRIES; k++) sysMmuShowTlb(k, 1);
}

void sysMmuDumpAllTlb(void) {
    printf("\n");
    for (int k = 0; k < MMU_TLB_ENTRIES; k += 2) {
        UINT32 lo0 = sysTlbGetLo(k), hi0 = sysTlbGetHi(k), lo1 = sysTlbGetLo(k + 1), hi1 = sysTlbGetHi(k + 1);
        // Raw words, low before high, two entries to a line; a pair is skipped when all four words
        // are zero.
        if (lo0 | hi0 | lo1 | hi1) printf("%2d-%08x_%08x %08x_%08x\n", k, lo0, hi0, lo1, hi1);
    }
}

void sysDispSdramBn(int bank) {
    UINT32 r = sysDcrIndirectGet(SDRAM0_CFGADDR, 0x40 + 4 * (UINT32)(bank & 3));
    // The size field counts doublings of 4 MiB: a register value of 0x00060001 holds 3 there and
    // shows 32 MiB at address 0, enabled.
    printf("%d:Addr-%08x Size-%08x %s\n", bank, r & 0xFFC00000, (4u << 20) << ((r >> 17) & 7),
           (r & 1) ? "enabled" : "disabled");
}

void sysDispSdram(void) {
    printf("\n===== SDRAM Decodes =====\n");
    for (int b = 0; b < 4; b++) sysDispSdramBn(b);
}

void sysDispEbc(int bank) {
    bank &= 7;
    UINT32 cfg = sysDcrIndirectGet(EBC0_CFGADDR, (UINT32)bank);
    UINT32 ap = sysDcrIndirectGet(EBC0_CFGADDR, (UINT32)bank + 0x10);
    static const char* const usage[] = {"--", "R", "W", "RW"};
    printf("%d : %08x %08x\n", bank, cfg, ap);
    // As an example, 0xFF87A000 decodes to address 0xFF800000, size field 3 for 8 MiB, width 2 and
    // usage RW.
    printf("    Addr-%08x Size-%08x Width-%08x Usage-%s\n", cfg & 0xFFF00000, (1u << 20) << ((cfg >> 17) & 7),
           1u << ((cfg >> 13) & 3), usage[(cfg >> 15) & 3]);
}

void sysDispExtBus(void) {
    printf("\n===== External Bus =====\n");
    for (int b = 0; b < 8; b++) sysDispEbc(b);
}

void sysDispOcm(void) {
    printf("\n===== OnChip Memory =====\n");
    printf("Iaddr-%08x Iflags-%08x\n", sysDcrInLong(0x18), sysDcrInLong(0x19));
    printf("Daddr=%08x Dflags-%08x\n", sysDcrInLong(0x1A), sysDcrInLong(0x1B));
}

void sysDispPciRegs(void) {
    printf("\n===== PCI Mappings =====\n");
    for (int k = 0; k < 3; k++) {
        // These registers lie inside the 32 MiB region at 0xEE000000 that sysMmuMapSystem maps, so
        // with translation on they need that entry.
        UINT32 b = 0xEF400000u + 0x10u * (UINT32)k;
        printf("PMM%d LA %08x MA %08x PCILA %08x PCIHA %08x\n", k, sysPciInLong(b), sysPciInLong(b + 4),
               sysPciInLong(b + 8), sysPciInLong(b + 12));
    }
    for (int k = 0; k < 2; k++) {
        UINT32 b = 0xEF400030u + 8u * (UINT32)k;
        printf("PTM%d MS %08x LA %08x\n", k, sysPciInLong(b), sysPciInLong(b + 4));
    }
}

void sysMmuShowRegions(void) {
    sysDispSdram();
    sysDispPciRegs();
    sysDispExtBus();
    sysDispOcm();
}

// An alternative to sysMmuMapSystem: fourteen fixed 16 MiB pages in entries 0 to 13. It replaces
// the whole map and leaves data translation as it was, so call it with translation off.
int sysMmuMapBrackel(void) {
    static const struct {
        UINT32 real, virt;
        bool little;
    } fixed[14] = {
        {0xEE000000, 0xEE000000, false}, {0xEF000000, 0xEF000000, false}, {0x00000000, 0x00000000, false},
        {0x01000000, 0x01000000, false}, {0x02000000, 0x02000000, false}, {0x03000000, 0x03000000, false},
        {0x00000000, 0x08000000, true},  {0x01000000, 0x09000000, true},  {0x02000000, 0x0A000000, true},
        {0x03000000, 0x0B000000, true},  {0xFF000000, 0xFF000000, false}, {0x88000000, 0x48000000, true},
        {0x88000000, 0x88000000, false}, {0xF0000000, 0xF0000000, false},
    };
    sysTlbInvalAll();
    freeCopy();
    sysTlbSetZpr(0xFFFFFFFF);
    for (int k = 0; k < 14; k++)
        packEntry(k, fixed[k].real, fixed[k].virt, 7, fixed[k].little ? MMU_ATTR_LITTLE : MMU_ATTR_BIG_EX, 0);
    return 0;
}

void sysMmuDecodeMsr(UINT32* msr) {
    UINT32 m = *msr;
    uprintf("MSR: WaitEnb-%d CritIntrEnb-%d ExtIntrEnb-%d\n", (m & 0x40000) != 0, (m & 0x20000) != 0,
            (m & 0x8000) != 0);
    uprintf("     ProbState-%d MacheckEnb-%d DbgWaitEnb-%d DbgIntEnb-%d\n", (m & 0x4000) != 0, (m & 0x1000) != 0,
            (m & 0x400) != 0, (m & 0x200) != 0);
    uprintf("     InsrReloc-%d DataReloc-%d\n", (m & 0x20) != 0, (m & 0x10) != 0);
}

// Reports the exception and repairs nothing. Both register pairs are printed because one handler
// serves critical exceptions, which save their state in srr2 and srr3, and the others, which use
// srr0 and srr1.
void sysMmuExcGeneric(void) {
    UINT32 esr = sysRegGetESR();
    uprintf("GenEXC srr0-%08x srr1-%08x srr2-%08x srr3-%08x\ndear-%08x esr-%08x\n", sysRegGetSRR0(),
            sysRegGetSRR1(), sysRegGetSRR2(), sysRegGetSRR3(), sysRegGetDEAR(), esr);
    uprintf("Macheck-%d Illegal-%d Priv-%d Trap-%d\n", (esr & 0x80000000u) != 0, (esr & 0x08000000u) != 0,
            (esr & 0x04000000u) != 0, (esr & 0x02000000u) != 0);
    uprintf("Storf-%d Storz-%d U0fault-%d\n", (esr & 0x00800000u) != 0, (esr & 0x00400000u) != 0,
            (esr & 0x00008000u) != 0);
}

int sysMmuDataExcConnect(void) {
    // The machine check at 0x200 is a critical exception and so takes the other connect call;
    // 0x1100 is the data TLB miss that an access outside the map raises.
    excCrtConnect((VOIDFUNCPTR*)0x200, (VOIDFUNCPTR)sysMmuExcGeneric);
    for (int v : {0x300, 0x400, 0x1100, 0x1200}) excIntConnect((VOIDFUNCPTR*)(intptr_t)v, (VOIDFUNCPTR)sysMmuExcGeneric);
    return 0;
}

// Prints a record by fixed offsets, 28 bytes in all. rec must not be null and must be aligned for
// the 32-bit read at offset 0; multi-byte fields are read in the processor's own byte order.
void testDump(const void* rec) {
    const UINT8* p = (const UINT8*)rec;
    auto u16 = [&](int o) { return (unsigned)*(const UINT16*)(p + o); };
    uprintf("int1\t%08x\n\n", *(const UINT32*)p);
    uprintf("short1\t%04x\tshort2\t%04x\n\n", u16(4), u16(6));
    uprintf("char1\t%02x\tchar2\t%02x\tchar3\t%02x\tchar4\t%02x\n\n", p[8], p[9], p[10], p[11]);
    uprintf("short3\t%04x\tchar5\t%02x\tchar6\t%02x\n\n", u16(12), p[14], p[15]);
    uprintf("char7\t%02x\tchar8\t%02x\tshort4\t%04x\n\n", p[16], p[17], u16(18));
    uprintf("sht1[0]\t%04x\tsht1[1]\t%04x\n\n", u16(20), u16(22));
    uprintf("chr1[0]\t%02x\tchr1[1]\t%02x\tchr1[2]\t%02x\tchr1[3]\t%02x\n\n", p[24], p[25], p[26], p[27]);
}

}  // extern "C"
