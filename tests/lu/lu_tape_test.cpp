// The sequential-access unit alone: filemarks, ILI with its residue, early
// warning and end of medium, spacing, positions and deferred errors.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "core/byteOrder.h"
#include "hw/scsi/lu_medium.h"
#include "lu_fixture.h"

namespace {

std::vector<UINT8> rw6(UINT8 op, UINT32 len, bool fixed = false, bool sili = false) {
    return {op, (UINT8)((fixed ? 1 : 0) | (sili ? 2 : 0)), (UINT8)(len >> 16), (UINT8)(len >> 8), (UINT8)len, 0};
}
std::vector<UINT8> space(int code, INT32 n) {
    return {0x11, (UINT8)code, (UINT8)(n >> 16), (UINT8)(n >> 8), (UINT8)n, 0};
}
const std::vector<UINT8> REWIND = {0x01, 0, 0, 0, 0, 0};
std::vector<UINT8> marks(UINT32 n, bool set = false) { return {0x10, (UINT8)(set ? 2 : 0), 0, 0, (UINT8)n, 0}; }

class LuTape : public LuTest {
protected:
    void SetUp() override {
        HwLuConfig c = config(HW_LU_TAPE);
        c.blocks = 2048;  // a 1 MiB cartridge
        lu = make(c);
        clearUa();
    }
    void write(UINT32 len, UINT8 fill) {
        std::vector<UINT8> d(len, fill);
        ASSERT_EQ(run(rw6(0x0A, len), len, d.data()).status, HW_LU_GOOD);
    }
    // Fixed blocks of 512 bytes, through the block descriptor.
    void fixed512() {
        std::vector<UINT8> sel = {0, 0, 0x10, 8, 0x42, 0, 0, 0, 0, 0, 2, 0};
        ASSERT_EQ(run({0x15, 0x10, 0, 0, 12, 0}, 12, sel.data()).status, HW_LU_GOOD);
    }
    // A fixed WRITE of n blocks by initiator 7 started and left in its
    // DATA OUT phase, its bytes to be handed over by the test.
    void startFixedWrite(HwLuTask* t, UINT32 tag, UINT32 n) {
        static const HwLuPortOps quiet = {[](HwLuTask*) {}};
        memset(t, 0, sizeof *t);
        t->initiator = 7;
        t->attr = HW_LU_SIMPLE;
        t->tag = tag;
        t->ops = &quiet;
        t->cdbLen = 6;
        std::vector<UINT8> w = rw6(0x0A, n, true);
        memcpy(t->cdb, w.data(), 6);
        hwLuSubmit(tg, t);
        ASSERT_EQ(t->phase, HW_LU_DATA_OUT);
    }
    HwLu* lu = nullptr;
};

TEST_F(LuTape, VariableRecordsFilemarksAndIli) {
    write(100, 1);
    write(300, 2);
    ASSERT_EQ(run(marks(1)).status, HW_LU_GOOD);
    write(50, 3);
    ASSERT_EQ(run(REWIND).status, HW_LU_GOOD);
    struct {
        UINT32 ask;
        bool sili;
        int status, flags;  // sense byte 2 bits
        INT32 info;
        UINT32 got;
        int ascq;
    } steps[] = {
        {100, false, HW_LU_GOOD, 0, 0, 100, 0},
        {200, false, HW_LU_CHECK_CONDITION, 0x20, -100, 200, 0},  // longer record: ILI, negative residue
        {80, false, HW_LU_CHECK_CONDITION, 0x80, 80, 0, 1},       // the filemark
        {60, true, HW_LU_GOOD, 0, 0, 50, 0},                     // shorter, SILI
        {60, false, HW_LU_CHECK_CONDITION, 0, 60, 0, 5},          // end of data: BLANK CHECK
    };
    for (auto& s : steps) {
        LuResult r = run(rw6(0x08, s.ask, false, s.sili), s.ask);
        ASSERT_EQ(r.status, s.status) << s.ask;
        EXPECT_EQ(r.data.size(), s.got);
        if (s.status == HW_LU_GOOD) continue;
        EXPECT_EQ(r.sense[2] & 0xE0, s.flags);
        EXPECT_EQ((INT32)r.info(), s.info);
        EXPECT_TRUE(r.sense[0] & 0x80);  // INFORMATION valid
        EXPECT_EQ(r.ascq(), s.ascq);
    }
    // Underlength without SILI: ILI with a positive residue.
    ASSERT_EQ(run(REWIND).status, HW_LU_GOOD);
    LuResult r = run(rw6(0x08, 150), 150);
    EXPECT_EQ(r.status, HW_LU_CHECK_CONDITION);
    EXPECT_EQ(r.sense[2], 0x20);
    EXPECT_EQ(r.info(), 50u);
    EXPECT_EQ(r.data.size(), 100u);
}

TEST_F(LuTape, FixedBlocksStopAtAFilemarkWithTheResidue) {
    // Fixed mode at 512 bytes through the block descriptor.
    std::vector<UINT8> sel = {0, 0, 0x10, 8, 0x42, 0, 0, 0, 0, 0, 2, 0};
    ASSERT_EQ(run({0x15, 0x10, 0, 0, 12, 0}, 12, sel.data()).status, HW_LU_GOOD);
    std::vector<UINT8> d(3 * 512, 9);
    ASSERT_EQ(run(rw6(0x0A, 3, true), (UINT32)d.size(), d.data()).status, HW_LU_GOOD);
    ASSERT_EQ(run(marks(1)).status, HW_LU_GOOD);
    ASSERT_EQ(run(REWIND).status, HW_LU_GOOD);
    LuResult r = run(rw6(0x08, 5, true), 5 * 512);
    ASSERT_EQ(r.status, HW_LU_CHECK_CONDITION);
    EXPECT_EQ(r.data.size(), 3u * 512);
    EXPECT_EQ(r.sense[2], 0x80);
    EXPECT_EQ(r.info(), 2u);  // blocks not read
    // SILI with FIXED is refused; READ BLOCK LIMITS; the descriptor reads back.
    r = run(rw6(0x08, 1, true, true), 512);
    EXPECT_EQ(r.key(), HW_LU_ILLEGAL_REQUEST);
    EXPECT_EQ(r.fieldByte(), 1);
    r = run({0x05, 0, 0, 0, 0, 0}, 6);
    EXPECT_EQ(r.data, (std::vector<UINT8>{0, 0xFF, 0xFF, 0xFF, 0, 1}));
    r = run({0x1A, 0, 0, 0, 12, 0}, 12);
    EXPECT_EQ(r.data[3], 8);
    EXPECT_EQ(r.data[4], 0x42);
    EXPECT_EQ(r.data[10], 2);
    EXPECT_EQ(r.data[2] & 0x70, 0x10);  // buffered mode 1
}

TEST_F(LuTape, SpaceInEveryCode) {
    // B B F B F F S B   (S a setmark)
    write(10, 1);
    write(10, 2);
    run(marks(1));
    write(10, 3);
    run(marks(2));
    run(marks(1, true));
    write(10, 4);
    struct {
        std::vector<UINT8> cdb;
        int status, ascq, flags;
        UINT32 info;
        UINT32 pos;  // READ POSITION's first block after it
    } steps[] = {
        {REWIND, HW_LU_GOOD, 0, 0, 0, 0},
        {space(0, 3), HW_LU_CHECK_CONDITION, 1, 0x80, 1, 3},  // stops past the filemark
        {space(0, -1), HW_LU_CHECK_CONDITION, 1, 0x80, 1, 2}, // back: before the filemark
        {space(1, 2), HW_LU_GOOD, 0, 0, 0, 5},
        {space(1, -1), HW_LU_GOOD, 0, 0, 0, 4},
        {space(2, 2), HW_LU_GOOD, 0, 0, 0, 6},                // two filemarks in a row
        {space(3, 0), HW_LU_GOOD, 0, 0, 0, 8},                // end of data
        {space(0, 1), HW_LU_CHECK_CONDITION, 5, 0, 1, 8},     // nothing past it
        {space(4, -1), HW_LU_GOOD, 0, 0, 0, 6},               // back over the setmark
        {space(1, -4), HW_LU_CHECK_CONDITION, 4, 0x40, 1, 0}, // beginning of medium
        {space(7, 1), HW_LU_CHECK_CONDITION, 0, 0, 0, 0},     // no such code
    };
    for (auto& s : steps) {
        LuResult r = run(s.cdb);
        ASSERT_EQ(r.status, s.status) << (int)s.cdb[1] << " " << (int)s.cdb[4];
        if (s.status == HW_LU_CHECK_CONDITION && s.cdb[1] != 7) {
            EXPECT_EQ(r.ascq(), s.ascq);
            EXPECT_EQ(r.sense[2] & 0xE0, s.flags);
            EXPECT_EQ(r.info(), s.info);
        }
        if (s.cdb[1] == 7) {
            EXPECT_EQ(r.key(), HW_LU_ILLEGAL_REQUEST);
            continue;
        }
        LuResult p = run({0x34, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 20);
        ASSERT_EQ(p.status, HW_LU_GOOD);
        EXPECT_EQ(p.data[7], s.pos) << (int)s.cdb[1] << " " << (int)s.cdb[4];
        EXPECT_EQ((p.data[0] & 0x80) != 0, s.pos == 0);  // BOP
    }
    // LOCATE to object 4 and read the third record there.
    ASSERT_EQ(run({0x2B, 0, 0, 0, 0, 0, 3, 0, 0, 0}).status, HW_LU_GOOD);
    LuResult r = run(rw6(0x08, 10), 10);
    EXPECT_EQ(r.data[0], 3);
    r = run({0x34, 6, 0, 0, 0, 0, 0, 0, 0, 0}, 32);  // long form: file number
    EXPECT_EQ(r.data[15], 4);
    EXPECT_EQ(r.data[23], 1);
}

TEST_F(LuTape, EarlyWarningThenVolumeOverflow) {
    // 1 MiB cartridge, early warning 64 KiB before its end.
    std::vector<UINT8> d(65536, 7);
    int ew = -1, full = -1;
    for (int i = 0; i < 20 && full < 0; i++) {
        LuResult r = run(rw6(0x0A, 65536), 65536, d.data());
        if (r.status == HW_LU_GOOD) continue;
        if (r.key() == HW_LU_NO_SENSE && (r.sense[2] & 0x40) && r.asc() == 0 && r.ascq() == 2 && ew < 0) ew = i;
        if (r.key() == HW_LU_VOLUME_OVERFLOW) {
            EXPECT_TRUE(r.sense[2] & 0x40);
            EXPECT_EQ(r.info(), 65536u);
            full = i;
        }
    }
    EXPECT_EQ(ew, 14);
    EXPECT_EQ(full, 15);
    LuResult p = run({0x34, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 20);
    EXPECT_TRUE(p.data[0] & 0x40);  // EOP: past early warning
    EXPECT_EQ(p.data[7], 15);       // the record that did not fit is not there
}

TEST_F(LuTape, BufferedWriteErrorIsDeferred) {
    HwLuFault f = {};
    f.kind = HW_LU_FAULT_MEDIUM;
    f.lba = 1;  // the second record
    ASSERT_EQ(hwLuFaultSet(lu, &f), 0);
    write(10, 1);
    write(10, 2);  // GOOD from the buffer
    LuResult r = run({0x00, 0, 0, 0, 0, 0});
    ASSERT_EQ(r.status, HW_LU_CHECK_CONDITION);
    EXPECT_EQ(r.sense[0] & 0x7F, 0x71);
    EXPECT_EQ(r.key(), HW_LU_MEDIUM_ERROR);
    EXPECT_EQ(r.asc(), 0x0C);
    EXPECT_EQ(run({0x00, 0, 0, 0, 0, 0}).status, HW_LU_GOOD);
    // Unbuffered: the same error comes with the write itself.
    std::vector<UINT8> sel = {0, 0, 0x00, 0};
    ASSERT_EQ(run({0x15, 0x10, 0, 0, 4, 0}, 4, sel.data()).status, HW_LU_GOOD);
    r = run({0x00, 0, 0, 0, 0, 0}, 0, nullptr, 8);  // another initiator saw the mode change
    clearUa(8);
    std::vector<UINT8> x(10, 2);
    r = run(rw6(0x0A, 10), 10, x.data());
    EXPECT_EQ(r.status, HW_LU_CHECK_CONDITION);
    EXPECT_EQ(r.sense[0] & 0x7F, 0x70);
}

TEST_F(LuTape, MediumPersistsInItsFile) {
    char dir[] = "/tmp/lutapeXXXXXX";
    ASSERT_TRUE(mkdtemp(dir));
    hwLuDestroyAll();
    state = dir;
    HwLuConfig c = config(HW_LU_TAPE);
    snprintf(c.file, sizeof c.file, "t0.tape");
    make(c);
    clearUa();
    write(1000, 5);
    run(marks(1));
    hwLuDestroyAll();
    make(c);
    clearUa();
    LuResult r = run(rw6(0x08, 1000), 1000);
    EXPECT_EQ(r.status, HW_LU_GOOD);
    EXPECT_EQ(r.data[999], 5);
    r = run(rw6(0x08, 1000), 1000);
    EXPECT_EQ(r.ascq(), 1);  // the filemark
    hwLuDestroyAll();
    std::string f = std::string(dir) + "/t0.tape";
    unlink(f.c_str());
    rmdir(dir);
}

// Records dropped and written again over a file image: what a reader of
// the file finds at any moment (a copy taken before the image is closed, as
// after a power cut) is the records written since, never the old ones
// behind them; closing cuts the file to its records.
TEST(LuTapeMedium, RewrittenRecordsHideTheOldOnesBehindThem) {
    char dir[] = "/tmp/lumediumXXXXXX";
    ASSERT_TRUE(mkdtemp(dir));
    std::string f = std::string(dir) + "/m.tape", copy = f + ".copy";
    LuTapeMedium* m = luMediumOpen(f.c_str(), 1 << 20);
    ASSERT_NE(m, nullptr);
    std::vector<UINT8> big(4000, 0xB1), small(100, 0x5C);
    for (int k = 0; k < 3; k++) ASSERT_EQ(luMediumAppend(m, LU_REC_DATA, big.data(), 4000), 0);
    ASSERT_EQ(luMediumTruncate(m, 1), 0);
    ASSERT_EQ(luMediumAppend(m, LU_REC_DATA, small.data(), 100), 0);
    ASSERT_EQ(luMediumAppend(m, LU_REC_FILEMARK, nullptr, 0), 0);
    auto reopened = [&](size_t want) {
        ASSERT_EQ(system(("cp " + f + " " + copy).c_str()), 0);
        LuTapeMedium* c = luMediumOpen(copy.c_str(), 0);
        ASSERT_NE(c, nullptr);
        ASSERT_EQ(c->recs.size(), want);
        EXPECT_EQ(c->recs[1].len, 100u);
        UINT8 b[100] = {};
        EXPECT_EQ(luMediumRead(c, 1, b, 100), 0);
        EXPECT_EQ(b[99], 0x5C);
        EXPECT_EQ(c->recs[2].type, LU_REC_FILEMARK);
        luMediumFree(c);
    };
    reopened(3);
    // Dropped back to the first record only: the next open sees just that.
    ASSERT_EQ(luMediumTruncate(m, 1), 0);
    ASSERT_EQ(system(("cp " + f + " " + copy).c_str()), 0);
    LuTapeMedium* c = luMediumOpen(copy.c_str(), 0);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->recs.size(), 1u);
    luMediumFree(c);
    ASSERT_EQ(luMediumAppend(m, LU_REC_DATA, small.data(), 100), 0);
    ASSERT_EQ(luMediumAppend(m, LU_REC_FILEMARK, nullptr, 0), 0);
    UINT64 end = m->end;
    luMediumFree(m);
    struct stat st;
    ASSERT_EQ(stat(f.c_str(), &st), 0);
    EXPECT_EQ((UINT64)st.st_size, end);
    unlink(f.c_str());
    unlink(copy.c_str());
    rmdir(dir);
}

// A record written again over a longer old one, for every length of stale
// tail behind it (none, shorter than an end mark, longer): the image holds
// the new record, then as much of the end mark as fits before the old
// bytes' end, then the old bytes; a copy of it opens to just the records.
TEST(LuTapeMedium, ARewrittenRecordEndsWithAsMuchEndMarkAsFits) {
    char dir[] = "/tmp/lumediumXXXXXX";
    ASSERT_TRUE(mkdtemp(dir));
    std::string f = std::string(dir) + "/m.tape", copy = f + ".copy";
    std::vector<UINT8> old(1000, 0xB1), rec(1000, 0x5C);
    for (UINT32 stale : {0u, 1u, 4u, 5u, 6u, 200u}) {
        SCOPED_TRACE(stale);
        unlink(f.c_str());
        LuTapeMedium* m = luMediumOpen(f.c_str(), 1 << 20);
        ASSERT_NE(m, nullptr);
        ASSERT_EQ(luMediumAppend(m, LU_REC_DATA, old.data(), 1000), 0);
        ASSERT_EQ(luMediumAppend(m, LU_REC_DATA, old.data(), 1000), 0);
        UINT64 size = m->end;
        ASSERT_EQ(luMediumTruncate(m, 1), 0);
        UINT32 len = 1000 - stale;
        ASSERT_EQ(luMediumAppend(m, LU_REC_DATA, rec.data(), len), 0);
        std::vector<UINT8> img(size);
        int fd = open(f.c_str(), O_RDONLY);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(pread(fd, img.data(), size, 0), (ssize_t)size);
        struct stat st;
        ASSERT_EQ(fstat(fd, &st), 0);
        close(fd);
        EXPECT_EQ((UINT64)st.st_size, size);
        UINT64 at = 16 + 5 + 1000;
        EXPECT_EQ(img[at], LU_REC_DATA);
        EXPECT_EQ(bfGetBe32(&img[at + 1]), len);
        EXPECT_EQ(std::vector<UINT8>(img.begin() + (long)at + 5, img.begin() + (long)(at + 5 + len)),
                  std::vector<UINT8>(rec.begin(), rec.begin() + len));
        UINT64 end = at + 5 + len;
        for (UINT64 k = end; k < size; k++) EXPECT_EQ(img[k], k < end + 5 ? 0x00 : 0xB1) << k;
        ASSERT_EQ(system(("cp " + f + " " + copy).c_str()), 0);
        LuTapeMedium* c = luMediumOpen(copy.c_str(), 0);
        ASSERT_NE(c, nullptr);
        ASSERT_EQ(c->recs.size(), 2u);
        EXPECT_EQ(c->recs[1].len, len);
        luMediumFree(c);
        luMediumFree(m);
    }
    unlink(f.c_str());
    unlink(copy.c_str());
    rmdir(dir);
}

TEST_F(LuTape, DensitiesAndNotReadyWithoutCartridge) {
    LuResult r = run({0x44, 0, 0, 0, 0, 0, 0, 0x10, 0, 0}, 4096);
    ASSERT_EQ(r.status, HW_LU_GOOD);
    EXPECT_EQ(r.data.size(), 4u + 2 * 52);
    EXPECT_EQ(r.data[4], 0x40);
    EXPECT_EQ(r.data[4 + 52 + 2] & 0x20, 0x20);  // the default density
    ASSERT_EQ(hwLuMediumUnload(lu), 0);
    r = run({0x00, 0, 0, 0, 0, 0});
    EXPECT_EQ(r.key(), HW_LU_NOT_READY);
    EXPECT_EQ(r.asc(), 0x3A);
    ASSERT_EQ(hwLuMediumLoad(lu, ""), 0);
    r = run({0x00, 0, 0, 0, 0, 0});
    EXPECT_EQ(r.key(), HW_LU_UNIT_ATTENTION);
    EXPECT_EQ(r.asc(), 0x28);
}

}  // namespace

// A fixed-mode WRITE keeps the block length it was taken with, though a
// MODE SELECT of another initiator goes to variable mode before its data
// arrive.
TEST_F(LuTape, AFixedWriteKeepsItsBlockLengthAcrossAModeSelect) {
    fixed512();
    HwLuTask t;
    startFixedWrite(&t, 1, 2);
    if (HasFatalFailure()) return;
    clearUa(8);
    std::vector<UINT8> var = {0, 0, 0x10, 8, 0x42, 0, 0, 0, 0, 0, 0, 0};
    ASSERT_EQ(run({0x15, 0x10, 0, 0, 12, 0}, 12, var.data(), 8).status, HW_LU_GOOD);
    std::vector<UINT8> d(1024);
    for (size_t i = 0; i < d.size(); i++) d[i] = (UINT8)(i * 7 + 1);
    EXPECT_EQ(hwLuDataOut(&t, d.data(), 1024), 1024u);
    EXPECT_EQ(t.status, HW_LU_GOOD);
    hwLuFinish(&t);
    ASSERT_EQ(run(REWIND).status, HW_LU_GOOD);
    LuResult r = run(rw6(0x08, 512), 512);
    ASSERT_EQ(r.status, HW_LU_GOOD);
    EXPECT_TRUE(std::equal(r.data.begin(), r.data.end(), d.begin()));
    r = run(rw6(0x08, 512), 512);
    ASSERT_EQ(r.status, HW_LU_GOOD);
    EXPECT_TRUE(std::equal(r.data.begin(), r.data.end(), d.begin() + 512));
}

// A WRITE's bytes may come whole or in pieces of any size (a port moves
// them as its transfers go): the records are the same, and are on the
// medium when the last piece is taken, whatever the sender does with its
// buffer afterwards.
TEST_F(LuTape, AWriteTakenWholeOrInPiecesWritesTheSameRecords) {
    fixed512();
    std::vector<UINT8> d(3 * 512);
    for (size_t i = 0; i < d.size(); i++) d[i] = (UINT8)(i * 13 + 5);
    const std::vector<std::vector<UINT32>> splits = {{1536}, {700, 1, 835}, {512, 512, 512}};
    UINT32 tag = 1;
    for (const auto& pieces : splits) {
        HwLuTask t;
        startFixedWrite(&t, tag++, 3);
        if (HasFatalFailure()) return;
        std::vector<UINT8> src = d;
        UINT32 at = 0;
        for (UINT32 n : pieces) {
            EXPECT_EQ(hwLuDataOut(&t, src.data() + at, n), n);
            at += n;
        }
        EXPECT_EQ(t.status, HW_LU_GOOD);
        std::fill(src.begin(), src.end(), 0xEE);
        hwLuFinish(&t);
    }
    ASSERT_EQ(run(REWIND).status, HW_LU_GOOD);
    for (size_t k = 0; k < splits.size(); k++) {
        LuResult r = run(rw6(0x08, 3, true), 3 * 512);
        ASSERT_EQ(r.status, HW_LU_GOOD) << k;
        EXPECT_EQ(r.data, d) << k;
    }
    EXPECT_EQ(run(rw6(0x08, 1, true), 512).key(), HW_LU_BLANK_CHECK);
}

// CHANGE DEFINITION's vendor parameters are taken and dropped: they never
// reach the medium as records, whatever bit 0 of byte 1 says.
TEST_F(LuTape, ChangeDefinitionParametersAreNotWrittenToTheTape) {
    std::vector<UINT8> sel = {0, 0, 0x10, 8, 0x42, 0, 0, 0, 0, 0, 2, 0};
    ASSERT_EQ(run({0x15, 0x10, 0, 0, 12, 0}, 12, sel.data()).status, HW_LU_GOOD);
    std::vector<UINT8> vendor = {1, 2, 3, 4};
    ASSERT_EQ(run({0x40, 0x01, 0, 0, 0, 0, 0, 0, 4, 0}, 4, vendor.data()).status, HW_LU_GOOD);
    ASSERT_EQ(run(REWIND).status, HW_LU_GOOD);
    LuResult r = run(rw6(0x08, 1, true), 512);
    ASSERT_EQ(r.status, HW_LU_CHECK_CONDITION);
    EXPECT_EQ(r.key(), 0x08);  // BLANK CHECK: nothing was written
}
