// The default board's SCSI functions are SIOPs: their identities, their
// interrupt sources, their buses and the target ports made for the units
// the board puts on them.
#include "hw/uic.h"
#include "siop_fixture.h"
#include "support/board.h"

TEST(SiopBoard, DefaultBoardCarriesFourChannels) {
    ASSERT_EQ(ktest::defaultBoardUp(), OK);
    int n = 0;
    for (int k = 0; hwSiopAt(k); k++) n++;
    EXPECT_EQ(n, 4);
    // 1.0.0, 1.0.1, 1.1.0, 1.1.1 behind the bridge: UIC sources 28 to 31.
    for (int k = 0; k < 4; k++) {
        HwSiop* s = hwSiopAt(k);
        EXPECT_EQ(hwPciCfgGet(hwSiopPci(s), 0x00, 4), 0x000B1000u) << k;
        EXPECT_EQ(hwSiopChipType(s), 896);
        EXPECT_EQ(std::string(hwSiopBusName(s)), "scsi." + std::to_string(k));
        HwSiop* again = hwSiopAt(k);
        EXPECT_EQ(again, s);
    }
    // An interrupt of the third function reaches source 30.
    HwSiop* s = hwSiopAt(2);
    hwSiopRegWrite(s, SIOP_DIEN, SIOP_DSTAT_SIR, 1);
    hwLePut(hwSiopRam(s), 0x98080000, 4);  // INT 0
    hwLePut(hwSiopRam(s) + 4, 0, 4);
    ASSERT_EQ(hwSiopMap(s, 0x80400000, 0x80402000), OK);
    hwSiopRegWrite(s, SIOP_DSP, 0x80402000, 4);
    EXPECT_EQ(hwUicInputGet(30), 1);
    hwSiopRegRead(s, SIOP_DSTAT, 1);
    EXPECT_EQ(hwUicInputGet(30), 0);
    // Each chip's first function carries its board's EEPROM.
    for (int k : {0, 2}) {
        Wires w(hwSiopAt(k));
        EXPECT_EQ(w.poll(), 0) << k;
    }
    Wires none(hwSiopAt(1));
    EXPECT_EQ(none.poll(), 1);
    // The board's disk at scsi.0 id 0 answers selection on the first
    // function's bus; an id without a unit does not.
    HwScsiBus* b0 = hwSiopBus(hwSiopAt(0));
    HwScsiDev probe = {nullptr, nullptr, 0, 0x80, "probe"};
    EXPECT_EQ(hwScsiSelect(b0, &probe, 7, 3, FALSE), -1);
    EXPECT_EQ(hwScsiSelect(b0, &probe, 7, 0, FALSE), 0);
    EXPECT_EQ(hwScsiBusPhase(b0), HW_SCSI_COMMAND);
    hwScsiBusReset(b0, nullptr);
    hwLuDestroyAll();
}

TEST_F(SiopTest, PortsComeOnDemandForTheBoardsUnits) {
    HwLuConfig c;
    memset(&c, 0, sizeof c);
    c.kind = HW_LU_DISK;
    snprintf(c.id.vendor, sizeof c.id.vendor, "BFTEST");
    c.id.type = HW_LU_TYPE_DISK;
    c.id.ansi = 3;
    c.blockSize = 512;
    c.blocks = 64;
    c.loaded = 1;
    ASSERT_NE(hwLuCreate(hwSiopBusName(s), 5, 0, &c, ""), nullptr);
    EXPECT_EQ(hwScsiSelect(bus, nullptr, 7, 4, FALSE), -1);  // nothing at 4
    HwScsiDev probe = {nullptr, nullptr, 0, 0x80, "probe"};
    EXPECT_EQ(hwScsiSelect(bus, &probe, 7, 5, FALSE), 0);
    EXPECT_EQ(hwScsiBusPhase(bus), HW_SCSI_COMMAND);
    hwScsiBusReset(bus, nullptr);
    EXPECT_FALSE(hwScsiBusConn(bus).connected);
    // A narrow bus has ids 0 to 7 only.
    HwScsiBus* narrow = hwScsiBusCreate("narrow", FALSE);
    ASSERT_NE(hwLuCreate("narrow", 9, 0, &c, ""), nullptr);
    ASSERT_NE(hwLuCreate("narrow", 6, 0, &c, ""), nullptr);
    hwScsiPortsOnDemand(narrow, "narrow");
    EXPECT_EQ(hwScsiSelect(narrow, &probe, 7, 9, FALSE), -1);
    EXPECT_EQ(hwScsiSelect(narrow, &probe, 7, 6, FALSE), 0);
}
