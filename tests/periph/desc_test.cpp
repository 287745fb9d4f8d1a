// The peripherals in the board description: the memory board's DIMM, the
// monitors' readings, the LEDs on the console, and what the reader refuses.
#include <gtest/gtest.h>

#include <string>

#include "board/i2cDrv.h"
#include "board/xilinx.h"
#include "hw/board.h"
#include "hw/lm87.h"
#include "hw/spd.h"
#include "periphFixture.h"
#include "support/ktest.h"

namespace {

std::string parse(const std::string& text, HwBoardDesc* d) {
    hwBoardDefaults(d);
    char err[256] = "";
    return hwBoardParse(text.c_str(), "b.toml", d, err, sizeof err) == OK ? "" : err;
}

}  // namespace

TEST(PeriphDesc, ReadsTheDimmTheReadingsAndTheLeds) {
    static HwBoardDesc d;
    ASSERT_EQ(parse(R"(
[memory_board]
dimm_mib = 128
dimm_banks = 1
dimm_ecc = false
core_reset = false

[[lm87]]
address = 0x2C
r23 = 171

[[lm87]]
address = 0x30
r27 = 51

[fpga]
show_leds = true
)",
                    &d),
              "");
    EXPECT_EQ(d.periph.memoryBoard.dimmMiB, 128);
    EXPECT_EQ(d.periph.memoryBoard.dimmBanks, 1);
    EXPECT_EQ(d.periph.memoryBoard.dimmWidth, 8);
    EXPECT_EQ(d.periph.memoryBoard.dimmEcc, 0);
    EXPECT_EQ(d.periph.memoryBoard.coreReset, 0);
    EXPECT_EQ(d.periph.showLeds, 1);
    EXPECT_EQ(d.periph.lm87Count, 3);  // the board's two and one more
    EXPECT_EQ(d.periph.memoryBoard.stuck, 0) << "no stuck bit unless one is given";
    ASSERT_EQ(parse("[memory_board]\nstuck_at = 0x7FFFFFC\nstuck_bit = 31\nstuck_value = 1\n", &d), "");
    EXPECT_EQ(d.periph.memoryBoard.stuck, 1);
    EXPECT_EQ(d.periph.memoryBoard.stuckAt, 0x7FFFFFCu);
    EXPECT_EQ(d.periph.memoryBoard.stuckBit, 31);
    EXPECT_EQ(d.periph.memoryBoard.stuckValue, 1);
}

TEST(PeriphDesc, RefusesWhatNoBoardHas) {
    static HwBoardDesc d;
    const struct {
        const char* text;
        const char* error;
    } cases[] = {
        {"[memory_board]\ndimm_mib = 96\n", "b.toml:2: no supported DIMM of 96 MiB with 8-bit devices in 2 bank(s)"},
        {"[memory_board]\ndimm_mib = 1024\n", "b.toml:2: memory_board.dimm_mib must be between 64 and 512"},
        {"[memory_board]\ndimm_ecc = 1\n", "b.toml:2: memory_board.dimm_ecc must be true or false"},
        {"[memory_board]\nstuck_bit = 3\n", "b.toml:2: a stuck data bit needs memory_board.stuck_at, the word's offset"},
        {"[memory_board]\nstuck_at = 8\n", "b.toml:2: a stuck data bit needs memory_board.stuck_bit, 0 to 31"},
        {"[memory_board]\nstuck_at = 6\nstuck_bit = 1\n", "b.toml:2: memory_board.stuck_at must be a multiple of 4"},
        {"[memory_board]\ndimm_mib = 64\ndimm_banks = 1\nstuck_at = 0x4000000\nstuck_bit = 1\n",
         "b.toml:4: memory_board.stuck_at 0x4000000 lies beyond the DIMM's 64 MiB"},
        {"[memory_board]\nstuck_at = 8\nstuck_bit = 32\n", "b.toml:3: memory_board.stuck_bit must be between 0 and 31"},
        {"[memory_board]\nstuck_at = 8\nstuck_bit = 3\nstuck_value = 2\n",
         "b.toml:4: memory_board.stuck_value must be between 0 and 1"},
        {"[memory_board]\nstuck_at = -4\nstuck_bit = 3\n", "b.toml:2: memory_board.stuck_at must be between 0 and"},
        {"[[lm87]]\nr23 = 1\n", "every [[lm87]] entry needs address"},
        {"[[lm87]]\naddress = 0x2C\nr23 = 300\n", "b.toml:3: lm87.0.r23 must be a byte (0 to 255)"},
        {"[[lm87]]\naddress = 0x2C\nvolts = 3\n", "b.toml:3: unknown setting lm87.0.volts"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        std::string err = parse(c.text, &d);
        EXPECT_NE(err.find(c.error), std::string::npos) << err;
    }
}

TEST(PeriphDesc, TheBoardIsBuiltAsDescribed) {
    ktest::AsTask self;
    periph::up(std::string(periph::kMemoryBoard) + R"(
[memory_board]
dimm_ecc = false

[[lm87]]
address = 0x2E
r27 = 51

[fpga]
show_leds = true
)");
    EXPECT_EQ(hwLm87Get(0x2E, 0x27), 51);
    EXPECT_EQ(hwLm87Get(0x2C, 0x23), 192);  // nominal
    EXPECT_EQ(hwSpdByteGet(11), 0);        // a DIMM without error correction
    xlxInit();
    periph::console();
    sysLedSet(0x141);
    EXPECT_NE(periph::console().find("LEDs *.*.....* (0x141)\n"), std::string::npos);
}
