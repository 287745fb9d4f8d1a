// Entry of every test executable.
#include <gtest/gtest.h>

#include <vector>

#include "pf/kernel.h"

int main(int argc, char** argv) {
    // The board reset starts the process again with these arguments; keep
    // them as given, before the test framework takes its own options out.
    static std::vector<char*> args(argv, argv + argc + 1);
    pfArgv = args.data();
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
