// Automatic PCI configuration. Buses are numbered depth first: a bridge
// found on bus b gets the next free bus number as its secondary bus, its
// subordinate bus is set to the highest number below it. Each BAR of an
// included function is sized (all ones written, the mask read back) and
// placed at the next aligned address of its space: I/O BARs in the 32-bit
// I/O space, prefetchable memory in the prefetchable window, other memory in
// the non-prefetchable window; a BAR that does not fit stays 0 and is
// reported. A bridge's windows cover what was placed behind it.
#include <cstdlib>

#include "pf/kernel.h"
#include "platform/bsp/pciAutoConfigLib.h"
#include "platform/bsp/pciConfigLib.h"

namespace {

struct Alloc {
    UINT32 next, end;
    UINT32 take(UINT32 size) {
        UINT32 a = (next + size - 1) & ~(size - 1);
        if (a < next || a + size > end || a + size < a) return 0;
        next = a + size;
        return a;
    }
};

struct Ctx {
    PCI_SYSTEM* sys;
    PCI_LOC* list;
    int count, cap;
    int nextBus;
};

void add(Ctx& c, int b, int d, int f) {
    if (c.count == c.cap) {
        c.cap = c.cap ? 2 * c.cap : 16;
        c.list = (PCI_LOC*)realloc(c.list, sizeof(PCI_LOC) * (size_t)c.cap);
    }
    c.list[c.count++] = {b, d, f};
}

void probeBus(Ctx& c, int bus) {
    for (int d = 0; d < PCI_MAX_DEV; d++) {
        UINT8 hdr0 = 0;
        for (int f = 0; f < PCI_MAX_FUNC; f++) {
            UINT16 vendor = 0xFFFF;
            if (pciConfigInWord(bus, d, f, PCI_CFG_VENDOR_ID, &vendor) != OK || vendor == 0xFFFF || vendor == 0) {
                if (f == 0) break;
                continue;
            }
            UINT8 hdr = 0;
            pciConfigInByte(bus, d, f, PCI_CFG_HEADER_TYPE, &hdr);
            if (f == 0) hdr0 = hdr;
            add(c, bus, d, f);
            if ((hdr & 0x7F) == PCI_HEADER_PCI_PCI) {
                int sec = c.nextBus++;
                // Open the bus range fully while probing below, then close it.
                pciConfigOutByte(bus, d, f, PCI_CFG_PRIMARY_BUS, (UINT8)bus);
                pciConfigOutByte(bus, d, f, PCI_CFG_SECONDARY_BUS, (UINT8)sec);
                pciConfigOutByte(bus, d, f, PCI_CFG_SUBORDINATE_BUS, 0xFF);
                probeBus(c, sec);
                pciConfigOutByte(bus, d, f, PCI_CFG_SUBORDINATE_BUS, (UINT8)(c.nextBus - 1));
            }
            if (!(hdr0 & PCI_HEADER_MULTI_FUNC)) break;
        }
    }
}

void configFunc(PCI_SYSTEM* sys, const PCI_LOC& l, Alloc& io, Alloc& mem, Alloc& pre) {
    UINT16 cmd = 0;
    pciConfigOutWord(l.bus, l.device, l.function, PCI_CFG_COMMAND, 0);
    for (int b = 0; b < 6; b++) {
        int off = PCI_CFG_BASE_ADDRESS_0 + 4 * b;
        UINT32 old = 0, mask = 0;
        pciConfigInLong(l.bus, l.device, l.function, off, &old);
        pciConfigOutLong(l.bus, l.device, l.function, off, 0xFFFFFFFF);
        pciConfigInLong(l.bus, l.device, l.function, off, &mask);
        if (mask == 0 || mask == 0xFFFFFFFF) {
            pciConfigOutLong(l.bus, l.device, l.function, off, old);
            continue;
        }
        bool isIo = mask & 1;
        UINT32 size = ~(mask & (isIo ? ~3u : ~15u)) + 1;
        Alloc& a = isIo ? io : (mask & 8) ? pre : mem;
        UINT32 addr = a.take(size);
        if (!addr) {
            kernelPolledPrintf("pciAutoConfig: no room for BAR %d of %d.%d.%d (0x%x bytes)\n", b, l.bus, l.device,
                               l.function, size);
        }
        pciConfigOutLong(l.bus, l.device, l.function, off, addr);
        if (addr) cmd |= isIo ? PCI_CMD_IO_ENABLE : PCI_CMD_MEM_ENABLE;
    }
    pciConfigOutByte(l.bus, l.device, l.function, PCI_CFG_CACHE_LINE_SIZE, (UINT8)sys->cacheSize);
    pciConfigOutByte(l.bus, l.device, l.function, PCI_CFG_LATENCY_TIMER, (UINT8)sys->maxLatency);
    UINT8 pin = 0;
    pciConfigInByte(l.bus, l.device, l.function, PCI_CFG_DEV_INT_PIN, &pin);
    if (sys->autoIntRouting) {
        PCI_LOC loc = l;
        UCHAR line = pin && sys->intAssignRtn ? sys->intAssignRtn(sys, &loc, pin) : 0xFF;
        pciConfigOutByte(l.bus, l.device, l.function, PCI_CFG_DEV_INT_LINE, line);
    }
    pciConfigOutWord(l.bus, l.device, l.function, PCI_CFG_COMMAND, cmd | PCI_CMD_MASTER_ENABLE);
}

bool included(PCI_SYSTEM* sys, PCI_LOC& l) {
    if (!sys->includeRtn) return true;
    UINT32 id = 0;
    pciConfigInLong(l.bus, l.device, l.function, 0, &id);
    return sys->includeRtn(sys, &l, id) == OK;
}

// A bridge's windows have 4 KiB (I/O) and 1 MiB (memory) granularity: what
// lies behind it starts and ends on those bounds.
void bridgeAlign(Alloc& io, Alloc& mem, Alloc& pre) {
    io.next = (io.next + 0xFFF) & ~0xFFFu;
    mem.next = (mem.next + 0xFFFFF) & ~0xFFFFFu;
    pre.next = (pre.next + 0xFFFFF) & ~0xFFFFFu;
}

// Configures the functions of one bus in list order, descending into
// bridges; returns the index after the last function below this bus.
int configBus(PCI_SYSTEM* sys, PCI_LOC* list, int size, int k, int bus, Alloc& io, Alloc& mem, Alloc& pre) {
    while (k < size && list[k].bus == bus) {
        PCI_LOC l = list[k++];
        UINT8 hdr = 0;
        pciConfigInByte(l.bus, l.device, l.function, PCI_CFG_HEADER_TYPE, &hdr);
        bool inc = included(sys, l);
        if ((hdr & 0x7F) != PCI_HEADER_PCI_PCI) {
            if (inc) configFunc(sys, l, io, mem, pre);
            continue;
        }
        UINT8 sec = 0;
        pciConfigInByte(l.bus, l.device, l.function, PCI_CFG_SECONDARY_BUS, &sec);
        if (inc && sys->bridgePreConfigInit) sys->bridgePreConfigInit(sys, &l, 0);
        bridgeAlign(io, mem, pre);
        UINT32 ioBase = io.next, memBase = mem.next, preBase = pre.next;
        while (k < size && list[k].bus >= sec) k = configBus(sys, list, size, k, list[k].bus, io, mem, pre);
        bridgeAlign(io, mem, pre);
        if (inc) {
            auto win = [&](int off, UINT32 base, UINT32 end) {
                // Nothing behind the bridge: a base above the limit closes the window.
                UINT16 lo = end > base ? (UINT16)(base >> 16) : 0xFFF0;
                UINT16 hi = end > base ? (UINT16)((end - 1) >> 16) : 0;
                pciConfigOutLong(l.bus, l.device, l.function, off, (UINT32)lo | (UINT32)hi << 16);
            };
            win(PCI_CFG_MEM_BASE, memBase, mem.next);
            win(PCI_CFG_PRE_MEM_BASE, preBase, pre.next);
            UINT8 ioLo = (UINT8)((ioBase >> 8) & 0xF0), ioHi = (UINT8)(((io.next > ioBase ? io.next - 1 : 0) >> 8) & 0xF0);
            pciConfigOutByte(l.bus, l.device, l.function, PCI_CFG_IO_BASE, io.next > ioBase ? ioLo : 0xF0);
            pciConfigOutByte(l.bus, l.device, l.function, PCI_CFG_IO_BASE + 1, io.next > ioBase ? ioHi : 0);
            pciConfigOutWord(l.bus, l.device, l.function, 0x30, (UINT16)(ioBase >> 16));
            pciConfigOutWord(l.bus, l.device, l.function, 0x32, (UINT16)((io.next > ioBase ? io.next - 1 : 0) >> 16));
            pciConfigOutByte(l.bus, l.device, l.function, PCI_CFG_CACHE_LINE_SIZE, (UINT8)sys->cacheSize);
            pciConfigOutByte(l.bus, l.device, l.function, PCI_CFG_LATENCY_TIMER, (UINT8)sys->maxLatency);
            pciConfigOutWord(l.bus, l.device, l.function, PCI_CFG_COMMAND,
                             PCI_CMD_IO_ENABLE | PCI_CMD_MEM_ENABLE | PCI_CMD_MASTER_ENABLE);
            if (sys->bridgePostConfigInit) sys->bridgePostConfigInit(sys, &l, 0);
        }
    }
    return k;
}

}  // namespace

extern "C" {

PCI_LOC* pciAutoListCreate(PCI_SYSTEM* sys, int* pListSize) {
    Ctx c{sys, nullptr, 0, 0, 1};
    probeBus(c, 0);
    sys->maxBus = c.nextBus - 1;
    *pListSize = c.count;
    return c.list;
}

void pciAutoFuncConfigAll(PCI_SYSTEM* sys, PCI_LOC* list, int size) {
    Alloc io{sys->pciIo32, sys->pciIo32 + sys->pciIo32Size};
    Alloc mem{sys->pciMemIo32, sys->pciMemIo32 + sys->pciMemIo32Size};
    Alloc pre{sys->pciMem32, sys->pciMem32 + sys->pciMem32Size};
    // The list is in probe order (depth first), so a bus's functions come
    // together, each bridge's secondary bus right after the bridge.
    int k = 0;
    while (k < size) k = configBus(sys, list, size, k, list[k].bus, io, mem, pre);
}

void pciAutoConfig(PCI_SYSTEM* sys) {
    int n = 0;
    PCI_LOC* list = pciAutoListCreate(sys, &n);
    if (list) pciAutoFuncConfigAll(sys, list, n);
}

}  // extern "C"
