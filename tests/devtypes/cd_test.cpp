// The CD/DVD handler on an emulated drive: quirk rows and setup, the
// capacity read again after a unit attention, the data length worked out
// per command, and the refusals.
#include <cstring>
#include <string>

#include "core/byteOrder.h"
#include "emu.h"
#include "scsi/scsintCd.h"
#include "scsi/scsintDisk.h"
#include "support/capture.h"

namespace {

struct Cd : Emu {
    void SetUp() override {
        HwLuConfig c = config(HW_LU_CDROM, HW_LU_TYPE_CDROM, "SONY", "CD-ROM CDU-76S");
        c.blocks = 1000;
        attach(c);
        ASSERT_EQ(scsintCdromSetup(&d.tdev), 0);
        connect();
    }
    int cd(std::vector<UINT8> cdb, int hostLen = 0) { return run(scsintCdParse, std::move(cdb), hostLen); }
};

}  // namespace

TEST_F(Cd, SetupReadsTheCapacityAndFillsTheSlots) {
    EXPECT_EQ(d.tdev.blocks, 999u);  // the last block address, as the drive gives it
    EXPECT_EQ(d.tdev.blockSize, 2048u);
    EXPECT_EQ(d.tdev.t_info, 0u);
    EXPECT_EQ(d.tdev.ops.parse, scsintCdParse);
    EXPECT_EQ(d.tdev.ops.fastParse, nullptr);
    EXPECT_EQ(d.tdev.ops.setup, PF_FUNC(nullfunc));
    errno = 0;
    EXPECT_EQ(d.tdev.ops.identify(&d.tdev, 10, 0, 0, 0, 0, 0, 0), -1);
    EXPECT_EQ(errno, ENOTSUP);
    EXPECT_EQ(ktest::captured([&] { d.tdev.ops.devShow(&d.tdev); }), "CD/DVD 999 blks of 2048 bytes, flags 0h");
}

TEST(CdQuirks, PrefixRowsAndNormAca) {
    struct Case {
        const char* vendor;
        const char* product;
        const char* description;
    } cases[] = {
        {"SONY    ", "CD-ROM CDU-76S  ", "SONY CDROM"},  // the pattern's length decides
        {"SONY    ", "DVD-ROM DDU     ", nullptr},       // the vendor's other products
        {"SONYX   ", "CD-ROM          ", "Generic SCSI Cd"},
        {"PLEXTOR ", "CD-R   PX-W4012A", "Generic SCSI Cd"},
    };
    for (const Case& c : cases) {
        TDEV t{};
        memcpy(t.inquiry + 8, c.vendor, 8);
        memcpy(t.inquiry + 16, c.product, 16);
        const SvlProductRow* row = svlProduct(svlVendor(cd_svl, &t), &t);
        EXPECT_STREQ(row->description, c.description) << c.vendor << c.product;
        EXPECT_EQ(row->flags, 0u);
        EXPECT_EQ(row->setup, nullptr);
    }
}

// Without a disc the capacity read fails: no capacity, no setup slot, the
// failure returned; the NormACA bit still comes from INQUIRY.
TEST_F(Emu, CdSetupWithoutDisc) {
    HwLuConfig c = config(HW_LU_CDROM, HW_LU_TYPE_CDROM, "TOSHIBA", "DVD-ROM SD-M1401");
    c.loaded = 0;
    attach(c);
    d.tdev.inquiry[3] |= 0x20;
    d.tdev.blocks = 5;
    d.tdev.blockSize = 512;
    EXPECT_EQ(scsintCdromSetup(&d.tdev), 2);
    EXPECT_EQ(d.tdev.blocks, 0u);
    EXPECT_EQ(d.tdev.blockSize, 0u);
    EXPECT_EQ(d.tdev.ops.setup, nullptr);
    EXPECT_EQ(d.tdev.t_info, TDEV_INFO_NACA);
}

// A host whose nexus owes a unit attention: the capacity is read again
// before its CHECK CONDITION goes out, and the next READ moves blocks of
// the size the drive gave.
TEST_F(Cd, CapacityIsReadAgainAfterUnitAttention) {
    rt::Host h2;
    h2.wwnLo = 2;
    ITL* second = rt::nexus(h2, d);
    d.tdev.blocks = 0;
    d.tdev.blockSize = 0;
    size_t before = d.cdbs.size();
    ITL* first = itl;
    itl = second;
    EXPECT_EQ(cd({0x00, 0, 0, 0, 0, 0}), 2);
    EXPECT_EQ(h2.lastStatus(), 2);
    EXPECT_EQ(rt::senseOf(second)[0], '6');
    EXPECT_EQ(opsSince(before), std::vector<UINT8>{0x25});
    EXPECT_EQ(d.tdev.blocks, 999u);
    EXPECT_EQ(d.tdev.blockSize, 2048u);
    itl = first;
    EXPECT_EQ(cd(cdb10(0x28, 10, 3)), 0);
    EXPECT_EQ(h.toHost.size(), 3u * 2048);
    EXPECT_EQ(h.lastStatus(), 0);
}

// A host's READ CAPACITY sets the capacity on its way; a failing one goes
// to the host with the drive's status and no data.
TEST_F(Cd, ReadCapacityFromHost) {
    d.tdev.blocks = 1;
    EXPECT_EQ(cd(cdb10(0x25, 0, 0)), 0);
    ASSERT_EQ(h.toHost.size(), 8u);
    EXPECT_EQ(bfGetBe32(h.toHost.data()), 999u);
    EXPECT_EQ(d.tdev.blocks, 999u);
    ASSERT_EQ(hwLuMediumUnload(lu), 0);
    h.toHost.clear();
    EXPECT_EQ(cd(cdb10(0x25, 0, 0)), 2);
    EXPECT_TRUE(h.toHost.empty());
    EXPECT_EQ(h.lastStatus(), 2);
    EXPECT_EQ(rt::senseOf(itl), "2 3a/01");
}

// READ(6) with a transfer length of 0 reads 256 blocks, as the drive does.
TEST_F(Cd, ReadSixOfZeroMovesWhatTheDriveSends) {
    EXPECT_EQ(cd({0x08, 0, 0, 0, 0, 0}), 0);
    EXPECT_EQ(lengths.back(), 256 * 2048);
    EXPECT_EQ(h.toHost.size(), 256u * 2048);
    EXPECT_EQ(h.statuses().back().residual, 0);
}

// With no block size known (the capacity read had failed) a READ reads the
// capacity first instead of moving nothing.
TEST_F(Cd, ReadWithoutBlockSizeReadsTheCapacityFirst) {
    d.tdev.blocks = 0;
    d.tdev.blockSize = 0;
    size_t before = d.cdbs.size();
    EXPECT_EQ(cd(cdb10(0x28, 0, 2)), 0);
    EXPECT_EQ(opsSince(before), (std::vector<UINT8>{0x25, 0x28}));
    EXPECT_EQ(h.toHost.size(), 2u * 2048);
}

// The length each command's step moves, worked out from its CDB.
TEST_F(Cd, LengthsPerCommand) {
    struct Case {
        std::vector<UINT8> cdb;
        int hostLen;
        int length;
        int timeout;
    } cases[] = {
        {{0xBE, 0, 0, 0, 0, 0, 0, 0, 10, 0x00, 0, 0}, 0, 23520, 480},       // READ CD, 2352-byte sectors
        {{0xBE, 0, 0, 0, 0, 0, 0, 0, 10, 0x02, 0, 0}, 0, 26460, 480},       // with C2 pointers
        {{0xBE, 0, 0, 0, 0, 0, 0, 0, 1, 0x04, 0, 0}, 0, 2648, 480},         // with C2 and block errors
        {{0xAC, 0, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0}, 0, 40, 480},              // GET PERFORMANCE, no host length
        {{0xAC, 0x01, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0}, 0, 20, 480},
        {{0xAC, 0, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0}, 100, 100, 480},           // the host's length
        {{0x2F, 0x02, 0, 0, 0, 0, 0, 0, 4, 0}, 0, 8192, 480},               // VERIFY with BYTCHK
        {{0x2F, 0x00, 0, 0, 0, 0, 0, 0, 4, 0}, 0, 0, 480},                  // without
        {{0x43, 0x02, 0, 0, 0, 0, 0, 0x03, 0x24, 0}, 0, 804, 480},          // READ TOC
        {{0x59, 0, 0, 0, 0, 0, 0x01, 0x00, 0x10, 0}, 0, 65552, 480},        // READ MASTER CUE: bytes 6-8
        {{0xBD, 0, 0, 0, 0, 0, 0, 0, 0, 12, 0, 0}, 0, 12, 480},             // MECHANISM STATUS
        {{0xA8, 0, 0, 0, 0, 1, 0, 0, 0, 3, 0, 0}, 0, 6144, 480},            // READ(12)
        {{0xBB, 0, 0xFF, 0xFF, 0, 0, 0, 0, 0, 0, 0, 0}, 0, 0, 480},         // SET CD SPEED
    };
    for (const Case& c : cases) {
        lengths.clear();
        timeouts.clear();
        cd(c.cdb, c.hostLen);
        ASSERT_EQ(lengths.size(), 1u) << std::hex << (int)c.cdb[0];
        EXPECT_EQ(lengths[0], c.length) << std::hex << (int)c.cdb[0];
        EXPECT_EQ(timeouts[0], c.timeout) << std::hex << (int)c.cdb[0];
    }
}

// GET EVENT STATUS NOTIFICATION: the polled form goes to the drive; the
// asynchronous form is refused at CDB byte 1, bit 0.
TEST_F(Cd, EventStatusOnlyPolled) {
    EXPECT_EQ(cd({0x4A, 0x01, 0, 0, 0x10, 0, 0, 0, 8, 0}), 0);
    ASSERT_EQ(h.toHost.size(), 8u);
    EXPECT_EQ(h.toHost[2], 0x04);  // media class
    size_t before = d.cdbs.size();
    EXPECT_EQ(cd({0x4A, 0x00, 0, 0, 0x10, 0, 0, 0, 8, 0}), 2);
    EXPECT_EQ(d.cdbs.size(), before);
    EXPECT_EQ(rt::senseOf(itl), "5 24/00");
    EXPECT_EQ(itl->sense[15], 0xC8);  // in the CDB, bit pointer valid, bit 0
    EXPECT_EQ(itl->sense[17], 1);
}

// Writes to a pressed disc reach the host with the drive's refusal; a
// length that does not fit a transfer is refused before the drive sees it.
TEST_F(Cd, WriteRefusals) {
    h.fromHost.assign(4096, 0x5A);
    EXPECT_EQ(cd(cdb10(0x2A, 0, 2)), 2);
    EXPECT_EQ(lengths.back(), 4096);
    EXPECT_EQ(rt::senseOf(itl), "7 27/00");
    size_t before = d.cdbs.size();
    for (std::vector<UINT8> cdb : {std::vector<UINT8>{0xA8, 0, 0, 0, 0, 0, 0x7F, 0xFF, 0xFF, 0xFF, 0, 0},
                                   std::vector<UINT8>{0xBE, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0x04, 0, 0}}) {
        EXPECT_EQ(cd(cdb), 2);
        EXPECT_EQ(d.cdbs.size(), before);
        EXPECT_EQ(rt::senseOf(itl), "5 24/00");
        EXPECT_EQ(itl->sense[17], 6);
    }
}
