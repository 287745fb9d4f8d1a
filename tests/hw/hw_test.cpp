// Board models: the interrupt controller's latching and outputs, the
// watchdog's two stages, the software reset's start type, the board
// description reader, the serial channel in interrupt mode.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <string>
#include <thread>
#include <unistd.h>

#include "hw/board.h"
#include "hw/bus.h"
#include "hw/core_regs.h"
#include "hw/core_timers.h"
#include "hw/spr.h"
#include "hw/uart16550.h"
#include "hw/uic.h"
#include "pf/cpu.h"
#include "pf/hwio.h"
#include "pf/intr.h"
#include "pf/kernel.h"
#include "pf/reboot.h"
#include "pf/ios.h"
#include "pf/sio.h"
#include "pf/stdio.h"
#include "pf/task.h"
#include "pf/tty.h"
#include "platform/bsp/ns16550Sio.h"
#include "platform/bsp/sysClk.h"
#include "platform/bsp/uicLib.h"
#include "support/ktest.h"

TEST(Uic, LevelAndEdgeLatching) {
    ASSERT_EQ(hwUicInit(), OK);
    hwDcrWrite(UIC0_PR, 0xFFFFFFFF);  // active high
    hwDcrWrite(UIC0_TR, UIC_BIT(3));  // source 3 edge-triggered
    hwDcrWrite(UIC0_SR, 0xFFFFFFFF);
    EXPECT_EQ(hwDcrRead(UIC0_SR), 0u);
    hwUicInput(5, 1);
    hwDcrWrite(UIC0_SR, UIC_BIT(5));  // still active: latches again
    EXPECT_EQ(hwDcrRead(UIC0_SR), UIC_BIT(5));
    hwUicInput(5, 0);
    hwDcrWrite(UIC0_SR, UIC_BIT(5));
    EXPECT_EQ(hwDcrRead(UIC0_SR), 0u);
    hwUicInput(3, 1);
    hwDcrWrite(UIC0_SR, UIC_BIT(3));  // an edge latches once
    EXPECT_EQ(hwDcrRead(UIC0_SR), 0u);
    // Outputs: enabled sources only, critical ones to the critical input.
    hwUicInput(3, 0);
    hwUicInput(3, 1);
    hwUicInput(25, 1);
    EXPECT_EQ(hwDcrRead(UIC0_MSR), 0u);
    EXPECT_FALSE(cpuIrqGet(CPU_IRQ_EXT));
    hwDcrWrite(UIC0_CR, UIC_BIT(25));
    hwDcrWrite(UIC0_ER, UIC_BIT(3) | UIC_BIT(25));
    EXPECT_EQ(hwDcrRead(UIC0_MSR), UIC_BIT(3) | UIC_BIT(25));
    EXPECT_TRUE(cpuIrqGet(CPU_IRQ_EXT));
    EXPECT_TRUE(cpuIrqGet(CPU_IRQ_CRIT));
    hwDcrWrite(UIC0_SR, UIC_BIT(3));
    EXPECT_FALSE(cpuIrqGet(CPU_IRQ_EXT));
    hwUicInput(25, 0);
    hwDcrWrite(UIC0_SR, UIC_BIT(25));
    EXPECT_FALSE(cpuIrqGet(CPU_IRQ_CRIT));
}

namespace {
int bites = 0;
int resetKind = -1;
int bite(int) {
    bites++;
    return 0;
}
void onReset(int) { resetKind = hwLastResetKind(); }
}  // namespace

TEST(Watchdog, FirstExpiryInterruptsSecondResets) {
    ktest::AsTask self;
    hwCoreRegsInit(0x40110145);
    kernelResetHandlerSet(onReset);
    sysWdtConnect(PF_FUNC(bite), 0);
    hwSprWrite(SPR_TCR, hwSprRead(SPR_TCR) | 0x30000000);  // reset the system on the second expiry
    sysWdtEnable();
    coreTimersWatchdogStep();  // a missed feed: the interrupt
    EXPECT_EQ(bites, 1);
    EXPECT_EQ(resetKind, -1);
    hwSprWrite(SPR_TSR, TSR_ENW | TSR_WIS);  // fed
    coreTimersWatchdogStep();
    EXPECT_EQ(bites, 2);
    EXPECT_EQ(resetKind, -1);
    coreTimersWatchdogStep();  // not fed since: the board resets
    EXPECT_EQ(resetKind, HW_RESET_SYSTEM);
}

TEST(SoftwareReset, HandsTheBootRomTheMarkersCode) {
    // USPRG0 as the firmware leaves it: the marker with a 17-bit code (the
    // top bit of the code lies in the marker's half-word); without the
    // marker the boot ROM makes a cold start.
    static int startType;
    hwCoreRegsInit(0x40110145);
    KernelResetHandler old = kernelResetHandlerSet([](int t) { startType = t; });
    const struct {
        UINT32 usprg0;
        int startType;
    } cases[] = {
        {HW_USPRG0_MARK | 0x00001, 0x00001},
        {HW_USPRG0_MARK | 0x10004, 0x10004},
        {0x12340001, BOOT_CLEAR},
    };
    for (auto& c : cases) {
        startType = -1;
        hwSprWrite(SPR_USPRG0, c.usprg0);
        hwSprWrite(SPR_DBCR0, (UINT32)HW_RESET_CORE << 28);
        EXPECT_EQ(startType, c.startType) << std::hex << c.usprg0;
        EXPECT_EQ(hwLastResetKind(), HW_RESET_CORE);
    }
    kernelResetHandlerSet(old);
}

TEST(BoardDescription, ReadsTheShippedDefaultAndReportsErrors) {
    HwBoardDesc d;
    hwBoardDefaults(&d);
    char err[256] = "";
    ASSERT_EQ(hwBoardLoad(hwBoardDefaultPath(), &d, err, sizeof err), OK) << err;
    EXPECT_EQ(d.pciCount, 9);
    EXPECT_EQ(d.serial[0].connect, HW_UART_STDIO);
    EXPECT_EQ(d.bankMiB[0] + d.bankMiB[1], 32u);

    const struct {
        const char* text;
        const char* error;
    } bad[] = {
        {"[board]\npvr = nope\n", "board:2: Error while parsing floating-point: expected 'nan', saw 'no'"},
        {"[serial.0]\nconnect = \"telnet\"\n", "board:2: serial.0.connect must be \"stdio\", \"pty\", \"tcp\" or \"none\""},
        {"[serial.1]\nconnect = \"tcp\"\n", "board:2: serial.1.port is needed with connect = \"tcp\""},
        {"[board]\nsdram_mib = [16, 8]\n", "board:2: the banks add up to 24 MiB; the board has 32"},
        {"[board]\nname = \"x\"\ncolour = 3\n", "board:3: unknown setting board.colour"},
        {"[[pci]]\nat = \"0.40.0\"\nkind = \"isp2200\"\n", "board:2: bad PCI position \"0.40.0\" (bus.device.function)"},
        {"[board]\nname = \"x\n", "board:2: Error while parsing string: unescaped control characters other than TAB "
                                     "(U+0009) are explicitly prohibited"},
        {"[board]\n[board]\n", "board:2: Error while parsing table header: cannot redefine existing table 'board'"},
        // Valid TOML that no setting takes, and unknown keys however written.
        {"[board]\nname = \"x\"\npvr = 1.5\n", "board:3: board.pvr must be a number"},
        {"[boot]\ncountdown = 1979-05-27\n", "board:2: boot.countdown must be a number"},
        {"serial = { 1 = { connect = \"none\", speed = 9600 } }\n", "board:1: unknown setting serial.1.speed"},
        {"[board]\nsdram_mib = [[16, 16], 0]\n", "board:2: board.sdram_mib.0 must be a number"},
        // Beyond ASCII outside comments (in a key the TOML library itself
        // went wrong on these).
        {"[fpga]\nshow_ledN\xd2\x94V = true\n", "board:2: only ASCII characters may stand outside comments"},
        {"[board]\nname = '''a\n\xc3\xa9'''\n", "board:3: only ASCII characters may stand outside comments"},
    };
    for (auto& b : bad) {
        hwBoardDefaults(&d);
        EXPECT_EQ(hwBoardParse(b.text, "board", &d, err, sizeof err), ERROR) << b.text;
        EXPECT_STREQ(err, b.error);
    }
    hwBoardDefaults(&d);
    ASSERT_EQ(hwBoardParse("[serial.1]\nconnect = \"tcp\"  # remote\nport = 0x1F90\n", "b", &d, err, sizeof err), OK)
        << err;
    EXPECT_EQ(d.tcpPort[1], 0x1F90);
    // Comments may hold any character; a '#' in a string starts none.
    hwBoardDefaults(&d);
    ASSERT_EQ(hwBoardParse("# caf\xc3\xa9\n[board]\nname = \"a#\\\"b\"  # \xe2\x80\x94 x\n", "b", &d, err, sizeof err), OK)
        << err;
    EXPECT_STREQ(d.name, "a#\"b");

    // Any TOML a user writes: dotted keys, inline tables, literal and
    // multi-line strings, arrays over several lines, underscores in numbers.
    hwBoardDefaults(&d);
    const char* full =
        "board.name = 'Lit\\eral'\n"
        "board.pvr = 0x4011_0145\n"
        "board.sdram_mib = [\n  16,  # bank 0\n  16,\n  0,\n  0,\n]\n"
        "serial = { 0 = { connect = \"none\" }, 1 = { connect = \"tcp\", port = 4_000 } }\n"
        "[boot]\n"
        "default_line = \"\"\"\\\n    korEmac(0,0)host:vxWorks \\\n    e=10.0.0.2\"\"\"\n";
    ASSERT_EQ(hwBoardParse(full, "b", &d, err, sizeof err), OK) << err;
    EXPECT_STREQ(d.name, "Lit\\eral");
    EXPECT_EQ(d.pvr, 0x40110145u);
    EXPECT_EQ(d.bankMiB[0] + d.bankMiB[1], 32u);
    EXPECT_EQ(d.serial[0].connect, HW_UART_NONE);
    EXPECT_EQ(d.serial[1].connect, HW_UART_TCP);
    EXPECT_EQ(d.tcpPort[1], 4000);
    EXPECT_STREQ(d.defaultBootLine, "korEmac(0,0)host:vxWorks e=10.0.0.2");
}

namespace {
std::string received;
int putRcv(void*, char c) {
    received += c;
    return OK;
}
// Channel 1 on two pipes (in: the line towards the board, out: from it),
// its interrupt source routed through the interrupt controller.
SIO_CHAN* serialChannel(int* in, int* out) {
    if (pipe(in) != 0 || pipe(out) != 0) return nullptr;
    fcntl(out[0], F_SETFL, O_NONBLOCK);
    HwUartConfig cfg{HW_UART_FD, 0, nullptr, in[0], out[1]};
    if (hwUartCreate(1, &cfg) != OK || hwUicInit() != OK) return nullptr;
    hwDcrWrite(UIC0_PR, 0xFFFFFFFF);
    _func_intConnectRtn = sysUicIntConnect;
    _func_intEnableRtn = sysUicIntEnable;
    cpuVecHandlerSet(_EXC_OFF_INTR, [](int, void*) { sysUicIntHandler(); });
    return sysSerialChanGet(1);
}
}  // namespace

TEST(Serial, InterruptModeReceivesAndTransmits) {
    ktest::AsTask self;
    int in[2], out[2];
    SIO_CHAN* ch = serialChannel(in, out);
    ASSERT_NE(ch, nullptr);
    ASSERT_EQ(sioIoctl(ch, SIO_BAUD_SET, (void*)9600), OK);
    EXPECT_EQ(hwUartDivisor(1), hwUartClock() / (16 * 9600) + 0u);  // 11059200 / 153600 = 72
    sioCallbackInstall(ch, SIO_CALLBACK_PUT_RCV_CHAR, PF_FUNC(putRcv), nullptr);
    static const char* tx = "ok\n";
    static int txPos = 0;
    sioCallbackInstall(ch, SIO_CALLBACK_GET_TX_CHAR, PF_FUNC(+[](void*, char* c) {
                           if (!tx[txPos]) return ERROR;
                           *c = tx[txPos++];
                           return OK;
                       }),
                       nullptr);
    intConnect(INUM_TO_IVEC(1), (VOIDFUNCPTR)ns16550Int, (int)(intptr_t)ch);
    intEnable(1);
    ASSERT_EQ(sioIoctl(ch, SIO_MODE_SET, (void*)SIO_MODE_INT), OK);
    ASSERT_EQ(write(in[1], "hello", 5), 5);
    for (int k = 0; k < 200 && received.size() < 5; k++) {
        usleep(5000);
        cpuPreemptPoint();
    }
    EXPECT_EQ(received, "hello");
    sioTxStartup(ch);
    cpuPreemptPoint();
    char buf[16] = {};
    EXPECT_EQ(read(out[0], buf, sizeof buf), 3);
    EXPECT_STREQ(buf, "ok\n");
}

// A raw terminal whose reader falls behind: the channel keeps what the
// terminal has no room for and stops receiving, so a long transfer (a
// ZMODEM upload, say) arrives whole and in order however small the ring.
TEST(Serial, ARawTerminalHoldsTheSenderBackInsteadOfLosingInput) {
    ktest::AsTask self;
    int in[2], out[2];
    SIO_CHAN* ch = serialChannel(in, out);
    ASSERT_NE(ch, nullptr);
    ASSERT_EQ(iosInit(30, 50, "/null"), OK);
    ASSERT_EQ(ttyDrv(), OK);
    ASSERT_EQ(ttyDevCreate((char*)"/tyCo/1", ch, 64, 64), OK);
    intConnect(INUM_TO_IVEC(1), (VOIDFUNCPTR)ns16550Int, (int)(intptr_t)ch);
    intEnable(1);
    int fd = pf_open("/tyCo/1", O_RDWR, 0);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(pf_ioctl(fd, FIOSETOPTIONS, 0), OK);  // raw: no echo, no line editing
    std::string sent;
    for (int k = 0; k < 20000; k++) sent += (char)(k * 7 + k / 251);
    std::thread writer([&] {
        size_t at = 0;
        while (at < sent.size()) {
            ssize_t n = write(in[1], sent.data() + at, sent.size() - at);
            if (n <= 0) break;
            at += (size_t)n;
        }
    });
    std::string got;
    char buf[40];
    while (got.size() < sent.size()) {
        int n = pf_read(fd, buf, sizeof buf);
        ASSERT_GT(n, 0);
        got.append(buf, (size_t)n);
        if (got.size() % 2000 < sizeof buf) usleep(20000);  // the reader falls behind now and then
    }
    writer.join();
    EXPECT_TRUE(got == sent) << "got " << got.size() << " bytes";
    pf_close(fd);
}
