// Multipath groups: testing drops a failed path and moves the current one,
// the last failure dissolves the group into its quarantine, removing the
// junction takes the junction's own record out, alternation wraps, the
// listing, a frozen group at interrupt and at task level, and the bytes of
// the path-change events.
#include <gtest/gtest.h>

#include <stdio.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "core/cnf.h"
#include "core/csSrvc.h"
#include "core/nvfs.h"
#include "pf/cpu.h"
#include "pf/intr.h"
#include "routing/tpath.h"
#include "support/capture.h"
#include "support/ktest.h"

namespace {

struct Dev {
    path p{};
    const char* name;
    bool failed = false;
};

std::vector<std::pair<std::string, int>> failures;
int describes = 0;

int testPath(void* h) { return static_cast<Dev*>(h)->failed ? 1 : 0; }
int displayPath(void* h, int junction, char* buf) {
    if (!junction) describes++;
    snprintf(buf, TPATH_DESC_MAX, "%s%s", junction ? "junction " : "path ", static_cast<Dev*>(h)->name);
    return 0;
}
int handleFailure(void* h, int survivor) {
    failures.emplace_back(static_cast<Dev*>(h)->name, survivor);
    return 0;
}
PathOps ops = {testPath, displayPath, handleFailure};

struct Tpath : testing::Test {
    ktest::AsTask self{100};
    Dev j{{}, "J"}, a{{}, "A"}, b{{}, "B"};
    void SetUp() override {
        failures.clear();
        describes = 0;
        for (Dev* d : {&j, &a, &b}) tpathInitPath(&d->p);
        ASSERT_EQ(tpathNewMultipath(&a.p, &j.p, &a, &j, &ops), 0);
        ASSERT_EQ(tpathAddPath(&b.p, &a.p, &b), 0);
    }
};

TEST_F(Tpath, FailedCurrentPathIsDroppedAndTheNextTakesOver) {
    EXPECT_TRUE(tpathIsMultipath(&j.p));
    EXPECT_EQ(tpathGetJunction(&b.p), &j);
    EXPECT_EQ(tpathGetNextPath(&j.p), &a);
    a.failed = true;
    ASSERT_EQ(tpathTestPaths(&j.p), 0);
    ktest::settle();
    EXPECT_EQ(failures, (std::vector<std::pair<std::string, int>>{{"A", 0}}));
    EXPECT_EQ(describes, 1);  // the path-change description of the current path
    EXPECT_EQ(a.p.tag, TPATH_BAD_TAG);
    EXPECT_EQ(a.p.group, nullptr);
    EXPECT_EQ(tpathGetNextPath(&j.p), &b);
    EXPECT_EQ(j.p.group->state, (UINT32)TPATH_NORMAL);
}

TEST_F(Tpath, LastFailureDissolvesIntoQuarantine) {
    controller* g = j.p.group;
    a.failed = b.failed = true;
    ASSERT_EQ(tpathTestPaths(&a.p), 0);
    ktest::settle();
    EXPECT_EQ(failures, (std::vector<std::pair<std::string, int>>{{"A", 0}, {"B", 0}, {"J", 1}}));
    EXPECT_EQ(j.p.group, nullptr);
    EXPECT_EQ(j.p.tag, TPATH_BAD_TAG);
    EXPECT_EQ(g->state, (UINT32)TPATH_RELEASED);
    EXPECT_EQ(g->inUse, 0u);
    EXPECT_EQ(g->tag, TPATH_BAD_TAG);
    // Not handed out again while the quarantine lasts.
    for (int k = 0; k < TPATH_MAX_CONTROLLERS - 1; k++) ASSERT_NE(allocController(), nullptr);
    EXPECT_EQ(allocController(), nullptr);
    ktest::step(5 * 60 + 10);
    EXPECT_EQ(allocController(), g);
}

TEST_F(Tpath, RemovingTheJunctionRemovesItsOwnRecord) {
    EXPECT_EQ(tpathRemovePath(&j.p), nullptr);
    EXPECT_EQ(j.p.tag, TPATH_BAD_TAG);
    EXPECT_EQ(j.p.group, nullptr);
    EXPECT_FALSE(tpathIsMultipath(&j.p));
    // The first member took its place; the other path carries on.
    EXPECT_EQ(tpathGetJunction(&b.p), &a);
    EXPECT_EQ(a.p.tag, TPATH_PATH_TAG);
    EXPECT_EQ(tpathGetNextPath(&a.p), &b);
    EXPECT_EQ(tpathRemovePath(&b.p), &a);  // the last path: the group dissolves
    EXPECT_EQ(a.p.group, nullptr);
}

TEST_F(Tpath, AlternationWrapsAndTheListingMarksTheNextPath) {
    EXPECT_EQ(tpathGetNextPath(&j.p), &a);
    tpathAlternatePath(&a.p);
    EXPECT_EQ(tpathGetNextPath(&j.p), &b);
    tpathAlternatePath(&a.p);
    EXPECT_EQ(tpathGetNextPath(&j.p), &a);  // after the last, the first
    std::string out = ktest::captured([] { tpathShow(); });
    EXPECT_NE(out.find("  junction J \n  path A <next path>\n  path B \n"), std::string::npos) << out;
    Dev lone{{}, "L"};
    tpathInitPath(&lone.p);
    EXPECT_EQ(tpathGetNextPath(&lone.p), nullptr);
    EXPECT_EQ(tpathTestPaths(&lone.p), -1);
    EXPECT_EQ(tpathRemovePath(&lone.p), nullptr);
}

// A path leaving the group while another is tested (and joining another
// group): the test walks on in its own group and never into the other's.
std::vector<std::string> tested;
std::function<void()> duringTest;
int recordingTest(void* h) {
    tested.push_back(static_cast<Dev*>(h)->name);
    if (duringTest) std::exchange(duringTest, nullptr)();
    return static_cast<Dev*>(h)->failed ? 1 : 0;
}

TEST_F(Tpath, APathRemovedDuringTheTestIsNotWalkedThrough) {
    Dev c{{}, "C"}, j2{{}, "J2"}, x{{}, "X"}, y{{}, "Y"};
    for (Dev* d : {&c, &j2, &x, &y}) tpathInitPath(&d->p);
    ASSERT_EQ(tpathAddPath(&c.p, &a.p, &c), 0);
    PathOps rec = {recordingTest, displayPath, handleFailure};
    j.p.group->ops = &rec;
    ASSERT_EQ(tpathNewMultipath(&x.p, &j2.p, &x, &j2, &rec), 0);
    ASSERT_EQ(tpathAddPath(&y.p, &x.p, &y), 0);
    tested.clear();
    // While A is tested, B moves to the other group.
    duringTest = [&] {
        tpathRemovePath(&b.p);
        tpathAddPath(&b.p, &x.p, &b);
    };
    ASSERT_EQ(tpathTestPaths(&j.p), 0);
    ktest::settle();
    EXPECT_EQ(tested, (std::vector<std::string>{"A", "C"}));
    EXPECT_EQ(j.p.group->state, (UINT32)TPATH_NORMAL);
}

// While the test task holds a group frozen, an interrupt handler asking for
// the next path is refused at once, and a task asking waits until the test
// has ended and then gets the path that survived it.
std::function<void()> isrBody;
void isrTrampoline(int, void*) {
    cpuIrqSet(CPU_IRQ_EXT, 0);
    isrBody();
}
void atInterrupt(std::function<void()> fn) {
    isrBody = std::move(fn);
    CpuVecHandler old = cpuVecHandlerSet(_EXC_OFF_INTR, isrTrampoline);
    cpuIrqSet(CPU_IRQ_EXT, 1);
    cpuPreemptPoint();
    cpuVecHandlerSet(_EXC_OFF_INTR, old);
}

TEST_F(Tpath, AFrozenGroupRefusesInterruptsAndHoldsTasksUntilTheTestEnds) {
    PathOps rec = {recordingTest, displayPath, handleFailure};
    j.p.group->ops = &rec;
    a.failed = true;
    tested.clear();
    void* fromIsr = nullptr;
    bool inIsr = false;
    UINT32 stateSeen = 99;
    void* fromTask = nullptr;
    bool taskReturnedDuringTest = false;
    bool testing = false;
    duringTest = [&] {
        testing = true;
        stateSeen = j.p.group->state;
        atInterrupt([&] {
            inIsr = intContext();
            fromIsr = tpathGetNextPath(&j.p);
        });
        // A task above the test task's priority: it runs at once and blocks.
        ktest::spawn("tAsk", 40, [&] {
            fromTask = tpathGetNextPath(&j.p);
            taskReturnedDuringTest = testing;
        });
        testing = false;
    };
    ASSERT_EQ(tpathTestPaths(&j.p), 0);
    ktest::settle();
    EXPECT_EQ(stateSeen, (UINT32)TPATH_FROZEN);
    EXPECT_TRUE(inIsr);
    EXPECT_EQ(fromIsr, TPATH_NO_PATH);
    EXPECT_FALSE(taskReturnedDuringTest);
    // The waiting task ran after the failed current path A was dropped.
    EXPECT_EQ(fromTask, &b);
    EXPECT_EQ(tpathGetNextPath(&j.p), &b);
    EXPECT_EQ(j.p.group->state, (UINT32)TPATH_NORMAL);
}

// The path-change event as the event log and the event tap get it (class
// 11 reaches no subscriber).
std::vector<CsEventMessage> posted;
void keep(CsEventMessage* m) {
    if (m->evClass.get() == TPATH_EVCLASS && m->evCode.get() == TPATH_EV_PATH_CHANGE) posted.push_back(*m);
}

struct TpathEvents : nvfs::NvfsTest {
    TpathEvents() : NvfsTest(200) {}
    Dev j{{}, "J"}, a{{}, "A"}, b{{}, "B"};
    void SetUp() override {
        NvfsTest::SetUp();
        CNFinit(nullptr);
        int r = -1;
        nvfs::stepped([&] { r = csSrvcInit(0, 0, 0, 0); });
        ASSERT_EQ(r, 0);
        csAllEventsNotify(keep);
        posted.clear();
        for (Dev* d : {&j, &a, &b}) tpathInitPath(&d->p);
        ASSERT_EQ(tpathNewMultipath(&a.p, &j.p, &a, &j, &ops), 0);
        ASSERT_EQ(tpathAddPath(&b.p, &a.p, &b), 0);
    }
    void TearDown() override {
        csAllEventsNotify(nullptr);
        nvfs::stepped([] { csSrvcShutDown(16); });
        NvfsTest::TearDown();
    }
    std::vector<CsEventMessage> events() {
        ktest::step(1);
        ktest::settle();
        return std::exchange(posted, {});
    }
};

// The whole event: producer, class, code, the description NUL-ended in the
// data, every byte after it zero.
void expectPathEvent(const CsEventMessage& m, const std::string& text) {
    EXPECT_EQ(m.producer.get(), (UINT32)TPATH_PRODUCER);
    EXPECT_EQ(m.evClass.get(), TPATH_EVCLASS);
    EXPECT_EQ(m.evCode.get(), TPATH_EV_PATH_CHANGE);
    ASSERT_LE(text.size(), (size_t)CS_EV_TEXT_MAX);
    std::string data(reinterpret_cast<const char*>(m.data), sizeof m.data);
    EXPECT_EQ(data, text + std::string(sizeof m.data - text.size(), '\0'));
}

TEST_F(TpathEvents, EachPathChangePostsItsDescription) {
    // Alternation describes the path it was asked about.
    ASSERT_EQ(tpathAlternatePath(&a.p), 0);
    auto ev = events();
    ASSERT_EQ(ev.size(), 1u);
    expectPathEvent(ev[0], "path A");
    // Removing the current path (B now) describes it; removing one that is
    // not current posts nothing.
    EXPECT_EQ(tpathRemovePath(&b.p), nullptr);
    ev = events();
    ASSERT_EQ(ev.size(), 1u);
    expectPathEvent(ev[0], "path B");
    Dev c{{}, "C"};
    tpathInitPath(&c.p);
    ASSERT_EQ(tpathAddPath(&c.p, &a.p, &c), 0);
    EXPECT_EQ(tpathRemovePath(&c.p), nullptr);
    EXPECT_TRUE(events().empty());
}

TEST_F(TpathEvents, ALongDescriptionIsCutToTheEventsText) {
    std::string name(60, 'x');
    name.replace(0, 3, "FC1");
    a.name = name.c_str();
    ASSERT_EQ(tpathAlternatePath(&a.p), 0);
    auto ev = events();
    ASSERT_EQ(ev.size(), 1u);
    expectPathEvent(ev[0], ("path " + name).substr(0, CS_EV_TEXT_MAX));
}

}  // namespace
