// The firmware boundary check run on two firmware objects as the build runs
// it: one that starts host processes (refused, naming the symbols and the
// object), one that stays within the platform (passed once renamed).
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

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

// The image's symbol table made from the renamed object: its own function,
// and the host's pure routines it calls under their C names (sscanf is the
// C library's standard form), so the operator can call them at the prompt;
// the renamed ones and routines it never calls are not entered.
TEST(BoundaryCheck, TheSymbolTableHoldsTheCRoutinesTheObjectCalls) {
    std::string dir = ktest::tempDir("bfstbl");
    ASSERT_FALSE(dir.empty());
    std::string renamed = dir + "/clean.o", table = dir + "/standTbl.cpp";
    ShellRun r = sh(std::string(BF_OBJCOPY) + " --redefine-syms=" + q(BF_BOUNDARY_RENAME) + " " + q(BF_CLEAN_OBJ) +
                    " " + q(renamed));
    ASSERT_EQ(r.status, 0) << r.output;
    r = sh(q(BF_MKSTANDTBL) + " --rename " + q(BF_BOUNDARY_RENAME) + " --allow " + q(BF_ALLOW_LIST) + " " + q(BF_NM) +
           " " + q(BF_CXXFILT) + " " + q(table) + " " + q(renamed));
    ASSERT_EQ(r.status, 0) << r.output;
    std::string text = ktest::slurp(table);
    // The entry of name and the assembler name its address is taken from.
    auto entry = [&](const std::string& name) -> std::string {
        std::string head = "{\"" + name + "\", &bfSym";
        size_t at = text.find(head);
        if (at == std::string::npos) return "";
        size_t num = at + head.size(), end = text.find(',', num);
        std::string var = "bfSym" + text.substr(num, end - num) + " __asm__(\"";
        size_t decl = text.find(var);
        if (decl == std::string::npos) return "?";
        decl += var.size();
        return text.substr(decl, text.find('"', decl) - decl);
    };
    EXPECT_EQ(entry("showName"), "showName") << text;
    EXPECT_EQ(entry("strlen"), "strlen") << text;
    EXPECT_EQ(entry("strcpy"), "strcpy") << text;
    EXPECT_NE(entry("sscanf"), "") << text;
    EXPECT_EQ(text.find("{\"__isoc"), std::string::npos) << text;
    EXPECT_EQ(entry("printf"), "") << text;  // the platform's, entered where it is defined
    EXPECT_EQ(entry("memset"), "") << text;
    // Without the allow-list only what the object defines.
    r = sh(q(BF_MKSTANDTBL) + " --rename " + q(BF_BOUNDARY_RENAME) + " " + q(BF_NM) + " " + q(BF_CXXFILT) + " " +
           q(table) + " " + q(renamed));
    ASSERT_EQ(r.status, 0) << r.output;
    text = ktest::slurp(table);
    EXPECT_EQ(entry("showName"), "showName") << text;
    EXPECT_EQ(entry("strlen"), "") << text;
    EXPECT_TRUE(ktest::removeTree(dir));
}

TEST(BoundaryCheck, UsageErrorsAreNotPasses) {
    ShellRun r = sh(q(BF_BOUNDARY_CHECK) + " " + q(BF_NM));
    EXPECT_EQ(r.status, 2) << r.output;
}

}  // namespace

// The include rule: a firmware source (or a header beside it) that includes
// a header of the board's models is named with its line; the firmware as
// it stands passes.
TEST(BoundaryIncludes, RefusesFirmwareThatIncludesTheBoardsModels) {
    std::string dir = ktest::tempDir("bfincl");
    ASSERT_FALSE(dir.empty());
    ktest::writeFile(dir + "/clean.cpp", "#include \"pf/hwio.h\"\n#include \"board/hw.h\"\nint a;\n");
    ktest::writeFile(dir + "/side.h", "#pragma once\n  #  include <hw/spr.h>\n");
    ktest::writeFile(dir + "/reach.cpp", "// hw/bus.h is named here only\n#include \"pf/types.h\"\n#include \"../hw/bus.h\"\n");
    ShellRun r = sh(q(BF_BOUNDARY_INCLUDES) + " " + q(dir + "/clean.cpp"));
    EXPECT_EQ(r.status, 1) << r.output;  // the header beside it
    EXPECT_NE(r.output.find(dir + "/side.h:2 includes a header of the board's models"), std::string::npos)
        << r.output;
    ::unlink((dir + "/side.h").c_str());
    r = sh(q(BF_BOUNDARY_INCLUDES) + " " + q(dir + "/clean.cpp"));
    EXPECT_EQ(r.status, 0) << r.output;
    r = sh(q(BF_BOUNDARY_INCLUDES) + " " + q(dir + "/clean.cpp") + " " + q(dir + "/reach.cpp"));
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.output.find(dir + "/reach.cpp:3 includes"), std::string::npos) << r.output;
    EXPECT_EQ(r.output.find("reach.cpp:1"), std::string::npos) << r.output;
    EXPECT_TRUE(ktest::removeTree(dir));

    std::string all;
    for (const char* folder : {"core", "board", "routing", "scsi", "fc", "access", "xcopy", "snmp", "mgmt", "diag"})
        all += " $(find " + q(std::string(BF_SOURCE_DIR) + "/" + folder) + " -name '*.cpp' 2>/dev/null)";
    r = sh(q(BF_BOUNDARY_INCLUDES) + all);
    EXPECT_EQ(r.status, 0) << r.output;
}
