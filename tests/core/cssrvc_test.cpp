// Event service: delivery rules by class and code, wildcard order, the
// immediate and deferred tasks, subscription changes from callbacks, full
// queues, message texts, report levels across a restart, shutdown with the
// drain of both queues, panic, a log file that is not a log, the show.
#include <gtest/gtest.h>

#include <string.h>

#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include "core/cnf.h"
#include "core/csEvent.h"
#include "core/csSrvc.h"
#include "core/loggerSrvc.h"
#include "nvfs.h"
#include "pf/cpu.h"
#include "pf/kernel.h"
#include "pf/sem.h"
#include "pf/task.h"

namespace {

// Filled by callbacks running in the service's own tasks and read by the tests with no lock around
// it, so look at it only after pump() has let those tasks finish.
std::vector<std::string> calls;

// A subscriber that records "name class/code in task".
void record(CsEventMessage* m, void* arg) {
    // taskName(0) names the calling task, so an entry such as "imm 12/29 tCsPrime" proves the
    // delivery path as well as the order. The argument must be a C string, as it is read without a
    // null check.
    calls.push_back(std::string(static_cast<const char*>(arg)) + " " + std::to_string(m->evClass.get()) + "/" +
                    std::to_string(m->evCode.get()) + " " + taskName(0));
}

std::vector<std::string> tapped;
// Set through csAllEventsNotify(), it also sees the events that are withheld from subscribers. It
// gets no argument, so an entry is the bare "class/code".
void tap(CsEventMessage* m) { tapped.push_back(std::to_string(m->evClass.get()) + "/" + std::to_string(m->evCode.get())); }

CsEventMessage event(int cls, int code, UINT32 producer = 0x00010050) {
    CsEventMessage m;
    csEvInit(&m, producer, cls, code);
    return m;
}

class EventService : public nvfs::NvfsTest {
   protected:
    EventService() : NvfsTest(200) {}
    // The base class goes first because CNFinit() works with the options file kept in the file
    // system that the base sets up.
    void SetUp() override {
        NvfsTest::SetUp();
        calls.clear();
        tapped.clear();
        CNFinit(nullptr);
    }
    // The tap is removed before the shutdown, so events still being drained do not reach a test's
    // callback. Tests that never started the service, or have already shut it down, pass through
    // here too.
    void TearDown() override {
        csAllEventsNotify(nullptr);
        stepped([] { csSrvcShutDown(16); });
        NvfsTest::TearDown();
    }
    // The tests rely on fn running as a kernel task: taskPrioritySet(0, 5) inside it changes the
    // priority of the task that runs it.
    void stepped(std::function<void()> fn) { nvfs::stepped(std::move(fn)); }
    // A length of 0 selects the default, which csShow() reports as 200 events and 400
    // notifications. A failed ASSERT leaves only this helper, so the test body still goes on.
    void start(int evLen = 0, int asapLen = 0) {
        int r = -1;
        stepped([&] { r = csSrvcInit(evLen, asapLen, 0, 0); });
        ASSERT_EQ(r, 0);
    }
    void post(int cls, int code) {
        CsEventMessage m = event(cls, code);
        ASSERT_EQ(csPostEvent(&m), 0);
    }
    // Belongs between post() and the checks: a post only queues the event, while delivery and
    // logging are done later by the service's tasks.
    void pump() {
        ktest::step(1);
        ktest::settle();
    }
    // Flags of 0 ask for the immediate call in "tCsPrime", the default for the deferred one in
    // "tCsAsapN". EXPECT is used because ASSERT cannot stand in a function that returns a value.
    // The name is kept as the callback argument, so it has to outlive the subscription; the
    // literals do.
    int handle(int cls, int code, const char* name, int flags = CS_NOTIFY_ASAP) {
        int h = 0;
        EXPECT_EQ(csRegEventNotify(cls, code, record, const_cast<char*>(name), flags, &h), 0);
        return h;
    }
    // Records are numbered from 1. An empty log is not read at all, as 1 to 0 would be no range,
    // and the vector is cut to the number really delivered.
    std::vector<CsEventMessage> logRecords() {
        int n = loggerGetRecordCount();
        std::vector<CsEventMessage> v((size_t)n);
        int got = 0;
        if (n) loggerGetRecords(1, n, v.data(), &got);
        v.resize((size_t)got);
        return v;
    }
    std::vector<std::string> logTexts() {
        std::vector<std::string> t;
        for (auto& r : logRecords()) {
            char buf[256];
            csEventMessageToString(&r, buf, sizeof buf, 0);
            t.push_back(buf);
        }
        return t;
    }
    // A db of 1 adds the table of classes and codes to the counters. Googletest allows one stdout
    // capture at a time, so end any other capture before calling this.
    std::string show(int db) {
        testing::internal::CaptureStdout();
        csShow(db, 0);
        return testing::internal::GetCapturedStdout();
    }
};

TEST_F(EventService, NothingIsPostedBeforeTheStart) {
    CsEventMessage m = event(12, 29);
    EXPECT_EQ(csPostEvent(&m), -1);
    EXPECT_EQ(csLogMsg(0x70, "early"), -1);
    int h;
    EXPECT_EQ(csRegEventNotify(12, 29, record, nullptr, 0, &h), -1);
    // With no queue in existence the wait reports success instead of failing like the calls above.
    EXPECT_EQ(csSrvcWaitForEmptyEventQueue(), 0);
}

TEST_F(EventService, StartLogsItsNoticeAndRevisionOnce) {
    start();
    pump();
    auto texts = logTexts();
    ASSERT_EQ(texts.size(), 2u);
    EXPECT_EQ(texts[0], "NOTICE: LOGGING STARTED");
    // rfind() with position 0 is a "starts with" test; the build stamp that follows differs from
    // build to build.
    EXPECT_EQ(texts[1].rfind("CS 1: Rev. 0.00 Built ", 0), 0u) << texts[1];
    EXPECT_EQ(logRecords()[1].sequence.get(), 2u);
    int r = 0;
    // A second start must be refused and leave the running tasks in place, which the two name
    // lookups confirm.
    stepped([&] { r = csSrvcInit(0, 0, 0, 0); });
    EXPECT_EQ(r, -1);
    EXPECT_EQ(taskNameToId("tCsPrime") != ERROR, true);
    EXPECT_EQ(taskNameToId("tCsAsapN") != ERROR, true);
}

TEST_F(EventService, DeliveryRulesByClassAndCode) {
    start();
    pump();
    // The deferred subscriber is registered first on purpose: the immediate one is still expected
    // ahead of it, so the order comes from the tasks and not from the registration.
    handle(CS_ANY, CS_ANY, "asap");
    handle(CS_ANY, CS_ANY, "imm", 0);
    csAllEventsNotify(tap);
    // The two flags are independent. 4/14 is withheld from subscribers by its code alone and 11/73
    // by its class alone, yet both are logged; 5/37 is the reverse case.
    const struct {
        int cls, code;
        bool subscribers, logged;
    } cases[] = {
        {12, 29, true, true},
        {11, 14, false, true},  // message text
        {11, 73, false, true},  // any class 11 event
        {4, 14, false, true},   // code 14 of another class
        {5, 37, true, false},   // port database changed: not logged
        {5, 38, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.cls) + "/" + std::to_string(c.code));
        calls.clear();
        tapped.clear();
        // The log keeps growing through the loop, so each case is judged by the difference: one
        // more record, or none.
        size_t before = logRecords().size();
        post(c.cls, c.code);
        pump();
        std::string ev = std::to_string(c.cls) + "/" + std::to_string(c.code);
        if (c.subscribers)
            EXPECT_EQ(calls, (std::vector<std::string>{"imm " + ev + " tCsPrime", "asap " + ev + " tCsAsapN"}));
        else
            EXPECT_TRUE(calls.empty());
        EXPECT_EQ(logRecords().size(), before + (c.logged ? 1 : 0));
        // The tap gets each event exactly once, whatever the two flags say.
        EXPECT_EQ(tapped, std::vector<std::string>{ev});
    }
}

TEST_F(EventService, WildcardsFirstThenOrderOfSubscription) {
    start();
    handle(12, 29, "exact1");
    handle(12, CS_ANY, "class12");
    handle(CS_ANY, CS_ANY, "any");
    handle(12, 29, "exact2");
    handle(CS_ANY, 5, "anyWithCode");  // stored as any class, any code
    // Registered last but called first, since immediate subscribers are served before the event is
    // handed to the deferred task.
    handle(12, 29, "imm", 0);
    const struct {
        int cls, code;
        std::vector<std::string> order;
    } cases[] = {
        {12, 29, {"imm", "any", "anyWithCode", "class12", "exact1", "exact2"}},
        {12, 30, {"any", "anyWithCode", "class12"}},
        {3, 9, {"any", "anyWithCode"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.cls) + "/" + std::to_string(c.code));
        calls.clear();
        post(c.cls, c.code);
        pump();
        std::vector<std::string> names;
        for (auto& s : calls) names.push_back(s.substr(0, s.find(' ')));
        EXPECT_EQ(names, c.order);
    }
    std::string out = show(1);
    // Six members, five of them deferred. The classes are "any" and 12; the codes are "any" under
    // "any", and "any" and 29 under 12, which makes three.
    EXPECT_NE(out.find(" Registrations -------- 006 (001 Immediate, 005 ASAP) in 02 Classes & 03 Codes\n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("  32767\t  32767\n  12\t  32767 29\n"), std::string::npos) << out;
}

// Callbacks that change the subscriptions while a pass walks them.
int handleB = 0, handleSelf = 0, handleC = 0;
// Limits the changes to one event per round. Without it the second event would try to remove B
// again and add further copies of C and D.
bool changedOnce = false;
// Removes a member still ahead in the walk, adds one to the list being walked and one under a new
// class. C and D both store into handleC, so it ends up holding D's handle.
void changer(CsEventMessage* m, void* arg) {
    record(m, arg);
    if (changedOnce) return;
    changedOnce = true;
    EXPECT_EQ(csUnRegEventNotify(handleB), 0);
    EXPECT_EQ(csUnRegEventNotify(handleB), -1);
    EXPECT_EQ(csRegEventNotify(12, 29, record, const_cast<char*>("C"), CS_NOTIFY_ASAP, &handleC), 0);
    EXPECT_EQ(csRegEventNotify(14, 46, record, const_cast<char*>("D"), CS_NOTIFY_ASAP, &handleC), 0);
}
// Takes out its own entry while the walk is standing on it, so the walk must still find the next
// member afterwards.
void quitter(CsEventMessage* m, void* arg) {
    record(m, arg);
    EXPECT_EQ(csUnRegEventNotify(handleSelf), 0);
}

TEST_F(EventService, CallbacksMaySubscribeAndUnsubscribeDuringAPass) {
    start();
    changedOnce = false;
    // Immediate and deferred passes run in different tasks, so the same changes are tried in both.
    // C and D are deferred in either round.
    for (int flags : {0, CS_NOTIFY_ASAP}) {
        SCOPED_TRACE(flags ? "deferred" : "immediate");
        calls.clear();
        int a = 0;
        ASSERT_EQ(csRegEventNotify(12, 29, changer, const_cast<char*>("A"), flags, &a), 0);
        ASSERT_EQ(csRegEventNotify(12, 29, quitter, const_cast<char*>("self"), flags, &handleSelf), 0);
        // B has to be registered after A, so that it is still waiting for its turn when A removes
        // it.
        handleB = handle(12, 29, "B", flags);
        post(12, 29);
        pump();
        post(12, 29);
        pump();
        std::vector<std::string> names;
        for (auto& s : calls) names.push_back(s.substr(0, s.find(' ')));
        // B went before its turn, self after its own call; C came in during
        // the first pass and is first called for the second event.
        EXPECT_EQ(names, (std::vector<std::string>{"A", "self", "A", "C"}));
        csUnRegEventNotify(a);
        // C's handle was overwritten by D's. Handles are given out in sequence, so C's is the one
        // just below.
        csUnRegEventNotify(handleC - 1);
        csUnRegEventNotify(handleC);
        changedOnce = false;
        std::string out = show(1);
        // All zeros proves that the emptied code and class nodes went too, and gives the next
        // round a clean start.
        EXPECT_NE(out.find(" Registrations -------- 000 (000 Immediate, 000 ASAP) in 00 Classes & 00 Codes\n"),
                  std::string::npos)
            << out;
    }
}

TEST_F(EventService, LastMemberTakesItsClassAlong) {
    start();
    int h1 = handle(14, 46, "a");
    int h2 = handle(12, 29, "b");
    EXPECT_NE(show(1).find("  14\t  46\n"), std::string::npos);
    EXPECT_EQ(csUnRegEventNotify(h1), 0);
    std::string out = show(1);
    EXPECT_EQ(out.find("  14\t"), std::string::npos) << out;
    EXPECT_NE(out.find("  12\t  29\n"), std::string::npos);
    EXPECT_EQ(csUnRegEventNotify(h2), 0);
    EXPECT_EQ(csUnRegEventNotify(h2), -1);
    EXPECT_EQ(csUnRegEventNotify(12345), -1);
    out = show(1);
    EXPECT_EQ(out.find("Notifier Database"), std::string::npos);
    // Each subscription used three records here: a class, a code and a member. All six are back,
    // so the 40 allocated records are free again.
    EXPECT_NE(out.find(" Database free list --- 040 Available of 040 Allocated (800 Maximum)\n"), std::string::npos);
}

int isrResults[2];
// Stores the results for the test to check later instead of asserting at interrupt level. The line
// is lowered first, since a line left raised would bring the interrupt straight back.
void isrPoster(int, void*) {
    cpuIrqSet(CPU_IRQ_EXT, 0);
    CsEventMessage m;
    csEvInit(&m, 0x00020050, 5, 24);
    isrResults[0] = csPostEvent(&m);
    isrResults[1] = csLogMsg(0x00020050, "from interrupt level %d", 7);
}

TEST_F(EventService, PostingFromInterruptLevel) {
    start();
    pump();
    handle(5, CS_ANY, "fc");
    CpuVecHandler prev = cpuVecHandlerSet(_EXC_OFF_INTR, isrPoster);
    // Neither call is expected to return -2, so a handler that never ran shows up as a failure.
    isrResults[0] = isrResults[1] = -2;
    // Raising the line only makes the interrupt pending; the preemption point that follows is
    // where it is taken.
    cpuIrqSet(CPU_IRQ_EXT, 1);
    cpuPreemptPoint();
    pump();
    cpuVecHandlerSet(_EXC_OFF_INTR, prev);
    EXPECT_EQ(isrResults[0], 0);
    EXPECT_EQ(isrResults[1], 0);
    // The message text is missing here because class 11 does not go to subscribers. It is still
    // logged, so the log holds two start records plus two.
    EXPECT_EQ(calls, std::vector<std::string>{"fc 5/24 tCsAsapN"});
    auto texts = logTexts();
    ASSERT_EQ(texts.size(), 4u);
    EXPECT_EQ(texts[2], "FCAL 2: Loop Down");
    EXPECT_EQ(texts[3], "FCAL 2: from interrupt level 7");
}

TEST_F(EventService, RecordsRunOutAt800) {
    start();
    // One class node, one code node and 798 members fill the 20 blocks.
    std::vector<int> handles;
    int h;
    while (csRegEventNotify(3, 27, record, const_cast<char*>("m"), CS_NOTIFY_ASAP, &h) == 0) handles.push_back(h);
    // 20 blocks of 40 make 800 records; less one class node and one code node, 798 are left for
    // members.
    EXPECT_EQ(handles.size(), 798u);
    // A new class would need three records, for class, code and member, and none is free.
    EXPECT_EQ(csRegEventNotify(4, 8, record, const_cast<char*>("m"), CS_NOTIFY_ASAP, &h), -1);
    std::string out = show(0);
    EXPECT_NE(out.find(" Database free list --- 000 Available of 800 Allocated (800 Maximum)\n"), std::string::npos)
        << out;
    // A member given back makes room for one more.
    ASSERT_EQ(csUnRegEventNotify(handles.back()), 0);
    // Class 3 and code 27 already have their nodes, so the single record given back is enough.
    EXPECT_EQ(csRegEventNotify(3, 27, record, const_cast<char*>("m"), CS_NOTIFY_ASAP, &h), 0);
}

TEST_F(EventService, FullEventQueueRefusesTheNewEvent) {
    start();
    pump();
    int refused = 0, results[201];
    // A poster above "tCsPrime": nothing is taken from the ring meanwhile.
    stepped([&] {
        // A lower number is more urgent, so "tCsPrime" cannot empty the queue during the loop.
        // Posts 0 to 199 fill the 200 places and post 200 is refused.
        taskPrioritySet(0, 5);
        for (int k = 0; k < 201; k++) {
            CsEventMessage m = event(12, 29);
            results[k] = csPostEvent(&m);
        }
    });
    for (int r : results) refused += r != 0;
    EXPECT_EQ(results[199], 0);
    EXPECT_EQ(results[200], -1);
    EXPECT_EQ(refused, 1);
    pump();
    std::string out = show(0);
    EXPECT_NE(out.find(" Event Message Queue -- 00 Queued (200 Maximum), 01 Send TOs\n"), std::string::npos) << out;
    // The 200 accepted events plus the revision message from the start. The "LOGGING STARTED"
    // notice is a log record but not a counted event, hence 2 + 200 records below.
    EXPECT_NE(out.find(" Events processed ----- 000201\n"), std::string::npos) << out;
    EXPECT_EQ(logRecords().size(), 2u + 200u);
}

// A deferred subscriber, and a tap, that hold "tCsAsapN" until the test
// lets it go.
SEM_ID gate = nullptr;
// Records before it blocks, so the call is visible while the task is being held.
void blocker(CsEventMessage* m, void* arg) {
    record(m, arg);
    semTake(gate, WAIT_FOREVER);
}
void blockingTap(CsEventMessage*) { semTake(gate, WAIT_FOREVER); }

TEST_F(EventService, FullNotificationQueueIsWaitedForThenDropped) {
    // A notification queue of only two entries, so that a handful of events can fill it.
    start(0, 2);
    pump();
    gate = semBCreate(SEM_Q_FIFO, SEM_EMPTY);
    int h;
    ASSERT_EQ(csRegEventNotify(13, 100, blocker, const_cast<char*>("blocker"), CS_NOTIFY_ASAP, &h), 0);
    size_t before = logRecords().size();
    // The blocker holds "tCsAsapN" (and the database with it, so events wait
    // in the event queue); once it lets go, "tCsPrime" forwards them faster
    // than the reader takes them and finds the notification queue full.
    post(13, 100);
    for (int k = 0; k < 4; k++) post(13, 101);
    ktest::step(5);
    semGive(gate);
    pump();
    std::string out = show(0);
    // The trailing comma matters: only the notification queue's line has one after "Send TOs", so
    // the event queue's line cannot match. The sends must have timed out at least once, yet
    // nothing was dropped.
    EXPECT_EQ(out.find(", 00 Send TOs, "), std::string::npos) << out;
    EXPECT_NE(out.find(" 00 Dropped\n"), std::string::npos) << out;
    EXPECT_EQ(logRecords().size(), before + 5);  // none lost
    // The blocker has to go before the second half, where the tap alone should hold the reader.
    ASSERT_EQ(csUnRegEventNotify(h), 0);

    // A reader stuck (here in the tap) past the wait loses the event.
    csAllEventsNotify(blockingTap);
    for (int k = 0; k < 4; k++) post(13, 102);  // one held, two queued, one waits
    // Long enough for "tCsPrime" to give up on the fourth event. The one held and the two queued
    // survive, which gives the 3 records expected below.
    ktest::step(25);
    // The tap is removed before the gate opens. Otherwise the next queued event would block in it
    // again, and only one semGive() follows.
    csAllEventsNotify(nullptr);
    semGive(gate);
    pump();
    out = show(0);
    EXPECT_NE(out.find(" 01 Dropped\n"), std::string::npos) << out;
    EXPECT_EQ(logRecords().size(), before + 5 + 3);
    semDelete(gate);
}

TEST_F(EventService, MessageTextsAreCutTo47Characters) {
    start();
    pump();
    std::string sixty(60, 'm');
    ASSERT_EQ(csLogMsg(0x00010050, "%s", sixty.c_str()), 0);
    // The text would be 201 characters long; the cut falls inside the first argument, so neither
    // the bar nor any "b" is left.
    ASSERT_EQ(csLogMsg(0x00010050, "%s|%s", std::string(100, 'a').c_str(), std::string(100, 'b').c_str()), 0);
    pump();
    auto recs = logRecords();
    ASSERT_EQ(recs.size(), 4u);
    // Records 0 and 1 are the notice and the revision from the start.
    for (int k = 2; k < 4; k++) {
        EXPECT_EQ(recs[k].evClass.get(), 11);
        EXPECT_EQ(recs[k].evCode.get(), 14);
        EXPECT_EQ(recs[k].producer.get(), 0x00010050u);
        // The limit of 48 keeps the scan inside the data field; 47 characters leave room for the
        // terminating zero.
        EXPECT_EQ(strnlen((const char*)recs[k].data, 48), 47u);
    }
    EXPECT_EQ(std::string((const char*)recs[2].data), std::string(47, 'm'));
    EXPECT_EQ(std::string((const char*)recs[3].data), std::string(47, 'a'));
}

TEST_F(EventService, ReportLevelsAreOptionsThatSurviveARestart) {
    EXPECT_EQ(csLogReportLevelSet(23, 1), -1);  // before the start: no lock
    start();
    EXPECT_EQ(csLogReportLevelGet(23), 3);
    EXPECT_EQ(csLogReportLevelSet(23, 1), 0);
    EXPECT_EQ(csLogReportLevelGet(23), 1);
    // The length must be given because the value contains zero bytes, at which a plain literal
    // would end. The header line takes 18 bytes, the four-byte value and its newline 5, together
    // 23.
    EXPECT_NE(get("config/Options.cnf").find(std::string("0:7:1 OP 23 LEN 4\n\0\0\0\1\n", 23)), std::string::npos);
    stepped([] { csSrvcShutDown(0); });
    CNFshut();
    // The table is a global that outlives the shutdown. Putting the default back by hand means
    // that the 1 read after the restart can only have come from the options file.
    csEvCodeToLogReportLevelTable[23] = 3;
    CNFinit(nullptr);
    start();
    EXPECT_EQ(csLogReportLevelGet(23), 1);
    EXPECT_EQ(csLogReportLevelDefaultSet(23), 0);
    EXPECT_EQ(csLogReportLevelGet(23), 3);
    // Going back to the default removes the option instead of storing a 3.
    EXPECT_EQ(get("config/Options.cnf").find("OP 23"), std::string::npos);
}

TEST_F(EventService, ShutdownDrainsBothQueuesIntoTheLog) {
    start();
    pump();
    // Queued while "tCsPrime" cannot run, then the service is shut down.
    stepped([&] {
        // Keeps "tCsPrime" from running, so all 30 messages are still queued when the same task
        // calls the shutdown.
        taskPrioritySet(0, 5);
        for (int k = 0; k < 30; k++) csLogMsg(0x00010050, "event %d", k);
        EXPECT_EQ(mesgQNumMsgs(csSrvcEventMsgQueue), 30);
        csSrvcShutDown(0);
    });
    CsEventMessage m = event(12, 29);
    EXPECT_EQ(csPostEvent(&m), -1);
    EXPECT_EQ(csLogMsg(0x70, "late"), -1);
    auto texts = logTexts();  // read from the closed file
    // Two start records plus the 30 messages; the last one being "event 29" shows that the tail of
    // the queue was not lost.
    ASSERT_EQ(texts.size(), 32u);
    EXPECT_EQ(texts.back(), "FCAL 1: event 29");
    EXPECT_EQ(taskNameToId("tCsPrime"), ERROR);
}

std::string polled;
// Output arrives in pieces with a length, so they are joined by length before the banner is
// searched for.
void capturePolled(const char* buf, int len) { polled.append(buf, (size_t)len); }
int resets = 0;

TEST_F(EventService, PanicReachesTheLogThroughTheRebootHooks) {
    start();
    pump();
    polled.clear();
    resets = 0;
    KernelPolledOutRtn oldOut = kernelPolledOutSet(capturePolled);
    // Stands in for the real reset, so the panic ends in a counter and the test can go on to read
    // the log.
    KernelResetHandler oldReset = kernelResetHandlerSet([](int) { resets++; });
    stepped([] { csPanic(0x000100C0, "Too many %s in an hour or less!", "ECC Errors"); });
    // Both handlers are put back before the checks, so a failing check cannot leave them set for
    // later tests.
    kernelPolledOutSet(oldOut);
    kernelResetHandlerSet(oldReset);
    EXPECT_EQ(resets, 1);
    EXPECT_NE(polled.find("===== P A N I C =====\nToo many ECC Errors in an hour or less!\n"), std::string::npos)
        << polled;
    auto texts = logTexts();
    ASSERT_FALSE(texts.empty());
    EXPECT_EQ(texts.back(), "System 1: Too many ECC Errors in an hour or less!");
}

TEST_F(EventService, ALogFileThatIsNotALogDoesNotStopTheService) {
    // Must be in place before the start, because that is when the service opens its log.
    put("log/logfile", "0123456789");
    start();
    csAllEventsNotify(tap);
    handle(12, CS_ANY, "sub");
    post(12, 30);
    pump();
    EXPECT_EQ(calls.size(), 1u);
    EXPECT_EQ(tapped, std::vector<std::string>{"12/30"});
    // The unusable file is kept under a new name with its content unchanged, and a new log is
    // begun in its place.
    EXPECT_EQ(get("log/logfile.bad"), "0123456789");
    auto texts = logTexts();
    // The notice, the revision and event 12/30: the new log is complete from the first record.
    ASSERT_EQ(texts.size(), 3u);
    EXPECT_EQ(texts[0], "NOTICE: LOGGING STARTED");
}

TEST_F(EventService, ChangeAndClearTheLogFile) {
    start();
    pump();
    ASSERT_EQ(csChangeLogFile("/nvfs/log/second", 50), 0);
    post(12, 29);
    pump();
    EXPECT_EQ(loggerMaxRecordsGet(), 50);
    // Only the event posted after the change; the start records stay in the old file, which is
    // kept.
    EXPECT_EQ(logRecords().size(), 1u);
    EXPECT_TRUE(exists("log/logfile"));
    ASSERT_EQ(csClearLogFile(), 0);
    EXPECT_EQ(loggerGetRecordCount(), 0);
    // A header of 64 bytes and 50 records of 64, 3264 in all. Clearing keeps the file at full size
    // even though it holds no records.
    EXPECT_EQ(get("log/second").size(), 64u + 50 * 64);  // a new ring, all of it
}

TEST_F(EventService, DisplayEventsAndShow) {
    start();
    pump();
    // A global switch, so it is set back to 0 below; otherwise events would also be printed in
    // later tests and get into their captured output.
    csDisplayEvents = 1;
    testing::internal::CaptureStdout();
    post(5, 23);
    pump();
    std::string out = testing::internal::GetCapturedStdout();
    csDisplayEvents = 0;
    EXPECT_NE(out.find("    23     FCAL 1: Loop Up\n"), std::string::npos) << out;
    out = show(0);
    // The two events are the revision message and 5/23. With nobody subscribed there are neither
    // searches nor notifications, and the limits of 200 and 400 are the defaults chosen by
    // start().
    EXPECT_EQ(out.rfind("****** This Is the Zororoz Ariduvudero ******\n"
                        " Events processed ----- 000002\n"
                        " Database searches ---- 000000 Immediate, 000000 ASAP\n"
                        " Event notifications -- 000000 Immediate, 000000 ASAP\n"
                        " Registrations -------- 000 (000 Immediate, 000 ASAP) in 00 Classes & 00 Codes\n"
                        " Database free list --- 040 Available of 040 Allocated (800 Maximum)\n"
                        " Event Message Queue -- 00 Queued (200 Maximum), 00 Send TOs\n"
                        " Asap Message Queue --- 00 Queued (400 Maximum), 00 Send TOs, 00 Dropped\n",
                        0),
              0u)
        << out;
}

}  // namespace
