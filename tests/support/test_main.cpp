// Entry of every test executable.
#include <gtest/gtest.h>

#include "pf/kernel.h"

int main(int argc, char** argv) {
    pfArgv = argv;
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
