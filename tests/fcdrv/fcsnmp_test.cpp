// The rows the driver fills for the SNMP agent: the controller-list records
// and the management rows of ports on the board's model.
#include "fcdrv_fixture.h"
#include "snmp/ctlrMib.h"
#include "snmp/fcCtlrRow.h"

namespace {

TEST_F(FcDrv, SnmpRowsOfTwoPorts) {
    boot("isp2200a", "isp2300");
    upQuiet();
    FcCtrlInfo rec[2];
    memset(rec, 0xEE, sizeof rec);
    int n = -1;
    run([&] { n = fcCtrlInfoGet(rec, 1); });
    EXPECT_EQ(n, 2);  // the count of controllers, whatever room there is
    EXPECT_EQ(rec[1].pci.bus, 0xEE);  // only the room given is filled
    run([&] { n = fcCtrlInfoGet(rec, 2); });
    ASSERT_EQ(n, 2);
    for (int k = 0; k < 2; k++) {
        EXPECT_EQ(rec[k].pci.bus, 0);
        EXPECT_EQ(rec[k].pci.device, 7 + k);
        EXPECT_EQ(rec[k].pci.function, 0);
        EXPECT_EQ(rec[k].pci.vendorId, FC_PCI_VENDOR);
        EXPECT_EQ(rec[k].port, (UINT32)k);
        EXPECT_EQ(rec[k].nodeHi, 0x1000025Au);
        EXPECT_EQ(rec[k].nodeLo, 0x17000001u);
        EXPECT_EQ(rec[k].hundred, 100u);
        EXPECT_EQ(rec[k].zero, 0u);
        EXPECT_EQ(rec[k].fwState, 3u);
    }
    EXPECT_EQ(rec[0].fwVersion, 0x0201);
    EXPECT_EQ(rec[1].fwVersion, 0x0300);

    FcCtlrRow row;
    EXPECT_EQ(fcCtlrFind(&row, 3), -1);
    run([&] { n = fcCtlrFind(&row, 1); });
    ASSERT_EQ(n, 0);
    EXPECT_EQ(row.fwState, 3);
    EXPECT_EQ(row.maxSpeed, 100u);
    EXPECT_STREQ(row.portName, "2001025A:17000001");
    const UINT8 port[8] = {0x20, 0x01, 0x02, 0x5A, 0x17, 0x00, 0x00, 0x01};
    EXPECT_EQ(0, memcmp(row.portWwn, port, 8));
    EXPECT_EQ(row.fwVersion, 0x0201u);
    EXPECT_STREQ(row.fwRev, "2.01.24");
    EXPECT_STREQ(row.hwRev, "");
    EXPECT_STREQ(row.serial, "data unavailable");
    EXPECT_EQ(row.chipType, 2201);
    EXPECT_EQ(row.frameSize, 2048);
    FcCtrl* c = fcCtrlOf(1);
    EXPECT_EQ(row.frameBufferSize, (INT32)(c->fifoKB * 2048 + 4416));
    EXPECT_STREQ(row.nodeName, "1000025a:17000001");
    EXPECT_EQ(row.loopId, c->loopId);
    EXPECT_EQ(row.alpa, c->alpa);
    EXPECT_EQ(row.portId, c->portId & 0xFFFFFF);

    run([&] { n = fcCtlrFind(&row, 2); });
    ASSERT_EQ(n, 0);
    EXPECT_EQ(row.maxSpeed, 200u);
    EXPECT_EQ(row.chipType, 2300);
    EXPECT_EQ(row.currentSpeed, 2);
    EXPECT_EQ(row.frameBufferSize, (INT32)(fcCtrlOf(2)->fifoKB * 2048 + 4416));
    EXPECT_GT(row.frameBufferSize, 4416);

    // Without a loop address the link counters carry the error in all six;
    // the topology codes follow the link's.
    c->loopId = 126;
    for (auto [topology, code] : {std::pair{0, 0}, {1, 3}, {2, 1}, {3, 4}, {0xFF00, 255}}) {
        c->topology = (UINT16)topology;
        run([&] { n = fcCtlrFind(&row, 1); });
        ASSERT_EQ(n, 0);
        EXPECT_EQ(row.topology, code) << topology;
    }
    for (int k = 0; k < 6; k++) EXPECT_EQ(row.counters[k], -2);
}

TEST_F(FcDrv, TheSnmpControllerDumpShowsThePortsWhereTheySit) {
    boot("", "isp2200");  // port 2 alone: its row is the second
    upQuiet();
    std::string out;
    run([&] {
        EXPECT_EQ(snmpFCInit(), 1);
        out = ktest::captured([] { snmpFCDump(); });
    });
    EXPECT_EQ(out, "snmpFCDump 1 entries\nbus 0 dev 8 func 0 \n");
}

TEST_F(FcDrv, SnmpRecordOfAStoppedPort) {
    boot("isp2200", "");
    upQuiet();
    FcCtrlInfo rec[2];
    fcCtrlOf(1)->running = 0;
    int n = -1;
    run([&] { n = fcCtrlInfoGet(rec, 2); });
    EXPECT_EQ(n, 1);
    EXPECT_EQ(rec[0].fwState, 0x88u);
    EXPECT_EQ(rec[0].fwVersion, 0);
    FcCtlrRow row;
    EXPECT_EQ(fcCtlrFind(&row, 2), -1);
}

}  // namespace
