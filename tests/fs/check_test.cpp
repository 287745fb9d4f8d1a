// The check made at mount (report only), a medium that changes under open
// files, and the block cache's write order and modes.
#include "fs/fsfix.h"

using namespace fsfix;

namespace {

TEST_F(FsTest, CheckAtMountReportsFaultsAndStillMounts) {
    makeVolume("/chk", 1020);
    ASSERT_TRUE(put("/chk/good.txt", pattern(3000, 1)));
    ASSERT_TRUE(put("/chk/broken.txt", pattern(3000, 2)));
    std::string img = image();

    // Break the image with the host's view of it: a lost cluster, and a
    // chain cut short so that broken.txt runs into a free cluster.
    std::string data = slurp(img);
    unsigned char* d = (unsigned char*)&data[0];
    auto fat12Set = [&](int c, int val) {
        for (int copy = 0; copy < 2; copy++) {
            unsigned char* f = d + 512 + copy * 3 * 512;
            int off = c + c / 2;
            if (c & 1) {
                f[off] = (unsigned char)((f[off] & 0x0F) | (val << 4));
                f[off + 1] = (unsigned char)(val >> 4);
            } else {
                f[off] = (unsigned char)val;
                f[off + 1] = (unsigned char)((f[off + 1] & 0xF0) | (val >> 8));
            }
        }
    };
    fat12Set(900, 0xFFF);  // allocated to nothing
    fat12Set(9, 0);        // broken.txt starts at cluster 8: 8 -> 9 -> ... now 9 is free
    std::ofstream(img, std::ios::binary) << data;
    int rc;
    run("fsck.fat -n '" + img + "'", &rc);
    ASSERT_NE(0, rc);  // the host's checker sees the faults too

    BLK_DEV* b = ramDevCreate(nullptr, 512, 0, 1020, 0);
    ASSERT_EQ(OK, dosFsDevCreate((char*)"/chk2", b, 20, DOS_CHK_ONLY | DOS_CHK_VERB_1));
    load(img, b);
    testing::internal::CaptureStdout();
    EXPECT_EQ(pattern(3000, 1), get("/chk2/good.txt"));
    std::string report = testing::internal::GetCapturedStdout();
    EXPECT_NE(std::string::npos, report.find("/broken.txt: chain runs into free cluster")) << report;
    EXPECT_NE(std::string::npos, report.find("allocated to no file")) << report;
    EXPECT_NE(std::string::npos, report.find("check found 3 faults")) << report;
    // Check only: the disk is as it was; the file reads up to the break.
    EXPECT_EQ(data, slurp(image(b)));
    std::string part = get("/chk2/broken.txt");
    EXPECT_EQ(pattern(3000, 2).substr(0, 512), part);

    // Without a check nothing is printed.
    BLK_DEV* b3 = ramDevCreate(nullptr, 512, 0, 1020, 0);
    ASSERT_EQ(OK, dosFsDevCreate((char*)"/chk3", b3, 20, DOS_CHK_NONE));
    load(img, b3);
    testing::internal::CaptureStdout();
    EXPECT_EQ(pattern(3000, 1), get("/chk3/good.txt"));
    EXPECT_EQ("", testing::internal::GetCapturedStdout());
}

TEST_F(FsTest, AChangedMediumIsMountedAgainAndOldDescriptorsFail) {
    makeVolume("/rm", 2048);
    ASSERT_TRUE(put("/rm/a", "first disk"));
    std::string first = image();
    ASSERT_EQ(OK, dosFsVolFormat((void*)"/rm", 0, nullptr));
    ASSERT_TRUE(put("/rm/b", "second disk"));
    int fd = pf_open("/rm/b", O_RDONLY, 0);
    ASSERT_GE(fd, 0);
    load(first);  // the medium changes under the open file
    EXPECT_EQ("first disk", get("/rm/a"));
    EXPECT_LT(pf_open("/rm/b", O_RDONLY, 0), 0);
    char c;
    EXPECT_EQ(-1, pf_read(fd, &c, 1));
    EXPECT_EQ(S_dosFsLib_FD_OBSOLETE, errno);
    EXPECT_EQ(0, pf_close(fd));
}

// A block device that records the order of the blocks written to it.
struct OrderDev {
    BLK_DEV blk;
    std::vector<char> mem;
    std::vector<int> order;
    static int rd(OrderDev* d, int s, int n, char* buf) {
        memcpy(buf, &d->mem[(size_t)s * 512], (size_t)n * 512);
        return OK;
    }
    static int wr(OrderDev* d, int s, int n, char* buf) {
        for (int k = 0; k < n; k++) d->order.push_back(s + k);
        memcpy(&d->mem[(size_t)s * 512], buf, (size_t)n * 512);
        return OK;
    }
    OrderDev() : mem(64 * 512, 0) {
        memset(&blk, 0, sizeof blk);
        blk.bd_blkRd = PF_FUNC(rd);
        blk.bd_blkWrt = PF_FUNC(wr);
        blk.bd_nBlocks = 64;
        blk.bd_bytesPerBlk = 512;
        blk.bd_mode = O_RDWR;
    }
};

TEST(BlockCache, WritesBackInClassOrderOrThroughWhenTuned) {
    ktest::AsTask self;
    OrderDev dev;
    CBIO_DEV_ID c = dcacheDevCreate(&dev.blk, nullptr, 16 * 512, (char*)"order");
    ASSERT_NE(nullptr, c);
    char buf[1024] = {'x'};
    ASSERT_EQ(OK, cbioBlkRW(c, 30, 1, buf, CBIO_WRITE, CBIO_CLASS_DIR));
    ASSERT_EQ(OK, cbioBlkRW(c, 2, 1, buf, CBIO_WRITE, CBIO_CLASS_FAT));
    ASSERT_EQ(OK, cbioBlkRW(c, 40, 2, buf, CBIO_WRITE, CBIO_CLASS_DATA));
    ASSERT_EQ(OK, cbioBlkRW(c, 10, 1, buf, CBIO_WRITE, CBIO_CLASS_DATA));
    EXPECT_TRUE(dev.order.empty());  // held until the flush
    char back[512];
    ASSERT_EQ(OK, cbioBlkRW(c, 30, 1, back, CBIO_READ, CBIO_CLASS_DATA));
    EXPECT_EQ('x', back[0]);
    ASSERT_EQ(OK, cbioSync(c));
    EXPECT_EQ((std::vector<int>{10, 40, 41, 2, 30}), dev.order);

    // A block rewritten as a directory block goes with the directories.
    dev.order.clear();
    cbioBlkRW(c, 3, 1, buf, CBIO_WRITE, CBIO_CLASS_DATA);
    cbioBlkRW(c, 4, 1, buf, CBIO_WRITE, CBIO_CLASS_FAT);
    cbioBlkRW(c, 3, 1, buf, CBIO_WRITE, CBIO_CLASS_DIR);
    cbioSync(c);
    EXPECT_EQ((std::vector<int>{4, 3}), dev.order);

    // More dirty blocks than the cache holds: flushed in order, nothing lost.
    dev.order.clear();
    for (int k = 0; k < 40; k++) {
        buf[0] = (char)k;
        ASSERT_EQ(OK, cbioBlkRW(c, (ULONG)(63 - k), 1, buf, CBIO_WRITE, CBIO_CLASS_DATA));
    }
    cbioSync(c);
    for (int k = 0; k < 40; k++) EXPECT_EQ((char)k, dev.mem[(size_t)(63 - k) * 512]);

    // Tuned with no dirty blocks allowed: every write reaches the device at once.
    ASSERT_EQ(OK, dcacheDevTune(c, 0, 0, 0, 0));
    dev.order.clear();
    cbioBlkRW(c, 7, 1, buf, CBIO_WRITE, CBIO_CLASS_DIR);
    EXPECT_EQ((std::vector<int>{7}), dev.order);
    EXPECT_EQ(ERROR, cbioBlkRW(c, 63, 2, buf, CBIO_WRITE, CBIO_CLASS_DATA));  // beyond the device
    EXPECT_EQ(EINVAL, errno);
}

}  // namespace
