// Firmware code calling its C library by the standard names gets the
// platform: printf reaches the task's standard output, malloc the board's
// RAM, fopen the platform's file system.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <string>

#include "core/rtlcheck/rtlCheck.h"
#include "hw/bus.h"
#include "pf/ios.h"
#include "pf/stdio.h"
#include "tests/io/iofix.h"

namespace {

class RtlCheck : public iofix::IoTest {};

TEST_F(RtlCheck, FirmwareCallsReachThePlatform) {
    iofix::Cap out("/cap");
    int fd = out.open();
    ASSERT_GE(fd, 3);
    ioTaskStdSet(0, STD_OUT, fd);
    int rc = rtlCheck("/h/rtl.txt");
    ioTaskStdSet(0, STD_OUT, STD_OUT);
    pf_close(fd);
    ASSERT_EQ(rc, 0) << out.text();

    // printf: on the task's redirected standard output, not the process's.
    EXPECT_EQ(out.text().rfind("rtlCheck: standard output\n", 0), 0u) << out.text();
    EXPECT_NE(out.text().find("/h/rtl.txt: OK\n"), std::string::npos) << out.text();

    // malloc: a block of the board's RAM (below 32 MiB).
    EXPECT_GE(rtlCheckBlock, (unsigned long)hwRamLow());
    EXPECT_LT(rtlCheckBlock, (unsigned long)HW_RAM_SIZE);

    // fopen: the file went through the I/O system to the mounted directory.
    EXPECT_EQ(get("rtl.txt"), "run-time library check\n");
}

TEST_F(RtlCheck, FailuresAreReportedOnTheTasksOutput) {
    iofix::Cap out("/cap");
    int fd = out.open();
    ioTaskStdSet(0, STD_OUT, fd);
    ioTaskStdSet(0, STD_ERR, fd);
    int rc = rtlCheck("/h/no/such/dir/file");
    ioTaskStdSet(0, STD_OUT, STD_OUT);
    ioTaskStdSet(0, STD_ERR, STD_ERR);
    pf_close(fd);
    EXPECT_EQ(rc, -1);
    EXPECT_NE(out.text().find("rtlCheck: fopen: No such file or directory\n"), std::string::npos) << out.text();
}

}  // namespace
