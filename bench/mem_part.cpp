// Memory partition allocation against the host's malloc and free, with the
// same sizes in the same order, measured in the same run.
//
//   bench_mem_part [operations] [live blocks]
//
// Each operation frees a random one of the live blocks (when it holds one)
// and allocates a block of a random size in its place: mostly small blocks,
// some of a few KiB, as the firmware's tables and buffers are. The partition
// runs from a task of the emulated kernel, as the firmware calls it.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "pf/kernel.h"
#include "pf/mem.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Plan {
    std::vector<unsigned> slot;  // which live block each operation replaces
    std::vector<unsigned> size;  // and the size it allocates
};

Plan makePlan(int ops, unsigned live) {
    std::mt19937 rng(12345);
    Plan p;
    p.slot.resize(ops);
    p.size.resize(ops);
    for (int k = 0; k < ops; k++) {
        p.slot[k] = rng() % live;
        unsigned r = rng() % 100;
        p.size[k] = r < 70 ? 16 + rng() % 240 : r < 95 ? 256 + rng() % 1792 : 2048 + rng() % 14336;
    }
    return p;
}

template <typename Alloc, typename Free>
double run(const Plan& plan, unsigned live, Alloc alloc, Free release) {
    std::vector<void*> blocks(live, nullptr);
    auto t0 = Clock::now();
    for (size_t k = 0; k < plan.slot.size(); k++) {
        void*& b = blocks[plan.slot[k]];
        if (b) release(b);
        b = alloc(plan.size[k]);
        if (!b) {
            fprintf(stderr, "allocation of %u bytes failed at operation %zu\n", plan.size[k], k);
            exit(1);
        }
        *static_cast<char*>(b) = 1;
    }
    auto t1 = Clock::now();
    for (void* b : blocks)
        if (b) release(b);
    return std::chrono::duration<double, std::nano>(t1 - t0).count() / (double)plan.slot.size();
}

}  // namespace

int main(int argc, char** argv) {
    int ops = argc > 1 ? atoi(argv[1]) : 1000000;
    unsigned live = argc > 2 ? (unsigned)atoi(argv[2]) : 2000;
    if (ops <= 0 || live == 0) {
        fprintf(stderr, "usage: %s [operations] [live blocks]\n", argv[0]);
        return 2;
    }
    Plan plan = makePlan(ops, live);
    kernelEnter("tBench", 100);

    const unsigned poolSize = 24u << 20;
    char* pool = static_cast<char*>(memPartAlloc(memSysPartId, poolSize));
    PART_ID part = pool ? memPartCreate(pool, poolSize) : nullptr;
    if (!part) {
        fprintf(stderr, "no partition of %u bytes\n", poolSize);
        return 1;
    }
    // Warm both up once, then measure.
    run(plan, live, [](unsigned n) { return malloc(n); }, [](void* b) { free(b); });
    double host = run(plan, live, [](unsigned n) { return malloc(n); }, [](void* b) { free(b); });
    static PART_ID benchPart;
    benchPart = part;
    run(plan, live, [](unsigned n) { return memPartAlloc(benchPart, n); },
        [](void* b) { memPartFree(benchPart, static_cast<char*>(b)); });
    double mine = run(plan, live, [](unsigned n) { return memPartAlloc(benchPart, n); },
                      [](void* b) { memPartFree(benchPart, static_cast<char*>(b)); });
    double heap = run(plan, live, [](unsigned n) { return pf_malloc(n); }, [](void* b) { pf_free(b); });
    MEM_PART_STATS st{};
    memPartInfoGet(part, &st);

    printf("%d operations, %u live blocks\n", ops, live);
    printf("host malloc/free          %8.1f ns per operation  (baseline)\n", host);
    printf("memPartAlloc/memPartFree  %8.1f ns per operation  ratio %.2f\n", mine, mine / host);
    printf("pf_malloc/pf_free         %8.1f ns per operation  ratio %.2f\n", heap, heap / host);
    printf("partition afterwards: %lu free blocks, largest %lu bytes\n", st.numBlocksFree, st.maxBlockSizeFree);
    kernelLeave();
    return 0;
}
