// Reboot: hooks in the order they were added, then the board reset with the
// start type.
#include <gtest/gtest.h>

#include <string>

#include "pf/reboot.h"
#include "support/ktest.h"

namespace {
std::string seen;
int resetType = -1;
}  // namespace

TEST(Reboot, HooksInOrderThenReset) {
    ktest::AsTask self(100);
    seen.clear();
    kernelResetHandlerSet([](int t) { resetType = t; });
    rebootHookAdd(PF_FUNC(+[](int t) { seen += "first:" + std::to_string(t) + " "; return 0; }));
    rebootHookAdd(PF_FUNC(+[](int) { seen += "second"; return 0; }));
    reboot(BOOT_CLEAR);
    EXPECT_EQ(seen, "first:2 second");
    EXPECT_EQ(resetType, BOOT_CLEAR);
}
