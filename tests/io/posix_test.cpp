// The POSIX file calls through the I/O system and the pass-through file
// system: status, directories, rename, removal, positioning, dup.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <set>
#include <string>
#include <sys/stat.h>

#include "pf/ios.h"
#include "pf/stdio.h"
#include "tests/io/iofix.h"

using iofix::Cap;
using iofix::IoTest;

namespace {

std::set<std::string> list(const char* path) {
    std::set<std::string> names;
    DIR* d = pf_opendir(path);
    if (!d) return {"<opendir failed>"};
    while (struct dirent* e = pf_readdir(d)) names.insert(e->d_name);
    pf_closedir(d);
    return names;
}

TEST_F(IoTest, StatTellsFilesFromDirectories) {
    put("f", "12345");
    ASSERT_EQ(pf_mkdir("/h/d", 0755), 0);
    struct stat st;
    ASSERT_EQ(pf_stat("/h/f", &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_size, 5);
    ASSERT_EQ(pf_stat("/h/d", &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    struct stat64 st64;
    ASSERT_EQ(pf_stat64("/h/f", &st64), 0);
    EXPECT_EQ(st64.st_size, 5);
    errno = 0;
    EXPECT_EQ(pf_stat("/h/none", &st), -1);
    EXPECT_EQ(errno, ENOENT);
    int fd = pf_open("/null", O_RDONLY, 0);
    EXPECT_EQ(pf_fstat(fd, &st), 0) << "the null device answers every request";
    pf_close(fd);
    Cap c("/cap");
    fd = c.open();
    EXPECT_EQ(pf_fstat(fd, &st), -1);
    EXPECT_EQ(errno, S_ioLib_UNKNOWN_REQUEST);
    pf_close(fd);
}

TEST_F(IoTest, DirectoriesAreMadeListedAndRemoved) {
    ASSERT_EQ(pf_mkdir("/h/dir", 0755), 0);
    EXPECT_EQ(pf_mkdir("/h/dir", 0755), -1);
    EXPECT_EQ(errno, EEXIST);
    for (const char* n : {"/h/dir/a", "/h/dir/b.txt"}) {
        int fd = pf_creat(n, O_RDWR);
        ASSERT_GE(fd, 3) << n;
        pf_close(fd);
    }
    ASSERT_EQ(pf_mkdir("/h/dir/sub", 0755), 0);
    EXPECT_EQ(list("/h/dir"), (std::set<std::string>{"a", "b.txt", "sub"}));

    // Rewinding starts over; the 64-bit form reads the same entries.
    DIR* d = pf_opendir("/h/dir");
    ASSERT_NE(d, nullptr);
    int n = 0;
    while (pf_readdir(d)) n++;
    pf_rewinddir(d);
    std::set<std::string> again;
    while (struct dirent64* e = pf_readdir64(d)) again.insert(e->d_name);
    EXPECT_EQ(n, 3);
    EXPECT_EQ(again.size(), 3u);
    EXPECT_EQ(pf_closedir(d), 0);

    errno = 0;
    EXPECT_EQ(pf_opendir("/h/dir/a"), nullptr);
    EXPECT_EQ(errno, ENOTDIR);
    EXPECT_EQ(pf_unlink("/h/dir/sub"), -1);
    EXPECT_EQ(errno, EISDIR);
    EXPECT_EQ(pf_rmdir("/h/dir/a"), -1);
    EXPECT_EQ(errno, ENOTDIR);
    EXPECT_EQ(pf_rmdir("/h/dir"), -1) << "not empty";
    EXPECT_EQ(pf_unlink("/h/dir/a"), 0);
    EXPECT_EQ(pf_remove("/h/dir/b.txt"), 0);
    EXPECT_EQ(pf_rmdir("/h/dir/sub"), 0);
    EXPECT_EQ(pf_rmdir("/h/dir"), 0);
    EXPECT_EQ(list("/h"), std::set<std::string>{});
}

TEST_F(IoTest, RenameWithinADeviceOnly) {
    put("from", "data");
    ASSERT_EQ(pf_mkdir("/h/d", 0755), 0);
    ASSERT_EQ(pf_chdir("/h/d"), 0);
    EXPECT_EQ(pf_rename("/h/from", "to"), 0) << "the new name relative to the default path";
    EXPECT_EQ(get("d/to"), "data");
    EXPECT_EQ(hostSize("from"), -1);
    errno = 0;
    EXPECT_EQ(pf_rename("/h/d/to", "/null/x"), -1);
    EXPECT_EQ(errno, EXDEV);
    EXPECT_EQ(pf_rename("/h/none", "/h/x"), -1);
    EXPECT_EQ(errno, ENOENT);
    // A device that cannot rename says so with the unknown-request error.
    Cap c("/cap");
    EXPECT_EQ(pf_rename("/cap", "/cap2"), -1);
    EXPECT_EQ(errno, S_ioLib_UNKNOWN_REQUEST);
}

TEST_F(IoTest, LseekTruncateSyncAndDup) {
    int fd = pf_open("/h/f", O_RDWR | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 3);
    ASSERT_EQ(pf_write(fd, "0123456789", 10), 10);
    EXPECT_EQ(pf_lseek(fd, 0, SEEK_CUR), 10);
    EXPECT_EQ(pf_lseek(fd, -4, SEEK_END), 6);
    char b[8] = {};
    EXPECT_EQ(pf_read(fd, b, 8), 4);
    EXPECT_STREQ(b, "6789");
    EXPECT_EQ(pf_lseek(fd, -11, SEEK_CUR), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(pf_lseek(fd, 0, 99), -1);
    EXPECT_EQ(pf_ftruncate(fd, 3), 0);
    EXPECT_EQ(pf_fsync(fd), 0);
    EXPECT_EQ(get("f"), "012");
    EXPECT_EQ(pf_isatty(fd), 0);

    // A duplicate shares the file and its position; the file stays open
    // until both are closed.
    int d = pf_dup(fd);
    ASSERT_GE(d, 3);
    ASSERT_NE(d, fd);
    EXPECT_EQ(pf_lseek(d, 1, SEEK_SET), 1);
    EXPECT_EQ(pf_lseek(fd, 0, SEEK_CUR), 1);
    EXPECT_EQ(pf_close(fd), 0);
    EXPECT_EQ(pf_write(d, "X", 1), 1);
    EXPECT_EQ(pf_close(d), 0);
    EXPECT_EQ(get("f"), "0X2");
    char name[IOS_PATH_MAX];
    int f = pf_open("/h/f", O_RDONLY, 0);
    ASSERT_EQ(pf_ioctl(f, FIOGETNAME, name), OK);
    EXPECT_STREQ(name, "/h/f");
    pf_close(f);
}

TEST_F(IoTest, CreatTakesTheAccessModeOrPermissionBits) {
    put("c", "old contents");
    int fd = pf_creat("/h/c", O_RDWR);
    ASSERT_GE(fd, 3);
    EXPECT_EQ(hostSize("c"), 0) << "a new empty file replaces the old one";
    EXPECT_EQ(pf_write(fd, "ab", 2), 2);
    EXPECT_EQ(pf_lseek(fd, 0, SEEK_SET), 0);
    char b[4];
    EXPECT_EQ(pf_read(fd, b, 4), 2);
    pf_close(fd);
    fd = pf_creat("/h/p", 0644);  // a POSIX caller: write only
    ASSERT_GE(fd, 3);
    EXPECT_EQ(pf_write(fd, "x", 1), 1);
    EXPECT_EQ(pf_read(fd, b, 1), -1);
    pf_close(fd);
}

}  // namespace
