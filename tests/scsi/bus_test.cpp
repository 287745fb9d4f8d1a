// A disk and a tape driven over the bus by a SCRIPTS program (selection
// with ATN, IDENTIFY and queue tag, command, data both ways, status,
// COMMAND COMPLETE, disconnection and reselection with the tag), an empty
// id's selection time-out, negotiation answered, rejected or ignored,
// unknown messages rejected, linked commands, task management, bus reset
// seen by the chip and the units, the wide odd-byte rule, and injected
// faults reaching the chip's status registers.
#include <unistd.h>

#include "siop_fixture.h"

#include "scsi_test_io.h"

namespace {

// One command for the program's I/O table.
struct Cmd {
    int id = 1;
    std::vector<UINT8> msgs = {0xC0};  // IDENTIFY, disconnect allowed, LUN 0
    std::vector<UINT8> cdb;
    UINT32 dataLen = 0;
    UINT8 scntl3 = 0;
    UINT32 extLen = 1;
};

}  // namespace

class BusTest : public SiopTest {
protected:
    void SetUp() override {
        SiopTest::SetUp();
        reload();
    }
    // Loads the bus test program.
    void reload() {
        for (size_t k = 0; k < scsi_test_io_WORDS; k++) hwLePut(hwSiopRam(s) + 4 * k, 0, 4);
        prog.words.assign(scsi_test_io, scsi_test_io + scsi_test_io_WORDS);
        prog.relocs.assign(scsi_test_io_Reloc, scsi_test_io_Reloc + scsi_test_io_RELOCS);
        prog.patches["pIoTable"].assign(E_pIoTable_Used, E_pIoTable_Used + E_pIoTable_Count);
        prog.labels["ack"] = scsi_test_io_ack;
        prog.finish();
        load(prog, {{"pIoTable", mem + 0xF00}});
        put32(mem + 0xF00, tbl());
    }
    UINT32 tbl() { return mem + 0x1000; }
    UINT32 buf(int k) { return mem + 0x2000 + (UINT32)k * 0x100; }  // 0 msg out, 1 cdb, 2 status, 3 msg in, 4 tag, 5 ext len, 6 ext
    UINT32 data() { return mem + 0x10000; }
    void entry(int off, UINT32 count, UINT32 addr) {
        put32(tbl() + (UINT32)off, count);
        put32(tbl() + (UINT32)off + 4, addr);
    }
    // Sets up the table and runs the program from its start; returns DSPS.
    UINT32 issue(const Cmd& c) {
        put32(tbl(), (UINT32)c.scntl3 << 24 | (UINT32)c.id << 16);
        memcpy(host(buf(0)), c.msgs.data(), c.msgs.size());
        memcpy(host(buf(1)), c.cdb.data(), c.cdb.size());
        host(buf(2))[0] = 0xEE;
        entry(8, (UINT32)c.msgs.size(), buf(0));
        entry(16, (UINT32)c.cdb.size(), buf(1));
        entry(24, c.dataLen, data() | 0x08000000);  // the chip's view of RAM: the PCI alias
        entry(32, 1, buf(2));
        entry(40, 1, buf(3));
        entry(48, 2, buf(4));
        entry(56, 1, buf(5));
        entry(64, c.extLen, buf(6));
        memset(host(buf(4)), 0, 2);
        r8(SIOP_DSTAT), r8(SIOP_SIST0), r8(SIOP_SIST1);
        start();
        return r32(SIOP_DSPS);
    }
    UINT8 status() { return host(buf(2))[0]; }
    // Runs commands until the power-on unit attentions are gone.
    void ready(int id) {
        Cmd c;
        c.id = id;
        c.msgs = {0x80};
        c.cdb = {0x00, 0, 0, 0, 0, 0};
        for (int k = 0; k < 4; k++)
            if (issue(c) == 0x10 && status() == 0) return;
        FAIL() << "unit " << id << " does not become ready";
    }
    // A disk at id whose port disconnects after every command phase.
    HwScsiPort* disconnectingDisk(int id) {
        unit(HW_LU_DISK, id, "DISK");
        HwScsiPort* port = hwScsiPortCreate(bus, id, "scsi.test");
        if (!port) return nullptr;
        HwScsiPortSettings set;
        hwScsiPortSettingsGet(port, &set);
        set.discAlways = TRUE;
        hwScsiPortSet(port, &set);
        return port;
    }
    scripts::Program prog;
};

TEST_F(BusTest, DiskReadAndWriteWithDisconnectAndTaggedReselection) {
    HwScsiPort* port = disconnectingDisk(1);
    ASSERT_NE(port, nullptr);
    HwScsiPortSettings set;
    hwScsiPortSettingsGet(port, &set);
    ready(1);
    for (UINT32 k = 0; k < 4096; k++) host(data())[k] = (UINT8)(k * 7 + 3);
    Cmd w;
    w.msgs = {0xC0, 0x20, 0x05};  // IDENTIFY with disconnect, SIMPLE QUEUE TAG 5
    w.cdb = {0x2A, 0, 0, 0, 0, 10, 0, 0, 8, 0};  // WRITE(10) LBA 10, 8 blocks
    w.dataLen = 4096;
    EXPECT_EQ(issue(w), 0x10u);
    EXPECT_EQ(status(), 0);
    EXPECT_EQ(host(buf(4))[0], 0x20);  // reselected with the queue tag
    EXPECT_EQ(host(buf(4))[1], 0x05);
    EXPECT_EQ(host(buf(3))[0], 0x00);  // COMMAND COMPLETE
    memset(host(data()), 0, 4096);
    Cmd r = w;
    r.msgs = {0xC0, 0x20, 0x09};
    r.cdb[0] = 0x28;
    EXPECT_EQ(issue(r), 0x10u);
    EXPECT_EQ(status(), 0);
    EXPECT_EQ(host(buf(4))[1], 0x09);
    for (UINT32 k = 0; k < 4096; k++) ASSERT_EQ(host(data())[k], (UINT8)(k * 7 + 3)) << k;
    EXPECT_EQ(hwScsiPortPending(port), 0);
    EXPECT_FALSE(r8(SIOP_ISTAT) & SIOP_ISTAT_CON);
    // RESTORE POINTERS after the reselection's tag, when the port is set so.
    set.restorePointers = TRUE;
    hwScsiPortSet(port, &set);
    int before = hwScsiPortCompleted(port);
    EXPECT_EQ(issue(r), 0x10u);
    EXPECT_EQ(host(buf(3))[0], 0x00);
    EXPECT_EQ(hwScsiPortCompleted(port), before + 1);
    // Without disconnect privilege the target keeps the bus throughout.
    Cmd u = r;
    u.msgs = {0x80};
    EXPECT_EQ(issue(u), 0x10u);
    EXPECT_EQ(host(buf(4))[0], 0);
}

// STEST0 bits 7-4 name the id a (re)selection addressed the chip as: a
// chip answering two ids tells its target's reselections apart by them.
TEST_F(BusTest, StestZeroNamesTheIdTheChipWasReselectedAs) {
    ASSERT_NE(disconnectingDisk(1), nullptr);
    w8(SIOP_RESPID0, 0xA0);  // answers reselection as 7 and as 5
    EXPECT_EQ(r8(SIOP_STEST0) & 0x0B, 0x0B);  // idle: ready to answer (SLT), no offset (SOZ, SOM)
    w8(SIOP_STEST0, 0xF0);
    EXPECT_EQ(r8(SIOP_STEST0) & 0xF0, 0);  // read only
    for (int as : {5, 7, 5}) {
        w8(SIOP_SCID, (UINT8)(0x40 | as));
        ready(1);
        Cmd c;
        c.msgs = {0xC0, 0x20, (UINT8)as};
        c.cdb = {0x28, 0, 0, 0, 0, 10, 0, 0, 1, 0};
        c.dataLen = 512;
        EXPECT_EQ(issue(c), 0x10u) << as;
        EXPECT_EQ(host(buf(4))[1], as) << as;  // it came back by reselection
        EXPECT_EQ(r8(SIOP_STEST0) >> 4, as) << as;
    }
    w8(SIOP_SXFER, 0x0F);
    EXPECT_EQ(r8(SIOP_STEST0) & 0x03, 0x02);  // offset zero, below the limit
}

TEST_F(BusTest, TapeWriteRewindRead) {
    unit(HW_LU_TAPE, 4, "TAPE");
    ASSERT_EQ(hwScsiPortsCreate(bus, "scsi.test"), 1);
    ready(4);
    for (UINT32 k = 0; k < 1000; k++) host(data())[k] = (UINT8)(k ^ 0x5A);
    Cmd w;
    w.id = 4;
    w.cdb = {0x0A, 0, 0, 0x03, 0xE8, 0};  // WRITE(6), variable block of 1000 bytes
    w.dataLen = 1000;
    EXPECT_EQ(issue(w), 0x10u);
    EXPECT_EQ(status(), 0);
    Cmd f = w;
    f.cdb = {0x10, 0, 0, 0, 1, 0};  // WRITE FILEMARKS 1
    f.dataLen = 0;
    EXPECT_EQ(issue(f), 0x10u);
    EXPECT_EQ(status(), 0);
    Cmd rw = f;
    rw.cdb = {0x01, 0, 0, 0, 0, 0};  // REWIND
    EXPECT_EQ(issue(rw), 0x10u);
    EXPECT_EQ(status(), 0);
    memset(host(data()), 0, 1000);
    Cmd r = w;
    r.cdb[0] = 0x08;  // READ(6)
    EXPECT_EQ(issue(r), 0x10u);
    EXPECT_EQ(status(), 0);
    for (UINT32 k = 0; k < 1000; k++) ASSERT_EQ(host(data())[k], (UINT8)(k ^ 0x5A)) << k;
}

TEST_F(BusTest, EmptyIdEndsInSelectionTimeout) {
    w8(SIOP_SIEN1, 0x05);
    Cmd c;
    c.id = 3;
    c.cdb = {0x00, 0, 0, 0, 0, 0};
    issue(c);
    EXPECT_FALSE(hwSiopBusy(s));
    EXPECT_TRUE(r8(SIOP_ISTAT) & SIOP_ISTAT_SIP);
    EXPECT_EQ(r8(SIOP_SIST1), SIOP_SIST1_STO);
    EXPECT_EQ(r8(SIOP_SDID), 3);
    EXPECT_FALSE(r8(SIOP_ISTAT) & (SIOP_ISTAT_SIP | SIOP_ISTAT_CON));
    // Without a selection time-out the chip waits until it is aborted.
    w8(SIOP_STIME0, 0x00);
    issue(c);
    EXPECT_TRUE(hwSiopBusy(s));
    w8(SIOP_ISTAT, SIOP_ISTAT_ABRT);
    w8(SIOP_ISTAT, 0);
    EXPECT_EQ(r8(SIOP_DSTAT) & SIOP_DSTAT_ABRT, SIOP_DSTAT_ABRT);
}

TEST_F(BusTest, NegotiationAnsweredRejectedOrIgnored) {
    unit(HW_LU_DISK, 2, "DISK");
    HwScsiPort* port = hwScsiPortCreate(bus, 2, "scsi.test");
    ready(2);
    HwScsiPortSettings set;
    hwScsiPortSettingsGet(port, &set);
    struct Case {
        int mode;
        std::vector<UINT8> msg;
        UINT32 code;
        std::vector<UINT8> reply;  // the extended message's bytes after its length
    } cases[] = {
        {HW_SCSI_NEG_ANSWER, {0x01, 0x02, 0x03, 0x01}, 0x11, {0x03, 0x01}},
        {HW_SCSI_NEG_ANSWER, {0x01, 0x03, 0x01, 0x08, 0x3E}, 0x11, {0x01, 0x0A, 0x1F}},
        {HW_SCSI_NEG_ANSWER, {0x01, 0x06, 0x04, 0x09, 0x00, 0x3E, 0x01, 0x02}, 0x11, {0x04, 0x09, 0x00, 0x1F, 0x01, 0x02}},
        {HW_SCSI_NEG_REJECT, {0x01, 0x02, 0x03, 0x01}, 0x12, {}},
        {HW_SCSI_NEG_SILENT, {0x01, 0x02, 0x03, 0x01}, 0x10, {}},
    };
    for (const Case& k : cases) {
        set.negMode = k.mode;
        hwScsiPortSet(port, &set);
        Cmd c;
        c.id = 2;
        c.msgs = {0x80};
        c.msgs.insert(c.msgs.end(), k.msg.begin(), k.msg.end());
        c.cdb = {0x00, 0, 0, 0, 0, 0};
        c.extLen = (UINT32)k.reply.size();
        if (!c.extLen) c.extLen = 1;
        UINT32 code = issue(c);
        ASSERT_EQ(code, k.code) << (int)k.msg[2];
        if (code == 0x11) {
            EXPECT_EQ(host(buf(5))[0], k.reply.size());
            EXPECT_EQ(std::vector<UINT8>(host(buf(6)), host(buf(6)) + k.reply.size()), k.reply);
        }
        if (code != 0x10) {
            // The driver takes the reply and lets the program go on.
            w32(SIOP_DSP, RAMB + scsi_test_io_ack);
            ASSERT_TRUE(hwSiopSettle(s, 1000));
            EXPECT_EQ(r32(SIOP_DSPS), 0x10u);
            EXPECT_EQ(status(), 0);
        }
    }
    HwScsiPortNeg n = hwScsiPortNegGet(port, 7);
    EXPECT_EQ(n.width, 1);  // the last agreement stands: PPR (rejection and silence agree nothing)
    EXPECT_EQ(n.period, 9);
    // A unit that is neither wide nor synchronous answers narrow, offset 0.
    HwLuConfig plain;
    memset(&plain, 0, sizeof plain);
    plain.kind = HW_LU_DISK;
    plain.id.type = HW_LU_TYPE_DISK;
    plain.id.ansi = 2;
    plain.blockSize = 512;
    plain.blocks = 64;
    plain.loaded = 1;
    ASSERT_NE(hwLuCreate("scsi.test", 3, 0, &plain, ""), nullptr);
    hwScsiPortCreate(bus, 3, "scsi.test");
    set.negMode = HW_SCSI_NEG_ANSWER;
    hwScsiPortSet(port, &set);
    ready(3);
    Cmd nw;
    nw.id = 3;
    nw.msgs = {0x80, 0x01, 0x06, 0x04, 0x09, 0x00, 0x3E, 0x01, 0x02};
    nw.cdb = {0x00, 0, 0, 0, 0, 0};
    nw.extLen = 6;
    ASSERT_EQ(issue(nw), 0x11u);
    EXPECT_EQ(host(buf(6))[3], 0);  // offset
    EXPECT_EQ(host(buf(6))[4], 0);  // width
    w32(SIOP_DSP, RAMB + scsi_test_io_ack);
    ASSERT_TRUE(hwSiopSettle(s, 1000));
    EXPECT_EQ(r32(SIOP_DSPS), 0x10u);
    // An unknown message is rejected.
    Cmd c;
    c.id = 2;
    c.msgs = {0x80, 0x33};
    c.cdb = {0x00, 0, 0, 0, 0, 0};
    EXPECT_EQ(issue(c), 0x12u);
    EXPECT_EQ(hwScsiPortRejects(port), 1);
}

TEST_F(BusTest, LinkedCommandsAndWideResidue) {
    unit(HW_LU_DISK, 1, "DISK");
    hwScsiPortCreate(bus, 1, "scsi.test");
    ready(1);
    Cmd l;
    l.msgs = {0x80};
    l.cdb = {0x00, 0, 0, 0, 0, 0x01};  // TEST UNIT READY, linked
    EXPECT_EQ(issue(l), 0xF1u);        // LINKED COMMAND COMPLETE is the driver's
    EXPECT_EQ(r8(SIOP_SFBR), 0x0A);
    EXPECT_EQ(status(), 0x10);         // INTERMEDIATE
    // The next command of the link: INQUIRY of 35 bytes on a wide
    // agreement, which ends with IGNORE WIDE RESIDUE.
    UINT8 inq[6] = {0x12, 0, 0, 0, 35, 0};
    memcpy(host(buf(1)), inq, 6);
    entry(24, 35, data());
    put32(tbl(), 0x08u << 24 | 1u << 16);
    w8(SIOP_SCNTL3, 0x08);  // wide: the select table loads it again on the next selection
    w32(SIOP_DSP, RAMB + scsi_test_io_ack);
    ASSERT_TRUE(hwSiopSettle(s, 1000));
    EXPECT_EQ(r32(SIOP_DSPS), 0x10u);
    EXPECT_EQ(status(), 0);
    EXPECT_EQ(host(data())[0], HW_LU_TYPE_DISK);
    EXPECT_EQ(memcmp(host(data()) + 8, "BFTEST", 6), 0);
    // Odd wide data-in: the pad byte of the last word is held (WSR).
    EXPECT_TRUE(r8(SIOP_SCNTL2) & 0x01);
    w8(SIOP_SCNTL2, 0x01);
    EXPECT_FALSE(r8(SIOP_SCNTL2) & 0x01);
    // After WDTR the port sends IGNORE WIDE RESIDUE for the odd count.
    Cmd w;
    w.msgs = {0x80, 0x01, 0x02, 0x03, 0x01};
    w.cdb = {0x00, 0, 0, 0, 0, 0};
    w.extLen = 2;
    ASSERT_EQ(issue(w), 0x11u);
    w32(SIOP_DSP, RAMB + scsi_test_io_ack);
    ASSERT_TRUE(hwSiopSettle(s, 1000));
    Cmd i;
    i.msgs = {0x80};
    i.cdb = {0x12, 0, 0, 0, 35, 0};
    i.dataLen = 35;
    i.scntl3 = 0x08;
    EXPECT_EQ(issue(i), 0x10u);
    EXPECT_EQ(host(buf(5))[0], 1);  // the residue message's count
}

TEST_F(BusTest, TaskManagementAndBusReset) {
    unit(HW_LU_DISK, 1, "DISK");
    hwScsiPortCreate(bus, 1, "scsi.test");
    ready(1);
    // TARGET RESET: a message-only connection, then a unit attention.
    scripts::Program p;
    p.select(1, true, scripts::abs(0));
    p.move(scripts::PH_MSG_OUT, 2, scripts::abs(buf(0)));
    p.waitDisconnect();
    p.intr(0x55);
    host(buf(0))[0] = 0x80;
    host(buf(0))[1] = 0x0C;
    EXPECT_EQ(run(p) & 0x7F, SIOP_DSTAT_SIR);
    EXPECT_EQ(r32(SIOP_DSPS), 0x55u);
    reload();
    Cmd t;
    t.msgs = {0x80};
    t.cdb = {0x00, 0, 0, 0, 0, 0};
    EXPECT_EQ(issue(t), 0x10u);
    EXPECT_EQ(status(), 2);  // CHECK CONDITION: the reset's unit attention
    ready(1);
    // A bus reset asserted by the chip: every device sees it, the chip too.
    int before = hwScsiBusResetCount(bus);
    w8(SIOP_SIEN0, 0x8F);
    w8(SIOP_SCNTL1, 0x08);
    w8(SIOP_SCNTL1, 0x00);
    EXPECT_EQ(hwScsiBusResetCount(bus), before + 1);
    EXPECT_TRUE(r8(SIOP_ISTAT) & SIOP_ISTAT_SIP);
    EXPECT_EQ(r8(SIOP_SIST0), SIOP_SIST0_RST);
    EXPECT_EQ(issue(t), 0x10u);
    EXPECT_EQ(status(), 2);
}

TEST_F(BusTest, InjectedFaultsReachTheStatusRegisters) {
    unit(HW_LU_DISK, 1, "DISK");
    hwScsiPortCreate(bus, 1, "scsi.test");
    ready(1);
    struct Case {
        int fault;
        int reg;
        UINT8 bit;
    } cases[] = {
        {SIOP_FAULT_PARITY, SIOP_SIST0, SIOP_SIST0_PAR},      {SIOP_FAULT_HANDSHAKE, SIOP_SIST1, SIOP_SIST1_HTH},
        {SIOP_FAULT_GROSS, SIOP_SIST0, SIOP_SIST0_SGE},       {SIOP_FAULT_DISCONNECT, SIOP_SIST0, SIOP_SIST0_UDC},
        {SIOP_FAULT_BUS, SIOP_DSTAT, SIOP_DSTAT_BF},
    };
    w8(SIOP_SIEN0, 0x8F);
    w8(SIOP_SIEN1, 0x05);
    w8(SIOP_DIEN, 0x35);
    w8(SIOP_SCNTL0, 0xDA);
    for (const Case& c : cases) {
        Cmd t;
        t.msgs = {0x80};
        t.cdb = {0x00, 0, 0, 0, 0, 0};
        r8(SIOP_SIST0), r8(SIOP_SIST1), r8(SIOP_DSTAT);
        hwSiopFaultInject(s, c.fault);
        issue(t);
        EXPECT_FALSE(hwSiopBusy(s)) << c.fault;
        EXPECT_TRUE(hwSiopIrq(s)) << c.fault;
        EXPECT_EQ(r8(c.reg) & c.bit, c.bit) << c.fault;
        if (c.fault == SIOP_FAULT_PARITY) {
            EXPECT_TRUE(hwScsiBusConn(bus).atn);  // ATN on parity error
        }
        // The driver's recovery: a bus reset, after which the unit answers again.
        w8(SIOP_SCNTL1, 0x08);
        w8(SIOP_SCNTL1, 0x00);
        r8(SIOP_SIST0), r8(SIOP_SIST1), r8(SIOP_DSTAT);
        EXPECT_FALSE(hwScsiBusConn(bus).connected);
        ready(1);
    }
}

TEST_F(BusTest, HandshakeTimeoutWhileTheTargetHoldsTheBus) {
    HwLu* lu = unit(HW_LU_DISK, 1, "DISK");
    hwScsiPortCreate(bus, 1, "scsi.test");
    ready(1);
    HwLuFault f{};
    f.kind = HW_LU_FAULT_HANG;
    f.opcode = 0x28;
    f.count = 1;
    ASSERT_EQ(hwLuFaultSet(lu, &f), 0);
    w8(SIOP_STIME0, 0x1C);  // handshake timer 125 us
    w8(SIOP_SIEN1, 0x05);
    Cmd r;
    r.msgs = {0x80};  // no disconnect privilege: the target keeps the bus
    r.cdb = {0x28, 0, 0, 0, 0, 0, 0, 0, 1, 0};
    r.dataLen = 512;
    issue(r);
    UINT8 sist1 = 0;
    for (int k = 0; k < 1000 && !(sist1 & SIOP_SIST1_HTH); k++) {
        usleep(1000);
        sist1 |= r8(SIOP_SIST1);
    }
    EXPECT_TRUE(sist1 & SIOP_SIST1_HTH);
    EXPECT_FALSE(hwSiopBusy(s));
    EXPECT_TRUE(r8(SIOP_ISTAT) & SIOP_ISTAT_CON);  // the driver resets the bus next
    w8(SIOP_SCNTL1, 0x08);
    w8(SIOP_SCNTL1, 0);
    EXPECT_FALSE(r8(SIOP_ISTAT) & SIOP_ISTAT_CON);
}

TEST_F(BusTest, DataInPiecesWithPhaseMismatchResiduals) {
    unit(HW_LU_DISK, 1, "DISK");
    HwScsiPort* port = hwScsiPortCreate(bus, 1, "scsi.test");
    HwScsiPortSettings set;
    hwScsiPortSettingsGet(port, &set);
    set.discEvery = 1024;  // SAVE DATA POINTER, DISCONNECT after every KiB
    hwScsiPortSet(port, &set);
    ready(1);
    for (UINT32 k = 0; k < 4096; k++) host(data())[k] = (UINT8)(k * 13);
    Cmd w;
    w.msgs = {0xC0, 0x20, 0x01};
    w.cdb = {0x2A, 0, 0, 0, 0, 40, 0, 0, 8, 0};
    w.dataLen = 4096;
    memset(host(data() + 8192), 0, 4096);
    UINT32 code = issue(w);
    // Each piece ends in a phase mismatch: the driver's part is to carry
    // the residual count and address into the data entry and go on.
    int pieces = 1;
    while (code != 0x10 && pieces < 8) {
        ASSERT_EQ(r8(SIOP_SIST0) & SIOP_SIST0_MA, SIOP_SIST0_MA);
        UINT32 left = r32(SIOP_DBC) & 0xFFFFFF, at = r32(SIOP_DNAD);
        EXPECT_EQ(left, 4096u - 1024u * (UINT32)pieces);
        entry(24, left, at);
        w32(SIOP_DSP, RAMB + scsi_test_io_phases);
        ASSERT_TRUE(hwSiopSettle(s, 1000));
        code = r32(SIOP_DSPS);
        pieces++;
    }
    EXPECT_EQ(code, 0x10u);
    EXPECT_EQ(pieces, 4);
    EXPECT_EQ(status(), 0);
    // Read back in one piece (no disconnection without the privilege).
    Cmd r = w;
    r.msgs = {0x80};
    r.cdb[0] = 0x28;
    memset(host(data()), 0, 4096);
    EXPECT_EQ(issue(r), 0x10u);
    for (UINT32 k = 0; k < 4096; k++) ASSERT_EQ(host(data())[k], (UINT8)(k * 13)) << k;
}

TEST_F(BusTest, AbortOfTheConnectedCommand) {
    unit(HW_LU_DISK, 1, "DISK");
    HwScsiPort* port = hwScsiPortCreate(bus, 1, "scsi.test");
    ready(1);
    // READ of 8 blocks; in its data phase the program raises ATN and sends
    // ABORT, then waits for the target to let the bus go.
    scripts::Program p;
    using namespace scripts;
    host(buf(0))[0] = 0x80;
    host(buf(0))[1] = 0x06;
    const UINT8 cdb[10] = {0x28, 0, 0, 0, 0, 0, 0, 0, 8, 0};
    memcpy(host(buf(1)), cdb, 10);
    p.select(1, true, scripts::abs(0));
    p.move(PH_MSG_OUT, 1, scripts::abs(buf(0)));
    p.move(PH_COMMAND, 10, scripts::abs(buf(1)));
    p.move(PH_DATA_IN, 512, scripts::abs(data()));
    p.set(ATN);
    p.move(PH_MSG_OUT, 1, scripts::abs(buf(0) + 1));
    p.waitDisconnect();
    p.intr(0x66);
    EXPECT_EQ(run(p) & 0x7F, SIOP_DSTAT_SIR);
    EXPECT_EQ(r32(SIOP_DSPS), 0x66u);
    EXPECT_FALSE(hwScsiBusConn(bus).connected);
    EXPECT_EQ(hwScsiPortPending(port), 0);
    reload();
    Cmd t;
    t.msgs = {0x80};
    t.cdb = {0x00, 0, 0, 0, 0, 0};
    EXPECT_EQ(issue(t), 0x10u);
    EXPECT_EQ(status(), 0);
}

TEST_F(BusTest, ReselectedWhileArbitratingTakesTheAlternateAddress) {
    unit(HW_LU_DISK, 1, "DISK");
    HwScsiPort* port = hwScsiPortCreate(bus, 1, "scsi.test");
    HwScsiPortSettings set;
    hwScsiPortSettingsGet(port, &set);
    set.discAlways = TRUE;
    hwScsiPortSet(port, &set);
    ready(1);
    // After the disconnection the program selects another target at once;
    // the disk's reselection wins and the SELECT goes to its alternate.
    using namespace scripts;
    Program p;
    host(buf(0))[0] = 0xC0;
    const UINT8 cdb[6] = {0x00, 0, 0, 0, 0, 0};
    memcpy(host(buf(1)), cdb, 6);
    host(buf(2))[0] = 0xEE;
    p.select(1, true, lab("bad"));
    p.move(PH_MSG_OUT, 1, scripts::abs(buf(0)));
    p.move(PH_COMMAND, 6, scripts::abs(buf(1)));
    p.move(PH_MSG_IN, 1, scripts::abs(buf(3)));  // DISCONNECT
    p.clear(ACK);
    p.select(2, true, lab("reselected"));
    p.label("bad");
    p.intr(0xBAD);
    p.label("reselected");
    p.move(PH_MSG_IN, 1, scripts::abs(buf(4)));  // IDENTIFY
    p.clear(ACK);
    p.move(PH_STATUS, 1, scripts::abs(buf(2)));
    p.move(PH_MSG_IN, 1, scripts::abs(buf(3)));
    p.clear(ACK);
    p.waitDisconnect();
    p.intr(0x77);
    EXPECT_EQ(run(p) & 0x7F, SIOP_DSTAT_SIR);
    EXPECT_EQ(r32(SIOP_DSPS), 0x77u);
    EXPECT_EQ(r8(SIOP_SSID), 0x81);
    EXPECT_EQ(host(buf(4))[0], 0x80);
    EXPECT_EQ(status(), 0);
}
