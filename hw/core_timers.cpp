// The processor core's timers. The interval timer counts down at the timer
// clock from the value written to PIT; reaching zero sets TSR[PIS] (and
// reloads when TCR[ARE] is set), which interrupts while TCR[PIE] is set.
// The fixed interval timer sets TSR[FIS] every period that TCR[FP] selects
// and interrupts while TCR[FIE] is set. The watchdog runs once TCR arms it
// (WIE or a reset control in WRC): a period that ends with TSR[ENW] clear
// sets ENW and WIS and interrupts (critical input, while WIE is set); a
// period that ends with ENW still set, not fed, resets the board as WRC says.
// Writing 1s to TSR[ENW|WIS] feeds it.
//
// The host cannot interrupt firmware code between two preemption points, so
// periods that elapse before the last one was acknowledged are counted and
// delivered one after another: the tick count keeps pace with real time.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>
#include <time.h>

#include "hw/core_regs.h"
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
    UINT64 pitPeriods = 0;    // periods elapsed since start
    bool stepped = false;
    double factor = 1.0;
    std::chrono::steady_clock::time_point nextDue;
    std::chrono::steady_clock::time_point fitDue;
    std::chrono::steady_clock::time_point wdtDue;
    bool fitRunning = false;
    bool wdtRunning = false;
    bool threadStarted = false;
    unsigned generation = 0;  // bumps when the timing changes
};

// Never destroyed: the timer thread waits on its condition variables until exit.
CoreTimers& T = *new CoreTimers;

void updateLinesLocked() {
    cpuIrqSet(CPU_IRQ_PIT, (T.tsr & TSR_PIS) && (T.tcr & TCR_PIE));
    cpuIrqSet(CPU_IRQ_FIT, (T.tsr & TSR_FIS) && (T.tcr & TCR_FIE));
    cpuIrqSet(CPU_IRQ_WDT, (T.tsr & TSR_WIS) && (T.tcr & TCR_WIE));
}

std::chrono::nanoseconds fitPeriodLocked() {
    unsigned fp = (T.tcr & TCR_FP_MASK) >> 24;
    double s = (double)(1u << (9 + 4 * fp)) / (double)T.freq / T.factor;
    auto ns = std::chrono::nanoseconds((long long)(s * 1e9));
    return std::max(ns, std::chrono::nanoseconds(HW_FIT_MIN_PERIOD_US * 1000LL));
}

std::chrono::nanoseconds wdtPeriodLocked() {
    return std::chrono::nanoseconds((long long)(HW_WDT_PERIOD_MS * 1e6 / T.factor));
}

bool wdtArmedLocked() { return (T.tcr & (TCR_WIE | TCR_WRC_MASK)) != 0; }

void fitExpireLocked() {
    T.tsr |= TSR_FIS;
    updateLinesLocked();
}

// Returns the reset kind when this period ends in a board reset, else 0.
// A period that ends unfed (TSR[ENW] still set from the last one) resets;
// acknowledging the interrupt (TSR[WIS]) alone does not feed.
int wdtExpireLocked() {
    if (T.tsr & TSR_ENW) {
        int wrc = (int)((T.tcr & TCR_WRC_MASK) >> 28);
        if (wrc) {
            T.tsr = (T.tsr & ~TSR_WRS_MASK) | ((UINT32)wrc << 28);
            return wrc;
        }
    }
    T.tsr |= TSR_ENW | TSR_WIS;
    updateLinesLocked();
    return 0;
}

// Starts or stops the fixed interval and watchdog timers after a TCR change.
void rearmLocked() {
    auto now = std::chrono::steady_clock::now();
    bool fit = (T.tcr & TCR_FIE) != 0;
    if (fit && !T.fitRunning) T.fitDue = now + fitPeriodLocked();
    T.fitRunning = fit;
    bool wdt = wdtArmedLocked();
    if (wdt && !T.wdtRunning) T.wdtDue = now + wdtPeriodLocked();
    T.wdtRunning = wdt;
    T.generation++;
}

std::chrono::nanoseconds pitPeriodLocked() {
    double s = (double)T.pitReload / (double)T.freq / T.factor;
    return std::chrono::nanoseconds((long long)(s * 1e9));
}

void pitExpireLocked() {
    T.pitPeriods++;
    if (T.pitBacklog < MAX_BACKLOG) T.pitBacklog++;
    T.tsr |= TSR_PIS;
    if (!(T.tcr & TCR_ARE)) T.pitRunning = false;
    updateLinesLocked();
}

void timerThread() {
    kernelHostThreadInit();
    std::unique_lock<std::mutex> lk(T.m);
    for (;;) {
        bool pit = !T.stepped && T.pitRunning && T.pitReload != 0;
        bool fit = !T.stepped && T.fitRunning;
        bool wdt = !T.stepped && T.wdtRunning;
        if (!pit && !fit && !wdt) {
            T.cv.wait(lk);
            continue;
        }
        auto due = std::chrono::steady_clock::time_point::max();
        if (pit) due = std::min(due, T.nextDue);
        if (fit) due = std::min(due, T.fitDue);
        if (wdt) due = std::min(due, T.wdtDue);
        unsigned gen = T.generation;
        if (T.cv.wait_until(lk, due, [&] { return T.generation != gen; })) continue;
        auto now = std::chrono::steady_clock::now();
        if (pit && now >= T.nextDue) {
            auto period = pitPeriodLocked();
            pitExpireLocked();
            T.nextDue += period;
            if (T.nextDue + period * (long long)MAX_BACKLOG < now) T.nextDue = now + period;
        }
        if (fit && now >= T.fitDue) {
            fitExpireLocked();
            T.fitDue = now + fitPeriodLocked();
        }
        if (wdt && now >= T.wdtDue) {
            T.wdtDue = now + wdtPeriodLocked();
            int reset = wdtExpireLocked();
            if (reset) {
                lk.unlock();
                hwBoardReset(reset);
                lk.lock();
            }
        }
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
        case SPR_TCR:  // TCR: timer control; WRC can only be set (a reset clears it)
            T.tcr = (v & ~TCR_WRC_MASK) | ((T.tcr | v) & TCR_WRC_MASK);
            rearmLocked();
            ensureThreadLocked();
            T.cv.notify_all();
            break;
        case SPR_TSR: {  // TSR: write 1 to clear
            if ((v & TSR_PIS) && (T.tsr & TSR_PIS)) {
                if (T.pitBacklog > 0) T.pitBacklog--;
                if (T.pitBacklog == 0) T.tsr &= ~TSR_PIS;
                T.ackCv.notify_all();
            }
            T.tsr &= ~(v & ~TSR_PIS);
            if ((v & (TSR_ENW | TSR_WIS)) && T.wdtRunning) {
                // A feed starts a fresh period.
                T.wdtDue = std::chrono::steady_clock::now() + wdtPeriodLocked();
                T.generation++;
                T.cv.notify_all();
            }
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

void coreTimersFitStep(void) {
    {
        std::lock_guard<std::mutex> lk(T.m);
        fitExpireLocked();
    }
    cpuPreemptPoint();
}

void coreTimersWatchdogStep(void) {
    int reset;
    {
        std::lock_guard<std::mutex> lk(T.m);
        if (!wdtArmedLocked()) return;
        reset = wdtExpireLocked();
    }
    if (reset) hwBoardReset(reset);
    cpuPreemptPoint();
}

UINT64 coreTimersPitPeriods(void) {
    std::lock_guard<std::mutex> lk(T.m);
    return T.pitPeriods;
}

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
