// The I2C driver on the board's bus, in both forms: chained chunks of four,
// writes, failures and a hung bus that leave the bus lock free, the survey
// and the register dump.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "board/i2cDrv.h"
#include "board/sysLib.h"
#include "hw/i2c.h"
#include "hw/lm87.h"
#include "hw/spd.h"
#include "periphFixture.h"
#include "pf/sem.h"
#include "support/ktest.h"

namespace {

enum Mode { POLLED, INTERRUPT };
const Mode kModes[] = {POLLED, INTERRUPT};
const char* name(Mode m) { return m == POLLED ? "polled" : "interrupt"; }

void board() {
    periph::up();
    sysHwInit();
}

void driver(Mode m) {
    ASSERT_EQ(periph::stepping([m] { return m == POLLED ? i2cPollInit() : i2cIntrInit(); }), 0);
}

std::vector<HwI2cXfer> bus() {
    HwI2cXfer x[64];
    int n = hwI2cLog(x, 64);
    return std::vector<HwI2cXfer>(x, x + n);
}

// {read, count, chained, addressed} of each transfer.
std::vector<std::vector<int>> shape(const std::vector<HwI2cXfer>& v) {
    std::vector<std::vector<int>> out;
    for (const HwI2cXfer& x : v) out.push_back({x.read, x.count, x.chained, x.addressed});
    return out;
}

bool semsFree() {
    bool ok = semTake(i2cPollSem, NO_WAIT) == OK && semTake(i2cIntrSem, NO_WAIT) == OK;
    semGive(i2cPollSem);
    semGive(i2cIntrSem);
    return ok;
}

}  // namespace

TEST(I2c, ReadsInChainedChunksOfFour) {
    ktest::AsTask self;
    board();
    for (Mode m : kModes) {
        SCOPED_TRACE(name(m));
        driver(m);
        for (int n : {8, 5}) {
            SCOPED_TRACE(n);
            bus();
            UINT8 b[8] = {};
            ASSERT_EQ(i2cRead(0x51, 0, b, n), 0);
            for (int k = 0; k < n; k++) EXPECT_EQ(b[k], hwSpdByteGet(k)) << k;
            std::vector<std::vector<int>> want = {{0, 1, 0, 1}, {1, 4, 1, 1}, {1, n - 4, 0, 0}};
            EXPECT_EQ(shape(bus()), want);
        }
        EXPECT_EQ(i2cState, 0);
        EXPECT_TRUE(semsFree());
    }
}

TEST(I2c, WritesChainTheirDataAndAZeroLengthWriteSendsOnlyThePointer) {
    ktest::AsTask self;
    board();
    for (Mode m : kModes) {
        SCOPED_TRACE(name(m));
        driver(m);
        UINT8 data[5] = {0x11, 0x22, 0x33, 0x44, static_cast<UINT8>(m)};
        bus();
        ASSERT_EQ(i2cWrite(0x68, 0x08, data, 5), 0);  // the clock's RAM
        std::vector<std::vector<int>> want = {{0, 1, 1, 1}, {0, 4, 1, 0}, {0, 1, 0, 0}};
        EXPECT_EQ(shape(bus()), want);
        UINT8 back[5] = {};
        ASSERT_EQ(i2cRead(0x68, 0x08, back, 5), 0);
        EXPECT_EQ(std::vector<UINT8>(back, back + 5), std::vector<UINT8>(data, data + 5));

        bus();
        ASSERT_EQ(i2cWrite(0x68, 0x10, nullptr, 0), 0);
        want = {{0, 1, 1, 1}};
        EXPECT_EQ(shape(bus()), want);
        EXPECT_EQ(i2cState, 0);
        EXPECT_TRUE(semsFree());
    }
}

TEST(I2c, FailuresEndTheTransactionAndFreeTheBus) {
    ktest::AsTask self;
    board();
    for (Mode m : kModes) {
        SCOPED_TRACE(name(m));
        driver(m);
        UINT8 b[4];
        std::string out = periph::captured([&] {
            EXPECT_EQ(i2cRead(0x10, 0, b, 4), -1);  // nothing at 0x10
            EXPECT_EQ(i2cWrite(0x10, 0, b, 2), -1);
        });
        EXPECT_EQ(i2cState, -1);
        EXPECT_TRUE(semsFree());
        if (m == POLLED) {
            EXPECT_NE(out.find("I2C ERROR: Aborted Xfer\n"), std::string::npos) << out;
        }

        // A monitor that fails one read of its +5 V register.
        ASSERT_EQ(hwLm87FailReads(0x2C, 0x23, 1), OK);
        periph::captured([&] { EXPECT_EQ(i2cRead(0x2C, 0x23, b, 1), -1); });
        ASSERT_EQ(i2cRead(0x2C, 0x23, b, 1), 0);
        EXPECT_EQ(b[0], 192);
        EXPECT_TRUE(semsFree());
    }
    EXPECT_EQ(i2cRead(0x51, 0, nullptr, 4), -1);
    EXPECT_EQ(i2cRead(0x51, 0, (UINT8*)"", -1), -1);
}

TEST(I2c, AHungBusTimesOut) {
    ktest::AsTask self;
    board();
    for (Mode m : kModes) {
        SCOPED_TRACE(name(m));
        driver(m);
        hwI2cStall(TRUE);
        UINT8 b[2];
        std::string out = periph::captured([&] { EXPECT_EQ(periph::stepping([&] { return i2cRead(0x51, 0, b, 2); }), -1); });
        if (m == POLLED) {
            EXPECT_NE(out.find("I2C ERROR: Timeout\n"), std::string::npos) << out;
        }
        hwI2cStall(FALSE);
        EXPECT_TRUE(semsFree());
        EXPECT_EQ(i2cRead(0x51, 0, b, 2), 0);
    }
}

TEST(I2c, NothingInstalledRefusesTransactions) {
    ktest::AsTask self;
    periph::up();
    UINT8 b[1];
    EXPECT_EQ(i2cRead(0x51, 0, b, 1), -1);
    EXPECT_EQ(i2cWrite(0x51, 0, b, 1), -1);
}

TEST(I2c, SurveyListsTheDevicesAndTheDumpShowsTheRegisters) {
    ktest::AsTask self;
    board();
    std::string out = periph::captured([] { EXPECT_EQ(periph::stepping(i2cSurvey), 0); });
    std::vector<std::string> addrs;
    for (size_t at = 0; (at = out.find(": ", at)) != std::string::npos; at += 2) addrs.push_back(out.substr(at - 2, 2));
    EXPECT_EQ(addrs, (std::vector<std::string>{"2c", "2e", "51", "68"})) << out;
    EXPECT_NE(out.find("51: 80 08 04 0c 0a 02 48 00 \n"), std::string::npos) << out;

    periph::console();
    EXPECT_EQ(i2cDump(), 0);
    std::string dump = periph::console();
    EXPECT_NE(dump.find("    --== I2C ==--"), std::string::npos) << dump;
    EXPECT_NE(dump.find("lsadr-00 hsadr-00 clkdiv-03 intrmsk-0f"), std::string::npos) << dump;
}
