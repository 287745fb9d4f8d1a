// Model of the PCI host bridge and the bus behind it.
//
// Configuration cycles: the address register selects enable (bit 31), bus,
// device, function and register; the data register at +0..3 reaches that
// register's bytes. Bus 0 is the primary segment; a higher bus number is
// forwarded through the bridge whose secondary/subordinate range holds it
// (so buses behind a bridge answer only once its bus numbers are set, as on
// the board). A function that is not there reads all ones.
//
// Configuration space: the standard header of type 0 or 1 with read-only
// identity, a command register, BARs that read back their size mask, the
// interrupt line; everything from 0x40 is device specific (plain storage
// unless the model handles it). A write of 0x1000 into register 0x60 of the
// host bridge resets the primary bus (every function but the host bridge),
// the same on a bridge resets its secondary bus.
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "hw/bus.h"
#include "hw/pci.h"
#include "hw/fc/isp.h"
#include "hw/ssa/ssa.h"
#include "hw/siop.h"
#include "pf/kernel.h"

struct HwPciFunc {
    HwPciFuncDesc d;
    int segment, dev, fn;
    UINT8 cfg[256];
    int secondarySeg = -1;  // bridges
    UINT32 maskOverride[16] = {};  // writable bits of header registers, set by the model
    UINT16 overridden = 0;         // bit n: register 4n has an override
};

namespace {

struct Segment {
    HwPciFunc* slot[32][8] = {};
    int resets = 0;
};

struct Pci {
    std::recursive_mutex m;  // a model's hook may access configuration space again
    bool init = false;
    UINT32 addr = 0;
    UINT32 local[16] = {};
    std::vector<Segment*> segs;
    std::map<std::string, HwPciCreateFn> kinds;
};

Pci& P = *new Pci;

void headerReset(HwPciFunc* f) {
    memset(f->cfg, 0, sizeof f->cfg);
    hwLePut(f->cfg + 0x00, f->d.vendor, 2);
    hwLePut(f->cfg + 0x02, f->d.device, 2);
    hwLePut(f->cfg + 0x08, (f->d.classCode << 8) | f->d.revision, 4);
    f->cfg[0x0E] = f->d.headerType;
    if ((f->d.headerType & 0x7F) == 0) {
        hwLePut(f->cfg + 0x2C, f->d.subVendor, 2);
        hwLePut(f->cfg + 0x2E, f->d.subDevice, 2);
        for (int b = 0; b < 6; b++)
            if (f->d.barSize[b]) hwLePut(f->cfg + 0x10 + 4 * b, f->d.barFlags[b] & 0x9, 4);
    }
    f->cfg[0x3D] = f->d.intPin;
}

// Writable bits of a standard header byte range.
UINT32 writeMask(HwPciFunc* f, int off) {
    int reg = off & ~3;
    bool bridge = (f->d.headerType & 0x7F) == 1;
    if (reg < 0x40 && (f->overridden & (1u << (reg / 4)))) return f->maskOverride[reg / 4];
    if (reg == 0x04) return 0x000007FF;  // command (status bits are not kept)
    if (reg == 0x0C) return 0x0000FFFF;  // cache line size, latency timer
    if (reg == 0x3C) return bridge ? 0xFFFF00FF : 0x000000FF;  // interrupt line (+ bridge control)
    if (!bridge && reg >= 0x10 && reg <= 0x24) {
        int b = (reg - 0x10) / 4;
        UINT32 size = f->d.barSize[b];
        if (!size) return 0;
        return ~(size - 1);
    }
    if (bridge && reg >= 0x18 && reg <= 0x30) return 0xFFFFFFFF;  // bus numbers and windows
    return 0;
}

void resetSegment(int seg);

void resetFunction(HwPciFunc* f) {
    headerReset(f);
    if (f->secondarySeg >= 0) resetSegment(f->secondarySeg);
    if (f->d.reset) f->d.reset(f->d.ctx, f);
}

void resetSegment(int seg) {
    Segment* s = P.segs[seg];
    s->resets++;
    for (auto& dev : s->slot)
        for (HwPciFunc* f : dev)
            if (f && !(seg == 0 && f->dev == 0 && f->fn == 0)) resetFunction(f);
}

HwPciFunc* findLocked(int bus, int dev, int fn) {
    if (P.segs.empty()) return nullptr;
    int seg = 0;
    if (bus != 0) {
        // Walk down through the bridges whose ranges hold the bus.
        int cur = 0;
        for (int depth = 0; depth < 8 && seg == 0; depth++) {
            int next = -1;
            for (auto& d : P.segs[cur]->slot)
                for (HwPciFunc* f : d) {
                    if (!f || f->secondarySeg < 0) continue;
                    int sec = f->cfg[0x19], sub = f->cfg[0x1A];
                    if (sec == 0) continue;
                    if (sec == bus) {
                        seg = f->secondarySeg;
                        next = -1;
                        goto found;
                    }
                    if (bus > sec && bus <= sub) next = f->secondarySeg;
                }
            if (next < 0) return nullptr;
            cur = next;
        }
    found:
        if (seg == 0) return nullptr;
    }
    if (dev < 0 || dev > 31 || fn < 0 || fn > 7) return nullptr;
    HwPciFunc* f = P.segs[seg]->slot[dev][fn];
    // A single-function device that does not decode the function number
    // answers at every function number.
    if (!f && P.segs[seg]->slot[dev][0] && P.segs[seg]->slot[dev][0]->d.ignoresFunctionNumber)
        f = P.segs[seg]->slot[dev][0];
    return f;
}

UINT32 cfgReadLocked(HwPciFunc* f, int off, int w) {
    if (off >= 0x40 && f->d.cfgRead) return f->d.cfgRead(f->d.ctx, off, w);
    UINT32 v = hwLeGet(f->cfg + off, w);
    // The multi-function bit of the header type.
    if (off <= 0x0E && off + w > 0x0E) {
        bool multi = false;
        Segment* s = P.segs[f->segment];
        for (int k = 1; k < 8; k++) multi |= s->slot[f->dev][k] != nullptr;
        if (multi && f->fn == 0) v |= 0x80u << (8 * (0x0E - off));
    }
    return v;
}

void cfgWriteLocked(HwPciFunc* f, int off, UINT32 v, int w) {
    if (off >= 0x40) {
        bool bridgeReset = off <= HW_PCI_RESET_REG + 1 && off + w > HW_PCI_RESET_REG + 1 &&
                           (hwLeGet(f->cfg + HW_PCI_RESET_REG, 2) & HW_PCI_RESET_BIT) == 0;
        if (f->d.cfgWrite) {
            f->d.cfgWrite(f->d.ctx, off, v, w);
        } else {
            hwLePut(f->cfg + off, v, w);
        }
        // The reset bit: its rising edge resets the bus below.
        UINT32 now = hwLeGet(f->cfg + HW_PCI_RESET_REG, 2);
        if (bridgeReset && (now & HW_PCI_RESET_BIT)) {
            if (f->segment == 0 && f->dev == 0 && f->fn == 0)
                resetSegment(0);
            else if (f->secondarySeg >= 0)
                resetSegment(f->secondarySeg);
        }
        return;
    }
    bool decode = false;
    for (int k = 0; k < w; k++) {
        int o = off + k;
        UINT32 mask = (writeMask(f, o) >> (8 * (o & 3))) & 0xFF;
        UINT8 b = (UINT8)(v >> (8 * k));
        f->cfg[o] = (UINT8)((f->cfg[o] & ~mask) | (b & mask));
        if ((o >= 0x04 && o < 0x06) || (o >= 0x10 && o < 0x28) || (o >= 0x30 && o < 0x34)) decode = true;
    }
    if (decode && f->d.changed) f->d.changed(f->d.ctx, f);
}

// The low w bytes of a value.
UINT32 laneMask(int w) { return w >= 4 ? 0xFFFFFFFFu : (1u << (8 * w)) - 1; }

UINT32 hostRead(void*, UINT32 off, int w) {
    std::lock_guard<std::recursive_mutex> lk(P.m);
    if (off < 4) return (P.addr >> (8 * off)) & laneMask(w);  // byte k is bits 8k..8k+7
    if (!(P.addr & 0x80000000u)) return 0xFFFFFFFFu >> (32 - 8 * w);
    HwPciFunc* f = findLocked((P.addr >> 16) & 0xFF, (P.addr >> 11) & 0x1F, (P.addr >> 8) & 7);
    int reg = (int)(P.addr & 0xFC) + (int)(off - 4);
    if (!f) return 0xFFFFFFFFu >> (32 - 8 * w);
    return cfgReadLocked(f, reg, w);
}

void hostWrite(void*, UINT32 off, UINT32 v, int w) {
    std::lock_guard<std::recursive_mutex> lk(P.m);
    if (off < 4) {
        UINT32 mask = laneMask(w) << (8 * off);
        P.addr = (P.addr & ~mask) | ((v << (8 * off)) & mask);
        return;
    }
    if (!(P.addr & 0x80000000u)) return;
    HwPciFunc* f = findLocked((P.addr >> 16) & 0xFF, (P.addr >> 11) & 0x1F, (P.addr >> 8) & 7);
    if (f) cfgWriteLocked(f, (int)(P.addr & 0xFC) + (int)(off - 4), v, w);
}

UINT32 localRead(void*, UINT32 off, int w) {
    std::lock_guard<std::recursive_mutex> lk(P.m);
    if (off >= sizeof P.local) return 0;
    return hwLeGet((const UINT8*)P.local + off, w);
}

void localWrite(void*, UINT32 off, UINT32 v, int w) {
    std::lock_guard<std::recursive_mutex> lk(P.m);
    if (off >= sizeof P.local) return;
    hwLePut((UINT8*)P.local + off, v, w);
}

// Chip kinds a board may carry: identities of those with only a
// configuration space, and the models built in (the memory board's kinds
// are registered by its model).
struct KindInfo {
    const char* name;
    HwPciFuncDesc d;
    HwPciCreateFn create;  // the kind's model, or NULL: configuration space only
};

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
const KindInfo kindTable[] = {
    // The SCSI I/O processors' functions are made by their model.
    {"sym53c896", {}, hwSiopCreate},
    {"sym53c1010", {}, hwSiopCreate},
    {"pci-bridge", {0x1011, 0x0026, 0x05, 0x060400, 1, 0, 0, {}, {}, 0}},
};
#pragma GCC diagnostic pop

// Chip models that register their kinds with the bus on first use: the
// Fibre Channel controllers ("isp2100", "isp2200", "isp2200a", "isp2300",
// "isp2310").
STATUS (*const modelRegister[])(void) = {hwIspRegister, hwSsaRegister};

}  // namespace

extern "C" {

STATUS hwPciInit(void) {
    std::lock_guard<std::recursive_mutex> lk(P.m);
    if (P.init) return OK;
    if (hwRegClaim(HW_PCI_CFG_ADDR, 8, HW_LITTLE_ENDIAN, hostRead, hostWrite, nullptr, "pci-cfg") != OK)
        return ERROR;
    if (hwRegClaim(HW_PCI_LOCAL_BASE, 0x40, HW_LITTLE_ENDIAN, localRead, localWrite, nullptr,
                   "pci-local") != OK)
        return ERROR;
    P.init = true;
    P.segs.push_back(new Segment);
    // The host bridge: memory BARs 1 and 2 are the target maps' PCI addresses.
    static const HwPciFuncDesc host = {0x1014, 0x0156, 0x01, 0x060000, 0, 0, 0,
                                       {0, 32u << 20, 32u << 20}, {0, 8, 8}, 0,
                                       nullptr, nullptr, nullptr, nullptr, nullptr, FALSE};
    hwPciFunctionAdd(0, 0, 0, &host, nullptr);
    return OK;
}

HwPciFunc* hwPciFunctionAdd(int segment, int dev, int fn, const HwPciFuncDesc* desc, int* secondary) {
    std::lock_guard<std::recursive_mutex> lk(P.m);
    if (segment < 0 || segment >= (int)P.segs.size() || dev < 0 || dev > 31 || fn < 0 || fn > 7)
        return nullptr;
    if (P.segs[segment]->slot[dev][fn]) return nullptr;
    auto* f = new HwPciFunc;
    f->d = *desc;
    f->d.headerType &= 0x7F;
    f->segment = segment;
    f->dev = dev;
    f->fn = fn;
    if (f->d.headerType == 1) {
        f->secondarySeg = (int)P.segs.size();
        P.segs.push_back(new Segment);
    }
    if (secondary) *secondary = f->secondarySeg;
    headerReset(f);
    P.segs[segment]->slot[dev][fn] = f;
    return f;
}

UINT32 hwPciCfgGet(HwPciFunc* f, int offset, int width) {
    std::lock_guard<std::recursive_mutex> lk(P.m);
    if (offset < 0 || offset + width > 256) return 0;
    return hwLeGet(f->cfg + offset, width);
}

void hwPciCfgSet(HwPciFunc* f, int offset, UINT32 value, int width) {
    std::lock_guard<std::recursive_mutex> lk(P.m);
    if (offset < 0 || offset + width > 256) return;
    hwLePut(f->cfg + offset, value, width);
}

void hwPciCfgWrite(HwPciFunc* f, int offset, UINT32 value, int width) {
    std::lock_guard<std::recursive_mutex> lk(P.m);
    if (offset < 0 || offset + width > 256) return;
    cfgWriteLocked(f, offset, value, width);
}

UINT32 hwPciBarAddr(HwPciFunc* f, int bar) {
    UINT32 v = hwPciCfgGet(f, 0x10 + 4 * bar, 4);
    return (v & 1) ? (v & ~3u) : (v & ~15u);
}

void hwPciWriteMaskSet(HwPciFunc* f, int reg, UINT32 mask) {
    std::lock_guard<std::recursive_mutex> lk(P.m);
    if (reg < 0x10 || reg > 0x30 || (reg & 3)) return;
    f->maskOverride[reg / 4] = mask;
    f->overridden = (UINT16)(f->overridden | (1u << (reg / 4)));
}

int hwPciResetCount(int segment) {
    std::lock_guard<std::recursive_mutex> lk(P.m);
    return segment >= 0 && segment < (int)P.segs.size() ? P.segs[segment]->resets : 0;
}

STATUS hwPciKindRegister(const char* kind, HwPciCreateFn create) {
    std::lock_guard<std::recursive_mutex> lk(P.m);
    P.kinds[kind] = create;
    return OK;
}

HwPciFunc* hwPciCreateKind(int segment, int dev, int fn, const char* kind, int* secondary) {
    for (STATUS (*reg)(void) : modelRegister) reg();
    HwPciCreateFn create = nullptr;
    {
        std::lock_guard<std::recursive_mutex> lk(P.m);
        auto it = P.kinds.find(kind);
        if (it != P.kinds.end()) create = it->second;
    }
    if (create) {
        HwPciFunc* f = create(segment, dev, fn, kind);
        if (f && secondary) *secondary = f->secondarySeg;
        return f;
    }
    for (const KindInfo& k : kindTable)
        if (!strcmp(k.name, kind)) {
            if (k.create) {
                HwPciFunc* f = k.create(segment, dev, fn, kind);
                if (f && secondary) *secondary = f->secondarySeg;
                return f;
            }
            return hwPciFunctionAdd(segment, dev, fn, &k.d, secondary);
        }
    return nullptr;
}

UINT32 hwPciLocalReg(int word) {
    std::lock_guard<std::recursive_mutex> lk(P.m);
    return word >= 0 && word < 16 ? hwLeGet((const UINT8*)&P.local[word], 4) : 0;
}

}  // extern "C"
