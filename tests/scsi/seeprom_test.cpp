// The board EEPROM read and written bit by bit through the SIOP's GPREG
// and GPCNTL, as the firmware drives the two wires (SDA released for a 1,
// driven low for a 0); the general-purpose pins' bus type and termination.
#include <unistd.h>

#include "hw/seeprom.h"
#include "siop_fixture.h"


TEST_F(SiopTest, EepromPagesPollingAndReads) {
    HwSeeprom* e = hwSeepromCreate(nullptr);
    HwSiopPins pins = {TRUE, TRUE, e};
    hwSiopPinsSet(s, &pins);
    Wires w(s);
    // Page write at 12: the four bytes; the page rolls over within itself.
    w.start();
    ASSERT_EQ(w.write(0xA0), 0);
    ASSERT_EQ(w.write(14), 0);
    for (UINT8 b : {0x11, 0x22, 0x33, 0x44}) ASSERT_EQ(w.write(b), 0);
    w.stop();
    EXPECT_TRUE(hwSeepromBusy(e));
    EXPECT_EQ(w.poll(), 1);  // the write cycle: no acknowledge
    int polls = 0;
    while (w.poll() != 0 && polls < 1000) usleep(100), polls++;
    EXPECT_LT(polls, 1000);
    UINT8* m = hwSeepromData(e);
    EXPECT_EQ(m[14], 0x11);
    EXPECT_EQ(m[15], 0x22);
    EXPECT_EQ(m[12], 0x33);
    EXPECT_EQ(m[13], 0x44);
    EXPECT_EQ(m[16], 0xFF);
    // Random read of 15: address, repeated START, A1h, one byte.
    w.start();
    ASSERT_EQ(w.write(0xA0), 0);
    ASSERT_EQ(w.write(15), 0);
    w.start();
    ASSERT_EQ(w.write(0xA1), 0);
    EXPECT_EQ(w.read(false), 0x22);
    w.stop();
    // Sequential read of the whole part.
    for (int k = 0; k < HW_SEEPROM_SIZE; k++) m[k] = (UINT8)(k * 3);
    w.start();
    ASSERT_EQ(w.write(0xA0), 0);
    ASSERT_EQ(w.write(0), 0);
    w.start();
    ASSERT_EQ(w.write(0xA1), 0);
    for (int k = 0; k < HW_SEEPROM_SIZE; k++) ASSERT_EQ(w.read(k < HW_SEEPROM_SIZE - 1), (UINT8)(k * 3)) << k;
    w.stop();
    // Another device address and a part that never acknowledges.
    w.start();
    EXPECT_EQ(w.write(0xA2), 1);
    w.stop();
    hwSeepromNeverAck(e, TRUE);
    EXPECT_EQ(w.poll(), 1);
    hwSeepromNeverAck(e, FALSE);
    EXPECT_EQ(w.poll(), 0);
}

TEST_F(SiopTest, EepromKeepsItsStateFile) {
    char path[] = "/tmp/bf-seeprom-XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    unlink(path);
    HwSeeprom* e = hwSeepromCreate(path);
    ASSERT_NE(e, nullptr);
    HwSiopPins pins = {TRUE, TRUE, e};
    hwSiopPinsSet(s, &pins);
    Wires w(s);
    w.start();
    w.write(0xA0);
    w.write(0x40);
    w.write(0xC3);
    w.stop();
    HwSeeprom* again = hwSeepromCreate(path);
    EXPECT_EQ(hwSeepromData(again)[0x40], 0xC3);
    hwSeepromFree(again);
    unlink(path);
}

TEST_F(SiopTest, PinsReportBusTypeAndTermination) {
    struct Case {
        BOOL lvd, term;
        UINT8 bits;  // GPREG bits 2 and 3 with the pins as inputs
    } cases[] = {{TRUE, TRUE, 0x04}, {TRUE, FALSE, 0x0C}, {FALSE, TRUE, 0x08}, {FALSE, FALSE, 0x00}};
    for (const Case& c : cases) {
        HwSiopPins pins = {c.lvd, c.term, nullptr};
        hwSiopPinsSet(s, &pins);
        hwSiopRegWrite(s, SIOP_GPCNTL, 0x0F, 1);
        EXPECT_EQ(hwSiopRegRead(s, SIOP_GPREG, 1) & 0x0C, c.bits);
        EXPECT_EQ(hwSiopRegRead(s, SIOP_STEST4, 1) & 0xC0, c.lvd ? 0xC0u : 0x40u);
    }
    // The firmware switches the terminators: GPIO3 and GPIO4 as outputs,
    // the strobe on GPIO4, then both inputs again.
    HwSiopPins pins = {TRUE, TRUE, nullptr};
    hwSiopPinsSet(s, &pins);
    hwSiopRegWrite(s, SIOP_GPCNTL, hwSiopRegRead(s, SIOP_GPCNTL, 1) & 0xE7, 1);
    hwSiopRegWrite(s, SIOP_GPREG, 0x18, 1);  // bit 3 set on LVD: disabled
    hwSiopRegWrite(s, SIOP_GPREG, 0x08, 1);
    hwSiopRegWrite(s, SIOP_GPCNTL, hwSiopRegRead(s, SIOP_GPCNTL, 1) | 0x18, 1);
    EXPECT_EQ(hwSiopRegRead(s, SIOP_GPREG, 1) & 0x08, 0x08u);  // terminators off
}
