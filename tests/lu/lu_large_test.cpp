// Backings past 2 GiB, as a 32-bit board opens them again at its next
// start: a disk's sparse file and a tape image whose records reach beyond
// the 31-bit file size.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "hw/scsi/lu_block.h"
#include "hw/scsi/lu_medium.h"
#include "support/host.h"

namespace {

constexpr UINT64 kGib = 1ull << 30;

struct Dir {
    std::string path = ktest::tempDir("bflarge");
    ~Dir() { ktest::removeTree(path); }
};

TEST(LuLarge, DiskBackingPastTwoGibOpensAgainAndKeepsItsLastBlock) {
    Dir d;
    std::string file = d.path + "/disk.img";
    const UINT64 size = 3 * kGib;
    LuBlocks b;
    ASSERT_EQ(luBlocksOpen(&b, file.c_str(), size), 0) << strerror(errno);
    UINT8 out[512], in[512];
    for (int k = 0; k < 512; k++) out[k] = (UINT8)(k * 13 + 1);
    ASSERT_EQ(luBlocksWrite(&b, size - 512, out, 512), 0);
    luBlocksClose(&b);
    // The file exists at its full size now: opening it again reads its size.
    ASSERT_EQ(luBlocksOpen(&b, file.c_str(), size), 0) << strerror(errno);
    ASSERT_EQ(luBlocksRead(&b, size - 512, in, 512), 0);
    EXPECT_EQ(memcmp(in, out, 512), 0);
    luBlocksClose(&b);
}

TEST(LuLarge, TapeImagePastTwoGibKeepsEveryRecord) {
    Dir d;
    std::string file = d.path + "/tape.img";
    // Three data records of 1 GiB each (their data left sparse) after the
    // header: the image ends past 3 GiB.
    int fd = open(file.c_str(), O_RDWR | O_CREAT | O_LARGEFILE, 0644);
    ASSERT_GE(fd, 0);
    UINT8 h[16] = {'B', 'F', 'T', 'A', 'P', 'E', '0', '1', 0, 0, 0, 1, 0, 0, 0, 0};  // 4 GiB cartridge
    ASSERT_EQ(pwrite64(fd, h, 16, 0), 16);
    UINT64 off = 16;
    for (int k = 0; k < 3; k++) {
        UINT8 r[5] = {LU_REC_DATA, 0x40, 0, 0, 0};
        ASSERT_EQ(pwrite64(fd, r, 5, (off64_t)off), 5);
        off += 5 + kGib;
    }
    ASSERT_EQ(ftruncate64(fd, (off64_t)off), 0);
    close(fd);
    LuTapeMedium* m = luMediumOpen(file.c_str(), 4 * kGib);
    ASSERT_NE(m, nullptr) << strerror(errno);
    EXPECT_EQ(m->recs.size(), 3u);
    EXPECT_EQ(m->end, off);
    EXPECT_EQ(m->capacity, 4 * kGib);
    luMediumFree(m);
}

}  // namespace
