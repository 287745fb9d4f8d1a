// The memory board ("DDF"): detection, the regions and partition built at
// start-up, the full board test of the operator, its results, and the shell
// memory checks.
#include <stdio.h>
#include <string.h>

#include "core/amem.h"
#include "core/amemExt.h"
#include "core/lbuf.h"
#include "mgmt/memtest.h"
#include "pf/mem.h"
#include "pf/task.h"
#include "platform/bsp/pciConfigLib.h"

namespace {

typedef volatile UINT32 VU32;

inline VU32* wordAt(UINT32 a) { return reinterpret_cast<VU32*>(static_cast<uintptr_t>(a)); }
inline UINT32 addrOf(const volatile void* p) { return static_cast<UINT32>(reinterpret_cast<uintptr_t>(p)); }

constexpr UINT32 kMiB = 1u << 20;
constexpr UINT32 kStep = 4096;
constexpr int kPciBuses = 5;  // buses the board's functions can be on

bool initDone = false;

UINT32 boardBase() { return iopGetBase != nullptr ? iopGetBase() : 0; }
int boardMegs() { return iopGetMegs != nullptr ? iopGetMegs() : 0; }
int boardBanks() { return iopGetBanks != nullptr ? iopGetBanks() : 0; }

// "DDF Bitwalk Error P0" and its kin.
void logDdfError(const char* what) { csLogMsg(AMEM_PRODUCER, "DDF %s Error P%d", what, 0); }

// SERR# and parity-error response on every PCI function present.
void serrPerrAll() {
    for (int bus = 0; bus < kPciBuses; bus++)
        for (int dev = 0; dev < PCI_MAX_DEV; dev++)
            for (int func = 0; func < PCI_MAX_FUNC; func++) {
                UINT16 vendor = 0xFFFF;
                if (pciConfigInWord(bus, dev, func, PCI_CFG_VENDOR_ID, &vendor) != OK || vendor == 0xFFFF) {
                    if (func == 0) break;
                    continue;
                }
                setSerrPerr(bus, dev, func);
                if (func == 0) {
                    UINT8 header = 0;
                    if (pciConfigInByte(bus, dev, 0, PCI_CFG_HEADER_TYPE, &header) != OK ||
                        !(header & PCI_HEADER_MULTI_FUNC))
                        break;
                }
            }
}

}  // namespace

extern "C" {

int setSerrPerr(int bus, int dev, int func) {
    UINT16 cmd = 0;
    if (pciConfigInWord(bus, dev, func, PCI_CFG_COMMAND, &cmd) != OK) return -1;
    return pciConfigOutWord(bus, dev, func, PCI_CFG_COMMAND, static_cast<UINT16>(cmd | 0x140));
}

int amemPresent(void) {
    if (!amemx::mfgTest() && amemInstalled) return 3;
    if (findIop == nullptr || findIop() != 0) return 0;
    if (vaskDramInit == nullptr || vaskDramInit() != 0) return 0;
    if (vaskDmaScrub == nullptr || vaskDmaScrub() != 0) return 0;
    serrPerrAll();
    UINT32 base = boardBase();
    if (base == 0) return 0;
    VU32* w = wordAt(base);
    w[0] = 0x12345678;
    w[1] = 0x09876543;
    __sync_synchronize();
    UINT32 r0 = w[0], r1 = w[1];
    if (r0 == 0x12345678 && r1 == 0x09876543) {
        amemInstalled = -1;
        return 3;
    }
    printf("amemBase - %08x %08x\n", r0, r1);
    return 0;
}

int amemCheck(void* start, int len) {
    UINT32 b = addrOf(start);
    if (len < 4) return 0;
    UINT32 n = static_cast<UINT32>(len);
    for (UINT32 off = 0; off + 4 <= n; off += kStep) *wordAt(b + off) = b + off;
    for (UINT32 off = 0; off + 4 <= n; off += kStep) {
        UINT32 v = *wordAt(b + off);
        if (v != b + off) {
            printf("Error at %08xh is set to %08xh\n", b + off, v);
            return -1;
        }
    }
    return 0;
}

int amemInit(void) {
    if (initDone) return -1;  // the pools and the partition are built once
    initDone = true;
    bool board = ddfSkip == 0 && !amemx::skipTolk() && amemPresent() == 3;
    int megs = 0;
    if (board) {
        megs = boardMegs();
        UINT32 base = boardBase();
        UINT32 total = static_cast<UINT32>(megs) * kMiB;
        memPart.size = total / 8 - 65536;
        memPart.base = base;
        lbufPart.size = total / 4 * 3;
        lbufPart.base = memPart.base + memPart.size;
        vaskPart.size = total / 8;
        vaskPart.base = lbufPart.base + lbufPart.size;
        if (amemDebug) {
            printf("%s: totalMem %dM memPartMem %dM lbufMem %dM vaskMem %dM\n", "amemInit", megs,
                   (int)(memPart.size / kMiB), (int)(lbufPart.size / kMiB), (int)(vaskPart.size / kMiB));
            printf("memPart.base %p lbufPart.base %p vaskPart.base %p\n", reinterpret_cast<void*>(memPart.base),
                   reinterpret_cast<void*>(lbufPart.base), reinterpret_cast<void*>(vaskPart.base));
        }
        // A board whose memory does not hold its own addresses is not used.
        int check = megs > 0 ? amemCheck(reinterpret_cast<void*>(base), (int)(total - 65536)) : -1;
        if (amemDebug) printf("amemCheck returns %d\n", check);
        if (check == 0)
            amemPart = memPartCreate(reinterpret_cast<char*>(memPart.base), memPart.size);
        if (amemPart == nullptr) {
            logDdfError("Address");
            board = false;
            megs = 0;
            amemInstalled = 0;
            memPart = lbufPart = vaskPart = AmemRegion{0, 0};
        } else if (amemDebug) {
            printf("%s: totalMem=%dM banks=%d memPart.base %p memSysPartId %p amemPart %p\n", "amemInit", megs,
                   boardBanks(), reinterpret_cast<void*>(memPart.base), static_cast<void*>(memSysPartId),
                   static_cast<void*>(amemPart));
        }
    }
    if (amemNoAllocChecks) {
        memPartOptionsSet(memSysPartId, 0);
        if (amemPart != nullptr) memPartOptionsSet(amemPart, 0);
    }
    lbufPoolInit(megs);
    if (amemx::mfgTest() || amemTestTask == nullptr) return 0;
    int tid = taskSpawn("scrub", 253, 0, 4000, PF_FUNC(amemTestTask));
    return tid == ERROR ? 0 : tid;
}

UINT32 amemDdfTest(void) {
    UINT32 base = boardBase();
    UINT32 result = 0;
    char* buf = static_cast<char*>(amemalloc(16384, AMEM_SYSTEM));
    if (buf != nullptr) {
        char* page = reinterpret_cast<char*>((reinterpret_cast<uintptr_t>(buf) + 4095) & ~uintptr_t(4095));
        mtDataGen(page, 4096);
    }
    UINT32 verbose = mtVerbose(0);
    printf("Testing DDF - PCI %d  ", 0);
    if (base == 0) {
        result = 0x1000;  // nothing to test
    } else {
        UINT32 walkMask = 0, accessMask = 0;
        for (int w = 1; w <= 8; w++) {
            if (mtBitwalk(reinterpret_cast<void*>(base), 4, 4, w) != 0) walkMask |= 1u << w;
            if (mtSimpleAccess(reinterpret_cast<void*>(base), 4, 4, w) != 0) accessMask |= 1u << w;
        }
        if (walkMask) {
            result += walkMask >> 1;
            printf("#BITWALK%x# ", walkMask >> 1);
            logDdfError("Bitwalk");
        }
        if (accessMask) {
            result += accessMask >> 1;
            printf("#SACCESS%x# ", accessMask >> 1);
            logDdfError("Access");
        }
        UINT32 size = mtSize(reinterpret_cast<void*>(base & ~0x00FFFFFFu), 0x08000000);
        if (size < 0x04000000u + 4096) {  // 64 MiB or less, or nothing found
            result += 0x1000;
            printf("#MEMSIZE# ");
            logDdfError("Size");
        }
        if (result == 0) {
            UINT32 bits = mtQuickAddress(reinterpret_cast<void*>(base), size - 4100) |
                          mtMaskedAddress(reinterpret_cast<void*>(base), 4092) |
                          mtMaskedAddress(reinterpret_cast<void*>(base), size - 8192);
            if (bits) {
                result = bits;
                printf("#ADDRESS# ");
                logDdfError("Address");
            }
        }
        if (result == 0) {
            tolkStats.size = size - 4096;
            tolkStats.tested = 1;
            tolkStats.attribute = amemInstalled ? AMEM_ATTR_BOARD : 0;
            tolkStats.base = base;
        }
    }
    printf(" Test %s\n", result == 0 ? "PASSED" : "FAILED");
    if (result != 0) {
        static const char kCheck[] = "Check slots 1&2 and DDF for failed devices";
        csLogMsg(AMEM_PRODUCER, "%s", kCheck);
        printf("\n*** %s ***\n", kCheck);
    }
    if (buf != nullptr) amemfree(buf);
    mtVerbose(verbose);
    return result;
}

int amemTolkInit(void) {
    // The test writes its patterns over the whole board, from its base where
    // the board partition keeps its free list: a board that the partition
    // and the buffer pools use is left alone, untested and still in use.
    if (amemPart != nullptr || lbufPart.size != 0) {
        printf("DDF in use by the I/O memory partition and the buffer pools: not tested\n");
        return 0;
    }
    int r = amemPresent();
    if (r == 0) printf("DDF Not Found\n");
    if (r <= 2) {
        printf("DDF Detect Error\n");
        csLogMsg(AMEM_PRODUCER, "DDF Detect Error");
        amemInstalled = 0;
        return 0;
    }
    if (amemDdfTest() == 0) {
        amemInstalled = -1;
        return 3;
    }
    amemx::postEvent(AMEM_PRODUCER, 8, 38, nullptr, 0);
    amemInstalled = 0;
    return 0;
}

int amemStatusCheck(void) {
    if (!tolkStats.noticed) {
        tolkStats.noticed = 1;
        if (!tolkStats.tested) {
            const UINT32 one = 1;
            amemx::postEvent(AMEM_PRODUCER, 9, 38, &one, 1);
        }
    }
    return 0;
}

int amemGetAttr(void) { return amemInstalled ? (int)AMEM_ATTR_BOARD : 0; }

int amemGetVitalStats(UINT32* size, UINT32* status, UINT32* attribute) {
    bool t = tolkStats.tested != 0;
    if (size != nullptr) *size = t ? tolkStats.size : 0;
    if (status != nullptr) *status = t ? tolkStats.status : 0;
    if (attribute != nullptr) *attribute = t ? tolkStats.attribute : 0;
    return 0;
}

int mtRw(UINT32* w, UINT32 v) {
    VU32* p = w;
    *p = v;
    UINT32 r = *p;
    if (r != v) {
        printf("Error at %p  %08xh should be %08xh\n", static_cast<void*>(w), r, v);
        return -1;
    }
    return 0;
}

int mtWordTest(UINT32* w) {
    UINT32 v = *static_cast<VU32*>(w);
    if (v != addrOf(w)) {
        printf("Error at %p  %08xh should be %p\n", static_cast<void*>(w), v, static_cast<void*>(w));
        return -1;
    }
    if (mtRw(w, 0)) return -1;
    for (int b = 0; b < 16; b++)
        if (mtRw(w, 1u << b)) return -1;
    for (int b = 0; b < 16; b++)
        if (mtRw(w, ~(1u << b))) return -1;
    for (int b = 0; b < 12; b++)
        if (mtRw(w, 0xFu << b) || mtRw(w, ~(0xFu << b))) return -1;
    return 0;
}

int amemTest(void* start, int len) {
    printf("Testing from %p for %d bytes\n", start, len);
    UINT32* w = static_cast<UINT32*>(start);
    int words = len > 0 ? len / 4 : 0;
    printf("Write Addresses\n");
    for (int i = 0; i < words; i++) {
        if (i % 4097 == 0) printf("%p\r", static_cast<void*>(w + i));
        *static_cast<VU32*>(w + i) = addrOf(w + i);
    }
    printf("Verify Addresses\n");
    int failures = 0;
    for (int i = 0; i < words; i++) {
        if (i % 4097 == 0) printf("%p\r", static_cast<void*>(w + i));
        if (mtWordTest(w + i) != 0 && ++failures >= 22) return -1;
    }
    return failures == 0 ? 0 : -1;
}

}  // extern "C"
