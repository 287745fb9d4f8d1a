#include "periphFixture.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <memory>
#include <unistd.h>

#include "hw/board.h"
#include "hw/bus.h"
#include "pf/kernel.h"
#include "platform/bsp/excCore.h"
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

namespace {
int consoleFd = -1;
}

void up(const std::string& toml, const std::string& stateDir) {
    if (consoleFd >= 0) return;
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    fcntl(p[0], F_SETFL, O_NONBLOCK);
    fcntl(p[1], F_SETFL, O_NONBLOCK);
    fcntl(p[1], F_SETPIPE_SZ, 1 << 20);
    consoleFd = p[0];
    static HwBoardDesc d;
    hwBoardDefaults(&d);
    char err[256];
    std::string text = "[board]\nstate = \"" + stateDir + "\"\n" + toml;
    ASSERT_EQ(hwBoardParse(text.c_str(), "test board", &d, err, sizeof err), OK) << err;
    d.serial[0] = {HW_UART_FD, 0, nullptr, -1, p[1]};
    d.serial[1].connect = HW_UART_NONE;
    hwRamInit(FALSE);
    ASSERT_EQ(hwBoardInit(&d), OK);
    kernelPolledOutSet([](const char* buf, int len) { hwUartTransmit(0, buf, len); });
    excCoreInit();
}

std::string console() {
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = read(consoleFd, buf, sizeof buf)) > 0) out.append(buf, (size_t)n);
    return out;
}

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
