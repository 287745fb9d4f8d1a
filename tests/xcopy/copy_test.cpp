// EXTENDED COPY against memory disks and record tapes: both list formats and
// the segment types, the sense of every refusal, RECEIVE COPY RESULTS, held
// data and its expiry, and the slot limit.
#include "xcopy/fixture.h"

#include <string.h>

#include "access/pvl.h"
#include "support/capture.h"
#include <algorithm>

#include "pf/task.h"
#include "pf/tick.h"

using namespace xc;

namespace {

// The slot of the latest copy with this list identifier on a nexus.
int slotOf(ITL* itl, int listId) {
    SNO* probe = rt::command(itl, {}, 99);
    int slot = dmvIdSearch(dmvMakeId(probe, listId), 1);
    vcmFreeSno(probe);
    return slot;
}

std::vector<UINT8> bytesOf(const Unit& u, UINT32 lba, UINT32 blocks) {
    return {u.disk.begin() + lba * 512, u.disk.begin() + (lba + blocks) * 512};
}

}  // namespace

TEST_F(Copy, DiskToDiskBothFormats) {
    for (bool t10 : {true, false}) {
        Unit& a = disk(1);
        Unit& b = disk(2);
        // 1200 blocks: several 256 KB chunks and a short last one.
        List l(t10);
        l.id = t10 ? 1 : 2;
        l.lunTarget(1, 0, 0, 512).lunTarget(2, 0, 0, 512).seg(blockToBlock(t10, 0, 1, 1200, 10, 100));
        ASSERT_EQ(run(l.bytes()), 0) << t10 << " " << sense();
        EXPECT_EQ(bytesOf(a, 10, 1200), bytesOf(b, 100, 1200)) << t10;
        auto st = rcr(0, l.id, 64);
        ASSERT_EQ(st.size(), t10 ? 12u : 8u);
        UINT32 out = t10 ? (UINT32)st[8] << 24 | st[9] << 16 | st[10] << 8 | st[11]
                         : (UINT32)st[4] << 24 | st[5] << 16 | st[6] << 8 | st[7];
        EXPECT_EQ(out, 1200u * 512);
        EXPECT_EQ(st[t10 ? 4 : 0], 1);  // completed without error
        units.resize(1);  // unit 0 carries the host's nexus
    }
}

TEST_F(Copy, DiskToTapeAndBack) {
    for (int fast : {0, 1}) {
        kxrFastEnable = fast;
        Unit& a = disk(1);
        Unit& t = tape(2);
        Unit& b = disk(3);
        List out(true);
        out.lunTarget(1, 0, 0, 512).lunTarget(2, 1, 0, 0).seg(blockToStream(true, 0, 1, 1024, 0, 65536));
        ASSERT_EQ(run(out.bytes()), 0) << sense();
        ASSERT_EQ(t.records.size(), 8u);
        t.pos = 0;
        List in(false);
        in.lunTarget(2, 1, 0, 0).lunTarget(3, 0, 0, 512).seg(streamToBlock(false, 0, 1, 1024, 50, 65536));
        ASSERT_EQ(run(in.bytes()), 0) << fast << " " << sense();
        EXPECT_EQ(bytesOf(a, 0, 1024), bytesOf(b, 50, 1024)) << fast;
        units.resize(1);  // unit 0 carries the host's nexus
    }
    kxrFastEnable = 1;
}

TEST_F(Copy, InexactEndPaddedOrRefused) {
    Unit& a = disk(1);
    Unit& t = tape(2);
    (void)a;
    // 143r1: 1 block of 512 bytes to 4 KB write units.
    List l(false);
    l.lunTarget(1, 0, 0, 512).lunTarget(2, 1, 0x04, 0).seg(blockToStream(false, 0, 1, 1, 0, 4096));
    ASSERT_EQ(run(l.bytes()), 0) << sense();
    ASSERT_EQ(t.records.size(), 1u);
    EXPECT_EQ(t.records[0].size(), 4096u);
    EXPECT_EQ(t.records[0][600], 0);
    List r(false);
    r.id = 2;
    r.lunTarget(1, 0, 0, 512).lunTarget(2, 1, 0, 0).seg(blockToStream(false, 0, 1, 1, 0, 4096));
    ASSERT_EQ(run(r.bytes()), 2);
    EXPECT_EQ(sense(), "a 26/0a");
}

// Every refusal of the command, the header and the descriptors.
TEST_F(Copy, RefusalSense) {
    disk(1);
    disk(2);
    auto good = [] {
        List l(true);
        l.lunTarget(1, 0, 0, 512).lunTarget(2, 0, 0, 512).seg(blockToBlock(true, 0, 1, 1, 0, 0));
        return l;
    };
    struct Case {
        const char* what;
        std::function<std::vector<UINT8>()> list;
        std::vector<UINT8> cdb;  // empty: a plain 83h
        std::string sense;
        int field;               // -1: not checked
        int status = 2;
    };
    std::vector<Case> cases = {
        {"reserved CDB byte", [&] { return good().bytes(); }, {0x83, 0, 1}, "5 24/00", 2},
        {"C3h byte 10 over byte 2", [&] { return good().bytes(); }, {0xC3, 0, 1, 0, 0, 0, 0, 0, 0, 76, 1}, "5 24/00",
         10},
        {"list above 1 MB", [&] { return good().bytes(); }, {0x83, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x10, 0, 1},
         "5 1a/00", -1},
        {"header flag bit 7", [&] { auto l = good(); l.flags = 0x80; return l.bytes(); }, {}, "5 26/00", 1},
        {"lists longer than the data",
         [&] { auto v = good().bytes(); v.resize(v.size() - 4); return v; }, {}, "5 1a/00", 4},
        {"inline length wrong", [&] { auto v = good().bytes(); v.push_back(0); return v; }, {}, "5 1a/00", 8},
        {"unknown target code", [&] { auto l = good(); l.targets[0] = 0xE1; return l.bytes(); }, {}, "5 26/07", 16},
        {"E4h in a 143r1 list",
         [&] {
             List l(false);
             l.lunTarget(1, 0, 0, 512).lunTarget(2, 0, 0, 512).seg(blockToBlock(false, 0, 1, 1, 0, 0));
             l.targets[0] = 0xE4;
             return l.bytes();
         },
         {}, "5 26/07", 8},
        {"device type 2", [&] { auto l = good(); l.targets[1] = 2; return l.bytes(); }, {}, "5 26/01", 17},
        {"reserved disk flag", [&] { auto l = good(); l.targets[28] = 0x01; return l.bytes(); }, {}, "5 26/00", 44},
        {"stream FIXED without length",
         [&] {
             List l(true);
             l.lunTarget(1, 0, 0, 512).lunTarget(2, 1, 0x01, 0).seg(blockToBlock(true, 0, 1, 1, 0, 0));
             return l.bytes();
         },
         {}, "a 05/00", -1},
        {"129 targets",
         [&] {
             List l(true);
             for (int i = 0; i < 129; i++) l.lunTarget(1, 0, 0, 512);
             return l.bytes();
         },
         {}, "5 26/06", 16 + 128 * 32},
        {"257 segments",
         [&] {
             auto l = good();
             l.segments.clear();
             for (int i = 0; i < 257; i++) l.seg(blockToBlock(true, 0, 1, 1, 0, 0));
             return l.bytes();
         },
         {}, "5 26/08", 16 + 64 + 256 * 28},
        {"unknown segment code", [&] { auto l = good(); l.segments[0] = 0x09; return l.bytes(); }, {}, "a 26/09", 0},
        {"LBA above 32 bits", [&] { auto l = good(); l.segments[12] = 1; return l.bytes(); }, {}, "a 26/02", 12},
        {"unreachable target",
         [&] { auto l = good(); l.segments[7] = 5; return l.bytes(); }, {}, "a 08/04", -1},
        {"short segment",
         [&] { auto l = good(); l.segments.resize(20); be16(l.segments, 2, 16); return l.bytes(); }, {}, "a 26/02",
         -1},
        {"143r1 last segment with CAT",
         [&] {
             List l(false);
             l.lunTarget(1, 0, 0, 512).lunTarget(2, 0, 0, 512).seg(blockToBlock(false, 0, 1, 1, 0, 0, 1));
             return l.bytes();
         },
         {}, "a 26/0a", -1},
    };
    for (auto& c : cases) {
        std::vector<UINT8> list = c.list();
        int st;
        if (c.cdb.empty()) {
            st = run(list);
        } else {
            std::vector<UINT8> cdb = c.cdb;
            cdb.resize(cdb[0] == 0xC3 ? 12 : 16);
            st = runCdb(cdb, list);
        }
        EXPECT_EQ(st, c.status) << c.what;
        EXPECT_EQ(sense(), c.sense) << c.what;
        if (c.field >= 0) {
            EXPECT_EQ(field(), (UINT32)c.field) << c.what;
        }
    }
}

TEST_F(Copy, TargetFailureSenseAndRecovered) {
    Unit& a = disk(1);
    disk(2);
    a.failNext = 1;  // MEDIUM ERROR on the read
    List l(true);
    l.lunTarget(1, 0, 0, 512).lunTarget(2, 0, 0, 512).seg(blockToBlock(true, 0, 1, 8, 0, 0));
    ASSERT_EQ(run(l.bytes()), 2);
    EXPECT_EQ(sense(), "a 3e/01");
    EXPECT_EQ(itl->sense[8], 18);   // source sense follows
    EXPECT_EQ(itl->sense[18], 2);   // its status
    EXPECT_EQ(itl->sense[19 + 2] & 0x0F, 3);
    auto fsd = rcr(4, 1, 300);
    ASSERT_GE(fsd.size(), 60u);
    EXPECT_EQ(fsd[56], 2);
    EXPECT_EQ(fsd[60 + 2] & 0x0F, 3);
    // A RECOVERED ERROR counts as success and leaves no COPY ABORTED sense.
    a.failNext = 1;
    a.failKey = 1;
    l.id = 2;
    ASSERT_EQ(run(l.bytes()), 0);
    EXPECT_FALSE(itl->flags & ITL_FLAG_SENSE_VALID);
    // A target that stays BUSY: CHECK CONDITION still with sense of this copy.
    a.busyNext = 3;
    l.id = 3;
    ASSERT_EQ(run(l.bytes()), 2);
    EXPECT_EQ(sense(), "a 0d/01");
}

TEST_F(Copy, ReceiveCopyResults) {
    disk(1);
    disk(2);
    int st = 0;
    auto none = rcr(0, 9, 64, &st);
    EXPECT_EQ(st, 2);
    EXPECT_EQ(sense(), "5 24/00");
    EXPECT_EQ(field(), 2u);
    rcr(2, 9, 64, &st);
    EXPECT_EQ(field(), 1u);
    auto op = rcr(3, 0, 100);
    ASSERT_EQ(op.size(), 60u);
    EXPECT_EQ(op[3], 56);
    EXPECT_EQ(op[43], 16);
    EXPECT_EQ(op[59], 0xE4);
    UINT8 page[68];
    EXPECT_EQ(sniaCopyModeSense(page, 0), 51);
    EXPECT_EQ(page[35], 15);
    EXPECT_EQ(page[50], 0xE3);
    EXPECT_EQ(sniaCopyModeSense(page, 1), 36);
    EXPECT_EQ(page[1], 0x22);
    List l(true);
    l.id = 9;
    l.lunTarget(1, 0, 0, 512).lunTarget(2, 0, 0, 512).seg(blockToBlock(true, 0, 1, 4, 0, 0));
    ASSERT_EQ(run(l.bytes()), 0);
    // Never more than the allocation length, even when it is odd.
    EXPECT_EQ(rcr(0, 9, 7).size(), 7u);
    EXPECT_EQ(rcr(0, 9, 0, &st).size(), 0u);
    EXPECT_EQ(st, 0);
}

// A copy of more than 4 GiB (the disks' commands left out, so that only the
// counting runs): T10 COPY STATUS gives the count in the smallest unit in
// which it fits, the older format its largest count; 4 GiB less one block
// is still given in bytes.
TEST_F(Copy, TransferCountPastFourGib) {
    disk(1);
    disk(2);
    kxrDiskBypass = 1;
    struct Case {
        bool t10;
        UINT32 segs, blocks;
        std::vector<UINT8> status;  // the first bytes of COPY STATUS
    } cases[] = {
        // 129 x 65534 blocks = 4226943 KiB
        {true, 129, 65534, {0, 0, 0, 8, 1, 0, 129, 0x01, 0x00, 0x40, 0x7F, 0x7F}},
        {false, 129, 65534, {1, 0, 129, 0, 0xFF, 0xFF, 0xFF, 0xFF}},
        // 128 x 65535 + 127 blocks = 4 GiB - 512 bytes
        {true, 129, 0, {0, 0, 0, 8, 1, 0, 129, 0x00, 0xFF, 0xFF, 0xFE, 0x00}},
    };
    UINT8 id = 20;
    for (const Case& c : cases) {
        List l(c.t10);
        l.id = ++id;
        l.lunTarget(1, 0, 0, 512).lunTarget(2, 0, 0, 512);
        for (UINT32 k = 0; k < c.segs; k++) {
            UINT32 n = c.blocks != 0 ? c.blocks : k < 128 ? 65535 : 127;
            l.seg(blockToBlock(c.t10, 0, 1, n, 0, 0));
        }
        ASSERT_EQ(run(l.bytes()), 0) << sense();
        auto st = rcr(0, l.id, 64);
        EXPECT_EQ(st, c.status) << c.t10 << " " << c.blocks;
    }
    kxrDiskBypass = 0;
}

TEST_F(Copy, HeldDataBoundToHostAndExpiring) {
    Unit& t = tape(2);
    for (int i = 0; i < 3; i++) t.records.emplace_back(1000, (UINT8)(0x40 + i));
    List l(true);
    l.id = 5;
    l.lunTarget(2, 1, 0, 0).seg(streamToDiscard(true, 0x0F, 0, 3000, 1000));
    ASSERT_EQ(run(l.bytes()), 0) << sense();
    // Another host with the same initiator type, channel and id sees nothing.
    rt::Host other;
    other.wwnLo = 0x99;
    other.doneSem = semBCreate(SEM_Q_FIFO, SEM_EMPTY);
    ITL* oi = rt::nexus(other, units[0]->dev);
    rt::settleUa(oi);
    int st = 0;
    rcr(1, 5, 4000, &st, oi);
    EXPECT_EQ(st, 2);
    // A short read keeps the data.
    auto part = rcr(1, 5, 10);
    ASSERT_EQ(part.size(), 10u);
    EXPECT_EQ(part[3] | part[2] << 8, 3000);
    auto all = rcr(1, 5, 4000);
    ASSERT_EQ(all.size(), 3004u);
    EXPECT_EQ(all[4], 0x40);
    EXPECT_EQ(all[3003], 0x42);
    auto again = rcr(1, 5, 4000);
    ASSERT_EQ(again.size(), 4u);
    EXPECT_EQ(again[3], 0);
    EXPECT_EQ(rcr(0, 5, 12)[4] & 0x80, 0x80);  // held data discarded
    // Held data not read within 180 s is dropped by its monitor.
    t.pos = 0;
    l.id = 6;
    ASSERT_EQ(run(l.bytes()), 0);
    taskPrioritySet(taskIdSelf(), 200);  // the monitor (80) runs as ticks pass
    ktest::step(180 * (unsigned)sysClkRateGet() + 2);
    taskPrioritySet(taskIdSelf(), 10);
    EXPECT_EQ(rcr(1, 6, 4000).size(), 4u);
}

TEST_F(Copy, SeventeenthCopyBusy) {
    for (int i = 0; i < DMV_SLOTS; i++) ASSERT_GE(dmvTaskAllocate(), 0);
    disk(1);
    List l(true);
    l.lunTarget(1, 0, 0, 512);
    EXPECT_EQ(run(l.bytes()), 8);
    EXPECT_EQ(h.lastStatus(), 8);
    for (int i = 0; i < DMV_SLOTS; i++) dmvTaskFree(i, 0);
    EXPECT_EQ(run(l.bytes()), 0);
}

TEST_F(Copy, AccessControlLimitsTargets) {
    disk(1);
    disk(2);
    List l(true);
    l.lunTarget(1, 0, 0, 512).lunTarget(2, 0, 0, 512).seg(blockToBlock(true, 0, 1, 1, 0, 0));
    pvlState = PVL_STATE_ACTIVE;  // the host holds no grant
    EXPECT_EQ(run(l.bytes()), 2);
    EXPECT_EQ(sense(), "a 08/04");
    pvlState = PVL_STATE_INACTIVE;
    l.id = 2;
    EXPECT_EQ(run(l.bytes()), 0);
}

// Disk to tape through the readers and the writer: the records reach the
// tape in order, and a failed read stops the tape at the chunk before it.
TEST_F(Copy, PipelinedDiskToTape) {
    Unit& a = disk(1, 8192);
    Unit& t = tape(2);
    int before = kxrFastCount;
    List l(true);
    // 2560 blocks: five chunks of 256 KB, 32 KB records.
    l.lunTarget(1, 0, 0, 512).lunTarget(2, 1, 0, 0).seg(blockToStream(true, 0, 1, 2560, 0, 32768));
    ASSERT_EQ(run(l.bytes()), 0) << sense();
    EXPECT_EQ(kxrFastCount, before + 1);
    ASSERT_EQ(t.records.size(), 40u);
    for (size_t r = 0; r < t.records.size(); r++)
        ASSERT_TRUE(std::equal(t.records[r].begin(), t.records[r].end(), a.disk.begin() + r * 32768)) << r;
    t.records.clear();
    t.pos = 0;
    a.reads = 0;
    a.failRead = 3;
    l.id = 2;
    ASSERT_EQ(run(l.bytes()), 2);
    EXPECT_EQ(sense(), "a 3e/01");
    EXPECT_EQ(t.records.size(), 16u);  // chunks 1 and 2
    // No reader or writer outlives the command.
    EXPECT_EQ(taskNameToId("aux_read"), -1);
    EXPECT_EQ(taskNameToId("auxWrite"), -1);
}

// Inline and embedded data to tape, a filemark, and a 0Fh segment that
// keeps the last 32 KB.
TEST_F(Copy, InlineEmbeddedAndPositioning) {
    Unit& t = tape(2);
    List l(true);
    l.lunTarget(2, 1, 0, 0);
    std::vector<UINT8> in(20, 0);
    in[0] = 0x04;
    be16(in, 2, 16);
    be16(in, 6, 0);
    in[11] = 4;       // 4-byte records
    be32(in, 12, 2);  // from inline offset 2
    be32(in, 16, 8);  // 8 bytes
    l.seg(in);
    std::vector<UINT8> em(20, 0);
    em[0] = 0x05;
    be16(em, 2, 16);
    em[11] = 4;
    be16(em, 12, 4);
    em[16] = 0xE1, em[17] = 0xE2, em[18] = 0xE3, em[19] = 0xE4;
    l.seg(em);
    std::vector<UINT8> fm(12, 0);
    fm[0] = 0x10;
    be16(fm, 2, 8);
    fm[8] = 3, fm[11] = 2;
    l.seg(fm);
    l.inlineData = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
    ASSERT_EQ(run(l.bytes()), 0) << sense();
    ASSERT_EQ(t.records.size(), 3u);
    EXPECT_EQ(t.records[0], (std::vector<UINT8>{2, 3, 4, 5}));
    EXPECT_EQ(t.records[1], (std::vector<UINT8>{6, 7, 8, 9}));
    EXPECT_EQ(t.records[2], (std::vector<UINT8>{0xE1, 0xE2, 0xE3, 0xE4}));
    EXPECT_EQ(t.cdbs.back(), (std::vector<UINT8>{0x10, 0x02, 0, 0, 2, 0}));
    // 40,000 bytes held: the last 32,768 stay, the discard flag is set.
    t.records.assign(1, std::vector<UINT8>(40000));
    for (size_t i = 0; i < 40000; i++) t.records[0][i] = (UINT8)(i / 100);
    t.pos = 0;
    List h(true);
    h.id = 7;
    h.lunTarget(2, 1, 0, 0).seg(streamToDiscard(true, 0x0F, 0, 40000, 40000));
    ASSERT_EQ(run(h.bytes()), 0) << sense();
    auto data = rcr(1, 7, 40000);
    ASSERT_EQ(data.size(), 4u + 32768);
    EXPECT_EQ(data[4], (UINT8)((40000 - 32768) / 100));
    EXPECT_EQ(rcr(0, 7, 12)[4] & 0x80, 0x80);
    // The same from 100 records of 500 bytes: the last 32,768 bytes read, in
    // the order they were read.
    std::vector<UINT8> all;
    t.records.clear();
    for (int k = 0; k < 100; k++) {
        std::vector<UINT8> r(500);
        for (size_t i = 0; i < r.size(); i++) r[i] = (UINT8)(k * 7 + i);
        all.insert(all.end(), r.begin(), r.end());
        t.records.push_back(r);
    }
    t.pos = 0;
    List p(true);
    p.id = 8;
    p.lunTarget(2, 1, 0, 0).seg(streamToDiscard(true, 0x0F, 0, 50000, 500));
    ASSERT_EQ(run(p.bytes()), 0) << sense();
    data = rcr(1, 8, 40000);
    ASSERT_EQ(data.size(), 4u + 32768);
    EXPECT_TRUE(std::equal(data.begin() + 4, data.end(), all.end() - 32768));
}

// A record shorter than the read unit ends the tape source: its bytes are
// written and the segment fails with the residual.
TEST_F(Copy, ShortRecordEndsTheSource) {
    Unit& t = tape(2);
    Unit& b = disk(3);
    t.records.emplace_back(4096, 0x11);
    t.records.emplace_back(4096 - 512, 0x22);
    kxrFastEnable = 0;
    List l(false);
    l.lunTarget(2, 1, 0, 0).lunTarget(3, 0, 0, 512).seg(streamToBlock(false, 0, 1, 24, 0, 4096));
    EXPECT_EQ(run(l.bytes()), 2);
    kxrFastEnable = 1;
    EXPECT_EQ(sense(), "a 3e/01");
    EXPECT_EQ(b.disk[4096], 0x22);
    EXPECT_EQ(b.disk[4096 + 3583], 0x22);
}

// An abort of the running copy: no status, the slot keeps the completion
// code with 8000h, and the host side still gets the command back.
TEST_F(Copy, AbortEndsWithoutStatus) {
    Unit& a = disk(1);
    disk(2);
    a.dev.entry = [&](XACT* x) {
        dmvItlAbort(itl, 0, tag);
        return a.entry(x);
    };
    List l(true);
    l.lunTarget(1, 0, 0, 512).lunTarget(2, 0, 0, 512).seg(blockToBlock(true, 0, 1, 2048, 0, 0));
    EXPECT_EQ(run(l.bytes()), -1);  // no status step
    EXPECT_EQ(h.done.size(), 1u);
    auto st = rcr(0, 1, 12);
    ASSERT_EQ(st.size(), 12u);
    int slot = slotOf(itl, 1);
    ASSERT_GE(slot, 0);
    EXPECT_EQ(dmvTaskTab[slot].status >> 16, 0x8000u);
}

// Block with byte offset to a tape: 1000 bytes from offset 100 of 512-byte
// blocks reach the tape exactly; an offset past the block is refused.
TEST_F(Copy, ByteOffsetToTape) {
    Unit& a = disk(1);
    Unit& t = tape(2);
    for (bool t10 : {true, false}) {
        std::vector<UINT8> s(t10 ? 28 : 24, 0);
        s[0] = 0x08;
        if (t10) {
            be16(s, 2, 24);
        } else {
            s[3] = 20;
        }
        be16(s, 6, 1);
        s[10] = 0x03, s[11] = 0xE8;  // 1000-byte records
        be32(s, 12, 1000);
        be32(s, t10 ? 20 : 16, 4);
        be16(s, t10 ? 26 : 22, 100);
        List l(t10);
        l.id = t10 ? 1 : 2;
        l.lunTarget(1, 0, 0, 512).lunTarget(2, 1, 0, 0).seg(s);
        t.records.clear();
        t.pos = 0;
        ASSERT_EQ(run(l.bytes()), 0) << sense();
        ASSERT_EQ(t.records.size(), 1u);
        EXPECT_TRUE(std::equal(t.records[0].begin(), t.records[0].end(), a.disk.begin() + 4 * 512 + 100));
        be16(s, t10 ? 26 : 22, 513);
        l.segments = s;
        l.id = 3;
        ASSERT_EQ(run(l.bytes()), 2);
        EXPECT_EQ(sense(), "a 26/02");
        EXPECT_EQ(field(), t10 ? 26u : 22u);
    }
}

// The same list identifier while the first copy runs is OPERATION IN
// PROGRESS for the same host only.
TEST_F(Copy, DuplicateListIdentifier) {
    disk(1);
    disk(2);
    rt::Host other;
    other.wwnLo = 0x77;
    other.doneSem = semBCreate(SEM_Q_FIFO, SEM_EMPTY);
    ITL* oi = rt::nexus(other, units[0]->dev);
    rt::settleUa(oi);
    List l(true);
    l.lunTarget(1, 0, 0, 512).lunTarget(2, 0, 0, 512).seg(blockToBlock(true, 0, 1, 1, 0, 0));
    // The first copy holds in its first read until the others have run.
    SEM_ID reached = semBCreate(SEM_Q_FIFO, SEM_EMPTY), gate = semBCreate(SEM_Q_FIFO, SEM_EMPTY);
    int calls = 0;
    units[1]->dev.entry = [&](XACT* x) {
        if (calls++ == 0) {
            semGive(reached);
            semTake(gate, WAIT_FOREVER);
        }
        return units[1]->entry(x);
    };
    h.fromHost = l.bytes();
    SNO* first = rt::command(itl, {0x83, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, (UINT8)h.fromHost.size(), 0, 0}, ++tag);
    ASSERT_EQ(dmvTaskSpawn(first), 0);
    semTake(reached, WAIT_FOREVER);
    EXPECT_EQ(run(l.bytes()), 2);
    EXPECT_EQ(sense(), "5 00/16");
    EXPECT_EQ(run(l.bytes(), oi), 0);  // another host, its own copy
    semGive(gate);
    semTake(h.doneSem, WAIT_FOREVER);
    EXPECT_EQ(h.lastStatus(), 0);
    // Once the first has ended the list identifier is free again.
    EXPECT_EQ(run(l.bytes()), 0);
}

// The slot table: dmva shows all 16 slots, never-used ones with status
// FFFFFFFFh; dmv only those in use; the 17th slot is refused.
TEST_F(Copy, SlotTableDisplay) {
    std::string all = ktest::captured([] { dmva(); });
    EXPECT_NE(all.find("DMV: Active = 0, Max Active = 0, Total = 0, Fast Segs = 0\n\n"), std::string::npos) << all;
    EXPECT_NE(all.find("    15   -1 0xffffffff   0    0          0 0xFFFFFFFF          0        0          0      0    0\n"),
              std::string::npos)
        << all;
    int slot = dmvTaskAllocate();
    ASSERT_EQ(slot, 0);
    std::string used = ktest::captured([] { dmv(); });
    EXPECT_NE(used.find("     0    0 0xffffffff   0    0          0 0x00000000"), std::string::npos) << used;
    EXPECT_EQ(used.find("     1   -1"), std::string::npos) << used;
    EXPECT_EQ(dmvTaskFree(16, 0), -1);
    EXPECT_EQ(dmvTaskFree(slot, 0), 0);
    EXPECT_EQ(dmvTaskTab[slot].status, 1u);
}

// After a short record ends a tape source, only 0Fh segments still run; the
// command keeps CHECK CONDITION and a following block copy does not run.
TEST_F(Copy, ContinueAfterShortRecordOnlyForHeldData) {
    Unit& t = tape(2);
    Unit& b = disk(3);
    disk(4);
    t.records.emplace_back(4096 - 512, 0x22);
    kxrFastEnable = 0;
    List l(false);
    l.lunTarget(2, 1, 0, 0).lunTarget(3, 0, 0, 512).lunTarget(4, 0, 0, 512);
    l.seg(streamToBlock(false, 0, 1, 8, 0, 4096));
    l.seg(streamToDiscard(false, 0x0F, 0, 100, 100));
    l.seg(streamToDiscard(false, 0x0F, 0, 100, 100));
    l.seg(blockToBlock(false, 1, 2, 1, 0, 0));
    size_t before = b.cdbs.size();
    EXPECT_EQ(run(l.bytes()), 2);
    kxrFastEnable = 1;
    EXPECT_EQ(sense(), "a 3e/01");
    // The 3,584 bytes reached the disk; the block copy from it never read.
    EXPECT_EQ(b.disk[3583], 0x22);
    size_t reads = 0;
    for (size_t i = before; i < b.cdbs.size(); i++) reads += b.cdbs[i][0] == 0x28;
    EXPECT_EQ(reads, 0u);
    int slot = slotOf(itl, 1);
    ASSERT_GE(slot, 0);
    EXPECT_EQ(dmvTaskTab[slot].segments, 3u);  // the block copy is not counted
}

// Tape to tape (03h) regrouping records, discard (06h), the probe (07h),
// SPACE (11h) and LOCATE (12h), in the 143r1 format.
TEST_F(Copy, StreamSegmentsAndPositioning) {
    Unit& s = tape(2);
    Unit& d = tape(3);
    for (int i = 0; i < 4; i++) s.records.emplace_back(1024, (UINT8)(0x30 + i));
    List l(false);
    l.lunTarget(2, 1, 0, 0).lunTarget(3, 1, 0, 0);
    std::vector<UINT8> ss(20, 0);
    ss[0] = 0x03;
    ss[3] = 16;
    be16(ss, 6, 1);
    ss[10] = 0x04;     // 1 KB reads
    ss[14] = 0x08;     // 2 KB writes
    be32(ss, 16, 2);   // two source records
    l.seg(ss);
    l.seg(streamToDiscard(false, 0x06, 0, 1024, 1024));
    std::vector<UINT8> v(8, 0);
    v[0] = 0x07;
    v[3] = 4;
    l.seg(v);
    std::vector<UINT8> sp(12, 0);
    sp[0] = 0x11;
    sp[3] = 8;
    be16(sp, 6, 1);
    sp[8] = 0x01, sp[11] = 3;  // 3 filemarks forward
    l.seg(sp);
    std::vector<UINT8> lo(12, 0);
    lo[0] = 0x12;
    lo[3] = 8;
    be16(lo, 6, 1);
    be32(lo, 8, 0x01020304);
    l.seg(lo);
    ASSERT_EQ(run(l.bytes()), 0) << sense();
    ASSERT_EQ(d.records.size(), 1u);
    EXPECT_EQ(d.records[0].size(), 2048u);
    EXPECT_EQ(d.records[0][0], 0x30);
    EXPECT_EQ(d.records[0][2047], 0x31);
    EXPECT_EQ(s.pos, 3u);  // the third record was read and discarded
    EXPECT_EQ(s.cdbs.back()[0], 0x12);  // the probe: INQUIRY
    ASSERT_GE(d.cdbs.size(), 2u);
    EXPECT_EQ(d.cdbs[d.cdbs.size() - 2], (std::vector<UINT8>{0x11, 0x01, 0, 0, 3, 0}));
    EXPECT_EQ(d.cdbs.back(), (std::vector<UINT8>{0x2B, 0, 0, 1, 2, 3, 4, 0, 0, 0}));
    // A T10 stream copy with DC set is refused at byte 1, bit 1.
    List t(true);
    t.lunTarget(2, 1, 0, 0).lunTarget(3, 1, 0, 0);
    std::vector<UINT8> dc(20, 0);
    dc[0] = 0x03;
    dc[1] = 0x02;
    be16(dc, 2, 16);
    be16(dc, 6, 1);
    dc[10] = 4, dc[14] = 8;
    be32(dc, 16, 2048);
    t.seg(dc);
    t.id = 2;
    ASSERT_EQ(run(t.bytes()), 2);
    EXPECT_EQ(sense(), "a 26/02");
    EXPECT_EQ(field(), 1u);
    EXPECT_EQ(itl->sense[15] & 0x0F, 0x08 | 1);  // bit pointer 1 valid
}
