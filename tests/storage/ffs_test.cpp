// /ffs on the flash translation layer: prepared, formatted, mounted and
// shown; the socket glue; every flash operation under the flash mutex; and
// what a power cut in the middle of a write leaves.
#include <algorithm>

#include "board/filesys.h"
#include "board/nvram.h"
#include "board/pstFlash.h"
#include "board/sysTffs.h"
#include "hw/powercut.h"
#include "pf/sem.h"
#include "pf/stdio.h"
#include "pf/task.h"
#include "pf/tffs.h"
#include "storefix.h"

using namespace storefix;

namespace {

class Ffs : public StoreTest {
   protected:
    std::string flashFile() const { return dir_ + "/" HW_FLASH_STATE_FILE; }
    void restoreFlash(const std::string& bytes) {
        int fd = ::open(flashFile().c_str(), O_WRONLY);
        ASSERT_EQ((ssize_t)bytes.size(), pwrite(fd, bytes.data(), bytes.size(), 0));
        ::close(fd);
    }
    // The volume as the translation layer presents it, for the host's tools.
    bool volumeImage(const std::string& path) {
        BLK_DEV* b = tffsDevCreate(0, 0);
        if (!b) return false;
        std::string img(b->bd_nBlocks * 512, 0);
        if (b->bd_blkRd(b, 0, (int)b->bd_nBlocks, &img[0]) != OK) return false;
        std::ofstream(path, std::ios::binary) << img;
        return true;
    }
};

TEST_F(Ffs, PreparedMountedAndShown) {
    asTask();
    int r = 0;
    std::string out = output([&] { r = prepTffs(flashFormatGuard); });
    ASSERT_EQ(OK, r) << out;
    for (const char* t :
         {"\nErasing TFFS flash sectors... ", "Formatting TFFS...", "Mounting /ffs... ", "\nNvfs make... ", "DONE\n"})
        EXPECT_NE(std::string::npos, out.find(t)) << t << " in " << out;
    EXPECT_EQ(1, nvfsInitFlag);
    std::string script = "CNFinit\ncsSrvcInit\n";
    ASSERT_TRUE(put("/ffs/bnx.rc", script));
    ASSERT_EQ(0, pf_mkdir("/ffs/saved", 0777));
    std::string big = pattern(300000, 1);
    ASSERT_TRUE(put("/ffs/saved/config1.tar", big));
    EXPECT_EQ(script, get("/ffs/bnx.rc"));
    EXPECT_TRUE(get("/ffs/saved/config1.tar") == big);
    // The drive keeps to the /ffs region of the flash.
    const UINT8* a = hwFlashArray();
    bool untouched = true;
    for (UINT32 k = FLASH_FFS_SIZE; k < HW_FLASH_SIZE; k++) untouched = untouched && a[k] == 0xFF;
    EXPECT_TRUE(untouched);
    EXPECT_TRUE(pfWriteProtected());
    out = output([] { tffsShowAll(); });
    EXPECT_EQ("TFFS Version 2.0\n0: socket=RFA: type=0x8917, unitSize=0x20000, mediaSize=0x600000\n", out);
    // The host's tools read the volume the layer presents.
    std::string img = dir_ + "/ffs.img";
    ASSERT_TRUE(volumeImage(img));
    int rc;
    EXPECT_EQ(script, run("mtype -i '" + img + "' ::/bnx.rc", &rc));
    out = run("fsck.fat -n '" + img + "'", &rc);
    EXPECT_EQ(0, rc) << out;
}

TEST_F(Ffs, TheSocketGlue) {
    asTask();
    std::string out = output([] { tffsShow(1); });
    EXPECT_EQ("1: ---- no socket interface installed ----\n", out);
    ASSERT_EQ(OK, tffsDrv());
    EXPECT_EQ(1, noOfDrives);
    EXPECT_STREQ("RFA", tffsSocket[0]);
    FLSocket* s = flSocketOf(0);
    EXPECT_EQ(0xFF800u, s->window.baseAddress);
    rfaSocketInit(s);
    EXPECT_EQ(2048u, s->window.size);
    rfaVccOff(s);
    EXPECT_EQ(1, rfaWriteProtected(s));
    rfaVccOn(s);
    EXPECT_EQ(0, rfaWriteProtected(s));
    rfaVccOff(s);
    EXPECT_EQ(1, rfaCardDetected(s));
    EXPECT_EQ(0, rfaGetAndClearCardChangeIndicator(s));
    EXPECT_EQ(flOK, rfaVppOn(s));
    // A fresh flash holds no translation layer yet; looking leaves the
    // flash protected.
    EXPECT_EQ(nullptr, tffsDevCreate(0, 0));
    EXPECT_TRUE(pfWriteProtected());
    for (int k = 1; k < DRIVES; k++) EXPECT_EQ(flOK, rfaRegister());
    EXPECT_EQ(flTooManyComponents, rfaRegister());
    EXPECT_EQ(DRIVES, noOfDrives);
    out = output([] { tffsShow(7); });
    EXPECT_EQ("7: ---- no socket interface installed ----\n", out);

    struct {
        long chip;
        int interleave;
        long window, fits;
    } fit[] = {{0x800000, 1, 0x800000, 0x800000},
               {0x800000, 2, 0x800000, 0x400000},
               {0x300000, 1, 0x200000, 0x200000},
               {0x300000, 1, 0x280000, 0x200000},
               {100, 4, 3, 0}};
    for (auto& f : fit) EXPECT_EQ(f.fits, flFitInSocketWindow(f.chip, f.interleave, f.window)) << f.window;
    flDelayLoop(1);
}

TEST_F(Ffs, EveryFlashOperationOfTheLayerTakesTheFlashMutex) {
    asTask();
    output([] { ASSERT_EQ(OK, prepTffs(flashFormatGuard)); });
    SEM_ID release = semBCreate(SEM_Q_FIFO, SEM_EMPTY);
    ktest::spawn("tHolder", 50, [release] {
        semTake(flashMutex, WAIT_FOREVER);
        semTake(release, WAIT_FOREVER);
        semGive(flashMutex);
    });
    ktest::settle();
    volatile bool done = false;
    UINT32 writes = hwPowerWrites();
    ktest::spawn("tWriter", 60, [&done] {
        put("/ffs/file", "contents");
        done = true;
    });
    for (int k = 0; k < 20 && !done; k++) taskDelay(10);
    EXPECT_FALSE(done);
    EXPECT_EQ(writes, hwPowerWrites()) << "the layer wrote while another held the flash";
    semGive(release);
    for (int k = 0; k < 200 && !done; k++) taskDelay(10);
    EXPECT_TRUE(done);
    EXPECT_EQ("contents", get("/ffs/file"));
}

// The block writes the file system makes to the translation layer under
// /ffs, each with the chip writes it became; the power goes after a chosen
// one, or a chosen number of chip writes into one.
struct BlockCut {
    FUNCPTR real = nullptr;
    long calls = 0;
    long after = -1, inside = -1;
    UINT32 into = 0;
    std::vector<std::pair<UINT32, UINT32>> chip;  // chip writes before and after each
    int phase = 0;                                // how far the workload has come
    std::string phaseFile;
};
BlockCut cut;

void powerGone() {
    std::ofstream(cut.phaseFile) << cut.phase;
    _exit(HW_POWER_CUT_STATUS);
}

int countedBlkWrt(BLK_DEV* b, int start, int n, char* buf) {
    long k = cut.calls++;
    if (k == cut.inside) hwPowerCutAfter(cut.into, powerGone);
    UINT32 w0 = hwPowerWrites();
    int st = cut.real(b, start, n, buf);
    cut.chip.emplace_back(w0, hwPowerWrites());
    if (k == cut.after) powerGone();
    return st;
}

// One case per block write of the workload (the cuts after it and inside
// it), so that each case stays well inside its time, also under an emulator.
class FfsCut : public Ffs, public ::testing::WithParamInterface<int> {};

TEST_P(FfsCut, APowerCutAfterEveryBlockWriteLeavesAVolumeThatMounts) {
    const long shard = GetParam();
    const std::string keep = pattern(3000, 5);
    ASSERT_EQ(0, inChild([&] {
                  asTask();
                  if (output([] { prepTffs(flashFormatGuard); }).find("DONE") == std::string::npos) return 1;
                  return put("/ffs/keep", keep) ? 0 : 2;
              }));
    const std::string base = slurp(flashFile());
    const std::string payload = pattern(20000, 6);
    auto mount = [] {
        sysDosFsInit();
        tffsDrv();
        return ffsMount();
    };
    cut.phaseFile = dir_ + "/phase";
    // The workload: a new file written and closed (phase 1), then the kept
    // one renamed (phase 2).
    auto write = [&] {
        asTask();
        if (mount() != OK) return 1;
        BLK_DEV* b = tffsDevCreate(0, 0);
        cut.real = b->bd_blkWrt;
        b->bd_blkWrt = PF_FUNC(countedBlkWrt);
        if (!put("/ffs/new.bin", payload)) return 2;
        cut.phase = 1;
        if (pf_rename("/ffs/keep", "/ffs/kept") != 0) return 3;
        cut.phase = 2;
        std::ofstream out(dir_ + "/count");
        for (auto& c : cut.chip) out << c.first << ' ' << c.second << '\n';
        return 0;
    };
    ASSERT_EQ(0, inChild(write));
    std::vector<std::pair<UINT32, UINT32>> chip;
    {
        std::ifstream in(dir_ + "/count");
        UINT32 a, z;
        while (in >> a >> z) chip.emplace_back(a, z);
    }
    ASSERT_GE(chip.size(), 3u);
    ASSERT_GT(chip.back().second - chip.front().first, 100000u);
    if (shard >= (long)chip.size())
        GTEST_SKIP() << "the workload makes " << chip.size() << " block writes";
    std::string clean;
    ASSERT_EQ(0, inChild([&] {
                  asTask();
                  return mount() == OK && volumeImage(dir_ + "/base.img") ? 0 : 1;
              }));
    ASSERT_EQ(0, fsck(dir_ + "/base.img", &clean)) << clean;
    // A cut after every block write, and inside each one: each rewrites a
    // unit of the layer (a spare unit erased, its header, its sectors, then
    // the word that commits it) in tens of thousands of flash writes, so the
    // cuts inside lie close together at both ends and at 48 points between.
    struct Cut {
        long after, inside;
        UINT32 into;
    };
    std::vector<Cut> cuts;
    for (long k = 0; k < (long)chip.size(); k++) {
        cuts.push_back({k, -1, 0});
        const UINT32 n = chip[k].second - chip[k].first;
        std::vector<UINT32> into;
        for (UINT32 e : {0u, 1u, 2u, 3u, 4u, 6u, 8u, 12u, 16u, 24u, 32u, 48u, 64u}) {
            into.push_back(e);
            if (e < n) into.push_back(n - 1 - e);
        }
        for (UINT32 p = 1; p < 48; p++) into.push_back((UINT32)((UINT64)p * n / 48));
        std::sort(into.begin(), into.end());
        into.erase(std::unique(into.begin(), into.end()), into.end());
        for (UINT32 w : into)
            if (w < n) cuts.push_back({-1, k, w});
    }
    // The start after a cut, in a child: the volume mounts (reclaiming what
    // the cut left allocated to no file), the files are as far as the
    // workload had come, and fsck.fat finds nothing to mend. The start's own
    // block writes are counted too (into the file "recovery"), and it may be
    // cut in turn.
    const std::string img = dir_ + "/ffs.img";
    auto restart = [&](int phase, long after, long inside, UINT32 into) {
        return inChild([&] {
            asTask();
            sysDosFsInit();
            tffsDrv();
            BLK_DEV* b = tffsDevCreate(0, 0);
            if (!b) return 1;
            cut.real = b->bd_blkWrt;
            b->bd_blkWrt = PF_FUNC(countedBlkWrt);
            cut.after = after;
            cut.inside = inside;
            cut.into = into;
            cut.phase = phase;
            if (ffsMount() != OK) return 1;
            std::string a = get("/ffs/keep"), k = get("/ffs/kept");
            if ((a == keep) == (k == keep)) return 2;  // exactly one name holds it
            if (phase == 0 && a != keep) return 3;     // not renamed before the rename
            if (phase == 2 && k != keep) return 4;     // renamed once the rename returned
            std::string got = get("/ffs/new.bin");
            if (phase > 0 ? got != payload : got[0] != '<' && payload.compare(0, got.size(), got) != 0) return 5;
            std::ofstream out(dir_ + "/recovery");
            for (auto& c : cut.chip) out << c.first << ' ' << c.second << '\n';
            return volumeImage(img) ? 0 : 6;
        });
    };
    auto checked = [&](const std::string& where, int phase) {
        EXPECT_EQ(0, restart(phase, -1, -1, 0)) << "cut " << where << " in phase " << phase;
        std::string out;
        int f = fsck(img, &out);
        EXPECT_TRUE(f == 0 || (f == 1 && onlyBenignFaults(out, clean))) << "cut " << where << ":\n" << out;
        // What the cut left allocated to no file was reclaimed at the mount.
        EXPECT_EQ(out.find("Reclaimed "), std::string::npos) << "cut " << where << ":\n" << out;
    };
    long restartsCut = 0;
    for (size_t ci = 0; ci < cuts.size(); ci++) {
        const Cut& c = cuts[ci];
        if ((c.after >= 0 ? c.after : c.inside) != shard) continue;
        std::string where = c.after >= 0 ? "after block write " + std::to_string(c.after)
                                         : std::to_string(c.into) + " flash writes into block write " +
                                               std::to_string(c.inside);
        where += " of " + std::to_string(chip.size());
        restoreFlash(base);
        ::unlink(cut.phaseFile.c_str());
        ASSERT_EQ(HW_POWER_CUT_STATUS, inChild([&] {
                      cut.after = c.after;
                      cut.inside = c.inside;
                      cut.into = c.into;
                      return write();
                  }))
            << "cut " << where;
        const int phase = std::stoi(slurp(cut.phaseFile));
        const std::string left = slurp(flashFile());
        checked(where, phase);
        // A start that mends what a cut left may lose its power too: for
        // the cuts after a block write and every eighth inside one, the
        // start is cut after each of its block writes and at points inside.
        if (c.after < 0 && ci % 8 != 0) continue;
        std::vector<std::pair<UINT32, UINT32>> rec;
        {
            std::ifstream in(dir_ + "/recovery");
            UINT32 a, z;
            while (in >> a >> z) rec.emplace_back(a, z);
        }
        for (long r = 0; r < (long)rec.size(); r++) {
            const UINT32 n = rec[r].second - rec[r].first;
            std::vector<UINT32> into = {0, n / 5, 2 * n / 5, 3 * n / 5, 4 * n / 5, n - 1};
            for (size_t q = 0; q <= into.size(); q++) {
                bool afterIt = q == into.size();
                if (!afterIt && into[q] >= n) continue;
                std::string again = where + ", then " +
                                    (afterIt ? "after" : std::to_string(into[q]) + " flash writes into") +
                                    " block write " + std::to_string(r) + " of the next start";
                restoreFlash(left);
                restartsCut++;
                ASSERT_EQ(HW_POWER_CUT_STATUS, afterIt ? restart(phase, r, -1, 0) : restart(phase, -1, r, into[q]))
                    << "cut " << again;
                checked(again, phase);
            }
        }
    }
    RecordProperty("startsCut", (int)restartsCut);
}

INSTANTIATE_TEST_SUITE_P(BlockWrites, FfsCut, ::testing::Range(0, 8));

}  // namespace
