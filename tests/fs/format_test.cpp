// Formatting and mounting: the geometries chosen, the boot sector the
// start-up check looks for, volumes that the host's tools accept, volumes
// that the host's tools made, and both ways of making a volume.
#include "fs/fsfix.h"

using namespace fsfix;

namespace {

bool printable(unsigned char c) { return isalnum(c) || isspace(c) || ispunct(c); }

TEST_F(FsTest, FormatChoosesGeometryAndWritesTheBootSectorChecked) {
    struct Case {
        const char* name;
        int blocks;
        int options;
        const char* type;
    } cases[] = {
        {"/nv", 1020, 0, "FAT12   "},          // the NVRAM volume's size
        {"/ff", 12288, 0, "FAT12   "},         // 6 MiB of flash
        {"/big", 65536, 0, "FAT16   "},        // 32 MiB
        {"/f16", 8192, DOS_OPT_FAT16, "FAT16   "},
    };
    for (const Case& c : cases) {
        makeVolume(c.name, c.blocks, c.options);
        const unsigned char* b = (const unsigned char*)ramDevMemory(blk_);
        EXPECT_EQ(0xEB, b[0]) << c.name;
        EXPECT_EQ(0x3E, b[1]) << c.name;
        EXPECT_EQ(0x90, b[2]) << c.name;
        for (int k = 3; k <= 10; k++) EXPECT_TRUE(b[k] == 0 || printable(b[k])) << c.name << " byte " << k;
        for (int k = 43; k <= 61; k++) EXPECT_TRUE(b[k] != 0 && printable(b[k])) << c.name << " byte " << k;
        EXPECT_EQ(std::string(c.type), std::string((const char*)b + 54, 8)) << c.name;
        EXPECT_EQ(0x55, b[510]);
        EXPECT_EQ(0xAA, b[511]);

        // Usable at once, and clean for the host's tools.
        ASSERT_TRUE(put(std::string(c.name) + "/first file.txt", "x")) << c.name;
        std::string img = image(), out;
        EXPECT_EQ(0, fsck(img, &out)) << c.name << out;
        EXPECT_NE(std::string::npos, out.find(c.type[4] == '2' ? "12 bit entries" : "16 bit entries")) << out;
        int rc;
        std::string dir = mtools("mdir", img, "-b ::", &rc);
        EXPECT_EQ(0, rc) << dir;
        EXPECT_NE(std::string::npos, dir.find("first file.txt")) << dir;

        uint32_t free = 0;
        int fd = pf_open(c.name, O_RDONLY, 0);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(0, pf_ioctl(fd, FIONFREE, (int)(intptr_t)&free));
        pf_close(fd);
        EXPECT_GT(free, (uint32_t)c.blocks * 512 * 9 / 10) << c.name;
    }
}

TEST_F(FsTest, AForeignDiskFailsUntilFormattedAndFormatKeepsNothingOpen) {
    blk_ = ramDevCreate(nullptr, 512, 0, 2048, 0);
    ASSERT_EQ(OK, dosFsDevCreate((char*)"/blank", blk_, 5, 0));
    errno = 0;
    EXPECT_LT(pf_open("/blank/x", O_RDWR | O_CREAT, 0644), 0);
    EXPECT_EQ(S_dosFsLib_UNKNOWN_VOLUME_FORMAT, errno);

    // A prompt that says no leaves the disk alone.
    auto no = [](const char*) { return (int)'n'; };
    EXPECT_EQ(ERROR, dosFsVolFormat((void*)"/blank", 0, PF_FUNC(+no)));
    EXPECT_EQ(ERROR, dosFsVolFormat((void*)"/none", 0, nullptr));
    ASSERT_EQ(OK, dosFsVolFormat(blk_, 0, nullptr));  // by its block device
    ASSERT_TRUE(put("/blank/a", "keep?"));
    int fd = pf_open("/blank/a", O_RDONLY, 0);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(OK, dosFsVolFormat((void*)"/blank", 0, nullptr));
    char c;
    errno = 0;
    EXPECT_EQ(-1, pf_read(fd, &c, 1));  // the descriptor belongs to the old volume
    EXPECT_EQ(S_dosFsLib_FD_OBSOLETE, errno);
    pf_close(fd);
    EXPECT_LT(pf_open("/blank/a", O_RDONLY, 0), 0);
    EXPECT_EQ(ENOENT, errno);
}

TEST_F(FsTest, VolumesMadeByTheHostToolsAreReadAndWritten) {
    std::string img = tempFile(), src = tempFile(".txt");
    int rc;
    unlink(img.c_str());
    std::string out = run("mkfs.fat -C -F 12 -n HOSTVOL '" + img + "' 1024", &rc);
    ASSERT_EQ(0, rc) << out;
    std::ofstream(src, std::ios::binary) << pattern(3000, 7);
    out = mtools("mmd", img, "'::/Saved Configs'", &rc);
    ASSERT_EQ(0, rc) << out;
    out = mtools("mcopy", img, "'" + src + "' '::/Saved Configs/Config Number 1.tar'", &rc);
    ASSERT_EQ(0, rc) << out;
    out = mtools("mcopy", img, "'" + src + "' ::/SHORT.TXT", &rc);
    ASSERT_EQ(0, rc) << out;

    blk_ = ramDevCreate(nullptr, 512, 0, 2048, 0);
    ASSERT_EQ(OK, dosFsDevCreate((char*)"/host", blk_, 20, DOS_CHK_ONLY | DOS_CHK_VERB_1));
    load(img);
    testing::internal::CaptureStdout();
    EXPECT_EQ(pattern(3000, 7), get("/host/saved configs/CONFIG NUMBER 1.TAR"));
    EXPECT_EQ("", testing::internal::GetCapturedStdout());  // the check found nothing
    EXPECT_EQ(pattern(3000, 7), get("/host/short.txt"));
    ASSERT_TRUE(put("/host/Saved Configs/second.tar", pattern(70000, 8)));
    ASSERT_EQ(0, pf_rename("/host/SHORT.TXT", "/host/Saved Configs/moved.txt"));

    std::string after = image();
    EXPECT_EQ(0, fsck(after, &out)) << out;
    out = mtools("mtype", after, "'::/Saved Configs/moved.txt'", &rc);
    EXPECT_EQ(0, rc);
    EXPECT_EQ(pattern(3000, 7), out);
    std::string copy = tempFile(".tar");
    ASSERT_EQ(0, (mtools("mcopy", after, "'::/Saved Configs/second.tar' '" + copy + "'", &rc), rc));
    EXPECT_EQ(pattern(70000, 8), slurp(copy));
    char label[16] = "";
    int fd = pf_open("/host", O_RDONLY, 0);
    EXPECT_EQ(0, pf_ioctl(fd, FIOLABELGET, (int)(intptr_t)label));
    pf_close(fd);
    EXPECT_STREQ("HOSTVOL", label);
}

TEST_F(FsTest, DeviceInitAndMkfsWithLongNames) {
    BLK_DEV* b = ramDevCreate(nullptr, 512, 0, 4096, 0);
    EXPECT_EQ(ERROR, dosFsMkfsOptionsSet(0x1000));
    ASSERT_EQ(OK, dosFsMkfsOptionsSet(DOS_OPT_LONGNAMES));
    DOS_VOL_DESC_ID vol = dosFsMkfs((char*)"/ffs", b);
    ASSERT_NE(nullptr, vol);
    ASSERT_EQ(0, pf_mkdir("/ffs/saved", 0777));
    ASSERT_TRUE(put("/ffs/saved/config1.tar", pattern(10000, 3)));
    ASSERT_TRUE(put("/ffs/firmwareInfo.txt", "records\n"));
    EXPECT_EQ(OK, dosFsVolSync(vol));
    // Nothing is cached on this road: the disk holds everything already.
    std::string img = image(b), out;
    EXPECT_EQ(0, fsck(img, &out)) << out;
    EXPECT_NE(std::string::npos, mtools("mdir", img, "-b ::").find("firmwareInfo.txt"));

    // A second device over the same disk mounts what is there.
    BLK_DEV* b2 = ramDevCreate(ramDevMemory(b), 512, 0, 4096, 0);
    ASSERT_NE(nullptr, dosFsDevInit((char*)"/ffs2", b2, nullptr));
    EXPECT_EQ(pattern(10000, 3), get("/ffs2/SAVED/CONFIG1.TAR"));

    // Made again on a new device over the same flash, the volume follows it.
    BLK_DEV* again = ramDevCreate(ramDevMemory(b), 512, 0, 4096, 0);
    int fd = pf_open("/ffs/firmwareInfo.txt", O_RDONLY, 0);
    EXPECT_EQ(nullptr, dosFsMkfs((char*)"/ffs", again));  // not while a file is open
    EXPECT_EQ(EBUSY, errno);
    pf_close(fd);
    ASSERT_EQ(vol, dosFsMkfs((char*)"/ffs", again));
    EXPECT_EQ((std::vector<std::string>{}), list("/ffs"));
    ASSERT_TRUE(put("/ffs/new", "n"));
    std::string img2 = image(b);
    EXPECT_EQ(0, fsck(img2, &out)) << out;
    EXPECT_EQ("n", mtools("mtype", img2, "::/new"));

    DOS_VOL_CONFIG cfg = {};
    cfg.secPerClust = 4;
    cfg.nRootEnts = 64;
    BLK_DEV* b3 = ramDevCreate(nullptr, 512, 0, 4096, 0);
    ASSERT_NE(nullptr, dosFsDevInit((char*)"/cfg", b3, &cfg));
    ASSERT_TRUE(put("/cfg/a", "a"));
    std::string img3 = image(b3);
    EXPECT_EQ(0, fsck(img3, &out)) << out;
    EXPECT_NE(std::string::npos, out.find("2048 bytes per cluster")) << out;
    EXPECT_NE(std::string::npos, out.find("64 root directory entries")) << out;
}

}  // namespace
