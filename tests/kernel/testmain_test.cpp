// The test executables' main run by hand: every selected test gets a
// process of its own, as under ctest, so tests that each need a fresh
// kernel and board pass together; a filter that names one test runs it in
// the executable's own process.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "support/host.h"

namespace {

// Each probe passes only as the first test of its process.
int probesRun = 0;

TEST(TestMainProbe, First) { EXPECT_EQ(probesRun++, 0); }
TEST(TestMainProbe, Second) { EXPECT_EQ(probesRun++, 0); }
// Fails when the run asks it to.
TEST(TestMainProbe, FailsWhenAsked) { EXPECT_EQ(getenv("BF_PROBE_FAIL"), nullptr); }

std::string self() {
    char exe[4096];
    ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    return n > 0 ? std::string(exe, (size_t)n) : std::string();
}

TEST(TestMain, ByHandEachTestRunsInItsOwnProcess) {
    std::string exe = self();
    ASSERT_FALSE(exe.empty());
    std::string out;
    int rc = ktest::runHost("env -u BF_TEST_CHILD '" + exe + "' --gtest_filter='TestMainProbe.*' 2>&1", &out);
    EXPECT_EQ(rc, 0) << out;
    EXPECT_NE(out.find("3 tests ran, each in its own process."), std::string::npos) << out;
    // In one process the second probe fails: what a shared process did.
    rc = ktest::runHost("BF_TEST_CHILD=1 '" + exe + "' --gtest_filter='TestMainProbe.*' 2>&1", &out);
    EXPECT_NE(rc, 0) << out;
    // A failing test is named, and the run fails.
    rc = ktest::runHost("env -u BF_TEST_CHILD BF_PROBE_FAIL=1 '" + exe + "' --gtest_filter='TestMainProbe.*' 2>&1", &out);
    EXPECT_NE(rc, 0) << out;
    EXPECT_NE(out.find("[  FAILED  ] TestMainProbe.FailsWhenAsked\n"), std::string::npos) << out;
    EXPECT_NE(out.find("[  PASSED  ] 2 tests."), std::string::npos) << out;
}

}  // namespace
