// The FPGA: loading its configuration over the I/O pins, an FPGA that never
// answers, the LED register and its copy, the chase and its task, the NMI
// latch.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "board/sysLib.h"
#include "board/xilinx.h"
#include "hw/fpga.h"
#include "hw/nmi.h"
#include "periphFixture.h"
#include "pf/cpu.h"
#include "pf/hwio.h"
#include "pf/task.h"
#include "support/ktest.h"

namespace {

UINT32 ebcReg(UINT32 reg) {
    sysDcrOutLong(0x12, reg);
    return sysDcrInLong(0x13);
}

}  // namespace

TEST(Fpga, TakesEveryBitOfItsConfigurationLeastSignificantFirst) {
    ktest::AsTask self;
    periph::up();
    EXPECT_FALSE(hwFpgaConfigured());
    xlxInit();
    EXPECT_TRUE(hwFpgaConfigured());
    EXPECT_EQ(hwFpgaConfigBits(), XILINX_SIZE * 8);
    EXPECT_EQ(hwFpgaConfigBits(), 249168);
    std::vector<UINT8> got(XILINX_SIZE);
    ASSERT_EQ(hwFpgaConfigData(got.data(), XILINX_SIZE), XILINX_SIZE);
    EXPECT_EQ(got, std::vector<UINT8>(XILINX_ARRAY, XILINX_ARRAY + XILINX_SIZE));
    EXPECT_EQ(ebcReg(0x12), XLX_BANK2_AP);
    EXPECT_EQ(sysInLong(XLX_GPIO_OR) & XLX_DONE_OUT, 0u);
    EXPECT_EQ(xlxBaseAdr(), 0xF1000000u);
}

TEST(Fpga, OneThatNeverAnswersIsGivenUp) {
    ktest::AsTask self;
    periph::up();
    hwFpgaNeverReady(TRUE);
    periph::console();
    xlxInit();
    EXPECT_NE(periph::console().find("xlxProgram: the FPGA is not ready for its configuration\n"), std::string::npos);
    EXPECT_EQ(hwFpgaConfigBits(), 0);
    EXPECT_FALSE(hwFpgaConfigured());
    sysLedSet(XLX_LED_POWER);  // its registers do not answer
    EXPECT_EQ(hwFpgaLeds(), 0u);
    EXPECT_EQ(sysLedGet(), XLX_LED_POWER);
}

TEST(Fpga, TheLedRegisterIsWrittenFromItsCopy) {
    ktest::AsTask self;
    periph::up();
    xlxInit();
    sysLedSet(0x3FF);
    EXPECT_EQ(hwFpgaLeds(), 0x1FFu);
    EXPECT_EQ(sysLedGet(), 0x1FFu);
    sysLedSet(0x40);
    hwFpgaLedWrites(nullptr, 0);
    EXPECT_EQ(sysLedOff(0x01), 0x40u);  // already off
    sysLedOn(0x300);
    EXPECT_EQ(hwFpgaLeds(), 0x140u);
    sysLedToggle(0x141);
    EXPECT_EQ(hwFpgaLeds(), 0x001u);
    UINT32 w[8];
    ASSERT_EQ(hwFpgaLedWrites(w, 8), 3);
    EXPECT_EQ(std::vector<UINT32>(w, w + 3), (std::vector<UINT32>{0x40, 0x140, 0x001}));
}

TEST(Fpga, TheChaseMovesOneLedRoundWithThePowerLedOn) {
    ktest::AsTask self;
    periph::up();
    xlxInit();
    sysLedSet(0x40);
    std::vector<UINT32> lit;
    for (int k = 0; k < 6; k++) {
        sysLedCirculate();
        lit.push_back(hwFpgaLeds());
    }
    EXPECT_EQ(lit, (std::vector<UINT32>{0x48, 0x60, 0x50, 0x42, 0x41, 0x44}));

    // The task: a step every 5 ticks, and only the power LED once stopped.
    ASSERT_EQ(sysCircLedOn(), 0);
    int tid = taskNameToId("tLed");
    ASSERT_NE(tid, ERROR);
    hwFpgaLedWrites(nullptr, 0);
    ktest::step(15);
    UINT32 w[16];
    EXPECT_EQ(hwFpgaLedWrites(w, 16), 6);  // three steps of two writes
    EXPECT_EQ(periph::stepping(sysCircLedOff), 0);
    EXPECT_EQ(hwFpgaLeds(), 0x40u);
    EXPECT_EQ(taskIdVerify(tid), ERROR);
}

TEST(Fpga, TheNmiButtonRaisesTheCriticalInterruptUntilItsLatchIsCleared) {
    ktest::AsTask self;
    periph::up();
    sysHwInit();
    periph::console();
    UINT32 msr = vxMsrGet();
    vxMsrSet(msr & ~MSR_CE);
    hwNmiPress();
    EXPECT_EQ(sysNmiGet() & 1, 1u);
    vxMsrSet(msr);  // taken here
    EXPECT_NE(periph::console().find("#### N M I   S E R V I C E ####"), std::string::npos);
    EXPECT_FALSE(hwNmiLatched());
    EXPECT_EQ(sysNmiGet() & 1, 0u);
    EXPECT_EQ(sysDcrInLong(0xC0) & 0x40, 0u);
}
