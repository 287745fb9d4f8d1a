// Null targets, block sizes that disagree with the device, the target's
// sense as the routing core leaves it, and residues larger than a read.
#include "xcopy/fixture.h"

#include <string.h>

#include <algorithm>

#include "core/amem.h"
#include "pf/task.h"
#include "routing/maplib.h"

using namespace xc;

namespace {

std::vector<UINT8> blocksOf(const Unit& u, UINT32 lba, UINT32 blocks) {
    return {u.disk.begin() + (size_t)lba * u.bs, u.disk.begin() + (size_t)(lba + blocks) * u.bs};
}

// A T10 target descriptor with the NUL bit for a LUN that has no device.
void nulTarget(List& l, UINT8 type, UINT32 blockLen) {
    l.lunTarget(999, (UINT8)(0x20 | type), 0, blockLen);
}

}  // namespace

// The source size check is the source's own: a destination that is a null
// target does not let a 512-byte descriptor read 4096-byte blocks into a
// buffer sized for 512-byte ones (00h and 08h). With CAT the data the null
// destination left behind ends the list without an inexact end.
TEST_F(Copy, SourceBlockSizeCheckedWhateverTheDestination) {
    Unit& big = disk(5, 4096, 4096);
    struct Case {
        UINT8 code;
        UINT32 descBlock;
        int status;
    } cases[] = {{0x00, 512, 2}, {0x08, 512, 2}, {0x00, 4096, 0}, {0x08, 4096, 0}};
    UINT8 id = 1;
    for (const Case& k : cases) {
        List l(true);
        l.id = id++;
        l.lunTarget(5, 0, 0, k.descBlock);
        nulTarget(l, 1, 0);
        std::vector<UINT8> seg = blockToStream(true, 0, 1, 1048576 / k.descBlock, 0, 4096, 0x01);
        if (k.code == 0x08) {
            // 08h: byte count at 12-15 of 28 bytes, LBA at 16-23, offset 26.
            seg.assign(28, 0);
            seg[0] = 0x08;
            seg[1] = 0x01;
            be16(seg, 2, 24);
            be16(seg, 6, 1);
            seg[11] = 1;
            be32(seg, 12, 1048576);
        }
        l.seg(seg);
        EXPECT_EQ(run(l.bytes()), k.status) << (int)k.code << " " << k.descBlock << " " << sense();
        if (k.status == 2) {
            EXPECT_EQ(sense(), "a 26/02");
            EXPECT_EQ(field(), 4u);  // the source index
        }
    }
    (void)big;
}

// A null source gives zeros, never what the staging buffer held before;
// a null destination takes nothing and changes no disk. Both for 512- and
// 4096-byte disks.
TEST_F(Copy, NullSourceZerosNullDestinationNothing) {
    for (UINT32 bs : {512u, 4096u}) {
        Unit& a = disk(1, 64, bs);
        Unit& b = disk(2, 4096, bs);
        // Fill the pool's buffers with a's blocks first.
        List plain(true);
        plain.id = 1;
        plain.lunTarget(1, 0, 0, bs).lunTarget(2, 0, 0, bs).seg(blockToBlock(true, 0, 1, 16, 0, 0));
        for (int i = 0; i < 3; i++) ASSERT_EQ(run(plain.bytes()), 0) << sense();
        auto before = b.disk;
        List src(true);
        src.id = 2;
        nulTarget(src, 0, bs);
        src.lunTarget(2, 0, 0, bs).seg(blockToBlock(true, 0, 1, 8, 0, 2000));
        ASSERT_EQ(run(src.bytes()), 0) << bs << " " << sense();
        auto zeros = blocksOf(b, 2000, 8);
        EXPECT_TRUE(std::all_of(zeros.begin(), zeros.end(), [](UINT8 v) { return v == 0; })) << bs;
        EXPECT_TRUE(std::equal(b.disk.begin(), b.disk.begin() + 2000 * bs, before.begin())) << bs;
        List dst(true);
        dst.id = 3;
        dst.lunTarget(1, 0, 0, bs);
        nulTarget(dst, 0, bs);
        dst.seg(blockToBlock(true, 0, 1, 8, 0, 0, 0x01));
        auto aBefore = a.disk;
        ASSERT_EQ(run(dst.bytes()), 0) << bs << " " << sense();
        EXPECT_EQ(a.disk, aBefore);
        units.resize(1);  // unit 0 carries the host's nexus
    }
}

// A block-to-block segment from a null source of block length 0 reads
// nothing: the copy ends with a status and gives its slot back.
TEST_F(Copy, NullSourceOfBlockLengthZeroEnds) {
    disk(3);
    List l(true);
    l.id = 3;
    nulTarget(l, 0, 0);
    l.lunTarget(3, 0, 0, 512).seg(blockToBlock(true, 0, 1, 1, 0, 0));
    int r = run(l.bytes());
    EXPECT_TRUE(r == 0 || r == 2) << r;
    int running = 0;
    for (const DmvTask& t : dmvTaskTab) running += t.handle != -1;
    EXPECT_EQ(running, 0);
    // The same list id is free again.
    EXPECT_EQ(run(l.bytes()), r) << sense();
}

// The sense keys act on the sense the failed command left on the target's
// nexus: UNIT ATTENTION and ABORTED COMMAND are tried again, RECOVERED
// ERROR succeeds, and a MEDIUM ERROR reports the target's own sense.
TEST_F(Copy, SenseKeyFromTheTargetNexus) {
    struct Case {
        UINT8 key;
        int status;
    } cases[] = {{6, 0}, {0x0B, 0}, {1, 0}, {3, 2}};
    UINT8 id = 0x10;
    for (const Case& k : cases) {
        Unit& a = disk(3, 2048);
        a.failNext = 1;
        a.failKey = k.key;
        a.failAsc = k.key == 6 ? 0x29 : 0x11;
        List l(true);
        l.id = id++;
        l.lunTarget(3, 0, 0, 512).seg(blockToBlock(true, 0, 0, 8, 0, 1000));
        ASSERT_EQ(run(l.bytes()), k.status) << (int)k.key << " " << sense();
        if (k.status == 0) {
            EXPECT_EQ(blocksOf(a, 1000, 8), blocksOf(a, 0, 8)) << (int)k.key;
        } else {
            EXPECT_EQ(sense(), "a 3e/01");
            EXPECT_EQ(itl->sense[7], 19 + 10);   // the target's 18 bytes follow
            EXPECT_EQ(itl->sense[19 + 0], 0x70);
            EXPECT_EQ(itl->sense[19 + 2] & 0x0F, 3);
            EXPECT_EQ(itl->sense[19 + 12], 0x11);
            auto fsd = rcr(4, l.id, 300);
            ASSERT_GE(fsd.size(), 78u);
            EXPECT_EQ((fsd[58] << 8) | fsd[59], 18);  // SENSE DATA LENGTH
            EXPECT_EQ(fsd[60 + 12], 0x11);
        }
        units.resize(1);  // unit 0 carries the host's nexus
    }
}

// A REQUEST SENSE that the device answers when the nexus holds none gets
// its data through the internal host side into the caller's buffer.
TEST_F(Copy, RequestSenseReachesTheCaller) {
    Unit& a = disk(3);
    ITL* ti = a.dev.tdev.internalITL;
    CTP* c = static_cast<CTP*>(amemcalloc(1, sizeof(CTP), AMEM_SYSTEM));
    SNO* host = rt::command(itl, {}, 7);
    c->sno = host;
    c->isno = dmvSnoGet();
    ASSERT_NE(c->isno, nullptr);
    // Sense loaded with a CHECK CONDITION is taken as it stands.
    UINT8 s[18] = {0x70, 0, 0x04, 0, 0, 0, 0, 10, 0, 0, 0, 0, 0x44, 0x01};
    memcpy(ti->sense, s, 18);
    ti->senseLen = 18;
    ti->flags |= ITL_FLAG_SENSE_VALID;
    ASSERT_EQ(copyReqSense(c, ti), 0);
    EXPECT_EQ(c->savedSenseLen, 18);
    EXPECT_EQ(memcmp(c->tgtSense, s, 18), 0);
    EXPECT_FALSE(ti->flags & ITL_FLAG_SENSE_VALID);
    // None loaded: the device's answer, NO SENSE.
    memset(host->itl->sense + 19, 0xEE, 32);
    ASSERT_EQ(copyReqSense(c, ti), 0);
    EXPECT_EQ(c->tgtSense[0], 0x70);
    EXPECT_EQ(c->tgtSense[2], 0);
    EXPECT_EQ(c->savedSenseLen, 18);
    EXPECT_EQ(a.cdbs.back()[0], 0x03);
    dmvSnoPut(c->isno);
    vcmFreeSno(host);
    amemfree(c);
}

// A tape that reports a residue larger than the read it answers: the
// discard segment fails instead of taking a length below zero, with the
// carried data of the segment before still in the buffer.
TEST_F(Copy, ResidueLargerThanTheReadFails) {
    Unit& a = disk(1);
    Unit& t = tape(2);
    (void)a;
    t.records.push_back(std::vector<UINT8>(100, 0x5A));
    t.iliInfo = 5000;
    List l(true);
    // 512 bytes stay behind for a 4 KB write unit (CAT), then the discard.
    l.lunTarget(1, 0, 0, 512).lunTarget(2, 1, 0, 0);
    l.seg(blockToStream(true, 0, 1, 1, 0, 4096, 0x01)).seg(streamToDiscard(true, 0x06, 1, 3000, 1000));
    ASSERT_EQ(run(l.bytes()), 2);
    EXPECT_EQ(sense(), "a 3e/01");
    EXPECT_EQ(itl->sense[19 + 2] & 0x20, 0x20);  // the tape's ILI sense
}

// Pipelined across segments: each segment's end check and the next
// segment's set-up wait for a slow writer, so that two CAT segments reach
// the tape whole and in order; one 2 MB chunk (divisor 1), and a chunk
// count above the readers' limit.
TEST_F(Copy, PipelineAcrossSegmentsWaitsForTheWriter) {
    struct Case {
        int divisor, count;
    } cases[] = {{8, 4}, {1, 12}};
    UINT8 id = 1;
    for (const Case& k : cases) {
        kxrFastEnable = 2;
        kxrBufDivisor = k.divisor;
        kxrFastChunkCount = k.count;
        Unit& a = disk(1, 8192);
        Unit& t = tape(2);
        t.writeDelay = 2;
        List l(true);
        l.id = id++;
        l.lunTarget(1, 0, 0, 512).lunTarget(2, 1, 0, 0);
        // 600 + 1448 blocks in 32 KB records: the first leaves 12 KB behind.
        l.seg(blockToStream(true, 0, 1, 600, 0, 32768, 0x01)).seg(blockToStream(true, 0, 1, 1448, 600, 32768));
        int status = -1;
        taskPrioritySet(taskIdSelf(), 200);  // the clock steps below the copy
        ktest::stepped([&] { status = run(l.bytes()); }, 2000);
        taskPrioritySet(taskIdSelf(), 10);
        ASSERT_EQ(status, 0) << k.divisor << " " << sense();
        ASSERT_EQ(t.records.size(), 32u) << k.divisor;
        for (size_t r = 0; r < t.records.size(); r++)
            ASSERT_TRUE(std::equal(t.records[r].begin(), t.records[r].end(), a.disk.begin() + r * 32768)) << r;
        units.resize(1);  // unit 0 carries the host's nexus
    }
    kxrFastEnable = 1;
    kxrBufDivisor = 8;
}

// Each E0h descriptor looks its LUN's nexus up once at most, and a LUN
// without a device not at all (the look-up of a missing device logs).
TEST_F(Copy, TargetNexusLookedUpOncePerDescriptor) {
    Unit& a = disk(1);
    Unit& b = disk(2);
    for (bool t10 : {true, false}) {
        List l(t10);
        l.id = t10 ? 1 : 2;
        l.lunTarget(1, 0, 0, 512).lunTarget(77, 0, 0, 512).lunTarget(2, 0, 0, 512);
        l.seg(blockToBlock(t10, 0, 2, 4, 0, 8));
        itlLookups = 0;
        ASSERT_EQ(run(l.bytes()), 0) << t10 << " " << sense();
        EXPECT_EQ(itlLookups, 2) << t10;
        EXPECT_EQ(blocksOf(a, 0, 4), blocksOf(b, 8, 4));
    }
}

// A fixed-block unit whose size passes 32 bits (65537 blocks of 64 KB) is
// refused as too large, in every engine that writes or reads units, never
// taken for the 64 KB its low bits give.
TEST_F(Copy, UnitSizePastThirtyTwoBitsRefused) {
    Unit& a = disk(1);
    Unit& t = tape(2);
    (void)a;
    List out(true);
    out.lunTarget(1, 0, 0, 512).lunTarget(2, 1, 0x01, 0x10000).seg(blockToStream(true, 0, 1, 128, 0, 0x10001));
    ASSERT_EQ(run(out.bytes()), 2);
    EXPECT_EQ(sense(), "a 26/02");
    List in(true);
    in.id = 2;
    in.lunTarget(2, 1, 0x01, 0x10000).lunTarget(1, 0, 0, 512).seg(streamToBlock(true, 0, 1, 128, 0, 0x10001));
    ASSERT_EQ(run(in.bytes()), 2);
    EXPECT_EQ(sense(), "a 26/02");
    EXPECT_TRUE(t.records.empty());
    for (const auto& c : t.cdbs) EXPECT_NE(c[0], 0x0A);
}

namespace {
UINT32 nodeHi, nodeLo, portHi, portLo;  // what the fabric's name server knows
}  // namespace

extern "C" int __wrap_fcNodeNameToPortName(UINT32 hi, UINT32 lo, UINT32* ph, UINT32* pl) {
    if (hi != nodeHi || lo != nodeLo) return -1;
    *ph = portHi;
    *pl = portLo;
    return 0;
}

// A target named every way a descriptor can: the router's own per-LUN
// name, a device's port name, a node name the fabric turns into its port
// name, and an E3h bus address; each copy lands on the disk it names.
TEST_F(Copy, TargetsNamedByNameAndAddress) {
    fc_wwn_hi = 0x10000060;
    fc_wwn_lo = 0x45170001;
    Unit& src = disk(2, 64);
    Unit& dst = disk(3, 64);
    // A Fibre Channel disk (its port name, LUN 4 behind it) at router LUN 4.
    Unit& named = *units.emplace_back(std::make_unique<Unit>(false, 4, 64, 512, false));
    ASSERT_EQ(mapAddDevice(4, &named.dev.tdev, 0xFF, 0xFF, 0xFF, 0x21000020, 0x37AB0001, 9, 0, 4, MAP_TYPE_FCAL, 0,
                           nullptr, nullptr),
              0);
    nodeHi = 0x20000020, nodeLo = 0x37AB0001, portHi = 0x21000020, portLo = 0x37AB0001;
    struct Case {
        UINT32 hi, lo;  // the E0h name (0: an E3h descriptor of LUN 3)
        int lunField;
        Unit* to;
    } cases[] = {
        {0x20000000u | (3u << 20) | (fc_wwn_hi & 0xFFFF), fc_wwn_lo, 0, &dst},  // the router's name for LUN 3
        {fc_wwn_hi, fc_wwn_lo, 3, &dst},                                        // the router, LUN field
        {0x21000020, 0x37AB0001, 4, &named},  // the device's port name, its LUN 4 there
        {0x20000020, 0x37AB0001, 4, &named},  // its node name
        {0, 0, -1, &dst},                                                       // E3h: bus 9, id 0, LUN 3
    };
    UINT8 id = 1;
    for (const Case& k : cases) {
        List l(true);
        l.id = id++;
        l.lunTarget(2, 0, 0, 512);
        std::vector<UINT8> d(32, 0);
        if (k.lunField >= 0 || k.hi != 0) {
            d[0] = 0xE0;
            be16(d, 4, (UINT32)(k.lunField < 0 ? 0 : k.lunField));
            be32(d, 12, k.hi);
            be32(d, 16, k.lo);
        } else {
            // The bus address is looked up among devices that carry the
            // router's node name: the fixture's disks carry a zero name.
            fc_wwn_hi = fc_wwn_lo = 0;
            d[0] = 0xE3;
            be16(d, 4, 3);
            d[12] = 9;
            d[13] = 0;
        }
        be32(d, 28, 512);
        l.targets.insert(l.targets.end(), d.begin(), d.end());
        UINT32 lba = 8 * id;
        l.seg(blockToBlock(true, 0, 1, 4, lba, lba));
        ASSERT_EQ(run(l.bytes()), 0) << (int)id << " " << sense();
        EXPECT_EQ(blocksOf(*k.to, lba, 4), blocksOf(src, lba, 4)) << (int)id;
    }
}

// With NRCR set a 0Fh segment keeps nothing: the copy is GOOD, RECEIVE
// DATA is refused, and the tape's records were still read through.
TEST_F(Copy, NoReceiveCopyResultsKeepsNoHeldData) {
    Unit& t = tape(2);
    for (int i = 0; i < 3; i++) t.records.emplace_back(1000, (UINT8)(0x40 + i));
    List l(true);
    l.id = 7;
    l.flags = 0x10;  // NRCR
    l.lunTarget(2, 1, 0, 0).seg(streamToDiscard(true, 0x0F, 0, 3000, 1000));
    ASSERT_EQ(run(l.bytes()), 0) << sense();
    EXPECT_EQ(t.pos, 3u);
    int st = 0;
    EXPECT_TRUE(rcr(1, 7, 4000, &st).empty());
    EXPECT_EQ(st, 2);
    EXPECT_EQ(sense(), "5 24/00");
    EXPECT_EQ(rcr(0, 7, 12)[4] & 0x80, 0);  // nothing held, nothing discarded
}

// A T10 input residue carried across segments: 1000-byte records read in
// 1000-byte units, 2500 bytes to the first tape (CAT) leave 500 read bytes
// that the second segment writes first; the tapes together hold the source.
TEST_F(Copy, CarriedInputResidueIsWrittenByTheNextSegment) {
    Unit& in = tape(2);
    Unit& out = tape(3);
    std::vector<UINT8> all;
    for (int i = 0; i < 4; i++) {
        std::vector<UINT8> r(1000);
        for (size_t k = 0; k < r.size(); k++) r[k] = (UINT8)(i * 37 + k);
        all.insert(all.end(), r.begin(), r.end());
        in.records.push_back(r);
    }
    auto s2s = [](UINT8 flags, UINT32 bytes) {
        // Stream to stream (03h): source 0, destination 1, 1000-byte units.
        std::vector<UINT8> v(24, 0);
        v[0] = 0x03;
        v[1] = flags;
        be16(v, 2, 20);
        be16(v, 6, 1);
        be32(v, 8, 1000);   // source transfer length
        be32(v, 12, 500);   // destination transfer length
        be32(v, 16, bytes);  // bytes to copy
        return v;
    };
    List l(true);
    l.lunTarget(2, 1, 0, 0).lunTarget(3, 1, 0, 0).seg(s2s(0x01, 2500)).seg(s2s(0x00, 1500));
    ASSERT_EQ(run(l.bytes()), 0) << sense();
    std::vector<UINT8> got;
    for (const auto& r : out.records) got.insert(got.end(), r.begin(), r.end());
    EXPECT_EQ(got, all);
    EXPECT_EQ(out.records.size(), 8u);
}

// An E4h descriptor names its disk by a page 83h identifier; one that no
// device has is refused.
TEST_F(Copy, IdentificationDescriptorNamesItsDisk) {
    Unit& src = disk(2, 64);
    Unit& dst = disk(3, 64);
    dst.iden = "BFTEST  LUN3";
    for (const char* ident : {"BFTEST  LUN3", "BFTEST  LUN9"}) {
        List l(true);
        l.id = ident[11] == '3' ? 1 : 2;
        l.lunTarget(2, 0, 0, 512);
        std::vector<UINT8> d(32, 0);
        d[0] = 0xE4;
        d[4] = 0x02;
        d[5] = 0x01;
        d[7] = 12;
        memcpy(&d[8], ident, 12);
        be32(d, 28, 512);
        l.targets.insert(l.targets.end(), d.begin(), d.end());
        l.seg(blockToBlock(true, 0, 1, 4, 0, 20));
        if (l.id == 1) {
            ASSERT_EQ(run(l.bytes()), 0) << sense();
            EXPECT_EQ(blocksOf(dst, 20, 4), blocksOf(src, 0, 4));
        } else {
            ASSERT_EQ(run(l.bytes()), 2);
            EXPECT_EQ(sense(), "5 08/04");
        }
    }
}
