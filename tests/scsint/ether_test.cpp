// The Ethernet check of the application start, from the boot line in
// NVRAM: the answer is worked out once per run and kept, so each case runs
// as a test of its own (every test has a process of its own).
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "board/nvram.h"
#include "pf/stdio.h"
#include "scsi/appInit.h"
#include "support/board.h"
#include "support/ktest.h"

extern std::vector<std::pair<unsigned, std::string>> logged;

namespace {

struct EtherCase {
    const char* name;
    const char* line;  // the boot line at the first call
    int answer;
    const char* printed;
    const char* later;  // the boot line at the second call
    int laterAnswer;    // and its answer
};

class Ether : public testing::TestWithParam<EtherCase> {
   protected:
    void SetUp() override {
        ASSERT_EQ(ktest::defaultBoardUp(), OK);
        self = new ktest::AsTask(200);
        ASSERT_EQ(sysNvmemInit(NV_OPT_NO_CREATE | NV_OPT_NO_MOUNT), OK);
        logged.clear();
    }
    void TearDown() override { delete self; }
    static void line(const char* text) {
        char buf[256] = {};
        snprintf(buf, sizeof buf, "%s", text);
        ASSERT_EQ(sysBootLineSet(buf), OK);
    }
    // The answer of one call, and what it printed.
    static std::pair<int, std::string> check() {
        fflush(stdout);
        testing::internal::CaptureStdout();
        int r = checkEtherEnable();
        pf_fflush(pf_stdout);
        return {r, testing::internal::GetCapturedStdout()};
    }
    ktest::AsTask* self = nullptr;
};

TEST_P(Ether, AnswerFromTheBootLineKeptForTheRun) {
    const EtherCase& c = GetParam();
    line(c.line);
    auto first = check();
    EXPECT_EQ(first.first, c.answer);
    EXPECT_EQ(first.second, c.printed);
    bool off = std::string(c.printed) == "Ethernet not configured\n";
    ASSERT_EQ(logged.size(), off ? 1u : 0u);
    if (off) {
        EXPECT_EQ(logged[0].second, "Ethernet not configured");
    }
    // A second call reads the line again only when the first could not.
    line(c.later);
    logged.clear();
    auto second = check();
    EXPECT_EQ(second.first, c.laterAnswer);
    if (std::string(c.printed) != "Could not get boot parameters\n") {
        EXPECT_EQ(second.second, "");
        EXPECT_TRUE(logged.empty());
    }
}

const char kOn[] = "korEmac(0,0)host:vxWorks h=192.168.1.128 e=192.168.1.200 u=user";

INSTANTIATE_TEST_SUITE_P(
    BootLines, Ether,
    testing::Values(
        EtherCase{"Configured", kOn, 1, "", "korEmac(0,0)host:vxWorks", 1},
        EtherCase{"WithMask", "korEmac(0,0)host:vxWorks e=192.168.1.200:ffffff00", 1, "", "x", 1},
        EtherCase{"EmptyAddress", "korEmac(0,0)host:vxWorks h=192.168.1.128 e= u=user", 0,
                  "Ethernet not configured\n", kOn, 0},
        EtherCase{"NoAddress", "korEmac(0,0)host:vxWorks h=192.168.1.128", 0, "Ethernet not configured\n", kOn, 0},
        EtherCase{"OtherDevice", "ene(0,0)host:vxWorks e=192.168.1.200", 0, "Ethernet not configured\n", kOn, 0},
        EtherCase{"Unreadable", "korEmac(0,0)host:vxWorks e=192.168.1.200 junk", 0,
                  "Could not get boot parameters\n", kOn, 1}),
    [](const testing::TestParamInfo<EtherCase>& info) { return std::string(info.param.name); });

}  // namespace
