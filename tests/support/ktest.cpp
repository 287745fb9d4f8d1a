#include "support/ktest.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <vector>

#include "pf/tick.h"

namespace ktest {

namespace {
bool clockStarted = false;
// Bodies of spawned tasks stay alive until exit: a deleted task never
// returns from its body.
std::vector<std::unique_ptr<std::function<void()>>>& bodies = *new std::vector<std::unique_ptr<std::function<void()>>>;

int runFn(int arg) {
    auto* fn = reinterpret_cast<std::function<void()>*>(arg);
    (*fn)();
    return 0;
}
}  // namespace

AsTask::AsTask(int priority, const char* name) {
    kernelEnter(name, priority);
    if (!clockStarted) {
        clockStarted = true;
        kernelClockMode(KCLOCK_STEPPED, 1.0);
        kernelTickSourceStart();
    }
}

AsTask::~AsTask() {
    // Nothing the test started outlives it: no task may run on after the
    // test's objects are gone.
    int ids[256];
    int n = taskIdListGet(ids, 256);
    taskLock();
    for (int k = 0; k < n; k++)
        if (ids[k] != taskIdSelf()) taskDeleteForce(ids[k]);
    taskUnlock();
    kernelLeave();
}

int spawn(const char* name, int priority, std::function<void()> fn, int stackSize) {
    auto* heap = new std::function<void()>(std::move(fn));
    bodies.emplace_back(heap);
    return taskSpawn(name, priority, 0, stackSize, PF_FUNC(runFn), (int)(intptr_t)heap);
}

void step(unsigned n) { kernelClockStep(n); }

void stepped(std::function<void()> fn, int maxTicks) {
    std::atomic<bool> done{false};
    spawn("tStep", 150, [&] {
        fn();
        done = true;
    });
    for (int k = 0; k < maxTicks && !done; k++) step(1);
    ASSERT_TRUE(done);
}

void settle() {
    int pri = 0;
    taskPriorityGet(0, &pri);
    taskPrioritySet(0, 255);
    taskPrioritySet(0, pri);
}

}  // namespace ktest
