// Files and directories through the I/O system: round trips that the host's
// tools read back, names, errors, attributes, positions and lengths,
// directory listings, stdio streams and time stamps.
#include <utime.h>

#include "fs/fsfix.h"
#include "pf/timelib.h"

using namespace fsfix;

namespace {

class Files : public FsTest {
   protected:
    void SetUp() override {
        FsTest::SetUp();
        makeVolume("/vol", 1020);
    }
    // Every path and size on the image, as mtools lists it ("path size").
    std::string tree(const std::string& img) {
        int rc;
        std::string out = mtools("mdir", img, "-/ -a ::", &rc);
        EXPECT_EQ(0, rc) << out;
        return out;
    }
};

TEST_F(Files, RoundTripsAreReadBackAndCheckedCleanByTheHostTools) {
    ASSERT_EQ(0, pf_mkdir("/vol/config", 0777));
    ASSERT_EQ(0, pf_mkdir("/vol/config/Deep Directory Name", 0777));
    ASSERT_EQ(0, pf_mkdir("/vol/log", 0777));
    struct File {
        const char* path;
        size_t size;
    } files[] = {
        {"/vol/config/Options.cnf", 1500},
        {"/vol/config/device.map", 0},
        {"/vol/config/Deep Directory Name/A file with a long, mixed-Case name.txt", 40000},
        {"/vol/log/logfile", 131072},
        {"/vol/BNX.RC", 300},
        {"/vol/remove.me", 9000},
    };
    unsigned seed = 1;
    for (const File& f : files) ASSERT_TRUE(put(f.path, pattern(f.size, seed++))) << f.path;
    // Rewrite one in place, rename two (one across directories), remove one.
    ASSERT_TRUE(put("/vol/log/logfile", pattern(500, 99), O_WRONLY));
    ASSERT_EQ(0, pf_rename("/vol/config/device.map", "/vol/config/device.bak"));
    ASSERT_EQ(0, pf_rename("/vol/BNX.RC", "/vol/log/Moved Script.rc"));
    ASSERT_EQ(0, pf_rename("/vol/config/Deep Directory Name", "/vol/Deep"));
    ASSERT_EQ(0, pf_remove("/vol/remove.me"));
    ASSERT_EQ(0, pf_mkdir("/vol/empty", 0777));
    ASSERT_EQ(0, pf_rmdir("/vol/empty"));

    std::string img = image(), out;
    EXPECT_EQ(0, fsck(img, &out)) << out;
    std::string t = tree(img);
    for (const char* name : {"Options.cnf", "device.bak", "Moved Script.rc", "logfile",
                             "A file with a long, mixed-Case name.txt"})
        EXPECT_NE(std::string::npos, t.find(name)) << name << "\n" << t;
    for (const char* name : {"remove.me", "device.map", "empty", "BNX.RC"})
        EXPECT_EQ(std::string::npos, t.find(name)) << name << "\n" << t;
    struct Want {
        const char* image;
        std::string data;
    } wants[] = {
        {"::/config/Options.cnf", pattern(1500, 1)},
        {"::/Deep/A file with a long, mixed-Case name.txt", pattern(40000, 3)},
        {"::/log/Moved Script.rc", pattern(300, 5)},
    };
    for (const Want& w : wants) {
        std::string copy = tempFile(".out");
        int rc;
        out = mtools("mcopy -n", img, std::string("'") + w.image + "' '" + copy + "'", &rc);
        ASSERT_EQ(0, rc) << w.image << out;
        EXPECT_EQ(w.data, slurp(copy)) << w.image;
    }
    std::string log = pattern(131072, 4);
    log.replace(0, 500, pattern(500, 99));
    EXPECT_EQ(log, get("/vol/log/logfile"));
}

TEST_F(Files, NamesAreFoundWithoutRegardToCaseAndKeptAsWritten) {
    ASSERT_EQ(0, pf_mkdir("/vol/config", 0777));
    ASSERT_TRUE(put("/vol/CONFIG/Options.cnf", "opts"));
    EXPECT_EQ("opts", get("/vol/config/OPTIONS.CNF"));
    EXPECT_EQ("opts", get("/vol/Config/options.cnf"));
    errno = 0;
    EXPECT_LT(pf_open("/vol/config/options.CNF", O_WRONLY | O_CREAT | O_EXCL, 0644), 0);
    EXPECT_EQ(EEXIST, errno);
    EXPECT_EQ(-1, pf_mkdir("/vol/CONFIG", 0777));
    EXPECT_EQ(EEXIST, errno);
    std::vector<std::string> names = list("/vol/config");
    EXPECT_EQ((std::vector<std::string>{".", "..", "Options.cnf"}), names);
    EXPECT_EQ((std::vector<std::string>{"config"}), list("/vol"));

    // A case-only rename changes what is shown; the short names answer too.
    ASSERT_EQ(0, pf_rename("/vol/config/Options.cnf", "/vol/config/OPTIONS.CNF"));
    EXPECT_EQ((std::vector<std::string>{".", "..", "OPTIONS.CNF"}), list("/vol/config"));
    ASSERT_TRUE(put("/vol/A Much Longer File Name.text", "long"));
    EXPECT_EQ("long", get("/vol/AMUCHL~1.TEX"));
    // Names that would collide in 8.3 form get their own tails.
    for (int k = 0; k < 12; k++)
        ASSERT_TRUE(put("/vol/config/similar name " + std::to_string(k) + ".txt", std::to_string(k)));
    for (int k = 0; k < 12; k++)
        EXPECT_EQ(std::to_string(k), get("/vol/config/Similar Name " + std::to_string(k) + ".TXT"));
    std::string img = image(), out;
    EXPECT_EQ(0, fsck(img, &out)) << out;
    EXPECT_NE(std::string::npos, tree(img).find("similar name 11.txt"));
}

TEST_F(Files, ErrorsNameTheirCause) {
    ASSERT_EQ(0, pf_mkdir("/vol/dir", 0777));
    ASSERT_TRUE(put("/vol/dir/file", "data"));
    ASSERT_TRUE(put("/vol/plain", "p"));
    struct Case {
        const char* what;
        int result;
        int err;
    };
    auto openErr = [](const std::string& p, int flags) {
        errno = 0;
        int fd = pf_open(p.c_str(), flags, 0644);
        if (fd >= 0) pf_close(fd);
        return fd >= 0 ? 0 : errno;
    };
    EXPECT_EQ(ENOENT, openErr("/vol/missing", O_RDONLY));
    EXPECT_EQ(ENOENT, openErr("/vol/nodir/file", O_RDWR | O_CREAT));
    EXPECT_EQ(ENOTDIR, openErr("/vol/plain/file", O_RDONLY));
    EXPECT_EQ(EISDIR, openErr("/vol/dir", O_WRONLY));
    EXPECT_EQ(EINVAL, openErr("/vol/bad*name", O_RDWR | O_CREAT));
    EXPECT_EQ(EINVAL, openErr("/vol/trailing.", O_RDWR | O_CREAT));
    // The longest names the I/O system passes take 19 long-name slots.
    std::string longName(240, 'n');
    longName[100] = 'X';
    ASSERT_TRUE(put("/vol/" + longName, "long"));
    EXPECT_EQ("long", get("/vol/" + std::string(100, 'N') + "x" + std::string(139, 'N')));
    errno = 0;
    EXPECT_EQ(-1, pf_rmdir("/vol/dir"));
    EXPECT_EQ(ENOTEMPTY, errno);
    EXPECT_EQ(-1, pf_rename("/vol/plain", "/vol/dir/file"));
    EXPECT_EQ(EEXIST, errno);
    EXPECT_EQ(-1, pf_rename("/vol/dir", "/vol/dir/inside"));
    EXPECT_EQ(EINVAL, errno);
    int fd = pf_open("/vol/plain", O_RDONLY, 0);
    EXPECT_EQ(-1, pf_write(fd, "x", 1));
    EXPECT_EQ(EBADF, errno);
    EXPECT_EQ(-1, pf_remove("/vol/plain"));  // open: not removed under the reader
    EXPECT_EQ(EBUSY, errno);
    pf_close(fd);
    EXPECT_EQ(0, pf_remove("/vol/plain"));
    int dfd = pf_open("/vol/dir", O_RDONLY, 0);
    char c;
    EXPECT_EQ(-1, pf_read(dfd, &c, 1));
    EXPECT_EQ(EISDIR, errno);
    EXPECT_EQ(-1, pf_ioctl(dfd, 0x7777, 0));
    EXPECT_EQ(S_ioLib_UNKNOWN_REQUEST, errno);
    pf_close(dfd);

    // The root directory of a FAT12 volume has a fixed number of slots.
    int made = 0;
    for (; made < 200; made++)
        if (!put("/vol/R" + std::to_string(made), "")) break;
    EXPECT_EQ(ENOSPC, errno);
    EXPECT_EQ(112 - 2 - 20, made);  // "dir" and the long name took 22 slots
    std::string img = image(), out;
    EXPECT_EQ(0, fsck(img, &out)) << out;
}

TEST_F(Files, ReadOnlyAttributeGuardsTheFile) {
    ASSERT_TRUE(put("/vol/backup.bln", "bootline"));
    int fd = pf_open("/vol/backup.bln", O_RDONLY, 0);
    ASSERT_EQ(0, pf_ioctl(fd, FIOATTRIBSET, DOS_ATTR_RDONLY));
    struct stat st;
    ASSERT_EQ(0, pf_fstat(fd, &st));
    EXPECT_EQ(0u, st.st_mode & 0222);
    pf_close(fd);
    errno = 0;
    EXPECT_LT(pf_open("/vol/backup.bln", O_WRONLY, 0), 0);
    EXPECT_EQ(EACCES, errno);
    EXPECT_LT(pf_open("/vol/backup.bln", O_RDWR | O_TRUNC, 0), 0);
    EXPECT_EQ(-1, pf_remove("/vol/backup.bln"));
    EXPECT_EQ(EACCES, errno);
    EXPECT_EQ("bootline", get("/vol/backup.bln"));
    std::string img = image();
    EXPECT_NE(std::string::npos, mtools("mattrib", img, "::/backup.bln").find("R"));

    fd = pf_open("/vol/backup.bln", O_RDONLY, 0);
    ASSERT_EQ(0, pf_ioctl(fd, FIOATTRIBSET, 0));
    pf_close(fd);
    ASSERT_EQ(0, pf_stat("/vol/backup.bln", &st));
    EXPECT_EQ(0222u, st.st_mode & 0222);
    EXPECT_EQ(0, pf_remove("/vol/backup.bln"));
}

TEST_F(Files, PositionsLengthsAndAppending) {
    int fd = pf_open("/vol/f", O_RDWR | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(5, pf_write(fd, "hello", 5));
    ASSERT_EQ(2000, pf_lseek(fd, 2000, SEEK_SET));
    ASSERT_EQ(5, pf_write(fd, "world", 5));  // the gap reads as zeros
    int left = -1;
    ASSERT_EQ(0, pf_lseek(fd, 0, SEEK_SET));
    ASSERT_EQ(0, pf_ioctl(fd, FIONREAD, (int)(intptr_t)&left));
    EXPECT_EQ(2005, left);
    EXPECT_EQ(2005, pf_lseek(fd, 0, SEEK_END));
    ASSERT_EQ(0, pf_ftruncate(fd, 1000));
    ASSERT_EQ(0, pf_ftruncate(fd, 1500));  // longer again: zeros
    pf_close(fd);
    std::string want = "hello" + std::string(1495, '\0');
    EXPECT_EQ(want, get("/vol/f"));

    ASSERT_TRUE(put("/vol/f", "-tail", O_WRONLY | O_APPEND));
    EXPECT_EQ(want + "-tail", get("/vol/f"));
    ASSERT_TRUE(put("/vol/f", "new", O_WRONLY | O_TRUNC));
    EXPECT_EQ("new", get("/vol/f"));

    // Two descriptors share one file.
    int a = pf_open("/vol/shared", O_RDWR | O_CREAT, 0644);
    int b = pf_open("/vol/SHARED", O_RDONLY, 0);
    ASSERT_EQ(6, pf_write(a, "shared", 6));
    char buf[16] = {};
    EXPECT_EQ(6, pf_read(b, buf, sizeof buf));
    EXPECT_STREQ("shared", buf);
    pf_close(a);
    pf_close(b);
    std::string img = image(), out;
    EXPECT_EQ(0, fsck(img, &out)) << out;
}

TEST_F(Files, StdioStreamsOverTheVolume) {
    // The options file's way: rewritten whole with "w", read with "r".
    ASSERT_EQ(0, pf_mkdir("/vol/config", 0777));
    FILE* f = pf_fopen("/vol/config/Options.cnf", "w");
    ASSERT_NE(nullptr, f);
    for (int k = 0; k < 50; k++) pf_fprintf(f, "%d:%d:%d OP %d LEN %d\n", 0, 7, k, k, 4);
    ASSERT_EQ(0, pf_fclose(f));
    f = pf_fopen("/vol/config/Options.cnf", "r");
    char line[100];
    int n = 0;
    while (pf_fgets(line, sizeof line, f)) n++;
    pf_fclose(f);
    EXPECT_EQ(50, n);

    // The event log's way: a ring rewritten in place with fseek, synchronised.
    f = pf_fopen("/vol/logfile", "w+");
    ASSERT_NE(nullptr, f);
    std::string rec(64, 'r');
    for (int k = 0; k < 20; k++) {
        ASSERT_EQ(0, pf_fseek(f, 64 + 64 * (k % 5), SEEK_SET));
        rec[0] = (char)('A' + k);
        ASSERT_EQ(1u, pf_fwrite(rec.data(), 64, 1, f));
        ASSERT_EQ(0, pf_fseek(f, 0, SEEK_SET));
        ASSERT_EQ(1u, pf_fwrite(std::string(64, 'h').data(), 64, 1, f));
        ASSERT_EQ(0, pf_fflush(f));
        ASSERT_EQ(0, pf_ioctl(pf_fileno(f), FIOSYNC, 0));
    }
    // Synchronised: the disk holds it while the stream is still open.
    std::string img = image();
    int rc;
    std::string onDisk = mtools("mtype", img, "::/logfile", &rc);
    EXPECT_EQ(0, rc);
    ASSERT_EQ(64u * 6, onDisk.size());
    EXPECT_EQ('P', onDisk[64]);
    EXPECT_EQ('T', onDisk[64 * 5]);
    pf_fclose(f);
}

TEST_F(Files, TimeStampsFollowTheCalendarClock) {
    struct timespec ts = {1057060800, 0};  // 2003-07-01 12:00:00 UTC
    ASSERT_EQ(0, pf_clock_settime(CLOCK_REALTIME, &ts));
    ASSERT_TRUE(put("/vol/stamped", "t"));
    struct stat st;
    ASSERT_EQ(0, pf_stat("/vol/stamped", &st));
    EXPECT_EQ(1057060800, st.st_mtime);
    std::string img = image();
    EXPECT_NE(std::string::npos, mtools("mdir", img, "::/stamped").find("2003-07-01  12:00")) << mtools("mdir", img, "::/stamped");

    struct utimbuf ut = {1104537600, 1104537600};  // 2005-01-01
    int fd = pf_open("/vol/stamped", O_RDONLY, 0);
    ASSERT_EQ(0, pf_ioctl(fd, FIOTIMESET, (int)(intptr_t)&ut));
    pf_close(fd);
    ASSERT_EQ(0, pf_stat("/vol/stamped", &st));
    EXPECT_EQ(1104537600, st.st_mtime);
}

}  // namespace
