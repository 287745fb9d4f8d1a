// Disk set-up: quirk rows by vendor and product, the operations and flags a
// disk gets, READ CAPACITY's retries and what a disk without capacity is
// left as, the cache flags and the operator's cache change.
#include "fixture.h"
#include "routing/maplib.h"
#include "scsi/scCmd.h"
#include "scsi/scsintFast.h"
#include "support/capture.h"

namespace {

// Follows a disk from its INQUIRY identity to the operations, flags and capacity it ends up with.
// The identity picks a quirk row; set-up then combines that row's flags and setup function with
// what READ CAPACITY and the caching page return. Nearly everything lands in d.tdev, so tests
// preset or clear its fields to tell a fresh result from a leftover. Calls that wait for the disk
// go through run. The later tests change the caching page and follow it back to the disk.
std::vector<UINT8> inquiryOf(const char* vendor, const char* product) {
    std::vector<UINT8> inq(96, ' ');
    inq[0] = 0;
    memcpy(&inq[8], vendor, strlen(vendor));
    memcpy(&inq[16], product, strlen(product));
    return inq;
}

TEST(DiskQuirk, RowsByVendorAndProductPatterns) {
    // The lookup returns a row even for an unknown vendor, the generic one. A known vendor with an
    // unknown product gets that vendor's end row, which has no description but may still carry
    // flags, as "ECCS    " with "OTHER" does.
    struct Case {
        const char* vendor;
        const char* product;
        UINT32 flags;
        int (*setup)(TDEV*);
        const char* description;
    } cases[] = {
        {"SEAGATE ", "ST39102LW", 0, nullptr, "Cheetah 9LP - 9.1 GB"},
        {"SEAGATE ", "ST19171FC", 0, nullptr, "Barracuda 9 - 9.1 GB"},  // the shorter row comes first
        {"SEAGATE ", "ST99999", 0, nullptr, nullptr},                   // the vendor's end row
        {"SEAGATEX", "ST39102LW", 0, nullptr, "Generic SCSI Disk"},     // "SEAGATE " needs its blank
        {"NOSUCH  ", "ANYTHING", 0, nullptr, "Generic SCSI Disk"},
        {"IMMIX   ", "StorageDock", 1, nullptr, "Storage Dock 440"},
        {"QUANTUM ", "XP34550", 0, targ_setup_atlas2, "Atlas 2"},
        {"QUANTUM ", "FIREBALL", 0, targ_setup_quantum, "Other Quantum"},
        {"KOR     ", "Q6T1B", 0, targSetupQ6T1, "Q6T1 B"},
        {"KORKT900", "Q6T1E", DISK_INFO_NO_ABORT, targSetupQ6T1, "Q6T1 E"},
        {"KORKT900", "Q6T1X", 0, targSetupQ6T1, "Q6T1"},
        {"KOR     ", "Q6T", 0, nullptr, nullptr},
        {"WDIGTL99", "ENTERPRISE", 0, nullptr, "Enterprise 2"},  // a short vendor pattern is a prefix
        {"ECCSABCD", "SYNCHRONIX", DISK_INFO_PRES_IN, nullptr, "Syncronix"},
        {"ECCS    ", "OTHER", DISK_INFO_PRES_IN, nullptr, nullptr},
        {"HP      ", "OPEN-9", 0, hpXPArraySetup, "XP Array"},
        {"HP      ", "OP-B1234", 0, hpXPArraySetup, "XP Array"},
        {"HP      ", "DISK-SUBSYSTEM", 0, hpXPArraySetup, "XP Array"},
        {"HP      ", "C2247", 0, nullptr, nullptr},
    };
    for (const Case& c : cases) {
        auto inq = inquiryOf(c.vendor, c.product);
        const DevQuirkProduct* row = scsintQuirkLookup(svl, inq.data());
        ASSERT_NE(row, nullptr);
        EXPECT_EQ(row->flags, c.flags) << c.vendor << "/" << c.product;
        EXPECT_EQ(row->setup, c.setup) << c.vendor << "/" << c.product;
        EXPECT_STREQ(row->description, c.description) << c.vendor << "/" << c.product;
    }
}

class DiskSetup : public DiskTest {
protected:
    int setup() {
        // A value set-up doesn't return, so a run that never finished can't pass for success.
        int r = -100;
        run([&] { r = scsintDirectSetup(&d.tdev); });
        return r;
    }
};

TEST_F(DiskSetup, OperationsCapacityAndCacheFlags) {
    identity("QUANTUM ", "VIKING II 4.5WSE");
    // This bit of the standard INQUIRY data is the source of DISK_INFO_NACA below; the two cache
    // flags come from the caching page.
    d.tdev.inquiry[3] = 0x20;  // NormACA
    disk.size(520, 9000);
    EXPECT_EQ(setup(), 0);
    TDEV* t = &d.tdev;
    EXPECT_EQ(t->blocks, 8999u);  // the last block's address, as the disk gives it
    EXPECT_EQ(t->blockSize, 520u);
    EXPECT_EQ(t->t_info, DISK_INFO_NACA | DISK_INFO_WCE | DISK_INFO_RCE);
    EXPECT_EQ(t->ops.parse, scsintDiskParse);
    EXPECT_EQ(t->ops.fastParse, scsintDiskFastParse);
    EXPECT_EQ(t->ops.precheck, vcmPrecheck);
    EXPECT_EQ(t->ops.clearACA, vcmClearACA);
    EXPECT_EQ(t->ops.devShow, scsintDiskShow);
    EXPECT_NE(t->ops.identify, nullptr);
    // No closer QUANTUM row matches this product, so the vendor's catch-all row supplies the
    // function.
    EXPECT_EQ(t->ops.setup, PF_FUNC(targ_setup_quantum));
    // The capacity and the caching page were read past any reservation.
    auto cap = disk.ofOp(0x25);
    ASSERT_FALSE(cap.empty());
    auto ms = disk.ofOp(0x1A);
    ASSERT_EQ(ms.size(), 1u);
    // The 0x08 in byte 1 asks for no block descriptors, so the page follows the 4-byte header
    // directly; the second 0x08 is the caching page's code.
    EXPECT_EQ(std::vector<UINT8>(ms[0].cdb.begin(), ms[0].cdb.begin() + 5), (std::vector<UINT8>{0x1A, 0x08, 0x08, 0x00, 200}));
    std::string shown = ktest::captured([&] { scsintDiskShow(t); });
    EXPECT_EQ(shown, "Disk 9000 blks of 520 bytes WCE RCE");  // blocks, not the last address
    // The initiator fast path is parallel SCSI's alone.
    t->CtrlType = TDEV_CTRL_SSA;
    EXPECT_EQ(setup(), 0);
    EXPECT_EQ(t->ops.fastParse, nullptr);
}

TEST_F(DiskSetup, CacheFlagsFollowThePage) {
    // Bit 2 turns the write cache on, but bit 0 turns the read cache off, so it counts inverted:
    // 0x05 gives WCE alone, and 0x00 gives RCE alone.
    struct Case {
        UINT8 byte2;
        UINT32 flags;
    } cases[] = {{0x04, DISK_INFO_WCE | DISK_INFO_RCE}, {0x05, DISK_INFO_WCE}, {0x00, DISK_INFO_RCE}, {0x01, 0}};
    for (const Case& c : cases) {
        disk.cachePage[2] = c.byte2;
        // Cleared so that flags from the row before can't satisfy the check.
        d.tdev.t_info = 0;
        int r = -100;
        run([&] { r = checkCache(&d.tdev); });
        EXPECT_EQ(r, 0);
        EXPECT_EQ(d.tdev.t_info, c.flags) << (int)c.byte2;
    }
    EXPECT_EQ(checkCache(nullptr), -1);
    EXPECT_EQ(errno, ENODEV);
}

// READ CAPACITY's answers at set-up: retried, given up, or taken as a disk
// held by another initiator. A disk whose capacity cannot be read is not
// offered to hosts.
TEST_F(DiskSetup, ReadCapacityAnswers) {
    // answers holds the statuses READ CAPACITY gets, in order; once they run out the disk answers
    // normally. Three refusals are outlasted, five CHECK CONDITIONs are not, and a single 0x40
    // ends the attempt. A reservation conflict, 0x18, counts as success with 0 blocks, so the disk
    // stays presented although its size is unknown.
    struct Case {
        std::deque<int> answers;
        int result;
        UINT32 blocks, blockSize;
        bool presented;
        bool rowSetup;
    } cases[] = {
        {{}, 0, 16383, 512, true, true},
        {{0x08, 0x28, 0x02}, 0, 16383, 512, true, true},      // BUSY, TASK SET FULL, CHECK: retried
        {{0x18}, 0, 0, 512, true, true},                      // held by another initiator's reservation
        {{0x02, 0x02, 0x02, 0x02, 0x02}, 2, 0, 512, false, false},
        {{0x40}, 0x40, 0, 512, false, false},                  // no capacity at all
    };
    int lun = 10;
    for (const Case& c : cases) {
        d.tdev.ops.setup = nullptr;
        // Neither value is one a row expects, so 0 blocks of 512 bytes can only have been written
        // by set-up.
        d.tdev.blocks = 77;
        d.tdev.blockSize = 4096;
        identity("QUANTUM ", "FIREBALL        ");
        // Each row takes its own number, 10 to 14, so no mapping from an earlier row can answer
        // for this one.
        rt::present(lun, &d.tdev);
        ASSERT_EQ(mapGetDeviceFromSsaLun(lun), &d.tdev);
        disk.capAnswers = c.answers;
        int r = setup();
        EXPECT_EQ(r, c.result) << c.answers.size();
        EXPECT_EQ(d.tdev.blocks, c.blocks) << c.answers.size();
        EXPECT_EQ(d.tdev.blockSize, c.blockSize) << c.answers.size();
        EXPECT_EQ(mapGetDeviceFromSsaLun(lun) == &d.tdev, c.presented) << c.answers.size();
        EXPECT_EQ(d.tdev.ops.setup == PF_FUNC(targ_setup_quantum), c.rowSetup) << c.answers.size();
        // After a failed set-up the mapping is already gone, as the check above shows.
        if (c.presented) mapDeleteDevice(&d.tdev);
        lun++;
    }
}

TEST_F(DiskSetup, ADiskWithoutCachingPageKeepsTheRowsBits) {
    identity("IMMIX   ", "StorageDock     ");
    // The failed MODE SENSE doesn't fail set-up. WCE then comes from the quirk row's flags, and
    // RCE, which the default page would have added, stays off.
    disk.modeSenseStatus = 2;
    EXPECT_EQ(setup(), 0);
    EXPECT_EQ(d.tdev.t_info, DISK_INFO_WCE);
    EXPECT_EQ(d.tdev.blocks, 16383u);
}

TEST_F(DiskSetup, RowSetupsAndTheArraySerialNumber) {
    identity("KORKT900", "Q6T1E           ");
    // Set beforehand so that its removal can be seen. NO_ABORT comes from the row's flags, while
    // the row's setup function clears this bit, as the direct call below confirms.
    d.tdev.t_info = DISK_INFO_TGT_RESET;
    ASSERT_EQ(setup(), 0);
    EXPECT_EQ(d.tdev.t_info & (DISK_INFO_NO_ABORT | DISK_INFO_TGT_RESET), DISK_INFO_NO_ABORT);
    d.tdev.t_info |= DISK_INFO_TGT_RESET;
    targSetupQ6T1(&d.tdev);
    EXPECT_FALSE(d.tdev.t_info & DISK_INFO_TGT_RESET);

    identity("HP      ", "OPEN-9          ");
    // The additional length counts the bytes after the first five, so 91 declares all 96 bytes
    // present, including the serial number placed at byte 36.
    d.tdev.inquiry[4] = 91;
    memcpy(d.tdev.inquiry + 36, "XP0123456789", 12);
    ASSERT_EQ(setup(), 0);
    ASSERT_EQ(d.tdev.ops.getSn, hpXPArrayGetSn);
    char sn[32] = {};
    int n = 0;
    run([&] { n = d.tdev.ops.getSn(&d.tdev, sn, sizeof sn); });
    // The answer is laid out as the unit serial number page: a 4-byte header with page code 0x80
    // and length 12, then the 12 characters.
    ASSERT_EQ(n, 16);
    EXPECT_EQ((UINT8)sn[1], 0x80);
    EXPECT_EQ(sn[3], 12);
    EXPECT_EQ(std::string(sn + 4, 12), "XP0123456789");
}

TEST_F(DiskSetup, MetastorSetupSendsNothing) {
    d.tdev.inquiry[3] = 0x20;
    d.tdev.t_info = 0x4;
    // A marker: this set-up has to leave the setup operation alone, just as it keeps the 0x4
    // already in t_info and only adds to it.
    d.tdev.ops.setup = PF_FUNC(nullfunc);
    // Called without run, since no command goes out that would have to be waited for.
    EXPECT_EQ(scsintMetastorSetup(&d.tdev), 0);
    EXPECT_EQ(d.tdev.t_info, 0x4u | DISK_INFO_NACA);
    EXPECT_EQ(d.tdev.ops.parse, scsintDiskMParse);
    EXPECT_EQ(d.tdev.ops.fastParse, nullptr);
    EXPECT_EQ(d.tdev.ops.identify, nullptr);
    EXPECT_EQ(d.tdev.ops.setup, PF_FUNC(nullfunc));
    EXPECT_EQ(d.tdev.blocks, 0u);
    EXPECT_EQ(d.tdev.blockSize, 512u);
    EXPECT_TRUE(disk.seen.empty());
}

TEST_F(DiskSetup, EnableCacheWritesThePageBack) {
    // These eight bytes replace bytes 4 to 11 of the page when the read cache is asked for;
    // otherwise the disk's own values go back.
    static const std::vector<UINT8> prefetch = {0x01, 0x00, 0x00, 0x40, 0x00, 0x80, 0x00, 0x80};
    // In the first row byte 2 goes from 0x01 to 0x04: the write cache bit is set and the read
    // cache disable bit cleared. In the third, 0x03 becomes 0x00, so bit 1 is cleared too.
    struct Case {
        int wce, rce;
        UINT8 byte2, byte13;
        bool selected;
        UINT8 newByte2;
        UINT32 flags;
    } cases[] = {
        {1, 1, 0x01, 0x03, true, 0x04, DISK_INFO_WCE | DISK_INFO_RCE},
        {1, 0, 0x01, 0x03, true, 0x05, DISK_INFO_WCE},
        {0, 1, 0x03, 0x03, true, 0x00, DISK_INFO_RCE},
        {0, 0, 0x04, 0x04, false, 0, 0},  // already as wanted
        {0, 0, 0x01, 0x03, true, 0x01, 0},  // written back unchanged
    };
    for (const Case& c : cases) {
        disk.seen.clear();
        // The disk reports PS in the top bit of byte 0, but in MODE SELECT that bit is reserved,
        // so the page has to go back starting with 0x08.
        disk.cachePage[0] = 0x88;  // PS
        disk.cachePage[2] = c.byte2;
        disk.cachePage[13] = c.byte13;
        d.tdev.t_info = 0;
        int r = -100;
        run([&] { r = enableCache(&d.tdev, c.wce, c.rce); });
        EXPECT_EQ(r, 0);
        EXPECT_EQ(d.tdev.t_info, c.flags);
        auto sel = disk.ofOp(0x15);
        ASSERT_EQ(sel.size(), c.selected ? 1u : 0u) << c.wce << c.rce;
        // Without a MODE SELECT there is no sel[0] to look at.
        if (!c.selected) continue;
        const DiskCmd& s = sel[0];
        // The parameter list is a 4-byte header and the page as read. The header goes out as
        // zeros, which also says that no block descriptor follows.
        int len = 4 + (int)disk.cachePage.size();
        EXPECT_EQ(s.cdb, (std::vector<UINT8>{0x15, 0x10, 0, 0, (UINT8)len, 0}));
        ASSERT_EQ((int)s.dataOut.size(), len);
        EXPECT_EQ(std::vector<UINT8>(s.dataOut.begin(), s.dataOut.begin() + 4), std::vector<UINT8>(4, 0));
        const UINT8* p = s.dataOut.data() + 4;
        EXPECT_EQ(p[0], 0x08);
        EXPECT_EQ(p[2], c.newByte2);
        // Byte 13 becomes 4 only when the write cache is asked for. The third row, with the read
        // cache alone, keeps its 3.
        EXPECT_EQ(p[13], c.wce ? 4 : c.byte13);
        std::vector<UINT8> pf(p + 4, p + 12);
        if (c.rce)
            EXPECT_EQ(pf, prefetch);
        else
            EXPECT_EQ(pf, std::vector<UINT8>(disk.cachePage.begin() + 4, disk.cachePage.begin() + 12));
    }
}

}  // namespace
