// The processor core's timers. The interval timer counts down at the timer
// clock from the value written to PIT; reaching zero sets TSR[PIS] (and
// reloads when TCR[ARE] is set), which interrupts while TCR[PIE] is set.
//
// The host cannot interrupt firmware code between two preemption points, so
// periods that elapse before the last one was acknowledged are counted and
// delivered one after another: the tick count keeps pace with real time.
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>
#include <time.h>

#include "hw/core_timers.h"
#include "hw/spr.h"
#include "pf/cpu.h"
#include "pf/kernel.h"

namespace {

constexpr unsigned MAX_BACKLOG = 60;  // one second of missed ticks at 60 Hz

struct CoreTimers {
    std::mutex m;
    std::condition_variable cv;     // wakes the timer thread
    std::condition_variable ackCv;  // wakes stepping host threads
    UINT32 freq = 200000000;
    UINT32 tcr = 0;
    UINT32 tsr = 0;
    UINT32 pitReload = 0;  // value last written to PIT
    bool pitRunning = false;
    unsigned pitBacklog = 0;  // elapsed periods not yet acknowledged
    bool stepped = false;
    double factor = 1.0;
    std::chrono::steady_clock::time_point nextDue;
    bool threadStarted = false;
    unsigned generation = 0;  // bumps when the timing changes
};

// Never destroyed: the timer thread waits on its condition variables until exit.
CoreTimers& T = *new CoreTimers;

void updateLinesLocked() {
    cpuIrqSet(CPU_IRQ_PIT, (T.tsr & TSR_PIS) && (T.tcr & TCR_PIE));
    cpuIrqSet(CPU_IRQ_FIT, (T.tsr & TSR_FIS) && (T.tcr & TCR_FIE));
}

std::chrono::nanoseconds pitPeriodLocked() {
    double s = (double)T.pitReload / (double)T.freq / (T.factor > 0 ? T.factor : 1.0);
    return std::chrono::nanoseconds((long long)(s * 1e9));
}

void pitExpireLocked() {
    if (T.pitBacklog < MAX_BACKLOG) T.pitBacklog++;
    T.tsr |= TSR_PIS;
    if (!(T.tcr & TCR_ARE)) T.pitRunning = false;
    updateLinesLocked();
}

void timerThread() {
    kernelHostThreadInit();
    std::unique_lock<std::mutex> lk(T.m);
    for (;;) {
        if (T.stepped || !T.pitRunning || T.pitReload == 0) {
            T.cv.wait(lk);
            continue;
        }
        unsigned gen = T.generation;
        if (T.cv.wait_until(lk, T.nextDue, [&] { return T.generation != gen; })) continue;
        auto period = pitPeriodLocked();
        auto now = std::chrono::steady_clock::now();
        pitExpireLocked();
        T.nextDue += period;
        if (T.nextDue + period * (long long)MAX_BACKLOG < now) T.nextDue = now + period;
    }
}

void ensureThreadLocked() {
    if (T.threadStarted) return;
    T.threadStarted = true;
    std::thread(timerThread).detach();
}

UINT32 sprRead(void*, int spr) {
    std::lock_guard<std::mutex> lk(T.m);
    switch (spr) {
        case SPR_TCR: return T.tcr;
        case SPR_TSR: return T.tsr;
        case SPR_PIT: {
            // Remaining count of the running period.
            if (!T.pitRunning || T.stepped) return T.pitRunning ? T.pitReload : 0;
            auto left = T.nextDue - std::chrono::steady_clock::now();
            double s = std::chrono::duration<double>(left).count() * T.factor;
            if (s < 0) s = 0;
            return (UINT32)(s * T.freq);
        }
    }
    return 0;
}

void sprWrite(void*, int spr, UINT32 v) {
    std::lock_guard<std::mutex> lk(T.m);
    switch (spr) {
        case SPR_TCR:  // TCR: timer control
            T.tcr = v;
            break;
        case SPR_TSR: {  // TSR: write 1 to clear
            if ((v & TSR_PIS) && (T.tsr & TSR_PIS)) {
                if (T.pitBacklog > 0) T.pitBacklog--;
                if (T.pitBacklog == 0) T.tsr &= ~TSR_PIS;
                T.ackCv.notify_all();
            }
            T.tsr &= ~(v & ~TSR_PIS);
            break;
        }
        case SPR_PIT:  // PIT: start a period of v timer clocks
            T.pitReload = v;
            T.pitRunning = v != 0;
            T.nextDue = std::chrono::steady_clock::now() + pitPeriodLocked();
            T.generation++;
            ensureThreadLocked();
            T.cv.notify_all();
            break;
    }
    updateLinesLocked();
}

struct Claim {
    Claim() {
        hwSprClaim(SPR_TCR, sprRead, sprWrite, nullptr);
        hwSprClaim(SPR_TSR, sprRead, sprWrite, nullptr);
        hwSprClaim(SPR_PIT, sprRead, sprWrite, nullptr);
    }
} claim;

}  // namespace

extern "C" {

void coreTimersSetFrequency(UINT32 hz) {
    std::lock_guard<std::mutex> lk(T.m);
    if (hz) T.freq = hz;
}

UINT32 coreTimersFrequency(void) { return T.freq; }

void coreTimersMode(int stepped, double factor) {
    std::lock_guard<std::mutex> lk(T.m);
    T.stepped = stepped != 0;
    T.factor = factor > 0 ? factor : 1.0;
    T.nextDue = std::chrono::steady_clock::now() + pitPeriodLocked();
    T.generation++;
    ensureThreadLocked();
    T.cv.notify_all();
}

int coreTimersStepped(void) { return T.stepped; }

void coreTimersStep(unsigned n) {
    for (unsigned i = 0; i < n; i++) {
        {
            std::lock_guard<std::mutex> lk(T.m);
            if (T.pitReload == 0) return;  // the clock was never started
            pitExpireLocked();
        }
        // The running context takes the tick here when it can; a host
        // thread outside the kernel waits until the processor has taken it.
        cpuPreemptPoint();
        std::unique_lock<std::mutex> lk(T.m);
        if (!(T.tsr & TSR_PIS)) continue;
        if (cpuHeld()) continue;  // masked here: taken at the unlock
        if (!T.ackCv.wait_for(lk, std::chrono::seconds(10), [] { return !(T.tsr & TSR_PIS); }))
            return;
    }
}

}  // extern "C"
