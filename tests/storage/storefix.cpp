#include "storefix.h"

#include <dirent.h>

#include <algorithm>
#include <cstdlib>

#include "hw/bus.h"
#include "hw/dcr_units.h"
#include "hw/powercut.h"
#include "hw/uart16550.h"
#include "hw/uic.h"
#include "pf/ios.h"
#include "pf/kernel.h"
#include "pf/stdio.h"
#include "support/pffile.h"

namespace storefix {

namespace {
bool built = false;
}

std::string run(const std::string& cmd, int* rc) { return ktest::hostOutput(ktest::kMtoolsEnv + cmd, rc); }

void boardUp(const std::string& dir, int lanes) {
    if (built) return;
    built = true;
    hwRamInit(FALSE);
    hwUicInit();
    HwDcrConfig dc{0xA602C800, 0x00000400, {16, 16, 0, 0}};
    hwDcrUnitsInit(&dc);
    // As the boot ROM leaves them: flash and NVRAM read only.
    hwEbcBankCfgSet(0, 0xFF86A000);
    hwEbcBankCfgSet(3, 0xF0008000);
    HwUartConfig u{HW_UART_FD, 0, nullptr, -1, 1};
    hwUartCreate(0, &u);
    kernelPolledOutSet([](const char* buf, int len) { hwUartTransmit(0, buf, len); });
    ASSERT_EQ(OK, hwFlashInit((dir + "/" HW_FLASH_STATE_FILE).c_str()));
    ASSERT_EQ(OK, hwNvramInit((dir + "/" HW_NVRAM_STATE_FILE).c_str(), lanes));
}

std::string output(const std::function<void()>& fn) {
    fflush(stdout);
    testing::internal::CaptureStdout();
    fn();
    pf_fflush(pf_stdout);
    std::string out = testing::internal::GetCapturedStdout();
    out.erase(std::remove(out.begin(), out.end(), '\r'), out.end());  // the polled console's line ends
    return out;
}

bool put(const std::string& path, const std::string& data) { return ktest::pfPut(path, data); }

std::string get(const std::string& path) {
    std::string out;
    return ktest::pfGet(path, &out, 1000) ? out : "<" + std::to_string(errno) + ">";
}

std::vector<std::string> list(const std::string& dir) { return ktest::pfList(dir); }

int fsck(const std::string& img, std::string* report) {
    int rc;
    *report = run("fsck.fat -n -v '" + img + "'", &rc);
    return rc;
}

bool onlyBenignFaults(const std::string& report, const std::string& clean) {
    std::istringstream in(report);
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("Reclaimed ", 0) == 0 || line.find(" files, ") != std::string::npos ||
            line == "FATs differ but appear to be intact." || line == "  Using first FAT." ||
            line == "Leaving filesystem unchanged." || clean.find(line) != std::string::npos)
            continue;
        return false;
    }
    return true;
}

int inChild(const std::function<int()>& fn) {
    fflush(stdout);
    fflush(stderr);
    pid_t pid = fork();
    if (pid == 0) {
        int rc = fn();
        pf_fflush(pf_stdout);
        fflush(stdout);
        _exit(rc);
    }
    int st = 0;
    waitpid(pid, &st, 0);
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

void StoreTest::SetUp() {
    dir_ = ktest::tempDir("bfstore");
    ASSERT_FALSE(dir_.empty());
    boardUp(dir_, lanes());
    iosInit(30, 50, "/null");
}

void StoreTest::asTask() {
    task_ = std::make_unique<ktest::AsTask>(100);
    // The flash layer waits in ticks: a clock far faster than real time.
    kernelClockMode(KCLOCK_REAL, 600.0);
}

void StoreTest::TearDown() {
    task_.reset();
    if (!ktest::removeTree(dir_)) ADD_FAILURE() << "cannot remove " << dir_;
}

}  // namespace storefix
