// The flash command layer over the StrataFlash model: the write guards, the
// read-modify-write of byte ranges, the boot block, programming from files,
// the boot ROM and test writers, and the chip's own rules.
#include <algorithm>
#include <functional>
#include <set>
#include <string_view>

#include "board/pstFlash.h"
#include "board/sysvpd.h"
#include "core/byteOrder.h"
#include "hw/powercut.h"
#include "pf/hostfs.h"
#include "pf/sem.h"
#include "pf/task.h"
#include "storefix.h"

using namespace storefix;

namespace {

// Drives the flash commands against an in-memory chip model and judges them from outside: by
// return value, captured console text, raw array bytes, block locks and the model's write
// counters. A test first seeds the array directly or writes an image file, then calls a command
// with a guard word, and finally compares the chip with a snapshot taken beforehand. Seeding goes
// around the command layer, while the commands have to pass the guard, the bank's write protection
// and the block locks. Protection, locks and array contents carry over from one step of a test to
// the next, so the order of steps within a test matters.
class Flash : public StoreTest {
   protected:
    // The fixture's directory is mounted as /host, so a file that hostFile writes as "img" is
    // opened by the flash commands as "/host/img".
    void SetUp() override {
        StoreTest::SetUp();
        asTask();
        ASSERT_EQ(OK, hostFsDevCreate("/host", dir_.c_str()));
        pfFlashInit();
    }
    UINT8* array() { return hwFlashArray(); }
    // Returns a copy, so a snapshot taken before an operation stays valid while the array changes
    // underneath. Nothing checks the range; off + n must stay within the array.
    std::string bytes(UINT32 off, UINT32 n) { return std::string((const char*)array() + off, n); }
    // Copies straight into the model's memory, with no erase or program command. It can therefore
    // turn 0 bits back into 1 and write to a locked block, which the commands under test cannot.
    void fill(UINT32 off, const std::string& data) { memcpy(array() + off, data.data(), data.size()); }
    // The stream is a temporary that closes at the end of the statement, so the data is on disk
    // before a command opens the file.
    void hostFile(const std::string& name, const std::string& data) {
        std::ofstream(dir_ + "/" + name, std::ios::binary) << data;
    }
    // A hash of the entire array stands in for a full copy when a test needs to know only that
    // nothing changed. It covers the data bytes alone; locks and protection need checks of their
    // own.
    size_t sum() { return std::hash<std::string_view>()(std::string_view((const char*)array(), HW_FLASH_SIZE)); }
    // The lock command needs a writable bank, and pfReadArray returns the chip to array reads
    // afterwards. The bank ends up write protected whatever its state was on entry, so a test that
    // wants it writable must enable it after this call.
    void lockBootBlock() {
        pfWriteEnable();
        pfBlockLock(FLASH_BOOT_BLOCK);
        pfReadArray();
        pfWriteProtect();
    }
};

// A branch word (primary opcode 18).
std::string withVectors(std::string block) {
    // The vectors occupy the last two words: in a block of 131072 bytes the warm one goes to
    // 0x1FFF8 and the cold one to 0x1FFFC. The block must hold at least 8 bytes, or the index
    // wraps around. It is passed by value, so the caller's string keeps its old tail.
    bfPutBe32(&block[block.size() - 8], FLASH_WARM_VECTOR_WORD);
    bfPutBe32(&block[block.size() - 4], FLASH_COLD_VECTOR_WORD);
    return block;
}

// Each operation is called with each guard it does not accept, and the chip's counters are
// compared around every single call, so a failure names the operation and the guard. The checksum
// and the locks are compared once, after all the calls.
TEST_F(Flash, EveryGuardedOperationWithAWrongGuardChangesNothing) {
    // A flash with contents everywhere, a VPD record and a locked boot block.
    for (UINT32 off = 0; off < HW_FLASH_SIZE; off += HW_FLASH_BLOCK) fill(off, pattern(4096, off >> 17));
    char rec[VPD_REC_SIZE];
    sysVpdDefaultSettings(rec, "S1", "U1", "A1", "B1");
    // This is a genuine write with the right guard, so it has to come before the checksum and the
    // counters are sampled.
    ASSERT_EQ(OK, sysVpdSet(rec, flashProgramGuard));
    lockBootBlock();
    hostFile("img", pattern(1000, 7));
    hostFile("post", pattern(FLASH_BLOCK_SIZE, 8));
    // Static storage lets the lambdas below use buf without capturing it. rec is an automatic
    // array, so the sysVpdSet entry captures it by reference.
    static char buf[FLASH_BLOCK_SIZE];
    memcpy(buf, pattern(sizeof buf, 9).data(), sizeof buf);

    const UINT32 E = flashEraseGuard, P = flashProgramGuard, B = flashBootBlockGuard, M = flashModifyGuard,
                 O = flashOperatorGuard, F = flashFormatGuard;
    struct Op {
        const char* name;
        // Guards listed here are skipped by the loop, never tried. A new operation must list every
        // guard it accepts, or the loop will run it for real and change the flash.
        std::vector<UINT32> accepted;
        std::function<int(UINT32)> call;
    };
    // strataFlashPost gets the file that is a whole block long, because a bad image length would
    // also make it fail and could hide a missing guard check.
    const std::vector<Op> ops = {
        {"strataFlashEraseBlock", {E}, [](UINT32 g) { return strataFlashEraseBlock(0x20000, g); }},
        {"strataFlashEraseRange", {E}, [](UINT32 g) { return strataFlashEraseRange(0, 0x40000, g); }},
        {"strataFlashPgmBlock", {P, B}, [](UINT32 g) { return strataFlashPgmBlock(0x40000, buf, g); }},
        {"strataFlashModify", {B, M}, [](UINT32 g) { return strataFlashModify(0x60010, buf, 10, nullptr, g); }},
        {"strataFlashPrg", {P}, [](UINT32 g) { return strataFlashPrg(0x80000, buf, 64, g); }},
        {"strataFlashPgmFile", {B, M}, [](UINT32 g) { return strataFlashPgmFile("/host/img", 0x100000, g); }},
        {"strataFlashVpdErase", {E}, [](UINT32 g) { return strataFlashVpdErase(g); }},
        {"strataFlashVpdWrite", {P}, [](UINT32 g) { return strataFlashVpdWrite(60000, buf, 32, g); }},
        {"strataFlashBootrom", {O}, [](UINT32 g) { return strataFlashBootrom("/host/img", g); }},
        {"strataFlashPost", {B}, [](UINT32 g) { return strataFlashPost("/host/post", g); }},
        {"testBoot", {O}, [](UINT32 g) { return testBoot("/host/img", g); }},
        {"testPost", {O}, [](UINT32 g) { return testPost("/host/img", g); }},
        {"testProg", {O}, [](UINT32 g) { return testProg("/host/img", 0x200000, g); }},
        {"prepTffs", {F}, [](UINT32 g) { return prepTffs(g); }},
        {"sysVpdSet", {P}, [&rec](UINT32 g) { return sysVpdSet(rec, g); }},
        {"sysVpdRawSet", {P}, [](UINT32 g) { return sysVpdRawSet(buf, 32, 60000, g); }},
        {"sysVpdProgramDefaults", {P}, [](UINT32 g) { return sysVpdProgramDefaults(g, "S", "U", "A", "B"); }},
        {"sysVpdUidSet", {P}, [](UINT32 g) { return sysVpdUidSet("new uid", g); }},
        {"ridtag", {P}, [](UINT32 g) { return ridtag("tag", g); }},
        {"ridTag", {P}, [](UINT32 g) { return ridTag("tag", g); }},
        {"sysVpdSetFwMode", {P}, [](UINT32 g) { return sysVpdSetFwMode("id", "vend", "1.0", g); }},
        {"sysVpdHcoSet", {P}, [](UINT32 g) { return sysVpdHcoSet("A1", "B1", g); }},
        {"sysVpdMorvSet", {P}, [](UINT32 g) { return sysVpdMorvSet(g); }},
        {"sysVpdKXRSet", {P}, [](UINT32 g) { return sysVpdKXRSet(g); }},
        {"sysVpdVarnelithSet", {P}, [](UINT32 g) { return sysVpdVarnelithSet(g); }},
        {"sysVpdKORSet", {P}, [](UINT32 g) { return sysVpdKORSet(g); }},
        {"sysVpdKORKXRQ75Set", {P}, [](UINT32 g) { return sysVpdKORKXRQ75Set(g); }},
        {"sysVpdKORZRNQ70Set", {P}, [](UINT32 g) { return sysVpdKORZRNQ70Set(g); }},
        {"sysVpdOVRAKXRQ75Set", {P}, [](UINT32 g) { return sysVpdOVRAKXRQ75Set(g); }},
        {"sysVpdOVRAZRNQ70Set", {P}, [](UINT32 g) { return sysVpdOVRAZRNQ70Set(g); }},
        {"sysVpdMORVKXRQ75Set", {P}, [](UINT32 g) { return sysVpdMORVKXRQ75Set(g); }},
        {"sysVpdMORVZRNQ70Set", {P}, [](UINT32 g) { return sysVpdMORVZRNQ70Set(g); }},
    };
    // Besides the six real guards, the list has zero, all ones, and the erase guard with its
    // lowest bit flipped, which catches a comparison that ignores part of the word. An operation
    // with one accepted guard is thus called with the other eight.
    const std::vector<UINT32> guards = {E, P, B, M, O, F, 0, 0xFFFFFFFF, E ^ 1};
    // If two guards shared a value, the loop would skip the wrong one as accepted and the test
    // would pass without trying it.
    ASSERT_EQ(6u, std::set<UINT32>({E, P, B, M, O, F}).size()) << "six distinct guards";
    size_t before = sum();
    std::vector<int> locks;
    for (int b = 0; b < HW_FLASH_BLOCKS; b++) locks.push_back(hwFlashBlockLocked(b));
    for (const Op& op : ops) {
        for (UINT32 g : guards) {
            if (std::find(op.accepted.begin(), op.accepted.end(), g) != op.accepted.end()) continue;
            HwFlashStats s0, s1;
            hwFlashStatsGet(&s0);
            UINT32 writes = hwPowerWrites();
            // Starting from 0 means that a call which never stores its result fails the check
            // below.
            int r = 0;
            output([&] { r = op.call(g); });
            hwFlashStatsGet(&s1);
            EXPECT_NE(0, r) << op.name << " guard " << std::hex << g;
            EXPECT_EQ(writes, hwPowerWrites()) << op.name << ": a write reached the chip";
            // Writes made while the bank is protected are dropped and counted here instead of
            // reaching the chip. Both counters must stand still to show that the guard was checked
            // before any write was issued.
            EXPECT_EQ(s0.droppedWrites, s1.droppedWrites) << op.name << ": a write was attempted";
            EXPECT_TRUE(pfWriteProtected()) << op.name;
        }
    }
    EXPECT_EQ(before, sum());
    for (int b = 0; b < HW_FLASH_BLOCKS; b++) EXPECT_EQ(locks[(size_t)b], hwFlashBlockLocked(b)) << b;
}

TEST_F(Flash, ModifyAcrossABlockBoundaryKeepsEveryOtherByte) {
    std::string old = pattern(3 * FLASH_BLOCK_SIZE, 1);
    fill(FLASH_BLOCK_SIZE, old);
    std::string patch = "0123456789";
    UINT32 at = 3 * FLASH_BLOCK_SIZE - 4;  // 4 bytes in block 2, 6 in block 3
    HwFlashStats s0, s1;
    hwFlashStatsGet(&s0);
    ASSERT_EQ(OK, strataFlashModify(at, patch.data(), (int)patch.size(), nullptr, flashModifyGuard));
    hwFlashStatsGet(&s1);
    std::string want = old;
    // old begins at block 1, not at offset 0, so the flash offset is reduced by one block: 393212
    // - 131072 = 262140 within the string.
    want.replace(at - FLASH_BLOCK_SIZE, patch.size(), patch);
    EXPECT_TRUE(bytes(FLASH_BLOCK_SIZE, 3 * FLASH_BLOCK_SIZE) == want);
    // One erase for each block the patch touches, and no more.
    EXPECT_EQ(2u, s1.erases - s0.erases);
    EXPECT_EQ(0u, s1.overPrograms - s0.overPrograms);
    EXPECT_TRUE(pfWriteProtected());
    // The blocks around are untouched.
    EXPECT_EQ(std::string(FLASH_BLOCK_SIZE, '\xFF'), bytes(0, FLASH_BLOCK_SIZE));
    EXPECT_EQ(std::string(FLASH_BLOCK_SIZE, '\xFF'), bytes(4 * FLASH_BLOCK_SIZE, FLASH_BLOCK_SIZE));
    // Modify takes the caller's scratch block as well; a zero length is refused.
    static char scratch[FLASH_BLOCK_SIZE];
    ASSERT_EQ(OK, strataFlashModify(FLASH_BLOCK_SIZE + 5, "ab", 2, scratch, flashModifyGuard));
    EXPECT_EQ("ab", bytes(FLASH_BLOCK_SIZE + 5, 2));
    EXPECT_EQ(ERROR, strataFlashModify(FLASH_BLOCK_SIZE, "ab", 0, nullptr, flashModifyGuard));
}

TEST_F(Flash, TheBootBlockTakesOnlyAWholeImageWithItsVectors) {
    std::string boot = pattern(FLASH_BLOCK_SIZE, 3);
    fill(FLASH_BOOT_BLOCK, boot);
    lockBootBlock();
    std::string below = bytes(FLASH_BOOT_BLOCK - 16, 16);
    // A range running from below into the boot block is refused.
    std::string out = output([] {
        // 0x7DFFF0 + 32 = 0x7E0010, so 16 bytes lie below the boot block and 16 inside it. The
        // bytes below must survive too: the refusal has to come before the first block is
        // modified.
        EXPECT_EQ(ERROR, strataFlashModify(0x7DFFF0, std::string(32, 'x').data(), 32, nullptr, flashModifyGuard));
    });
    EXPECT_EQ(below, bytes(FLASH_BOOT_BLOCK - 16, 16));
    // A whole block without branch words: the locked block refuses the erase.
    std::string plain = pattern(FLASH_BLOCK_SIZE, 4);
    out = output([&] {
        EXPECT_EQ(ERROR,
                  strataFlashModify(FLASH_BOOT_BLOCK, plain.data(), (int)plain.size(), nullptr, flashModifyGuard));
    });
    EXPECT_NE(std::string::npos, out.find("sfEraseBlock:erase error\n")) << out;
    EXPECT_TRUE(bytes(FLASH_BOOT_BLOCK, FLASH_BLOCK_SIZE) == boot);
    // With its two boot vectors it goes in, and the block stays locked.
    std::string image = withVectors(pattern(FLASH_BLOCK_SIZE, 5));
    out = output([&] {
        EXPECT_EQ(OK, strataFlashModify(FLASH_BOOT_BLOCK, image.data(), (int)image.size(), nullptr, flashModifyGuard));
    });
    EXPECT_NE(std::string::npos, out.find("Unlocking for POST...")) << out;
    EXPECT_NE(std::string::npos, out.find("Locking for POST...")) << out;
    EXPECT_TRUE(bytes(FLASH_BOOT_BLOCK, FLASH_BLOCK_SIZE) == image);
    // 63 is the boot block's number: 0x7E0000 / 0x20000.
    EXPECT_TRUE(hwFlashBlockLocked(63));
    EXPECT_TRUE(pfWriteProtected());
}

TEST_F(Flash, ProgrammingFromFiles) {
    fill(FLASH_BOOT_BLOCK, pattern(FLASH_BLOCK_SIZE, 11));
    std::string before = bytes(FLASH_BOOT_BLOCK, FLASH_BLOCK_SIZE);
    // The cases run in order on the same boot block, and text need only appear somewhere in the
    // output. Being short is not in itself an error: 65536 bytes, exactly half a block, is
    // accepted with a warning, while 131068 bytes is refused.
    struct {
        const char* what;
        size_t size;
        int result;
        const char* text;
    } cases[] = {
        {"POST image 4 bytes short", 131068, ERROR, "Error: Bad POST image length 0001fffc\n"},
        {"half a POST image", 65536, OK, "WARNING: POST image short\n"},
        {"1 MiB", 1048576, ERROR, "ERROR: file truncated\n"},
    };
    for (auto& c : cases) {
        std::string data = pattern(c.size, (unsigned)c.size);
        hostFile("f", data);
        int r = 0;
        std::string out = output([&] { r = strataFlashPost("/host/f", flashBootBlockGuard); });
        EXPECT_EQ(c.result, r) << c.what;
        EXPECT_NE(std::string::npos, out.find(c.text)) << c.what << ": " << out;
        if (c.result == OK) {
            EXPECT_TRUE(bytes(FLASH_BOOT_BLOCK, (UINT32)c.size) == data) << c.what;
            // A short image replaces only the start of the block; bytes 65536 to 131071 must still
            // hold what was there before.
            EXPECT_TRUE(bytes(FLASH_BOOT_BLOCK + (UINT32)c.size, FLASH_BLOCK_SIZE - (UINT32)c.size) ==
                        before.substr(c.size))
                << c.what;
            EXPECT_NE(std::string::npos, out.find("Read 65536 bytes Programming... ")) << out;
            EXPECT_NE(std::string::npos, out.find("Done\n")) << out;
            // The accepted image becomes the new reference. Without this, the 1 MiB case would be
            // compared with contents that the half image has already replaced.
            before = bytes(FLASH_BOOT_BLOCK, FLASH_BLOCK_SIZE);
        } else {
            EXPECT_TRUE(bytes(FLASH_BOOT_BLOCK, FLASH_BLOCK_SIZE) == before) << c.what;
        }
    }
    std::string out = output([] { EXPECT_EQ(ERROR, strataFlashPgmFile("/host/none", 0, flashModifyGuard)); });
    EXPECT_NE(std::string::npos, out.find("File open error: /host/none\n")) << out;
    // An odd length or offset is refused before the mutex is even asked for.
    semTake(flashMutex, WAIT_FOREVER);
    // Each call breaks one rule only: here the offset is odd and the length even, in the next the
    // offset is even and the length odd.
    EXPECT_EQ(ERROR, strataFlashPrg(0x80001, "ab", 2, flashProgramGuard));
    EXPECT_EQ(ERROR, strataFlashPrg(0x80000, "abc", 3, flashProgramGuard));
    semGive(flashMutex);
}

TEST_F(Flash, BootRomImages) {
    // Too large for the room in front of the vital product data: refused
    // before anything changes.
    hostFile("big", pattern(FLASH_BOOTROM_MAX + 1, 1));
    lockBootBlock();
    size_t before = sum();
    std::string out = output([] { EXPECT_EQ(ERROR, strataFlashBootrom("/host/big", flashOperatorGuard)); });
    EXPECT_NE(std::string::npos, out.find("would reach the vital product data")) << out;
    // The absence of any warning shows that the size is checked before the operator is told about
    // overwriting.
    EXPECT_EQ(std::string::npos, out.find("WARNING")) << out;
    EXPECT_EQ(before, sum());
    EXPECT_TRUE(hwFlashBlockLocked(63));

    // One that fits, on a flash without boot vectors: both are written, the
    // boot block is locked again and the bank is as it was.
    std::string image = pattern(FLASH_BOOTROM_MAX, 2);
    hostFile("rom", image);
    out = output([] { EXPECT_EQ(OK, strataFlashBootrom("/host/rom", flashOperatorGuard)); });
    EXPECT_NE(std::string::npos, out.find("This operation will overwrite the cold boot vector\n")) << out;
    EXPECT_NE(std::string::npos, out.find("This operation will overwrite the warm boot vector\n")) << out;
    EXPECT_NE(std::string::npos, out.find("Modifying cold boot vector\n")) << out;
    EXPECT_TRUE(bytes(FLASH_BOOTROM_IMAGE, (UINT32)image.size()) == image);
    EXPECT_EQ(FLASH_COLD_VECTOR_WORD, bfGetBe32(array() + FLASH_COLD_VECTOR));
    EXPECT_EQ(FLASH_WARM_VECTOR_WORD, bfGetBe32(array() + FLASH_WARM_VECTOR));
    // The vital product data block is still erased, so even an image of the maximum size does not
    // spill into it.
    EXPECT_EQ(std::string(FLASH_BLOCK_SIZE, '\xFF'), bytes(FLASH_VPD_OFFSET, FLASH_BLOCK_SIZE));
    EXPECT_TRUE(hwFlashBlockLocked(63));
    EXPECT_TRUE(pfWriteProtected());

    // Vectors in place: no warning about them; a bank left writable stays so.
    pfWriteEnable();
    out = output([] { EXPECT_EQ(OK, strataFlashBootrom("/host/rom", flashOperatorGuard)); });
    // This substring occurs in all three vector messages of the first run, so one search rules
    // them all out.
    EXPECT_EQ(std::string::npos, out.find("boot vector")) << out;
    EXPECT_FALSE(pfWriteProtected());
    EXPECT_TRUE(hwFlashBlockLocked(63));
}

TEST_F(Flash, TestWritersWaitForTheFlashMutex) {
    hostFile("img", pattern(1000, 3));
    // Created empty, so the holder blocks on it while owning flashMutex until this test gives it.
    SEM_ID held = semBCreate(SEM_Q_FIFO, SEM_EMPTY);
    ktest::spawn("tHolder", 50, [held] {
        semTake(flashMutex, WAIT_FOREVER);
        semTake(held, WAIT_FOREVER);
        semGive(flashMutex);
    });
    UINT32 writes = hwPowerWrites();
    size_t before = sum();
    // Nothing gives held during this call, so the mutex cannot come free and testBoot has to give
    // up by itself, without having written anything.
    std::string out = output([] { EXPECT_EQ(ERROR, testBoot("/host/img", flashOperatorGuard)); });
    EXPECT_NE(std::string::npos, out.find("\ntestBoot: Mutex timeout\n")) << out;
    EXPECT_EQ(writes, hwPowerWrites());
    EXPECT_EQ(before, sum());
    EXPECT_TRUE(pfWriteProtected());
    semGive(held);
    // Lets the holder run and release flashMutex before the second attempt, which must then
    // succeed.
    ktest::settle();
    out = output([] { EXPECT_EQ(OK, testBoot("/host/img", flashOperatorGuard)); });
    EXPECT_TRUE(bytes(FLASH_TEST_BOOTROM, 1000) == pattern(1000, 3));
    EXPECT_TRUE(pfWriteProtected());
}

TEST_F(Flash, TheChipOnlyClearsBitsAndOnlyWhileWritable) {
    HwFlashStats s0, s1;
    hwFlashStatsGet(&s0);
    pfWriteProtect();
    pfPgmWord(0x1000, 0x1234);
    EXPECT_EQ(0xFFFF, bfGetBe16(array() + 0x1000));
    hwFlashStatsGet(&s1);
    // The single pfPgmWord call counts as two dropped writes, and the word still reads as erased.
    EXPECT_EQ(2u, s1.droppedWrites - s0.droppedWrites);

    // The buffers are even, as strataFlashPrg wants them (a literal need not be).
    alignas(2) static const char first[] = "\x12\x34";
    alignas(2) static const char second[] = "\xFF\x30";
    ASSERT_EQ(OK, strataFlashPrg(0x1000, first, 2, flashProgramGuard));
    EXPECT_EQ(0x1234, bfGetBe16(array() + 0x1000));
    // Programming does not erase first, so the result is the AND of old and new: 0x1234 & 0xFF30 =
    // 0x1230. Setting a bit back to 1 takes a block erase.
    ASSERT_EQ(OK, strataFlashPrg(0x1000, second, 2, flashProgramGuard));
    EXPECT_EQ(0x1230, bfGetBe16(array() + 0x1000));  // bits only go from 1 to 0
    // A bad command sequence and a locked block show in the status.
    pfWriteEnable();
    // 0x20 starts a block erase and must be followed by its confirm command; 0xFF is not that, so
    // the chip reports a sequence error by setting status bits 5 and 4 together, 0x30. The mask
    // leaves out bit 7, the ready flag.
    pfWrite(0, 0x20);
    pfWrite(0, 0xFF);
    EXPECT_EQ(0x30, pfReadStatus() & 0x7F);
    pfClearStatus();
    // Error bits stay set until they are cleared explicitly; afterwards ready alone remains.
    EXPECT_EQ(0x80, pfReadStatus());
    pfReadArray();
    pfWriteProtect();
    lockBootBlock();
    std::string out = output([] { EXPECT_EQ(ERROR, strataFlashEraseBlock(FLASH_BOOT_BLOCK, flashEraseGuard)); });
    EXPECT_NE(std::string::npos, out.find("strataFlashEraseBlock:erase error\n")) << out;
    // 64 blocks of 0x20000 bytes make 0x800000. The shift drops the low 8 bits, so the comparison
    // does not depend on them.
    EXPECT_EQ(0x8000u, strataFlashMax() >> 8);
}

}  // namespace
