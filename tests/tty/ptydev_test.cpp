// Terminals as devices of the I/O system: a serial device over a channel,
// the single-key confirmation on a task's standard input, and
// pseudo-terminal pairs.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <string>

#include "pf/ios.h"
#include "pf/kernel.h"
#include "pf/ptydrv.h"
#include "pf/stdio.h"
#include "pf/tty.h"
#include "support/ktest.h"
#include "support/siochan.h"

namespace {

using ktest::FakeChan;

int resets = 0;
void onReset(int) { resets++; }

class TtyDev : public testing::Test {
   protected:
    ktest::AsTask self_{100};
    void SetUp() override { iosInit(30, 50, "/null"); }
};

TEST_F(TtyDev, SerialDeviceReadsLinesAndAsksForOneKey) {
    FakeChan ch;
    ASSERT_EQ(OK, ttyDrv());
    ASSERT_EQ(OK, ttyDevCreate((char*)"/tyCo/0", &ch.chan, 512, 512));
    EXPECT_EQ(SIO_MODE_INT, ch.mode);
    int fd = pf_open("/tyCo/0", O_RDWR, 0);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(OK, pf_ioctl(fd, FIOBAUDRATE, 19200));
    EXPECT_EQ(19200, ch.baud);
    ASSERT_EQ(OK, pf_ioctl(fd, FIOSETOPTIONS, OPT_TERMINAL));
    EXPECT_EQ(1, pf_isatty(fd));

    // The console as the task's standard input and output.
    ioTaskStdSet(0, STD_IN, fd);
    ioTaskStdSet(0, STD_OUT, fd);
    ch.type("bootChange\r");
    char line[64] = {};
    EXPECT_EQ(11, pf_read(STD_IN, line, sizeof line - 1));
    EXPECT_STREQ("bootChange\n", line);
    EXPECT_EQ("bootChange\r\n", ch.out);

    // "Do you want to continue? (y or n) ": one key with echo, typed-ahead
    // input dropped, the options back afterwards.
    ch.type("yes");  // typed before the question: dropped
    ch.out.clear();
    pf_printf("Do you want to continue? (y or n) ");
    pf_ioctl(STD_IN, FIOSETOPTIONS, 0x2F);
    pf_ioctl(STD_IN, FIORFLUSH, 0);
    ch.type("n");
    char key = 0;
    EXPECT_EQ(1, pf_read(STD_IN, &key, 1));
    pf_ioctl(STD_IN, FIOSETOPTIONS, 0x7F);
    EXPECT_EQ('n', key);
    EXPECT_EQ("Do you want to continue? (y or n) n", ch.out);
    EXPECT_EQ(0x7F, pf_ioctl(fd, FIOGETOPTIONS, 0));

    // The monitor-trap character returns to the boot ROM unless disabled.
    KernelResetHandler old = kernelResetHandlerSet(onReset);
    tyMonitorTrapSet((char)255);
    ch.type("\x18");
    ktest::settle();
    EXPECT_EQ(0, resets);
    tyMonitorTrapSet(0x18);
    ch.type("\x18");
    ktest::settle();
    EXPECT_EQ(1, resets);
    kernelResetHandlerSet(old);
    ioTaskStdSet(0, STD_IN, STD_IN);
    ioTaskStdSet(0, STD_OUT, STD_OUT);
    pf_close(fd);
}

TEST_F(TtyDev, PseudoTerminalPairCarriesBothWays) {
    ASSERT_EQ(OK, ptyDrv());
    ASSERT_EQ(OK, ptyDevCreate((char*)"/pty/telnet0.", 1024, 1024));
    EXPECT_EQ(ERROR, ptyDevCreate((char*)"/pty/telnet0.", 1024, 1024));  // the names are taken
    int m = pf_open("/pty/telnet0.M", O_RDWR, 0);
    int s = pf_open("/pty/telnet0.S", O_RDWR, 0);
    ASSERT_GE(m, 0);
    ASSERT_GE(s, 0);
    ASSERT_EQ(OK, pf_ioctl(s, FIOSETOPTIONS, OPT_TERMINAL));
    EXPECT_EQ(1, pf_isatty(s));

    // What the far end types is edited and echoed by the slave terminal.
    ASSERT_EQ(8, pf_write(m, "helo\blo\r", 8));
    char buf[128] = {};
    EXPECT_EQ(6, pf_read(s, buf, sizeof buf - 1));
    EXPECT_STREQ("hello\n", buf);
    memset(buf, 0, sizeof buf);
    ssize_t n = pf_read(m, buf, sizeof buf - 1);
    EXPECT_EQ("helo\b \blo\r\n", std::string(buf, n > 0 ? (size_t)n : 0));

    // What the slave's user writes comes out of the master; the master's
    // reader waits for it.
    std::string got;
    ktest::spawn("tTnetO", 50, [&] {
        char b[64];
        ssize_t k = pf_read(m, b, sizeof b);
        got.assign(b, k > 0 ? (size_t)k : 0);
    });
    ktest::settle();
    EXPECT_EQ("", got);
    ASSERT_EQ(7, pf_write(s, "value\n", 6) + 1);
    ktest::settle();
    EXPECT_EQ("value\r\n", got);

    EXPECT_EQ(ERROR, ptyDevRemove((char*)"/pty/telnet0."));  // still open
    pf_close(m);
    pf_close(s);
    EXPECT_EQ(OK, ptyDevRemove((char*)"/pty/telnet0."));
    EXPECT_LT(pf_open("/pty/telnet0.S", O_RDWR, 0), 0);
}

}  // namespace
