// The direct-access unit alone: its command set with data and sense.
#include "lu_fixture.h"

namespace {

// SetUp clears the power-on unit attention of initiator 7, so a test's first command reports its
// own outcome. With 1000 blocks the last valid LBA is 999.
class LuDisk : public LuTest {
protected:
    void SetUp() override {
        HwLuConfig c = config(HW_LU_DISK);
        c.blocks = 1000;
        c.blockSize = 512;
        lu = make(c);
        clearUa();
    }
    HwLu* lu = nullptr;
};

TEST_F(LuDisk, WritesAndReadsBackInEveryCdbLength) {
    std::vector<UINT8> blk(1024);
    for (size_t i = 0; i < blk.size(); i++) blk[i] = (UINT8)(i * 7 + 3);
    EXPECT_EQ(run(cdb10(0x2A, 10, 2), 1024, blk.data()).status, HW_LU_GOOD);
    LuResult r = run(cdb10(0x28, 10, 2), 1024);
    ASSERT_EQ(r.status, HW_LU_GOOD);
    EXPECT_EQ(r.data, blk);
    r = run({0x08, 0, 0, 11, 1, 0}, 512);  // READ(6) of block 11
    EXPECT_EQ(std::vector<UINT8>(r.data.begin(), r.data.end()), std::vector<UINT8>(blk.begin() + 512, blk.end()));
    // READ(12) carries its block count in bytes 6 to 9; READ(16) below has an eight-byte LBA in
    // bytes 2 to 9 and its count in bytes 10 to 13.
    r = run({0xA8, 0, 0, 0, 0, 10, 0, 0, 0, 1, 0, 0}, 512);
    EXPECT_EQ(std::vector<UINT8>(r.data.begin(), r.data.end()), std::vector<UINT8>(blk.begin(), blk.begin() + 512));
    r = run({0x88, 0, 0, 0, 0, 0, 0, 0, 0, 11, 0, 0, 0, 1, 0, 0}, 512);
    EXPECT_EQ(r.data[0], blk[512]);
}

TEST_F(LuDisk, CapacityAndRangeChecks) {
    LuResult r = run({0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 8);
    ASSERT_EQ(r.status, HW_LU_GOOD);
    // The unit reports its last LBA, not its block count: 1000 - 1 = 0x03E7, then the block length
    // 512 = 0x0200.
    EXPECT_EQ(r.data, (std::vector<UINT8>{0, 0, 0x03, 0xE7, 0, 0, 2, 0}));
    r = run({0x9E, 0x10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 32, 0, 0}, 32);
    EXPECT_EQ(r.data[7], 0xE7);
    EXPECT_EQ(r.data[10], 2);
    struct {
        std::vector<UINT8> cdb;
        // A key of HW_LU_GOOD marks a row that must succeed, whose asc and field are not looked
        // at. field is the CDB byte the sense points to, or -1 when it gives no pointer.
        int key, asc, field;
    } cases[] = {
        {cdb10(0x28, 999, 2), HW_LU_ILLEGAL_REQUEST, 0x21, -1},      // past the end
        {cdb10(0x28, 1000, 0), HW_LU_GOOD, 0, -1},                  // zero blocks at the end
        {cdb10(0x28, 0, 1, 0x20), HW_LU_ILLEGAL_REQUEST, 0x24, 1},  // protection field
        {{0x25, 0, 0, 0, 0, 1, 0, 0, 0, 0}, HW_LU_ILLEGAL_REQUEST, 0x24, 2},  // LBA without PMI
        {{0xFF, 0, 0, 0, 0, 0}, HW_LU_ILLEGAL_REQUEST, 0x20, 0},    // no such command
        {{0x12, 0, 0, 0, 36, 0x04}, HW_LU_ILLEGAL_REQUEST, 0x24, 5}, // NACA without NormACA
    };
    for (auto& c : cases) {
        r = run(c.cdb, 4096);
        if (c.key == HW_LU_GOOD) {
            EXPECT_EQ(r.status, HW_LU_GOOD);
            continue;
        }
        ASSERT_EQ(r.status, HW_LU_CHECK_CONDITION) << (int)c.cdb[0];
        EXPECT_EQ(r.key(), c.key);
        EXPECT_EQ(r.asc(), c.asc);
        EXPECT_EQ(r.fieldByte(), c.field) << (int)c.cdb[0];
    }
}

}  // namespace

namespace {

// The test polls t.phase itself, so the ready callback has nothing to do.
void noReady(HwLuTask*) {}
const HwLuPortOps quietPort = {noReady};

// A transport that disconnects between pieces: the data moves in odd-sized
// pieces in both directions, and the residue follows the expected length.
TEST_F(LuDisk, DataMovesInPieces) {
    HwLuTask t;
    memset(&t, 0, sizeof t);
    // SetUp cleared this initiator's unit attention; another one's would still be pending and end
    // the WRITE before its data phase.
    t.initiator = 7;
    t.attr = HW_LU_SIMPLE;
    t.ops = &quietPort;
    t.cdbLen = 10;
    std::vector<UINT8> src(1536), dst(1536);
    for (size_t i = 0; i < src.size(); i++) src[i] = (UINT8)(i * 13);
    std::vector<UINT8> w = cdb10(0x2A, 40, 3), r = cdb10(0x28, 40, 3);
    memcpy(t.cdb, w.data(), 10);
    hwLuSubmit(tg, &t);
    UINT32 off = 0;
    // The pieces add up to 1536. The first two end on a block boundary at 512, the third ends
    // inside a block at 1212.
    for (UINT32 piece : {1u, 511u, 700u, 324u}) {
        ASSERT_EQ(t.phase, HW_LU_DATA_OUT);
        EXPECT_EQ(t.left, 1536 - off);
        off += hwLuDataOut(&t, src.data() + off, piece);
    }
    EXPECT_EQ(t.phase, HW_LU_STATUS);
    EXPECT_EQ(t.status, HW_LU_GOOD);
    hwLuFinish(&t);
    memcpy(t.cdb, r.data(), 10);
    t.tag = 2;
    t.expected = 2048;  // more than the command moves
    hwLuSubmit(tg, &t);
    // Four reads of 333 give 1332 bytes, and the fifth may move just the 204 left, though 333 are
    // asked; more would overrun dst.
    off = 0;
    while (t.phase == HW_LU_DATA_IN) off += hwLuDataIn(&t, dst.data() + off, 333);
    EXPECT_EQ(off, 1536u);
    EXPECT_EQ(dst, src);
    hwLuFinish(&t);
    EXPECT_EQ(t.residue, 512u);
}

}  // namespace
