// The tape handler on the routing core's test host and device: quirk rows
// and setup, deferred errors, the limits it puts on lengths, the MODE data
// it keeps per host, the all-pages MODE SENSE, and the shell routine.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "core/amem.h"
#include "core/byteOrder.h"
#include "core/lbuf.h"
#include "routing/fixture.h"
#include "routing/maplib.h"
#include "scsi/scsintTape.h"
#include "support/capture.h"
#include "support/ktest.h"

using namespace rt;

namespace {

struct Tape : testing::Test {
    ktest::AsTask self{10};
    Host h;
    Device d{TDEV_TYPE_SEQUENTIAL, TDEV_CTRL_SCSI};
    ITL* itl = nullptr;
    void SetUp() override {
        vcmMaxSno = 32;
        ASSERT_EQ(vcmPoolCreate(), 0);
        identity("KOR     ", "07Q41E          ");
        ASSERT_EQ(scsintSequentialSetup(&d.tdev), 0);
        itl = nexus(h, d);
        settleUa(itl);
    }
    void identity(const char* vendor, const char* product) {
        memcpy(d.tdev.inquiry + 8, vendor, 8);
        memcpy(d.tdev.inquiry + 16, product, 16);
    }
    // Runs cdb through the parse as a routing task would.
    int parse(std::initializer_list<UINT8> cdb, SNO** out = nullptr) {
        SNO* sno = command(itl, cdb, ++tag);
        int r = scsintTapeParse(sno);
        if (out) {
            *out = sno;
        } else {
            vcmFreeSno(sno);
        }
        return r;
    }
    // The drive answers CHECK CONDITION with this sense.
    static int check(XACT* x, int key, int asc) {
        ITL* i = x->itl;
        memset(i->sense, 0, 18);
        i->sense[0] = 0x70;
        i->sense[2] = (UINT8)key;
        i->sense[7] = 10;
        i->sense[12] = (UINT8)asc;
        i->senseLen = 18;
        i->flags |= ITL_FLAG_SENSE_VALID;
        return 2;
    }
    UINT32 tag = 0;
};

}  // namespace

TEST(TapeSetup, QuirkRowsByVendorAndProduct) {
    struct Case {
        const char* vendor;
        const char* product;
        UINT32 ctrl;
        UINT32 flags;
        bool korSetup;
        bool fastParse;
    } cases[] = {
        {"KOR     ", "07Q41E          ", TDEV_CTRL_SCSI, 0x87, true, true},
        {"KOR     ", "07Q28           ", TDEV_CTRL_SCSI, 0x85, true, true},
        {"KOR     ", "NEWTHING        ", TDEV_CTRL_SCSI, 0x06, true, true},  // the vendor's end row
        {"KOR     ", "ULTRIUM-TD3     ", TDEV_CTRL_SCSI, 0x82, false, true},
        {"HP      ", "Ultrium 3-SCSI  ", TDEV_CTRL_SCSI, 0x4000002, false, true},
        {"HP      ", "C1533A          ", TDEV_CTRL_SCSI, 0, false, true},
        {"Quantum ", "DLT4000         ", TDEV_CTRL_SCSI, 0x20000002, false, true},
        {"STK     ", "T9840           ", TDEV_CTRL_SCSI, 0x82, false, true},
        {"NOBODY  ", "ANYTAPE         ", TDEV_CTRL_SCSI, 0, false, true},
        // Behind Fibre Channel: no fast path, no acceleration.
        {"KOR     ", "07Q41E          ", TDEV_CTRL_FC, 0x07, true, false},
        {"STK     ", "9490            ", TDEV_CTRL_SSA, 0x02, false, false},
    };
    for (const Case& c : cases) {
        Device d{TDEV_TYPE_SEQUENTIAL, c.ctrl};
        memcpy(d.tdev.inquiry + 8, c.vendor, 8);
        memcpy(d.tdev.inquiry + 16, c.product, 16);
        ASSERT_EQ(scsintSequentialSetup(&d.tdev), 0);
        std::string what = std::string(c.vendor) + c.product;
        EXPECT_EQ(d.tdev.t_info, c.flags) << what;
        EXPECT_EQ(d.tdev.ops.getSn == kor7QXXgetSn, c.korSetup) << what;
        EXPECT_EQ(d.tdev.ops.fastParse != nullptr, c.fastParse) << what;
        EXPECT_EQ(d.tdev.ops.parse, scsintTapeParse) << what;
        EXPECT_EQ(d.tdev.ops.devShow, scsintTapeShow) << what;
    }
}

// After a write was reported GOOD and the drive failed it: the next
// command gets CHECK CONDITION at once, REQUEST SENSE the deferred sense,
// and the command after that runs normally.
TEST_F(Tape, DeferredErrorIsReportedOnceThenCommandsRun) {
    memset(itl->sense, 0, 18);
    itl->sense[0] = 0x71;
    itl->sense[2] = 3;
    itl->sense[7] = 10;
    itl->sense[12] = 0x0C;
    itl->senseLen = 18;
    itl->flags |= ITL_FLAG_TAPE_DEFERRED;
    EXPECT_EQ(parse({0x00, 0, 0, 0, 0, 0}), 2);
    EXPECT_TRUE(d.cdbs.empty());
    h.toHost.clear();
    EXPECT_EQ(parse({0x03, 0, 0, 0, 18, 0}), 0);
    ASSERT_EQ(h.toHost.size(), 18u);
    EXPECT_EQ(h.toHost[0], 0x71);
    EXPECT_FALSE(itl->flags & ITL_FLAG_TAPE_DEFERRED);
    d.cdbs.clear();
    EXPECT_EQ(parse({0x00, 0, 0, 0, 0, 0}), 0);
    EXPECT_EQ(d.cdbs.size(), 1u);
    EXPECT_EQ(h.lastStatus(), 0);
}

TEST_F(Tape, LengthsAboveTwoMebibytesAreRefusedOrLowered) {
    d.tdev.t_info &= ~TAPE_INFO_ACCEL;
    for (std::initializer_list<UINT8> cdb : {std::initializer_list<UINT8>{0x08, 0, 0x20, 0, 0x01, 0},
                                             std::initializer_list<UINT8>{0x0A, 0, 0x20, 0, 0x01, 0},
                                             std::initializer_list<UINT8>{0x2F, 0x02, 0x20, 0, 0x01, 0},
                                             // 4096 blocks of 1 MiB: 4 GiB, which 32 bits would make 0
                                             std::initializer_list<UINT8>{0x2F, 0x03, 0x00, 0x10, 0x00, 0}}) {
        d.tdev.blockSize = 0x100000;
        d.cdbs.clear();
        EXPECT_EQ(parse(cdb), 2);
        EXPECT_TRUE(d.cdbs.empty());
        EXPECT_EQ(senseOf(itl), "5 24/00");
        EXPECT_EQ(itl->sense[15], 0xC0);  // field pointer: CDB byte 2
        EXPECT_EQ(itl->sense[17], 2);
    }
    // READ BLOCK LIMITS from a drive that allows 16 MiB blocks.
    d.entry = [](XACT* x) {
        const UINT8 limits[6] = {0, 0xFF, 0xFF, 0xFF, 0, 1};
        memcpy(x->buffer, limits, 6);
        x->residual = 0;
        return 0;
    };
    h.toHost.clear();
    EXPECT_EQ(parse({0x05, 0, 0, 0, 0, 0}), 0);
    EXPECT_EQ(h.toHost, (std::vector<UINT8>{0, 0x20, 0x00, 0x00, 0, 1}));
}

// MODE SENSE of current values sets the block length and this host's tape
// context; changeable values change neither; a MODE SELECT with density
// 7Fh keeps the stored density. RELEASE keeps the drive's settings, RESERVE
// puts them back.
TEST_F(Tape, ModeDataFollowTheHostAcrossReleaseAndReserve) {
    UINT8 answer[12] = {11, 0x26, 0x12, 8, 0x44, 0, 0, 0, 0, 0, 0x04, 0x00};  // 1024-byte blocks
    d.entry = [&](XACT* x) {
        if (x->cdb[0] == 0x1A) memcpy(x->buffer, answer, sizeof answer);
        x->residual = x->length - (int)sizeof answer;
        return 0;
    };
    EXPECT_EQ(parse({0x1A, 0, 0x00, 0, 12, 0}), 0);
    EXPECT_EQ(d.tdev.blockSize, 1024u);
    TapeCtx* ctx = scsintTapeGetTsp(itl);
    ASSERT_NE(ctx, nullptr);
    EXPECT_EQ(ctx->valid, 1);
    EXPECT_EQ(ctx->density, 0x44);
    EXPECT_EQ(ctx->mediumType, 0x26);
    EXPECT_EQ(ctx->bufferedMode, 1);
    EXPECT_EQ(ctx->speed, 2);
    EXPECT_EQ(d.cdbs.back()[4], 254);  // the drive is asked for 254 bytes
    answer[10] = 0x02;                 // changeable values: 512 would be wrong
    EXPECT_EQ(parse({0x1A, 0, 0x40, 0, 12, 0}), 0);
    EXPECT_EQ(d.tdev.blockSize, 1024u);
    h.fromHost = {0, 0, 0x10, 8, 0x7F, 0, 0, 0, 0, 0, 0x02, 0x00};
    EXPECT_EQ(parse({0x15, 0x10, 0, 0, 12, 0}), 0);
    EXPECT_EQ(d.tdev.blockSize, 512u);
    EXPECT_EQ(ctx->density, 0x44);
    EXPECT_EQ(ctx->bufferedMode, 1);
    // RELEASE: the drive's settings are read first; RESERVE writes them back.
    answer[10] = 0x04;
    d.cdbs.clear();
    EXPECT_EQ(parse({0x16, 0, 0, 0, 0, 0}), 0);
    ASSERT_FALSE(d.cdbs.empty());
    EXPECT_EQ(d.cdbs.back(), (std::vector<UINT8>{0x15, 0x10, 0, 0, 12, 0}));
    d.cdbs.clear();
    EXPECT_EQ(parse({0x17, 0, 0, 0, 0, 0}), 0);
    ASSERT_FALSE(d.cdbs.empty());
    EXPECT_EQ(d.cdbs.front(), (std::vector<UINT8>{0x1A, 0, 0x3F, 0, 12, 0}));
    EXPECT_EQ(ctx->blockLength, 1024u);
}

// A block length the drive refuses is not kept (the next fixed-mode
// transfer would be sized by it); a restore that puts another one back
// makes it the current one.
TEST_F(Tape, BlockLengthIsLearnedOnlyWhenTheDriveTakesIt) {
    bool refuse = false;
    int written = -1;
    d.entry = [&](XACT* x) {
        if ((x->cdb[0] == 0x15 || x->cdb[0] == 0x55) && refuse) return check(x, 5, 0x26);
        if (x->cdb[0] == 0x0A) written = x->length;
        if (x->cdb[0] == 0x1A) {
            UINT8 answer[12] = {11, 0, 0x10, 8, 0x44, 0, 0, 0, 0, 0, 0x08, 0x00};  // 2048-byte blocks
            memcpy(x->buffer, answer, sizeof answer);
            x->residual = x->length - (int)sizeof answer;
        }
        return 0;
    };
    h.fromHost = {0, 0, 0x10, 8, 0, 0, 0, 0, 0, 0, 0x04, 0x00};
    EXPECT_EQ(parse({0x15, 0x10, 0, 0, 12, 0}), 0);
    EXPECT_EQ(d.tdev.blockSize, 1024u);
    TapeCtx* ctx = scsintTapeGetTsp(itl);
    ASSERT_NE(ctx, nullptr);
    refuse = true;
    h.fromHost = {0, 0, 0x20, 8, 0, 0, 0, 0, 0, 0, 0x02, 0x00};
    EXPECT_EQ(parse({0x15, 0x10, 0, 0, 12, 0}), 2);
    EXPECT_EQ(senseOf(itl), "5 26/00");
    EXPECT_EQ(d.tdev.blockSize, 1024u);
    EXPECT_EQ(ctx->blockLength, 1024u);
    EXPECT_EQ(ctx->bufferedMode, 1);
    // The same through MODE SELECT(10).
    h.fromHost = {0, 0, 0, 0x20, 0, 0, 0, 8, 0, 0, 0, 0, 0, 0, 0x02, 0x00};
    EXPECT_EQ(parse({0x55, 0x10, 0, 0, 0, 0, 0, 0, 16, 0}), 2);
    EXPECT_EQ(d.tdev.blockSize, 1024u);
    // A fixed-mode WRITE(6) of one block is sized by the length kept.
    d.cdbs.clear();
    lbufPoolInit(0);
    h.fromHost.assign(1024, 0x5A);
    EXPECT_EQ(parse({0x0A, 0x01, 0, 0, 1, 0}), 0);
    EXPECT_EQ(written, 1024);
    // RESERVE restores the host's own settings: the TDEV follows them.
    refuse = false;
    d.tdev.blockSize = 512;  // another host's
    EXPECT_EQ(parse({0x16, 0, 0, 0, 0, 0}), 0);
    EXPECT_EQ(d.cdbs.back(), (std::vector<UINT8>{0x15, 0x10, 0, 0, 12, 0}));
    EXPECT_EQ(d.tdev.blockSize, 1024u);
}

// The host side refuses the parameter list (a stale command, its sense
// loaded): nothing goes to the drive and the host still gets its status.
TEST_F(Tape, AModeSelectWhoseParametersDidNotArriveEndsWithItsStatus) {
    for (bool ten : {false, true}) {
        SCOPED_TRACE(ten ? "MODE SELECT(10)" : "MODE SELECT(6)");
        h.steps.clear();
        d.cdbs.clear();
        h.entryResult = 2;
        int r = ten ? parse({0x55, 0x10, 0, 0, 0, 0, 0, 0, 12, 0}) : parse({0x15, 0x10, 0, 0, 12, 0});
        h.entryResult = 0;
        EXPECT_EQ(r, 2);
        EXPECT_TRUE(d.cdbs.empty());
        ASSERT_EQ(h.statuses().size(), 1u);
        EXPECT_EQ(h.statuses()[0].status, 2);
    }
}

// All pages of a Kor 7Q41 drive that rejects page 1Dh: header, block
// descriptor and every other page, the mode data length counting what was
// copied.
TEST_F(Tape, AllPagesAreAssembledPageByPage) {
    std::vector<int> asked;
    d.entry = [&](XACT* x) {
        int page = x->cdb[2] & 0x3F;
        asked.push_back(page);
        if (page == 0x1D) return check(x, 5, 0x24);
        UINT8* b = static_cast<UINT8*>(x->buffer);
        memset(b, 0, 32);
        b[3] = 8;  // block descriptor
        b[12] = (UINT8)page;
        b[13] = 2;
        b[14] = (UINT8)(0xA0 + page);
        b[15] = 0x5A;
        b[0] = 3 + 8 + 4;
        x->residual = x->length - 16;
        return 0;
    };
    h.toHost.clear();
    EXPECT_EQ(parse({0x1A, 0, 0x3F, 0, 255, 0}), 0);
    EXPECT_EQ(asked, (std::vector<int>{0x01, 0x02, 0x0A, 0x0F, 0x10, 0x11, 0x1D, 0x1F, 0x20, 0x21, 0x22, 0x23,
                                       0x24, 0x25}));
    // Header and block descriptor, then the pages in order: every page the
    // drive gave (page 1 whole), 1Dh left out; the router may add its own.
    ASSERT_GE(h.toHost.size(), 16u + 12 * 4);
    EXPECT_EQ(h.toHost[0], h.toHost.size() - 1);
    std::vector<int> pages;
    for (size_t k = 12; k + 1 < h.toHost.size(); k += 2 + h.toHost[k + 1]) pages.push_back(h.toHost[k] & 0x3F);
    for (int p : {0x01, 0x02, 0x0A, 0x0F, 0x10, 0x11, 0x1F, 0x20, 0x21, 0x22, 0x23, 0x24, 0x25})
        EXPECT_NE(std::find(pages.begin(), pages.end(), p), pages.end()) << p;
    EXPECT_EQ(std::find(pages.begin(), pages.end(), 0x1D), pages.end());
    EXPECT_TRUE(std::is_sorted(pages.begin(), pages.end()));
}

TEST_F(Tape, RewindClearsEndOfMediumAfterTheDataPathCheck) {
    d.tdev.t_info |= TAPE_INFO_EOM | TAPE_INFO_DDF_DUE;
    EXPECT_EQ(parse({0x01, 0, 0, 0, 0, 0}), 0);
    EXPECT_FALSE(d.tdev.t_info & (TAPE_INFO_EOM | TAPE_INFO_DDF_DUE));
    EXPECT_EQ(d.cdbs.back(), (std::vector<UINT8>{0x01, 0, 0, 0, 0, 0}));
}

TEST_F(Tape, EndOfMediumFromTheShell) {
    Device disk{TDEV_TYPE_DISK, TDEV_CTRL_SCSI};
    present(5, &d.tdev);
    present(6, &disk.tdev);
    UINT32 before = d.tdev.t_info;
    EXPECT_EQ(tapeEOT(5, 1), (int)(before | TAPE_INFO_EOM));
    EXPECT_EQ(tapeEOT(5, 0), (int)(before & ~TAPE_INFO_EOM));
    std::string out = ktest::captured([] { EXPECT_EQ(tapeEOT(6, 1), -1); });
    EXPECT_EQ(out, "Type 00h is not a tape drive\n");
    out = ktest::captured([] { EXPECT_EQ(tapeEOT(7, 1), -1); });
    EXPECT_EQ(out, "No device\n");
}
