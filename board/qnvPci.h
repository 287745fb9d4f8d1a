// PCI device access for the controller drivers: interrupt connection by PCI
// position (the board wires interrupts per slot), identity, latency and
// cache line settings, walking and listing every function, a quick show, and
// configuration access by a packed address word.
#pragma once

#include "pf/types.h"

typedef struct {
    UINT8 bus, device, function, spare;
    UINT16 vendorId, deviceId;
    UINT16 subVendorId, subSystemId;
    UINT8 revision, latency, cacheLine;
} PCI_DEV_INFO;

// One record of pciGetFullList (20 bytes).
typedef struct {
    UINT8 bus, device, function, pad0;
    UINT16 vendorId, deviceId;
    UINT16 classRev;  // configuration word at 0x08
    UINT16 pad1;
    UINT32 six;       // always 6
    UINT32 zero;      // always 0
} PCI_FULL_ENTRY;

typedef struct {
    UINT8 bus, device, function, source;
} PCI_INTR_VECTOR;

PF_BEGIN_DECLS

extern PCI_INTR_VECTOR pciIntrVectors[6];

STATUS qnvPciIntConnect(int bus, int dev, int func, VOIDFUNCPTR routine, int arg);
STATUS qnvPciIntConnect2(int bus, UINT16* addr, VOIDFUNCPTR routine, int arg);
STATUS pciDeviceInfoGet(PCI_DEV_INFO* info, int bus, int dev, int func);
STATUS pciSetLatency(int bus, int dev, int func, int value);
STATUS pciSetParams(int bus, int dev, int func, int latency, int cacheLine);
int pciDoForAll(FUNCPTR routine, int arg);
int pciGetFullList(PCI_FULL_ENTRY* list, int max);
int pciQuickShow(void);
int pciQuickShowDev(int bus, int dev, int func);
STATUS qnvPciCfgRd(int bus, UINT32* addr, UINT32* out);
STATUS qnvPciCfgWr(int bus, UINT32* addr, UINT32 value);

PF_END_DECLS
