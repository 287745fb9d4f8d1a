// Command submission, the routing tasks and task management, driven through
// the test host side and device at task and interrupt level.
#include <gtest/gtest.h>

#include <vector>

#include "core/fastLst.h"
#include "pf/intr.h"
#include "pf/task.h"
#include "routing/fixture.h"
#include "routing/uaQueue.h"
#include "support/board.h"
#include "support/capture.h"
#include "support/ktest.h"

using namespace rt;

namespace {

std::vector<UINT32> tags(std::initializer_list<std::pair<UINT32, UINT32>> runs) {
    std::vector<UINT32> v;
    for (auto [from, to] : runs)
        for (UINT32 t = from; t <= to; t++) v.push_back(t);
    return v;
}

const std::initializer_list<UINT8> kTur = {0, 0, 0, 0, 0, 0};

}  // namespace

TEST(RoutingSubmit, HeadOfQueueOrderAndAcaRefusal) {
    ktest::AsTask self(10);  // above the routing tasks: nothing runs until we settle
    vcmMinTasks = 1;
    ASSERT_EQ(vcmInit(), 0);
    Host h;
    Device d;
    ITL* itl = nexus(h, d);
    settleUa(itl);
    for (UINT32 t = 1; t <= 2; t++) ASSERT_EQ(vcmCmd(command(itl, kTur, t)), 0);
    for (UINT32 t = 3; t <= 5; t++) ASSERT_EQ(vcmCmd(command(itl, kTur, t, SNO_TASK_HEAD_OF_QUEUE)), 0);
    ASSERT_EQ(vcmCmd(command(itl, kTur, 6, SNO_TASK_ACA)), 0);
    SNO* second = command(itl, kTur, 7, SNO_TASK_ACA);
    EXPECT_EQ(vcmCmd(second), 0x30);  // behind another ACA command: the submitter answers
    EXPECT_EQ(lstCount(&itl->queue), 6);
    EXPECT_EQ(itl->CmdPend, 6);  // the refused command is not pending
    SNO* odd = request(itl, 9, 8);
    EXPECT_EQ(vcmCmd(odd), -1);
    EXPECT_EQ(itl->CmdPend, 6);
    EXPECT_EQ(lstCount(&vcmMgmtList), 0);

    ktest::settle();
    EXPECT_EQ(d.parsed, (std::vector<UINT32>{6, 3, 4, 5, 1, 2}));
    EXPECT_EQ(h.done, (std::vector<UINT32>{6, 3, 4, 5, 1, 2}));
    EXPECT_EQ(itl->CmdPend, 0);
    EXPECT_EQ(itl->flags & (ITL_FLAG_QUEUED | ITL_FLAG_SERVED), 0u);
    vcmFreeSno(second);
    vcmFreeSno(odd);
}

// A task gives a nexus up after 21 commands, so another nexus's commands
// run between each 21.
TEST(RoutingSubmit, NexusRotationAfter21Commands) {
    ktest::AsTask self(10);
    vcmMinTasks = 1;
    ASSERT_EQ(vcmInit(), 0);
    Host a, b;
    Device d;
    ITL* ia = nexus(a, d);
    ITL* ib = nexus(b, d);
    settleUa(ia);
    settleUa(ib);
    for (UINT32 t = 1; t <= 50; t++) ASSERT_EQ(vcmCmd(command(ia, kTur, t)), 0);
    for (UINT32 t = 101; t <= 105; t++) ASSERT_EQ(vcmCmd(command(ib, kTur, t)), 0);
    ktest::settle();
    EXPECT_EQ(d.parsed, tags({{1, 21}, {101, 105}, {22, 42}, {43, 50}}));
    EXPECT_EQ(a.done.size(), 50u);
    EXPECT_EQ(ia->CmdPend + ib->CmdPend, 0);
}

// Commands of one nexus run one at a time, except on a NormACA nexus, which
// several tasks serve at once.
TEST(RoutingSubmit, OnlyNormAcaNexusesRunCommandsSideBySide) {
    ktest::AsTask self(10);
    vcmMinTasks = 3;
    ASSERT_EQ(vcmInit(), 0);
    SEM_ID gate = semCCreate(SEM_Q_FIFO, 0);
    for (UINT32 tinfo : {0u, TDEV_INFO_NACA}) {
        Host h;
        Device d(0, TDEV_CTRL_SCSI, tinfo);
        int inParse = 0, most = 0;
        d.parse = [&](SNO* sno) {
            most = std::max(most, ++inParse);
            semTake(gate, WAIT_FOREVER);
            inParse--;
            return vcmSendStatus(sno, 0);
        };
        ITL* itl = nexus(h, d);
        settleUa(itl);
        // Each command arrives while the ones before it are running.
        for (UINT32 t = 1; t <= 3; t++) {
            ASSERT_EQ(vcmCmd(command(itl, kTur, t)), 0);
            ktest::settle();
        }
        EXPECT_EQ(most, tinfo ? 3 : 1) << tinfo;
        for (int i = 0; i < 3; i++) {
            semGive(gate);
            ktest::settle();
        }
        EXPECT_EQ(h.done.size(), 3u);
        EXPECT_EQ(itl->CmdPend, 0);
    }
}

TEST(RoutingSubmit, AbortOfAQueuedAndOfARunningTag) {
    ktest::AsTask self(10);
    vcmMinTasks = 1;
    ASSERT_EQ(vcmInit(), 0);
    Host h;
    Device d;
    SEM_ID gate = semBCreate(SEM_Q_FIFO, SEM_EMPTY);
    d.entry = [&](XACT* x) {
        semTake(gate, WAIT_FOREVER);  // the device step runs until the test lets it end
        x->residual = 0;
        return 0;
    };
    ITL* itl = nexus(h, d);
    settleUa(itl);
    SNO* one = command(itl, {0x28, 0, 0, 0, 0, 0, 0, 0, 1, 0}, 1);
    one->hostLen = 512;
    ASSERT_EQ(vcmCmd(one), 0);
    ASSERT_EQ(vcmCmd(command(itl, kTur, 2)), 0);
    ktest::settle();
    ASSERT_NE(one->flags & SNO_FLAG_ACTION_TDEV, 0u);

    // Tag 2 waits in the queue: it ends through done with no status.
    ASSERT_EQ(vcmCmd(request(itl, SCSIREQ_ABORT_TASK, 2)), 0);
    ktest::settle();
    EXPECT_EQ(h.done, (std::vector<UINT32>{2, 2}));  // the command, then the abort request
    EXPECT_TRUE(h.statuses().empty());
    EXPECT_EQ(lstCount(&itl->queue), 0);

    // Tag 1 runs in the device: the device's abort is called, the command
    // gets no status and its task still finishes it.
    ASSERT_EQ(vcmCmd(request(itl, SCSIREQ_ABORT_TASK2, 1)), 0);
    ktest::settle();
    EXPECT_EQ(d.aborts, 1);
    EXPECT_NE(one->flags & SNO_FLAG_ABORT, 0u);
    semGive(gate);
    ktest::settle();
    EXPECT_TRUE(h.statuses().empty());
    EXPECT_EQ(h.done, (std::vector<UINT32>{2, 2, 1, 1}));
    EXPECT_EQ(itl->CmdPend, 0);
    EXPECT_EQ(lstCount(&itl->activeList), 0);
}

// A host side without a done operation: the aborted SNO goes back to the
// pool and the command ends.
TEST(RoutingSubmit, AbortOnAHostWithoutDoneReturnsTheSno) {
    ktest::AsTask self(10);
    vcmMinTasks = 1;
    ASSERT_EQ(vcmInit(), 0);
    Host h;
    h.idev.ops.done = nullptr;
    Device d;
    ITL* itl = nexus(h, d);
    settleUa(itl);
    int before = lstCount(&vcmFreePool);
    SNO* queued = command(itl, kTur, 5);
    ASSERT_EQ(vcmCmd(queued), 0);  // no task has run yet
    EXPECT_EQ(vcmAbortTask(itl, 5), 0);
    EXPECT_EQ(lstCount(&vcmFreePool), before);
    EXPECT_EQ(itl->CmdPend, 0);
    EXPECT_EQ(lstCount(&itl->queue), 0);
    ktest::settle();
    EXPECT_TRUE(d.parsed.empty());
}

TEST(RoutingSubmit, AbortTaskSetEndsQueuedAndMarksRunningCommands) {
    ktest::AsTask self(10);
    vcmMinTasks = 1;
    ASSERT_EQ(vcmInit(), 0);
    Host h;
    Device d;
    SEM_ID gate = semBCreate(SEM_Q_FIFO, SEM_EMPTY);
    d.entry = [&](XACT*) { return semTake(gate, WAIT_FOREVER), 0; };
    ITL* itl = nexus(h, d);
    settleUa(itl);
    for (UINT32 t = 1; t <= 4; t++) ASSERT_EQ(vcmCmd(command(itl, kTur, t)), 0);
    ktest::settle();
    ASSERT_EQ(vcmCmd(request(itl, SCSIREQ_CLEAR_TASK_SET, 77)), 0);
    ktest::settle();
    EXPECT_EQ(h.done, (std::vector<UINT32>{2, 3, 4, 77}));
    EXPECT_EQ(d.aborts, 1);
    semGive(gate);
    ktest::settle();
    EXPECT_TRUE(h.statuses().empty());
    EXPECT_EQ(h.done.back(), 1u);
    EXPECT_EQ(itl->CmdPend, 0);
}

TEST(RoutingSubmit, LunResetPosts2903ToEveryNexus) {
    ktest::AsTask self(10);
    ASSERT_EQ(vcmInit(), 0);
    Host a, b, c;
    Device d;
    ITL* n[3] = {nexus(a, d), nexus(b, d), nexus(c, d)};
    for (ITL* itl : n) settleUa(itl);
    d.tdev.ResvITL = n[1];
    ASSERT_EQ(vcmCmd(request(n[0], SCSIREQ_LUN_RESET, 50)), 0);
    ktest::settle();
    EXPECT_EQ(d.devResets, 1);
    EXPECT_EQ(d.tdev.ResvITL, nullptr);
    Host* hosts[3] = {&a, &b, &c};
    for (int i = 0; i < 3; i++) {
        ASSERT_EQ(vcmCmd(command(n[i], kTur, 1)), 0);
        ktest::settle();
        EXPECT_EQ(hosts[i]->lastStatus(), 2) << i;
        EXPECT_EQ(senseOf(n[i]), "6 29/03") << i;
        ASSERT_EQ(vcmCmd(command(n[i], kTur, 2)), 0);
        ktest::settle();
        EXPECT_EQ(hosts[i]->lastStatus(), 0) << i;  // one unit attention each
    }
}

TEST(RoutingSubmit, TargetResetRecordsTheResettingNexus) {
    ktest::AsTask self(10);
    ASSERT_EQ(vcmInit(), 0);
    Host h;
    Device d;
    ITL* itl = nexus(h, d);
    SNO* tr = request(itl, SCSIREQ_TARGET_RESET, 9);
    tr->flags |= SNO_FLAG_DO_RELEASE;
    int released = 0;
    static int* releasedp;
    releasedp = &released;
    h.idev.ops.clearRsv = [](SNO*) { return ++*releasedp, 0; };
    ASSERT_EQ(vcmCmd(tr), 0);
    ktest::settle();
    EXPECT_EQ(h.targetResets, 1);
    EXPECT_EQ(d.tdev.resetITL, itl);
    EXPECT_EQ(released, 1);
    EXPECT_EQ(h.done, std::vector<UINT32>{9});
    EXPECT_EQ(itl->CmdPend, 0);
}

// A host side's interrupt handler submits: the fast path runs there, a
// declined command waits for a routing task.
TEST(RoutingSubmit, SubmissionAtInterruptLevel) {
    ktest::AsTask self(10);
    ASSERT_EQ(vcmInit(), 0);
    Host h;
    Device tape(TDEV_TYPE_SEQUENTIAL, TDEV_CTRL_SCSI);
    bool take = true, inIsr = false;
    tape.fastParse = [&](SNO*) {
        inIsr = intContext();
        return take ? 0 : -1;
    };
    ITL* itl = nexus(h, tape);
    settleUa(itl);
    ASSERT_EQ(itl->flags & ITL_FLAG_SLOW_ONLY, 0u);
    int r = -2;
    SNO* fast = command(itl, kTur, 1);
    atInterrupt([&] { r = vcmCmd(fast); });
    EXPECT_EQ(r, 0);
    EXPECT_TRUE(inIsr);
    EXPECT_EQ(vcmFast, 1u);
    EXPECT_EQ(itl->CmdPend, 0);
    EXPECT_TRUE(tape.parsed.empty());

    take = false;
    SNO* declined = command(itl, kTur, 2);
    atInterrupt([&] { r = vcmCmd(declined); });
    EXPECT_EQ(r, 0);
    EXPECT_EQ(vcmSlow, 1u);
    EXPECT_EQ(itl->CmdPend, 1);
    ktest::settle();
    EXPECT_EQ(tape.parsed, std::vector<UINT32>{2});
    EXPECT_EQ(h.done, std::vector<UINT32>{2});

    // Go-slow skips the fast path once.
    take = true;
    SNO* slow = command(itl, kTur, 3);
    slow->flags |= SNO_FLAG_GO_SLOW;
    atInterrupt([&] { r = vcmCmd(slow); });
    EXPECT_EQ(slow->flags & SNO_FLAG_GO_SLOW, 0u);
    EXPECT_EQ(vcmFast, 1u);
    ktest::settle();
    EXPECT_EQ(tape.parsed.back(), 3u);
}

// A host side's receiver re-posted at interrupt level right after its done
// (the same SNO, a new command) is served again, not taken for a damaged queue.
TEST(RoutingSubmit, SnoResubmittedFromInterruptLevelAfterDone) {
    ktest::AsTask self(10);
    vcmMinTasks = 1;
    ASSERT_EQ(vcmInit(), 0);
    Host h;
    h.freeOnDone = false;
    Device d;
    ITL* itl = nexus(h, d);
    settleUa(itl);
    SNO* rx = command(itl, kTur, 1);
    h.onDone = [&](SNO* s) {
        if (h.done.size() < 4)
            atInterrupt([s] {
                s->tag++;
                vcmCmd(s);
            });
    };
    ASSERT_EQ(vcmCmd(rx), 0);
    ktest::settle();
    EXPECT_EQ(d.parsed, (std::vector<UINT32>{1, 2, 3, 4}));
    EXPECT_EQ(h.done, (std::vector<UINT32>{1, 2, 3, 4}));
    EXPECT_EQ(itl->CmdPend, 0);
}

// AEN enable and CLEAR ACA wait in the nexus's queue like commands.
TEST(RoutingSubmit, AenEnableAndClearAcaRequests) {
    ktest::AsTask self(10);
    ASSERT_EQ(vcmInit(), 0);
    Host h;
    Device d;
    static int hostAen, devAen;
    h.idev.ops.aenEnable = [](SNO*) { return hostAen++, 0; };
    d.tdev.ops.enableAEN = [](SNO*) { return devAen++, 0; };
    ITL* itl = nexus(h, d);
    itl->flags |= ITL_FLAG_ACA;
    ASSERT_EQ(vcmCmd(request(itl, SCSIREQ_AEN_ENABLE, 1)), 0);
    ASSERT_EQ(vcmCmd(request(itl, SCSIREQ_CLEAR_ACA, 2)), 0);
    ktest::settle();
    EXPECT_EQ(hostAen, 1);
    EXPECT_EQ(devAen, 1);
    EXPECT_EQ(itl->flags & ITL_FLAG_ACA, 0u);
    ASSERT_FALSE(h.steps.empty());
    EXPECT_EQ(h.steps.back().flags, XACT_SEND_RESPONSE_TO_HOST);
    EXPECT_EQ(h.done, (std::vector<UINT32>{1, 2}));
    EXPECT_EQ(itl->CmdPend, 0);
}

TEST(RoutingSubmit, FailedParseAnswersAbortedCommand) {
    ktest::AsTask self(10);
    ASSERT_EQ(vcmInit(), 0);
    Host h;
    Device d;
    d.parse = [](SNO*) { return -1; };
    ITL* itl = nexus(h, d);
    ASSERT_EQ(vcmCmd(command(itl, kTur, 1)), 0);
    ktest::settle();
    EXPECT_EQ(h.lastStatus(), 2);
    EXPECT_EQ(senseOf(itl), "b 05/00");
}

TEST(RoutingSubmit, HoldListAndSignal) {
    ktest::AsTask self(10);
    vcmMinTasks = 1;
    ASSERT_EQ(vcmInit(), 0);
    Host h;
    Device d;
    ITL* itl = nexus(h, d);
    settleUa(itl);
    UINT32 key = fastIntLock();  // queued without the scheduling a submission does
    for (UINT32 t = 1; t <= 3; t++) lstAdd(&itl->queue, &command(itl, kTur, t)->link);
    itl->CmdPend = 3;
    fastIntUnlock(key);
    EXPECT_EQ(vcmSnoToHoldList(itl), 3);
    EXPECT_EQ(lstCount(&itl->holdList), 3);
    EXPECT_EQ(vcmHoldToSnoList(itl), 3);
    vcmCmdSignal(itl);
    ktest::settle();
    EXPECT_EQ(d.parsed, (std::vector<UINT32>{1, 2, 3}));
}

TEST(RoutingSubmit, ManagementCallbackStopResumeAndPanicReport) {
    ktest::AsTask self(10);
    vcmDebug = 1;
    ASSERT_EQ(vcmInit(), 0);
    EXPECT_EQ(vcmTaskNum, 20);
    EXPECT_EQ(vcmTaskMgmtNum, 4);
    EXPECT_NE(taskNameToId("vcm19"), ERROR);
    EXPECT_NE(taskNameToId("vmg3"), ERROR);
    static int calls;
    SNO* cb = vcmAllocSno();
    cb->flags = SNO_FLAG_MGMT_CALLBACK;
    cb->continuation = [](SNO*, void*) { calls++; };
    int before = lstCount(&vcmFreePool);
    vcmStop();
    vcmMgmtSignal(cb);
    ktest::settle();
    EXPECT_EQ(calls, 0);
    vcmResume();
    ktest::settle();
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(lstCount(&vcmFreePool), before + 1);
    ASSERT_EQ(ktest::defaultBoardUp(), OK);  // the polled console
    ktest::console();
    vcmPanicReport(0);
    std::string out = ktest::console();
    EXPECT_NE(out.find("VCM: 20 tasks started\n"), std::string::npos) << out;
    EXPECT_NE(out.find("MGT List Count 0\n"), std::string::npos) << out;
    EXPECT_NE(out.find("CMD List Count 0\n"), std::string::npos) << out;
}
