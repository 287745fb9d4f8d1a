// /ffs on the flash translation layer: prepared, formatted, mounted and
// shown; the socket glue; every flash operation under the flash mutex; and
// what a power cut in the middle of a write leaves.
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

TEST_F(Ffs, APowerCutInTheMiddleOfAWriteLeavesAVolumeThatMounts) {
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
    auto write = [&] {
        asTask();
        if (mount() != OK) return 1;
        UINT32 w0 = hwPowerWrites();
        bool ok = put("/ffs/new.bin", payload) && pf_rename("/ffs/keep", "/ffs/kept") == 0;
        std::ofstream(dir_ + "/count") << hwPowerWrites() - w0;
        return ok ? 0 : 2;
    };
    ASSERT_EQ(0, inChild(write));
    const long total = std::stol(slurp(dir_ + "/count"));
    ASSERT_GT(total, 100000);
    std::string clean;
    ASSERT_EQ(0, inChild([&] {
                  asTask();
                  return mount() == OK && volumeImage(dir_ + "/base.img") ? 0 : 1;
              }));
    ASSERT_EQ(0, fsck(dir_ + "/base.img", &clean)) << clean;
    const int steps = 48;
    for (int step = 0; step <= steps; step++) {
        long k = step * (total - 1) / steps;
        restoreFlash(base);
        ASSERT_EQ(HW_POWER_CUT_STATUS, inChild([&] {
                      hwPowerCutAfter((UINT32)k, nullptr);
                      return write();
                  }))
            << "cut at write " << k;
        std::string img = dir_ + "/ffs.img";
        int rc = inChild([&] {
            asTask();
            if (mount() != OK) return 1;
            std::string a = get("/ffs/keep"), b = get("/ffs/kept");
            if ((a == keep) == (b == keep)) return 2;  // exactly one name holds it
            std::string got = get("/ffs/new.bin");
            if (got[0] != '<' && payload.compare(0, got.size(), got) != 0) return 3;
            return volumeImage(img) ? 0 : 4;
        });
        EXPECT_EQ(0, rc) << "cut at write " << k << " of " << total;
        std::string out;
        int f = fsck(img, &out);
        EXPECT_TRUE(f == 0 || (f == 1 && onlyBenignFaults(out, clean))) << "cut at write " << k << ":\n" << out;
        // What the cut left allocated to no file was reclaimed at the mount.
        EXPECT_EQ(out.find("Reclaimed "), std::string::npos) << "cut at write " << k << ":\n" << out;
    }
}

}  // namespace
