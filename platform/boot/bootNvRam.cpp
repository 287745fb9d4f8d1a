// The boot ROM's side of the NVRAM: the boot line it finds there (only from
// an NVRAM whose header is valid and whose boot-line CRC holds), and the
// factory step of a new board, run in a process of its own before the image
// starts, so that the board leaves the boot ROM as a unit leaves the
// factory.
#include "platform/boot/bootNvRam.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "hw/bus.h"
#include "hw/nvram.h"
#include "hw/strataflash.h"
#include "hw/uart16550.h"
#include "pf/bootlib.h"
#include "pf/ios.h"
#include "pf/kernel.h"
#include "pf/stdio.h"
#include "pf/tick.h"
#include "platform/boot/bootrom.h"
#include "platform/bsp/execSelf.h"
#include "platform/bsp/sysClk.h"

extern char** environ;

extern "C" {
__attribute__((weak)) STATUS sysFactoryInit(const char* bootLine);
}

namespace {

// NVRAM layout as the firmware keeps it.
constexpr int NV_VALID_OFF = 16;
constexpr UINT32 NV_VALID = 0xFEEDC0DE;
constexpr int NV_BOOTLINE_CRC_OFF = 52;
constexpr int NV_BOOTLINE_OFF = 512;
constexpr int NV_BOOTLINE_CRC_LEN = 512;
constexpr int NV_BOOTLINE_LEN = 255;
// The factory's clock runs this many times faster than real time: its
// waits (flash erases, the /nvfs synchronisation) are the board's, not the
// host's.
constexpr double FACTORY_CLOCK = 50.0;

// One NVRAM byte as the processor reads it.
UINT8 nvByte(int n) {
    if (hwNvramLanes() == HW_NVRAM_LOW_LANE) return (UINT8)hwRegRead(HW_NVRAM_BASE + 4 * (UINT32)n + 3, 1);
    return (UINT8)hwRegRead(HW_NVRAM_BASE + (UINT32)n, 1);
}

void nvByteSet(int n, UINT8 v) {
    if (hwNvramLanes() == HW_NVRAM_LOW_LANE)
        hwRegWrite(HW_NVRAM_BASE + 4 * (UINT32)n + 3, v, 1);
    else
        hwRegWrite(HW_NVRAM_BASE + (UINT32)n, v, 1);
}

UINT32 nvLong(int n) {
    return (UINT32)nvByte(n) << 24 | (UINT32)nvByte(n + 1) << 16 | (UINT32)nvByte(n + 2) << 8 | nvByte(n + 3);
}

// CRC-32 of the NVRAM's boot-line area: polynomial 0x04C11DB7, most
// significant bit first, start 0, no complement.
UINT32 bootlineCrc() {
    UINT32 crc = 0;
    for (int k = 0; k < NV_BOOTLINE_CRC_LEN; k++) {
        crc ^= (UINT32)nvByte(NV_BOOTLINE_OFF + k) << 24;
        for (int b = 0; b < 8; b++) crc = (crc & 0x80000000u) ? (crc << 1) ^ 0x04C11DB7u : crc << 1;
    }
    return crc;
}

char factoryLine[BOOT_LINE_SIZE + 1];

}  // namespace

extern "C" int factoryRoot(int, int) {
    iosInit(30, 50, "/null");
    kernelClockMode(KCLOCK_REAL, FACTORY_CLOCK);
    sysClkConnect(PF_FUNC(tickAnnounce), 0);
    sysClkRateSet(60);
    sysClkEnable();
    STATUS st = sysFactoryInit(factoryLine);
    pf_fflush(pf_stdout);
    fflush(stdout);
    _exit(st == OK ? 0 : 1);
}

namespace {

// The factory process's output, on the console with carriage returns.
void forward(int fd) {
    char buf[512];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) != 0) {
        if (n < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (ssize_t k = 0; k < n; k++) {
            if (buf[k] == '\n') hwUartTransmit(0, "\r", 1);
            hwUartTransmit(0, buf + k, 1);
        }
    }
}

}  // namespace

extern "C" {

STATUS bootRomNvRamBootLine(char* buf, int len) {
    if (!buf || len <= 0 || !hwNvramBytes()) return ERROR;
    if (nvLong(NV_VALID_OFF) != NV_VALID || nvLong(NV_BOOTLINE_CRC_OFF) != bootlineCrc()) return ERROR;
    int n = 0;
    while (n < len - 1 && n < NV_BOOTLINE_LEN) {
        UINT8 c = nvByte(NV_BOOTLINE_OFF + n);
        if (!c) break;
        buf[n++] = (char)c;
    }
    buf[n] = 0;
    return OK;
}

STATUS bootRomNvRamBootLineSet(const char* line) {
    int len = line ? (int)strlen(line) : -1;
    if (len < 0 || len > NV_BOOTLINE_LEN || !hwNvramBytes() || nvLong(NV_VALID_OFF) != NV_VALID) return ERROR;
    for (int k = 0; k <= len; k++) nvByteSet(NV_BOOTLINE_OFF + k, (UINT8)line[k]);
    UINT32 crc = bootlineCrc();
    for (int b = 0; b < 4; b++) nvByteSet(NV_BOOTLINE_CRC_OFF + b, (UINT8)(crc >> (24 - 8 * b)));
    return nvLong(NV_BOOTLINE_CRC_OFF) == crc ? OK : ERROR;
}

void bootRomFactoryChild(const HwBoardDesc* desc) {
    if (!getenv(BOOT_FACTORY_ENV)) return;
    unsetenv(BOOT_FACTORY_ENV);
    if (!sysFactoryInit) _exit(1);
    // The board without its consoles' host sides (the boot ROM's process
    // keeps them): channel 0 writes to this process's output.
    static HwBoardDesc d;
    d = *desc;
    d.serial[0] = HwUartConfig{HW_UART_FD, 0, nullptr, -1, 1};
    d.serial[1] = HwUartConfig{HW_UART_NONE, 0, nullptr, -1, -1};
    d.tcpPort[0] = d.tcpPort[1] = 0;
    d.gatePort = 0;
    d.ptyLink[0][0] = d.ptyLink[1][0] = 0;
    if (hwRamInit(FALSE) != OK || hwBoardInit(&d) != OK) _exit(1);
    kernelPolledOutSet([](const char* buf, int len) { hwUartTransmit(0, buf, len); });
    // The boot line the boot ROM holds (changed at its prompt, or the
    // description's default).
    const char* line = getenv(BOOT_FACTORY_LINE_ENV);
    snprintf(factoryLine, sizeof factoryLine, "%s", line && *line ? line : desc->defaultBootLine);
    unsetenv(BOOT_FACTORY_LINE_ENV);
    kernelInit(PF_FUNC(factoryRoot), 20000, nullptr, nullptr, 10000, 0);
    _exit(1);
}

STATUS bootRomFactory(const char* bootLine) {
    if ((!hwNvramIsNew() && !hwFlashIsNew()) || !sysFactoryInit || !pfArgv || !pfArgv[0]) return OK;
    bootRomSay("New board: making its NVRAM and flash as the unit leaves the factory...\n");
    std::vector<char*> env;
    static char mark[] = BOOT_FACTORY_ENV "=1";
    for (char** e = environ; *e; e++)
        if (strncmp(*e, BOOT_FACTORY_ENV "=", sizeof BOOT_FACTORY_ENV) != 0 &&
            strncmp(*e, BOOT_FACTORY_LINE_ENV "=", sizeof BOOT_FACTORY_LINE_ENV) != 0)
            env.push_back(*e);
    env.push_back(mark);
    static std::string lineVar;
    lineVar = std::string(BOOT_FACTORY_LINE_ENV "=") + (bootLine ? bootLine : "");
    env.push_back(&lineVar[0]);
    env.push_back(nullptr);
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0) return ERROR;
    pid_t pid = fork();
    if (pid == 0) {
        dup2(p[1], 1);
        dup2(p[1], 2);
        pfExecSelf(pfArgv, env.data());
        _exit(127);
    }
    close(p[1]);
    if (pid < 0) {
        close(p[0]);
        return ERROR;
    }
    forward(p[0]);
    close(p[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        bootRomSay("The factory step failed; the board starts as it is.\n");
        return ERROR;
    }
    return OK;
}

}  // extern "C"
