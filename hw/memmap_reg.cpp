// Register dispatch of the address space: claimed register ranges with their
// byte order, the device control registers, and the reports of accesses that
// no model owns.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "hw/bus.h"
#include "hw/memmap_priv.h"

namespace {

struct Claim {
    UINT32 base;
    UINT32 last;  // last address of the range
    HwEndian endian;
    HwRegRead rd;
    HwRegWrite wr;
    void* ctx;
    char name[32];
};

// The claims sorted by base. Readers take the current table without a lock;
// a change publishes a new table and keeps the old one (claims change only
// while the board is put together, so few tables ever exist).
struct ClaimTable {
    int n;
    Claim c[1];
};

std::mutex claimLock;
std::atomic<const ClaimTable*> claims{nullptr};
std::vector<ClaimTable*>* retired;

ClaimTable* newTable(const std::vector<Claim>& v) {
    size_t bytes = sizeof(ClaimTable) + sizeof(Claim) * (v.empty() ? 0 : v.size() - 1);
    auto* t = static_cast<ClaimTable*>(calloc(1, bytes));
    if (!t) return nullptr;
    t->n = (int)v.size();
    std::copy(v.begin(), v.end(), t->c);
    return t;
}

std::vector<Claim> currentClaims() {
    const ClaimTable* t = claims.load(std::memory_order_acquire);
    return t ? std::vector<Claim>(t->c, t->c + t->n) : std::vector<Claim>{};
}

void publishLocked(const std::vector<Claim>& v) {
    ClaimTable* t = newTable(v);
    if (!retired) retired = new std::vector<ClaimTable*>;
    const ClaimTable* old = claims.exchange(t, std::memory_order_acq_rel);
    if (old) retired->push_back(const_cast<ClaimTable*>(old));
}

// The claim the last access found: a driver works one chip's registers at a
// time. Only a hint, checked against the current table on every use.
std::atomic<int> lastClaim{0};

const Claim* findClaim(UINT32 addr) {
    const ClaimTable* t = claims.load(std::memory_order_acquire);
    if (!t) return nullptr;
    int hint = lastClaim.load(std::memory_order_relaxed);
    if (hint < t->n && t->c[hint].base <= addr && addr <= t->c[hint].last) return &t->c[hint];
    int lo = 0, hi = t->n - 1, found = -1;
    while (lo <= hi) {
        int mid = (lo + hi) / 2;
        if (t->c[mid].base <= addr) {
            found = mid;
            lo = mid + 1;
        } else {
            hi = mid - 1;
        }
    }
    if (found < 0 || addr > t->c[found].last) return nullptr;
    lastClaim.store(found, std::memory_order_relaxed);
    return &t->c[found];
}

UINT32 ones(int width) { return width == 1 ? 0xFFu : width == 2 ? 0xFFFFu : 0xFFFFFFFFu; }

UINT32 swapWidth(UINT32 v, int width) {
    if (width == 2) return __builtin_bswap16((UINT16)v);
    if (width == 4) return __builtin_bswap32(v);
    return v;
}

bool widthOk(int width) { return width == 1 || width == 2 || width == 4; }

// Mapped memory reached through an accessor: a plain load or store.
bool memoryAccess(UINT32 addr, int width, UINT32* value, bool write) {
    void* p = hwPhysPtr(addr);
    if (!p || ((UINT64)addr + width > 1ull << 32) || hwPhysPtr(addr + (UINT32)width - 1) != (char*)p + width - 1)
        return false;
    if (write) {
        if (width == 1) {
            *static_cast<volatile UINT8*>(p) = (UINT8)*value;
        } else if (width == 2) {
            UINT16 v = (UINT16)*value;
            memcpy(p, &v, 2);
        } else {
            memcpy(p, value, 4);
        }
    } else {
        if (width == 1) {
            *value = *static_cast<volatile UINT8*>(p);
        } else if (width == 2) {
            UINT16 v;
            memcpy(&v, p, 2);
            *value = v;
        } else {
            memcpy(value, p, 4);
        }
    }
    return true;
}

void unclaimed(UINT32 addr, int width, bool write, UINT32 value) {
    char text[128];
    if (write)
        snprintf(text, sizeof text, "hwRegWrite: no device at 0x%08x (width %d): 0x%x dropped\n", addr, width,
                 value);
    else
        snprintf(text, sizeof text, "hwRegRead: no device at 0x%08x (width %d): reads all ones\n", addr, width);
    hwReportOncePer(HW_ONCE_REG, addr, text);
}

// ---------------------------------------------------------------- DCRs

constexpr int NUM_DCR = 1024;

struct DcrSlot {
    HwDcrRead rd;
    HwDcrWrite wr;
    void* ctx;
    bool claimed;
    char name[32];
};

DcrSlot dcrs[NUM_DCR];
std::mutex dcrLock;

void dcrUnclaimed(int dcrn, bool write, UINT32 value) {
    char text[112];
    if (write)
        snprintf(text, sizeof text, "hwDcrWrite: no unit at DCR 0x%03x: 0x%x dropped\n", dcrn, value);
    else
        snprintf(text, sizeof text, "hwDcrRead: no unit at DCR 0x%03x: reads all ones\n", dcrn);
    hwReportOncePer(HW_ONCE_DCR, (UINT32)dcrn, text);
}

}  // namespace

extern "C" {

STATUS hwRegClaim(UINT32 base, UINT32 size, HwEndian endian, HwRegRead rd, HwRegWrite wr, void* ctx,
                  const char* name) {
    if (!size || (UINT64)base + size > 1ull << 32) {
        errno = EINVAL;
        return ERROR;
    }
    Claim c{};
    c.base = base;
    c.last = base + (size - 1);
    c.endian = endian;
    c.rd = rd;
    c.wr = wr;
    c.ctx = ctx;
    snprintf(c.name, sizeof c.name, "%s", name ? name : "?");
    std::lock_guard<std::mutex> lk(claimLock);
    std::vector<Claim> v = currentClaims();
    for (const Claim& o : v) {
        if (c.base <= o.last && o.base <= c.last) {
            hwReport("hwRegClaim: %s at 0x%08x-0x%08x overlaps %s at 0x%08x-0x%08x: refused\n", c.name, c.base,
                     c.last, o.name, o.base, o.last);
            errno = EEXIST;
            return ERROR;
        }
    }
    v.insert(std::upper_bound(v.begin(), v.end(), c, [](const Claim& a, const Claim& b) { return a.base < b.base; }),
             c);
    publishLocked(v);
    return OK;
}

STATUS hwRegRelease(UINT32 base) {
    std::lock_guard<std::mutex> lk(claimLock);
    std::vector<Claim> v = currentClaims();
    for (size_t k = 0; k < v.size(); k++) {
        if (v[k].base == base) {
            v.erase(v.begin() + (long)k);
            publishLocked(v);
            return OK;
        }
    }
    errno = ENOENT;
    return ERROR;
}

BOOL hwRegClaimed(UINT32 addr) { return findClaim(addr) != nullptr; }

UINT32 hwRegRead(UINT32 addr, int width) {
    if (!widthOk(width)) {
        hwReport("hwRegRead: bad width %d at 0x%08x\n", width, addr);
        return 0xFFFFFFFFu;
    }
    const Claim* c = findClaim(addr);
    if (c && addr + (UINT32)(width - 1) <= c->last && addr + (UINT32)(width - 1) >= addr) {
        if (!c->rd) {
            char text[112];
            snprintf(text, sizeof text, "hwRegRead: %s at 0x%08x is write-only: reads all ones\n", c->name, addr);
            hwReportOncePer(HW_ONCE_REG, addr, text);
            return ones(width);
        }
        UINT32 v = c->rd(c->ctx, addr - c->base, width) & ones(width);
        return c->endian == HW_LITTLE_ENDIAN ? swapWidth(v, width) : v;
    }
    UINT32 v;
    if (!c && memoryAccess(addr, width, &v, false)) return v;
    unclaimed(addr, width, false, 0);
    return ones(width);
}

void hwRegWrite(UINT32 addr, UINT32 value, int width) {
    if (!widthOk(width)) {
        hwReport("hwRegWrite: bad width %d at 0x%08x\n", width, addr);
        return;
    }
    value &= ones(width);
    const Claim* c = findClaim(addr);
    if (c && addr + (UINT32)(width - 1) <= c->last && addr + (UINT32)(width - 1) >= addr) {
        if (!c->wr) {
            char text[112];
            snprintf(text, sizeof text, "hwRegWrite: %s at 0x%08x is read-only: 0x%x dropped\n", c->name, addr,
                     value);
            hwReportOncePer(HW_ONCE_REG, addr, text);
            return;
        }
        c->wr(c->ctx, addr - c->base, c->endian == HW_LITTLE_ENDIAN ? swapWidth(value, width) : value, width);
        return;
    }
    if (!c && memoryAccess(addr, width, &value, true)) return;
    unclaimed(addr, width, true, value);
}

STATUS hwDcrClaim(int first, int count, HwDcrRead rd, HwDcrWrite wr, void* ctx, const char* name) {
    if (first < 0 || count <= 0 || first + count > NUM_DCR) {
        errno = EINVAL;
        return ERROR;
    }
    std::lock_guard<std::mutex> lk(dcrLock);
    for (int n = first; n < first + count; n++) {
        if (dcrs[n].claimed) {
            hwReport("hwDcrClaim: %s at DCR 0x%03x overlaps %s: refused\n", name ? name : "?", n, dcrs[n].name);
            errno = EEXIST;
            return ERROR;
        }
    }
    for (int n = first; n < first + count; n++) {
        DcrSlot& s = dcrs[n];
        s.rd = rd;
        s.wr = wr;
        s.ctx = ctx;
        snprintf(s.name, sizeof s.name, "%s", name ? name : "?");
        s.claimed = true;
    }
    return OK;
}

UINT32 hwDcrRead(int dcrn) {
    if (dcrn >= 0 && dcrn < NUM_DCR) {
        const DcrSlot& s = dcrs[dcrn];
        if (s.claimed && s.rd) return s.rd(s.ctx, dcrn);
    }
    dcrUnclaimed(dcrn, false, 0);
    return 0xFFFFFFFFu;
}

void hwDcrWrite(int dcrn, UINT32 value) {
    if (dcrn >= 0 && dcrn < NUM_DCR) {
        const DcrSlot& s = dcrs[dcrn];
        if (s.claimed && s.wr) {
            s.wr(s.ctx, dcrn, value);
            return;
        }
    }
    dcrUnclaimed(dcrn, true, value);
}

}  // extern "C"
