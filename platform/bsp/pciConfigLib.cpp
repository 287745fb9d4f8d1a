// PCI configuration library over the board's access routines.
#include <cerrno>

#include "pf/intr.h"
#include "platform/bsp/pciConfigLib.h"

namespace {

PCI_CFG_READ_RTN readRtn = nullptr;
PCI_CFG_WRITE_RTN writeRtn = nullptr;

bool check(int bus, int dev, int func, int offset, int width) {
    if (pciLibInitStatus != OK || bus < 0 || bus > PCI_MAX_BUS || dev < 0 || dev >= PCI_MAX_DEV ||
        func < 0 || func >= PCI_MAX_FUNC || offset < 0 || offset + width > 256 || (offset & (width - 1))) {
        errno = EINVAL;
        return false;
    }
    return true;
}

STATUS in(int bus, int dev, int func, int offset, int width, void* p) {
    if (!check(bus, dev, func, offset, width)) return ERROR;
    return readRtn(bus, dev, func, offset, width, p);
}

STATUS out(int bus, int dev, int func, int offset, int width, UINT32 v) {
    if (!check(bus, dev, func, offset, width)) return ERROR;
    return writeRtn(bus, dev, func, offset, width, v);
}

// Walks buses 0..4; fn(bus, dev, func, id word, class word) true stops.
template <typename F>
STATUS walk(F fn, int* pBus, int* pDev, int* pFunc) {
    for (int b = 0; b < 5; b++)
        for (int d = 0; d < PCI_MAX_DEV; d++) {
            UINT8 hdr = 0;
            for (int f = 0; f < PCI_MAX_FUNC; f++) {
                UINT32 id = 0, cls = 0;
                if (in(b, d, f, 0, 4, &id) != OK || (id & 0xFFFF) == 0xFFFF || (id & 0xFFFF) == 0) {
                    if (f == 0) break;
                    continue;
                }
                if (f == 0) in(b, d, 0, PCI_CFG_HEADER_TYPE, 1, &hdr);
                in(b, d, f, PCI_CFG_REVISION, 4, &cls);
                if (fn(id, cls >> 8)) {
                    *pBus = b;
                    *pDev = d;
                    *pFunc = f;
                    return OK;
                }
                if (!(hdr & PCI_HEADER_MULTI_FUNC)) break;
            }
        }
    errno = ENODEV;
    return ERROR;
}

}  // namespace

extern "C" {

STATUS pciLibInitStatus = ERROR;

STATUS pciConfigLibInit(int mechanism, ULONG addr0, ULONG addr1, ULONG) {
    if (mechanism != PCI_MECHANISM_0 || !addr0 || !addr1) {
        errno = EINVAL;
        return ERROR;
    }
    readRtn = (PCI_CFG_READ_RTN)addr0;
    writeRtn = (PCI_CFG_WRITE_RTN)addr1;
    pciLibInitStatus = OK;
    return OK;
}

STATUS pciConfigInByte(int b, int d, int f, int o, UINT8* p) { return in(b, d, f, o, 1, p); }
STATUS pciConfigInWord(int b, int d, int f, int o, UINT16* p) { return in(b, d, f, o, 2, p); }
STATUS pciConfigInLong(int b, int d, int f, int o, UINT32* p) { return in(b, d, f, o, 4, p); }
STATUS pciConfigOutByte(int b, int d, int f, int o, UINT8 v) { return out(b, d, f, o, 1, v); }
STATUS pciConfigOutWord(int b, int d, int f, int o, UINT16 v) { return out(b, d, f, o, 2, v); }
STATUS pciConfigOutLong(int b, int d, int f, int o, UINT32 v) { return out(b, d, f, o, 4, v); }

STATUS pciConfigModifyLong(int b, int d, int f, int o, UINT32 mask, UINT32 v) {
    UINT32 old;
    if (in(b, d, f, o, 4, &old) != OK) return ERROR;
    return out(b, d, f, o, 4, (old & ~mask) | (v & mask));
}

STATUS pciConfigModifyWord(int b, int d, int f, int o, UINT16 mask, UINT16 v) {
    UINT16 old;
    if (in(b, d, f, o, 2, &old) != OK) return ERROR;
    return out(b, d, f, o, 2, (UINT16)((old & ~mask) | (v & mask)));
}

STATUS pciConfigModifyByte(int b, int d, int f, int o, UINT8 mask, UINT8 v) {
    UINT8 old;
    if (in(b, d, f, o, 1, &old) != OK) return ERROR;
    return out(b, d, f, o, 1, (UINT8)((old & ~mask) | (v & mask)));
}

STATUS pciFindDevice(int vendorId, int deviceId, int index, int* pBus, int* pDev, int* pFunc) {
    int n = 0;
    return walk(
        [&](UINT32 id, UINT32) {
            return (int)(id & 0xFFFF) == vendorId && (int)(id >> 16) == deviceId && n++ == index;
        },
        pBus, pDev, pFunc);
}

STATUS pciFindClass(int classCode, int index, int* pBus, int* pDev, int* pFunc) {
    int n = 0;
    return walk([&](UINT32, UINT32 cls) { return (int)cls == classCode && n++ == index; }, pBus, pDev,
                pFunc);
}

}  // extern "C"
