// The world behind a port: the fabric's name server and fabric login,
// initiator commands to the devices' units, the GBIC's serial-ID bus bit by
// bit, and the controller's NVRAM over its Microwire register.
#include <unistd.h>

#include "fc_fixture.h"
#include "hw/board.h"

namespace {

// Tests what lies behind a port, on top of FcTest. FcFabric sets up a fabric port with two devices
// and their units before bringUp, and its tests send name server requests, logins and SCSI
// commands by loop id. FcGbic toggles two GPIO lines to read a module's serial ID, and the NVRAM
// test clocks a serial memory in the same bitwise manner. The remaining tests cover point-to-point
// links, loopback, board descriptions and a device with no units.
class FcFabric : public FcTest {
protected:
    void SetUp() override {
        make("isp2300");
        ASSERT_EQ(hwFcPortConfig(0, "fabric", 2, 1, 0), OK);
        HwLuConfig c = disk();
        ASSERT_NE(hwLuCreate("fc.0", 1, 0, &c, ""), nullptr);
        ASSERT_NE(hwLuCreate("fc.0", 2, 0, &c, ""), nullptr);
        ASSERT_EQ(hwFcDeviceAdd(0, 1, 0x2000000000000001ull, 0x2100000000000001ull, 0x030100, 0), OK);
        ASSERT_EQ(hwFcDeviceAdd(0, 2, 0x2000000000000002ull, 0x2100000000000002ull, 0x020500, 1), OK);
        bringUp();
    }
    // SEND SNS with a request built as the driver builds it; the response at 0x6000.
    UINT16 sns(UINT16 code, UINT32 param, int words, const UINT8* name = nullptr) {
        UINT8* q = ptr(0x5000);
        memset(q, 0, 64);
        q[0] = 0x30;  // response words
        q[1] = 0x01;
        put32(q + 4, bus(0x6000));
        // Counts the 16-bit words after the first 16 bytes, so it is the caller's words less 8:
        // 14, 30 and 18 give 6, 22 and 10.
        q[12] = code == 0x0100 ? 6 : code == 0x0217 ? 22 : 10;
        q[16] = (UINT8)code;
        q[17] = (UINT8)(code >> 8);
        put32(q + 24, param);
        if (name)
            for (int k = 0; k < 8; k++) q[28 + k] = name[7 - k];
        if (code == 0x0217) q[29] = 0x01;
        UINT32 a = bus(0x5000);
        return mbox({{0, 0x6E}, {1, (UINT16)words}, {2, (UINT16)(a >> 16)}, {3, (UINT16)a}, {6, 0}, {7, 0}});
    }
    UINT32 ganId() const {
        // The id has its high byte first at offset 17, so bytes 02 05 00 give 0x020500.
        const UINT8* r = ptr(0x6000);
        return (UINT32)r[17] << 16 | r[18] << 8 | r[19];
    }
};

TEST_F(FcFabric, NameServerWalkWrapsAndFabricLogin) {
    UINT16 o[32];
    ASSERT_EQ(mbox({{0, 0x20}}, o), 0x4000);
    EXPECT_EQ(o[6], 1);  // fabric loop
    UINT32 me = (UINT32)o[3] << 16 | o[2];
    EXPECT_EQ(me >> 8, 0x0201u);
    // Registration: FC-4 types, node name, port name (names last byte first).
    const UINT8 nn[8] = {0x10, 0x00, 0x00, 0x02, 0x5A, 0x17, 0x00, 0x01};
    const UINT8 pn[8] = {0x20, 0x01, 0x00, 0x02, 0x5A, 0x17, 0x00, 0x01};
    ASSERT_EQ(sns(0x0217, me, 30), 0x4000);
    // The mailbox status only says that the exchange took place; the name server's own answer is
    // in the reply, where byte 9 is 0x02 for an accepted request.
    EXPECT_EQ(ptr(0x6000)[9], 0x02);
    ASSERT_EQ(sns(0x0213, me, 18, nn), 0x4000);
    EXPECT_EQ(ptr(0x6000)[9], 0x02);
    ASSERT_EQ(sns(0x0212, me, 18, pn), 0x4000);
    EXPECT_EQ(ptr(0x6000)[9], 0x02);
    // GAN from 0: every port in id order, then back to the first.
    std::vector<UINT32> seen;
    UINT32 id = 0;
    // Three ports make the fourth query return the first id again; the limit of six ends the loop
    // if the walk never wraps.
    for (int k = 0; k < 6; k++) {
        ASSERT_EQ(sns(0x0100, id, 14), 0x4000);
        id = ganId();
        if (!seen.empty() && id == seen[0]) break;
        seen.push_back(id);
    }
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0], me);
    EXPECT_EQ(seen[1], 0x020500u);
    EXPECT_EQ(seen[2], 0x030100u);
    ASSERT_EQ(sns(0x0100, 0x020500, 14), 0x4000);
    EXPECT_EQ(ptr(0x6000)[27], 0x01);  // port name of 030100
    EXPECT_EQ(ptr(0x6000)[291], 0x01); // its node name
    // Fabric login at 130..254 only; a used loop id and a used port id.
    EXPECT_EQ(mbox({{0, 0x6F}, {1, 129 << 8 | 1}, {2, 0x03}, {3, 0x0100}}), 0x4006);
    // Mailbox 1 is 0x8201, with the loop id in the high byte; mailboxes 2 and 3 join to port id
    // 0x030100.
    ASSERT_EQ(mbox({{0, 0x6F}, {1, 130 << 8 | 1}, {2, 0x03}, {3, 0x0100}}, o), 0x4000);
    EXPECT_EQ(o[1] & 1, 0);  // a target
    // Loop id 130 is taken by another port, and the chip tells which: the id comes back in
    // mailboxes 1 and 2, not in 2 and 3 as it was sent.
    ASSERT_EQ(mbox({{0, 0x6F}, {1, 130 << 8 | 1}, {2, 0x02}, {3, 0x0500}}, o), 0x4008);
    EXPECT_EQ((UINT32)o[1] << 16 | o[2], 0x030100u);
    ASSERT_EQ(mbox({{0, 0x6F}, {1, 131 << 8 | 1}, {2, 0x03}, {3, 0x0100}}, o), 0x4007);
    EXPECT_EQ(o[1], 130);
    ASSERT_EQ(mbox({{0, 0x6F}, {1, 131 << 8 | 1}, {2, 0x02}, {3, 0x0500}}), 0x4000);
    // The failed login leaves 132 free, which the host login below depends on.
    EXPECT_EQ(mbox({{0, 0x6F}, {1, 132 << 8 | 1}, {2, 0x09}, {3, 0x0900}}), 0x4005);  // nobody there
    // A host behind the fabric logs in at the next free loop id above 129;
    // the router's login to it reports an initiator.
    HwFcHost* h = hwFcHostAdd(0, 0x2000000000000077ull, 0x2100000000000077ull, 0x040100);
    ASSERT_EQ(hwFcHostLogin(h), OK);
    EXPECT_EQ(hwFcHostLoopId(h), 132);
    ASSERT_EQ(mbox({{0, 0x6F}, {1, 132 << 8 | 1}, {2, 0x04}, {3, 0x0100}}, o), 0x4000);
    EXPECT_EQ(o[1] & 1, 1);
    // A device that leaves: RSCN.
    events.clear();
    // events was emptied first, so the 0x8015 found below comes from this removal.
    ASSERT_EQ(hwFcDeviceRemove(0, 2), OK);
    serviceAll();
    EXPECT_TRUE(sawEvent(0x8015));
}

TEST_F(FcFabric, InitiatorCommandsReachTheUnitsAndTimeOut) {
    UINT16 o[32];
    ASSERT_EQ(mbox({{0, 0x6F}, {1, 130 << 8 | 1}, {2, 0x03}, {3, 0x0100}}, o), 0x4000);
    ASSERT_EQ(mbox({{0, 0x6F}, {1, 131 << 8 | 1}, {2, 0x02}, {3, 0x0500}}, o), 0x4000);
    // Builds a type 0x11 entry: the handle at 4 comes back in the status entry, the CDB has the 16
    // bytes from 20 to 35, and one data segment follows with the same length as the whole
    // transfer.
    auto cmd = [&](int loopId, std::vector<UINT8> cdb, UINT32 len, UINT32 handle, int tmo = 10) {
        std::vector<UINT8> e(64, 0);
        e[0] = 0x11;
        e[1] = 1;
        put32(&e[4], handle);
        e[9] = (UINT8)loopId;
        e[12] = 0x28;  // simple, read
        e[16] = (UINT8)tmo;
        e[18] = 1;
        memcpy(&e[20], cdb.data(), cdb.size());
        put32(&e[36], len);
        put32(&e[40], bus(0x8000));
        put32(&e[44], len);
        request(e);
    };
    // The first command sees the unit's power-on unit attention, with sense.
    cmd(130, {0x00, 0, 0, 0, 0, 0}, 0, 0xCAFE0000);
    auto st = take(0x03);
    ASSERT_EQ(st.size(), 1u);
    // The low byte is the SCSI status, 0x02 for CHECK CONDITION; the 18 sense bytes counted at
    // offset 18 start at offset 32.
    EXPECT_EQ(get16(&st[0][8]), 0x0202);
    EXPECT_EQ(get16(&st[0][18]), 18);
    // Sense key 6 is UNIT ATTENTION and additional code 0x29 a power-on or reset. Reporting it
    // clears it, so the commands that follow run normally.
    EXPECT_EQ(st[0][32 + 2] & 0x0F, 6);
    EXPECT_EQ(st[0][32 + 12], 0x29);
    cmd(130, {0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 8, 0xCAFE0001);
    st = take(0x03);
    ASSERT_EQ(st.size(), 1u);
    EXPECT_EQ(get32(&st[0][4]), 0xCAFE0001u);
    EXPECT_EQ(get16(&st[0][10]), 0);
    EXPECT_EQ(get16(&st[0][8]) & 0xFF, 0);
    EXPECT_EQ(ptr(0x8000)[2], 0x07);  // last LBA 2047
    EXPECT_EQ(ptr(0x8000)[3], 0xFF);
    // Short read: residual under.
    cmd(130, {0x12, 0, 0, 0, 36, 0}, 96, 2);
    st = take(0x03);
    ASSERT_EQ(st.size(), 1u);
    EXPECT_EQ(get16(&st[0][8]) & 0x0800, 0x0800);
    // The entry allows 96 bytes and the CDB asks for 36, which leaves 60 unmoved.
    EXPECT_EQ(get32(&st[0][20]), 60u);
    // The downstream router lists page C0h and names itself there.
    cmd(131, {0x12, 1, 0xC0, 0, 60, 0}, 60, 3);
    // INQUIRY is answered even with a unit attention pending, so loop id 131 needs no earlier
    // command to clear one.
    ASSERT_EQ(take(0x03).size(), 1u);
    EXPECT_EQ(memcmp(ptr(0x8000) + 4, "VARNELTH", 8), 0);
    // A loop id nobody logged into.
    cmd(140, {0x00, 0, 0, 0, 0, 0}, 0, 4);
    st = take(0x03);
    ASSERT_EQ(st.size(), 1u);
    EXPECT_EQ(get16(&st[0][10]), HW_ISP_CS_PORT_LOGGED_OUT);
    // A device that never answers: the chip times the command out.
    HwLuFault f{};
    f.kind = HW_LU_FAULT_HANG;
    f.opcode = -1;
    ASSERT_EQ(hwLuFaultSet(hwLuAt(hwLuTargetFind("fc.0", 1), 0), &f), OK);
    cmd(130, {0x00, 0, 0, 0, 0, 0}, 0, 5, 1);
    EXPECT_TRUE(take(0x03).empty());
    // The command carries a limit of 1, and up to 300 sleeps of 10 ms allow about three seconds
    // for it to expire.
    for (int k = 0; k < 300 && responses.empty(); k++) {
        usleep(10000);
        serviceAll();
    }
    st = take(0x03);
    ASSERT_EQ(st.size(), 1u);
    EXPECT_EQ(get16(&st[0][10]), HW_ISP_CS_CMD_TIMEOUT);
    EXPECT_EQ(get32(&st[0][4]), 5u);
    // ABORT COMMAND by handle: the device's task ends and the chip answers.
    cmd(130, {0x00, 0, 0, 0, 0, 0}, 0, 0x00060006, 0);
    // The hang fault is still set, so the command stays open until the abort.
    EXPECT_TRUE(take(0x03).empty());
    ASSERT_EQ(mbox({{0, 0x15}, {1, 130 << 8}, {2, 0x0006}, {3, 0x0006}, {6, 0}}), 0x4000);
    st = take(0x03);
    ASSERT_EQ(st.size(), 1u);
    EXPECT_EQ(get16(&st[0][10]), HW_ISP_CS_CMD_ABORTED);
    EXPECT_EQ(mbox({{0, 0x15}, {1, 130 << 8}, {2, 0x0006}, {3, 0x0006}, {6, 0}}), 0x4005);  // gone
    // LUN RESET and ABORT DEVICE on a logged-in device; refused elsewhere.
    EXPECT_EQ(mbox({{0, 0x7E}, {1, 130 << 8}, {2, 0}}), 0x4000);
    EXPECT_EQ(mbox({{0, 0x16}, {1, 130 << 8}, {2, 0}}), 0x4000);
    EXPECT_EQ(mbox({{0, 0x16}, {1, 150 << 8}, {2, 0}}), 0x4005);
}

// The driver's two-wire primitives on the GPIO register (open drain: a
// line is released by clearing its enable bit, pulled low by enabling it
// with its data bit clear).
class FcGbic : public FcTest {
protected:
    // Copies of the data and enable registers, which the helpers edit and put writes out. Clock
    // bit 0x40 and data bit 0x80 start disabled, so both lines start released.
    UINT16 data = 0x03, en = 0x13;
    void put() {
        wr(0xCE, en);
        wr(0xCC, data);
    }
    void line(UINT16 bit, bool high) {
        if (high) en &= (UINT16)~bit;
        else {
            data &= (UINT16)~bit;
            en |= bit;
        }
        put();
    }
    int sda() { return (rd(0xCC) >> 7) & 1; }
    // Data falls while the clock is high, which marks a start. In a repeated start getAck has left
    // data released, so raising the clock first makes no stop.
    void start() { line(0x40, 1); line(0x80, 1); line(0x80, 0); line(0x40, 0); }
    void stop() { line(0x80, 0); line(0x40, 1); line(0x80, 1); }
    void sendByte(UINT8 b) {
        // Unlike line, this drives the data line both ways: the enable bit stays on and the data
        // bit carries the value.
        en |= 0x80;
        for (int k = 7; k >= 0; k--) {
            data = (UINT16)((data & ~0x80) | ((b >> k) & 1 ? 0x80 : 0));
            put();
            line(0x40, 1);
            line(0x40, 0);
        }
        line(0x80, 1);
    }
    int getAck() {
        line(0x80, 1);
        line(0x40, 1);
        // 0 means a device pulled the line low; with nobody there it stays at 1.
        int a = sda();
        line(0x40, 0);
        return a;
    }
    UINT8 getByte() {
        line(0x80, 1);
        int b = 0;
        for (int k = 0; k < 8; k++) {
            line(0x40, 1);
            b = b << 1 | sda();
            line(0x40, 0);
        }
        return (UINT8)b;
    }
    void ack() { line(0x80, 0); line(0x40, 1); line(0x40, 0); line(0x80, 1); }
    // Leaving data high on the ninth clock ends the read; the device then lets go of the line and
    // stop can work it.
    void nack() { line(0x80, 1); line(0x40, 1); line(0x40, 0); }
    std::vector<UINT8> readSeq(int n) {
        std::vector<UINT8> r;
        start();
        sendByte(0xA0);
        acks.push_back(getAck());
        sendByte(0);
        acks.push_back(getAck());
        // A second start without a stop turns the bus to reading and keeps the byte address 0 just
        // sent.
        start();
        sendByte(0xA1);
        acks.push_back(getAck());
        for (int k = 0; k < n; k++) {
            r.push_back(getByte());
            if (k + 1 < n) ack();
            else nack();
        }
        stop();
        return r;
    }
    std::vector<int> acks;
};

TEST_F(FcGbic, SerialIdReadBitByBitStartsWithADummyByte) {
    make("isp2300");
    put();
    EXPECT_EQ((rd(0xCC) >> 5) & 7, 6);  // serial module definition
    UINT8 rom[128] = {};
    // Neighbouring bytes differ by 3, so data shifted by one place cannot pass as correct.
    for (int k = 0; k < 128; k++) rom[k] = (UINT8)(k * 3 + 1);
    hwIspGbicSet(isp, 6, 0, 0, rom);
    std::vector<UINT8> r = readSeq(96);
    EXPECT_EQ(acks, (std::vector<int>{0, 0, 0}));
    EXPECT_EQ(r[0], 0xFF);  // the dummy the driver discards
    for (int k = 1; k < 96; k++) ASSERT_EQ(r[k], rom[k - 1]) << k;
    // No module: nothing acknowledges and the pins read 7.
    hwIspGbicSet(isp, 7, 0, 0, nullptr);
    // readSeq appends its three results, so the old ones must go first.
    acks.clear();
    r = readSeq(2);
    EXPECT_EQ(acks, (std::vector<int>{1, 1, 1}));
    EXPECT_EQ((rd(0xCC) >> 5) & 7, 7);
    // Transmitter fault and loss of signal are inputs 2 and 3.
    hwIspGbicSet(isp, 6, 1, 0, nullptr);
    EXPECT_EQ(rd(0xCC) & 0x0C, 0x04);
}

TEST_F(FcGbic, TransmitterDisableTakesTheLinkDown) {
    make("isp2300");
    put();
    bringUp();
    events.clear();
    // Bit 0x10 is already enabled in en, so changing its data bit alone switches the transmitter.
    data |= 0x10;
    put();
    serviceAll();
    EXPECT_EQ(hwIspTxDisabled(isp), 1);
    EXPECT_TRUE(sawEvent(0x8012));
    events.clear();
    data &= (UINT16)~0x10;
    put();
    serviceAll();
    EXPECT_TRUE(sawEvent(0x8011));
}

TEST_F(FcTest, NvramMicrowireReadAndWrite) {
    make("isp2200");
    UINT8 block[256];
    // Word a reads as bytes 2a and 2a + 1, high byte first: word 5 is 0x0A0B.
    for (int k = 0; k < 256; k++) block[k] = (UINT8)k;
    hwIspNvramSet(isp, block);
    // Value 2 keeps the part selected, 1 is the clock and b is 0 or 4 for the data bit, which is
    // set before the clock rises.
    auto clock = [&](int b) {
        wr(0x0E, (UINT16)(b | 2));
        wr(0x0E, (UINT16)(b | 3));
        wr(0x0E, (UINT16)(b | 2));
    };
    auto bits = [&](UINT32 v, int n) {
        for (int k = n - 1; k >= 0; k--) clock((v >> k) & 1 ? 4 : 0);
    };
    auto readWord = [&](int a) {
        // Eleven bits: start bit 1, opcode 10, then an 8-bit address.
        bits(0x600 | (UINT32)a, 11);
        UINT16 v = 0;
        for (int k = 0; k < 16; k++) {
            wr(0x0E, 3);
            v = (UINT16)(v << 1 | ((rd(0x0E) >> 3) & 1));
            wr(0x0E, 2);
        }
        wr(0x0E, 0);
        return v;
    };
    EXPECT_EQ(readWord(0), 0x0001);
    EXPECT_EQ(readWord(5), 0x0A0B);
    // Write enable, erase, write, ready, write disable.
    bits(0x4FF, 11);  // 1 00 11111111
    wr(0x0E, 0);
    bits(0x700 | 5, 11);
    wr(0x0E, 0);
    // Selecting the part again without a start bit shows on bit 3 whether it has finished.
    wr(0x0E, 2);
    EXPECT_EQ(rd(0x0E) & 8, 8);  // ready
    wr(0x0E, 0);
    // 27 bits in one go: start bit, opcode 01 and address 5, then the 16 data bits.
    bits((0x500u | 5) << 16 | 0xBEEF, 27);
    wr(0x0E, 0);
    bits(0x400, 11);  // write disable
    wr(0x0E, 0);
    EXPECT_EQ(readWord(5), 0xBEEF);
    // Disabled: a write changes nothing.
    bits((0x500u | 6) << 16 | 0x1111, 27);
    wr(0x0E, 0);
    EXPECT_EQ(readWord(6), 0x0C0D);
    hwIspNvramGet(isp, block);
    EXPECT_EQ(block[10], 0xBE);
    EXPECT_EQ(block[11], 0xEF);
}

TEST_F(FcTest, PointToPointLinkReportsItsConnection) {
    make("isp2310");
    ASSERT_EQ(hwFcPortConfig(0, "point-to-point", 5, 2, 0), OK);
    bringUp();
    EXPECT_TRUE(sawEvent(0x8030));
    EXPECT_TRUE(sawEvent(0x8036));
    EXPECT_TRUE(sawEvent(0x8011));
    UINT16 o[32];
    ASSERT_EQ(mbox({{0, 0x20}}, o), 0x4000);
    EXPECT_EQ(o[6], 3);
    EXPECT_EQ((UINT32)o[3] << 16 | o[2], 0x050201u);
    // DATA RATE: 2 Gbps, then set to 1 Gbps.
    ASSERT_EQ(mbox({{0, 0x5D}, {1, 0}}, o), 0x4000);
    // 1 stands for 2 Gbps and 0 for 1 Gbps; a 0 in mailbox 1 of the request only reads the rate.
    EXPECT_EQ(o[1], 1);
    ASSERT_EQ(mbox({{0, 0x5D}, {1, 1}, {2, 0}}), 0x4000);
    ASSERT_EQ(mbox({{0, 0x5D}, {1, 0}}, o), 0x4000);
    EXPECT_EQ(o[1], 0);
}

TEST_F(FcTest, LoopBackNeedsAPlug) {
    make("isp2300");
    bringUp();
    for (int k = 0; k < 4096; k++) ptr(0x20000)[k] = (UINT8)(k * 5);
    UINT32 src = bus(0x20000), dst = bus(0x30000);
    std::vector<std::pair<int, UINT16>> cmd = {{0, 0x45}, {1, 0x32}, {10, 4096}, {11, 0}, {12, 0}, {13, 0},
                                               {14, (UINT16)src}, {15, (UINT16)(src >> 16)},
                                               {16, (UINT16)dst}, {17, (UINT16)(dst >> 16)}, {18, 1}, {19, 0}};
    // Without a plug the command ends with 0x400B; the last argument of hwFcPortConfig below puts
    // one in.
    EXPECT_EQ(mbox(cmd), 0x400B);
    ASSERT_EQ(hwFcPortConfig(0, "loop", 1, 0, 1), OK);
    EXPECT_EQ(mbox(cmd), 0x4000);
    EXPECT_EQ(memcmp(ptr(0x20000), ptr(0x30000), 4096), 0);
    hwIspFault(isp, HW_ISP_FAULT_LOOPBACK, 2);
    UINT16 o[32];
    EXPECT_EQ(mbox(cmd, o), 0x400C);
    EXPECT_EQ(o[1], 2);
}

}  // namespace

namespace {

TEST(FcBoard, DescriptionKeysAndTheirErrors) {
    static HwBoardDesc d;
    char err[256] = "";
    hwBoardDefaults(&d);
    ASSERT_EQ(hwBoardLoad(hwBoardDefaultPath(), &d, err, sizeof err), OK) << err;
    EXPECT_EQ(d.fc.deviceCount, 2);
    EXPECT_EQ(d.fc.hostCount, 1);
    EXPECT_STREQ(d.fc.port[1].topology, "fabric");
    EXPECT_EQ(d.fc.device[1].addr, 0x010300u);
    struct Case {
        const char* text;
        const char* error;  // nullptr: accepted
    };
    // Each error is looked for as a part of the message. 0x1FFFF is 131071, the highest value
    // taken, and 0x20000 is one too many. The 0 in fc.0 counts the table in the text, not the
    // port: those cases set port = 1.
    const Case cases[] = {
        {"[[fc]]\nport = 0\ntopology = \"point-to-point\"\ndomain = 3\n", nullptr},
        {"[[fc]]\nport = 0\ntopology = \"ring\"\n", "topology must be"},
        {"[[fc]]\nport = 2\n", "port must be between 0 and 1"},
        {"[[fc]]\nport = 1\nloopback = true\nloopback_corrupt = 0x1FFFF\n", nullptr},
        {"[[fc]]\nport = 1\nloopback_corrupt = 4\n", "t.toml:3: fc.0.loopback_corrupt needs loopback = true"},
        {"[[fc]]\nport = 1\nloopback = true\nloopback_corrupt = 0x20000\n",
         "t.toml:4: fc.0.loopback_corrupt must be between 0 and 131071"},
        {"[[fc]]\nport = 1\nloopback = true\nloopback_corrupt = \"first\"\n", "t.toml:4: fc.0.loopback_corrupt must be a number"},
        {"[[fc_device]]\nport = 0\nid = 1\nnode_name = 1\nport_name = 2\nalpa = 0xE1\nport_id = 0x10200\n",
         "needs one of alpa and port_id"},
        {"[[fc_device]]\nport = 0\nnode_name = 1\nport_name = 2\nalpa = 0xE1\n", "id is missing"},
        {"[[fc_host]]\nport = 0\nnode_name = 1\nport_name = 2\nport_id = 0x10\n", "port_id must be between"},
        {"[[fc_host]]\nport = 0\nnode_name = 1\nport_name = 2\nalpa = 0xE8\nlogin = true\n", "login"},
    };
    for (const Case& c : cases) {
        hwBoardDefaults(&d);
        err[0] = 0;
        STATUS st = hwBoardParse(c.text, "t.toml", &d, err, sizeof err);
        if (!c.error) {
            EXPECT_EQ(st, OK) << c.text << err;
        } else {
            EXPECT_EQ(st, ERROR) << c.text;
            EXPECT_NE(strstr(err, c.error), nullptr) << err;
        }
    }
    // What the board makes: a device without units answers as an empty target.
    hwBoardDefaults(&d);
    ASSERT_EQ(hwBoardParse("[[fc_device]]\nport = 0\nid = 9\nnode_name = 0x20\nport_name = 0x21\nalpa = 0xE2\n",
                           "t.toml", &d, err, sizeof err),
              OK)
        << err;
    ASSERT_EQ(hwFcBoardInit(&d.fc), OK);
    EXPECT_EQ(hwFcBoardInit(&d.fc), ERROR);  // the address is taken now
    // A plain TEST has no TearDown from FcTest, so it removes the controllers itself.
    hwIspDestroyAll();
}

TEST_F(FcTest, DeviceWithoutUnitsAnswersAsAnEmptyTarget) {
    make("isp2200");
    ASSERT_EQ(hwFcDeviceAdd(0, 9, 0x20, 0x21, 0xE2, 0), OK);
    bringUp();
    auto cmd = [&](std::vector<UINT8> cdb, UINT32 len) {
        std::vector<UINT8> e(64, 0);
        e[0] = 0x11;
        e[1] = 1;
        // Loop ids number the AL_PAs from the top: EFh is 0, E8h 1, E4h 2 and E2h 3.
        e[9] = 3;  // AL_PA E2h
        e[12] = 0x28;
        e[18] = 1;
        memcpy(&e[20], cdb.data(), cdb.size());
        put32(&e[36], len);
        put32(&e[40], bus(0x8000));
        put32(&e[44], len);
        request(e);
        auto st = take(0x03);
        // ASSERT_EQ needs a function returning void, so this is an EXPECT, and the zeroed entry
        // below keeps the callers' indexing in range.
        EXPECT_EQ(st.size(), 1u);
        return st.empty() ? std::vector<UINT8>(64) : st[0];
    };
    auto st = cmd({0x12, 0, 0, 0, 36, 0}, 36);
    EXPECT_EQ(get16(&st[8]), 0);
    // 0x7F is qualifier 3 with type 1Fh, the answer for a LUN with no unit.
    EXPECT_EQ(ptr(0x8000)[0], 0x7F);
    st = cmd({0x00, 0, 0, 0, 0, 0}, 0);
    EXPECT_EQ(get16(&st[8]), 0x0202);
    // INQUIRY succeeds without a unit, but TEST UNIT READY fails with additional sense code 0x25,
    // logical unit not supported.
    EXPECT_EQ(st[32 + 12], 0x25);
}

}  // namespace
