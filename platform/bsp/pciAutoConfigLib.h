// Automatic PCI configuration: finds every function below the host bridge,
// numbers the buses behind bridges, and gives each function its address
// windows, cache line size, latency timer, interrupt line and command bits
// from the system record the board fills.
#pragma once

#include "pf/types.h"

typedef struct {
    int bus, device, function;
} PCI_LOC;

struct pciSystem;
typedef STATUS (*PCI_INCLUDE_FUNC)(struct pciSystem* sys, PCI_LOC* loc, UINT devVend);
typedef UCHAR (*PCI_INT_ASSIGN_FUNC)(struct pciSystem* sys, PCI_LOC* loc, UCHAR pin);
typedef void (*PCI_BRIDGE_FUNC)(struct pciSystem* sys, PCI_LOC* loc, UINT arg);

typedef struct pciSystem {
    UINT32 pciMem32;        // prefetchable 32-bit memory: base, size
    UINT32 pciMem32Size;
    UINT32 pciMemIo32;      // non-prefetchable 32-bit memory
    UINT32 pciMemIo32Size;
    UINT32 pciIo32;         // 32-bit I/O space
    UINT32 pciIo32Size;
    UINT32 pciIo16;         // 16-bit I/O space
    UINT32 pciIo16Size;
    int maxBus;             // highest bus number found (filled in)
    int cacheSize;          // in 32-bit words
    UINT maxLatency;
    BOOL autoIntRouting;
    PCI_INCLUDE_FUNC includeRtn;       // 0 include, -1 exclude (NULL: all)
    PCI_INT_ASSIGN_FUNC intAssignRtn;  // interrupt line for a pin (NULL: 0xFF)
    PCI_BRIDGE_FUNC bridgePreConfigInit;
    PCI_BRIDGE_FUNC bridgePostConfigInit;
} PCI_SYSTEM;

PF_BEGIN_DECLS

// Probes the buses (numbering those behind bridges) and returns the list of
// every function found, bridges included, in a buffer from the heap that
// stays for the run; its length in *pListSize. NULL when none was found.
PCI_LOC* pciAutoListCreate(PCI_SYSTEM* sys, int* pListSize);
// Configures the included functions of a list.
void pciAutoFuncConfigAll(PCI_SYSTEM* sys, PCI_LOC* list, int size);
// Both, keeping the list.
void pciAutoConfig(PCI_SYSTEM* sys);

PF_END_DECLS
