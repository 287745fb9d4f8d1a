// Board functions: the console rate from the boot line, the memory size from
// the SDRAM banks, the text helpers, the interrupt assignment, the station
// address, the PCI configuration access and bus resets, the clock decode,
// the return to the boot ROM and the NMI button.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "board/excArchLib.h"
#include "board/sysLib.h"
#include "boardFixture.h"
#include "hw/bus.h"
#include "hw/core_regs.h"
#include "hw/dcr_units.h"
#include "hw/emac.h"
#include "hw/nmi.h"
#include "hw/pci.h"
#include "hw/spr.h"
#include "pf/cpu.h"
#include "pf/kernel.h"
#include "support/ktest.h"

// A board NVRAM for the station address.
static char nvram[512];
static int nvramWrites;
extern "C" STATUS sysNvRamGet(char* buf, int n, int offset) {
    memcpy(buf, nvram + offset, (size_t)n);
    return OK;
}
extern "C" STATUS sysNvRamSet(char* buf, int n, int offset) {
    memcpy(nvram + offset, buf, (size_t)n);
    nvramWrites++;
    return OK;
}

namespace {

void setBootLine(const char* line) {
    char* ram = (char*)hwLowAddr(SYS_BOOT_LINE_ADRS);
    memset(ram, 0, 256);
    strcpy(ram, line);
}

}  // namespace

TEST(SysLib, ConsoleRateFromBootLine) {
    boardtest::up();
    ktest::AsTask self;
    const struct {
        const char* line;
        int rate;
    } cases[] = {
        {"korEmac(0,0)host:vxWorks h=1.2.3.4 o=baud38400", 38400},
        {"korEmac(0,0)host:vxWorks o=x,baud38400", 38400},
        {"korEmac(0,0)host:vxWorks o=baud9600,baud57600", 57600},
        {"korEmac(0,0)host:vxWorks o=baud9600,baud1234", 9600},
        {"korEmac(0,0)host:vxWorks o=baud=9600", 19200},
        {"korEmac(0,0)host:vxWorks o=baud1234", 19200},
        {"korEmac(0,0)host:vxWorks o=baud300x", 19200},
        {"korEmac(0,0)host:vxWorks", 19200},
        {"korEmac(0,0)host:vxWorks h=1.2.3.4 junk", 19200},
    };
    for (auto& c : cases) {
        setBootLine(c.line);
        EXPECT_EQ(getConsoleBaudRate(), c.rate) << c.line;
    }
}

TEST(SysLib, MemorySizeIsTheSumOfEnabledBanks) {
    ktest::AsTask self;
    HwDcrConfig cfg{0xA602C800, 0x400, {4, 4, 16, 0}};
    hwDcrUnitsInit(&cfg);
    EXPECT_EQ(sysPhysMemTop(), 24u << 20);
    EXPECT_EQ((UINT32)(uintptr_t)sysMemTop(), 24u << 20);
}

TEST(SysLib, TextHelpers) {
    char buf[80];
    char* s = sBitPrint(0xA, 0x0000000F, buf);
    EXPECT_EQ(strlen(s), 72u);
    EXPECT_STREQ(s + 63, " 1 0 1 0 ");
    EXPECT_EQ(std::string(s, 9), " x x x x ");

    char field[12];
    memset(field, '#', sizeof field);
    stringPad(field, "abc", 8);
    EXPECT_EQ(std::string(field, 9), "abc     #");
    memset(field, '#', sizeof field);
    stringPad(field, "abcdefghij", 8);
    EXPECT_EQ(std::string(field, 9), "abcdefgh#");

    char t[] = "name \t  ";
    EXPECT_EQ(stringTrim(t, 20), t + 3);
    EXPECT_STREQ(t, "name");
    char blanks[] = "x   ";
    EXPECT_EQ(stringTrim(blanks + 1, 10), blanks);
    char cut[] = "abcdef";
    stringTrim(cut, 3);
    EXPECT_STREQ(cut, "abc");

    char other[] = "a,b,";
    EXPECT_STREQ(nextOtherArg(other), "b,");
    EXPECT_EQ(nextOtherArg(other + 2), nullptr);
}

TEST(SysLib, InterruptAssignment) {
    PCI_LOC dev0{0, 0, 0}, dev1{0, 1, 0}, dev4{0, 4, 0}, dev5{0, 5, 0};
    EXPECT_EQ(sysPciAutoConfigIntAsgn(nullptr, &dev1, 0), 0xFF);
    EXPECT_EQ(sysPciAutoConfigIntAsgn(nullptr, &dev0, 1), 0xFF);
    EXPECT_EQ(sysPciAutoConfigIntAsgn(nullptr, &dev1, 4), 28);
    EXPECT_EQ(sysPciAutoConfigIntAsgn(nullptr, &dev4, 2), 31);
    EXPECT_EQ(sysPciAutoConfigIntAsgn(nullptr, &dev5, 1), 0xFF);
    EXPECT_EQ(sysPciAutoConfigInclude(nullptr, &dev0, 0), ERROR);
    EXPECT_EQ(sysPciAutoConfigInclude(nullptr, &dev1, 0), OK);
}

TEST(SysLib, StationAddressSetterValidates) {
    ktest::AsTask self;
    memset(nvram, 0, sizeof nvram);
    EXPECT_EQ(sysLanKorEmacEnetAddrSet(0x02, 0x5A, 0x17, 0x11, 0x22, 0x33), OK);
    UINT8 mac[6];
    SYS_EMAC_DRV unit0{0, 1}, unit1{1, 1};
    ASSERT_EQ(sysLanKorEmacEnetAddrGet(&unit0, mac), OK);
    const UINT8 want[6] = {0x02, 0x5A, 0x17, 0x11, 0x22, 0x33};
    EXPECT_EQ(memcmp(mac, want, 6), 0);
    EXPECT_EQ(sysLanKorEmacEnetAddrGet(&unit1, mac), ERROR);
    int writes = nvramWrites;
    // Out of byte range, or a maker's prefix the unit cannot have: refused,
    // nothing stored.
    EXPECT_EQ(sysLanKorEmacEnetAddrSet(0x02, 0x5A, 0x17, 0x100, 0, 0), ERROR);
    EXPECT_EQ(sysLanKorEmacEnetAddrSet(0x02, 0x5A, 0x17, -1, 0, 0), ERROR);
    EXPECT_EQ(sysLanKorEmacEnetAddrSet(0x00, 0x11, 0x22, 0x33, 0x44, 0x55), ERROR);
    EXPECT_EQ(nvramWrites, writes);
    EXPECT_EQ(nvram[256 + 0], 0x11);
}

TEST(SysLib, ConfigurationAccessWidths) {
    boardtest::up();
    ktest::AsTask self;
    UINT32 v = 0xDEADBEEF;
    ASSERT_EQ(korPciConfigRead(0, 7, 0, 0, 4, &v), OK);
    EXPECT_EQ(v, 0x22001077u);
    UINT16 w = 0;
    ASSERT_EQ(korPciConfigRead(0, 7, 0, 2, 2, &w), OK);
    EXPECT_EQ(w, 0x2200);
    UINT8 b = 0;
    ASSERT_EQ(korPciConfigRead(0, 7, 0, 1, 1, &b), OK);
    EXPECT_EQ(b, 0x10);
    // An unsupported width transfers nothing and fails.
    v = 0x12345678;
    EXPECT_EQ(korPciConfigRead(0, 7, 0, 0, 3, &v), ERROR);
    EXPECT_EQ(v, 0x12345678u);
    EXPECT_EQ(korPciConfigWrite(0, 7, 0, 0x3C, 8, 0x55), ERROR);
    korPciConfigRead(0, 7, 0, 0x3C, 1, &b);
    EXPECT_NE(b, 0x55);
    // No function there: all ones.
    ASSERT_EQ(korPciConfigRead(0, 20, 0, 0, 4, &v), OK);
    EXPECT_EQ(v, 0xFFFFFFFFu);
    // The address register's bytes are its little-endian lanes.
    sysPciOutLong(HW_PCI_CFG_ADDR, 0x80003800u);  // device 7, register 0
    EXPECT_EQ(sysInByte(HW_PCI_CFG_ADDR + 1), 0x38);
    EXPECT_EQ(sysInByte(HW_PCI_CFG_ADDR + 3), 0x80);
    sysOutByte(HW_PCI_CFG_ADDR, 0x08);  // register 8: class and revision
    EXPECT_EQ(sysPciInLong(HW_PCI_CFG_ADDR), 0x80003808u);
    EXPECT_EQ(sysPciInLong(HW_PCI_CFG_DATA), korPciConfigRead(0, 7, 0, 8, 4, &v) == OK ? v : 0u);
}

TEST(SysLib, HostBridgeWindowsAndBusResets) {
    boardtest::up();
    ktest::AsTask self;
    int primary = hwPciResetCount(0);
    EXPECT_EQ(sysPciHostBridgeInit(), 0);
    EXPECT_EQ(hwPciResetCount(0), primary + 1);
    EXPECT_EQ(hwPciLocalReg(1), 0xE0000003u);  // PMM0 mask word
    EXPECT_EQ(hwPciLocalReg(12), 0xFE000001u);  // PTM1 size
    UINT32 bar = 0;
    korPciConfigRead(0, 0, 0, 0x14, 4, &bar);
    EXPECT_EQ(bar & ~0xFu, 0x08000000u);
    UINT16 cmd = 0;
    korPciConfigRead(0, 0, 0, 4, 2, &cmd);
    EXPECT_EQ(cmd & 6, 6);
    // The secondary bus resets only once the bridge's bus numbers are set.
    korPciConfigWrite(0, 9, 0, 0x19, 1, 1);
    korPciConfigWrite(0, 9, 0, 0x1A, 1, 1);
    int secondary = hwPciResetCount(1);
    pciSecondaryBusReset();
    EXPECT_EQ(hwPciResetCount(1), secondary + 1);
}

TEST(SysLib, ClockDecodeAndModel) {
    boardtest::up();
    ktest::AsTask self;
    SYS_INFO info;
    ASSERT_EQ(sysInfoGet(&info, 0), OK);
    EXPECT_EQ(info.procHz, 200000000u);
    EXPECT_EQ(info.plbHz, 100000000u);
    EXPECT_EQ(info.pciClkSync, 1u);
    EXPECT_EQ(info.pciIntArbiter, 1u);
    EXPECT_STREQ(sysModel(), "Tarnwick - Kor PowerPC Q8EX Rev. E");
    // An undecodable forward divisor.
    HwDcrConfig cfg{0x0602C800, 0x400, {16, 16, 0, 0}};
    hwDcrUnitsInit(&cfg);
    testing::internal::CaptureStdout();
    EXPECT_EQ(sysInfoGet(&info, 1), ERROR);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("Invalid FWDDIV bits in PLL Mode reg: 0602c800\a\n"),
              std::string::npos);
}

TEST(SysLib, EthernetSpeedFromThePhy) {
    boardtest::up();
    ktest::AsTask self;
    EXPECT_STREQ(sysEtherSpeed(), "100");
    hwEmacLinkSet(10);
    EXPECT_STREQ(sysEtherSpeed(), "10");
    hwEmacStaStuck(TRUE);  // the management bus times out: the last text stays
    hwEmacLinkSet(100);
    static const char* got = nullptr;
    ktest::spawn("tSpeed", 50, [] { got = sysEtherSpeed(); });
    ktest::step(10);
    ASSERT_NE(got, nullptr);
    EXPECT_STREQ(got, "10");
}

namespace {
int resetType = -1;
void recordReset(int t) { resetType = t; }
}  // namespace

TEST(SysLib, ReturnToMonitorResets) {
    boardtest::up();
    ktest::AsTask self;
    kernelResetHandlerSet(recordReset);
    sysToMonitor(2);
    EXPECT_EQ(hwLastResetKind(), HW_RESET_CHIP);
    EXPECT_EQ(resetType, 2);
    EXPECT_EQ(hwSprRead(SPR_USPRG0), 0xC0DE0002u);
    sysToMonitor(0);
    EXPECT_EQ(hwLastResetKind(), HW_RESET_CORE);
    EXPECT_EQ(resetType, 0);
}

TEST(SysLib, OneNmiPressGivesOneReport) {
    boardtest::up();
    ktest::AsTask self;
    sysHwSkipPci = 1;
    sysHwInit();
    boardtest::console();
    hwNmiPress();
    cpuPreemptPoint();
    std::string out = boardtest::console();
    size_t first = out.find("#### N M I   S E R V I C E ####");
    ASSERT_NE(first, std::string::npos);
    EXPECT_EQ(out.find("#### N M I", first + 1), std::string::npos);
    EXPECT_FALSE(hwNmiLatched());
}
