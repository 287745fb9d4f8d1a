// Test helpers: run a test body as a task of the emulated kernel.
#pragma once

#include <functional>

#include "pf/kernel.h"
#include "pf/task.h"

namespace ktest {

// The calling test thread becomes a task of the given priority for the
// lifetime of this object, with the system clock connected to tickAnnounce
// and running in stepped mode (ticks only when the test steps them). When it
// ends, every other task is deleted.
class AsTask {
   public:
    explicit AsTask(int priority = 100, const char* name = "tTest");
    ~AsTask();
    AsTask(const AsTask&) = delete;
    AsTask& operator=(const AsTask&) = delete;
};

// Spawns a task running fn; returns its id.
int spawn(const char* name, int priority, std::function<void()> fn, int stackSize = 16384);

// Lets every ready task of higher priority than 255 run until all of them
// block, then returns.
void settle();

// Steps the clock n ticks, one at a time: tasks woken by a tick run before
// the next one.
void step(unsigned n);

// Runs fn in a task of priority 150 (the caller's priority must be
// numerically higher) while the clock steps, at most maxTicks ticks: for
// code that waits ticks. Fails the test when fn has not ended by then.
void stepped(std::function<void()> fn, int maxTicks);

}  // namespace ktest
