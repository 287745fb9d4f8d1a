// Model of the PCI memory board: bridge and ATU functions, the ATU's
// windows, the local registers with the memory controller and DMA channel
// 0, the DRAM and the DIMM's presence EEPROM (see iop.h).
//
// Locking: the PCI bus calls the configuration hooks with its own lock
// held; the model's lock is taken after it and nothing here calls into the
// bus while holding the model's lock.
#include "hw/iop.h"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <string>
#include <sys/mman.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

#include "hw/bus.h"
#include "hw/pci.h"
#include "hw/spd.h"
#include "hw/stuckbit.h"

namespace {

constexpr UINT32 MMR_LO = 0x1000, MMR_HI = 0x2000;
constexpr UINT32 OUTBOUND_BASE = 0x80000000u, OUTBOUND_SIZE = 64u << 20;
constexpr UINT32 DDF_END = HW_DDF_WINDOW_BASE + HW_DDF_WINDOW_SIZE;

// DMA status bits.
constexpr UINT32 CSR_ERRORS = 0x2D;  // parity, target abort, master abort, local bus abort
constexpr UINT32 CSR_MASTER_ABORT = 0x08;
constexpr UINT32 CSR_LOCAL_ABORT = 0x20;
constexpr UINT32 CSR_EOT = 0x100, CSR_EOC = 0x200, CSR_ACTIVE = 0x400;

// The DIMMs the memory controller takes.
struct Dimm {
    int width, rows, columns, banks, mib;
};
constexpr Dimm dimms[] = {
    {8, 12, 9, 1, 64},    {8, 12, 9, 2, 128},   {16, 12, 8, 1, 32},   {16, 12, 8, 2, 64},
    {8, 12, 10, 1, 128},  {8, 12, 10, 2, 256},  {16, 12, 9, 1, 64},   {16, 12, 9, 2, 128},
    {8, 13, 10, 1, 256},  {8, 13, 10, 2, 512},  {16, 13, 9, 1, 128},  {16, 13, 9, 2, 256},
};

// A claimed register range: the processor address it starts at and the PCI
// address that stands for. Kept for the life of the process (a retired claim
// table may still name one).
struct ClaimCtx {
    UINT32 proc, pci;
};

struct Range {
    UINT32 proc, end, pci;  // [proc, end)
    bool operator==(const Range& o) const { return proc == o.proc && end == o.end && pci == o.pci; }
};

struct Iop {
    std::mutex m;
    HwIopConfig cfg{256, 8, 2, 1, 1, 0, 0, 0, 0};
    bool registered = false;
    HwPciFunc* br = nullptr;
    HwPciFunc* atu = nullptr;
    UINT8 brX[256] = {};   // bridge registers from 0x40
    UINT8 atuX[256] = {};  // ATU registers from 0x40
    // DRAM
    int fd = -1;
    UINT32 dramSize = 0;
    UINT8* view = nullptr;
    bool viewFailed = false;
    UINT32 mapAt = 0, mapLen = 0;
    UINT8* mapHost = nullptr;  // the window's host address
    // DRAM ranges (offsets) freed by zero transfers whose window pages the
    // filler makes ready again, oldest first.
    std::vector<std::pair<long, long>> toFill;
    std::condition_variable fillWake;
    bool fillerUp = false;
    UINT32 mapFailedAt = 0;
    std::string fdPath;
    // register windows
    std::vector<Range> claims;
    std::vector<ClaimCtx*> ctxs;
    // local registers
    UINT32 mmr[(MMR_HI - MMR_LO) / 4] = {};
    std::string memCmds;
    // DMA channel 0
    UINT32 ccr = 0, csr = 0, ndar = 0, dar = 0, padr = 0, puadr = 0, ladr = 0, bcr = 0, dcr = 0;
    bool active = false;
    int readsSinceStart = 0;
    int fault = HW_IOP_DMA_NORMAL;
    int transfers = 0;
    UINT32 bytes = 0;
    std::vector<UINT8> covered;
    bool privReported = false;
};

Iop& I = *new Iop;

UINT32& mmrRef(UINT32 local) { return I.mmr[(local - MMR_LO) / 4]; }

UINT32 sdbrLocked() { return mmrRef(0x1508); }

// ---------------------------------------------------------------- DRAM

UINT8* viewLocked() {
    if (I.view || I.viewFailed || I.fd < 0) return I.view;
    void* p = mmap(nullptr, I.dramSize, PROT_READ | PROT_WRITE, MAP_SHARED, I.fd, 0);
    if (p == MAP_FAILED) {
        I.viewFailed = true;
        hwReport("iop: the board's DRAM (%u MiB) cannot be mapped in this process: %s\n", I.dramSize >> 20,
                 strerror(errno));
        return nullptr;
    }
    I.view = static_cast<UINT8*>(p);
    hwStuckBitMapped(I.view, 0, I.dramSize);
    return I.view;
}

// The DRAM offset of a local range, or -1 when the DRAM does not hold it.
long dramOffsetLocked(UINT32 local, UINT32 len) {
    UINT32 base = sdbrLocked();
    if (!base || local < base) return -1;
    UINT64 off = (UINT64)local - base;
    if (off + len > I.dramSize) return -1;
    return (long)off;
}

// ---------------------------------------------------------------- windows

struct Window {
    UINT32 base, size, translate;
};

// The window a register pair describes (size 0: none).
Window windowOf(UINT32 baseReg, UINT32 limit, UINT32 translate, UINT32 lowMask) {
    Window w{0, 0, translate};
    UINT32 mask = limit & ~lowMask;
    if (!mask) return w;
    w.size = ~mask + 1;
    w.base = baseReg & mask;
    return w;
}

// The ATU's two inbound windows for the header's BAR0 and expansion-ROM
// base: the primary window (limit 0x40, translate value 0x44) and, while
// its base enables it, the expansion-ROM window (0x74, 0x78).
void windowsLocked(UINT32 bar0, UINT32 rom, Window out[2]) {
    out[0] = windowOf(bar0, hwLeGet(I.atuX + 0x00, 4), hwLeGet(I.atuX + 0x04, 4), 0xF);
    out[1] = (rom & 1) ? windowOf(rom, hwLeGet(I.atuX + 0x34, 4), hwLeGet(I.atuX + 0x38, 4), 0x7FF) : Window{0, 0, 0};
}

struct Pmm {
    UINT32 local, pci, size;
};

void pmmsGet(Pmm out[3]) {
    for (int k = 0; k < 3; k++) {
        UINT32 la = hwPciLocalReg(4 * k), ma = hwPciLocalReg(4 * k + 1), pla = hwPciLocalReg(4 * k + 2);
        out[k] = {la, pla, (ma & 1) ? ~(ma & 0xFFFFF000u) + 1 : 0};
    }
}

// The processor ranges that reach PCI [a, b) through the host bridge's maps.
void processorRanges(const Pmm pmm[3], UINT32 a, UINT64 b, std::vector<Range>& out) {
    for (int k = 0; k < 3; k++) {
        if (!pmm[k].size) continue;
        UINT64 lo = std::max<UINT64>(a, pmm[k].pci), hi = std::min<UINT64>(b, (UINT64)pmm[k].pci + pmm[k].size);
        if (lo >= hi) continue;
        UINT32 proc = pmm[k].local + (UINT32)(lo - pmm[k].pci);
        out.push_back({proc, proc + (UINT32)(hi - lo), (UINT32)lo});
    }
}

ClaimCtx* ctxFor(UINT32 proc, UINT32 pci) {
    for (ClaimCtx* c : I.ctxs)
        if (c->proc == proc && c->pci == pci) return c;
    auto* c = new ClaimCtx{proc, pci};
    I.ctxs.push_back(c);
    return c;
}

UINT32 windowRead(void* ctx, UINT32 off, int w);
void windowWrite(void* ctx, UINT32 off, UINT32 v, int w);

void applyClaimsLocked(std::vector<Range> want) {
    std::sort(want.begin(), want.end(), [](const Range& x, const Range& y) { return x.proc < y.proc; });
    // Overlapping windows (both at the registers) become one claim.
    std::vector<Range> merged;
    for (const Range& r : want) {
        if (!merged.empty() && r.proc <= merged.back().end &&
            r.proc - merged.back().proc == r.pci - merged.back().pci) {
            merged.back().end = std::max(merged.back().end, r.end);
        } else {
            merged.push_back(r);
        }
    }
    if (merged == I.claims) return;
    for (const Range& r : I.claims) hwRegRelease(r.proc);
    I.claims.clear();
    for (const Range& r : merged)
        if (hwRegClaim(r.proc, r.end - r.proc, HW_LITTLE_ENDIAN, windowRead, windowWrite, ctxFor(r.proc, r.pci),
                       "iop-atu") == OK)
            I.claims.push_back(r);
}

void mapDramLocked(UINT32 at, UINT32 len) {
    if (I.mapLen && I.mapAt == at && I.mapLen == len) return;
    if (I.mapLen) {
        hwStuckBitUnmapped(static_cast<UINT8*>(hwPhysPtr(I.mapAt)));
        hwMemUnmap(I.mapAt, I.mapLen);
    }
    I.mapAt = I.mapLen = 0;
    I.mapHost = nullptr;
    if (void* host = hwMemMap(at, len, I.fdPath.c_str(), 0, FALSE)) {
        I.mapAt = at;
        I.mapLen = len;
        I.mapHost = static_cast<UINT8*>(host);
        hwStuckBitMapped(static_cast<UINT8*>(host), 0, len);
    } else if (I.mapFailedAt != at) {
        I.mapFailedAt = at;
        hwReport("iop: the DRAM window at 0x%08x (%u MiB) cannot be mapped: %s\n", at, len >> 20, strerror(errno));
    }
}

// Re-evaluates the windows: the register ranges to claim and where the DRAM
// is mapped. Reads the configuration first (the bus's lock), then takes the
// model's.
void evaluate() {
    if (!I.atu) return;
    UINT32 bar0 = hwPciCfgGet(I.atu, 0x10, 4), rom = hwPciCfgGet(I.atu, 0x30, 4);
    Pmm pmm[3];
    pmmsGet(pmm);
    std::lock_guard<std::mutex> lk(I.m);
    Window wins[2];
    windowsLocked(bar0, rom, wins);
    std::vector<Range> want;
    for (const Window& w : wins) {
        if (!w.size) continue;
        // The part of the window that lands on the registers.
        UINT64 lo = std::max<UINT64>(w.translate, MMR_LO), hi = std::min<UINT64>((UINT64)w.translate + w.size, MMR_HI);
        if (lo < hi) processorRanges(pmm, w.base + (UINT32)(lo - w.translate), w.base + (hi - w.translate), want);
    }
    // The memory-board window holds the DRAM: a register window there is
    // only a passing state while the firmware switches a window over.
    want.erase(std::remove_if(want.begin(), want.end(),
                              [](const Range& r) { return r.proc < DDF_END && r.end > HW_DDF_WINDOW_BASE; }),
               want.end());
    applyClaimsLocked(want);
    // The DRAM: a primary window whose translate value is the DRAM's base.
    const Window& w = wins[0];
    UINT32 sdbr = sdbrLocked();
    if (w.size && sdbr && w.translate == sdbr) {
        std::vector<Range> r;
        processorRanges(pmm, w.base, (UINT64)w.base + std::min(w.size, I.dramSize), r);
        if (r.size() == 1 && r[0].proc >= HW_DDF_WINDOW_BASE && r[0].proc < DDF_END)
            mapDramLocked(r[0].proc, std::min<UINT32>(r[0].end - r[0].proc, DDF_END - r[0].proc));
    }
}

// ---------------------------------------------------------------- configuration

void bridgeReset(void*, HwPciFunc*);
void atuReset(void*, HwPciFunc*);

UINT32 bridgeCfgRead(void*, int off, int w) {
    std::lock_guard<std::mutex> lk(I.m);
    return hwLeGet(I.brX + (off - 0x40), w);
}

void bridgeCfgWrite(void*, int off, UINT32 v, int w) {
    std::lock_guard<std::mutex> lk(I.m);
    UINT16 ebcr = (UINT16)hwLeGet(I.brX, 2);
    hwLePut(I.brX + (off - 0x40), v, w);
    if ((ebcr & 0x2) && !(hwLeGet(I.brX, 2) & 0x2))
        hwUnimp("iop", "the I/O processor's core leaving reset (it runs no code here)");
    if (off + w > 0x58 && off < 0x5E) {
        UINT16 base = (UINT16)hwLeGet(I.brX + 0x18, 2), limit = (UINT16)hwLeGet(I.brX + 0x1A, 2);
        UINT16 enable = (UINT16)hwLeGet(I.brX + 0x1C, 2);
        if (enable && (limit & 0xFFF0) < (base & 0xFFF0) && !I.privReported) {
            I.privReported = true;
            hwReport("iop-bridge: private decode range 0x%04x-0x%04x ends below its start\n", base, limit);
        }
    }
}

UINT32 atuCfgRead(void*, int off, int w) {
    std::lock_guard<std::mutex> lk(I.m);
    return hwLeGet(I.atuX + (off - 0x40), w);
}

bool touches(int off, int w, int reg) { return off < reg + 4 && off + w > reg; }

// A write to the ATU's registers from 0x40, from PCI or from the local side.
void atuExtWrite(int off, UINT32 v, int w) {
    UINT32 limit, romLimit;
    {
        std::lock_guard<std::mutex> lk(I.m);
        hwLePut(I.atuX + (off - 0x40), v, w);
        limit = hwLeGet(I.atuX + 0x00, 4);
        romLimit = hwLeGet(I.atuX + 0x34, 4);
    }
    if (touches(off, w, 0x40)) {
        // The limit sizes BAR0: bits it leaves out read as zero.
        UINT32 mask = limit & 0xFFFFFFF0u;
        hwPciWriteMaskSet(I.atu, 0x10, mask);
        hwPciCfgSet(I.atu, 0x10, hwPciCfgGet(I.atu, 0x10, 4) & (mask | 0xF), 4);
    }
    if (touches(off, w, 0x74)) {
        UINT32 mask = (romLimit & 0xFFFFF800u) | (romLimit ? 1u : 0u);
        hwPciWriteMaskSet(I.atu, 0x30, mask);
        hwPciCfgSet(I.atu, 0x30, hwPciCfgGet(I.atu, 0x30, 4) & mask, 4);
    }
    if (touches(off, w, 0x44) || touches(off, w, 0x78)) evaluate();
}

void atuCfgWrite(void*, int off, UINT32 v, int w) { atuExtWrite(off, v, w); }

void atuChanged(void*, HwPciFunc*) { evaluate(); }

void bridgeReset(void*, HwPciFunc*) {
    std::lock_guard<std::mutex> lk(I.m);
    memset(I.brX, 0, sizeof I.brX);
    if (I.cfg.coreReset) hwLePut(I.brX, 0x2, 2);
    I.privReported = false;
}

void atuReset(void*, HwPciFunc*) {
    UINT32 limit = 0;
    {
        std::lock_guard<std::mutex> lk(I.m);
        memset(I.atuX, 0, sizeof I.atuX);
        memset(I.mmr, 0, sizeof I.mmr);
        I.memCmds.clear();
        I.ccr = I.csr = I.ndar = I.dar = I.padr = I.puadr = I.ladr = I.bcr = I.dcr = 0;
        I.active = false;
        if (!I.cfg.coreReset) {
            // The processor's own start-up opened the DRAM window and set up
            // the memory controller.
            limit = ~(I.dramSize - 1);
            hwLePut(I.atuX + 0x00, limit, 4);
            hwLePut(I.atuX + 0x04, HW_IOP_DRAM_LOCAL, 4);
            mmrRef(0x1508) = HW_IOP_DRAM_LOCAL;
        }
    }
    hwPciWriteMaskSet(I.atu, 0x10, limit & 0xFFFFFFF0u);
    hwPciWriteMaskSet(I.atu, 0x30, 0);
    hwPciCfgSet(I.atu, 0x10, limit ? 0x8 : 0, 4);  // prefetchable memory
    hwPciCfgSet(I.atu, 0x30, 0, 4);
    evaluate();
}

// ---------------------------------------------------------------- DMA

UINT32 le32(const UINT8* p) { return hwLeGet(p, 4); }

// Reads from a local address: the outbound window onto PCI, or the DRAM.
bool localFetchLocked(UINT32 local, void* buf, UINT32 len) {
    if (local >= OUTBOUND_BASE && (UINT64)local + len <= (UINT64)OUTBOUND_BASE + OUTBOUND_SIZE)
        return hwDmaRead(hwLeGet(I.atuX + 0x14, 4) + (local - OUTBOUND_BASE), buf, len) == OK;
    long off = dramOffsetLocked(local, len);
    UINT8* v = off >= 0 ? viewLocked() : nullptr;
    if (!v) return false;
    memcpy(buf, v + off, len);
    return true;
}

void markCoveredLocked(long off, UINT32 len) {
    UINT32 first = (UINT32)((off + 0xFFFFF) >> 20), end = (UINT32)((off + len) >> 20);
    for (UINT32 mib = first; mib < end && mib < I.covered.size(); mib++) I.covered[mib] = 1;
}

// The filler: a host thread of the board that makes the window's pages of
// freed ranges ready (allocated and mapped) while the processor goes on,
// 256 KiB under the model's lock at a time, so that the stores the
// firmware makes into every page after a scrub (its address check) do not
// each fault on the processor. The bytes stay zeros.
void fillerLoop() {
    constexpr long kPiece = 256 << 10;
    std::unique_lock<std::mutex> lk(I.m);
    for (;;) {
        I.fillWake.wait(lk, [] { return !I.toFill.empty(); });
        std::pair<long, long>& r = I.toFill.front();
        long to = std::min(r.second, r.first + kPiece);
        if (I.mapHost && (UINT64)to <= I.mapLen)
            madvise(I.mapHost + r.first, (size_t)(to - r.first), MADV_POPULATE_WRITE);
        r.first = to;
        if (r.first >= r.second) I.toFill.erase(I.toFill.begin());
        lk.unlock();
        lk.lock();
    }
}

// A transfer of zeros into the DRAM (the scrub's) frees the whole pages
// under it instead of storing into them: they read as zeros again, and the
// filler makes them ready in the background. The partial pages at either
// end are cleared in place. False when the source holds anything but
// zeros, or a stuck bit must stay forced in its page: the bytes are then
// copied.
bool zeroFillLocked(UINT32 pci, UINT8* v, long off, UINT32 len) {
    if (I.cfg.stuck || len == 0) return false;
    const UINT8* src = static_cast<const UINT8*>(hwDmaHost(pci, len, 0));
    if (!src || src[0] != 0 || memcmp(src, src + 1, len - 1) != 0) return false;
    const long page = sysconf(_SC_PAGESIZE);
    long from = (off + page - 1) / page * page, to = (off + (long)len) / page * page;
    if (to <= from) {
        memset(v + off, 0, len);
        return true;
    }
    if (fallocate(I.fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, from, to - from) != 0) return false;
    memset(v + off, 0, (size_t)(from - off));
    memset(v + to, 0, (size_t)(off + (long)len - to));
    if (!I.toFill.empty() && I.toFill.back().second == from) I.toFill.back().second = to;
    else I.toFill.emplace_back(from, to);
    if (!I.fillerUp) {
        I.fillerUp = true;
        std::thread(fillerLoop).detach();
    }
    I.fillWake.notify_one();
    return true;
}

// One descriptor's transfer; false when it failed (the status says how).
bool transferLocked() {
    int cmd = (int)((I.dcr >> 1) & 0xF);
    bool toLocal = cmd == 0x6 || cmd == 0xC || cmd == 0xE;
    bool toPci = cmd == 0x7 || cmd == 0xF;
    if (!toLocal && !toPci) {
        hwUnimp("iop", "DMA descriptor control 0x%x", I.dcr);
        I.csr |= CSR_LOCAL_ABORT;
        return false;
    }
    if (I.puadr) {
        hwUnimp("iop", "DMA to a 64-bit PCI address");
        I.csr |= CSR_MASTER_ABORT;
        return false;
    }
    long off = dramOffsetLocked(I.ladr, I.bcr);
    UINT8* v = off >= 0 ? viewLocked() : nullptr;
    if (!v) {
        I.csr |= CSR_LOCAL_ABORT;
        return false;
    }
    STATUS st = toLocal && zeroFillLocked(I.padr, v, off, I.bcr) ? OK
                : toLocal ? hwDmaRead(I.padr, v + off, I.bcr)
                          : hwDmaWrite(I.padr, v + off, I.bcr);
    if (st != OK) {
        I.csr |= CSR_MASTER_ABORT;
        return false;
    }
    if (toLocal) markCoveredLocked(off, I.bcr);
    I.transfers++;
    I.bytes += I.bcr;
    I.padr += I.bcr;
    I.ladr += I.bcr;
    I.bcr = 0;
    return true;
}

void dmaStartLocked() {
    if (I.fault == HW_IOP_DMA_NOSTART || I.fault == HW_IOP_DMA_BUSY) return;
    I.csr = 0;  // the status is the new chain's
    I.active = true;
    I.readsSinceStart = 0;
    UINT32 desc = I.ndar;
    for (int n = 0; desc && n < 65536; n++) {
        UINT8 d[24];
        if (!localFetchLocked(desc, d, sizeof d)) {
            I.csr |= CSR_LOCAL_ABORT;
            return;
        }
        I.dar = desc;
        I.ndar = le32(d);
        I.padr = le32(d + 4);
        I.puadr = le32(d + 8);
        I.ladr = le32(d + 12);
        I.bcr = le32(d + 16);
        I.dcr = le32(d + 20);
        if (I.fault == HW_IOP_DMA_ERROR) {
            I.csr |= CSR_MASTER_ABORT;
            return;
        }
        if (!transferLocked()) return;
        desc = I.ndar;
    }
    I.csr |= CSR_EOT;
}

UINT32 dmaStatusLocked() {
    if (I.fault == HW_IOP_DMA_BUSY) return I.csr | CSR_ACTIVE;
    if (I.active) {
        if (I.readsSinceStart >= 1 && I.fault != HW_IOP_DMA_STALL) {
            I.active = false;
            I.csr |= CSR_EOC;
        }
        I.readsSinceStart++;
    }
    return I.csr | (I.active ? CSR_ACTIVE : 0);
}

// ---------------------------------------------------------------- local registers

// A local register the model only stores: reported, save the memory
// controller's (0x1500-0x15FF) and the interrupt routing register (0x1050),
// which are kept as written.
void storedOnly(UINT32 local) {
    if (!(local >= 0x1500 && local < 0x1600) && local != 0x1050)
        hwUnimp("iop", "local register 0x%04x (stored only)", local);
}

UINT32 localReadLocked(UINT32 local) {
    switch (local) {
        case 0x1400: return I.ccr;
        case 0x1404: return dmaStatusLocked();
        case 0x140C: return I.dar;
        case 0x1410: return I.ndar;
        case 0x1414: return I.padr;
        case 0x1418: return I.puadr;
        case 0x141C: return I.ladr;
        case 0x1420: return I.bcr;
        case 0x1424: return I.dcr;
    }
    storedOnly(local);
    return mmrRef(local);
}

// Returns true when the windows need re-evaluating.
bool localWriteLocked(UINT32 local, UINT32 v) {
    switch (local) {
        case 0x1400:
            I.ccr = v & 3;
            if ((v & 1) && !I.active)
                dmaStartLocked();
            else if (!(v & 1))
                I.active = false;  // the channel stops
            return false;
        case 0x1404: I.csr &= ~(v & (CSR_ERRORS | CSR_EOT | CSR_EOC)); return false;
        case 0x1410: I.ndar = v; return false;
        case 0x140C: case 0x1414: case 0x1418: case 0x141C: case 0x1420: case 0x1424:
            return false;  // loaded from the descriptor
        case 0x1500:
            if (I.memCmds.size() < 63) I.memCmds += (char)('0' + (v & 7));
            mmrRef(local) = v;
            return false;
        case 0x1508:
            mmrRef(local) = v;
            return true;
    }
    storedOnly(local);
    mmrRef(local) = v;
    return false;
}

// A processor register access at a local address.
UINT32 localRead(UINT32 local, int w) {
    UINT32 word = local & ~3u;
    UINT32 v;
    if (word >= 0x1000 && word < 0x1100 && word != 0x1050) {
        if (word >= 0x1040)
            v = bridgeCfgRead(nullptr, (int)(word - 0x1000), 4);
        else
            v = I.br ? hwPciCfgGet(I.br, (int)(word - 0x1000), 4) : 0xFFFFFFFFu;
    } else if (word >= 0x1200 && word < 0x1300) {
        v = word >= 0x1240 ? atuCfgRead(nullptr, (int)(word - 0x1200), 4) : hwPciCfgGet(I.atu, (int)(word - 0x1200), 4);
    } else {
        std::lock_guard<std::mutex> lk(I.m);
        v = localReadLocked(word);
    }
    int shift = 8 * (int)(local & 3);
    return w == 4 ? v : (v >> shift) & ((1u << (8 * w)) - 1);
}

void localWrite(UINT32 local, UINT32 value, int w) {
    UINT32 word = local & ~3u;
    if (w != 4) {
        hwUnimp("iop", "%d-byte access to local register 0x%04x", w, local);
        return;
    }
    if (word >= 0x1000 && word < 0x1100 && word != 0x1050) {
        if (word >= 0x1040)
            bridgeCfgWrite(nullptr, (int)(word - 0x1000), value, 4);
        else if (I.br)
            hwPciCfgSet(I.br, (int)(word - 0x1000), value, 4);
        return;
    }
    if (word >= 0x1200 && word < 0x1300) {
        int off = (int)(word - 0x1200);
        if (off >= 0x40) {
            atuExtWrite(off, value, 4);
            return;
        }
        // The local side writes the header directly, the BARs' flag bits included.
        UINT32 mask = 0xFFFFFFFFu;
        if (off == 0x10) mask = (atuCfgRead(nullptr, 0x40, 4) & 0xFFFFFFF0u) | 0xF;
        hwPciCfgSet(I.atu, off, value & mask, 4);
        if (off == 0x10 || off == 0x30 || off == 0x04) evaluate();
        return;
    }
    bool eval;
    {
        std::lock_guard<std::mutex> lk(I.m);
        eval = localWriteLocked(word, value);
    }
    if (eval) evaluate();
}

// The local address a PCI access reaches, or false when no window takes it.
bool resolve(UINT32 pci, UINT32* local) {
    UINT32 bar0 = hwPciCfgGet(I.atu, 0x10, 4), rom = hwPciCfgGet(I.atu, 0x30, 4);
    std::lock_guard<std::mutex> lk(I.m);
    Window wins[2];
    windowsLocked(bar0, rom, wins);
    for (const Window& w : wins) {
        if (w.size && pci - w.base < w.size) {
            *local = w.translate + (pci - w.base);
            return true;
        }
    }
    return false;
}

UINT32 windowRead(void* ctx, UINT32 off, int w) {
    auto* c = static_cast<ClaimCtx*>(ctx);
    UINT32 local;
    if (!resolve(c->pci + off, &local) || local < MMR_LO || local >= MMR_HI) {
        hwUnimp("iop", "a read at PCI 0x%08x that no window takes to the registers", c->pci + off);
        return 0xFFFFFFFFu;
    }
    return localRead(local, w);
}

void windowWrite(void* ctx, UINT32 off, UINT32 v, int w) {
    auto* c = static_cast<ClaimCtx*>(ctx);
    UINT32 local;
    if (!resolve(c->pci + off, &local) || local < MMR_LO || local >= MMR_HI) {
        hwUnimp("iop", "a write at PCI 0x%08x that no window takes to the registers", c->pci + off);
        return;
    }
    localWrite(local, v, w);
}

// ---------------------------------------------------------------- functions

const Dimm* dimmFor(int mib, int width, int banks) {
    for (const Dimm& d : dimms)
        if (d.mib == mib && d.width == width && d.banks == banks) return &d;
    return nullptr;
}

bool dramUp() {
    std::lock_guard<std::mutex> lk(I.m);
    if (I.fd >= 0) return true;
    const Dimm* d = dimmFor(I.cfg.dimmMiB, I.cfg.dimmWidth, I.cfg.dimmBanks);
    if (!d) {
        hwReport("iop: no supported DIMM of %d MiB with %d-bit devices in %d banks\n", I.cfg.dimmMiB,
                 I.cfg.dimmWidth, I.cfg.dimmBanks);
        return false;
    }
    I.dramSize = (UINT32)d->mib << 20;
    I.fd = memfd_create("bf-ddf", MFD_CLOEXEC);
    if (I.fd < 0 || ftruncate(I.fd, I.dramSize) != 0) {
        hwReport("iop: cannot make the board's DRAM: %s\n", strerror(errno));
        if (I.fd >= 0) close(I.fd);
        I.fd = -1;
        return false;
    }
    I.fdPath = "/proc/self/fd/" + std::to_string(I.fd);
    if (I.cfg.stuck) hwStuckBitSet(I.cfg.stuckAt, I.cfg.stuckBit, I.cfg.stuckValue);
    I.covered.assign((size_t)d->mib, 0);
    HwDimmGeometry g{d->width, d->rows, d->columns, d->banks, 4, I.cfg.dimmEcc};
    UINT8 spd[HW_SPD_SIZE];
    hwSpdMake(&g, spd);
    hwSpdAttach(spd);
    return true;
}

HwPciFunc* createBridge(int segment, int dev, int fn, const char* kind) {
    if (!dramUp()) return nullptr;
    HwPciFuncDesc d{};
    d.vendor = 0x8086;
    d.device = strcmp(kind, "iop-bridge-rp") == 0 ? 0x0964 : 0x0309;
    d.revision = 1;
    d.classCode = 0x060400;
    d.headerType = 1;
    d.reset = bridgeReset;
    d.cfgRead = bridgeCfgRead;
    d.cfgWrite = bridgeCfgWrite;
    HwPciFunc* f = hwPciFunctionAdd(segment, dev, fn, &d, nullptr);
    if (!f) return nullptr;
    I.br = f;
    bridgeReset(nullptr, f);
    return f;
}

HwPciFunc* createAtu(int segment, int dev, int fn, const char* kind) {
    if (!dramUp()) return nullptr;
    HwPciFuncDesc d{};
    d.vendor = 0x8086;
    d.device = strcmp(kind, "iop-atu-rp") == 0 ? 0x1964 : 0x5309;
    d.revision = 1;
    d.classCode = 0x0B4000;
    d.headerType = 0;
    d.subVendor = 0x8086;
    d.barFlags[0] = 0x8;
    d.intPin = 1;
    d.changed = atuChanged;
    d.reset = atuReset;
    d.cfgRead = atuCfgRead;
    d.cfgWrite = atuCfgWrite;
    HwPciFunc* f = hwPciFunctionAdd(segment, dev, fn, &d, nullptr);
    if (!f) return nullptr;
    I.atu = f;
    atuReset(nullptr, f);
    return f;
}

}  // namespace

extern "C" {

STATUS hwIopRegister(const HwIopConfig* cfg) {
    {
        std::lock_guard<std::mutex> lk(I.m);
        if (cfg) I.cfg = *cfg;
        if (I.registered) return OK;
        I.registered = true;
    }
    for (const char* k : {"iop-bridge", "iop-bridge-rp"}) hwPciKindRegister(k, createBridge);
    for (const char* k : {"iop-atu", "iop-atu-rp"}) hwPciKindRegister(k, createAtu);
    return OK;
}

STATUS hwIopDimmGeometry(int mib, int width, int banks, int* rows, int* columns) {
    const Dimm* d = dimmFor(mib, width, banks);
    if (!d) return ERROR;
    if (rows) *rows = d->rows;
    if (columns) *columns = d->columns;
    return OK;
}

void hwIopViewGet(HwIopView* v) {
    memset(v, 0, sizeof *v);
    std::lock_guard<std::mutex> lk(I.m);
    v->present = I.atu != nullptr;
    v->dramSize = I.dramSize;
    v->dramAt = I.mapAt;
    v->dramLen = I.mapLen;
    v->sdcr = mmrRef(0x1504);
    v->sdbr = mmrRef(0x1508);
    v->sbr0 = mmrRef(0x150C);
    v->sbr1 = mmrRef(0x1510);
    v->refresh = mmrRef(0x1568);
    snprintf(v->memCommands, sizeof v->memCommands, "%s", I.memCmds.c_str());
    UINT16 base = (UINT16)hwLeGet(I.brX + 0x18, 2), limit = (UINT16)hwLeGet(I.brX + 0x1A, 2);
    v->privBase = (UINT32)(base & 0xFFF0) << 16;
    v->privEnd = ((UINT32)(limit & 0xFFF0) << 16) | 0xFFFFF;
    v->privEnabled = hwLeGet(I.brX + 0x1C, 2) != 0;
    v->dmaTransfers = I.transfers;
    v->dmaBytes = I.bytes;
    for (UINT8 c : I.covered) v->dmaMiBCovered += c;
}

void hwIopDmaFault(int kind) {
    std::lock_guard<std::mutex> lk(I.m);
    I.fault = kind;
}

UINT8* hwIopDram(void) {
    std::lock_guard<std::mutex> lk(I.m);
    return viewLocked();
}

}  // extern "C"
