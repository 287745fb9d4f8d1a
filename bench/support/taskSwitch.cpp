// The benchmarks' common task-switch baseline.
#include "bench/support/taskSwitch.h"

#include <chrono>

#include "pf/sem.h"
#include "pf/task.h"

namespace {

SEM_ID pingSem, pongSem;
// Set before tPong is spawned, so both loops run the same number of rounds and the task ends by
// itself.
int pongRounds;

int pongTask() {
    for (int k = 0; k < pongRounds; k++) {
        semTake(pingSem, WAIT_FOREVER);
        semGive(pongSem);
    }
    return 0;
}

}  // namespace

double benchTaskSwitch(int rounds) {
    pongRounds = rounds;
    pingSem = semBCreate(SEM_Q_FIFO, SEM_EMPTY);
    pongSem = semBCreate(SEM_Q_FIFO, SEM_EMPTY);
    taskSpawn("tPong", 50, 0, 8192, PF_FUNC(pongTask));
    auto t0 = std::chrono::steady_clock::now();
    for (int k = 0; k < rounds; k++) {
        semGive(pingSem);  // switches to tPong, which gives back and waits again
        semTake(pongSem, WAIT_FOREVER);
    }
    auto t1 = std::chrono::steady_clock::now();
    semDelete(pingSem);
    semDelete(pongSem);
    // Each round is two switches, there and back: 1000 rounds in 4 ms give 4000000 / 2000 = 2000
    // ns. rounds must be above zero.
    return std::chrono::duration<double, std::nano>(t1 - t0).count() / (2.0 * rounds);
}
