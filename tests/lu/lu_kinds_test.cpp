// The changer, CD/DVD, write-once, optical, processor and array units
// alone, and the disk's remaining commands.
#include "lu_fixture.h"

namespace {

std::vector<UINT8> move(UINT16 from, UINT16 to) {
    return {0xA5, 0, 0, 0, (UINT8)(from >> 8), (UINT8)from, (UINT8)(to >> 8), (UINT8)to, 0, 0, 0, 0};
}
std::vector<UINT8> res(int type, UINT16 start, UINT16 n, bool voltag = true) {
    return {0xB8, (UINT8)((voltag ? 0x10 : 0) | type), (UINT8)(start >> 8), (UINT8)start, (UINT8)(n >> 8), (UINT8)n,
            0, 0, 0x10, 0, 0, 0};
}

class LuChanger : public LuTest {
protected:
    void SetUp() override {
        drive = make(config(HW_LU_TAPE), 2);
        clearUa();
        hwLuMediumUnload(drive);
        HwLuConfig c = config(HW_LU_CHANGER);
        c.slots = 4;
        c.ports = 1;
        c.drives = 1;
        c.drive[0] = drive;
        c.volumes = 3;
        snprintf(c.volumeTag, sizeof c.volumeTag, "TST");
        make(c, 3);
        clearUa();
    }
    // Whether an element is full, and its volume tag.
    std::pair<bool, std::string> element(UINT16 addr) {
        LuResult r = run(res(0, addr, 1), 4096);
        EXPECT_EQ(r.status, HW_LU_GOOD);
        if (r.data.size() < 16 + 48) return {false, ""};
        std::string tag((char*)&r.data[16 + 12], 32);
        tag.erase(tag.find_last_not_of(" \0", std::string::npos, 2) + 1);
        return {(r.data[16 + 2] & 1) != 0, tag};
    }
    HwLu* drive = nullptr;
};

TEST_F(LuChanger, MovesLoadAndUnloadTheDrive) {
    EXPECT_EQ(element(1000), std::make_pair(true, std::string("TST001")));
    EXPECT_EQ(element(1003).first, false);
    struct {
        std::vector<UINT8> cdb;
        int status, asc, ascq;
    } steps[] = {
        {move(1000, 500), HW_LU_GOOD, 0, 0},        // into the drive
        {move(1001, 500), HW_LU_CHECK_CONDITION, 0x3B, 0x0D},  // it is full
        {move(1003, 1002), HW_LU_CHECK_CONDITION, 0x3B, 0x0E}, // nothing there
        {move(1000, 999), HW_LU_CHECK_CONDITION, 0x21, 0x01},  // no such element
        {{0xA5, 0, 0, 9, 0x03, 0xE9, 0x00, 0x0A, 0, 0, 0, 0}, HW_LU_CHECK_CONDITION, 0x21, 0x01},  // bad transport
        {move(1001, 10), HW_LU_GOOD, 0, 0},          // to the import/export port
        {{0xA6, 0, 0, 0, 0x03, 0xEA, 0x01, 0xF4, 0x03, 0xE8, 0, 0}, HW_LU_GOOD, 0, 0},  // exchange 1002 with the drive
        {{0x2B, 0, 0, 0, 0x03, 0xE8, 0, 0, 0, 0}, HW_LU_GOOD, 0, 0},  // POSITION TO ELEMENT
        {{0x07, 0, 0, 0, 0, 0}, HW_LU_GOOD, 0, 0},
        {{0xE7, 1, 0x03, 0xE8, 0, 0, 0, 4, 0, 0}, HW_LU_GOOD, 0, 0},
    };
    for (auto& s : steps) {
        LuResult r = run(s.cdb);
        ASSERT_EQ(r.status, s.status) << (int)s.cdb[0] << " " << (int)s.cdb[5];
        if (s.status != HW_LU_GOOD) {
            EXPECT_EQ(r.key(), HW_LU_ILLEGAL_REQUEST);
            EXPECT_EQ(r.asc(), s.asc);
            EXPECT_EQ(r.ascq(), s.ascq);
        }
        if (s.cdb == move(1000, 500)) {
            // The drive has it: a medium change for its initiators, then ready.
            EXPECT_TRUE(hwLuMediumPresent(drive));
            HwLuTarget* ctg = tg;
            tg = hwLuTargetFind("scsi.0", 2);
            LuResult u = run({0x00, 0, 0, 0, 0, 0});
            EXPECT_EQ(u.asc(), 0x28);
            EXPECT_EQ(run({0x00, 0, 0, 0, 0, 0}).status, HW_LU_GOOD);
            tg = ctg;
        }
    }
    EXPECT_EQ(element(500), std::make_pair(true, std::string("TST003")));
    EXPECT_EQ(element(1000), std::make_pair(true, std::string("TST001")));
    EXPECT_EQ(element(1002).first, false);
    EXPECT_EQ(element(10), std::make_pair(true, std::string("TST002")));
    // The drive's descriptor names its SCSI id and where its cartridge came from.
    LuResult r = run(res(4, 0, 8), 4096);
    ASSERT_EQ(r.data[8], 4);
    EXPECT_EQ(r.data[16 + 6] & 0x30, 0x30);
    EXPECT_EQ(r.data[16 + 7], 2);
    EXPECT_EQ(r.data[16 + 9], 0x80);
    EXPECT_EQ((r.data[16 + 10] << 8) | r.data[16 + 11], 1002);
    // All elements: the header counts them and their bytes.
    r = run({0xB8, 0, 0, 0, 0xFF, 0xFF, 0, 0, 0x10, 0, 0, 0}, 4096);
    EXPECT_EQ((r.data[2] << 8) | r.data[3], 1 + 1 + 1 + 4);
    EXPECT_EQ((r.data[5] << 16) | (r.data[6] << 8) | r.data[7], (int)r.data.size() - 8);
    // A drive that holds its medium against removal keeps it.
    tg = hwLuTargetFind("scsi.0", 2);
    clearUa();
    ASSERT_EQ(run({0x1E, 0, 0, 0, 1, 0}).status, HW_LU_GOOD);
    tg = hwLuTargetFind("scsi.0", 3);
    r = run(move(500, 1002));
    EXPECT_EQ(r.asc(), 0x53);
    EXPECT_TRUE(hwLuMediumPresent(drive));
    // The element address assignment page.
    r = run({0x1A, 0x08, 0x1D, 0, 64, 0}, 64);
    ASSERT_EQ(r.status, HW_LU_GOOD);
    std::vector<UINT8> page(r.data.begin() + 4, r.data.end());
    EXPECT_EQ(page, (std::vector<UINT8>{0x9D, 0x12, 0, 0, 0, 1, 0x03, 0xE8, 0, 4, 0, 10, 0, 1, 0x01, 0xF4, 0, 1, 0, 0}));
}

// Asked for device identifiers, the drive's descriptor ends with the NAA
// name the drive itself reports in its page 83h; unasked, it has none.
TEST_F(LuChanger, TheDrivesIdentifierWhenAsked) {
    std::vector<UINT8> cdb = res(4, 0, 8, false);
    LuResult r = run(cdb, 4096);
    ASSERT_EQ(r.status, HW_LU_GOOD);
    EXPECT_EQ((r.data[10] << 8) | r.data[11], 12);
    cdb[6] = 0x01;  // DVCID
    r = run(cdb, 4096);
    ASSERT_EQ(r.status, HW_LU_GOOD);
    ASSERT_EQ((r.data[10] << 8) | r.data[11], 24);
    ASSERT_EQ((r.data[13] << 16) | (r.data[14] << 8) | r.data[15], 24);
    std::vector<UINT8> id(r.data.begin() + 16 + 12, r.data.begin() + 16 + 24);
    tg = hwLuTargetFind("scsi.0", 2);
    LuResult vpd = run({0x12, 0x01, 0x83, 0, 255, 0}, 255);
    ASSERT_EQ(vpd.status, HW_LU_GOOD);
    EXPECT_EQ(id, std::vector<UINT8>(vpd.data.begin() + 4, vpd.data.begin() + 16));
    EXPECT_EQ(id[1], 0x03);  // associated with the logical unit, NAA
    EXPECT_EQ(id[3], 8);
    // With volume tags the identifier follows them.
    cdb[1] |= 0x10;
    tg = hwLuTargetFind("scsi.0", 3);
    r = run(cdb, 4096);
    ASSERT_EQ((r.data[10] << 8) | r.data[11], 60);
    EXPECT_EQ(std::vector<UINT8>(r.data.begin() + 16 + 48, r.data.begin() + 16 + 60), id);
}

TEST_F(LuTest, CdCapacityTocAndMediumChange) {
    HwLuConfig c = config(HW_LU_CDROM, "SONY", "CD-ROM CDU-76S");
    c.blocks = 1000;
    HwLu* lu = make(c);
    clearUa();
    LuResult r = run({0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 8);
    EXPECT_EQ(r.data, (std::vector<UINT8>{0, 0, 0x03, 0xE7, 0, 0, 0x08, 0}));
    r = run({0x43, 0, 0, 0, 0, 0, 0, 0x03, 0x24, 0}, 804);
    ASSERT_EQ(r.status, HW_LU_GOOD);
    EXPECT_EQ(r.data, (std::vector<UINT8>{0, 18, 1, 1, 0, 0x14, 1, 0, 0, 0, 0, 0, 0, 0x14, 0xAA, 0, 0, 0, 0x03, 0xE8}));
    r = run({0x43, 0x02, 0, 0, 0, 0, 0, 0x03, 0x24, 0}, 804);  // MSF: lead-out at 00:15:25
    EXPECT_EQ(r.data[17], 0);
    EXPECT_EQ(r.data[18], 15);
    EXPECT_EQ(r.data[19], 25);
    r = run({0xBE, 0, 0, 0, 0, 0, 0, 0, 10, 0x10, 0, 0}, 30000);
    EXPECT_EQ(r.data.size(), 20480u);
    r = run({0xBE, 0, 0, 0, 0, 0, 0, 0, 10, 0xF8, 0, 0}, 30000);
    EXPECT_EQ(r.data.size(), 23520u);
    r = run({0x4A, 0, 0, 0, 0x10, 0, 0, 0, 8, 0}, 8);  // not polled
    EXPECT_EQ(r.fieldByte(), 1);
    r = run({0x2A, 0, 0, 0, 0, 0, 0, 0, 1, 0}, 2048);
    EXPECT_EQ(r.key(), HW_LU_DATA_PROTECT);
    // Out and in again: NOT READY, then the medium-change attention.
    ASSERT_EQ(run({0x1B, 0, 0, 0, 0x02, 0}).status, HW_LU_GOOD);
    EXPECT_EQ(run({0x00, 0, 0, 0, 0, 0}).asc(), 0x3A);
    ASSERT_EQ(run({0x1B, 0, 0, 0, 0x03, 0}).status, HW_LU_GOOD);
    r = run({0x00, 0, 0, 0, 0, 0});
    EXPECT_EQ(r.key(), HW_LU_UNIT_ATTENTION);
    EXPECT_EQ(r.asc(), 0x28);
    EXPECT_EQ(run({0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 8).status, HW_LU_GOOD);
    EXPECT_TRUE(hwLuMediumPresent(lu));
}

TEST_F(LuTest, WormWritesOnceAndBlankReadsAreRefused) {
    HwLuConfig c = config(HW_LU_WORM);
    c.blocks = 64;
    make(c);
    clearUa();
    std::vector<UINT8> blk(4096, 0x5A);
    EXPECT_EQ(run(cdb10(0x2A, 3, 1), 2048, blk.data()).status, HW_LU_GOOD);
    LuResult r = run(cdb10(0x2A, 2, 2), 4096, blk.data());
    EXPECT_EQ(r.key(), HW_LU_BLANK_CHECK);
    EXPECT_EQ(r.info(), 3u);
    r = run(cdb10(0x28, 3, 2), 4096);  // block 4 was never written
    EXPECT_EQ(r.data.size(), 2048u);
    EXPECT_EQ(r.key(), HW_LU_BLANK_CHECK);
    EXPECT_EQ(r.info(), 4u);
    r = run({0x1A, 0, 0x3F, 0, 252, 0}, 252);
    EXPECT_EQ(r.data[3], 8);
    EXPECT_EQ(r.data[10], 0x08);  // 2048-byte blocks in the descriptor
}

TEST_F(LuTest, ProcessorAndArrayController) {
    make(config(HW_LU_PROCESSOR));
    clearUa();
    UINT8 msg[5] = {'h', 'e', 'l', 'l', 'o'};
    EXPECT_EQ(run({0x0A, 0, 0, 0, 5, 0}, 5, msg).status, HW_LU_GOOD);
    LuResult r = run({0x08, 0, 0, 0, 64, 0}, 64);
    EXPECT_EQ(std::string(r.data.begin(), r.data.end()), "hello");
    hwLuDestroyAll();
    make(config(HW_LU_ARRAY));
    clearUa();
    r = run({0x12, 0, 0, 0, 36, 0}, 36);
    EXPECT_EQ(r.data[0], 0x0C);
    r = run({0xA3, 0x05, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0}, 256);
    EXPECT_EQ(r.status, HW_LU_GOOD);
    EXPECT_EQ(run({0x08, 0, 0, 0, 64, 0}, 64).asc(), 0x20);
}

class LuDiskMore : public LuTest {
protected:
    void SetUp() override {
        HwLuConfig c = config(HW_LU_DISK);
        c.blocks = 1000;
        c.loaded = 0;  // waits for START UNIT
        make(c);
        clearUa();
    }
};

TEST_F(LuDiskMore, StartModeSelectFormatAndBuffers) {
    LuResult r = run({0x00, 0, 0, 0, 0, 0});
    EXPECT_EQ(r.key(), HW_LU_NOT_READY);
    EXPECT_EQ(r.ascq(), 0x02);
    ASSERT_EQ(run({0x1B, 0, 0, 0, 1, 0}).status, HW_LU_GOOD);
    EXPECT_EQ(run({0x00, 0, 0, 0, 0, 0}).status, HW_LU_GOOD);
    // MODE SELECT of a bit that cannot change: the field pointer names it.
    r = run({0x1A, 0x08, 0x08, 0, 24, 0}, 24);
    std::vector<UINT8> sel = r.data;
    sel[0] = 0;
    sel[4] &= 0x3F;
    sel[7] = 0x55;  // byte 3 of the caching page is not changeable
    r = run({0x15, 0x10, 0, 0, (UINT8)sel.size(), 0}, (UINT32)sel.size(), sel.data());
    EXPECT_EQ(r.asc(), 0x26);
    EXPECT_FALSE(r.inCdb());
    EXPECT_EQ(r.fieldByte(), 7);
    // A 520-byte block length by MODE SELECT takes effect with FORMAT UNIT.
    std::vector<UINT8> bd = {0, 0, 0, 8, 0, 0, 0, 0, 0, 0, 0x02, 0x08};
    ASSERT_EQ(run({0x15, 0x10, 0, 0, 12, 0}, 12, bd.data()).status, HW_LU_GOOD);
    EXPECT_EQ(run({0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 8).data[7], 0x00);
    ASSERT_EQ(run({0x04, 0, 0, 0, 0, 0}).status, HW_LU_GOOD);
    r = run({0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 8);
    EXPECT_EQ(r.data, (std::vector<UINT8>{0, 0, 0x03, 0xD7, 0, 0, 0x02, 0x08}));  // 984 blocks of 520
    // WRITE BUFFER then READ BUFFER, and the echo buffer.
    UINT8 b[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    ASSERT_EQ(run({0x3B, 0x02, 0, 0, 0, 0x10, 0, 0, 8, 0}, 8, b).status, HW_LU_GOOD);
    r = run({0x3C, 0x02, 0, 0, 0, 0x10, 0, 0, 8, 0}, 8);
    EXPECT_EQ(r.data, std::vector<UINT8>(b, b + 8));
    r = run({0x3C, 0x03, 0, 0, 0, 0, 0, 0, 4, 0}, 4);
    EXPECT_EQ(r.data, (std::vector<UINT8>{0, 1, 0, 0}));
    // VERIFY with byte compare finds the difference.
    std::vector<UINT8> blk(520, 0xA5);
    ASSERT_EQ(run(cdb10(0x2A, 7, 1), 520, blk.data()).status, HW_LU_GOOD);
    EXPECT_EQ(run(cdb10(0x2F, 7, 1, 0x02), 520, blk.data()).status, HW_LU_GOOD);
    blk[100] = 0;
    r = run(cdb10(0x2F, 7, 1, 0x02), 520, blk.data());
    EXPECT_EQ(r.key(), HW_LU_MISCOMPARE);
    EXPECT_EQ(r.info(), 100u);
    // SEND DIAGNOSTIC self-test, SYNCHRONIZE CACHE past the end.
    EXPECT_EQ(run({0x1D, 0x04, 0, 0, 0, 0}).status, HW_LU_GOOD);
    EXPECT_EQ(run(cdb10(0x35, 980, 10)).asc(), 0x21);
    // WRITE SAME fills the range.
    ASSERT_EQ(run(cdb10(0x41, 20, 3), 520, blk.data()).status, HW_LU_GOOD);
    r = run(cdb10(0x28, 22, 1), 520);
    EXPECT_EQ(r.data[100], 0);
    EXPECT_EQ(r.data[0], 0xA5);
}

}  // namespace
