// Task switch and interrupt dispatch latency of the emulated kernel, against
// a plain hand-off between two host threads measured in the same run on the
// host core the kernel runs its contexts on (the unpinned figure is shown
// beside it). Each figure is the best of several passes, the passes of the
// baseline and of the kernel interleaved. Aims: a task switch at most 0.05
// times the hand-off (a register swap on the processor's thread), the
// interrupt-to-task round trip, which crosses host threads twice, no worse
// than a host round trip.
//
//   bench_kernel_switch [rounds] [--pin]
//
// --pin keeps every thread of the process on host core 0.
#include <sched.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include "bench/support/handOff.h"
#include "bench/support/taskSwitch.h"
#include "pf/cpu.h"
#include "pf/kernel.h"
#include "pf/sem.h"
#include "pf/task.h"

namespace {

using Clock = std::chrono::steady_clock;

using Flag = HandOffFlag;

// Two host threads passing a token back and forth: ns per hand-off. The
// threads run where the caller may run, or anywhere when unpinned.
double hostHandOff(int rounds, bool unpinned = false) {
    Flag a, b;
    std::thread peer([&] {
        if (unpinned) kernelHostThreadInit();
        for (int k = 0; k < rounds; k++) {
            a.wait();
            b.post();
        }
    });
    auto t0 = Clock::now();
    for (int k = 0; k < rounds; k++) {
        a.post();
        b.wait();
    }
    auto t1 = Clock::now();
    peer.join();
    return std::chrono::duration<double, std::nano>(t1 - t0).count() / (2.0 * rounds);
}

int benchRounds;

SEM_ID irqSem;
Flag hostDone;

void extHandler(int, void*) {
    cpuIrqSet(CPU_IRQ_EXT, 0);
    semGive(irqSem);
}

int irqTask() {
    for (int k = 0; k < benchRounds; k++) {
        semTake(irqSem, WAIT_FOREVER);
        hostDone.post();
    }
    return 0;
}

// A model thread raises an interrupt while the processor idles; the handler
// wakes a task, which answers the model: ns per round trip.
double irqRoundTrip(int rounds) {
    benchRounds = rounds;
    irqSem = semBCreate(SEM_Q_FIFO, SEM_EMPTY);
    cpuVecHandlerSet(_EXC_OFF_INTR, extHandler);
    taskSpawn("tIrq", 50, 0, 8192, PF_FUNC(irqTask));
    double total = 0;
    int ended = eventfd(0, EFD_CLOEXEC);
    std::thread model([&] {
        auto t0 = Clock::now();
        for (int k = 0; k < rounds; k++) {
            cpuIrqSet(CPU_IRQ_EXT, 1);
            hostDone.wait();
        }
        total = std::chrono::duration<double, std::nano>(Clock::now() - t0).count();
        uint64_t one = 1;
        ssize_t w = write(ended, &one, sizeof one);
        (void)w;
    });
    // The processor idles meanwhile: the wait is the reactor's.
    pollfd p = {ended, POLLIN, 0};
    kernelHostBlockBegin();
    while (kernelHostPoll(&p, 1, -1) == 0) {
    }
    kernelHostBlockEnd();
    model.join();
    close(ended);
    return total / rounds;
}

// Baseline for the round trip: a host thread waking another, which answers.
double hostRoundTrip(int rounds) { return 2.0 * hostHandOff(rounds); }

double unpinnedHandOff(int rounds) {
    double r = 0;
    std::thread t([&] {
        kernelHostThreadInit();
        r = hostHandOff(rounds, true);
    });
    t.join();
    return r;
}

double best(double a, double b) { return a < b ? a : b; }

}  // namespace

int main(int argc, char** argv) {
    int rounds = 20000;
    bool pin = false;
    for (int k = 1; k < argc; k++) {
        if (!strcmp(argv[k], "--pin"))
            pin = true;
        else
            rounds = atoi(argv[k]);
    }
    if (pin) {
        cpu_set_t set;
        CPU_ZERO(&set);
        CPU_SET(0, &set);
        sched_setaffinity(0, sizeof set, &set);
    }
    // The kernel first: it picks its core and pins this thread there, so
    // the host threads of the baselines run on that core too. The passes
    // run in a task of their own, on the processor, as firmware tasks do.
    kernelEnter("tMain", 100);
    constexpr int PASSES = 7;
    static double base = 1e30, baseTrip = 1e30, sw = 1e30, irq = 1e30, loose = 1e30;
    static int benchRoundsAll;
    static Flag passesDone;
    benchRoundsAll = rounds;
    taskSpawn("tBench", 100, 0, 16384, PF_FUNC(+[] {
                  int n = benchRoundsAll;
                  for (int p = 0; p < PASSES; p++) {
                      base = best(base, hostHandOff(n));
                      sw = best(sw, benchTaskSwitch(n));
                      baseTrip = best(baseTrip, hostRoundTrip(n));
                      irq = best(irq, irqRoundTrip(n));
                  }
                  loose = unpinnedHandOff(n);
                  passesDone.post();
                  return 0;
              }));
    kernelHostBlockBegin();
    passesDone.wait();
    kernelHostBlockEnd();
    kernelLeave();
    int core = kernelCpuCore();
    if (pin)
        printf("threads on host core 0, %d rounds, best of %d\n", rounds, PASSES);
    else if (core >= 0)
        printf("threads on host core %d (the kernel's), %d rounds, best of %d\n", core, rounds, PASSES);
    else
        printf("threads unpinned (the kernel pins none), %d rounds, best of %d\n", rounds, PASSES);
    printf("host thread hand-off       %7.0f ns (baseline)\n", base);
    printf("  unpinned, for reference  %7.0f ns\n", loose);
    printf("task switch                %7.0f ns  ratio %.2f\n", sw, sw / base);
    printf("host round trip            %7.0f ns (baseline)\n", baseTrip);
    printf("interrupt to task and back %7.0f ns  ratio %.2f\n", irq, irq / baseTrip);
    fflush(stdout);
    _exit(0);
}
