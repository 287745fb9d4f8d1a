// The memory-board test commands. The board's memory holds live data while
// the router runs (the board partition with its allocations, the large
// buffer pools, this module's own buffers), so the tests leave it as they
// found it: the few words a walking-bit, access or sizing step writes are
// saved and put back with interrupts locked, and a test over a range runs
// over a block that it takes from the board partition for itself (the
// window itself only while nothing has been placed on the board).
#include "diag/tolkTest.h"

#include <cstdio>
#include <initializer_list>

#include "board/iopInit.h"
#include "core/amem.h"
#include "diag/diagtop.h"
#include "diag/diagtopExt.h"
#include "mgmt/memtest.h"
#include "pf/intr.h"
#include "pf/task.h"

UINT32 tolkbase = 0x20000000;
UINT32 tolkmax[2] = {0, 0};
UINT32 etGlobalStatus = 0;

namespace {

constexpr UINT32 kMinBlock = 0x10000;
constexpr UINT32 kBridgeRegs = 0x1000;  // the bridge's registers, board processor's local space

void* at(UINT32 a) { return reinterpret_cast<void*>(static_cast<uintptr_t>(a)); }
volatile UINT32* wordAt(UINT32 a) { return static_cast<volatile UINT32*>(at(a)); }

// The words a test step writes, saved before and put back after it.
struct SavedWords {
    UINT32 addr[20];
    UINT32 value[20];
    int n = 0;
    void save(UINT32 a) {
        if (n < 20) {
            addr[n] = a;
            value[n++] = *wordAt(a);
        }
    }
    void restore() {
        while (n > 0) {
            --n;
            *wordAt(addr[n]) = value[n];
        }
    }
};

// Whether the router keeps anything at address a of the board.
bool inUse(UINT32 a) {
    for (const AmemRegion* r : {&memPart, &lbufPart, &vaskPart})
        if (r->size && a >= r->base && a - r->base < r->size) return true;
    return false;
}

// One word-level primitive on the leaf's first word, the word kept. A word
// that the router keeps nothing in is tested as it is, messages and all; a
// word in use is borrowed with interrupts locked, nothing prints meanwhile,
// and a failure's report (where and which bits) follows once it is back.
template <typename F>
UINT32 onWord(int leaf, F step) {
    UINT32 a = (tolkbase & ~15u) + (UINT32)(leaf - 1) * 4;
    SavedWords s;
    if (!inUse(a)) {
        s.save(a);
        UINT32 r = step();
        s.restore();
        return r;
    }
    UINT32 verbose = mt_verbose;
    int key = intLock();
    mt_verbose = 0;
    s.save(a);
    UINT32 r = step();
    s.restore();
    mt_verbose = verbose;
    intUnlock(key);
    if (r && verbose) mtWordReport();
    return r;
}

// Where a range test of length bytes may run: the window itself while the
// board carries nothing, else a block of the board partition as large as
// can be had (length, or halves of it down to 64 KiB). *got is its length;
// NULL when nothing can be had.
UINT8* rangeFor(UINT32 length, UINT32* got, bool* owned) {
    *owned = false;
    *got = length;
    if (!amemPart) return static_cast<UINT8*>(at(tolkbase));
    for (UINT32 n = length; n >= kMinBlock; n >>= 1) {
        void* p = memPartAlloc(amemPart, n);
        if (p) {
            *owned = true;
            *got = n;
            return static_cast<UINT8*>(p);
        }
    }
    *got = 0;
    return nullptr;
}

template <typename F>
UINT32 sixteenths(UINT32 length, F step) {
    bool owned;
    UINT32 n;
    UINT8* base = rangeFor(length, &n, &owned);
    if (!base) return MT_ERR_DATA;
    UINT32 part = n / 16, r = 0;
    for (int k = 0; k < 16; k++) {
        r |= step(base + k * part, part);
        printf(".");
    }
    if (owned) memPartFree(amemPart, reinterpret_cast<char*>(base));
    return r;
}

UINT32 bothSides(const char* title, UINT32 (*one)(int, UINT32), UINT32 length) {
    UINT32 r = 0;
    for (int side = 0; side < 2; side++) {
        printf(title, side);
        UINT32 s = one(side, length);
        etpf(s);
        r |= s;
    }
    etGlobalStatus |= r;
    return r;
}

UINT32 lengthOf(int side, UINT32 length) { return length ? length : tolkmax[side ? 1 : 0]; }

}  // namespace

int etpf(UINT32 result) { return printf(result ? "Failed" : "Passed"); }

UINT32 etBitwalk(int, int leaf) {
    int l = (leaf & 3) + 1;
    UINT32 r = onWord(l, [&] { return mtBitwalk(at(tolkbase), 4, 4, l); });
    etpf(r);
    return r;
}

UINT32 etBitwalkTest(void) {
    UINT32 r = 0;
    for (int leaf = 1; leaf <= 4; leaf++) {
        printf(" %d ", leaf - 1);
        r |= etBitwalk(0, leaf - 1);
    }
    etGlobalStatus |= r;
    return r;
}

UINT32 etAccess(int, int leaf) {
    int l = (leaf & 3) + 1;
    return onWord(l, [&] { return mtSimpleAccess(at(tolkbase), 4, 4, l); });
}

UINT32 etAccessTest(void) {
    UINT32 r = 0;
    for (int i = 0; i < 8; i++) {
        printf(" %d ", i);
        UINT32 s = etAccess(0, i);
        etpf(s);
        r |= s;
    }
    etGlobalStatus |= r;
    return r;
}

UINT32 etBurst(int side) {
    mtPciSelect(side ? 1 : 0);
    return mtBurstAccess(at(tolkbase), 0);
}

UINT32 etBurstTest(void) {
    UINT32 r = 0;
    for (int side = 0; side < 2; side++) {
        printf("\nBurst PCI-%d ", side);
        UINT32 s = etBurst(side);
        etpf(s);
        r |= s;
    }
    etGlobalStatus |= r;
    return r;
}

UINT32 etLinBurst(int side, UINT32 length) {
    mtPciSelect(side ? 1 : 0);
    return sixteenths(length, [](UINT8* p, UINT32 n) { return mtBurstAccess(p, n); });
}

UINT32 etLinBurstTest(UINT32 length) {
    UINT32 r = 0;
    for (int side = 0; side < 2; side++) {
        printf("\nLinear Burst PCI-%d ", side);
        r |= etLinBurst(side, length);
    }
    etGlobalStatus |= r;
    return r;
}

UINT32 etMemSize(int side, UINT32 max) {
    int s = side ? 1 : 0;
    mtPciSelect(s);
    // The sizing markers go one below each power of two from max down to
    // 64 KiB; what they overwrite is put back.
    SavedWords saved;
    UINT32 top = 0x40000000;
    while (top > max && top >= kMinBlock) top >>= 1;
    int key = intLock();
    for (UINT32 t = top; t >= kMinBlock; t >>= 1) saved.save(tolkbase + t - 4);
    UINT32 size = mtSize(at(tolkbase), max);
    saved.restore();
    intUnlock(key);
    printf("\nMemSize PCI-%d is %d Mbytes ", s, (int)(size >> 20));
    tolkmax[s] = size;
    return size;
}

int etMemSizeTest(UINT32 max) {
    etMemSize(0, max);
    return (int)etMemSize(1, max);
}

UINT32 etBurstAddr(int side, UINT32 length) {
    mtPciSelect(side ? 1 : 0);
    return sixteenths(lengthOf(side, length), [](UINT8* p, UINT32 n) { return mtBurstAddress(p, n); });
}

UINT32 etBurstAddrTest(UINT32 length) { return bothSides("\nBurst Address PCI-%d ", etBurstAddr, length); }

UINT32 etPattern(int side, UINT32 length) {
    mtPciSelect(side ? 1 : 0);
    return sixteenths(lengthOf(side, length), [](UINT8* p, UINT32 n) { return mtPattern(p, n, 1, 4, 1); });
}

UINT32 etPatternTest(UINT32 length) { return bothSides("\nPattern Test PCI-%d ", etPattern, length); }

int etMabort(void) {
    // Status registers are cleared by writing their bits back; the 16-bit
    // ones share a word with the command register, which is written as read.
    int r = 0;
    UINT32 w = iopRegRd(kBridgeRegs + 0x04);
    if ((w >> 16 & 0x2000) || (iopRegRd(kBridgeRegs + 0x290) & 8)) {
        r |= 1;
        iopRegWr(kBridgeRegs + 0x44, 8);
        iopRegWr(kBridgeRegs + 0x04, (w & 0xFFFF) | 0x2000u << 16);
        iopRegWr(kBridgeRegs + 0x290, 8);
    }
    w = iopRegRd(kBridgeRegs + 0x1C);
    if ((w >> 16 & 0x2000) || (iopRegRd(kBridgeRegs + 0x294) & 8)) {
        r |= 2;
        iopRegWr(kBridgeRegs + 0x48, 8);
        iopRegWr(kBridgeRegs + 0x1C, (w & 0xFFFF) | 0x2000u << 16);
        iopRegWr(kBridgeRegs + 0x294, 8);
    }
    return r;
}

UINT32 etDataCountGen(UINT32* buf, UINT32 start, UINT32 length) {
    for (UINT32 i = 0; i < length / 4; i++) buf[i] = start++;
    return start;
}

UINT32 etAlign(UINT32 value, UINT32 alignment) {
    if (alignment == 0) return value;
    return (value + alignment - 1) / alignment * alignment;
}

// The composite test. The health check keeps away from the board while it
// runs, when the health check runs at all (in diagnostic mode it does not,
// and its level is left alone).
int ddfTest(void) {
    printf("\n==== Testing DDF board ====\n");
    bool hc = taskNameToId("tHlChkMgr") != ERROR;
    int level = hc ? hlthChkLevelGet() : 0;
    if (hc) hlthChkLevelSet(0);
    UINT32 r = etBitwalkTest() | etAccessTest() | etBurstTest();
    if (etMemSize(0, 0x10000000) != etMemSize(1, 0x10000000)) r |= 1;
    if (r == 0) {
        r |= etBurstAddrTest(tolkmax[0]);
        printf("\n");
    }
    printf("\nDDF Test %s \n", r ? "FAILED" : "PASSED");
    if (hc) hlthChkLevelSet(level);
    return (int)r;
}

int tolkTest(void) { return ddfTest(); }
