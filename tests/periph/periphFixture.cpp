#include "periphFixture.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <memory>
#include <unistd.h>

#include "support/board.h"
#include "support/ktest.h"

namespace periph {

const char* const kMemoryBoard = R"(
[[pci]]
at = "0.10.0"
kind = "iop-bridge"

[[pci]]
at = "0.10.1"
kind = "iop-atu"
)";

void up(const std::string& toml, const std::string& stateDir) {
    if (ktest::boardIsUp()) return;
    static HwBoardDesc d;
    hwBoardDefaults(&d);
    char err[256];
    std::string text = "[board]\nstate = \"" + stateDir + "\"\n" + toml;
    ASSERT_EQ(hwBoardParse(text.c_str(), "test board", &d, err, sizeof err), OK) << err;
    ASSERT_EQ(ktest::boardUp(&d), OK);
}

std::string console() { return ktest::console(); }

int stepping(std::function<int()> fn, unsigned maxTicks) {
    // Shared with the task: it may outlive this call when it does not end.
    struct Run {
        volatile bool done = false;
        int result = -99;
    };
    auto run = std::make_shared<Run>();
    ktest::spawn("tWork", 50, [run, fn] {
        run->result = fn();
        run->done = true;
    });
    for (unsigned n = 0; !run->done && n < maxTicks; n++) ktest::step(1);
    return run->done ? run->result : -99;
}

std::string captured(std::function<void()> fn) {
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    fn();
    std::string out = testing::internal::GetCapturedStdout();
    return out + testing::internal::GetCapturedStderr();
}

}  // namespace periph
