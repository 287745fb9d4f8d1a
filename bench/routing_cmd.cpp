// Commands through the routing core to a null device: the fast path and the
// slow path through a routing task, against a direct call of the same device
// operation and against a task switch, all measured in the same run.
//
//   bench_routing_cmd [commands]
//
// The null device answers every command with GOOD through the host side's
// entry; the host side counts what it is given. A slow-path command costs
// its routing task's wake-up and the submitter's: a few task switches.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <unistd.h>

#include "bench/support/taskSwitch.h"
#include "core/amem.h"
#include "pf/kernel.h"
#include "pf/sem.h"
#include "pf/task.h"
#include "routing/vcm.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kBatch = 64;

int statuses, completions, wanted;
SEM_ID doneSem;

int hostEntry(XACT*) { return statuses++, 0; }
int hostDone(SNO*) {
    if (++completions == wanted) semGive(doneSem);
    return 0;
}
int hostFastEntry() { return 0; }
int nullParse(SNO* sno) { return vcmSendStatus(sno, 0); }

IDEV host;
TDEV disk, tape;  // a slow-only nexus and a fast one
ITL* slowItl;
ITL* fastItl;
SNO* snos[kBatch];

ITL* makeNexus(TDEV* t) {
    t->ops.parse = nullParse;
    t->ops.fastParse = nullParse;
    t->ops.precheck = vcmPrecheck;
    ITL* itl = static_cast<ITL*>(amemcalloc(1, (int)sizeof(ITL), AMEM_IO));
    vcmInitITL(itl, t, &host);
    itl->flags &= ~ITL_FLAG_UA_PENDING;
    return itl;
}

void prepare(ITL* itl) {
    for (int k = 0; k < kBatch; k++) {
        snos[k]->itl = itl;
        snos[k]->reqType = SCSIREQ_CMD;
        snos[k]->taskAttr = SNO_TASK_SIMPLE;
        snos[k]->tag = (UINT32)k;
    }
}

template <typename F>
double nsPer(int n, F f) {
    auto t0 = Clock::now();
    f();
    return std::chrono::duration<double, std::nano>(Clock::now() - t0).count() / n;
}

// Submits n commands on the slow nexus, inFlight at a time, and waits for
// each group to finish.
double slowPath(int n, int inFlight) {
    prepare(slowItl);
    return nsPer(n, [&] {
        for (int done = 0; done < n; done += inFlight) {
            completions = 0;
            wanted = inFlight;
            for (int k = 0; k < inFlight; k++) vcmCmd(snos[k]);
            semTake(doneSem, WAIT_FOREVER);
        }
    });
}

}  // namespace

int main(int argc, char** argv) {
    int n = argc > 1 ? atoi(argv[1]) : 200000;
    n = (n + kBatch - 1) / kBatch * kBatch;
    kernelEnter("tBench", 100);
    vcmMaxSno = 256;
    if (vcmInit() != 0) {
        fprintf(stderr, "vcmInit failed\n");
        _exit(1);
    }
    doneSem = semBCreate(SEM_Q_FIFO, SEM_EMPTY);
    host.ops.entry = hostEntry;
    host.ops.done = hostDone;
    host.ops.fastEntry = PF_FUNC(hostFastEntry);
    disk.DeviceType = TDEV_TYPE_DISK;
    disk.CtrlType = TDEV_CTRL_SCSI;
    tape.DeviceType = TDEV_TYPE_SEQUENTIAL;
    tape.CtrlType = TDEV_CTRL_SCSI;
    slowItl = makeNexus(&disk);
    fastItl = makeNexus(&tape);
    for (int k = 0; k < kBatch; k++) snos[k] = vcmAllocSno();

    prepare(fastItl);
    double direct = nsPer(n, [&] {
        for (int k = 0; k < n; k++) nullParse(snos[k % kBatch]);
    });
    double fast = nsPer(n, [&] {
        for (int k = 0; k < n; k++) vcmCmd(snos[k % kBatch]);
    });
    // Below the routing tasks' priority each command runs as it is given;
    // above it a whole group waits for the tasks.
    double slowOne = slowPath(n / 4, 1);
    taskPrioritySet(0, 10);
    double slowBatch = slowPath(n, kBatch);
    taskPrioritySet(0, 100);
    double sw = benchTaskSwitch(n / 2);
    int expected = n + n + n / 4 + n;
    kernelLeave();

    printf("%d commands, null device\n", n);
    printf("direct parse call          %8.0f ns %10.0f/s (baseline)\n", direct, 1e9 / direct);
    printf("fast path through vcmCmd   %8.0f ns %10.0f/s  ratio %.2f\n", fast, 1e9 / fast, fast / direct);
    printf("slow path, one at a time   %8.0f ns %10.0f/s  ratio %.2f, %.1f task switches\n", slowOne, 1e9 / slowOne,
           slowOne / direct, slowOne / sw);
    printf("slow path, %d in flight    %8.0f ns %10.0f/s  ratio %.2f, %.1f task switches\n", kBatch, slowBatch,
           1e9 / slowBatch, slowBatch / direct, slowBatch / sw);
    printf("task switch                %8.0f ns (baseline of the switch counts)\n", sw);
    if (statuses != expected) printf("statuses %d, expected %d\n", statuses, expected);
    fflush(stdout);
    _exit(0);
}
