// The disk parse: transfers above 2 MiB in pieces on block boundaries, a
// failed piece reported to the host, the router's own answers, MODE data,
// READ CAPACITY's refresh, and the parameter lists of FORMAT UNIT and
// REASSIGN BLOCKS bounded by their work area.
#include "fixture.h"
#include "support/capture.h"

namespace {

constexpr int kMiB2 = 0x200000;

class DiskParse : public DiskTest {
protected:
    void SetUp() override {
        DiskTest::SetUp();
        d.tdev.blocks = disk.blocks - 1;
        d.tdev.blockSize = disk.blockSize;
    }
    void geometry(UINT32 bs, UINT32 n) {
        disk.size(bs, n);
        d.tdev.blocks = n - 1;
        d.tdev.blockSize = bs;
    }
    std::vector<UINT8> imageAt(UINT32 lba, UINT32 bytes) const {
        auto b = disk.image.begin() + (long)lba * disk.blockSize;
        return std::vector<UINT8>(b, b + bytes);
    }
    std::string pieces() const {
        std::string s;
        for (const DiskCmd& c : disk.seen) {
            char b[48];
            snprintf(b, sizeof b, "%s%02X/%u@%u", s.empty() ? "" : " ", c.cdb[0], c.blocks, c.lba);
            s += b;
        }
        return s;
    }
};

TEST_F(DiskParse, TransfersSplitOnBlockBoundaries) {
    struct Case {
        UINT32 bs;
        std::vector<UINT8> cdb;
        const char* pieces;
    } cases[] = {
        {512, {0x28, 0, 0, 0, 0, 0, 0, 0x10, 0x00, 0}, "28/4096@0"},           // exactly 2 MiB: one step as sent
        {512, {0x28, 0, 0, 0, 0, 0, 0, 0x10, 0x01, 0}, "28/4096@0 08/1@4096"},  // one block more
        {512, {0x2A, 0, 0, 0, 0, 0, 0, 0x10, 0x01, 0}, "2A/4096@0 0A/1@4096"},
        {512, {0x28, 0, 0, 0, 0x20, 0, 0, 0x10, 0x80, 0}, "28/4096@8192 28/128@12288"},
        {512, {0xA8, 0, 0, 0, 0, 0, 0, 0, 0x20, 0x00, 0, 0}, "28/4096@0 28/4096@4096"},
        {520, {0x28, 0, 0, 0, 0, 0, 0, 0x0F, 0xC1, 0}, "28/4032@0 08/1@4032"},  // 2 MiB is not a whole block
        {520, {0x2A, 0, 0, 0, 0, 0x10, 0, 0x1F, 0x80, 0}, "2A/4032@16 2A/4032@4048"},
        {520, {0xAA, 0, 0, 0, 0, 0, 0, 0, 0x10, 0x00, 0, 0}, "2A/4032@0 0A/64@4032"},
    };
    for (const Case& c : cases) {
        geometry(c.bs, 16384);
        disk.seen.clear();
        h.steps.clear();
        h.toHost.clear();
        UINT32 lba = 0, blocks = 0;
        int len = 0;
        scsintdiskRwCdb(c.cdb.data(), &lba, &blocks, &len);
        UINT32 bytes = blocks * c.bs;
        bool write = c.cdb[0] & 0x02;
        std::vector<UINT8> data(bytes);
        for (size_t k = 0; k < data.size(); k++) data[k] = (UINT8)(k * 31 + 5 + k / 1000);
        h.fromHost = data;
        SNO* sno = rt::command(itl, {}, ++tag);
        memcpy(sno->cdb, c.cdb.data(), c.cdb.size());
        sno->hostLen = (INT32)bytes;
        EXPECT_EQ(scsintDiskParse(sno), 0) << c.pieces;
        vcmFreeSno(sno);
        EXPECT_EQ(pieces(), c.pieces);
        if (write) {
            EXPECT_TRUE(imageAt(lba, bytes) == data) << c.pieces;
        } else {
            EXPECT_TRUE(h.toHost == imageAt(lba, bytes)) << c.pieces;
        }
        auto st = h.statuses();
        ASSERT_EQ(st.size(), 1u) << c.pieces;
        EXPECT_EQ(st[0].status, 0);
        EXPECT_EQ(st[0].residual, 0);
    }
}

TEST_F(DiskParse, Read6OfZeroBlocksReadsTwoHundredFiftySix) {
    EXPECT_EQ(parse({0x08, 0, 0, 0, 0, 0}, 256 * 512), 0);
    ASSERT_EQ(disk.seen.size(), 1u);
    EXPECT_EQ(disk.seen[0].blocks, 256u);
    EXPECT_EQ(h.toHost.size(), 256u * 512);
}

// A piece that fails ends the transfer with its status and sense.
TEST_F(DiskParse, AFailedPieceIsReported) {
    disk.badLbas = {4096};
    h.fromHost.assign(4097 * 512, 0xA5);
    EXPECT_EQ(parse({0x2A, 0, 0, 0, 0, 0, 0, 0x10, 0x01, 0}, 4097 * 512), 2);
    auto st = h.statuses();
    ASSERT_EQ(st.size(), 1u);
    EXPECT_EQ(st[0].status, 2);
    EXPECT_EQ(st[0].residual, 512);
    EXPECT_EQ(sense(), "3 11/00");

    h.steps.clear();
    h.toHost.clear();
    disk.seen.clear();
    disk.badLbas = {4096};
    EXPECT_EQ(parse({0x28, 0, 0, 0, 0, 0, 0, 0x20, 0x00, 0}, 8192 * 512), 2);
    st = h.statuses();
    ASSERT_EQ(st.size(), 1u);
    EXPECT_EQ(st[0].status, 2);
    EXPECT_EQ(st[0].residual, 4096 * 512);
    EXPECT_EQ(h.toHost.size(), (size_t)kMiB2);  // the first piece only
    EXPECT_EQ(pieces(), "28/4096@0 28/4096@4096");

    // A later piece is never written once one failed.
    h.steps.clear();
    disk.seen.clear();
    disk.badLbas = {0};
    EXPECT_EQ(parse({0x2A, 0, 0, 0, 0, 0, 0, 0x20, 0x00, 0}, 8192 * 512), 2);
    EXPECT_EQ(pieces(), "2A/4096@0");
    EXPECT_EQ(h.lastStatus(), 2);
}

TEST_F(DiskParse, BlockSizeZero) {
    d.tdev.blockSize = 0;
    // Within one piece the host's length stands in.
    EXPECT_EQ(parse({0x28, 0, 0, 0, 0, 0, 0, 0, 8, 0}, 4096), 0);
    ASSERT_EQ(disk.seen.size(), 1u);
    EXPECT_EQ(h.toHost.size(), 4096u);
    // Above it no piece can end on a block boundary: refused with sense.
    disk.seen.clear();
    h.steps.clear();
    EXPECT_EQ(parse({0x28, 0, 0, 0, 0, 0, 0, 0x10, 0x01, 0}, 4097 * 512), 2);
    EXPECT_TRUE(disk.seen.empty());
    EXPECT_EQ(h.lastStatus(), 2);
    EXPECT_EQ(sense(), "5 24/00");
}

TEST_F(DiskParse, WriteAndVerifyAboveOnePieceIsRefused) {
    std::string out = ktest::captured([&] { EXPECT_EQ(parse({0x2E, 0, 0, 0, 0, 0, 0, 0x10, 0x01, 0}, 4097 * 512), 2); });
    EXPECT_EQ(out, "Bad CDB in RWBreak 2eh\n");
    EXPECT_TRUE(disk.seen.empty());
    EXPECT_EQ(sense(), "5 20/00");
}

TEST_F(DiskParse, RouterAnswersAndModeData) {
    // MODE SELECT without parameters never reaches the disk.
    EXPECT_EQ(parse({0x15, 0x10, 0, 0, 0, 0}), 0);
    EXPECT_TRUE(disk.seen.empty());
    EXPECT_EQ(h.lastStatus(), 0);
    // MODE SENSE(10) returns the mode data length and its own field.
    d.entry = [](XACT* x) {
        UINT8* b = static_cast<UINT8*>(x->buffer);
        memset(b, 0xEE, (size_t)x->length);
        bfPutBe16(b, 22);
        x->residual = x->length > 24 ? x->length - 24 : 0;
        return 0;
    };
    h.toHost.clear();
    EXPECT_EQ(parse({0x5A, 0, 0x08, 0, 0, 0, 0, 0, 64, 0}), 0);
    EXPECT_EQ(h.toHost.size(), 24u);
    EXPECT_EQ(h.steps.back().residual, 40);
    h.toHost.clear();
    EXPECT_EQ(parse({0x5A, 0, 0x08, 0, 0, 0, 0, 0, 10, 0}), 0);
    EXPECT_EQ(h.toHost.size(), 10u);
    // The copy manager's page 0Eh is the router's: header and page, and the
    // disk sees nothing; each length cuts the answer.
    int before = 0;
    d.entry = [&before](XACT*) { return before++, 0; };
    for (bool ten : {false, true}) {
        h.toHost.clear();
        EXPECT_EQ(ten ? parse({0x5A, 0, 0x0E, 0, 0, 0, 0, 0, 255, 0}) : parse({0x1A, 0, 0x0E, 0, 255, 0}), 0);
        size_t hdr = ten ? 8 : 4;
        ASSERT_EQ(h.toHost.size(), hdr + 51) << ten;
        EXPECT_EQ(ten ? (size_t)bfGetBe16(h.toHost.data()) : (size_t)h.toHost[0], hdr + 51 - (ten ? 2 : 1));
        EXPECT_EQ(h.toHost[hdr], 0x0E);
        EXPECT_EQ(h.toHost[hdr + 1], 0x31);
        EXPECT_EQ(h.toHost[hdr + 50], 0xE3);
        EXPECT_EQ(h.lastStatus(), 0);
    }
    h.toHost.clear();
    EXPECT_EQ(parse({0x1A, 0, 0x0E, 0, 6, 0}), 0);
    EXPECT_EQ(h.toHost.size(), 6u);
    EXPECT_EQ(before, 0);
    // PERSISTENT RESERVE IN is the router's only where the quirk row says so.
    EXPECT_EQ(parse({0x5E, 0, 0, 0, 0, 0, 0, 0, 8, 0}), 2);
    EXPECT_EQ(sense(), "5 20/00");
}

TEST_F(DiskParse, ReadCapacityRefreshesTheCapacity) {
    d.tdev.blocks = 0;
    d.tdev.blockSize = 512;
    geometry(520, 1000);
    d.tdev.blocks = 0;
    d.tdev.blockSize = 512;
    EXPECT_EQ(parse({0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 8), 0);
    EXPECT_EQ(d.tdev.blocks, 999u);
    EXPECT_EQ(d.tdev.blockSize, 520u);
    ASSERT_EQ(h.toHost.size(), 8u);
    EXPECT_EQ(bfGetBe32(h.toHost.data() + 4), 520u);
    // A failed one keeps what was known and gives the host only the status.
    d.entry = [](XACT*) { return 0x08; };
    h.toHost.clear();
    EXPECT_EQ(parse({0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 8), 0x08);
    EXPECT_TRUE(h.toHost.empty());
    EXPECT_EQ(h.lastStatus(), 0x08);
    EXPECT_EQ(d.tdev.blockSize, 520u);
}

// Parameter lists come from the host piece by piece into a 64 KiB work
// area; one that says it is longer never reaches the disk.
TEST_F(DiskParse, FormatAndReassignLists) {
    struct Case {
        std::vector<UINT8> cdb;
        std::vector<UINT8> list;  // what the host sends (the header first)
        int listLen;              // what reaches the disk, -1 for refused
    } cases[] = {
        {{0x04, 0x10, 0, 0, 0, 0}, {0x00, 0x00, 0x00, 0x08, 1, 2, 3, 4, 5, 6, 7, 8}, 12},
        {{0x04, 0x10, 0, 0, 0, 0}, {0x00, 0x08, 0x00, 0x04, 0x00, 0x01, 0x00, 0x02, 0xAB, 0xCD, 9, 9, 9, 9}, 14},
        {{0x04, 0x10, 0, 0, 0, 0}, {0x00, 0x00, 0xFF, 0xFF}, -1},
        {{0x04, 0x10, 0, 0, 0, 0}, {0x00, 0x08, 0x00, 0x00, 0x00, 0x00, 0xFF, 0xFC}, -1},
        {{0x04, 0x00, 0, 0, 0, 0}, {}, 0},
        {{0x07, 0, 0, 0, 0, 0}, {0x00, 0x00, 0x00, 0x04, 0, 0, 0x10, 0}, 8},
        {{0x07, 0, 0, 0, 0, 0}, {0x00, 0x00, 0xFF, 0xFC}, 65536},
        {{0x07, 0, 0, 0, 0, 0}, {0x00, 0x00, 0xFF, 0xFD}, -1},
    };
    for (const Case& c : cases) {
        disk.seen.clear();
        h.steps.clear();
        h.fromHost = c.list;
        if (c.listLen > (int)c.list.size()) h.fromHost.resize((size_t)c.listLen, 0x5A);
        SNO* sno = rt::command(itl, {}, ++tag);
        memcpy(sno->cdb, c.cdb.data(), c.cdb.size());
        int r = 0;
        ktest::captured([&] { r = scsintDiskParse(sno); });
        vcmFreeSno(sno);
        if (c.listLen < 0) {
            EXPECT_EQ(r, 2);
            EXPECT_TRUE(disk.seen.empty());
            EXPECT_EQ(sense(), "5 26/00");
            continue;
        }
        EXPECT_EQ(r, 0);
        ASSERT_EQ(disk.seen.size(), 1u);
        EXPECT_EQ((int)disk.seen[0].dataOut.size(), c.listLen);
        EXPECT_TRUE(std::equal(c.list.begin(), c.list.end(), disk.seen[0].dataOut.begin()));
    }
}

// A list whose transfer failed is never applied.
TEST_F(DiskParse, FormatWithAListThatDidNotArrive) {
    h.idev.ops.entry = [](XACT* x) -> int {
        if (x->flags & XACT_GET_DATA_FROM_HOST) {
            if (x->offset > 0) return 2;
            UINT8* b = static_cast<UINT8*>(x->buffer);
            b[0] = 0, b[1] = 0, b[2] = 0, b[3] = 8;
        }
        return 0;
    };
    EXPECT_EQ(parse({0x04, 0x10, 0, 0, 0, 0}), 2);
    EXPECT_TRUE(disk.seen.empty());
}

TEST_F(DiskParse, PassThroughsAndTheirLengths) {
    struct Case {
        std::vector<UINT8> cdb;
        int length;  // what the disk was given
    } cases[] = {
        {{0x2F, 0x00, 0, 0, 0, 0, 0, 0, 4, 0}, 0},
        {{0x2F, 0x02, 0, 0, 0, 0, 0, 0, 4, 0}, 2048},
        {{0x3E, 0, 0, 0, 0, 0, 0, 0x02, 0x10, 0}, 528},
        {{0x41, 0, 0, 0, 0, 0, 0, 0, 16, 0}, 512},
        {{0x35, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 0},
        {{0x01, 0, 0, 0, 0, 0}, 0},
    };
    for (const Case& c : cases) {
        int got = -1;
        d.entry = [&](XACT* x) {
            got = x->length;
            x->residual = 0;
            return 0;
        };
        h.fromHost.assign(4096, 0);
        SNO* sno = rt::command(itl, {}, ++tag);
        memcpy(sno->cdb, c.cdb.data(), c.cdb.size());
        EXPECT_EQ(scsintDiskParse(sno), 0);
        vcmFreeSno(sno);
        EXPECT_EQ(got, c.length) << std::hex << (int)c.cdb[0];
    }
}

}  // namespace

namespace {

// A host side's own small buffer on the SNO carries what fits in it; a
// longer transfer takes a large buffer and leaves the host side's as it was.
TEST_F(DiskParse, AHostSidesSmallBufferIsUsedOnlyForWhatFits) {
    void* small = lbufPoolGet(4096);
    ASSERT_NE(small, nullptr);
    ASSERT_EQ(lbufPoolSizeOf(small), 4096);
    memset(small, 0xEE, 4096);
    struct Case {
        UINT8 blocks;
        bool usesSmall;
    } cases[] = {{8, true}, {32, false}};
    for (const Case& c : cases) {
        disk.seen.clear();
        h.toHost.clear();
        void* seenBuf = nullptr;
        d.entry = [&](XACT* x) {
            seenBuf = x->buffer;
            return disk.entry(x);
        };
        SNO* sno = rt::command(itl, {0x28, 0, 0, 0, 0, 0, 0, 0, c.blocks, 0}, ++tag);
        sno->hostLen = c.blocks * 512;
        sno->buffer = small;
        EXPECT_EQ(scsintDiskParse(sno), 0);
        EXPECT_EQ(sno->buffer, small);
        vcmFreeSno(sno);
        EXPECT_EQ(seenBuf == small, c.usesSmall) << (int)c.blocks;
        EXPECT_TRUE(h.toHost == imageAt(0, c.blocks * 512u)) << (int)c.blocks;
    }
    lbufPoolFree(small, 4096);
}

}  // namespace

namespace {

// The array disks' parse passes every command on with the host's length,
// its direction from the host's data-out mark, its CDB length from the group.
TEST_F(DiskParse, ArrayDisksPassEveryCommandOn) {
    struct Case {
        std::vector<UINT8> cdb;
        int hostLen;
        UINT32 mark;
        UINT32 flags;
        int cdbLen;
    } cases[] = {
        {{0x28, 0, 0, 0, 0, 0, 0, 0, 2, 0}, 1024, 0, XACT_SEND_CDB_TO_TARGET | XACT_GET_DATA_FROM_TARGET, 10},
        {{0x2A, 0, 0, 0, 0, 0, 0, 0, 2, 0}, 1024, SNO_FLAG_HOST_WRITE, XACT_SEND_CDB_TO_TARGET | XACT_SEND_DATA_TO_TARGET,
         10},
        {{0x00, 0, 0, 0, 0, 0}, 0, 0, XACT_SEND_CDB_TO_TARGET, 6},
        {{0x88, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0}, 512, 0, XACT_SEND_CDB_TO_TARGET | XACT_GET_DATA_FROM_TARGET, 16},
        {{0xA0, 0, 0, 0, 0, 0, 0, 0, 0, 0x10, 0, 0}, 16, 0, XACT_SEND_CDB_TO_TARGET | XACT_GET_DATA_FROM_TARGET, 12},
    };
    for (const Case& c : cases) {
        UINT32 flags = 0;
        int cdbLen = -1, length = -1;
        d.entry = [&](XACT* x) {
            flags = x->flags & (XACT_SEND_CDB_TO_TARGET | XACT_GET_DATA_FROM_TARGET | XACT_SEND_DATA_TO_TARGET);
            cdbLen = (int)x->cdbLen;
            length = x->length;
            x->residual = 0;
            return 0;
        };
        h.fromHost.assign(4096, 1);
        h.steps.clear();
        SNO* sno = rt::command(itl, {}, ++tag);
        memcpy(sno->cdb, c.cdb.data(), c.cdb.size());
        sno->hostLen = c.hostLen;
        sno->flags |= c.mark;
        EXPECT_EQ(scsintDiskMParse(sno), 0);
        vcmFreeSno(sno);
        EXPECT_EQ(flags, c.flags) << std::hex << (int)c.cdb[0];
        EXPECT_EQ(cdbLen, c.cdbLen) << std::hex << (int)c.cdb[0];
        EXPECT_EQ(length, c.hostLen) << std::hex << (int)c.cdb[0];
        EXPECT_EQ(h.lastStatus(), 0);
    }
}

}  // namespace
