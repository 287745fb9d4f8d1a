// Large-buffer pools: counts and layout by board size and banks, the size
// boundaries of the pool choice, frees that go back by address, double and
// foreign frees, the over-free panic raised from interrupt level, waiting
// tasks before queued requests, the timed get, abort and the display.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "amem/fakes.h"
#include "core/amem.h"
#include "core/lbuf.h"
#include "pf/cpu.h"
#include "pf/intr.h"
#include "support/capture.h"
#include "support/ktest.h"

namespace {

using ktest::captured;

constexpr UINT32 kMiB = 1u << 20;
constexpr INT32 kSize[4] = {0x200000, 0x40000, 0x8000, 0x1000};

// The pool a buffer address belongs to, by looking at every ring slot ever
// filled (the ring holds every buffer right after start-up).
int poolOf(void* buf) {
    UINT32 a = static_cast<UINT32>(reinterpret_cast<uintptr_t>(buf));
    for (int p = 0; p < LBUF_POOLS; p++)
        for (int i = 0; i < lbufPool[p].count; i++)
            if (lbufPool[p].ring[i] == a) return p;
    return -1;
}

// Pools without a board: 2, 28, 32 and 800 buffers in processor memory.
void buildWithoutBoard() { ASSERT_EQ(lbufPoolInit(0), 0); }

std::vector<void*> takeAll(int pool) {
    std::vector<void*> v;
    while (void* b = lbufPoolGetFast(kSize[pool])) v.push_back(b);
    return v;
}

struct Req {
    SNO sno{};
    std::vector<void*>* got;
};
std::vector<SNO*> served;
std::vector<void*> servedBuf;
void onBuffer(SNO* s, void* buf) {
    served.push_back(s);
    servedBuf.push_back(buf);
}

}  // namespace

// ---- counts and layout

struct LayoutCase {
    const char* name;
    int megs;  // 0: no board
    int banks;
    int presetD;
    int count[4];  // expected
    bool split;
};

void PrintTo(const LayoutCase& c, std::ostream* os) { *os << c.name; }

class LbufLayout : public testing::TestWithParam<LayoutCase> {};

TEST_P(LbufLayout, PoolsFillTheirRegion) {
    ktest::AsTask self(100);
    const LayoutCase& c = GetParam();
    UINT32 regionBase = 0, regionSize = 0;
    if (c.megs) {
        // The large-buffer region of a board; the pools never touch their
        // buffers, so no memory stands behind these addresses.
        amemInstalled = -1;
        fake::board.present = true;
        fake::board.banks = c.banks;
        lbufPart.base = regionBase = 0x40000000u;
        lbufPart.size = regionSize = static_cast<UINT32>(c.megs) * kMiB / 4 * 3;
    }
    bufNumLargeBufsD = c.presetD;
    ASSERT_EQ(lbufPoolInit(c.megs), 0);
    if (!c.megs) {
        regionBase = lbufPool[0].base;
        for (int p = 0; p < 4; p++) regionSize += static_cast<UINT32>(c.count[p]) * static_cast<UINT32>(kSize[p]);
        EXPECT_EQ(regionBase & AMEM_PROC_MEM_MASK, AMEM_PCI_ALIAS);  // reachable by the controllers
    }
    for (int p = 0; p < 4; p++) {
        EXPECT_EQ(lbufPool[p].count, c.count[p]) << c.name << " pool " << p;
        EXPECT_EQ(lbufPool[p].free, c.count[p]);
        EXPECT_EQ(lbufPool[p].size, kSize[p]);
    }
    const int* vars[4] = {&bufNumLargeBufsA, &bufNumLargeBufsB, &bufNumLargeBufsC, &bufNumLargeBufsD};
    for (int p = 0; p < 3; p++) EXPECT_EQ(*vars[p], c.count[p]) << "default written back";
    EXPECT_EQ(bufNumLargeBufsD, c.presetD ? c.presetD : c.count[3]);

    // Every buffer inside the region, none overlapping; with two banks each
    // pool has half its buffers in each half.
    std::vector<std::pair<UINT32, UINT32>> spans;
    for (int p = 0; p < 4; p++) {
        const LbufPool& pl = lbufPool[p];
        for (int i = 0; i < pl.count; i++) {
            spans.push_back({pl.ring[i], pl.ring[i] + static_cast<UINT32>(pl.size)});
            bool upper = pl.ring[i] >= regionBase + regionSize / 2;
            if (c.split) {
                EXPECT_EQ(upper, i >= pl.count / 2) << c.name << " pool " << p << " index " << i;
            }
        }
    }
    std::sort(spans.begin(), spans.end());
    for (size_t i = 0; i < spans.size(); i++) {
        EXPECT_GE(spans[i].first, regionBase);
        EXPECT_LE(spans[i].second, regionBase + regionSize) << c.name;
        if (i) {
            EXPECT_LE(spans[i - 1].second, spans[i].first) << c.name << " overlap at " << i;
        }
    }
    EXPECT_EQ(lbufPool[0].base, regionBase);
}

INSTANTIATE_TEST_SUITE_P(
    Boards, LbufLayout,
    testing::Values(LayoutCase{"none", 0, 0, 0, {2, 28, 32, 800}, false},
                    LayoutCase{"128 MiB", 128, 1, 0, {20, 160, 256, 2048}, false},
                    LayoutCase{"256 MiB two banks", 256, 2, 0, {44, 320, 512, 2048}, true},
                    LayoutCase{"128 MiB two banks", 128, 2, 0, {20, 160, 256, 2048}, true},
                    LayoutCase{"256 MiB one bank", 256, 1, 0, {44, 320, 512, 2048}, false},
                    LayoutCase{"512 MiB", 512, 1, 0, {8, 112, 256, 2688}, false},
                    LayoutCase{"64 MiB: other counts scaled into 48 MiB", 64, 1, 0, {6, 86, 196, 2064}, false},
                    LayoutCase{"preset D above the ring", 0, 0, 3000, {2, 28, 32, 2700}, false},
                    LayoutCase{"preset D on 512 MiB", 512, 1, 3000, {8, 112, 256, 2700}, false}),
    [](const testing::TestParamInfo<LayoutCase>& i) { return "Case" + std::to_string(i.index); });

// ---- gets and frees

TEST(Lbuf, SizeBoundaries) {
    ktest::AsTask self(100);
    buildWithoutBoard();
    struct {
        int size;
        int pool;  // -1: none
    } cases[] = {{0, 3}, {1, 3}, {4096, 3}, {4097, 2}, {32768, 2}, {32769, 1}, {262144, 1}, {262145, 0},
                 {0x200000, 0}, {0x200001, -1}, {0x7FFFFFFF, -1}};
    for (const auto& c : cases) {
        for (void* (*get)(int) : {lbufPoolGet, lbufPoolGetFast}) {
            void* b = get(c.size);
            EXPECT_EQ(poolOf(b), c.pool) << c.size;
            if (b) lbufPoolFree(b, c.size);
        }
        void* b = lbufPoolGetTimeout(c.size, 1);
        EXPECT_EQ(poolOf(b), c.pool) << c.size;
        if (b) lbufPoolFree(b, c.size);
    }
    served.clear();
    SNO req{};
    req.continuation = onBuffer;
    int key = intLock();
    sctLbufGet(&req, 0x200001);  // fits no pool: never completed
    intUnlock(key);
    EXPECT_TRUE(served.empty());
    for (int p = 0; p < 4; p++) EXPECT_EQ(lbufPool[p].free, lbufPool[p].count);
}

TEST(Lbuf, FreeGoesBackByAddress) {
    ktest::AsTask self(100);
    buildWithoutBoard();
    void* d = lbufPoolGet(100);
    void* c = lbufPoolGet(5000);
    ASSERT_EQ(poolOf(d), 3);
    ASSERT_EQ(lbufPool[3].free, 799);
    lbufPoolFree(d, 0x200000);   // a size that names pool A
    lbufPoolFree(c, 0x300000);   // a size that names no pool
    EXPECT_EQ(lbufPool[3].free, 800);
    EXPECT_EQ(lbufPool[2].free, 32);
    EXPECT_EQ(lbufPool[0].free, 2);
    EXPECT_TRUE(fake::panics.empty());
    // Named by its processor address, a buffer still finds its pool.
    void* b = lbufPoolGet(4096);
    lbufPoolFree(amemFromPci(b), 4096);
    EXPECT_EQ(lbufPool[3].free, 800);
    EXPECT_EQ(lbufPool[3].ring[(lbufPool[3].put + 799) % 800], reinterpret_cast<uintptr_t>(b));
}

TEST(Lbuf, DoubleAndForeignFreesAreRefused) {
    ktest::AsTask self(100);
    buildWithoutBoard();
    void* b = lbufPoolGet(256 * 1024);
    lbufPoolFree(b, 256 * 1024);
    const LbufPool before = lbufPool[1];
    // Freeing one buffer more than pool B holds.
    lbufPoolFree(b, 256 * 1024);
    ASSERT_EQ(fake::panics.size(), 1u);
    EXPECT_EQ(fake::panics[0], "LBUF 262144 Pool overfreed");
    EXPECT_EQ(lbufPool[1].free, before.free);
    EXPECT_EQ(lbufPool[1].put, before.put);

    // A double free while other buffers are out: refused the same way; the
    // ring never holds a buffer twice.
    void* x = lbufPoolGet(4096);
    void* y = lbufPoolGet(4096);
    lbufPoolFree(x, 4096);
    lbufPoolFree(x, 4096);
    ASSERT_EQ(fake::panics.size(), 2u);
    EXPECT_EQ(fake::panics[1], "LBUF 4096 Pool overfreed");
    EXPECT_EQ(lbufPool[3].free, 799);
    int seen = 0;
    for (int i = 0, k = lbufPool[3].get; i < lbufPool[3].free; i++, k = (k + 1) % 800)
        if (lbufPool[3].ring[k] == reinterpret_cast<uintptr_t>(x)) seen++;
    EXPECT_EQ(seen, 1);
    lbufPoolFree(y, 4096);

    // Pointers that are no pool buffer: reported, refused, no panic.
    char* inside = static_cast<char*>(lbufPoolGet(4096));
    void* heap = amemalloc(64, AMEM_SYSTEM);
    for (void* p : {static_cast<void*>(inside + 16), heap}) lbufPoolFree(p, 4096);
    lbufPoolFree(nullptr, 4096);  // nothing to free
    EXPECT_EQ(fake::panics.size(), 2u);
    ASSERT_EQ(fake::logs.size(), 2u);
    char want[80];
    snprintf(want, sizeof want, "LBUF %p: not a pool buffer, size 4096", static_cast<void*>(inside + 16));
    EXPECT_EQ(fake::logs[0], want);
    EXPECT_EQ(lbufPool[3].free, 799);
}

namespace {
void* isrBuf;
void doubleFreeIsr(int, void*) {
    cpuIrqSet(CPU_IRQ_EXT, 0);
    lbufPoolFree(isrBuf, 4096);
    lbufPoolFree(isrBuf, 4096);
}
}  // namespace

TEST(Lbuf, OverfreeAtInterruptLevelPanicsFromATask) {
    ktest::AsTask self(100);
    buildWithoutBoard();
    isrBuf = lbufPoolGet(4096);
    cpuVecHandlerSet(_EXC_OFF_INTR, doubleFreeIsr);
    cpuIrqSet(CPU_IRQ_EXT, 1);
    taskDelay(0);
    ktest::settle();
    ASSERT_EQ(fake::panics.size(), 1u);
    EXPECT_EQ(fake::panics[0], "LBUF 4096 Pool overfreed");
    EXPECT_FALSE(fake::panicAtIntLevel[0]);
    EXPECT_EQ(lbufPool[3].free, 800);
}

TEST(Lbuf, WaitingTasksComeBeforeQueuedRequests) {
    ktest::AsTask self(100);
    buildWithoutBoard();
    std::vector<void*> all = takeAll(1);
    ASSERT_EQ(all.size(), 28u);
    void* got[2] = {nullptr, nullptr};
    for (int t = 0; t < 2; t++)
        ktest::spawn("tWait", 120, [&got, t] { got[t] = lbufPoolGet(200000); });
    ktest::settle();
    EXPECT_EQ(lbufPool[1].waiters, 2);
    served.clear();
    servedBuf.clear();
    SNO req{};
    req.continuation = onBuffer;
    int key = intLock();
    sctLbufGet(&req, 256 * 1024);
    intUnlock(key);
    EXPECT_EQ(lbufPool[1].queued, 1);
    EXPECT_TRUE(served.empty());

    lbufPoolFree(all[0], 256 * 1024);
    EXPECT_EQ(lbufPool[1].gives, 1);  // one give for one buffer
    EXPECT_TRUE(served.empty());
    ktest::settle();
    EXPECT_EQ(got[0], all[0]);
    EXPECT_EQ(got[1], nullptr);
    lbufPoolFree(all[1], 256 * 1024);
    ktest::settle();
    EXPECT_EQ(got[1], all[1]);
    EXPECT_TRUE(served.empty());
    EXPECT_EQ(lbufPool[1].waiters, 0);
    EXPECT_EQ(lbufPool[1].gives, 0);
    // No task waits now: the next buffer completes the request.
    lbufPoolFree(all[2], 256 * 1024);
    ASSERT_EQ(served.size(), 1u);
    EXPECT_EQ(served[0], &req);
    EXPECT_EQ(servedBuf[0], all[2]);
    EXPECT_EQ(lbufPool[1].queued, 0);
    // With a free buffer and nobody waiting, a request completes at once.
    lbufPoolFree(all[3], 256 * 1024);
    key = intLock();
    sctLbufGet(&req, 256 * 1024);
    intUnlock(key);
    EXPECT_EQ(servedBuf.back(), all[3]);
}

TEST(Lbuf, GetWaitsWithoutLimit) {
    ktest::AsTask self(100);
    buildWithoutBoard();
    std::vector<void*> all = takeAll(0);
    void* got = nullptr;
    ktest::spawn("tWait", 50, [&] { got = lbufPoolGet(0x200000); });
    ktest::step(4000);  // past two 1800-tick waits
    EXPECT_EQ(got, nullptr);
    EXPECT_EQ(lbufPool[0].waiters, 1);
    EXPECT_EQ(lbufPoolGetFast(0x200000), nullptr);
    lbufPoolFree(all[1], 0x200000);
    EXPECT_EQ(got, all[1]);
}

TEST(Lbuf, TimedGet) {
    ktest::AsTask self(100);
    buildWithoutBoard();
    std::vector<void*> all = takeAll(0);
    // Negative tries: nothing at once, interrupts unlocked.
    EXPECT_EQ(lbufPoolGetTimeout(0x200000, -1), nullptr);
    EXPECT_NE(cpuMsrGet() & MSR_EE, 0u);
    // Tries 0 means 20 waits of 60 ticks.
    bool done = false;
    void* got = reinterpret_cast<void*>(1);
    ktest::spawn("tWait", 50, [&] {
        got = lbufPoolGetTimeout(0x200000, 0);
        done = true;
    });
    ktest::step(20 * 60 - 1);
    EXPECT_FALSE(done);
    ktest::step(1);
    EXPECT_TRUE(done);
    EXPECT_EQ(got, nullptr);
    EXPECT_EQ(lbufPool[0].waiters, 0);
    // A buffer that comes back during the wait is taken.
    got = nullptr;
    ktest::spawn("tWait2", 50, [&] { got = lbufPoolGetTimeout(0x200000, 3); });
    ktest::step(70);
    lbufPoolFree(all[0], 0x200000);
    ktest::settle();
    EXPECT_EQ(got, all[0]);
}

TEST(Lbuf, AbortWithdrawsQueuedRequests) {
    ktest::AsTask self(100);
    buildWithoutBoard();
    std::vector<void*> all = takeAll(1);
    ITL itl1{}, itl2{};
    SNO r[3]{};
    const struct {
        ITL* owner;
        UINT32 tag;
    } who[3] = {{&itl1, 1}, {&itl1, 2}, {&itl2, 1}};
    served.clear();
    servedBuf.clear();
    int key = intLock();
    for (int i = 0; i < 3; i++) {
        r[i].itl = who[i].owner;
        r[i].tag = who[i].tag;
        r[i].continuation = onBuffer;
        sctLbufGet(&r[i], 100000);
    }
    lbufAbort(&itl1, 2, 1);  // no such mode: nothing
    EXPECT_TRUE(served.empty());
    lbufAbort(&itl1, 0, 1);  // only the one with that tag
    intUnlock(key);
    ASSERT_EQ(served.size(), 1u);
    EXPECT_EQ(served[0], &r[0]);
    EXPECT_EQ(servedBuf[0], nullptr);
    EXPECT_NE(r[0].flags & SNO_FLAG_ABORT, 0u);
    EXPECT_EQ(r[1].flags & SNO_FLAG_ABORT, 0u);
    EXPECT_EQ(lbufPool[1].queued, 2);
    key = intLock();
    lbufAbort(&itl1, 1, 0);  // every request of the owner
    intUnlock(key);
    ASSERT_EQ(served.size(), 2u);
    EXPECT_EQ(served[1], &r[1]);
    EXPECT_EQ(lbufPool[1].queued, 1);
    // The other owner's request is still there and gets the next buffer.
    lbufPoolFree(all[5], 256 * 1024);
    ASSERT_EQ(served.size(), 3u);
    EXPECT_EQ(served[2], &r[2]);
    EXPECT_EQ(servedBuf[2], all[5]);
}

TEST(Lbuf, Display) {
    ktest::AsTask self(100);
    buildWithoutBoard();
    void* b = lbufPoolGet(4096);
    std::string out = captured([] { EXPECT_EQ(amemShow(0), 0); });
    char line[128];
    snprintf(line, sizeof line, "    4096 bytes: Free 799 of 800 - Wait   0.  0, Sig   0 N   1 L   0 list %p \n",
             static_cast<void*>(&lbufPool[3].requests));
    EXPECT_EQ(out.rfind("LBuffer Pools:\n", 0), 0u);
    EXPECT_NE(out.find(line), std::string::npos) << out;
    EXPECT_NE(out.find(" 2097152 bytes: Free   2 of   2 - "), std::string::npos);
    EXPECT_EQ(out.substr(out.size() - 12), "No DDF Card\n");
    lbufPoolFree(b, 4096);
    EXPECT_EQ(lbufPoolInit(0), -1);  // built once
}

TEST(Lbuf, DebugLayoutLines) {
    ktest::AsTask self(100);
    amemInstalled = -1;
    fake::board.present = true;
    fake::board.banks = 2;
    lbufPart.base = 0x40000000u;
    lbufPart.size = 192 * kMiB;
    amemDebug = 1;
    std::string out = captured([] { lbufPoolInit(256); });
    EXPECT_NE(out.find("lbufPoolInit: Using 88 Meg(s) for LargeBufsA (44)\n"), std::string::npos) << out;
    EXPECT_NE(out.find("lbufPoolInit: Using 8 Meg(s) for LargeBufsD (2048)\n"), std::string::npos);
    EXPECT_NE(out.find("lbufPoolInit: pool 0 halfway 22 index 22 Resetting ptr base from 0x42c00000 to 0x46000000\n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("lbufPoolInit: The last buffer pointer for pool 3 index 2047 is at 0x4bfff000\n"),
              std::string::npos)
        << out;
}
