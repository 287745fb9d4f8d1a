// Multipath groups: testing drops a failed path and moves the current one,
// the last failure dissolves the group into its quarantine, removing the
// junction takes the junction's own record out, alternation wraps, and the
// listing.
#include <gtest/gtest.h>

#include <stdio.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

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
    return 0;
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

}  // namespace
