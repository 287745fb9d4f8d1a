// The optical and write-once disk handler on emulated drives: quirk rows
// and setup, the block size from MODE SENSE, reads and writes in 1 MiB
// pieces, writes on a write-once medium and the refusals.
#include <cstring>
#include <string>

#include "core/byteOrder.h"
#include "emu.h"
#include "scsi/scsintOpt.h"
#include "support/capture.h"

namespace {

struct Optical : Emu {
    void make(HwLuKind kind, int type, UINT32 blockSize = 0, const char* vendor = "SONY", const char* product = "SMO-F551") {
        HwLuConfig c = config(kind, type, vendor, product);
        c.blocks = 20000;
        c.blockSize = blockSize;
        attach(c);
        ASSERT_EQ(scsintOpticalSetup(&d.tdev), 0);
        connect();
    }
    int opt(std::vector<UINT8> cdb, int hostLen = 0) { return run(scsintoptParse, std::move(cdb), hostLen); }
    // The device's CDBs since from, as "op:lba:blocks".
    std::vector<std::string> pieces(size_t from) const {
        std::vector<std::string> out;
        for (size_t i = from; i < d.cdbs.size(); i++) {
            const std::vector<UINT8>& c = d.cdbs[i];
            UINT32 lba, n;
            if (c.size() == 6) {
                lba = (UINT32)(c[1] & 0x1F) << 16 | (UINT32)c[2] << 8 | c[3];
                n = c[4] == 0 ? 256 : c[4];
            } else {
                lba = bfGetBe32(&c[2]);
                n = c.size() == 10 ? bfGetBe16(&c[7]) : bfGetBe32(&c[6]);
            }
            char b[40];
            snprintf(b, sizeof b, "%02x:%u:%u", c[0], (unsigned)lba, (unsigned)n);
            out.push_back(b);
        }
        return out;
    }
    static std::vector<UINT8> pattern(size_t n, UINT8 seed) {
        std::vector<UINT8> v(n);
        for (size_t i = 0; i < n; i++) v[i] = (UINT8)(i * 7 + seed + i / 2048);
        return v;
    }
};

}  // namespace

TEST_F(Optical, SetupQuirkCapacityAndCache) {
    make(HW_LU_OPTICAL, HW_LU_TYPE_OPTICAL);
    EXPECT_EQ(d.tdev.blocks, 19999u);
    EXPECT_EQ(d.tdev.blockSize, 2048u);
    EXPECT_EQ(d.tdev.ops.parse, scsintoptParse);
    EXPECT_EQ(d.tdev.ops.fastParse, nullptr);
    EXPECT_EQ(d.tdev.ops.setup, PF_FUNC(nullfunc));
    // The cache check's MODE SENSE of the caching page came after the capacity.
    ASSERT_GE(d.cdbs.size(), 2u);
    EXPECT_EQ(d.cdbs[0][0], 0x25);
    EXPECT_EQ(d.cdbs[1], (std::vector<UINT8>{0x1A, 0x08, 0x08, 0, 200, 0}));
    std::string show = ktest::captured([&] { d.tdev.ops.devShow(&d.tdev); });
    EXPECT_EQ(show.rfind("Optical Disk 19999 blks of 2048 bytes", 0), 0u) << show;
    d.tdev.t_info |= 0x3;
    EXPECT_EQ(ktest::captured([&] { d.tdev.ops.devShow(&d.tdev); }), "Optical Disk 19999 blks of 2048 bytes WCE RCE");
}

TEST(OpticalQuirks, Rows) {
    struct Case {
        const char* vendor;
        const char* product;
        const char* description;
    } cases[] = {
        {"SONY    ", "SMO-F561        ", "SONY M-O"},
        {"SONYX   ", "SMO-F561        ", "SONY M-O"},  // "SONY" is a prefix
        {"SONY    ", "CDU-561         ", nullptr},
        {"MATSHITA", "LF-3000         ", "Generic SCSI Disk"},
    };
    for (const Case& c : cases) {
        TDEV t{};
        memcpy(t.inquiry + 8, c.vendor, 8);
        memcpy(t.inquiry + 16, c.product, 16);
        EXPECT_STREQ(svlProduct(svlVendor(optical_svl, &t), &t)->description, c.description) << c.vendor;
    }
}

// No medium: no capacity, no row setup and no cache check.
TEST_F(Emu, OpticalSetupWithoutMedium) {
    HwLuConfig c = config(HW_LU_WORM, HW_LU_TYPE_WORM, "BFTEST", "WORM");
    c.loaded = 0;
    attach(c);
    d.tdev.inquiry[3] |= 0x20;
    EXPECT_EQ(scsintOpticalSetup(&d.tdev), 2);
    EXPECT_EQ(d.tdev.blocks, 0u);
    EXPECT_EQ(d.tdev.blockSize, 0u);
    EXPECT_EQ(d.tdev.ops.setup, nullptr);
    EXPECT_EQ(d.tdev.t_info, TDEV_INFO_NACA);
    // Only the disk handler's capacity read, with its retries, reached the drive.
    ASSERT_GE(d.cdbs.size(), 1u);
    for (auto& c : d.cdbs) EXPECT_EQ(c[0], 0x25);
}

// A medium of 512-byte blocks: the block descriptor gives the block count,
// the block size stays 2048, and the host gets the descriptor as sent.
TEST_F(Optical, ModeSenseBlockDescriptor) {
    make(HW_LU_OPTICAL, HW_LU_TYPE_OPTICAL, 512);
    EXPECT_EQ(opt({0x1A, 0, 0x3F, 0, 0xFF, 0}), 0);
    ASSERT_GE(h.toHost.size(), 12u);
    EXPECT_EQ(h.toHost.size(), (size_t)h.toHost[0] + 1);
    EXPECT_EQ(h.toHost[3], 8);
    EXPECT_EQ((UINT32)h.toHost[9] << 16 | (UINT32)h.toHost[10] << 8 | h.toHost[11], 512u);
    UINT32 count = (UINT32)h.toHost[5] << 16 | (UINT32)h.toHost[6] << 8 | h.toHost[7];
    EXPECT_EQ(d.tdev.blocks, count);
    EXPECT_EQ(d.tdev.blockSize, 2048u);
    EXPECT_EQ(h.statuses().back().residual, 0xFF - (int)h.toHost.size());
    // An allocation length below the header: only what was asked for.
    h.toHost.clear();
    EXPECT_EQ(opt({0x5A, 0, 0x3F, 0, 0, 0, 0, 0, 6, 0}), 0);
    EXPECT_EQ(h.toHost.size(), 6u);
}

// 1 MiB goes in one step; one block more in a 1 MiB and a 2 KiB piece,
// each with the smallest CDB that holds it. What was written reads back.
TEST_F(Optical, ReadsAndWritesInMebibytePieces) {
    make(HW_LU_OPTICAL, HW_LU_TYPE_OPTICAL);
    h.fromHost = pattern(513 * 2048, 3);
    size_t from = d.cdbs.size();
    EXPECT_EQ(opt(cdb10(0x2A, 100, 513)), 0);
    EXPECT_EQ(h.lastStatus(), 0);
    EXPECT_EQ(pieces(from), (std::vector<std::string>{"2a:100:512", "0a:612:1"}));
    from = d.cdbs.size();
    EXPECT_EQ(opt(cdb10(0x28, 100, 513)), 0);
    EXPECT_EQ(pieces(from), (std::vector<std::string>{"28:100:512", "08:612:1"}));
    EXPECT_EQ(h.toHost, h.fromHost);
    EXPECT_EQ(h.lastStatus(), 0);
    from = d.cdbs.size();
    h.toHost.clear();
    EXPECT_EQ(opt(cdb10(0x28, 100, 512)), 0);
    EXPECT_EQ(pieces(from), std::vector<std::string>{"28:100:512"});
    EXPECT_EQ(h.toHost.size(), 1048576u);
    EXPECT_EQ(timeouts.back(), 120);
}

// On a write-once medium: a write over written blocks is refused by the
// drive and the host hears it, also when the refused piece is not the
// first; the pieces after it are not sent.
TEST_F(Optical, WormWritesAndRefusals) {
    make(HW_LU_WORM, HW_LU_TYPE_WORM, 0, "BFTEST", "WORM");
    h.fromHost = pattern(4 * 2048, 1);
    EXPECT_EQ(opt(cdb10(0x2A, 2000, 4)), 0);
    EXPECT_EQ(h.lastStatus(), 0);
    EXPECT_EQ(opt(cdb10(0x2A, 2002, 1)), 0);  // the drive's status went to the host
    EXPECT_EQ(h.lastStatus(), 2);
    EXPECT_EQ(rt::senseOf(itl), "8 00/00");  // BLANK CHECK: already written
    // 1536 blocks from 1488: the second piece (from 2000) meets the written blocks.
    h.fromHost = pattern(1536 * 2048, 9);
    size_t from = d.cdbs.size();
    EXPECT_EQ(opt(cdb10(0x2A, 1488, 1536)), 2);
    EXPECT_EQ(h.lastStatus(), 2);
    EXPECT_EQ(h.statuses().size(), 3u);
    EXPECT_EQ(rt::senseOf(itl), "8 00/00");
    EXPECT_EQ(pieces(from), (std::vector<std::string>{"2a:1488:512", "2a:2000:512"}));
    // Reading blank blocks is the drive's to refuse; the host gets its status.
    h.toHost.clear();
    EXPECT_EQ(opt(cdb10(0x28, 5000, 1)), 0);
    EXPECT_EQ(h.lastStatus(), 2);
    EXPECT_EQ(rt::senseOf(itl), "8 00/00");
    // What was written once reads back.
    h.toHost.clear();
    EXPECT_EQ(opt(cdb10(0x28, 1488, 512)), 0);
    EXPECT_EQ(h.toHost, std::vector<UINT8>(h.fromHost.begin(), h.fromHost.begin() + 512 * 2048));
}

// The router's own refusals and the long or odd steps.
TEST_F(Optical, RefusalsAndLongSteps) {
    make(HW_LU_OPTICAL, HW_LU_TYPE_OPTICAL);
    size_t from = d.cdbs.size();
    EXPECT_EQ(opt({0x2F, 0x02, 0, 0, 0, 0, 0, 0, 0, 0}), 2);  // VERIFY with BYTCHK of nothing
    EXPECT_EQ(rt::senseOf(itl), "5 21/01");
    EXPECT_EQ(itl->sense[15], 0);
    std::string out = ktest::captured([&] { EXPECT_EQ(opt(cdb10(0x2E, 0, 513)), 2); });
    EXPECT_EQ(out, "Bad CDB in RWBreak 2eh\n");
    EXPECT_EQ(rt::senseOf(itl), "5 20/00");
    EXPECT_EQ(d.cdbs.size(), from);
    EXPECT_EQ(opt({0x15, 0x10, 0, 0, 0, 0}), 0);  // MODE SELECT of nothing: the router's GOOD
    EXPECT_EQ(d.cdbs.size(), from);
    EXPECT_EQ(h.lastStatus(), 0);
    timeouts.clear();
    opt({0xAC, 0, 0, 0, 0, 0, 0, 0, 0, 8, 0, 0});  // ERASE(12)
    EXPECT_EQ(timeouts, std::vector<int>{3600});
    h.fromHost = pattern(2048, 0);
    out = ktest::captured([&] { opt(cdb10(0x41, 0, 4)); });
    EXPECT_EQ(out, "Write same: size is 2048\n");
    EXPECT_EQ(lengths.back(), 2048);
    lengths.clear();
    h.fromHost = pattern(4 * 2048, 0);
    opt({0x2F, 0x02, 0, 0, 0, 0, 0, 0, 4, 0});
    EXPECT_EQ(lengths, std::vector<int>{8192});
}

// A medium whose capacity was never read: READ(6) reads it first.
TEST_F(Optical, ReadWithoutCapacityReadsItFirst) {
    make(HW_LU_OPTICAL, HW_LU_TYPE_OPTICAL);
    d.tdev.blocks = 0;
    d.tdev.blockSize = 0;
    size_t from = d.cdbs.size();
    h.fromHost = pattern(2048, 5);
    EXPECT_EQ(opt({0x0A, 0, 0, 7, 1, 0}), 0);
    EXPECT_EQ(opsSince(from), (std::vector<UINT8>{0x25, 0x0A}));
    EXPECT_EQ(opt({0x08, 0, 0, 7, 1, 0}), 0);
    EXPECT_EQ(h.toHost, h.fromHost);
}
