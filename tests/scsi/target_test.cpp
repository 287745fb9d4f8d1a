// A SIOP in target mode running a target program, driven from outside by
// a host initiator: selection with ATN, IDENTIFY and queue tag, the CDB,
// disconnection and reselection with IDENTIFY and the tag, data, status
// and COMMAND COMPLETE; the host rejecting the target's negotiation;
// selection of an id nobody answers; a bus reset from the host.
#include "hw/scsi_host.h"
#include "siop_fixture.h"

using namespace scripts;

class TargetTest : public SiopTest {
protected:
    void SetUp() override {
        SiopTest::SetUp();
        w8(SIOP_SCID, 0x60 | 7);  // id 7, answers selection and reselection
        w8(SIOP_RESPID0, 0x80);
        host = hwScsiHostCreate(bus, 3);
        ASSERT_NE(host, nullptr);
    }
    UINT8* at(UINT32 off) { return this->SiopTest::host(mem + off); }
    HwScsiHost* host = nullptr;
};

TEST_F(TargetTest, CommandWithDisconnectAndTaggedReselection) {
    Program p;
    p.set(TARGET);
    p.waitSelect(lab("signalled"));
    p.jump(lab("command"), ifNotAtn());
    p.tmove(PH_MSG_OUT, 1, scripts::abs(mem + 0x100));  // IDENTIFY
    p.jump(lab("command"), ifNotAtn());
    p.tmove(PH_MSG_OUT, 2, scripts::abs(mem + 0x101));  // SIMPLE QUEUE TAG, tag
    p.label("command");
    p.tmove(PH_COMMAND, 6, scripts::abs(mem + 0x110));
    p.tmove(PH_MSG_IN, 1, scripts::abs(mem + 0x120));   // DISCONNECT
    p.disconnect();
    p.reselect(3, lab("signalled"));
    p.regOp(SIOP_SCRATCHA, LOAD, 0x80);                  // IDENTIFY, LUN 0, as sent back
    p.store(SIOP_SCRATCHA, 1, scripts::abs(mem + 0x130));
    p.tmove(PH_MSG_IN, 1, scripts::abs(mem + 0x130));
    p.tmove(PH_MSG_IN, 2, scripts::abs(mem + 0x101));   // the tag message again
    p.tmove(PH_DATA_IN, 16, scripts::abs(mem + 0x200));
    p.tmove(PH_STATUS, 1, scripts::abs(mem + 0x121));
    p.tmove(PH_MSG_IN, 1, scripts::abs(mem + 0x122));   // COMMAND COMPLETE
    p.disconnect();
    p.intr(0x10);
    p.label("signalled");
    p.intr(0x20);
    at(0x120)[0] = 0x04;
    at(0x121)[0] = 0x00;
    at(0x122)[0] = 0x00;
    for (int k = 0; k < 16; k++) at(0x200)[k] = (UINT8)(0xA0 + k);
    load(p);
    w32(SIOP_DSP, RAMB);
    EXPECT_TRUE(hwSiopBusy(s));  // waiting for selection

    UINT8 in[32] = {};
    HwScsiHostCmd c{};
    c.target = 7;
    c.atn = c.identify = c.disc = TRUE;
    c.tagMsg = 0x20;
    c.tag = 0x2C;
    const UINT8 cdb[6] = {0x08, 0, 0, 0, 1, 0};
    memcpy(c.cdb, cdb, 6);
    c.cdbLen = 6;
    c.in = in;
    c.inMax = sizeof in;
    EXPECT_EQ(hwScsiHostStart(host, &c), HW_SCSI_HOST_DONE);
    EXPECT_EQ(r32(SIOP_DSPS), 0x10u);
    EXPECT_EQ(at(0x100)[0], 0xC0);  // what the target received
    EXPECT_EQ(at(0x101)[0], 0x20);
    EXPECT_EQ(at(0x102)[0], 0x2C);
    EXPECT_EQ(memcmp(at(0x110), cdb, 6), 0);
    EXPECT_EQ(r8(SIOP_SSID), 0x80 | 3);  // the selecting initiator
    EXPECT_EQ(c.reselections, 1);
    EXPECT_EQ(c.status, 0);
    ASSERT_EQ(c.inLen, 16u);
    EXPECT_EQ(in[15], 0xAF);
    const UINT8 msgs[5] = {0x04, 0x80, 0x20, 0x2C, 0x00};
    ASSERT_EQ(c.msgInLen, 5);
    EXPECT_EQ(memcmp(c.msgIn, msgs, 5), 0);
}

TEST_F(TargetTest, HostRejectsNegotiationAndSelectsEmptyIds) {
    Program p;
    p.set(TARGET);
    p.waitSelect(lab("signalled"));
    p.tmove(PH_MSG_OUT, 1, scripts::abs(mem + 0x100));
    p.tmove(PH_MSG_IN, 5, scripts::abs(mem + 0x140));  // SDTR
    p.jump(lab("noreply"), ifNotAtn());
    p.tmove(PH_MSG_OUT, 1, scripts::abs(mem + 0x150));
    p.label("noreply");
    p.tmove(PH_MSG_IN, 1, scripts::abs(mem + 0x122));  // COMMAND COMPLETE, no command
    p.disconnect();
    p.intr(0x10);
    p.label("signalled");
    p.intr(0x20);
    const UINT8 sdtr[5] = {0x01, 0x03, 0x01, 0x0A, 0x1F};
    memcpy(at(0x140), sdtr, 5);
    at(0x122)[0] = 0;
    at(0x150)[0] = 0xEE;
    for (BOOL reject : {TRUE, FALSE}) {
        load(p);
        w32(SIOP_DSP, RAMB);
        HwScsiHostCmd c{};
        c.target = 7;
        c.atn = c.identify = TRUE;
        c.rejectMsgs = reject;
        hwScsiHostStart(host, &c);
        EXPECT_EQ(r32(SIOP_DSPS), 0x10u);
        EXPECT_EQ(at(0x150)[0], reject ? 0x07 : 0x01);  // MESSAGE REJECT, or the SDTR echoed
    }
    // Nobody answers id 5; the chip answers only the ids in RESPID.
    HwScsiHostCmd e{};
    e.target = 5;
    EXPECT_EQ(hwScsiHostStart(host, &e), HW_SCSI_HOST_NO_TARGET);
    w8(SIOP_RESPID0, 0x40);
    HwScsiHostCmd f{};
    f.target = 7;
    EXPECT_EQ(hwScsiHostStart(host, &f), HW_SCSI_HOST_NO_TARGET);
    // A bus reset from the host reaches the chip.
    r8(SIOP_SIST0);
    hwScsiHostReset(host);
    EXPECT_EQ(r8(SIOP_SIST0) & SIOP_SIST0_RST, SIOP_SIST0_RST);
}

TEST_F(SiopTest, TwoChipsShareABus) {
    // The second chip, in target mode at id 2, on the first chip's bus.
    ASSERT_NE(hwPciCreateKind(0, 6, 0, "sym53c896", nullptr), nullptr);
    HwSiop* t = hwSiopFind(0, 6, 0);
    ASSERT_EQ(hwSiopMap(t, 0x80300000, 0x80302000), OK);
    ASSERT_EQ(hwSiopBusSet(t, bus), OK);
    hwSiopRegWrite(t, SIOP_SCID, 0x60 | 2, 1);
    hwSiopRegWrite(t, SIOP_RESPID0, 0x04, 1);
    UINT32 tm = mem + 0x8000;
    Program tp;
    tp.set(TARGET);
    tp.waitSelect(scripts::abs(0));
    tp.jump(lab("command"), ifNotAtn());
    tp.tmove(PH_MSG_OUT, 1, scripts::abs(tm));
    tp.label("command");
    tp.tmove(PH_COMMAND, 6, scripts::abs(tm + 0x10));
    tp.tmove(PH_DATA_IN, 512, scripts::abs(tm + 0x100));
    tp.tmove(PH_STATUS, 1, scripts::abs(tm + 0x20));
    tp.tmove(PH_MSG_IN, 1, scripts::abs(tm + 0x21));
    tp.disconnect();
    tp.intr(0x10);
    for (int k = 0; k < 512; k++) host(tm + 0x100)[k] = (UINT8)(k * 5);
    host(tm + 0x20)[0] = 0;
    host(tm + 0x21)[0] = 0;
    std::vector<uint32_t> w = tp.image(0x80302000);
    for (size_t k = 0; k < w.size(); k++) hwLePut(hwSiopRam(t) + 4 * k, w[k], 4);
    hwSiopRegWrite(t, SIOP_DSP, 0x80302000, 4);
    EXPECT_TRUE(hwSiopBusy(t));

    Program ip;
    ip.select(2, true, scripts::abs(0));
    ip.move(PH_MSG_OUT, 1, scripts::abs(mem));
    ip.move(PH_COMMAND, 6, scripts::abs(mem + 0x10));
    ip.move(PH_DATA_IN, 512, scripts::abs(mem + 0x100));
    ip.move(PH_STATUS, 1, scripts::abs(mem + 0x20));
    ip.move(PH_MSG_IN, 1, scripts::abs(mem + 0x21));
    ip.clear(ACK);
    ip.waitDisconnect();
    ip.intr(0x11);
    host(mem)[0] = 0x80;
    const UINT8 cdb[6] = {0x08, 0, 0, 0, 1, 0};
    memcpy(host(mem + 0x10), cdb, 6);
    host(mem + 0x20)[0] = 0xEE;
    host(mem + 0x21)[0] = 0xEE;
    EXPECT_EQ(run(ip) & 0x7F, SIOP_DSTAT_SIR);
    EXPECT_EQ(r32(SIOP_DSPS), 0x11u);
    EXPECT_EQ(hwSiopRegRead(t, SIOP_DSPS, 4), 0x10u);
    EXPECT_EQ(host(tm)[0], 0x80);
    EXPECT_EQ(memcmp(host(tm + 0x10), cdb, 6), 0);
    for (int k = 0; k < 512; k++) ASSERT_EQ(host(mem + 0x100)[k], (UINT8)(k * 5)) << k;
    EXPECT_EQ(host(mem + 0x20)[0], 0);
    EXPECT_EQ(host(mem + 0x21)[0], 0);
    EXPECT_EQ(hwSiopRegRead(t, SIOP_SSID, 1), 0x80u | 7);
}
