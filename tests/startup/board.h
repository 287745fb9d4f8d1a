// The default board's models for the start-up tests, with the console's
// output in a pipe, the exception core, and the board's first hardware
// pass (interrupt controller and vectors), once per process.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <string>

#include "board/sysLib.h"
#include "hw/board.h"
#include "hw/bus.h"
#include "pf/kernel.h"
#include "platform/bsp/excCore.h"

namespace startup {

inline int& consoleFd() {
    static int fd = -1;
    return fd;
}

inline void boardUp() {
    if (consoleFd() >= 0) return;
    int p[2];
    if (pipe(p) != 0) return;
    fcntl(p[0], F_SETFL, O_NONBLOCK);
    fcntl(p[1], F_SETFL, O_NONBLOCK);
    fcntl(p[1], F_SETPIPE_SZ, 1 << 20);
    consoleFd() = p[0];
    static HwBoardDesc d;
    hwBoardDefaults(&d);
    char err[256];
    hwBoardLoad(hwBoardDefaultPath(), &d, err, sizeof err);
    d.serial[0] = {HW_UART_FD, 0, nullptr, -1, p[1]};
    d.serial[1].connect = HW_UART_NONE;
    hwRamInit(FALSE);
    hwBoardInit(&d);
    kernelPolledOutSet([](const char* buf, int len) { hwUartTransmit(0, buf, len); });
    excCoreInit();
}

// The console's output since the last call.
inline std::string console() {
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = read(consoleFd(), buf, sizeof buf)) > 0) out.append(buf, (size_t)n);
    return out;
}

}  // namespace startup
