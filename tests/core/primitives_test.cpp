// Fast interrupt locks and their nesting, atomic words, the intrusive list,
// the CRC routines against independent reference values, the byte swaps.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "core/byteOrder.h"
#include "core/cache.h"
#include "core/crcLib.h"
#include "core/fastLst.h"
#include "pf/cpu.h"
#include "support/ktest.h"

namespace {

constexpr UINT32 kAll = MSR_EE | MSR_CE | MSR_ME;

struct LockKind {
    const char* name;
    UINT32 (*lock)();
    void (*unlock)(UINT32);
    UINT32 bits;
};

const LockKind kLocks[] = {
    {"Int", fastIntLock, fastIntUnlock, MSR_EE},
    {"Exc", fastExcLock, fastExcUnlock, MSR_EE | MSR_CE},
    {"Mc", fastMcLock, fastMcUnlock, MSR_EE | MSR_CE | MSR_ME},
};

TEST(FastLock, EveryPairNests) {
    ktest::AsTask self(100);
    for (const LockKind& outer : kLocks) {
        for (const LockKind& inner : kLocks) {
            SCOPED_TRACE(std::string(outer.name) + " around " + inner.name);
            cpuMsrSet(cpuMsrGet() | kAll);
            UINT32 base = cpuMsrGet();
            UINT32 o = outer.lock();
            EXPECT_EQ(o, base);
            EXPECT_EQ(cpuMsrGet(), base & ~outer.bits);
            UINT32 i = inner.lock();
            EXPECT_EQ(cpuMsrGet(), base & ~(outer.bits | inner.bits));
            inner.unlock(i);
            // The inner unlock leaves cleared what the outer lock cleared.
            EXPECT_EQ(cpuMsrGet(), base & ~outer.bits);
            outer.unlock(o);
            EXPECT_EQ(cpuMsrGet(), base);
        }
    }
}

TEST(FastLock, UnlockTakesOtherBitsFromTheCurrentState) {
    ktest::AsTask self(100);
    cpuMsrSet(cpuMsrGet() | kAll);
    UINT32 old = fastIntLock();
    cpuMsrSet(cpuMsrGet() & ~MSR_CE);  // changed meanwhile by someone else
    fastIntUnlock(old);
    EXPECT_EQ(cpuMsrGet() & kAll, MSR_EE | MSR_ME);
    cpuMsrSet(cpuMsrGet() | kAll);
}

int extTaken = 0;
void extHandler(int, void*) {
    extTaken++;
    cpuIrqSet(CPU_IRQ_EXT, 0);
}

TEST(FastLock, HoldsOffExternalInterruptsUntilUnlocked) {
    ktest::AsTask self(100);
    CpuVecHandler prev = cpuVecHandlerSet(_EXC_OFF_INTR, extHandler);
    extTaken = 0;
    UINT32 old = fastIntLock();
    cpuIrqSet(CPU_IRQ_EXT, 1);
    cpuPreemptPoint();
    EXPECT_EQ(extTaken, 0);
    fastIntUnlock(old);
    EXPECT_EQ(extTaken, 1);
    cpuVecHandlerSet(_EXC_OFF_INTR, prev);
}

TEST(FastAtomic, OperationsReturnTheOldValueAndRestoreTheState) {
    ktest::AsTask self(100);
    volatile UINT32 w = 0x1234;
    EXPECT_EQ(fastAtomicModify(0x5, 0xF, &w), 0x1234u);
    EXPECT_EQ(w, 0x1235u);
    EXPECT_EQ(fastAtomicAdd(0x10, &w), 0x1235u);
    EXPECT_EQ(w, 0x1245u);
    EXPECT_EQ(fastAtomicSet(7, &w), 0x1245u);
    EXPECT_EQ(w, 7u);
    // Called with interrupts locked, they leave them locked.
    UINT32 old = fastIntLock();
    UINT32 locked = cpuMsrGet();
    fastAtomicAdd(1, &w);
    EXPECT_EQ(cpuMsrGet(), locked);
    fastIntUnlock(old);
}

// ---------------------------------------------------------------- fastLst

struct Elem {
    FastLstNode link;
    char id;
};

// The ids walking forward; checks that the backward links and last agree.
std::string contents(FastLst& l) {
    std::string s;
    FastLstNode* prev = nullptr;
    for (FastLstNode* n = l.first; n; n = n->next) {
        EXPECT_EQ(n->prev, prev) << "back link of " << reinterpret_cast<Elem*>(n)->id;
        s += reinterpret_cast<Elem*>(n)->id;
        prev = n;
    }
    EXPECT_EQ(l.last, prev);
    EXPECT_EQ(fastLstCount(&l), (int)s.size());
    return s;
}

TEST(FastLst, EdgeCases) {
    struct Case {
        const char* name;
        std::function<void(FastLst&, Elem*)> ops;
        const char* expect;
    };
    const Case cases[] = {
        {"get on empty", [](FastLst& l, Elem*) { EXPECT_EQ(fastLstGet(&l), nullptr); }, ""},
        {"get the only node",
         [](FastLst& l, Elem* e) {
             fastLstAdd(&l, &e[0]);
             EXPECT_EQ(fastLstGet(&l), &e[0]);
         },
         ""},
        {"add keeps order", [](FastLst& l, Elem* e) { for (int k = 0; k < 3; k++) fastLstAdd(&l, &e[k]); }, "abc"},
        {"addFirst on empty then add",
         [](FastLst& l, Elem* e) {
             fastLstAddFirst(&l, &e[1]);
             fastLstAdd(&l, &e[2]);
             fastLstAddFirst(&l, &e[0]);
         },
         "abc"},
        {"insert NULL on empty", [](FastLst& l, Elem* e) { fastlstInsert(&l, nullptr, &e[0]); }, "a"},
        {"insert behind the last",
         [](FastLst& l, Elem* e) {
             fastLstAdd(&l, &e[0]);
             fastlstInsert(&l, &e[0], &e[1]);
         },
         "ab"},
        {"insert in the middle",
         [](FastLst& l, Elem* e) {
             fastLstAdd(&l, &e[0]);
             fastLstAdd(&l, &e[2]);
             fastlstInsert(&l, &e[0], &e[1]);
         },
         "abc"},
        {"delete the only node",
         [](FastLst& l, Elem* e) {
             fastLstAdd(&l, &e[0]);
             fastLstDelete(&l, &e[0]);
         },
         ""},
        {"delete head, middle and tail",
         [](FastLst& l, Elem* e) {
             for (int k = 0; k < 5; k++) fastLstAdd(&l, &e[k]);
             fastLstDelete(&l, &e[0]);
             fastLstDelete(&l, &e[2]);
             fastLstDelete(&l, &e[4]);
         },
         "bd"},
        {"get then reuse the node",
         [](FastLst& l, Elem* e) {
             fastLstAdd(&l, &e[0]);
             fastLstAdd(&l, &e[1]);
             void* got = fastLstGet(&l);
             EXPECT_EQ(static_cast<FastLstNode*>(got)->next, &e[1].link) << "own links stay";
             fastLstAdd(&l, got);
         },
         "ba"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FastLst l = {nullptr, nullptr};
        Elem e[5];
        for (int k = 0; k < 5; k++) e[k] = Elem{{nullptr, nullptr}, (char)('a' + k)};
        c.ops(l, e);
        EXPECT_EQ(contents(l), c.expect);
        if (!*c.expect) {
            EXPECT_EQ(fastLstFirst(&l), nullptr);
        }
    }
}

// ---------------------------------------------------------------- CRCs

std::vector<UINT8> bytes(const std::string& s) { return std::vector<UINT8>(s.begin(), s.end()); }

std::vector<UINT8> pseudoRandom(size_t n) {
    std::vector<UINT8> v(n);
    UINT32 x = 12345;
    for (auto& b : v) {
        x = x * 1103515245u + 12345u;
        b = (UINT8)(x >> 16);
    }
    return v;
}

// Most significant bit first, one bit at a time: the reference for the
// table-driven CRC-32 update.
UINT32 bitwiseCrc32(UINT32 crc, const std::vector<UINT8>& data) {
    for (UINT8 b : data) {
        crc ^= (UINT32)b << 24;
        for (int k = 0; k < 8; k++) crc = (crc & 0x80000000u) ? (crc << 1) ^ 0x04C11DB7u : crc << 1;
    }
    return crc;
}

TEST(Crc, TablesHaveTheirFirstEntries) {
    EXPECT_EQ(ccitt_crctab[1], 0x04C11DB7u);
    EXPECT_EQ(crc16tab[1], 0x1021u);
    EXPECT_EQ(cr3tab[1], 0x77073096u);
    EXPECT_EQ(cr3tab[255], 0x2D02EF8Du);
}

TEST(Crc, Ccitt32MatchesTheBitwiseCrc) {
    const std::vector<std::vector<UINT8>> inputs = {bytes(""), bytes("a"), bytes("123456789"), pseudoRandom(1000)};
    for (const auto& in : inputs) {
        SCOPED_TRACE(in.size());
        EXPECT_EQ(ccitt32_updcrc(0, in.data(), (int)in.size()), bitwiseCrc32(0, in));
        EXPECT_EQ(ccitt32_updcrc(0xDEADBEEF, in.data(), (int)in.size()), bitwiseCrc32(0xDEADBEEF, in));
    }
    // The catalogued check value of this CRC with a final complement
    // (CRC-32/POSIX, no length bytes) is 0x765E7680.
    EXPECT_EQ(~ccitt32_updcrc(0, "123456789", 9), 0x765E7680u);
    // Chained segments give the CRC of the whole.
    auto all = pseudoRandom(300);
    UINT32 part = ccitt32_updcrc(0, all.data(), 100);
    EXPECT_EQ(ccitt32_updcrc(part, all.data() + 100, 200), ccitt32_updcrc(0, all.data(), 300));
}

TEST(Crc, PosixCrcFeedsTheLengthsSignificantBytes) {
    // Lengths below 16 MiB feed as many zero bytes as the length has
    // significant bytes.
    const struct {
        int len;
        int lengthBytes;
    } cases[] = {{0, 0}, {1, 1}, {9, 1}, {255, 1}, {256, 2}, {65535, 2}, {65536, 3}};
    auto data = pseudoRandom(65536);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.len);
        std::vector<UINT8> fed(data.begin(), data.begin() + c.len);
        fed.insert(fed.end(), (size_t)c.lengthBytes, 0);
        EXPECT_EQ(ccitt32_posix_crc(data.data(), c.len), ~bitwiseCrc32(0, fed));
    }
    EXPECT_EQ(ccitt32_posix_crc("", 0), 0xFFFFFFFFu);
}

TEST(Crc, Crc16IsXmodemOverTheAugmentedMessage) {
    // CRC-16/XMODEM of "123456789" is 0x31C3; this CRC form gives it after
    // the message is followed by two zero bytes.
    EXPECT_EQ(crc16Calc(0, "123456789\0\0", 11), 0x31C3);
    EXPECT_EQ(crc16Calc(0x12345, "x", 0), 0x2345);
    auto data = pseudoRandom(500);
    UINT32 crc = 0xFFFF;
    for (UINT8 b : data) crc = updcrc(b, crc);
    EXPECT_EQ(crc16Calc(0xFFFF, data.data(), (int)data.size()), crc);
}

TEST(Crc, Updc32MatchesZlibCrc32) {
    // Check values from zlib's crc32().
    const struct {
        const char* text;
        UINT32 zlib;
    } cases[] = {
        {"", 0x00000000u},
        {"a", 0xE8B7BE43u},
        {"123456789", 0xCBF43926u},
        {"The quick brown fox jumps over the lazy dog", 0x414FA339u},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        UINT32 crc = 0xFFFFFFFFu;
        for (const char* p = c.text; *p; p++) crc = UPDC32((UINT8)*p, crc);
        EXPECT_EQ(~crc, c.zlib);
    }
}

TEST(ByteSwap, SwapsAndCacheHooks) {
    EXPECT_EQ(htosl_a(0x12345678), 0x78563412u);
    EXPECT_EQ(htoss_a(0x12345678), 0x7856);
    EXPECT_EQ(setup_cache(), 0);
    EXPECT_EQ(dcache_status() | icache_status() | icache_blocks(), 0);
}

}  // namespace
