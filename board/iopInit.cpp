// The memory board's I/O processor, programmed from the PCI side: the search
// for its bridge and ATU, the ATU's windows before and after enumeration,
// the register windows, the DIMM's serial presence data, the memory
// controller, the DMA scrub, the size answers and the shows. Its set-up
// messages go to the polled console: they come before the I/O system.
#include "board/iopInit.h"

#include <stdio.h>
#include <malloc.h>
#include <stdlib.h>
#include <string.h>

#include "board/i2cDrv.h"
#include "board/uprintf.h"
#include "board/xilinx.h"
#include "pf/hwio.h"
#include "pf/intr.h"
#include "pf/task.h"
#include "platform/bsp/pciConfigLib.h"

// The memory service's switch: do not use the board (an image without the
// memory service uses the board).
extern "C" int ddfSkip __attribute__((weak));

namespace {

constexpr UINT32 STEP = 0x100000;  // one scrub transfer

bool found = false;  // the search succeeded: later searches return at once

bool skipBoard() { return &ddfSkip != nullptr && ddfSkip != 0; }

// Descriptor words are little-endian whatever the processor's order.
void putLe32(UINT32* w, UINT32 v) {
    UINT8* b = reinterpret_cast<UINT8*>(w);
    b[0] = (UINT8)v;
    b[1] = (UINT8)(v >> 8);
    b[2] = (UINT8)(v >> 16);
    b[3] = (UINT8)(v >> 24);
}

UINT32 getLe32(const UINT32* w) {
    const UINT8* b = reinterpret_cast<const UINT8*>(w);
    return (UINT32)b[0] | (UINT32)b[1] << 8 | (UINT32)b[2] << 16 | (UINT32)b[3] << 24;
}

UINT32 addrOf(const void* p) { return (UINT32)(uintptr_t)p; }

template <typename T>
T* align64(char* p) {
    return reinterpret_cast<T*>((reinterpret_cast<uintptr_t>(p) + 63) & ~(uintptr_t)63);
}

// The bridge's private decode range: a limit word for a range that starts
// at the base word and spans the inbound window of the given limit mask.
UINT16 decodeLimitWord(UINT32 base, UINT32 limit) {
    UINT64 end = (UINT64)(base & 0xFFF00000u) + (UINT64)(~limit) + 1;  // first address past the window
    if (end > 0x100000000ull) end = 0x100000000ull;
    return (UINT16)(((UINT32)(end - 1) >> 16) & 0xFFF0);
}

bool findFunc(int dev1, int dev2, int* id, int* bus, int* dev, int* func) {
    if (pciFindDevice(IOP_VENDOR, dev1, 0, bus, dev, func) == OK) {
        *id = dev1;
        return true;
    }
    if (pciFindDevice(IOP_VENDOR, dev2, 0, bus, dev, func) == OK) {
        *id = dev2;
        return true;
    }
    return false;
}

void pelSdramInit() {
    uprintf("iopSetup: configuring PELORAX sdram\n");
    iopRegWr(IOP_REG_SDBR, IOP_DRAM_LOCAL);
    iopRegWr(IOP_REG_SBR0, 0x80000010);
    iopRegWr(IOP_REG_SBR1, 0x80000020);
    iopRegWr(IOP_REG_SDCR, 0xFC);
    iopRegWr(IOP_REG_RFR, 0);
    iopRegWr(IOP_REG_SDIR, 3);
    s_wait_us(200);
    iopRegWr(IOP_REG_SDIR, 2);
    s_wait_us(1);
    iopRegWr(IOP_REG_SDIR, 4);
    for (int k = 0; k < 7; k++) {
        s_wait_us(128);
        iopRegWr(IOP_REG_SDIR, 4);
    }
    iopRegWr(IOP_REG_SDIR, 1);
    s_wait_us(128);
    iopRegWr(IOP_REG_RFR, 400);
    uprintf("iopSetup: Setting primary atu\n");
    iopAtuWrLong(0x40, 0xF8000000);
    iopAtuWrLong(0x44, IOP_DRAM_LOCAL);
    iopAtuWrLong(0x4C, 0xF8000000);
}

}  // namespace

extern "C" {

int iopBus = 0, iopDev = 0, iopBridge = 0, iopAtu = 0;
int iopBrId = 0, iopAtuId = 0;
UINT32 iopBase = 0;
IOP_STATS iopStats = {0, 0, 0, 0};
UINT32 vaskDimmCfg = 0;
IOP_DIMM_PARAM iopDimmParamTbl[12] = {
    {8, 12, 9, 1, 64, 0x1520},   {8, 12, 9, 2, 128, 0x1541},  {16, 12, 8, 1, 32, 0x0AA0},
    {16, 12, 8, 2, 64, 0x12C8},  {8, 12, 10, 1, 128, 0x1520}, {8, 12, 10, 2, 256, 0x1541},
    {16, 12, 9, 1, 64, 0x0AA0},  {16, 12, 9, 2, 128, 0x12C8}, {8, 13, 10, 1, 256, 0x1520},
    {8, 13, 10, 2, 512, 0x1541}, {16, 13, 9, 1, 128, 0x0AA0}, {16, 13, 9, 2, 256, 0x12C8},
};
UINT8 dimmSpd[256];
int vaskPaqcr = 0x20, vaskSaqcr = 0x20, vaskCas2 = 0;
int iopPatuState = 0;
UINT32 iopPatuBack[5] = {0, 0, 0, 0, 0};
volatile int iopWaitCount = 0;

// ---- configuration accessors of the two functions

UINT32 iopAtuRdLong(int offset) {
    UINT32 v = 0xFFFFFFFF;
    pciConfigInLong(iopBus, iopDev, iopAtu, offset, &v);
    return v;
}
UINT16 iopAtuRdShort(int offset) {
    UINT16 v = 0xFFFF;
    pciConfigInWord(iopBus, iopDev, iopAtu, offset, &v);
    return v;
}
UINT8 iopAtuRdChar(int offset) {
    UINT8 v = 0xFF;
    pciConfigInByte(iopBus, iopDev, iopAtu, offset, &v);
    return v;
}
void iopAtuWrLong(int offset, UINT32 value) { pciConfigOutLong(iopBus, iopDev, iopAtu, offset, value); }
void iopAtuWrShort(int offset, UINT32 value) {
    pciConfigOutWord(iopBus, iopDev, iopAtu, offset, (UINT16)(value & 0xFFFF));
}
void iopAtuWrChar(int offset, UINT32 value) { pciConfigOutByte(iopBus, iopDev, iopAtu, offset, (UINT8)(value & 0xFF)); }

UINT32 iopBrRdLong(int offset) {
    UINT32 v = 0xFFFFFFFF;
    pciConfigInLong(iopBus, iopDev, iopBridge, offset, &v);
    return v;
}
UINT16 iopBrRdShort(int offset) {
    UINT16 v = 0xFFFF;
    pciConfigInWord(iopBus, iopDev, iopBridge, offset, &v);
    return v;
}
UINT8 iopBrRdChar(int offset) {
    UINT8 v = 0xFF;
    pciConfigInByte(iopBus, iopDev, iopBridge, offset, &v);
    return v;
}
void iopBrWrLong(int offset, UINT32 value) { pciConfigOutLong(iopBus, iopDev, iopBridge, offset, value); }
void iopBrWrShort(int offset, UINT32 value) {
    pciConfigOutWord(iopBus, iopDev, iopBridge, offset, (UINT16)(value & 0xFFFF));
}
void iopBrWrChar(int offset, UINT32 value) {
    pciConfigOutByte(iopBus, iopDev, iopBridge, offset, (UINT8)(value & 0xFF));
}

// ---- search and set-up

int findIop(void) {
    if (found) return 0;
    iopBrId = 0;
    iopAtuId = 0;
    int bus, dev, func, id;
    if (!findFunc(IOP_BRIDGE_RP, IOP_BRIDGE_VASK, &id, &bus, &dev, &func)) {
        uprintf("ERROR: IOP Bridge Header not found\n");
        iopBase = 0;
        return -1;
    }
    iopBus = bus;
    iopDev = dev;
    iopBridge = func;
    iopBrId = id;
    if (!findFunc(IOP_ATU_RP, IOP_ATU_VASK, &id, &bus, &dev, &func)) {
        uprintf("ERROR: IOP ATU Header not found\n");
        iopBase = 0;
        return -1;
    }
    iopAtu = func;
    iopAtuId = id;
    iopBase = IOP_BASE;
    found = true;
    iopFlashReg();
    iopBrWrShort(0x42, 0);
    return 0;
}

STATUS iopFlashReg(void) {
    iopAtuWrLong(0x74, 0xFFFFE000);  // 8 KiB
    iopAtuWrLong(0x78, 0);
    return pciConfigOutLong(iopBus, iopDev, iopAtu, 0x30, IOP_REG_ADRS | 1);
}

int setupIop(void) {
    if (findIop() != 0) return -1;
    if (iopBrRdShort(0x40) & 0x2) {
        // The core is held in reset: nothing of its own sets the ATU up.
        iopRegWr(0x1210, 0xFFFFF008);
        iopRegWr(0x1248, 0xFFFFF008);
        iopAtuWrLong(0x40, iopBrId == IOP_BRIDGE_RP ? 0xF8000000 : 0xF0000000);
    }
    return 0;
}

int setupIop2(void) {
    if (findIop() != 0) return -1;
    UINT32 base = iopAtuRdLong(0x10), limit;
    if ((base & 0xE0000000u) != 0x20000000u) {
        uprintf("iopSetup: Setting primary atu\n");
        iopAtuWrLong(0x40, 0xF0000000);
        iopAtuWrLong(0x10, IOP_BASE);
        base = 0x20000000;
        limit = 0xF0000000;
    } else {
        limit = iopAtuRdLong(0x40);
    }
    iopStats.base = base & 0xFFFF0000u;
    iopAtuWrLong(0x44, IOP_DRAM_LOCAL);
    uprintf("iopSetup: setting secondary atu\n");
    iopAtuWrLong(0x4C, limit);
    iopAtuWrLong(0x48, base);
    iopAtuWrLong(0x50, IOP_DRAM_LOCAL);
    iopAtuWrLong(0xBC, 0xFF);
    iopAtuWrLong(0xC0, 0xFF);
    uprintf("iopSetup: private address space\n");
    if (!skipBoard()) {
        iopBrWrShort(0x58, (base >> 16) & 0xFFF0);
        iopBrWrShort(0x5A, decodeLimitWord(base, limit));
        iopBrWrShort(0x5C, 4);
    }
    iopAtuWrShort(0x04, 0x156);
    if (skipBoard())
        iopAtuWrShort(0x04, 0);
    else
        iopAtuWrShort(0x98, 0x156);
    iopBrWrChar(0x0D, 0x80);
    iopBrWrChar(0x1B, 0x80);
    iopBrWrShort(0x3E, 0x23);
    iopBrClrSSR();
    iopBrWrShort(0x04, 0x146);
    if (iopBrId == IOP_BRIDGE_VASK) {
        uprintf("iopSetup: Setting primary atu\n");
        iopAtuWrLong(0x40, 0xF0000000);
        iopAtuWrLong(0x44, IOP_DRAM_LOCAL);
        iopAtuWrLong(0x4C, 0xF0000000);
        iopAtuWrLong(0x54, 0);
        iopAtuWrLong(0x88, iopAtuRdLong(0x88) | 0x2);
        sysLedToggle(0x100);
    } else {
        uprintf("iopSetup: checking CPU RESET bit in ebcr\n");
        if (iopBrRdShort(0x40) & 0x2)
            pelSdramInit();
        else
            uprintf("iopSetup: PELORAX cpu is alive\n");
    }
    uprintf("iopSetup: Interrupt routing\n");
    iopRegWr(IOP_REG_INTR_ROUTE, 0);
    iopBrWrShort(0x42, 0);
    iopBrWrShort(0x04, 0x146);
    return 0;
}

// ---- local registers and windows

void iopRegWr(UINT32 offset, UINT32 value) {
    if (!found) return;  // no ATU to open a window in
    int key = intLock();
    UINT32 bar = iopAtuRdLong(0x10);
    bool moved = (bar & ~0xFu) != IOP_REG_ADRS;
    UINT32 translate = 0, limit = 0;
    if (moved) {
        translate = iopAtuRdLong(0x44);
        limit = iopAtuRdLong(0x40);
        iopAtuWrLong(0x44, 0);
        iopAtuWrLong(0x40, 0xFFFF0000);  // 64 KiB
        iopAtuWrLong(0x10, IOP_REG_ADRS);
    }
    // The register's bytes are little-endian: the byte-reversing store gives
    // them, as the MMU's little-endian mapping of the PCI range does.
    sysPciOutLong(IOP_REG_ADRS + offset, value);
    if (moved) {
        iopAtuWrLong(0x40, limit);
        iopAtuWrLong(0x44, translate);
        iopAtuWrLong(0x10, bar);
    }
    intUnlock(key);
}

UINT32 iopRegRd(UINT32 offset) {
    if (!found) return 0xFFFFFFFFu;
    int key = intLock();
    if ((iopAtuRdLong(0x30) & ~0xEu) != (IOP_REG_RD_ADRS | 1)) {
        iopAtuWrLong(0x74, 0xFFFF0000);
        iopAtuWrLong(0x78, 0);
        iopAtuWrLong(0x30, IOP_REG_RD_ADRS | 1);
    }
    UINT32 v = sysPciInLong(IOP_REG_RD_ADRS + offset);
    intUnlock(key);
    return v;
}

void iopPatuReg(void) {
    if (!found) return;
    if (((UINT32)iopPatuState & 0xF0000000u) == 0x80000000u) return;
    UINT32 rom = iopAtuRdLong(0x30);
    iopPatuBack[1] = iopAtuRdLong(0x40);
    iopPatuBack[2] = iopAtuRdLong(0x10);
    iopPatuBack[3] = iopAtuRdLong(0x44);
    iopPatuBack[4] = rom;
    iopPatuBack[0] = 1;
    iopPatuState = (int)IOP_REG_ADRS;
    iopAtuWrLong(0x30, rom & ~1u);
    iopAtuWrLong(0x40, 0xFFFFE000);
    iopAtuWrLong(0x10, IOP_REG_ADRS);
    iopAtuWrLong(0x44, 0);
}

void iopPatuDram(void) {
    if (!found || iopPatuState == -1) return;
    if (iopPatuBack[0]) {
        iopAtuWrLong(0x40, iopPatuBack[1]);
        iopAtuWrLong(0x10, iopPatuBack[2]);
        iopAtuWrLong(0x44, iopPatuBack[3]);
        iopAtuWrLong(0x30, iopPatuBack[4]);
        iopPatuBack[0] = 0;
        iopPatuState = -1;
    } else {
        iopAtuWrLong(0x40, 0xE0000000);  // 512 MiB
        iopAtuWrLong(0x10, IOP_BASE);
        iopAtuWrLong(0x44, IOP_DRAM_LOCAL);
        iopPatuState = 0;
    }
}

// ---- the DIMM and the memory controller

int iopGetDimmCfg(int i2cAddr) {
    if (i2cRead(i2cAddr, 0, dimmSpd, (int)sizeof dimmSpd) != 0) return -1;
    if (dimmSpd[11] != 2) return -1;  // not error-correcting
    int banks = dimmSpd[5] & 3;
    int rows = (dimmSpd[3] & 0x0F) + ((dimmSpd[3] & 0x08) ? 0 : 16);
    int columns = (dimmSpd[4] & 0x0F) + ((dimmSpd[4] & 0x08) ? 0 : 16);
    int width = dimmSpd[13] & 0xFE;
    for (const IOP_DIMM_PARAM& p : iopDimmParamTbl) {
        if (p.width != width || p.rows != rows || p.columns != columns || p.banks != banks) continue;
        uprintf("SDRAM DIMM: %d Meg - %d banks detected\n", (int)p.megs, banks);
        UINT32 cfg = ((dimmSpd[17] & 0x2) ? 2u : 3u) << 28;
        if (banks & 0x2) cfg |= 1u << 27;
        cfg |= (p.megs << 16) & 0x07FF0000u;
        cfg |= p.sdcr & 0xFFFF;
        iopStats.valid = 1;
        iopStats.banks = (UINT32)banks;
        iopStats.megs = p.megs;
        iopStats.base = iopGetBaseAdr();
        return (int)cfg;
    }
    return -1;
}

UINT32 iopGetMmuSize(void) {
    int cfg = iopGetDimmCfg(IOP_SPD_ADDR);
    return cfg < 0 ? 0 : (((UINT32)cfg >> 16) & 0x7FF) << 20;
}

int vaskDramInit(void) {
    if (!found) return -1;  // the memory controller is reached through the ATU
    int cfg = iopGetDimmCfg(IOP_SPD_ADDR);
    vaskDimmCfg = (UINT32)cfg;
    if (cfg < 0) return -1;
    UINT32 megs = (vaskDimmCfg >> 16) & 0x7FF;
    bool twoBanks = vaskDimmCfg & (1u << 27);
    UINT32 perBank = twoBanks ? megs / 2 : megs;
    UINT32 sbr0 = (perBank >> 2) & 0xF8;
    UINT32 sbr1 = twoBanks ? 2 * sbr0 : sbr0;
    int key = intLock();
    iopPatuReg();
    iopRegWr(IOP_REG_SDBR, IOP_DRAM_LOCAL);
    iopRegWr(IOP_REG_SBR0, sbr0);
    iopRegWr(IOP_REG_SBR1, sbr1);
    iopRegWr(IOP_REG_SDCR, (UINT32)(INT32)(INT16)(vaskDimmCfg & 0xFFFF));
    iopRegWr(0x1534, 7);
    iopRegWr(IOP_REG_RFR, 0);
    s_wait_us(2000);
    iopRegWr(IOP_REG_SDIR, 3);
    s_wait_us(200);
    iopRegWr(IOP_REG_RFR, 0x600);
    iopRegWr(IOP_REG_SDIR, 2);
    for (int k = 0; k < 8; k++) {
        iopRegWr(IOP_REG_SDIR, 4);
        s_wait_us(200);
    }
    iopRegWr(IOP_REG_SDIR, vaskCas2 ? 0 : (vaskDimmCfg >> 28) & 1);
    iopRegWr(0x1554, 0);
    iopRegWr(0x12B4, (UINT32)vaskPaqcr & 0x30);
    iopRegWr(0x12B8, (UINT32)vaskSaqcr & 0x30);
    iopPatuDram();
    intUnlock(key);
    return 0;
}

// ---- the scrub

// Without a recognised DIMM there is no size to scrub.
int vaskDmaScrub(void) {
    if ((int)vaskDimmCfg < 0) return -1;
    return iopDmaMemoryScrub(IOP_DRAM_LOCAL, ((vaskDimmCfg >> 16) & 0x7FF) << 20);
}

int iopDmaMemoryScrub(UINT32 localAddr, UINT32 size) {
    if (!found) return -1;
    char* descMem = (char*)malloc(0x404);
    char* bufMem = (char*)malloc(0x100400);
    if (!descMem || !bufMem) {
        free(descMem);
        free(bufMem);
        return -1;
    }
    IOP_DMA_DESC* desc = align64<IOP_DMA_DESC>(descMem);
    UINT8* buf = align64<UINT8>(bufMem);
    iopDmaSetupCtrlBlock(desc, addrOf(buf), localAddr, STEP);
    iopPatuReg();
    iopRegWr(IOP_REG_DMA_CCR, 0);
    enum { DONE, DMA_ERROR, TIMEOUT } end = DONE;
    UINT32 trig = 0;
    for (UINT32 off = 0; off < size && end == DONE; off += STEP) {
        // A channel that stays active before the start is stuck.
        int k = 0;
        while (k < IOP_DMA_POLLS && ((trig = iopRegRd(IOP_REG_DMA_CSR)) & IOP_CSR_ACTIVE)) k++;
        if (k == IOP_DMA_POLLS) {
            end = DMA_ERROR;
            break;
        }
        iopRegWr(IOP_REG_DMA_CCR, 0);
        iopRegWr(IOP_REG_DMA_CSR, 0);
        iopRegWr(IOP_REG_DMA_NDAR, addrOf(desc) | 0x80000000u);
        iopRegWr(IOP_REG_DMA_CCR, 1);
        for (k = 0; k < IOP_DMA_POLLS && !((trig = iopRegRd(IOP_REG_DMA_CSR)) & IOP_CSR_ACTIVE); k++) {
        }
        if (k == IOP_DMA_POLLS) {
            end = TIMEOUT;
            break;
        }
        UINT32 checks = size / 256;
        end = TIMEOUT;
        for (UINT32 n = 0; n < checks; n++) {
            trig = iopRegRd(IOP_REG_DMA_CSR);
            if (trig & IOP_CSR_ERRORS) {
                end = DMA_ERROR;
                break;
            }
            if (!(trig & IOP_CSR_ACTIVE)) {
                end = DONE;
                break;
            }
            taskDelay(2);
        }
        if (end != DONE) break;
        iopDmaIncrIopAddr(desc, STEP);
        sysLedToggle(0x80);
    }
    int result = 0;
    if (end == DMA_ERROR) {
        uprintf("Memory board scrub DMA error\n");
        uprintf("CSR trig = %08x curr = %08x\n", trig, iopRegRd(IOP_REG_DMA_CSR));
        uprintf("NDAR = %08x  CCR = %08x\n", iopRegRd(IOP_REG_DMA_NDAR), iopRegRd(IOP_REG_DMA_CCR));
        uprintf("PCIL = %08x  LADR = %08x  BCR = %08x\n", iopRegRd(IOP_REG_DMA_PCIL), iopRegRd(IOP_REG_DMA_LADR),
                iopRegRd(IOP_REG_DMA_BCR));
        uprintf("REG_CSR = %08x  IOP_REG_ADRS = %08x\n", IOP_REG_DMA_CSR, IOP_REG_ADRS);
        result = -1;
    } else if (end == TIMEOUT) {
        uprintf("Memory board scrub timeout\n");
        result = -1;
    }
    iopRegWr(IOP_REG_DMA_CCR, 0);  // the channel stops, whatever happened
    taskDelay(30);
    free(descMem);
    free(bufMem);
    iopPatuDram();
    return result;
}

// ---- answers

UINT32 iopGetBaseAdr(void) {
    if (!iopAtuId) return 0xFFFFFFFFu;
    return (iopAtuRdLong(0x10) & 0xFFFF0000u) + 0x10000;
}

UINT32 iopGetBase(void) { return iopStats.valid ? iopStats.base : 0; }
int iopGetBanks(void) { return iopStats.valid ? (int)iopStats.banks : 0; }
int iopGetMegs(void) { return iopStats.valid ? (int)iopStats.megs : 0; }

// ---- helpers and shows

int iopShowSdram(void) {
    printf("SDCR-%08x SDBR-%08x SBR0-%08x SBR1-%08x\n", iopRegRd(IOP_REG_SDCR), iopRegRd(IOP_REG_SDBR),
           iopRegRd(IOP_REG_SBR0), iopRegRd(IOP_REG_SBR1));
    return 0;
}

UINT16 iopBrClrSSR(void) {
    UINT16 ssr = iopBrRdShort(0x1E);
    iopBrWrShort(0x1E, ssr);
    return ssr;
}

void* iopDmaAllocBuffer(int n) {
    if (n < 0) return nullptr;
    void* p = memalign(32, (size_t)n + 8);
    if (p) memset(p, 0, (size_t)n);
    return p;
}

IOP_DMA_DESC* iopDmaSetupCtrlBlock(IOP_DMA_DESC* desc, UINT32 pciAddr, UINT32 localAddr, UINT32 count) {
    putLe32(&desc->next, 0);
    putLe32(&desc->pciAddr, pciAddr);
    putLe32(&desc->pciUpper, 0);
    putLe32(&desc->localAddr, localAddr);
    putLe32(&desc->count, count);
    putLe32(&desc->control, 0xC);
    return desc;
}

void iopDmaIncrIopAddr(IOP_DMA_DESC* desc, UINT32 n) { putLe32(&desc->localAddr, getLe32(&desc->localAddr) + n); }

UINT32 iopGenCfgAdr(int dev, int func, int reg) {
    UINT32 sel = dev >= 0 && dev < 32 ? (1u << dev) << 11 : 0;
    return sel | (((UINT32)func << 8) & 0x700) | ((UINT32)reg & 0xFC);
}

int s_wait_us(int n) {
    iopWaitCount = n * 24;
    while (iopWaitCount > 0) iopWaitCount = iopWaitCount - 1;
    return n;
}

UINT32 usingMmu(void) { return vxMsrGet() & 0x10; }

}  // extern "C"
