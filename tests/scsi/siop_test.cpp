// The SCRIPTS processor on small programs, one instruction class at a
// time: register operations and the ALU carry, load, store and memory
// move, jumps, calls and returns on their conditions, interrupts with and
// without halting, operands rewritten while the program runs, illegal
// instructions, bus faults, a runaway program aborted, single steps, and
// the chip's PCI identity, windows and interrupt output.
#include "siop_fixture.h"

#include "hw/uic.h"

using namespace scripts;

TEST_F(SiopTest, PciIdentityWindowsAndRamAddress) {
    HwPciFunc* f = hwSiopPci(s);
    EXPECT_EQ(hwPciCfgGet(f, 0x00, 2), 0x1000u);
    EXPECT_EQ(hwPciCfgGet(f, 0x02, 2), 0x000Bu);
    EXPECT_EQ(hwPciCfgGet(f, 0x3D, 1), 1u);  // INTA
    EXPECT_EQ(hwPciBarAddr(f, 1), REG);
    // The processor reaches the registers and the RAM through the windows.
    hwRegWrite(REG + SIOP_SCRATCHA, 0x5A, 1);
    EXPECT_EQ(r8(SIOP_SCRATCHA), 0x5A);
    hwRegWrite(RAMB + 100, 0xA5, 1);
    EXPECT_EQ(hwSiopRam(s)[100], 0xA5);
    // CTEST2 bit 3 shows the RAM's bus address in SCRATCHB.
    w8(SIOP_CTEST2, r8(SIOP_CTEST2) | 0x08);
    EXPECT_EQ(r32(SIOP_SCRATCHB), RAMB);
    w8(SIOP_CTEST2, r8(SIOP_CTEST2) & ~0x08);
    EXPECT_NE(r32(SIOP_SCRATCHB), RAMB);
    // The 53C1010's function has its own device id.
    ASSERT_NE(hwPciCreateKind(0, 6, 0, "sym53c1010", nullptr), nullptr);
    EXPECT_EQ(hwPciCfgGet(hwSiopPci(hwSiopFind(0, 6, 0)), 0x02, 2), 0x0021u);
    EXPECT_EQ(hwSiopChipType(hwSiopFind(0, 6, 0)), 1010);
}

TEST_F(SiopTest, RegisterOperationsAndCarry) {
    Program p;
    p.regOp(SIOP_SCRATCHA, LOAD, 0xF0);          // SCRATCHA0 = F0
    p.regOp(SIOP_SCRATCHA, ADD, 0x20);           // 10, carry
    p.jump(lab("carried"), ifCarry());
    p.intr(1);
    p.label("carried");
    p.regOp(SIOP_SCRATCHA + 1, LOAD, 0x01);
    p.regOp(SIOP_SCRATCHA + 1, ADDC, 0x01);      // 1 + 1 + carry(1) = 3
    p.sfbrFrom(SIOP_SCRATCHA + 1, OR, 0x40);     // SFBR = 43
    p.regFromSfbr(SIOP_SCRATCHA + 2, XOR, 0xFF); // BC
    p.regOp(SIOP_SCRATCHA + 3, LOAD, 0x81);
    p.regOp(SIOP_SCRATCHA + 3, SHL, 0);          // 02 (carry 1 out, carry 0 in)
    p.regOp(SIOP_SCRATCHB, LOAD, 0x03);
    p.regOp(SIOP_SCRATCHB, SHR, 0);              // 81: the carry from SHL comes in at the top
    p.regOpSfbr(SIOP_SCRATCHB + 1, LOAD);        // SCRATCHB1 = SFBR
    p.regOp(SIOP_SCRATCHB + 2, LOAD, 0x3C);
    p.regOp(SIOP_SCRATCHB + 2, AND, 0x0F);       // 0C
    p.intr(0x77);
    EXPECT_EQ(run(p), SIOP_DSTAT_DFE | SIOP_DSTAT_SIR);
    EXPECT_EQ(r32(SIOP_DSPS), 0x77u);
    EXPECT_EQ(r32(SIOP_SCRATCHA), 0x02BC0310u);
    EXPECT_EQ(r8(SIOP_SCRATCHB), 0x81);
    EXPECT_EQ(r8(SIOP_SCRATCHB + 1), 0x43);
    EXPECT_EQ(r8(SIOP_SCRATCHB + 2), 0x0C);
    EXPECT_EQ(r8(SIOP_SFBR), 0x43);
    EXPECT_FALSE(hwSiopBusy(s));
}

// The read/write instructions as the chip manuals' table gives them, in raw
// words: opcode 101 MOVE FROM SFBR (reg = SFBR op data8), 110 MOVE TO SFBR
// (SFBR = reg op data8), 111 read-modify-write (reg = reg op data8);
// operator 000 moves data8 itself in all three.
TEST_F(SiopTest, ReadWriteInstructionsFollowTheManualsTable) {
    const UINT8 REG0 = 0x5C, SFBR0 = 0xA3, DATA = 0x0F;
    struct Row {
        UINT32 opcode, op;
        UINT8 reg, sfbr;  // afterwards
    } rows[] = {
        {5, 0, 0x0F, SFBR0}, {5, 1, 0x46, SFBR0}, {5, 2, 0xAF, SFBR0}, {5, 3, 0xAC, SFBR0},
        {5, 4, 0x03, SFBR0}, {5, 5, 0x51, SFBR0}, {5, 6, 0xB2, SFBR0}, {5, 7, 0xB2, SFBR0},
        {6, 0, REG0, 0x0F},  {6, 1, REG0, 0xB8},  {6, 2, REG0, 0x5F},  {6, 3, REG0, 0x53},
        {6, 4, REG0, 0x0C},  {6, 5, REG0, 0x2E},  {6, 6, REG0, 0x6B},  {6, 7, REG0, 0x6B},
        {7, 0, 0x0F, SFBR0}, {7, 1, 0xB8, SFBR0}, {7, 2, 0x5F, SFBR0}, {7, 3, 0x53, SFBR0},
        {7, 4, 0x0C, SFBR0}, {7, 5, 0x2E, SFBR0}, {7, 6, 0x6B, SFBR0}, {7, 7, 0x6B, SFBR0},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(testing::Message() << "opcode " << r.opcode << " operator " << r.op);
        Program p;
        p.raw(0x78000000u | SIOP_SCRATCHA << 16 | REG0 << 8, 0);  // SCRATCHA0 = 5C
        p.raw(0x70000000u | SFBR0 << 8, 0);                         // MOVE A3 TO SFBR
        p.raw(0x60000400u, 0);                                       // CLEAR CARRY
        p.raw((0x40u | r.opcode << 3 | r.op) << 24 | SIOP_SCRATCHA << 16 | DATA << 8, 0);
        p.raw(0x98080000u, 0x55);
        EXPECT_EQ(run(p), SIOP_DSTAT_DFE | SIOP_DSTAT_SIR);
        EXPECT_EQ(r32(SIOP_DSPS), 0x55u);
        EXPECT_EQ(r8(SIOP_SCRATCHA), r.reg);
        EXPECT_EQ(r8(SIOP_SFBR), r.sfbr);
    }
}

// The builder's calls give the manual's encodings.
TEST(ScriptsBuilder, CallsGiveTheManualsEncodings) {
    struct Row {
        const char* what;
        void (*build)(Program&);
        UINT32 w0, w1;
    } rows[] = {
        {"SFBR = reg", [](Program& p) { p.sfbrFrom(0x34); }, 0x72340000u, 0},
        {"SFBR = reg & 0F", [](Program& p) { p.sfbrFrom(0x34, AND, 0x0F); }, 0x74340F00u, 0},
        {"SFBR = data8", [](Program& p) { p.sfbrFrom(0, LOAD, 0x3C); }, 0x70003C00u, 0},
        {"reg = SFBR", [](Program& p) { p.regFromSfbr(0x78); }, 0x6A780000u, 0},
        {"reg = SFBR | 10", [](Program& p) { p.regFromSfbr(0x78, OR, 0x10); }, 0x6A781000u, 0},
        {"reg = data8", [](Program& p) { p.regOp(0x34, LOAD, 0x41); }, 0x78344100u, 0},
        {"reg += SFBR", [](Program& p) { p.regOpSfbr(0x7C, ADD); }, 0x7EFC0000u, 0},
        {"MOVE table", [](Program& p) { p.moveTable(PH_DATA_IN, 88); }, 0x19000000u, 88},
        {"MOVE count", [](Program& p) { p.move(PH_MSG_IN, 1, scripts::abs(0x1000)); }, 0x0F000001u, 0x1000},
        {"SELECT ATN table", [](Program& p) { p.selectTable(8, true, scripts::abs(0x200)); }, 0x43000008u, 0x200},
        {"WAIT DISCONNECT", [](Program& p) { p.waitDisconnect(); }, 0x48000000u, 0},
        {"WAIT RESELECT", [](Program& p) { p.waitReselect(scripts::abs(0x40)); }, 0x50000000u, 0x40},
        {"SET ATN", [](Program& p) { p.set(ATN); }, 0x58000008u, 0},
        {"CLEAR ACK", [](Program& p) { p.clear(ACK); }, 0x60000040u, 0},
        {"JUMP WHEN MSG IN", [](Program& p) { p.jump(scripts::abs(0x80), when(PH_MSG_IN)); }, 0x870B0000u, 0x80},
        {"JUMP IF 20 MASK F0", [](Program& p) { p.jump(scripts::abs(0x80), ifData(0x20, 0xF0)); }, 0x800C0F20u, 0x80},
        {"INT IF NOT 0", [](Program& p) { p.intr(243, ifNotData(0)); }, 0x98040000u, 243},
        {"INTFLY", [](Program& p) { p.intfly(0); }, 0x98180000u, 0},
        {"LOAD", [](Program& p) { p.load(0x10, 4, scripts::abs(0x2000)); }, 0xE1100004u, 0x2000},
        {"STORE DSA-relative", [](Program& p) { p.storeRel(0x37, 1, 16); }, 0xF0370001u, 16},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        Program p;
        r.build(p);
        p.finish();
        ASSERT_EQ(p.words.size(), 2u);
        EXPECT_EQ(p.words[0], r.w0);
        EXPECT_EQ(p.words[1], r.w1);
    }
}

TEST_F(SiopTest, LoadStoreAndMemoryMove) {
    put32(mem, 0x11223344);
    put32(mem + 0x10, mem + 0x100);  // DSA value
    Program p;
    p.load(SIOP_DSA, 4, abs(mem + 0x10));
    p.load(SIOP_SCRATCHC, 4, abs(mem | 0x08000000));  // through the PCI alias
    p.storeRel(SIOP_SCRATCHC + 1, 2, 8);             // bytes 33 22 at DSA + 8
    p.loadRel(SIOP_SCRATCHD, 4, -0xF0);             // DSA - F0h = mem + 10h
    p.memMove(16, abs(mem), abs(RAMB + 4096));       // into the chip's own RAM
    p.memMove(16, abs(RAMB + 4096), abs(mem + 0x200));
    p.store(SIOP_SCRATCHC, 4, abs(RAMB + 4200));
    p.intr(0);
    EXPECT_EQ(run(p), SIOP_DSTAT_DFE | SIOP_DSTAT_SIR);
    EXPECT_EQ(r32(SIOP_SCRATCHC), 0x11223344u);
    EXPECT_EQ(host(mem + 0x108)[0], 0x33);
    EXPECT_EQ(host(mem + 0x108)[1], 0x22);
    EXPECT_EQ(r32(SIOP_SCRATCHD), mem + 0x100);
    EXPECT_EQ(get32(mem + 0x200), 0x11223344u);
    EXPECT_EQ(hwLeGet(hwSiopRam(s) + 4200, 4), 0x11223344u);
}

TEST_F(SiopTest, JumpsCallsReturnsAndOnTheFlyInterrupts) {
    Program p;
    p.regOp(SIOP_SFBR, LOAD, 0x5A);
    p.jump(lab("bad"), ifData(0x5B));
    p.jump(lab("bad"), ifNotData(0x5A));
    p.jump(lab("masked"), ifData(0x50, 0xF0));  // only the high nibble compared
    p.intr(1);
    p.label("masked");
    p.call(lab("sub"));
    p.callRel("sub");
    p.intfly(0x33);  // interrupt on the fly: the program goes on
    p.jumpRel("end");
    p.label("bad");
    p.intr(2);
    p.label("sub");
    p.regOp(SIOP_SCRATCHA, ADD, 1);
    p.ret(ifNotCarry());
    p.intr(3);
    p.label("end");
    p.nop();
    p.intr(0x99);
    EXPECT_EQ(run(p), SIOP_DSTAT_DFE | SIOP_DSTAT_SIR);
    EXPECT_EQ(r32(SIOP_DSPS), 0x99u);
    EXPECT_EQ(r8(SIOP_SCRATCHA), 2);
    EXPECT_TRUE(r8(SIOP_ISTAT) & SIOP_ISTAT_INTF);
    w8(SIOP_ISTAT, SIOP_ISTAT_INTF);  // write 1 to clear
    EXPECT_FALSE(r8(SIOP_ISTAT) & SIOP_ISTAT_INTF);
    // DSP points past the INT; TEMP holds the last call's return address.
    EXPECT_EQ(r32(SIOP_DSP), RAMB + p.here());
    EXPECT_EQ(r32(SIOP_TEMP), RAMB + p.labels.at("masked") + 16);
}

TEST_F(SiopTest, InstructionsAreFetchedAfreshEachTime) {
    // The loop stores a counter into the INT's own operand word, which the
    // next fetch must see (the programs keep ring indexes so).
    Program p;
    p.label("loop");
    p.regOp(SIOP_SCRATCHA, ADD, 1);
    p.store(SIOP_SCRATCHA, 4, lab("code", 4));
    p.sfbrFrom(SIOP_SCRATCHA);
    p.jump(lab("loop"), ifNotData(5));
    p.label("code");
    p.intr(0);
    EXPECT_EQ(run(p), SIOP_DSTAT_DFE | SIOP_DSTAT_SIR);
    EXPECT_EQ(r32(SIOP_DSPS), 5u);
    // The driver rewrites an operand and restarts at the same place.
    hwLePut(hwSiopRam(s) + p.labels.at("code") + 4, 0xABCD, 4);
    start("code");
    EXPECT_EQ(r32(SIOP_DSPS), 0xABCDu);
}

TEST_F(SiopTest, IllegalInstructionsAndBusFaultsHaltTheChip) {
    struct Case {
        const char* what;
        UINT32 w0, w1;
        UINT8 dstat;
    } cases[] = {
        {"block move of no bytes", 0x08000000, 0, SIOP_DSTAT_IID},
        {"transfer control opcode 4", 0xA0080000, 0, SIOP_DSTAT_IID},
        {"load of five bytes", 0xE1340005, 0, SIOP_DSTAT_IID},
        {"load across a register word", 0xE1360004, 0, SIOP_DSTAT_IID},
        {"memory move from nowhere", 0xC0000010, 0xE0000000, SIOP_DSTAT_BF},
        {"jump to nowhere", 0x80080000, 0xE0000000, SIOP_DSTAT_BF},
        {"jump to an odd address", 0x80080000, RAMB + 2, SIOP_DSTAT_IID},
    };
    for (const Case& c : cases) {
        Program p;
        p.raw(c.w0, c.w1);
        if (c.w0 == 0xC0000010) p.raw(mem, 0);  // the destination word
        p.intr(0x42);
        UINT8 d = run(p);
        EXPECT_EQ(d & 0x7F, c.dstat) << c.what;
        EXPECT_FALSE(hwSiopBusy(s)) << c.what;
        EXPECT_EQ(r8(SIOP_DCMD), (UINT8)(c.w0 >> 24)) << c.what;
    }
}

TEST_F(SiopTest, RunawayProgramGoesOnUntilAborted) {
    Program p;
    p.label("spin");
    p.regOp(SIOP_SCRATCHA, ADD, 1);
    p.jumpRel("spin");
    load(p);
    w32(SIOP_DSP, RAMB);
    EXPECT_TRUE(hwSiopBusy(s));  // handed to the chip's own thread
    UINT64 before = hwSiopSteps(s);
    usleep(20000);
    EXPECT_GT(hwSiopSteps(s), before);
    w8(SIOP_DIEN, 0x35);
    w8(SIOP_ISTAT, SIOP_ISTAT_ABRT);
    w8(SIOP_ISTAT, 0);
    ASSERT_TRUE(hwSiopSettle(s, 2000));
    EXPECT_TRUE(r8(SIOP_ISTAT) & SIOP_ISTAT_DIP);
    EXPECT_TRUE(hwSiopIrq(s));
    EXPECT_EQ(r8(SIOP_DSTAT) & SIOP_DSTAT_ABRT, SIOP_DSTAT_ABRT);
    EXPECT_FALSE(hwSiopIrq(s));
}

TEST_F(SiopTest, SingleStepAndManualStart) {
    Program p;
    p.regOp(SIOP_SCRATCHA, LOAD, 1);
    p.regOp(SIOP_SCRATCHA, LOAD, 2);
    p.intr(7);
    load(p);
    w8(SIOP_DCNTL, 0x10);  // single step
    w32(SIOP_DSP, RAMB);
    EXPECT_EQ(r8(SIOP_DSTAT) & 0x7F, SIOP_DSTAT_SSI);
    EXPECT_EQ(r8(SIOP_SCRATCHA), 1);
    w8(SIOP_DCNTL, 0x10 | 0x04);  // STD: the next instruction
    EXPECT_EQ(r8(SIOP_SCRATCHA), 2);
    EXPECT_EQ(r8(SIOP_DSTAT) & 0x7F, SIOP_DSTAT_SSI);
    w8(SIOP_DCNTL, 0);
    w8(SIOP_DMODE, 0x01);  // manual start: a DSP write does not start
    w32(SIOP_DSP, RAMB);
    EXPECT_FALSE(hwSiopBusy(s));
    w8(SIOP_DCNTL, 0x04);
    EXPECT_EQ(r8(SIOP_DSTAT) & 0x7F, SIOP_DSTAT_SIR);
    EXPECT_EQ(r32(SIOP_DSPS), 7u);
}

TEST_F(SiopTest, InterruptOutputFollowsEnablesAndPinDisable) {
    hwUicInit();
    hwSiopIrqSourceSet(s, 28);
    Program p;
    p.intr(5);
    w8(SIOP_DIEN, 0);
    load(p);
    start();
    EXPECT_FALSE(hwSiopIrq(s));  // not enabled: DIP is shown, the pin stays off
    EXPECT_TRUE(r8(SIOP_ISTAT) & SIOP_ISTAT_DIP);
    r8(SIOP_DSTAT);
    w8(SIOP_DIEN, SIOP_DSTAT_SIR);
    start();
    EXPECT_TRUE(hwSiopIrq(s));
    EXPECT_EQ(hwUicInputGet(28), 1);
    w8(SIOP_DCNTL, 0x02);  // IRQD: the pin held off
    EXPECT_EQ(hwUicInputGet(28), 0);
    w8(SIOP_DCNTL, 0);
    EXPECT_EQ(hwUicInputGet(28), 1);
    r8(SIOP_DSTAT);
    EXPECT_EQ(hwUicInputGet(28), 0);
    // A second function on the same line: the line stays active while
    // either asserts it.
    ASSERT_NE(hwPciCreateKind(0, 6, 0, "sym53c896", nullptr), nullptr);
    HwSiop* t = hwSiopFind(0, 6, 0);
    hwSiopIrqSourceSet(t, 28);
    start();
    hwSiopRegWrite(t, SIOP_ISTAT, SIOP_ISTAT_SIGP, 1);
    hwLePut(hwSiopRam(t), 0x98180000, 4);  // INTFLY
    hwLePut(hwSiopRam(t) + 4, 0, 4);
    hwLePut(hwSiopRam(t) + 8, 0x98080000, 4);  // INT
    ASSERT_EQ(hwSiopMap(t, 0x80300000, 0x80302000), OK);
    hwSiopRegWrite(t, SIOP_DSP, 0x80302000, 4);
    EXPECT_TRUE(hwSiopIrq(t));  // INTF
    r8(SIOP_DSTAT);
    EXPECT_EQ(hwUicInputGet(28), 1);
    hwSiopRegWrite(t, SIOP_ISTAT, SIOP_ISTAT_INTF, 1);
    EXPECT_EQ(hwUicInputGet(28), 0);
    // A software reset clears the status and stops the program.
    start();
    w8(SIOP_ISTAT, SIOP_ISTAT_SRST);
    w8(SIOP_ISTAT, 0);
    EXPECT_EQ(hwUicInputGet(28), 0);
    EXPECT_EQ(r8(SIOP_DSTAT), SIOP_DSTAT_DFE);
}

TEST_F(SiopTest, WaitReselectEndsOnSigp) {
    Program p;
    p.waitReselect(lab("sig"));
    p.intr(1);
    p.label("sig");
    p.sfbrFrom(SIOP_CTEST2);  // reading CTEST2 clears SIGP
    p.intr(2);
    load(p);
    w32(SIOP_DSP, RAMB);
    EXPECT_TRUE(hwSiopBusy(s));
    w8(SIOP_ISTAT, SIOP_ISTAT_SIGP);
    EXPECT_FALSE(hwSiopBusy(s));
    EXPECT_EQ(r32(SIOP_DSPS), 2u);
    EXPECT_EQ(r8(SIOP_SFBR) & 0x40, 0x40);
    EXPECT_FALSE(r8(SIOP_ISTAT) & SIOP_ISTAT_SIGP);
    // With SIGP already set the wait ends at once.
    w8(SIOP_ISTAT, SIOP_ISTAT_SIGP);
    start();
    EXPECT_EQ(r32(SIOP_DSPS), 2u);
}

TEST(ScriptsBuilder, EncodingsLabelsAndPatchLists) {
    Program p;
    p.label("a");
    p.select(3, true, lab("b"));               // 0x41030000
    p.move(PH_MSG_OUT, 1, sym("msg"));            // 0x0E000001
    p.moveTable(PH_DATA_IN, -8);                  // 0x19000000, FFFFF8
    p.jump(lab("a"), when(PH_STATUS));            // 0x830B0000
    p.label("b");
    p.jumpRel("a");
    p.intfly(9, ifData(0x04));
    p.load(0x10, 4, sym("msg", 4));
    EXPECT_THROW(p.regOp(0x80, LOAD, 0), std::runtime_error);
    p.finish();
    std::vector<uint32_t> w = p.words;
    EXPECT_EQ(w[0], 0x41030000u);
    EXPECT_EQ(w[2], 0x0E000001u);
    EXPECT_EQ(w[4], 0x19000000u);
    EXPECT_EQ(w[5], 0xFFFFF8u);
    EXPECT_EQ(w[6], 0x830B0000u);
    EXPECT_EQ(w[8], 0x80880000u);
    EXPECT_EQ(w[9], (uint32_t)(-(8 * 4 + 8)) & 0xFFFFFF);  // back to a from after the jump
    EXPECT_EQ(w[10], 0x981C0004u);
    EXPECT_EQ(w[12], 0xE1100004u);
    EXPECT_EQ(p.labels.at("b"), 32u);
    EXPECT_EQ(p.patches.at("msg"), (std::vector<uint32_t>{3, 13}));
    EXPECT_EQ(p.relocs, (std::vector<uint32_t>{1, 7}));
    std::vector<uint32_t> img = p.image(0x1000, {{"msg", 0x500}});
    EXPECT_EQ(img[1], 0x1000u + 32);
    EXPECT_EQ(img[3], 0x500u);
    EXPECT_EQ(img[13], 0x504u);
    Program q;
    q.jump(lab("nowhere"));
    EXPECT_THROW(q.finish(), std::runtime_error);
}
