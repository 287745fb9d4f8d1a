// PCI device access after the board's automatic configuration: the walk and
// the list (multi-function devices, bridges left out), interrupt connection
// by position, packed configuration words, the quick show.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "board/qnvPci.h"
#include "board/sysLib.h"
#include "boardFixture.h"
#include "hw/pci.h"
#include "hw/uic.h"
#include "pf/cpu.h"
#include "pf/intr.h"
#include "platform/bsp/pciConfigLib.h"
#include "platform/bsp/uicLib.h"
#include "support/ktest.h"

namespace {

void configured() {
    boardtest::up();
    sysHwSkipPci = 0;
    sysHwInit();
}

std::vector<std::string> visited;
int visit(int bus, int dev, int func, int) {
    visited.push_back(std::to_string(bus) + "." + std::to_string(dev) + "." + std::to_string(func));
    return 0;
}

int hits = 0;
void countIsr(int arg) {
    hits++;
    hwUicInput(arg, 0);
}

}  // namespace

TEST(QnvPci, WalkVisitsFunctionsButNotBridges) {
    ktest::AsTask self;
    configured();
    visited.clear();
    EXPECT_EQ(pciDoForAll(PF_FUNC(visit), 0), 0);
    const std::vector<std::string> want = {"0.0.0", "0.7.0", "0.8.0", "0.10.1", "1.0.0",
                                           "1.0.1", "1.1.0", "1.1.1"};
    EXPECT_EQ(visited, want);

    PCI_FULL_ENTRY list[16];
    EXPECT_EQ(pciGetFullList(list, 0), 0);
    EXPECT_EQ(pciGetFullList(list, 3), 3);
    ASSERT_EQ(pciGetFullList(list, 16), 8);
    EXPECT_EQ(list[1].vendorId, 0x1077);
    EXPECT_EQ(list[1].deviceId, 0x2200);
    EXPECT_EQ(list[4].bus, 1);
    EXPECT_EQ(list[4].six, 6u);
    EXPECT_EQ(list[4].zero, 0u);
}

TEST(QnvPci, ConfigurationGaveWindowsAndLines) {
    ktest::AsTask self;
    configured();
    UINT32 bar1 = 0;
    pciConfigInLong(0, 7, 0, 0x14, &bar1);
    EXPECT_GE(bar1, 0x80000000u);
    EXPECT_LT(bar1, 0x90000000u);
    UINT32 io = 0;
    pciConfigInLong(1, 1, 1, 0x10, &io);
    EXPECT_EQ(io & 0xF0000001u, 0x90000001u);
    UINT16 cmd = 0;
    pciConfigInWord(1, 0, 0, PCI_CFG_COMMAND, &cmd);
    EXPECT_EQ(cmd & 7, 7);
    UINT8 line = 0, cacheLine = 0;
    pciConfigInByte(1, 1, 0, PCI_CFG_DEV_INT_LINE, &line);
    EXPECT_EQ(line, 28);  // device 1, pin A: the table by device number
    pciConfigInByte(0, 7, 0, PCI_CFG_DEV_INT_LINE, &line);
    EXPECT_EQ(line, 0xFF);
    pciConfigInByte(0, 7, 0, PCI_CFG_CACHE_LINE_SIZE, &cacheLine);
    EXPECT_EQ(cacheLine, 8);
    EXPECT_EQ(sysPciListSize, 10);  // bridges and the host bridge included
}

TEST(QnvPci, InterruptConnectionByPosition) {
    ktest::AsTask self;
    configured();
    int before = sysUicIntCount(29);
    EXPECT_EQ(qnvPciIntConnect(1, 0, 1, (VOIDFUNCPTR)countIsr, 29), OK);
    EXPECT_EQ(qnvPciIntConnect(0, 9, 0, (VOIDFUNCPTR)countIsr, 0), ERROR);
    UINT16 addr = (1 << 11) | (1 << 8);  // device 1, function 1
    EXPECT_EQ(qnvPciIntConnect2(1, &addr, (VOIDFUNCPTR)countIsr, 31), OK);
    hwUicInput(29, 1);
    cpuPreemptPoint();
    EXPECT_EQ(hits, 1);
    EXPECT_EQ(sysUicIntCount(29), before + 1);
    hwUicInput(31, 1);
    cpuPreemptPoint();
    EXPECT_EQ(hits, 2);
}

TEST(QnvPci, PackedConfigurationWordsAndShow) {
    ktest::AsTask self;
    configured();
    UINT32 word = (2u << 26) | (2u << 24) | (7u << 11);  // 16 bits at offset 2 of 0.7.0
    UINT32 v = 0;
    ASSERT_EQ(qnvPciCfgRd(0, &word, &v), OK);
    EXPECT_EQ(v, 0x2200u);
    UINT32 lat = (1u << 26) | (1u << 24) | (7u << 11) | 0x0C;
    ASSERT_EQ(qnvPciCfgWr(0, &lat, 0x40), OK);
    PCI_DEV_INFO info;
    ASSERT_EQ(pciDeviceInfoGet(&info, 0, 7, 0), OK);
    EXPECT_EQ(info.latency, 0x40);
    EXPECT_EQ(info.vendorId, 0x1077);
    testing::internal::CaptureStdout();
    pciQuickShowDev(0, 7, 0);
    pciQuickShowDev(0, 20, 0);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out.rfind("\n00:07:0 - 22001077 ", 0), 0u) << out;
    EXPECT_EQ(out.find('\n', 1), std::string::npos);
}

TEST(QnvPci, SingleFunctionDeviceIsVisitedOnceThoughEveryFunctionAnswers) {
    ktest::AsTask self;
    boardtest::up();
    HwPciFuncDesc d{};
    d.vendor = 0x1234;
    d.device = 0x5678;
    d.classCode = 0xFF0000;
    d.ignoresFunctionNumber = TRUE;
    ASSERT_NE(hwPciFunctionAdd(0, 12, 0, &d, nullptr), nullptr);
    sysHwSkipPci = 0;
    sysHwInit();
    UINT32 id = 0;
    ASSERT_EQ(pciConfigInLong(0, 12, 5, 0, &id), OK);
    EXPECT_EQ(id, 0x56781234u);  // function 5 answers with the same identity
    visited.clear();
    pciDoForAll(PF_FUNC(visit), 0);
    int seen = 0;
    for (const std::string& v : visited) seen += v.rfind("0.12.", 0) == 0;
    EXPECT_EQ(seen, 1);
    EXPECT_NE(std::find(visited.begin(), visited.end(), "0.12.0"), visited.end());
}
