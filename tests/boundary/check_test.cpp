// The firmware boundary check run on two firmware objects as the build runs
// it: one that starts host processes (refused, naming the symbols and the
// object), one that stays within the platform (passed once renamed).
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/wait.h>

#include "support/host.h"

namespace {

struct ShellRun {
    int status;
    std::string output;
};

ShellRun sh(const std::string& cmd) {
    ShellRun r{-1, ""};
    r.status = ktest::runHost(cmd, &r.output);
    return r;
}

std::string q(const std::string& s) { return "'" + s + "'"; }

// Renames obj at the boundary (unless raw) and checks the result.
ShellRun check(const std::string& obj, bool raw = false) {
    std::string renamed = obj + ".renamed";
    std::string target = obj;
    if (!raw) {
        ShellRun c = sh(std::string(BF_OBJCOPY) + " --redefine-syms=" + q(BF_BOUNDARY_RENAME) + " " + q(obj) + " " +
                   q(renamed));
        if (c.status != 0) return c;
        target = renamed;
    }
    return sh(q(BF_BOUNDARY_CHECK) + " " + q(BF_NM) + " " + q(target) + " " + q(BF_BOUNDARY_ALLOW) + " " +
              q(BF_PLATFORM_LIB) + " " + q(BF_HOST_LIBS) + " -- " + q(obj));
}

TEST(BoundaryCheck, RefusesAnObjectThatReachesTheHost) {
    ShellRun r = check(BF_FORBIDDEN_OBJ);
    EXPECT_EQ(r.status, 1) << r.output;
    for (const char* sym : {"'fork'", "'system'"}) {
        std::string line = std::string(BF_FORBIDDEN_OBJ) + " references host symbol " + sym;
        EXPECT_NE(r.output.find(line), std::string::npos) << r.output;
    }
    EXPECT_EQ(r.output.find("printf"), std::string::npos) << "printf is renamed: " << r.output;
}

TEST(BoundaryCheck, PassesAnObjectThatStaysWithinThePlatform) {
    ShellRun r = check(BF_CLEAN_OBJ);
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(r.output, "");
    // Without the renaming the same object reaches the host's printf and heap.
    ShellRun raw = check(BF_CLEAN_OBJ, true);
    EXPECT_EQ(raw.status, 1);
    EXPECT_NE(raw.output.find("'printf'"), std::string::npos) << raw.output;
    EXPECT_NE(raw.output.find("'malloc'"), std::string::npos) << raw.output;
    EXPECT_EQ(raw.output.find("'strlen'"), std::string::npos) << "allowed: " << raw.output;
    EXPECT_EQ(raw.output.find("'taskDelay'"), std::string::npos) << "the platform's: " << raw.output;
}

TEST(BoundaryCheck, UsageErrorsAreNotPasses) {
    ShellRun r = sh(q(BF_BOUNDARY_CHECK) + " " + q(BF_NM));
    EXPECT_EQ(r.status, 2) << r.output;
}

}  // namespace
