// Large-buffer pools against the host's malloc and free, with the same sizes
// in the same order, measured in the same run.
//
//   bench_core_lbuf [operations]
//
// Each operation returns the buffer held in a random slot (when it holds one)
// and takes one of a random size in its place. Slots are tied to pools (four
// for 4 KiB buffers, two for 32 KiB, one each for 256 KiB and 2 MiB, which
// stays within the pools built without a memory board), so a get never
// waits. The pools run from a task of the emulated kernel, as the firmware
// calls them; the interrupt-level form runs under the interrupt lock.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

#include "core/lbuf.h"
#include "pf/intr.h"
#include "pf/kernel.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kSlots = 8;
// Size range of the buffers each slot holds.
constexpr int kLow[kSlots] = {1, 1, 1, 1, 4097, 4097, 32769, 262145};
constexpr int kHigh[kSlots] = {4096, 4096, 4096, 4096, 32768, 32768, 262144, 0x200000};

struct Plan {
    std::vector<int> slot;
    std::vector<int> size;
};

Plan makePlan(int ops) {
    std::mt19937 rng(4711);
    Plan p;
    p.slot.resize(ops);
    p.size.resize(ops);
    for (int k = 0; k < ops; k++) {
        int s = static_cast<int>(rng() % kSlots);
        p.slot[k] = s;
        p.size[k] = kLow[s] + static_cast<int>(rng() % static_cast<unsigned>(kHigh[s] - kLow[s] + 1));
    }
    return p;
}

template <typename Get, typename Put>
double run(const Plan& plan, Get get, Put put) {
    void* held[kSlots] = {};
    int heldSize[kSlots] = {};
    auto t0 = Clock::now();
    for (size_t k = 0; k < plan.slot.size(); k++) {
        int s = plan.slot[k];
        if (held[s]) put(held[s], heldSize[s]);
        held[s] = get(plan.size[k]);
        heldSize[s] = plan.size[k];
        if (!held[s]) {
            fprintf(stderr, "no buffer of %d bytes at operation %zu\n", plan.size[k], k);
            exit(1);
        }
        *static_cast<volatile char*>(held[s]) = 1;
    }
    auto t1 = Clock::now();
    for (int s = 0; s < kSlots; s++)
        if (held[s]) put(held[s], heldSize[s]);
    return std::chrono::duration<double, std::nano>(t1 - t0).count() / static_cast<double>(plan.slot.size());
}

}  // namespace

int main(int argc, char** argv) {
    int ops = argc > 1 ? atoi(argv[1]) : 1000000;
    if (ops <= 0) {
        fprintf(stderr, "usage: %s [operations]\n", argv[0]);
        return 2;
    }
    Plan plan = makePlan(ops);
    kernelEnter("tBench", 100);
    if (lbufPoolInit(0) != 0) {
        fprintf(stderr, "no pools\n");
        return 1;
    }
    auto hostGet = [](int n) { return malloc(static_cast<size_t>(n)); };
    auto hostPut = [](void* b, int) { free(b); };
    auto poolGet = [](int n) { return lbufPoolGet(n); };
    auto poolPut = [](void* b, int n) { lbufPoolFree(b, n); };
    auto fastGet = [](int n) { return lbufPoolGetFast(n); };

    // Warm each up once, then measure.
    run(plan, hostGet, hostPut);
    double host = run(plan, hostGet, hostPut);
    run(plan, poolGet, poolPut);
    double pool = run(plan, poolGet, poolPut);
    int key = intLock();
    double fast = run(plan, fastGet, poolPut);
    intUnlock(key);

    printf("%d operations over %d slots (4 KiB to 2 MiB)\n", ops, kSlots);
    printf("host malloc/free               %8.1f ns per operation  (baseline)\n", host);
    printf("lbufPoolGet/lbufPoolFree       %8.1f ns per operation  ratio %.2f\n", pool, pool / host);
    printf("lbufPoolGetFast/lbufPoolFree   %8.1f ns per operation  ratio %.2f\n", fast, fast / host);
    kernelLeave();
    return 0;
}
