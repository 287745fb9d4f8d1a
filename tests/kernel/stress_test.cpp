// The kernel under a mixed load, for BF_KERNEL_STRESS_SECONDS (default 3)
// with the clock at ten times real time: ping-pong pairs at mixed
// priorities, a message ring, a contended inversion-safe mutex, a task that
// locks interrupts, workers spawned, deleted, restarted and suspended at
// random (holding a mutex, in host calls, waiting with time-outs), an
// interrupt-driven task and a model thread raising the external input
// several hundred thousand times a second. Throughout: one context at a
// time, nothing switches in under an interrupt lock, the mutex has one owner,
// messages arrive whole, every part makes progress; afterwards every object
// is still usable. BF_CPU_CORE=-1 runs it with the processor's threads
// unpinned.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>
#include <poll.h>
#include <unistd.h>

#include "pf/cpu.h"
#include "pf/intr.h"
#include "pf/msgq.h"
#include "pf/sem.h"
#include "pf/status.h"
#include "pf/tick.h"
#include "support/ktest.h"

namespace {

std::atomic<int> inside{0};
std::atomic<int> overlaps{0};
volatile unsigned progress;  // bumped by every task between kernel calls
std::atomic<bool> stop{false};

// A stretch with no preemption point: no other context may run meanwhile.
void alone() {
    if (inside.fetch_add(1) != 0) overlaps++;
    for (int k = 0; k < 20; k++) asm volatile("" ::: "memory");
    inside.fetch_sub(1);
    progress = progress + 1;
}

// ---- ping-pong pairs
constexpr int PAIRS = 3;
SEM_ID pingSem[PAIRS], pongSem[PAIRS];
std::atomic<unsigned> pairRounds[PAIRS];

int pinger(int k) {
    while (!stop) {
        semGive(pingSem[k]);
        semTake(pongSem[k], WAIT_FOREVER);
        alone();
        if (++pairRounds[k] % 128 == 0) taskDelay(1);
    }
    return 0;
}

int ponger(int k) {
    for (;;) {
        semTake(pingSem[k], WAIT_FOREVER);
        alone();
        semGive(pongSem[k]);
    }
}

// ---- message ring
constexpr int RING = 4;
constexpr UINT32 TOKEN_MAGIC = 0x52494e47;
struct Token {
    UINT32 magic;
    UINT32 seq;
    UINT32 check;
};
MSG_Q_ID ringQ[RING];
std::atomic<unsigned> ringHops{0};
std::atomic<int> badTokens{0};

int ringTask(int k) {
    for (;;) {
        Token t;
        int n = msgQReceive(ringQ[k], reinterpret_cast<char*>(&t), sizeof t, WAIT_FOREVER);
        if (n != (int)sizeof t || t.magic != TOKEN_MAGIC || t.check != ~t.seq) badTokens++;
        alone();
        t.seq++;
        t.check = ~t.seq;
        if (++ringHops % 64 == 0) taskDelay(1);
        msgQSend(ringQ[(k + 1) % RING], reinterpret_cast<char*>(&t), sizeof t, WAIT_FOREVER, MSG_PRI_NORMAL);
    }
}

// ---- contended inversion-safe mutex
SEM_ID contended;
volatile int holder;
std::atomic<int> ownerClashes{0};
std::atomic<unsigned> mutexTakes{0};

int contender(int me) {
    while (!stop) {
        semTake(contended, WAIT_FOREVER);
        if (holder != 0) ownerClashes++;
        holder = me;
        alone();
        taskDelay(0);
        if (holder != me) ownerClashes++;
        holder = 0;
        semGive(contended);
        mutexTakes++;
        if (mutexTakes % 32 == 0) taskDelay(1);
    }
    return 0;
}

// ---- interrupt lock
std::atomic<int> intrusions{0};
std::atomic<unsigned> lockedRounds{0};

int locker() {
    SEM_ID own = semBCreate(SEM_Q_FIFO, SEM_EMPTY);
    while (!stop) {
        int key = intLock();
        unsigned p0 = progress;
        for (int k = 0; k < 20; k++) {
            tickGet();
            semGive(own);
            semTake(own, NO_WAIT);
            cpuPreemptPoint();
        }
        if (progress != p0) intrusions++;
        intUnlock(key);
        alone();
        if (++lockedRounds % 4 == 0) taskDelay(1);
    }
    return 0;
}

// ---- interrupts
SEM_ID isrSem;
std::atomic<unsigned> isrTaken{0};
std::atomic<unsigned> isrWakes{0};

void extHandler(int, void*) {
    cpuIrqSet(CPU_IRQ_EXT, 0);
    if (inside.fetch_add(1) != 0) overlaps++;
    inside.fetch_sub(1);
    if (++isrTaken % 64 == 0) semGive(isrSem);
}

int isrTask() {
    for (;;) {
        semTake(isrSem, WAIT_FOREVER);
        alone();
        isrWakes++;
    }
}

// ---- workers under random deletion, restart and suspension
constexpr int WORKERS = 6;
SEM_ID workerMutex;
SEM_ID workerSem;
int hostPipe[2];
std::atomic<unsigned> workerSteps{0};

int worker(int seed) {
    unsigned r = (unsigned)seed * 2654435761u + 1;
    for (;;) {
        r = r * 1103515245u + 12345u;
        switch ((r >> 16) % 5) {
            case 0:
                semTake(workerMutex, WAIT_FOREVER);
                alone();
                taskDelay((int)((r >> 8) % 2));
                semGive(workerMutex);
                break;
            case 1:
                semTake(workerSem, 1);
                break;
            case 2:
                taskDelay((int)((r >> 8) % 3));
                break;
            case 3: {
                pollfd f = {hostPipe[0], POLLIN, 0};
                kernelHostBlockBegin();
                kernelHostPoll(&f, 1, 1);
                kernelHostBlockEnd();
                break;
            }
            default:
                semGive(workerSem);
                break;
        }
        alone();
        workerSteps++;
    }
}

std::atomic<unsigned> chaosOps{0};

int chaos() {
    int slots[WORKERS] = {};
    unsigned r = 12345;
    while (!stop) {
        r = r * 1103515245u + 12345u;
        int k = (int)((r >> 16) % WORKERS);
        int op = (int)((r >> 8) % 6);
        if (!slots[k] || taskIdVerify(slots[k]) != OK) {
            slots[k] = taskSpawn("tWorker", 70 + (int)((r >> 4) % 130), 0, 16384, PF_FUNC(worker), (int)r);
        } else if (op <= 1) {
            taskDelete(slots[k]);
            slots[k] = 0;
        } else if (op == 2) {
            taskRestart(slots[k]);
        } else if (op == 3) {
            taskSuspend(slots[k]);
        } else {
            taskResume(slots[k]);
        }
        alone();
        chaosOps++;
        taskDelay(1);
    }
    for (int s : slots)
        if (s) taskDelete(s);
    return 0;
}

int stressSeconds() {
    const char* e = getenv("BF_KERNEL_STRESS_SECONDS");
    int s = e ? atoi(e) : 3;
    return s > 0 ? s : 3;
}

}  // namespace

TEST(Stress, MixedLoadKeepsTheKernelsRules) {
    ktest::AsTask self(100);
    kernelClockMode(KCLOCK_REAL, 10.0);
    const int pairPri[PAIRS][2] = {{60, 61}, {110, 109}, {140, 140}};
    for (int k = 0; k < PAIRS; k++) {
        pingSem[k] = semBCreate(SEM_Q_FIFO, SEM_EMPTY);
        pongSem[k] = semBCreate(SEM_Q_FIFO, SEM_EMPTY);
        taskSpawn("tPong", pairPri[k][1], 0, 16384, PF_FUNC(ponger), k);
        taskSpawn("tPing", pairPri[k][0], 0, 16384, PF_FUNC(pinger), k);
    }
    for (int k = 0; k < RING; k++) ringQ[k] = msgQCreate(4, sizeof(Token), MSG_Q_FIFO);
    for (int k = 0; k < RING; k++) taskSpawn("tRing", 80 + 10 * k, 0, 16384, PF_FUNC(ringTask), k);
    for (UINT32 s = 0; s < 3; s++) {
        Token t = {TOKEN_MAGIC, s * 1000, ~(s * 1000)};
        msgQSend(ringQ[s], reinterpret_cast<char*>(&t), sizeof t, NO_WAIT, MSG_PRI_NORMAL);
    }
    contended = semMCreate(SEM_Q_PRIORITY | SEM_INVERSION_SAFE);
    for (int k = 0; k < 4; k++) taskSpawn("tContend", 75 + 40 * k, 0, 16384, PF_FUNC(contender), k + 1);
    taskSpawn("tLocker", 130, 0, 16384, PF_FUNC(locker));
    isrSem = semBCreate(SEM_Q_FIFO, SEM_EMPTY);
    cpuVecHandlerSet(_EXC_OFF_INTR, extHandler);
    taskSpawn("tIsr", 50, 0, 16384, PF_FUNC(isrTask));
    workerMutex = semMCreate(SEM_Q_PRIORITY | SEM_INVERSION_SAFE);
    workerSem = semCCreate(SEM_Q_PRIORITY, 0);
    ASSERT_EQ(pipe(hostPipe), 0);
    int chaosTid = taskSpawn("tChaos", 90, 0, 16384, PF_FUNC(chaos));

    std::thread model([] {
        kernelHostThreadInit();
        while (!stop) {
            cpuIrqSet(CPU_IRQ_EXT, 1);
            auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(2);
            while (std::chrono::steady_clock::now() < until) {
            }
        }
    });
    taskDelay(stressSeconds() * 600);
    stop = true;
    taskDelay(30);
    kernelHostBlockBegin();
    model.join();
    kernelHostBlockEnd();
    kernelClockMode(KCLOCK_STEPPED, 1.0);

    EXPECT_EQ(overlaps, 0);
    EXPECT_EQ(intrusions, 0);
    EXPECT_EQ(ownerClashes, 0);
    EXPECT_EQ(badTokens, 0);
    for (int k = 0; k < PAIRS; k++) EXPECT_GT(pairRounds[k], 0u) << "pair " << k;
    EXPECT_GT(ringHops, 0u);
    EXPECT_GT(mutexTakes, 0u);
    EXPECT_GT(lockedRounds, 0u);
    EXPECT_GT(isrTaken, 0u);
    EXPECT_GT(isrWakes, 0u);
    EXPECT_GT(workerSteps, 0u);
    EXPECT_GT(chaosOps, 0u);
    EXPECT_EQ(taskIdVerify(chaosTid), ERROR);  // it ended, its workers deleted
    // Every object is still usable: the mutexes are free once their users
    // are gone.
    int ids[256];
    int n = taskIdListGet(ids, 256);
    for (int k = 0; k < n; k++)
        if (ids[k] != taskIdSelf()) taskDeleteForce(ids[k]);
    EXPECT_EQ(semTake(contended, NO_WAIT), OK);
    EXPECT_EQ(semTake(workerMutex, NO_WAIT), OK);
    EXPECT_EQ(semGive(workerSem), OK);
    close(hostPipe[0]);
    close(hostPipe[1]);
    printf("pairs %u/%u/%u, ring hops %u, mutex takes %u, locked rounds %u, interrupts %u (task woken %u), "
           "worker steps %u, chaos operations %u\n",
           pairRounds[0].load(), pairRounds[1].load(), pairRounds[2].load(), ringHops.load(), mutexTakes.load(),
           lockedRounds.load(), isrTaken.load(), isrWakes.load(), workerSteps.load(), chaosOps.load());
}
