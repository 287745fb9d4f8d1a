// The I/O system: device lookup, descriptors, standard descriptors per task
// and global, the null device, the default path and relative names.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <vector>

#include "pf/ios.h"
#include "pf/stdio.h"
#include "pf/task.h"
#include "support/ktest.h"
#include "tests/io/iofix.h"

using iofix::Cap;
using iofix::IoTest;

namespace {

struct Lookup {
    const char* name;
    const char* dev;   // expected device, NULL for none
    const char* tail;  // expected name tail
};

TEST_F(IoTest, DeviceFoundByLongestPrefixElseTheDefaultDevice) {
    Cap a("/a"), ab("/ab"), abc("/ab/c");
    const Lookup cases[] = {
        {"/ab/cd", "/ab/c", "d"}, {"/ab/c", "/ab/c", ""}, {"/abx", "/ab", "x"},
        {"/a/b", "/a", "/b"},     {"/h/x/y", "/h", "/x/y"},
    };
    for (const Lookup& c : cases) {
        char* tail = nullptr;
        DEV_HDR* d = iosDevFind(c.name, &tail);
        ASSERT_NE(d, nullptr) << c.name;
        EXPECT_STREQ(d->name, c.dev) << c.name;
        EXPECT_STREQ(tail, c.tail) << c.name;
    }
    // A name of no device: none until there is a default path, then its device
    // with the whole name as the tail.
    char* tail = nullptr;
    errno = 0;
    EXPECT_EQ(iosDevFind("rel/name", &tail), nullptr);
    EXPECT_EQ(errno, S_iosLib_DEVICE_NOT_FOUND);
    ASSERT_EQ(ioDefPathSet("/ab"), OK);
    DEV_HDR* d = iosDevFind("rel/name", &tail);
    ASSERT_NE(d, nullptr);
    EXPECT_STREQ(d->name, "/ab");
    EXPECT_STREQ(tail, "rel/name");
}

TEST_F(IoTest, DeviceNamesAreUniqueAndDeletedDevicesAreGone) {
    Cap a("/a");
    iofix::CapDev other;
    errno = 0;
    EXPECT_EQ(iosDevAdd(&other.hdr, "/a", iofix::capDrv()), ERROR);
    EXPECT_EQ(errno, S_iosLib_DUPLICATE_DEVICE_NAME);
    EXPECT_EQ(iosDevAdd(&other.hdr, "/b", 29), ERROR);  // no such driver
    {
        Cap b("/a/b");
        EXPECT_STREQ(iosDevFind("/a/b/x", nullptr)->name, "/a/b");
    }
    EXPECT_STREQ(iosDevFind("/a/b/x", nullptr)->name, "/a");
}

TEST_F(IoTest, DevsListsDriverNumberAndName) {
    Cap out("/cap");
    int fd = out.open();
    ASSERT_GE(fd, 3);
    ioTaskStdSet(0, STD_OUT, fd);
    devs();
    ioTaskStdSet(0, STD_OUT, STD_OUT);
    // Devices in the order they were added: the null device comes first.
    std::string want = "drv name\n  0 /null\n";
    want += "  " + std::to_string(iosDevFind("/h", nullptr)->drvNum) + " /h\n";
    want += "  " + std::to_string(iofix::capDrv()) + " /cap\n";
    EXPECT_EQ(out.text(), want);
    pf_close(fd);
}

TEST_F(IoTest, FiftyDescriptorsFromThreeThenTooManyOpenFiles) {
    Cap c("/cap");
    std::vector<int> fds;
    for (int k = 0; k < 50; k++) {
        int fd = c.open();
        ASSERT_EQ(fd, 3 + k);
        fds.push_back(fd);
    }
    int opens = c.dev().opens;
    errno = 0;
    EXPECT_EQ(c.open(), ERROR);
    EXPECT_EQ(errno, S_iosLib_TOO_MANY_OPEN_FILES);
    EXPECT_EQ(c.dev().opens, opens) << "the driver is not asked when no descriptor is free";
    EXPECT_EQ(pf_fopen("/null", "r"), nullptr);

    ASSERT_EQ(pf_close(17), 0);
    EXPECT_EQ(c.open(), 17) << "a closed descriptor is given out again";
    for (int fd : fds) EXPECT_EQ(pf_close(fd), 0);
}

TEST_F(IoTest, ClosedOrUnknownDescriptorsAreRefused) {
    char b[4];
    for (int fd : {-1, 3, 52, 53, 1000}) {
        errno = 0;
        EXPECT_EQ(pf_read(fd, b, 1), -1) << fd;
        EXPECT_EQ(errno, S_iosLib_INVALID_FILE_DESCRIPTOR) << fd;
    }
    int fd = pf_open("/null", O_RDWR, 0);
    ASSERT_EQ(pf_close(fd), 0);
    EXPECT_EQ(pf_close(fd), -1);
    EXPECT_EQ(pf_write(fd, "x", 1), -1);
}

TEST_F(IoTest, NullDeviceSwallowsWritesAndReadsNothing) {
    int fd = pf_open("/null", O_RDWR, 0);
    ASSERT_GE(fd, 3);
    EXPECT_EQ(pf_write(fd, "abc", 3), 3);
    char b[8];
    EXPECT_EQ(pf_read(fd, b, sizeof b), 0);
    int n = -1;
    EXPECT_EQ(pf_ioctl(fd, FIONREAD, &n), OK);
    EXPECT_EQ(n, 0);
    EXPECT_EQ(pf_close(fd), 0);

    // Code built with the host's headers asks with the host's code.
    put("three", "abc");
    fd = pf_open("/h/three", O_RDONLY, 0);
#if defined(__powerpc__)
    const int hostFionread = 0x4004667F;  // _IOR('f', 127, int)
#else
    const int hostFionread = 0x541B;
#endif
    EXPECT_EQ(pf_ioctl(fd, hostFionread, &n), OK);
    EXPECT_EQ(n, 3);
    pf_close(fd);

    FILE* fp = pf_fopen("/null", "r");
    ASSERT_NE(fp, nullptr);
    EXPECT_EQ(pf_fgetc(fp), EOF);
    EXPECT_TRUE(pf_feof(fp));
    EXPECT_EQ(pf_fclose(fp), 0);
}

TEST_F(IoTest, StandardOutputPerTaskThenGlobal) {
    Cap global("/cap/g"), mine("/cap/a");
    int g = global.open(), a = mine.open();
    ioGlobalStdSet(STD_OUT, g);

    int tA = ktest::spawn("tA", 50, [&] {
        pf_printf("A1\n");
        taskSuspend(0);
        pf_printf("A2\n");
    });
    int tB = ktest::spawn("tB", 50, [&] {
        pf_printf("B1\n");
        taskSuspend(0);
        pf_printf("B2\n");
    });
    ktest::settle();
    EXPECT_EQ(global.text(), "A1\nB1\n");

    // A gets its own; B follows the global one as it changes.
    ioTaskStdSet(tA, STD_OUT, a);
    EXPECT_EQ(ioTaskStdGet(tA, STD_OUT), a);
    EXPECT_EQ(ioTaskStdGet(tB, STD_OUT), g);
    Cap later("/cap/l");
    int l = later.open();
    ioGlobalStdSet(STD_OUT, l);
    taskResume(tA);
    taskResume(tB);
    ktest::settle();
    EXPECT_EQ(mine.text(), "A2\n");
    EXPECT_EQ(later.text(), "B2\n");
    EXPECT_EQ(global.text(), "A1\nB1\n");

    // pf_stdout is the caller's at each use, also when kept in a variable.
    FILE* out = pf_stdout;
    ioTaskStdSet(0, STD_OUT, a);
    pf_fprintf(out, "T\n");
    pf_fputs("U\n", out);
    EXPECT_EQ(mine.text(), "A2\nT\nU\n");
    ioTaskStdSet(0, STD_OUT, STD_OUT);
    pf_fprintf(out, "V\n");
    EXPECT_EQ(later.text(), "B2\nV\n");
    for (int fd : {g, a, l}) pf_close(fd);
}

TEST_F(IoTest, ClosingAStandardDescriptorsFileEndsThatRole) {
    Cap c("/cap");
    int fd = c.open();
    ioGlobalStdSet(STD_ERR, fd);
    EXPECT_EQ(ioGlobalStdGet(STD_ERR), fd);
    ASSERT_EQ(pf_close(fd), 0);
    EXPECT_EQ(ioGlobalStdGet(STD_ERR), STD_ERR) << "no role for a descriptor number given out again";
    int again = pf_open("/null", O_RDWR, 0);
    EXPECT_EQ(again, fd);
    EXPECT_EQ(ioGlobalStdGet(STD_ERR), STD_ERR);
    // Closing 0 to 2 leaves them open.
    EXPECT_EQ(pf_close(STD_OUT), 0);
    EXPECT_EQ(pf_write(STD_OUT, "", 0), 0);
    pf_close(again);
}

TEST_F(IoTest, TaskStandardInputReadsTheRedirectedFile) {
    put("in.txt", "first line\nsecond\n");
    int fd = pf_open("/h/in.txt", O_RDONLY, 0);
    ASSERT_GE(fd, 3);
    ioTaskStdSet(0, STD_IN, fd);
    char line[32];
    ASSERT_NE(pf_fgets(line, sizeof line, pf_stdin), nullptr);
    EXPECT_STREQ(line, "first line\n");
    EXPECT_EQ(pf_getchar(), 's');
    ioTaskStdSet(0, STD_IN, STD_IN);
    pf_close(fd);
}

TEST_F(IoTest, RelativeNamesResolveAgainstTheDefaultPath) {
    ASSERT_EQ(pf_mkdir("/h/sub", 0755), 0);
    ASSERT_EQ(pf_chdir("/h/sub"), 0);
    char cwd[IOS_PATH_MAX];
    ASSERT_NE(pf_getcwd(cwd, sizeof cwd), nullptr);
    EXPECT_STREQ(cwd, "/h/sub");

    struct Case {
        const char* name;
        const char* tail;
    } const cases[] = {
        {"f.txt", "/sub/f.txt"},  {"./a/../f.txt", "/sub/f.txt"}, {"../g", "/g"},
        {"", "/sub"},              {"/h/../../x", "/x"},           {"/h//sub///y/", "/sub/y"},
        {"/h", ""},
    };
    for (const Case& c : cases) {
        DEV_HDR* d = nullptr;
        char tail[IOS_PATH_MAX];
        ASSERT_EQ(ioFullFileNameGet(c.name, &d, tail), OK) << c.name;
        EXPECT_STREQ(d->name, "/h") << c.name;
        EXPECT_STREQ(tail, c.tail) << c.name;
    }
    int fd = pf_open("f.txt", O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(fd, 3);
    EXPECT_EQ(pf_write(fd, "x", 1), 1);
    pf_close(fd);
    EXPECT_EQ(get("sub/f.txt"), "x");
    fd = pf_open("../../../escape", O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(fd, 3) << "\"..\" stops at the device's root";
    pf_close(fd);
    EXPECT_EQ(hostSize("escape"), 0);

    // chdir checks what it is given; the path stays on failure.
    errno = 0;
    EXPECT_EQ(pf_chdir("missing"), -1);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(pf_chdir("f.txt"), -1);
    EXPECT_EQ(errno, ENOTDIR);
    ASSERT_EQ(pf_chdir(".."), 0);
    ioDefPathGet(cwd);
    EXPECT_STREQ(cwd, "/h");
    EXPECT_EQ(ioDefPathSet("nodev"), OK) << "relative to the default path";
    ioDefPathGet(cwd);
    EXPECT_STREQ(cwd, "/h/nodev");
    EXPECT_EQ(pf_getcwd(cwd, 4), nullptr);
    EXPECT_EQ(errno, ERANGE);
}

TEST_F(IoTest, DefaultPathIsPerTaskAndNewTasksStartInTheLastOneSet) {
    ASSERT_EQ(pf_mkdir("/h/one", 0755), 0);
    ASSERT_EQ(pf_mkdir("/h/two", 0755), 0);
    ASSERT_EQ(ioDefPathSet("/h/one"), OK);
    std::string seen, after;
    int t = ktest::spawn("tPath", 50, [&] {
        char p[IOS_PATH_MAX];
        ioDefPathGet(p);
        seen = p;
        pf_chdir("/h/two");
        taskSuspend(0);
        ioDefPathGet(p);
        after = p;
    });
    ktest::settle();
    EXPECT_EQ(seen, "/h/one");
    char p[IOS_PATH_MAX];
    ioDefPathGet(p);
    EXPECT_STREQ(p, "/h/one") << "another task's chdir leaves this task's path";
    ASSERT_EQ(ioDefPathSet("/h"), OK);
    taskResume(t);
    ktest::settle();
    EXPECT_EQ(after, "/h/two");
    std::string fresh;
    ktest::spawn("tNew", 50, [&] {
        char q[IOS_PATH_MAX];
        ioDefPathGet(q);
        fresh = q;
    });
    ktest::settle();
    EXPECT_EQ(fresh, "/h");
}

TEST_F(IoTest, ShowsListOpenFilesAndDrivers) {
    Cap out("/cap");
    int o = out.open();
    int f = pf_open("/h/shown", O_WRONLY | O_CREAT, 0644);
    ioGlobalStdSet(STD_IN, f);
    ioTaskStdSet(0, STD_OUT, o);
    iosFdShow();
    iosDrvShow();
    ioTaskStdSet(0, STD_OUT, STD_OUT);
    const std::string& t = out.text();
    EXPECT_NE(t.find(" fd name                 drv\n"), std::string::npos) << t;
    char row[80];
    snprintf(row, sizeof row, "%3d %-20s %3d in\n", f, "/h/shown", iosDevFind("/h", nullptr)->drvNum);
    EXPECT_NE(t.find(row), std::string::npos) << t;
    EXPECT_NE(t.find("drv    create     delete       open      close"), std::string::npos) << t;
    pf_close(f);
    pf_close(o);
}

int closes = 0;
int countClose(iofix::CapDev*) {
    closes++;
    return OK;
}

TEST_F(IoTest, ADriverInUseIsRemovedOnlyByForce) {
    int drv = iosDrvInstall(PF_FUNC(iofix::capOpen), nullptr, PF_FUNC(iofix::capOpen), PF_FUNC(countClose),
                            PF_FUNC(iofix::capRead), PF_FUNC(iofix::capWrite), PF_FUNC(iofix::capIoctl));
    ASSERT_GT(drv, 0);
    iofix::CapDev dev;
    ASSERT_EQ(iosDevAdd(&dev.hdr, "/gone", drv), OK);
    int a = pf_open("/gone", O_RDWR, 0), b = pf_open("/gone", O_RDWR, 0);
    int c = pf_dup(a);
    ASSERT_GE(c, 3);
    ioGlobalStdSet(STD_OUT, b);
    errno = 0;
    EXPECT_EQ(iosDrvRemove(drv, FALSE), ERROR);
    EXPECT_EQ(errno, EBUSY);
    EXPECT_EQ(pf_write(a, "x", 1), 1);
    EXPECT_EQ(iosDrvRemove(drv, TRUE), OK);
    EXPECT_EQ(closes, 2) << "each open file closed once, also when shared";
    for (int fd : {a, b, c}) EXPECT_EQ(pf_write(fd, "x", 1), -1) << fd;
    EXPECT_EQ(ioGlobalStdGet(STD_OUT), STD_OUT);
    EXPECT_EQ(pf_open("/gone", O_RDWR, 0), ERROR);
    EXPECT_EQ(errno, S_ioLib_NO_DRIVER);
    iosDevDelete(&dev.hdr);
}

}  // namespace
