// PCI device access routines over the platform's configuration library.
#include "board/qnvPci.h"

#include <cstdio>
#include <cstring>

#include "board/sysLib.h"
#include "pf/intr.h"
#include "platform/bsp/pciConfigLib.h"

namespace {

struct FullListCtx {
    PCI_FULL_ENTRY* list;
    int max;
    int count;
};

int fullListOne(int bus, int dev, int func, int arg) {
    auto* c = (FullListCtx*)(intptr_t)arg;
    if (c->count >= c->max) return -1;
    PCI_FULL_ENTRY& e = c->list[c->count];
    e.bus = (UINT8)bus;
    e.device = (UINT8)dev;
    e.function = (UINT8)func;
    pciConfigInWord(bus, dev, func, PCI_CFG_VENDOR_ID, &e.vendorId);
    pciConfigInWord(bus, dev, func, PCI_CFG_DEVICE_ID, &e.deviceId);
    pciConfigInWord(bus, dev, func, PCI_CFG_REVISION, &e.classRev);
    e.six = 6;
    e.zero = 0;
    c->count++;
    return 0;
}

int quickShowOne(int bus, int dev, int func, int) { return pciQuickShowDev(bus, dev, func); }

bool present(int bus, int dev, int func) {
    UINT16 v = 0;
    return pciConfigInWord(bus, dev, func, PCI_CFG_VENDOR_ID, &v) == OK && v != 0 && v != 0xFFFF;
}

// Packed address word: width in bits 26-28, byte offset 24-25, device
// 11-15, function 8-10, dword register 2-7.
void unpack(UINT32 w, int* dev, int* func, int* reg, int* width) {
    *width = (int)((w >> 26) & 7);
    *dev = (int)((w >> 11) & 0x1F);
    *func = (int)((w >> 8) & 7);
    *reg = (int)(w & 0xFC) + (int)((w >> 24) & 3);
}

}  // namespace

extern "C" {

PCI_INTR_VECTOR pciIntrVectors[6] = {
    {0, 7, 0, 26}, {0, 8, 0, 27}, {1, 0, 0, 28}, {1, 0, 1, 29}, {1, 1, 0, 30}, {1, 1, 1, 31},
};

STATUS qnvPciIntConnect(int bus, int dev, int func, VOIDFUNCPTR routine, int arg) {
    int key = intLock();
    STATUS r = ERROR;
    for (const PCI_INTR_VECTOR& v : pciIntrVectors) {
        if (v.bus == bus && v.device == dev && v.function == func) {
            intConnect(INUM_TO_IVEC(v.source), routine, arg);
            intEnable(v.source);
            r = OK;
            break;
        }
    }
    intUnlock(key);
    return r;
}

STATUS qnvPciIntConnect2(int bus, UINT16* addr, VOIDFUNCPTR routine, int arg) {
    return qnvPciIntConnect(bus, (*addr >> 11) & 0x1F, (*addr >> 8) & 7, routine, arg);
}

STATUS pciDeviceInfoGet(PCI_DEV_INFO* info, int bus, int dev, int func) {
    memset(info, 0, sizeof *info);
    info->bus = (UINT8)bus;
    info->device = (UINT8)dev;
    info->function = (UINT8)func;
    STATUS r = pciConfigInWord(bus, dev, func, PCI_CFG_VENDOR_ID, &info->vendorId);
    if (r != OK) return r;
    pciConfigInWord(bus, dev, func, PCI_CFG_DEVICE_ID, &info->deviceId);
    pciConfigInWord(bus, dev, func, PCI_CFG_SUB_VENDER_ID, &info->subVendorId);
    pciConfigInWord(bus, dev, func, PCI_CFG_SUB_SYSTEM_ID, &info->subSystemId);
    pciConfigInByte(bus, dev, func, PCI_CFG_REVISION, &info->revision);
    pciConfigInByte(bus, dev, func, PCI_CFG_LATENCY_TIMER, &info->latency);
    pciConfigInByte(bus, dev, func, PCI_CFG_CACHE_LINE_SIZE, &info->cacheLine);
    return OK;
}

STATUS pciSetLatency(int bus, int dev, int func, int value) {
    return pciConfigOutByte(bus, dev, func, PCI_CFG_LATENCY_TIMER, (UINT8)value);
}

STATUS pciSetParams(int bus, int dev, int func, int latency, int cacheLine) {
    return pciConfigOutLong(bus, dev, func, PCI_CFG_CACHE_LINE_SIZE,
                            ((UINT32)latency & 0xFF) << 8 | ((UINT32)cacheLine & 0xFF));
}

int pciDoForAll(FUNCPTR routine, int arg) {
    int result = 0;
    for (int bus = 0; bus <= 4; bus++)
        for (int dev = 0; dev < 32; dev++) {
            if (!present(bus, dev, 0)) continue;
            UINT8 hdr0 = 0;
            pciConfigInByte(bus, dev, 0, PCI_CFG_HEADER_TYPE, &hdr0);
            int last = (hdr0 & PCI_HEADER_MULTI_FUNC) ? 7 : 0;
            for (int func = 0; func <= last; func++) {
                UINT8 hdr = 0;
                if (pciConfigInByte(bus, dev, func, PCI_CFG_HEADER_TYPE, &hdr) != OK) continue;
                if (hdr & PCI_HEADER_PCI_PCI) continue;  // bridges are not visited
                if (!present(bus, dev, func)) continue;
                result |= ((int (*)(int, int, int, int))(void*)routine)(bus, dev, func, arg);
            }
        }
    return result;
}

int pciGetFullList(PCI_FULL_ENTRY* list, int max) {
    FullListCtx c{list, max, 0};
    if (max <= 0 || !list) return 0;
    pciDoForAll(PF_FUNC(fullListOne), (int)(intptr_t)&c);
    return c.count;
}

int pciQuickShowDev(int bus, int dev, int func) {
    UINT32 id = 0;
    if (pciConfigInLong(bus, dev, func, 0, &id) != OK || id == 0 || id == 0xFFFFFFFF) return 0;
    UINT32 cmdStat = 0;
    pciConfigInLong(bus, dev, func, PCI_CFG_COMMAND, &cmdStat);
    printf("\n%02x:%02x:%0x - %08x", bus, dev, func, id);
    printf(" %08x", cmdStat);
    for (int b = 0; b < 6; b++) {
        UINT32 v = 0;
        pciConfigInLong(bus, dev, func, PCI_CFG_BASE_ADDRESS_0 + 4 * b, &v);
        if (v >= 16 && v <= 0xFFFFF00E) printf(" %08x", v);
    }
    UINT32 rom = 0;
    pciConfigInLong(bus, dev, func, PCI_CFG_EXPANSION_ROM, &rom);
    if (rom != 0 && rom <= 0xFFFFF00E) printf(" %08x", rom);
    return 0;
}

int pciQuickShow(void) {
    int r = pciDoForAll(PF_FUNC(quickShowOne), 0);
    printf("\n");
    return r;
}

STATUS qnvPciCfgRd(int bus, UINT32* addr, UINT32* out) {
    int dev, func, reg, width;
    unpack(*addr, &dev, &func, &reg, &width);
    UINT8 b = 0;
    UINT16 h = 0;
    UINT32 w = 0;
    void* p = width == 1 ? (void*)&b : width == 2 ? (void*)&h : (void*)&w;
    STATUS r = korPciConfigRead(bus, dev, func, reg, width, p);
    *out = width == 1 ? b : width == 2 ? h : w;
    return r;
}

STATUS qnvPciCfgWr(int bus, UINT32* addr, UINT32 value) {
    int dev, func, reg, width;
    unpack(*addr, &dev, &func, &reg, &width);
    return korPciConfigWrite(bus, dev, func, reg, width, value);
}

}  // extern "C"
