// A mirror of memory disks as hosts and operators use it: reads and writes
// on every member, member failures, synchronisation while hosts write,
// cache synchronisation, verify, format and restore.
#include <gtest/gtest.h>

#include <string.h>

#include "core/byteOrder.h"
#include "mirror.h"
#include "pf/task.h"

using rq::Mirror;
using rq::pattern;

namespace {

const UINT32 kReady = RPQ_M_VALID | RPQ_M_ONLINE | RPQ_M_SYNCED;

TEST_F(Mirror, AMemberAddedIsCopiedFromThePrimaryThenWritesReachBothAndReadsComeBack) {
    RpqDevice* d = mirror({5, 6}, 10000);
    ASSERT_NE(nullptr, d);
    // The copy went in chunks of 4096, 4096 and 1808 blocks through LUN 0.
    EXPECT_EQ(rams[0]->data, rams[1]->data);
    EXPECT_EQ(kReady, d->members[1].flags & kReady);
    EXPECT_EQ(2, d->writeCount);
    ASSERT_EQ(1u, posted(53).size());
    ASSERT_EQ(1u, posted(54).size());
    EXPECT_EQ(2u, posted(54)[0][1]);
    EXPECT_EQ(0u, posted(55).size());
    // A host writes, then reads back what it wrote.
    auto data = pattern(64 * 512, 9);
    EXPECT_EQ(0, write10(100, data));
    EXPECT_EQ(0, memcmp(rams[0]->data.data() + 100 * 512, data.data(), data.size()));
    EXPECT_EQ(rams[0]->data, rams[1]->data);
    EXPECT_EQ(0, read10(100, 64));
    EXPECT_EQ(data, h.toHost);
    // Reads touch the primary only.
    EXPECT_EQ(0, rams[1]->count(0x28));
    // The disk is as large as its members: READ CAPACITY gives the address
    // of their last block, which is inside; the figure itself and a wrapping
    // range are not.
    EXPECT_EQ(0, cmd({0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0}, {}, 8));
    EXPECT_EQ((std::vector<UINT8>{0, 0, 0x27, 0x0F, 0, 0, 2, 0}), h.toHost);
    EXPECT_EQ(0, read10(9999, 1));
    for (UINT32 lba : {10000u, 0xFFFFFFFFu}) {
        EXPECT_EQ(2, cmd({0x28, 0, (UINT8)(lba >> 24), (UINT8)(lba >> 16), (UINT8)(lba >> 8), (UINT8)lba, 0, 0, 2, 0},
                         {}, 1024));
        EXPECT_EQ("5 24/00", sense());
    }
}

TEST_F(Mirror, TransfersAboveTwoMegabytesGoInPiecesAndWriteAndVerifyAboveIsRefused) {
    RpqDevice* d = mirror({5, 6}, 10000);
    ASSERT_NE(nullptr, d);
    rams[0]->cdbs.clear(), rams[1]->cdbs.clear();
    auto data = pattern(6144 * 512, 3);
    EXPECT_EQ(0, cmd({0x2A, 0, 0, 0, 0, 10, 0, 0x18, 0x00, 0}, data));
    std::vector<std::vector<UINT8>> want = {{0x2A, 0, 0, 0, 0, 10, 0, 0x10, 0x00, 0},
                                            {0x2A, 0, 0, 0, 0x10, 10, 0, 0x08, 0x00, 0}};
    EXPECT_EQ(want, rams[0]->cdbs);
    EXPECT_EQ(want, rams[1]->cdbs);
    EXPECT_EQ(0, memcmp(rams[1]->data.data() + 10 * 512, data.data(), data.size()));
    EXPECT_EQ(0, cmd({0x28, 0, 0, 0, 0, 10, 0, 0x18, 0x00, 0}, {}, (int)data.size()));
    EXPECT_EQ(data, h.toHost);
    EXPECT_EQ(0, h.statuses().back().residual);
    EXPECT_EQ(2, cmd({0x2E, 0, 0, 0, 0, 10, 0, 0x18, 0x00, 0}, data));
    EXPECT_EQ("5 20/00", sense());
}

// Big transfers on every block size: each piece of a transfer above 2 MB is
// whole blocks, and a count whose bytes the router cannot carry is refused
// at its transfer length, never done short or as nothing.
struct BigCase {
    UINT32 bs;
    bool twelve;    // WRITE(12)/READ(12), else the 10-byte forms
    UINT32 blocks;  // the host's count
    UINT32 disk;    // the members' size; two members up to 10000 blocks, else one holding 10000
    bool accepted;
};

struct BigTransfer : Mirror, testing::WithParamInterface<BigCase> {};

TEST_P(BigTransfer, KeepsEveryBlockInPlaceOrIsRefused) {
    const BigCase k = GetParam();
    RpqDevice* d = k.disk <= 10000 ? mirror({5, 6}, k.disk, k.bs) : mirror({5}, k.disk, k.bs, 10000);
    ASSERT_NE(nullptr, d);
    const UINT32 lba = 100;
    auto cdb = [&](bool write) {
        std::vector<UINT8> c(k.twelve ? 12 : 10, 0);
        c[0] = k.twelve ? (write ? 0xAA : 0xA8) : (write ? 0x2A : 0x28);
        bfPutBe32(&c[2], lba);
        if (k.twelve) bfPutBe32(&c[6], k.blocks);
        else bfPutBe16(&c[7], (UINT16)k.blocks);
        return c;
    };
    std::vector<UINT8> before = rams[0]->data;
    if (!k.accepted) {
        EXPECT_EQ(2, cmd(cdb(true), std::vector<UINT8>(512, 0xEE), 0));
        EXPECT_EQ("5 24/00", sense());
        EXPECT_EQ(6, bfGetBe16(itl->sense + 16));  // the transfer length
        EXPECT_EQ(before, rams[0]->data);
        EXPECT_EQ(2, cmd(cdb(false), {}, 0));
        EXPECT_EQ("5 24/00", sense());
        EXPECT_TRUE(h.toHost.empty());
        EXPECT_TRUE(d->members[0].flags & RPQ_M_ONLINE);
        return;
    }
    const size_t n = (size_t)k.blocks * k.bs;
    auto data = pattern(n, 5);
    for (UINT32 b = 0; b < k.blocks; b++) bfPutBe32(&data[(size_t)b * k.bs], lba + b);  // each block its LBA
    EXPECT_EQ(0, cmd(cdb(true), data));
    const size_t end = (size_t)(lba + k.blocks) * k.bs;
    for (const auto& r : rams) {
        EXPECT_EQ(0, memcmp(r->data.data() + (size_t)lba * k.bs, data.data(), n));
        EXPECT_EQ(0, memcmp(r->data.data(), before.data(), (size_t)lba * k.bs));
        EXPECT_EQ(0, memcmp(r->data.data() + end, before.data() + end, r->data.size() - end));
    }
    // Written in pieces of 1000 blocks, read back whole.
    auto other = pattern(n, 77);
    for (UINT32 b = 0; b < k.blocks; b += 1000) {
        UINT32 m = std::min<UINT32>(1000, k.blocks - b), at = lba + b;
        std::vector<UINT8> piece(other.begin() + (long)b * k.bs, other.begin() + (long)(b + m) * k.bs);
        EXPECT_EQ(0, cmd({0x2A, 0, 0, 0, (UINT8)(at >> 8), (UINT8)at, 0, (UINT8)(m >> 8), (UINT8)m, 0}, piece));
    }
    EXPECT_EQ(0, cmd(cdb(false), {}, (int)n));
    EXPECT_TRUE(h.toHost == other);
    EXPECT_EQ(0, memcmp(rams.back()->data.data() + (size_t)lba * k.bs, other.data(), n));
}

INSTANTIATE_TEST_SUITE_P(Mirror, BigTransfer,
                         testing::Values(BigCase{512, false, 8192, 10000, true}, BigCase{520, false, 8192, 10000, true},
                                         BigCase{528, true, 5000, 10000, true}, BigCase{4160, false, 1000, 3000, true},
                                         BigCase{512, true, 0x800000, 0x900000, false},
                                         BigCase{512, true, 0x800001, 0x900000, false},
                                         BigCase{520, true, 0x400000, 0x900000, false}),
                         [](const testing::TestParamInfo<BigCase>& i) {
                             return "Bs" + std::to_string(i.param.bs) + (i.param.twelve ? "Cdb12" : "Cdb10") + "Blocks" +
                                    std::to_string(i.param.blocks);
                         });

TEST_F(Mirror, AFailingMemberLeavesServiceWithItsEventsWhileTheDiskKeepsServing) {
    RpqDevice* d = mirror({5, 6}, 4000);
    ASSERT_NE(nullptr, d);
    // The second member answers MEDIUM ERROR: the host still gets GOOD.
    rams[1]->failNext = 1;
    EXPECT_EQ(0, write10(7, pattern(512, 4)));
    auto e57 = posted(57);
    ASSERT_EQ(1u, e57.size());
    EXPECT_EQ((std::vector<UINT32>{1, 2, 6, 1}), std::vector<UINT32>(e57[0].begin(), e57[0].begin() + 4));
    EXPECT_TRUE(d->members[1].flags & RPQ_M_WRITE_FAIL);
    EXPECT_FALSE(d->members[1].flags & RPQ_M_ONLINE);
    EXPECT_TRUE(rpqPerTab[0].members[1].flags & RPQ_M_WRITE_FAIL);
    EXPECT_EQ(1, d->writeCount);
    rams[1]->cdbs.clear();
    EXPECT_EQ(0, write10(8, pattern(512, 5)));
    EXPECT_TRUE(rams[1]->cdbs.empty());
    // The primary fails on a read: the other member would be stale, so the
    // disk has no writer left and goes offline with event 49 (read).
    rams[0]->failNext = 1;
    EXPECT_EQ(2, read10(0, 1));
    EXPECT_EQ("4 3e/01", sense());
    ASSERT_EQ(1u, posted(49).size());
    EXPECT_EQ(0u, posted(49)[0][3]);
    EXPECT_FALSE(d->flags & RPQ_D_ONLINE);
    EXPECT_EQ(2, write10(8, pattern(512, 5)));
    EXPECT_EQ("b 3e/01", sense());
}

// A command the members refuse as such (ILLEGAL REQUEST) goes back to the
// host with the member's sense: no member is failed and no read fails over.
TEST_F(Mirror, AMembersRefusalGoesToTheHostAndFailsNoMember) {
    RpqDevice* d = mirror({5, 6}, 4000);
    ASSERT_NE(nullptr, d);
    for (auto& r : rams) r->failKey = 5, r->failAsc = 0x24;
    rams[0]->failNext = 1;
    rams[1]->cdbs.clear();
    EXPECT_EQ(2, read10(3, 2));
    EXPECT_EQ("5 24/00", sense());
    EXPECT_TRUE(rams[1]->cdbs.empty());  // no failover
    rams[0]->failNext = rams[1]->failNext = 1;
    auto before = rams[0]->data;
    EXPECT_EQ(2, write10(3, pattern(512, 8)));
    EXPECT_EQ("5 24/00", sense());
    EXPECT_EQ(before, rams[0]->data);
    rams[0]->failNext = 1;
    EXPECT_EQ(2, cmd({0x2F, 0x02, 0, 0, 0, 1, 0, 0, 1, 0}, std::vector<UINT8>(512)));
    EXPECT_EQ("5 24/00", sense());
    EXPECT_TRUE(posted(57).empty());
    EXPECT_TRUE(posted(49).empty());
    EXPECT_TRUE(d->flags & RPQ_D_ONLINE);
    EXPECT_EQ(kReady, d->members[0].flags & kReady);
    EXPECT_EQ(kReady, d->members[1].flags & kReady);
    // Refused by one member only, the write is on the other: the first no
    // longer holds the disk's data and leaves service.
    rams[1]->failNext = 1;
    auto data = pattern(512, 9);
    EXPECT_EQ(0, write10(3, data));
    EXPECT_EQ(0, memcmp(rams[0]->data.data() + 3 * 512, data.data(), 512));
    EXPECT_TRUE(d->members[1].flags & RPQ_M_WRITE_FAIL);
    EXPECT_EQ(0, read10(3, 1));
    EXPECT_EQ(data, h.toHost);
}

TEST_F(Mirror, APrimaryThatFailsHandsTheReadToTheNewPrimary) {
    RpqDevice* d = mirror({5, 6}, 4000);
    ASSERT_NE(nullptr, d);
    rams[0]->dead = true;
    EXPECT_EQ(0, read10(3, 2));
    EXPECT_EQ(std::vector<UINT8>(rams[1]->data.begin() + 3 * 512, rams[1]->data.begin() + 5 * 512), h.toHost);
    EXPECT_TRUE(d->members[1].flags & RPQ_M_PRIMARY);
    EXPECT_TRUE(d->members[0].flags & RPQ_M_READ_FAIL);
    EXPECT_TRUE(d->flags & RPQ_D_ONLINE);
    EXPECT_EQ(1u, posted(57).size());
}

TEST_F(Mirror, UnitAttentionIsRetriedFiveTimesThenTheOnlyWriterFailsTheDisk) {
    RpqDevice* d = mirror({5}, 4000);
    ASSERT_NE(nullptr, d);
    rams[0]->failNext = 100;
    rams[0]->failKey = 6, rams[0]->failAsc = 0x29;
    EXPECT_EQ(2, write10(0, pattern(512, 1)));
    EXPECT_EQ("4 3e/01", sense());
    auto e56 = posted(56);
    ASSERT_EQ(6u, e56.size());  // five retries and the failure
    for (int k = 0; k < 5; k++) EXPECT_EQ((UINT32)(k + 1) << 16 | 1u, e56[(size_t)k][3]);
    ASSERT_EQ(1u, posted(49).size());
    EXPECT_EQ(1u, posted(49)[0][3]);
    EXPECT_FALSE(d->flags & RPQ_D_ONLINE);
}

TEST_F(Mirror, SynchronizeCacheReachesEveryMemberAndReportsTheirResult) {
    RpqDevice* d = mirror({5, 6}, 4000);
    ASSERT_NE(nullptr, d);
    const std::vector<UINT8> sync = {0x35, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(0, cmd(sync));
    EXPECT_EQ(1, rams[0]->count(0x35));
    EXPECT_EQ(1, rams[1]->count(0x35));
    // A member that cannot flush its cache leaves service; one that takes
    // it keeps the disk serving.
    rams[1]->failNext = 1;
    EXPECT_EQ(0, cmd(sync));
    EXPECT_TRUE(d->members[1].flags & RPQ_M_WRITE_FAIL);
    rams[0]->failNext = 1;
    EXPECT_EQ(2, cmd(sync));
    EXPECT_EQ("4 3e/01", sense());
    EXPECT_FALSE(d->flags & RPQ_D_ONLINE);
}

TEST_F(Mirror, AReturningMemberIsResynchronisedWhileTheHostKeepsWriting) {
    RpqDevice* d = mirror({5, 6}, 20000);
    ASSERT_NE(nullptr, d);
    rams[1]->dead = true;
    EXPECT_EQ(0, write10(0, pattern(512, 2)));
    EXPECT_TRUE(d->members[1].flags & RPQ_M_WRITE_FAIL);
    // Writes while the member is away.
    for (UINT32 k = 0; k < 20; k++) EXPECT_EQ(0, write10(k * 997 % 20000, pattern(4 * 512, (UINT8)k)));
    EXPECT_NE(rams[0]->data, rams[1]->data);
    rams[1]->dead = false;
    rams[1]->copyDelay = 1;
    size_t started = posted(53).size();
    ASSERT_EQ(0, rpqMemberResume(1, 2));
    // The host keeps writing, also into the chunk being copied.
    int during = 0;
    for (UINT32 k = 0; k < 400 && (d->syncTid != -1 || (d->members[1].flags & RPQ_M_RESYNC_REQ)); k++) {
        UINT32 lba = d->members[1].syncPoint + (k % 3) * 50;
        if (lba + 8 > 20000) lba = k;
        // The copy waits for ticks: the clock runs while the host writes.
        if (d->members[1].flags & RPQ_M_SYNCING) during++;
        ktest::stepped([&] { EXPECT_EQ(0, write10(lba, pattern(8 * 512, (UINT8)(k + 40)))); }, 200);
    }
    settleSync(d);
    EXPECT_GT(during, 0);
    EXPECT_EQ(started + 1, posted(53).size());
    EXPECT_EQ(2u, posted(54).size());
    EXPECT_EQ(kReady, d->members[1].flags & kReady);
    EXPECT_EQ(rams[0]->data, rams[1]->data);
}

// A write the primary took before the member was being synchronised and
// ended only after the copy had begun still reaches the member: the copy
// starts once the writes issued before it have ended.
TEST_F(Mirror, ACopyStartsOnceTheWritesIssuedBeforeItHaveEnded) {
    RpqDevice* d = mirror({5}, 4000);
    ASSERT_NE(nullptr, d);
    rq::RamDisk& primary = *rams[0];
    rq::RamDisk& added = ram(6, 4000);
    ASSERT_EQ(0, rpqMemberAdd(1, 6, 0, 0));
    // The primary holds the write, then answers it with a unit attention
    // (reset meanwhile), so that it is tried again.
    primary.holdWrites = true;
    primary.failNext = 1, primary.failKey = 6, primary.failAsc = 0x29;
    auto data = pattern(8 * 512, 77);
    int status = -1;
    ktest::spawn("tWriter", 150, [&] { status = write10(100, data); });
    for (int i = 0; i < 50 && primary.held == 0; i++) ktest::step(1);
    ASSERT_EQ(1, primary.held);
    ASSERT_EQ(0, rpqMemberResume(1, 2));
    ktest::step(100);
    EXPECT_TRUE(d->members[1].flags & RPQ_M_SYNCING);
    primary.holdWrites = false;
    for (int i = 0; i < 200 && status == -1; i++) ktest::step(1);
    settleSync(d);
    EXPECT_EQ(0, status);
    EXPECT_EQ(kReady, d->members[1].flags & kReady);
    EXPECT_EQ(0, memcmp(primary.data.data() + 100 * 512, data.data(), data.size()));
    EXPECT_EQ(0, memcmp(added.data.data() + 100 * 512, data.data(), data.size()));
    EXPECT_EQ(primary.data, added.data);
}

// A drain of the lists ends only once every user from before it has given
// them back, also while an earlier drain is still waiting.
TEST_F(Mirror, ListDrainsWaitForEveryEarlierUser) {
    RpqDevice* d = mirror({5}, 100);
    ASSERT_NE(nullptr, d);
    UINT32 epoch = rpqListTake(d);
    bool first = false, second = false;
    ktest::spawn("tDrain1", 150, [&] { rpqListDrain(d), first = true; });
    ktest::step(5);
    ktest::spawn("tDrain2", 150, [&] { rpqListDrain(d), second = true; });
    ktest::step(5);
    EXPECT_FALSE(first);
    EXPECT_FALSE(second);
    rpqListGive(d, epoch);
    ktest::step(5);
    EXPECT_TRUE(first);
    EXPECT_TRUE(second);
}

TEST_F(Mirror, ACopyThatFailsOnTheMemberSuspendsItWithTheMembersSense) {
    RpqDevice* d = mirror({5, 6}, 4000);
    ASSERT_NE(nullptr, d);
    rams[1]->dead = true;
    EXPECT_EQ(0, write10(0, pattern(512, 2)));
    size_t retries = posted(56).size();
    ASSERT_EQ(0, rpqMemberResume(1, 2));
    settleSync(d);
    ASSERT_EQ(1u, posted(55).size());
    auto e56 = posted(56);
    ASSERT_EQ(retries + 1, e56.size());
    // Retry count 0, operation SyncW; NOT READY 04h/00h of the member.
    EXPECT_EQ((UINT32)RPQ_OP_SYNCW, e56.back()[3]);
    EXPECT_EQ(2u << 16 | 2u, e56.back()[4]);
    EXPECT_EQ(0x04u << 16, e56.back()[5]);
    EXPECT_TRUE(d->members[1].flags & RPQ_M_SUSPENDED);
    EXPECT_FALSE(d->members[1].flags & (RPQ_M_SYNCING | RPQ_M_ONLINE));
    EXPECT_TRUE(rpqPerTab[0].members[1].flags & RPQ_M_SUSPENDED);
    // The disk serves on its primary.
    EXPECT_EQ(0, read10(0, 1));
    EXPECT_EQ(1, d->writeCount);
}

TEST_F(Mirror, VerifyIsAnsweredByThePrimaryWithItsMiscompare) {
    RpqDevice* d = mirror({5, 6}, 4000);
    ASSERT_NE(nullptr, d);
    EXPECT_EQ(0, cmd({0x2F, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
    std::vector<UINT8> same(rams[0]->data.begin() + 512, rams[0]->data.begin() + 1536);
    EXPECT_EQ(0, cmd({0x2F, 0x02, 0, 0, 0, 1, 0, 0, 2, 0}, same));
    same[700] ^= 1;
    EXPECT_EQ(2, cmd({0x2F, 0x02, 0, 0, 0, 1, 0, 0, 2, 0}, same));
    EXPECT_EQ("e 1d/00", sense());
    EXPECT_EQ(0, rams[1]->count(0x2F));
    EXPECT_TRUE(d->members[0].flags & RPQ_M_PRIMARY);  // not failed
    EXPECT_EQ(2, cmd({0x2F, 0x02, 0, 0, 0x0F, 0xA0, 0, 0, 2, 0}, same));  // LBA 4000
    EXPECT_EQ("5 24/00", sense());
}

TEST_F(Mirror, FormatWritesTheBlockOrItsPatternOnEveryMember) {
    RpqDevice* d = mirror({5, 6}, 10000);
    ASSERT_NE(nullptr, d);
    rams[0]->cdbs.clear(), rams[1]->cdbs.clear();
    EXPECT_EQ(0, cmd({0x04, 0, 0, 0, 0, 0}));
    std::vector<std::vector<UINT8>> want = {{0x41, 0, 0, 0, 0, 0, 0, 0x10, 0, 0},
                                            {0x41, 0, 0, 0, 0x10, 0, 0, 0x10, 0, 0},
                                            {0x41, 0, 0, 0, 0x20, 0, 0, 0x07, 0x10, 0}};
    EXPECT_EQ(want, rams[0]->cdbs);
    EXPECT_EQ(want, rams[1]->cdbs);
    EXPECT_EQ(std::vector<UINT8>(10000 * 512, 0), rams[1]->data);
    // A three-byte pattern repeats through the block.
    std::vector<UINT8> list = {0, 0x08, 0, 0, 0, 1, 0, 3, 0xA1, 0xB2, 0xC3};
    EXPECT_EQ(0, cmd({0x04, 0x10, 0, 0, 0, 0}, list));
    for (int i = 0; i < 512; i++) ASSERT_EQ(list[8 + i % 3], rams[1]->data[(size_t)512 * 77 + (size_t)i]) << i;
    EXPECT_EQ(rams[0]->data, rams[1]->data);
    // Pattern type 0 with a length, and a pattern longer than a block.
    for (auto bad : {std::vector<UINT8>{0, 0x08, 0, 0, 0, 0, 0, 4, 1, 2, 3, 4},
                     std::vector<UINT8>{0, 0x08, 0, 0, 0, 1, 0x02, 0x01}}) {
        EXPECT_EQ(2, cmd({0x04, 0x10, 0, 0, 0, 0}, bad));
        EXPECT_EQ("5 26/00", sense());
        EXPECT_EQ(6, bfGetBe16(itl->sense + 16));
    }
    // No member takes the format: the host learns why, and the disk is offline.
    rams[0]->dead = rams[1]->dead = true;
    EXPECT_EQ(2, cmd({0x04, 0, 0, 0, 0, 0}));
    EXPECT_EQ("4 3e/01", sense());
    EXPECT_FALSE(d->flags & RPQ_D_ONLINE);
    EXPECT_EQ(1u, posted(49).size());
}

TEST_F(Mirror, RestoreBringsAnOfflineDiskBackOnAGoodMemberAndResynchronisesTheOther) {
    RpqDevice* d = mirror({5, 6}, 4000);
    ASSERT_NE(nullptr, d);
    int monitor = d->monTid;
    EXPECT_EQ(0, rpqDevRestore(1, 0));  // online: nothing to do
    rams[1]->dead = true;
    rams[0]->dead = true;
    EXPECT_EQ(2, write10(0, pattern(512, 2)));
    ASSERT_FALSE(d->flags & RPQ_D_ONLINE);
    rams[0]->dead = rams[1]->dead = false;
    EXPECT_EQ(-1, rpqDevRestore(1, 9));
    EXPECT_EQ(0, rpqDevRestore(1, 6));
    EXPECT_TRUE(d->flags & RPQ_D_ONLINE);
    EXPECT_TRUE(d->members[1].flags & RPQ_M_PRIMARY);
    EXPECT_EQ(RPQ_EV_LOADED, posted(RPQ_EV_LOADED).empty() ? 0 : RPQ_EV_LOADED);
    settleSync(d);
    EXPECT_EQ(kReady, d->members[0].flags & kReady);
    EXPECT_EQ(rams[0]->data, rams[1]->data);
    // One monitor serves the disk before and after.
    EXPECT_EQ(monitor, d->monTid);
    int monitors = 0;
    int ids[256];
    int n = taskIdListGet(ids, 256);
    for (int i = 0; i < n; i++) monitors += strcmp(taskName(ids[i]), "rpqDevMon01") == 0;
    EXPECT_EQ(1, monitors);
}

// With every member failed there is no primary to copy from: a resumed
// member is not copied nor marked up to date, and a restore goes by the
// disk's state and clears why it went offline.
TEST_F(Mirror, AResumeWithoutAPrimaryCopiesNothingAndARestoreStillBringsTheDiskBack) {
    RpqDevice* d = mirror({5, 6}, 4000);
    ASSERT_NE(nullptr, d);
    rams[0]->dead = rams[1]->dead = true;
    EXPECT_EQ(2, write10(0, pattern(512, 2)));
    ASSERT_FALSE(d->flags & RPQ_D_ONLINE);
    rams[0]->dead = rams[1]->dead = false;
    rams[0]->cdbs.clear(), rams[1]->cdbs.clear();
    ASSERT_EQ(0, rpqMemberResume(1, 2));
    settleSync(d);
    EXPECT_EQ(1u, posted(55).size());
    EXPECT_EQ(1u, posted(54).size());  // the first copy only
    EXPECT_FALSE(d->members[1].flags & (RPQ_M_ONLINE | RPQ_M_SYNCED));
    EXPECT_TRUE(rams[1]->cdbs.empty());
    EXPECT_FALSE(d->flags & RPQ_D_ONLINE);
    EXPECT_EQ(0, rpqDevRestore(1, 0));
    EXPECT_TRUE(d->flags & RPQ_D_ONLINE);
    EXPECT_EQ(0u, d->flags & (RPQ_D_READ_FAIL | RPQ_D_WRITE_FAIL));
    EXPECT_EQ(0u, rpqPerTab[0].flags & (RPQ_D_READ_FAIL | RPQ_D_WRITE_FAIL));
    // The failed copy left the member suspended: resumed, it is copied now.
    EXPECT_TRUE(d->members[1].flags & RPQ_M_SUSPENDED);
    ASSERT_EQ(0, rpqMemberResume(1, 2));
    settleSync(d);
    EXPECT_EQ(kReady, d->members[0].flags & kReady);
    EXPECT_EQ(kReady, d->members[1].flags & kReady);
    EXPECT_EQ(rams[0]->data, rams[1]->data);
    EXPECT_EQ(0, read10(0, 1));
}

// The primary fails first and the other member goes on taking writes until
// it fails too: restored without a given primary, the disk comes back on the
// member that was online last and the first is copied from it.
TEST_F(Mirror, RestoreTakesTheMemberOnlineLastAsThePrimary) {
    RpqDevice* d = mirror({5, 6}, 4000);
    ASSERT_NE(nullptr, d);
    rams[0]->dead = true;
    auto newer = pattern(8 * 512, 7);
    EXPECT_EQ(0, write10(40, newer));
    EXPECT_TRUE(d->members[1].flags & RPQ_M_PRIMARY);
    rams[1]->dead = true;
    EXPECT_EQ(2, write10(0, pattern(512, 2)));
    ASSERT_FALSE(d->flags & RPQ_D_ONLINE);
    EXPECT_FALSE(d->members[0].flags & RPQ_M_SYNCED);
    EXPECT_TRUE(d->members[1].flags & RPQ_M_SYNCED);
    EXPECT_TRUE(rpqPerTab[0].members[1].flags & RPQ_M_SYNCED);
    rams[0]->dead = rams[1]->dead = false;
    EXPECT_EQ(0, rpqDevRestore(1, 0));
    EXPECT_TRUE(d->members[1].flags & RPQ_M_PRIMARY);
    settleSync(d);
    EXPECT_EQ(kReady, d->members[0].flags & kReady);
    EXPECT_EQ(0, memcmp(rams[0]->data.data() + 40 * 512, newer.data(), newer.size()));
    EXPECT_EQ(rams[0]->data, rams[1]->data);
}

TEST_F(Mirror, RemovalEndsTheMonitorAndWaitsForTheSynchronisation) {
    RpqDevice* d = mirror({5, 6}, 20000);
    ASSERT_NE(nullptr, d);
    rams[1]->dead = true;
    EXPECT_EQ(0, write10(0, pattern(512, 2)));
    rams[1]->dead = false;
    rams[1]->copyDelay = 1;
    ASSERT_EQ(0, rpqMemberResume(1, 2));
    for (int i = 0; i < 50 && !(d->members[1].flags & RPQ_M_SYNCING); i++) ktest::step(1);
    ASSERT_NE(-1, d->syncTid);
    int monitor = d->monTid, sync = d->syncTid;
    ktest::stepped([] { EXPECT_EQ(0, rpqRemove(1)); }, 6000);
    EXPECT_NE(OK, taskIdVerify(monitor));
    EXPECT_NE(OK, taskIdVerify(sync));
    EXPECT_EQ(nullptr, rpqPerTab[0].pInfo);
}

// A removal waits for the host commands the disk is serving: each ends with
// its one status on a disk that still exists, and the disk is released after.
TEST_F(Mirror, RemovalWaitsForTheCommandsInside) {
    RpqDevice* d = mirror({5, 6}, 4000);
    ASSERT_NE(nullptr, d);
    rams[1]->hostDelay = 300;
    std::vector<std::string> order;
    auto data = pattern(4 * 512, 3);
    int status = -1;
    ktest::spawn("tWriter", 150, [&] {
        status = write10(7, data);
        order.push_back("write");
    });
    for (int i = 0; i < 50 && rams[1]->cdbs.empty(); i++) ktest::step(1);
    ASSERT_EQ(-1, status);  // the write is on the members
    ktest::stepped(
        [&] {
            EXPECT_EQ(0, rpqRemove(1));
            order.push_back("remove");
        },
        2000);
    EXPECT_EQ((std::vector<std::string>{"write", "remove"}), order);
    EXPECT_EQ(0, status);
    EXPECT_EQ(1u, h.statuses().size());
    for (const auto& r : rams) EXPECT_EQ(0, memcmp(r->data.data() + 7 * 512, data.data(), data.size()));
    EXPECT_EQ(nullptr, rpqPerTab[0].pInfo);
}

// A copy that does not end is given up after its time: the synchronisation
// fails with its events, the member is suspended and the disk keeps serving.
TEST_F(Mirror, ACopyThatNeverEndsFailsTheSynchronisation) {
    RpqDevice* d = mirror({5}, 4000);
    ASSERT_NE(nullptr, d);
    rq::RamDisk& late = ram(6, 4000);
    late.copyDelay = 320 * 60;
    ASSERT_EQ(0, rpqMemberAdd(1, 6, 0, 0));
    ASSERT_EQ(0, rpqMemberResume(1, 2));
    for (int i = 0; i < 310 * 60 && posted(55).empty(); i++) ktest::step(1);
    ASSERT_EQ(1u, posted(55).size());
    EXPECT_EQ(-1, d->syncTid);
    EXPECT_TRUE(d->members[1].flags & RPQ_M_SUSPENDED);
    EXPECT_FALSE(d->members[1].flags & (RPQ_M_SYNCING | RPQ_M_ONLINE));
    EXPECT_EQ(0, read10(0, 1));
    ktest::step(20 * 60);  // the member's late write ends
}

// A member suspended while a write is on it is removed only once that
// write has ended: its slot and lock stay until no command can use them.
TEST_F(Mirror, AMemberIsRemovedOnlyOnceTheWritesOnItHaveEnded) {
    RpqDevice* d = mirror({5, 6}, 4000);
    ASSERT_NE(nullptr, d);
    rams[1]->hostDelay = 300;
    std::vector<std::string> order;
    int status = -1;
    size_t seen = rams[1]->cdbs.size();
    ktest::spawn("tWriter", 150, [&] {
        status = write10(9, pattern(2 * 512, 4));
        order.push_back("write");
    });
    for (int i = 0; i < 50 && rams[1]->cdbs.size() == seen; i++) ktest::step(1);
    ASSERT_EQ(-1, status);  // the write is on the second member
    ASSERT_EQ(0, rpqMemberSuspend(1, 2));
    for (int i = 0; i < 50 && !(d->members[1].flags & RPQ_M_SUSPENDED); i++) ktest::step(1);
    ASSERT_TRUE(d->members[1].flags & RPQ_M_SUSPENDED);
    ktest::stepped(
        [&] {
            EXPECT_EQ(0, rpqMemberRemove(1, 2));
            order.push_back("remove");
        },
        2000);
    EXPECT_EQ((std::vector<std::string>{"write", "remove"}), order);
    EXPECT_EQ(0, status);
    EXPECT_EQ(1, d->memberCount);
    EXPECT_EQ(0, write10(9, pattern(512, 5)));
}

}  // namespace
