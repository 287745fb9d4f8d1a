// The virtual disk's command interpreter as a host sees it: INQUIRY, mode
// pages, capacity, sense, and the commands it refuses.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "access/rpq.h"
#include "core/byteOrder.h"
#include "routing/fixture.h"
#include "support/ktest.h"

using namespace rt;

namespace {

// Feeds hand-built CDBs straight to vDiskParse on a disk of 1000 blocks of 512 bytes, then checks
// the data and status that reached the host and the sense left in the nexus. SetUp builds the SNO
// pool, the disk and the nexus once per test; parse() then takes an SNO, runs it and frees it.
// Commands of one test share the nexus, so sense stored by a refused command is still there for
// the next one to report.
struct VDisk : testing::Test {
    ktest::AsTask self{10};
    Host h;
    Device d{TDEV_TYPE_DISK, TDEV_CTRL_INTERNAL};
    ITL* itl = nullptr;
    UINT32 tag = 0;
    void SetUp() override {
        vcmMaxSno = 32;
        ASSERT_EQ(vcmPoolCreate(), 0);
        d.tdev.blocks = 1000;
        d.tdev.blockSize = 512;
        vdiskInqLoad(d.tdev.inquiry);
        scsintVdiskSetup(&d.tdev);
        itl = nexus(h, d);
        settleUa(itl);
    }
    // Runs cdb through the parse; what reached the host.
    int parse(std::initializer_list<UINT8> cdb, const std::vector<UINT8>& data = {}) {
        // Only the data buffer starts empty for each command; the status list is not cleared here,
        // so tests read its last entry.
        h.toHost.clear();
        h.fromHost = data;
        SNO* sno = command(itl, cdb, ++tag);
        int r = vDiskParse(sno);
        vcmFreeSno(sno);
        return r;
    }
    int key() const { return itl->sense[2] & 0x0F; }
    int asc() const { return itl->sense[12]; }
    // The field pointer of ILLEGAL REQUEST sense (bytes 16-17), -1 when none.
    int field() const { return (itl->sense[15] & 0x80) ? bfGetBe16(itl->sense + 16) : -1; }
    // Tells which bytes field() counts in: set for the CDB, clear for the parameter list sent with
    // the command.
    bool inCdb() const { return itl->sense[15] & 0x40; }
};

TEST_F(VDisk, InquiryReturnsTheStandardDataUpToTheAllocationLength) {
    EXPECT_EQ(0, parse({0x12, 0, 0, 0, 255, 0}));
    ASSERT_EQ(254u, h.toHost.size());
    EXPECT_EQ(1, h.statuses().back().residual);
    const UINT8 head[8] = {0, 0, 3, 0xB2, 31, 0xC0, 0, 0x32};
    EXPECT_EQ(0, memcmp(head, h.toHost.data(), 8));
    EXPECT_EQ(0, parse({0x12, 0, 0, 0, 36, 0}));
    EXPECT_EQ(36u, h.toHost.size());
    // The supported pages, and the serial number the disk was given.
    memcpy(d.tdev.serial + 4, "SN7_03", 6);
    // Byte 3 holds the length of the text that starts at byte 4, and page 80h returns exactly that
    // many characters.
    d.tdev.serial[3] = 6;
    EXPECT_EQ(0, parse({0x12, 1, 0x80, 0, 64, 0}));
    EXPECT_EQ((std::vector<UINT8>{0, 0x80, 0, 6, 'S', 'N', '7', '_', '0', '3'}), h.toHost);
    EXPECT_EQ(0, parse({0x12, 1, 0x00, 0, 64, 0}));
    EXPECT_EQ((std::vector<UINT8>{0, 0, 0, 3, 0, 0x80, 0x83}), h.toHost);
}

TEST_F(VDisk, MalformedCommandsAreRefusedWithTheirFieldPointers) {
    struct Case {
        std::vector<UINT8> cdb;
        int asc, field;
    } cases[] = {
        {{0x12, 2, 0, 0, 36, 0}, 0x24, 1},     // CmdDt
        {{0x12, 1, 0x81, 0, 36, 0}, 0x24, 2},  // no such page
        {{0x12, 0, 0x80, 0, 36, 0}, 0x24, 2},  // a page without EVPD
        {{0x1A, 0, 0x00, 0, 255, 0}, 0x24, 2},  // mode page 00h
        {{0x1A, 0, 0x05, 0, 255, 0}, 0x24, 2},
        {{0x5E, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 0x20, 1},  // not a disk command here
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.cdb[0]);
        h.toHost.clear();
        // The one-byte CDB is a placeholder: the case's bytes and length replace it before the
        // parse, since command() is given a braced list and the case holds a vector.
        SNO* sno = command(itl, {0}, ++tag);
        memcpy(sno->cdb, c.cdb.data(), c.cdb.size());
        sno->cdbLen = (UINT8)c.cdb.size();
        EXPECT_EQ(2, vDiskParse(sno));
        vcmFreeSno(sno);
        EXPECT_EQ(2, h.lastStatus());
        EXPECT_EQ(5, key());
        EXPECT_EQ(c.asc, asc());
        EXPECT_EQ(c.field, field());
        EXPECT_TRUE(inCdb());
        EXPECT_TRUE(h.toHost.empty());
    }
}

TEST_F(VDisk, ModeSenseOfAllPagesWithTheBlockDescriptor) {
    EXPECT_EQ(0, parse({0x1A, 0, 0x3F, 0, 255, 0}));
    // Header 4, block descriptor 8, pages 108: 120 bytes in all. The length in byte 0 leaves
    // itself out, hence 119.
    ASSERT_EQ(4u + 8 + 108, h.toHost.size());
    EXPECT_EQ(255 - 120, h.statuses().back().residual);
    const UINT8* b = h.toHost.data();
    EXPECT_EQ(119, b[0]);
    EXPECT_EQ(8, b[3]);
    EXPECT_EQ(1000u, (UINT32)b[5] << 16 | b[6] << 8 | b[7]);
    EXPECT_EQ(512u, (UINT32)b[9] << 16 | b[10] << 8 | b[11]);
    const UINT8 order[] = {0x01, 0x02, 0x03, 0x04, 0x08, 0x0A};
    int off = 12;
    for (UINT8 code : order) {
        EXPECT_EQ(code, b[off]);
        // A page's second byte counts what follows its two-byte header, so this steps to the next
        // page; ending at 120 shows that the pages fill the reply without gaps.
        off += b[off + 1] + 2;
    }
    EXPECT_EQ(120, off);
    // Page 03h carries the block size; changeable values are 0 but RLEC.
    EXPECT_EQ(0, parse({0x5A, 0x08, 0x03, 0, 0, 0, 0, 0, 255, 0}));
    ASSERT_EQ(8u + 24, h.toHost.size());
    EXPECT_EQ(30, bfGetBe16(h.toHost.data()));
    EXPECT_EQ(512, bfGetBe16(h.toHost.data() + 8 + 12));
    // 4Ah is page 0Ah with page control 01b, which asks for the changeable mask instead of the
    // current values.
    EXPECT_EQ(0, parse({0x1A, 0x08, 0x4A, 0, 255, 0}));
    EXPECT_EQ((std::vector<UINT8>{15, 0, 0, 0, 0x0A, 10, 0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0}), h.toHost);
}

TEST_F(VDisk, ModeSelectTakesOnlyTheCurrentValues) {
    EXPECT_EQ(0, parse({0x1A, 0x08, 0x08, 0, 255, 0}));
    std::vector<UINT8> list = h.toHost;
    // The mode data length is reserved in MODE SELECT, so the sensed value must be zeroed before
    // the list is sent back.
    list[0] = 0;
    auto select = [&](const std::vector<UINT8>& l) {
        return parse({0x15, 0x10, 0, 0, (UINT8)l.size(), 0}, l);
    };
    EXPECT_EQ(0, select(list));
    EXPECT_EQ(0, h.lastStatus());
    // Each case spoils one byte of an accepted list. The page starts at offset 4, after the
    // header, so offset 6 is the page's byte 2, and the expected pointer is the offset of the
    // spoiled byte.
    struct Case {
        int at;
        UINT8 value;
        int field;
    } cases[] = {{4 + 2, 0x04, 6}, {4, 0x05, 4}, {4, 0x88, 4}, {5, 17, 5}, {1, 1, 1}, {3, 4, 3}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.at);
        std::vector<UINT8> l = list;
        l[c.at] = c.value;
        EXPECT_EQ(2, select(l));
        EXPECT_EQ(5, key());
        EXPECT_EQ(0x26, asc());
        EXPECT_EQ(c.field, field());
        EXPECT_FALSE(inCdb());
    }
    // A list that ends inside its page.
    std::vector<UINT8> cut(list.begin(), list.begin() + 10);
    EXPECT_EQ(2, select(cut));
    EXPECT_EQ(0x26, asc());
    // A parameter list length of zero transfers nothing and is not an error.
    EXPECT_EQ(0, parse({0x15, 0x10, 0, 0, 0, 0}));
}

TEST_F(VDisk, ReadCapacityAnswersTheLastBlockAddress) {
    EXPECT_EQ(0, parse({0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
    ASSERT_EQ(8u, h.toHost.size());
    // The answer is an address, not a count: 1000 blocks end at LBA 999.
    EXPECT_EQ(999u, bfGetBe32(h.toHost.data()));
    EXPECT_EQ(512u, bfGetBe32(h.toHost.data() + 4));
}

TEST_F(VDisk, RequestSenseGivesNoSenseThenTheStoredSense) {
    EXPECT_EQ(0, parse({0x03, 0, 0, 0, 18, 0}));
    ASSERT_EQ(18u, h.toHost.size());
    EXPECT_EQ(0x70, h.toHost[0]);
    EXPECT_EQ(0, h.toHost[2]);
    EXPECT_EQ(10, h.toHost[7]);
    EXPECT_TRUE(itl->flags & ITL_FLAG_RS_SEEN);
    // The refused INQUIRY leaves ILLEGAL REQUEST in the nexus; the next REQUEST SENSE returns it,
    // and the valid flag is clear afterwards.
    parse({0x12, 2, 0, 0, 36, 0});
    EXPECT_EQ(0, parse({0x03, 0, 0, 0, 18, 0}));
    EXPECT_EQ(5, h.toHost[2] & 0x0F);
    EXPECT_FALSE(itl->flags & ITL_FLAG_SENSE_VALID);
}

}  // namespace
