// The operator's and the SNMP agent's commands: creation, members added,
// suspended, changed and removed, a disk's removal, and the table rows.
#include "fixture.h"
#include "support/capture.h"

using rq::Fixture;

namespace {

// Gives the tests three member disks: LUN 5 with 4000 blocks, LUN 6 with 5000 and LUN 7 with 3000.
// LUN 5 serves as primary in most places, so LUN 6 is large enough to join it and LUN 7 is not.
struct RpqCmd : Fixture {
    void SetUp() override {
        Fixture::SetUp();
        present(5, 0, 4000);
        present(6, 1, 5000);
        present(7, 2, 3000);  // smaller than the disk
        // The file has to exist before start(): without one, start-up stops at RPQ_STATE_ALLOCATED
        // and the assertion below fails.
        ASSERT_EQ(0, rpqFileCreate());
        start();
        ASSERT_EQ(RPQ_STATE_RUNNING, rpqState);
    }
    // Reads the record count from the stored header, the big-endian word at byte 4, so a test sees
    // what reached the file and not just the table in memory.
    UINT32 fileCount() { return bfGetBe32(reinterpret_cast<const UINT8*>(file().data()) + 4); }
};

// A block count of 0 means the size of the primary, while 1500, 1 and -5 are refused with a
// message. LUN 5 holds 3999 in its TDEV, the address of its last block, and the new disk must show
// the count, 4000. The return value is the new disk's id, or -1.
TEST_F(RpqCmd, CreationRefusesShortAndNegativeCountsAndTakesThePrimarysSize) {
    for (int count : {1500, 1, -5}) {
        std::string out = ktest::captured([&] { EXPECT_EQ(-1, rpqCreate(0, count, 5)); });
        EXPECT_NE(std::string::npos, out.find("Invalid Block Count, must be >= 2000")) << count;
    }
    EXPECT_EQ(-1, rpqCreate(0, 0, 9));  // no such LUN
    // The refused calls must not have taken a table entry; the next creation still gets id 1.
    EXPECT_EQ(0u, rpqPerTab[0].id);
    EXPECT_EQ(1, rpqCreate(0, 0, 5));
    EXPECT_EQ(4000u, dev(1)->tdev->blocks);
    EXPECT_EQ(RPQ_EV_CREATED, rq::events.back().first);
    // The event shows the disk's router LUN from its third word.
    ASSERT_GE(rq::events.back().second.size(), 3u);
    EXPECT_EQ(0u, rq::events.back().second[1]);
    EXPECT_EQ(dev(1)->lun, rq::events.back().second[2]);
    EXPECT_EQ(1u, fileCount());
    EXPECT_EQ(-1, rpqCreate(0, 0, 5));  // a member already
    // An explicit count above the minimum is taken as given: 2500 blocks, although LUN 6 has 5000.
    EXPECT_EQ(2, rpqCreate(0, 2500, 6));
    EXPECT_EQ(2500u, dev(2)->tdev->blocks);
}

TEST_F(RpqCmd, TheTableHoldsSixteenDisks) {
    // Puts 17 disks at LUNs 20 to 36 in slots 3 to 19, the last of the fixture's 20, leaving the
    // three from SetUp alone. LUN 36 therefore exists, and its refusal below comes from the full
    // table, not from a missing disk.
    for (int k = 0; k < 17; k++) present(20 + k, k < 17 ? 3 + (k % 17) : 0, 4000);
    for (int k = 0; k < 16; k++) ASSERT_EQ(k + 1, rpqCreate(0, 0, 20 + k));
    std::string out = ktest::captured([&] { EXPECT_EQ(-1, rpqCreate(0, 0, 36)); });
    EXPECT_NE(std::string::npos, out.find("rpqCreate: ERROR: Persistent Table full"));
}

// The arguments after the LUN are the read and write options. Both the running disk and its stored
// record are checked after a good and a refused add, since the two must keep the same member
// count.
TEST_F(RpqCmd, AMemberIsAddedOfflineAndAFailedAddLeavesNothingStored) {
    ASSERT_EQ(1, rpqCreate(0, 0, 5));
    EXPECT_EQ(0, rpqMemberAdd(1, 6, 1, 1));
    RpqDevice* d = dev(1);
    EXPECT_EQ(2, d->memberCount);
    EXPECT_EQ(2u, rpqPerTab[0].memberCount);
    UINT32 f = d->members[1].flags;
    // The exact comparison also shows that the new member is neither synchronised nor suspended
    // yet.
    EXPECT_EQ(RPQ_M_VALID | RPQ_M_WRITE_OPT, f);  // read option 1: no reads
    EXPECT_EQ(50, rq::events.back().first);
    EXPECT_EQ(2u, rq::events.back().second[1]);
    // A member too small for the disk is refused and forgotten.
    EXPECT_EQ(-1, rpqMemberAdd(1, 7, 0, 0));
    EXPECT_EQ(2, d->memberCount);
    EXPECT_EQ(2u, rpqPerTab[0].memberCount);
    EXPECT_EQ(0u, rpqPerTab[0].members[2].flags);
    EXPECT_EQ(0u, d->members[2].flags);
    // Clears the first record and reads the file again, so the count of 2 can come only from what
    // was stored.
    rpqState = RPQ_STATE_NONE;
    rpqPerTabMutex = nullptr;
    // The record also carries pInfo, the pointer to the running disk. It is put back at the end
    // because TearDown finds the disks to delete through it.
    RpqDevRecord saved = rpqPerTab[0];
    memset(rpqPerTab, 0, sizeof *rpqPerTab);
    ASSERT_EQ(0, rpqFileRead());
    EXPECT_EQ(2u, rpqPerTab[0].memberCount);
    EXPECT_EQ(0u, rpqPerTab[0].members[2].flags);
    rpqPerTab[0] = saved;
    rpqState = RPQ_STATE_RUNNING;
}

// Members are numbered from 1 in the commands but from 0 in the arrays, so member 2 is members[1].
TEST_F(RpqCmd, RequestsChangesAndRemovalOfMembers) {
    ASSERT_EQ(1, rpqCreate(0, 0, 5));
    ASSERT_EQ(0, rpqMemberAdd(1, 6, 0, 0));
    RpqDevice* d = dev(1);
    // Without its monitor the requests stay as they were made.
    ASSERT_EQ(0, rpqMonTaskStop(d));
    // The primary is the only ready member.
    EXPECT_EQ(-1, rpqMemberSuspend(1, 1));
    EXPECT_EQ(0, rpqMemberSuspend(1, 2));
    EXPECT_TRUE(d->members[1].flags & RPQ_M_SUSPEND_REQ);
    // A resume replaces the pending suspend: RESYNC_REQ is set and SUSPEND_REQ is gone, so the two
    // requests do not stand together.
    EXPECT_EQ(0, rpqMemberResume(1, 2));
    EXPECT_EQ(RPQ_M_RESYNC_REQ, d->members[1].flags & (RPQ_M_RESYNC_REQ | RPQ_M_SUSPEND_REQ));
    EXPECT_EQ(-1, rpqPrimarySet(1, 2));  // not ready
    // Naming the member that is primary already is accepted.
    EXPECT_EQ(0, rpqPrimarySet(1, 1));
    // The disk has two members and there is no disk 3, so both calls fail.
    EXPECT_EQ(-1, rpqMemberSuspend(1, 5));
    EXPECT_EQ(-1, rpqMemberSuspend(3, 1));
    EXPECT_EQ(0, rpqMemberChange(1, 2, 1, 1));
    EXPECT_EQ(RPQ_M_WRITE_OPT, rpqPerTab[0].members[1].flags & (RPQ_M_WRITE_OPT | RPQ_M_READ_OK));
    std::string out = ktest::captured([&] { EXPECT_EQ(-1, rpqMemberRemove(1, 2)); });
    EXPECT_NE(std::string::npos, out.find("rpqMemberRemove: Dev 1, Mbr 2: Must be Suspended before removal!"));
    // Set by hand, because with the monitor stopped nothing turns a request into the suspended
    // state that removal demands.
    d->members[1].flags |= RPQ_M_SUSPENDED;
    EXPECT_EQ(0, rpqMemberRemove(1, 2));
    EXPECT_EQ(52, rq::events.back().first);
    EXPECT_EQ(1, d->memberCount);
    EXPECT_EQ(1u, rpqPerTab[0].memberCount);
    EXPECT_EQ(0u, rpqPerTab[0].members[1].flags);
}

TEST_F(RpqCmd, RemovalUnmapsTheDiskBeforeItIsFreedAndForgetsItsRecord) {
    ASSERT_EQ(1, rpqCreate(0, 0, 5));
    // Taken before the removal, which clears the way to it; afterwards it is compared as an
    // address and not followed.
    TDEV* t = dev(1)->tdev;
    EXPECT_EQ(0, rpqRemove(1));
    EXPECT_EQ(std::vector<void*>{t}, rq::unmapped);
    EXPECT_EQ(48, rq::events.back().first);
    // As every event of a disk: the id, then the LUN in the third word.
    EXPECT_EQ((std::vector<UINT32>{1, 0, 101}), std::vector<UINT32>(rq::events.back().second.begin(),
                                                                      rq::events.back().second.begin() + 3));
    // With the last disk gone the control block goes too, and the file is left with a count of 0.
    EXPECT_EQ(nullptr, rpqCtrl);
    EXPECT_EQ(0u, rpqPerTab[0].id);
    EXPECT_EQ(0u, fileCount());
    // Id 17 lies past the 16 entries of the table and is an error, unlike an unused id within it.
    EXPECT_EQ(-1, rpqRemove(17));
    EXPECT_EQ(0, rpqRemove(3));  // unused: the file only
    // The LUN may be a member again.
    EXPECT_EQ(1, rpqCreate(0, 0, 5));
}

// The last argument picks the row: 0 the one named, 1 the one after it, 2 the first. A request
// that finds no row answers -1.
TEST_F(RpqCmd, SnmpRowsOfDisksAndMembers) {
    ASSERT_EQ(1, rpqCreate(0, 0, 5));
    ASSERT_EQ(0, rpqMemberAdd(1, 6, 0, 1));
    UINT32 row[10] = {};
    // A marker in a column the call does not fill: it must still be 77 afterwards.
    row[2] = 77;
    EXPECT_EQ(0, rpqDevSnmpGet(row, 1, 0));
    EXPECT_EQ(1u, row[0]);
    EXPECT_EQ(2u, row[1]);  // online
    EXPECT_EQ(77u, row[2]);
    EXPECT_EQ(101u, row[3]);
    EXPECT_EQ(2u, row[4]);
    EXPECT_EQ(1u, row[5]);
    EXPECT_EQ(4000u, row[7]);
    EXPECT_EQ(512u, row[8]);
    EXPECT_EQ(5u, row[9]);
    // Disk 9 does not exist, but with mode 2 the index does not matter and disk 1 is returned.
    EXPECT_EQ(0, rpqDevSnmpGet(row, 9, 2));
    EXPECT_EQ(1u, row[0]);
    EXPECT_EQ(-1, rpqDevSnmpGet(row, 1, 1));
    EXPECT_EQ(-1, rpqDevSnmpGet(row, 16, 1));
    EXPECT_EQ(-1, rpqDevSnmpGet(row, 2, 0));
    EXPECT_EQ(-1, rpqDevSnmpGet(nullptr, 1, 0));
    UINT32 m[9] = {};
    EXPECT_EQ(0, rpqMemSnmpGet(m, 1, 0, 2));
    EXPECT_EQ(1u, m[1]);
    EXPECT_EQ(2u, m[2]);  // synchronised
    EXPECT_EQ(1u, m[4]);  // primary
    EXPECT_EQ(5u, m[6]);
    // The row after member 1 is member 2, which was added with read option 0 and write option 1.
    EXPECT_EQ(0, rpqMemSnmpGet(m, 1, 1, 1));
    EXPECT_EQ(2u, m[1]);
    EXPECT_EQ(7u, m[2]);
    EXPECT_EQ(2u, m[4]);
    EXPECT_EQ(0u, m[7]);  // read option 0
    EXPECT_EQ(1u, m[8]);
    EXPECT_EQ(-1, rpqMemSnmpGet(m, 1, 4, 1));
    EXPECT_EQ(-1, rpqMemSnmpGet(m, 2, 1, 0));
}

}  // namespace

namespace {

// Compares the printed text of the running disk with that of the stored record. LUN 101 is the
// fixture's 100 plus the id, and member 2 must show the same flags, 00010200h, in both.
TEST_F(RpqCmd, ShowsOfTheDisksAndOfTheStoredFile) {
    ASSERT_EQ(1, rpqCreate(0, 0, 5));
    ASSERT_EQ(0, rpqMemberAdd(1, 6, 0, 0));
    std::string out = ktest::captured([] { rpq(); });
    EXPECT_NE(std::string::npos, out.find("Replicor - RPQ (TM) - Version 2.05\n"));
    EXPECT_NE(std::string::npos, out.find("RPQ  1: LUN 101, Flags 00020000h, State 00000000h, Status 00h \n"));
    EXPECT_NE(std::string::npos, out.find("      : 2 Members, 1 Online: Blocks 4000, Block Size 512, Flags 0\n"));
    EXPECT_NE(std::string::npos, out.find("    Mbr 2: LUN   6, Flags 00010200h"));
    out = ktest::captured([] { rpqFileShow(); });
    EXPECT_NE(std::string::npos, out.find("Devs = 1, Writes ="));
    EXPECT_NE(std::string::npos, out.find("  Rec  1: Id 1, Flags 00000000h"));
    EXPECT_NE(std::string::npos, out.find("    M  2: Lun 6, Flags 00010200h\n"));
    // The magic of this header is the right one, so the count of 17, one more than the table
    // holds, is what makes the show refuse it.
    put("config/rpq.pif", header(17));
    out = ktest::captured([] { rpqFileShow(); });
    EXPECT_NE(std::string::npos, out.find("rpqFileShow: Header Error: 0xfacade03, 17\n"));
}

}  // namespace
