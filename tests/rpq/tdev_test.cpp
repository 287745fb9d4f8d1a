// A record becomes a running virtual disk: member admission, the primary,
// the read and write lists, the mapping and its event.
#include <string.h>

#include "fixture.h"
#include "routing/bnxcc.h"
#include "support/capture.h"

using rq::Fixture;

namespace {

const UINT32 kSynced = RPQ_M_VALID | RPQ_M_SYNCED | RPQ_M_READ_OK;
const UINT32 kPrimary = kSynced | RPQ_M_PRIMARY;

using RpqTdev = Fixture;

TEST_F(RpqTdev, StoredMirrorComesUpMappedWithItsPrimaryReadAndBothWritten) {
    present(3, 0, 1000);
    present(4, 1, 1200);
    put("config/rpq.pif", header(1) + record(1, {{3, kPrimary}, {4, kSynced}}, 1000, 512));
    start();
    RpqDevice* d = dev(1);
    ASSERT_NE(d, nullptr);
    EXPECT_TRUE(d->flags & RPQ_D_ONLINE);
    EXPECT_EQ(101u, d->lun);
    EXPECT_EQ(d->tdev, rq::mapped[1]);
    EXPECT_EQ(rpqCtrl, d);
    EXPECT_EQ(2, d->memberCount);
    EXPECT_EQ(2, d->onlineCount);
    EXPECT_EQ(1, d->readCount);
    EXPECT_EQ(&d->members[0], d->readList[0]);
    ASSERT_EQ(2, d->writeCount);
    EXPECT_EQ(&d->members[1], d->writeList[1]);
    EXPECT_EQ(&disks[0].itl, d->members[0].itl);
    EXPECT_EQ(0u, disks[1].itl.flags & RPQ_ITL_FLAG_HELD);
    EXPECT_EQ(2, rpqReadyCount(d));
    // The disk as hosts see it.
    TDEV* t = d->tdev;
    EXPECT_EQ(1000u, t->blocks);
    EXPECT_EQ(512u, t->blockSize);
    const UINT8 head[8] = {0, 0, 3, 0xB2, 31, 0xC0, 0, 0x32};
    EXPECT_EQ(0, memcmp(head, t->inquiry, 8));
    std::string sn(reinterpret_cast<char*>(t->serial + 4), t->serial[3]);
    EXPECT_EQ("_01", sn.substr(sn.size() - 3));
    int chan, id, lun;
    UINT32 hi = 1, lo = 1;
    EXPECT_EQ(0, rpqTdevGetInfo(t, &chan, &id, &lun, &hi, &lo));
    EXPECT_EQ(1, chan);
    EXPECT_EQ(1, id);
    EXPECT_EQ(1, lun);
    EXPECT_EQ(0u, hi | lo);
    EXPECT_EQ(-1, rpqTdevGetInfo(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr));
    ASSERT_EQ(1u, rq::events.size());
    EXPECT_EQ(RPQ_EV_LOADED, rq::events[0].first);
    EXPECT_EQ(1u, rq::events[0].second[0]);
    EXPECT_EQ(0u, rq::events[0].second[1]);
    EXPECT_EQ(101u, rq::events[0].second[2]);  // where the event's text takes the LUN from
}

TEST_F(RpqTdev, AMissingPrimaryLosesItsMarksInTheFileAndTheOtherMemberBecomesPrimary) {
    present(4, 1, 1000);
    put("config/rpq.pif", header(1) + record(1, {{3, kPrimary}, {4, kSynced}}, 1000, 512));
    start();
    RpqDevice* d = dev(1);
    ASSERT_NE(d, nullptr);
    EXPECT_TRUE(d->flags & RPQ_D_ONLINE);
    EXPECT_EQ(&d->members[1], d->readList[0]);
    EXPECT_EQ(1, d->writeCount);
    rpqState = RPQ_STATE_NONE;  // what the file says now
    rpqPerTabMutex = nullptr;
    RpqDevRecord saved = rpqPerTab[0];
    memset(rpqPerTab, 0, sizeof *rpqPerTab);
    ASSERT_EQ(0, rpqFileRead());
    EXPECT_EQ(RPQ_M_VALID | RPQ_M_READ_OK, rpqPerTab[0].members[0].flags);
    EXPECT_EQ(kPrimary, rpqPerTab[0].members[1].flags);
    rpqPerTab[0] = saved;
}

TEST_F(RpqTdev, ADiskWithoutAnyMemberAtStartStaysUnmappedButKept) {
    put("config/rpq.pif", header(1) + record(1, {{3, kPrimary}}, 1000, 512));
    start();
    RpqDevice* d = dev(1);
    ASSERT_NE(d, nullptr);
    EXPECT_FALSE(d->flags & RPQ_D_ONLINE);
    EXPECT_TRUE(rq::mapped.empty());
    EXPECT_EQ(nullptr, rpqCtrl);
    EXPECT_TRUE(rq::events.empty());
}

// Both members failed on writes, the second as the last one online: the
// disk comes up offline, the second keeps its synchronised mark in the
// file, and a restore makes it the primary.
TEST_F(RpqTdev, TheMemberThatFailedLastKeepsItsMarkForARestore) {
    present(3, 0, 1000);
    present(4, 1, 1000);
    const UINT32 failed = RPQ_M_VALID | RPQ_M_READ_OK | RPQ_M_WRITE_FAIL;
    put("config/rpq.pif", header(1) + record(1, {{3, failed}, {4, failed | RPQ_M_SYNCED}}, 1000, 512));
    start();
    RpqDevice* d = dev(1);
    ASSERT_NE(d, nullptr);
    EXPECT_FALSE(d->flags & RPQ_D_ONLINE);
    EXPECT_EQ(failed | RPQ_M_SYNCED, rpqPerTab[0].members[1].flags);
    EXPECT_EQ(0, rpqDevRestore(1, 0));
    EXPECT_TRUE(d->flags & RPQ_D_ONLINE);
    EXPECT_TRUE(d->members[1].flags & RPQ_M_PRIMARY);
    EXPECT_FALSE(d->members[0].flags & RPQ_M_PRIMARY);
}

// A new disk from its record, as the operator's creation makes it.
RpqDevice* create(UINT32 blocks, const std::vector<std::pair<UINT32, UINT32>>& members) {
    RpqDevRecord* r = &rpqPerTab[1];
    memset(r, 0, sizeof *r);
    r->id = 2, r->blocks = blocks;
    for (size_t i = 0; i < members.size(); i++) r->members[i] = {members[i].first, members[i].second}, r->memberCount++;
    return rpqPerTabEntryLoad(r, 1) == 0 ? r->pInfo : nullptr;
}

TEST_F(RpqTdev, CreationSizesTheDiskByItsPrimaryAndAdmitsOnlyMembersThatFit) {
    present(3, 0, 1000);
    present(4, 1, 900);         // smaller
    present(5, 2, 2000, 1024);  // other block size
    present(6, 3, 1000, 512, 1);  // a tape
    present(7, 4, 1000);
    EXPECT_EQ(0, rpqFileCreate());
    start();
    struct Case {
        UINT32 asked, got;
    } sizes[] = {{0, 1000}, {5000, 1000}, {600, 600}};
    for (const Case& c : sizes) {
        SCOPED_TRACE(c.asked);
        RpqDevice* d = create(c.asked, {{3, kPrimary}, {4, kSynced}, {5, kSynced}, {7, kSynced}});
        ASSERT_NE(d, nullptr);
        EXPECT_EQ(c.got, d->tdev->blocks);
        EXPECT_EQ(c.got, rpqPerTab[1].blocks);  // stored once online
        bool small = c.got > 900;
        EXPECT_EQ(small ? 2 : 3, d->writeCount);
        EXPECT_EQ(small ? 0u : RPQ_M_ONLINE, d->members[1].flags & RPQ_M_ONLINE);
        EXPECT_EQ(0u, d->members[2].flags & (RPQ_M_ONLINE | RPQ_M_SYNCED));
        EXPECT_EQ(4, d->memberCount);  // the slots stay counted
        EXPECT_EQ(RPQ_EV_CREATED, rq::events.back().first);
        rq::mapped.clear();
        EXPECT_EQ(rpqCtrl, d);
        rpqDeleteTarget(d);
        EXPECT_EQ(nullptr, rpqCtrl);
        EXPECT_EQ(nullptr, rpqPerTab[1].pInfo);
    }
    // A disk whose only member cannot serve is not created.
    EXPECT_EQ(nullptr, create(0, {{6, kPrimary}}));
    EXPECT_EQ(nullptr, rpqPerTab[1].pInfo);
    // Nor one the device map refuses.
    rq::mapFails = 1;
    EXPECT_EQ(nullptr, create(0, {{3, kPrimary}}));
    EXPECT_EQ(nullptr, rpqPerTab[1].pInfo);
}

TEST_F(RpqTdev, MembersAreCheckedBeforeTheyAreAdmitted) {
    present(3, 0, 1000);
    present(4, 1, 1000);
    present(6, 3, 1000, 512, 1);
    put("config/rpq.pif", header(1) + record(1, {{3, kPrimary}}, 1000, 512));
    start();
    EXPECT_EQ(0, rpqMemberValid(9));    // not mapped
    EXPECT_EQ(0, rpqMemberValid(6));    // not a disk
    EXPECT_EQ(0, rpqMemberValid(3));    // a member already
    EXPECT_EQ(1, rpqMemberValid(4));
    rq::devices[101] = rq::mapped[1];
    EXPECT_EQ(0, rpqMemberValid(101));  // the virtual disk itself
    // The control LUN is refused while the router presents one.
    int noCC = bnxNoCC, ccLun = bnxCCLun;
    bnxCCLun = 4;
    RpqPair pair{};
    bnxNoCC = 0;
    EXPECT_EQ(-1, rpqPerMbrAdd(&pair, 4, kSynced));
    bnxNoCC = 2;
    EXPECT_EQ(0, rpqPerMbrAdd(&pair, 4, 0xFFFFFFFFu));
    EXPECT_EQ(RPQ_M_STORED, pair.flags);
    bnxNoCC = noCC, bnxCCLun = ccLun;
}


// A disk belongs to one mirror slot, also while that mirror is not running:
// neither a new disk, nor a member of another or of the same disk, nor a
// second record of the file takes it.
TEST_F(RpqTdev, ADiskHeldByAStoredMirrorIsNotTakenAgain) {
    present(3, 0, 3000);
    present(4, 1, 3000);
    present(5, 2, 3000);
    present(6, 3, 3000);
    // Disk 1 came back with both members failed: loaded, unmapped, offline.
    put("config/rpq.pif", header(2) + record(1, {{3, kPrimary | RPQ_M_WRITE_FAIL}, {4, kSynced | RPQ_M_WRITE_FAIL}},
                                              3000, 512) +
                              record(2, {{5, kPrimary}, {6, kSynced}}, 3000, 512));
    start();
    ASSERT_NE(nullptr, dev(1));
    ASSERT_FALSE(dev(1)->flags & RPQ_D_ONLINE);
    // The shows list it after the running disks; the lowest level dumps each
    // member's nexus.
    std::string shown = ktest::captured([] { rpqShow(-2); });
    size_t two = shown.find("RPQ  2: LUN"), one = shown.find("RPQ  1: LUN");
    EXPECT_NE(std::string::npos, two) << shown;
    EXPECT_NE(std::string::npos, one) << shown;
    EXPECT_LT(two, one);
    EXPECT_NE(std::string::npos, shown.find("ITL  ")) << shown;
    std::string out = ktest::captured([] {
        EXPECT_EQ(-1, rpqCreate(0, 0, 3));
        EXPECT_EQ(-1, rpqMemberAdd(2, 4, 0, 0));
        EXPECT_EQ(-1, rpqMemberAdd(2, 6, 0, 0));  // its own member
    });
    EXPECT_NE(std::string::npos, out.find("rpqMemberValid: lun 3 is a member of other RPQ device, invalid operation\n"));
    EXPECT_NE(std::string::npos, out.find("rpqMemberValid: lun 4 is a member of other RPQ device, invalid operation\n"));
    EXPECT_EQ(0, rpqPerTab[2].id);
    EXPECT_EQ(2u, rpqPerTab[1].memberCount);
    EXPECT_EQ(0u, rpqPerTab[1].members[2].flags);
}

TEST_F(RpqTdev, TwoRecordsNamingOneDiskBindItOnce) {
    present(3, 0, 3000);
    present(5, 2, 3000);
    put("config/rpq.pif",
        header(2) + record(1, {{3, kPrimary}}, 3000, 512) + record(2, {{5, kPrimary}, {3, kSynced}}, 3000, 512));
    start();
    ASSERT_NE(nullptr, dev(2));
    EXPECT_EQ(&disks[0].itl, dev(1)->members[0].itl);
    EXPECT_EQ(nullptr, dev(2)->members[1].itl);
    EXPECT_FALSE(dev(2)->members[1].flags & RPQ_M_ONLINE);
    EXPECT_EQ(1, dev(2)->writeCount);
    // Nor does a restore or resume of the second record take it.
    EXPECT_EQ(-1, rpqTdevMbrRestore(dev(2), &dev(2)->members[1]));
}

}  // namespace
