#include "support/board.h"

#include <fcntl.h>
#include <unistd.h>

#include "hw/bus.h"
#include "pf/kernel.h"
#include "platform/bsp/excCore.h"

namespace ktest {

namespace {
int consoleFd = -1;
}

bool boardIsUp() { return consoleFd >= 0; }

STATUS boardUp(HwBoardDesc* d) {
    if (consoleFd >= 0) return OK;
    int p[2];
    if (pipe(p) != 0) return ERROR;
    fcntl(p[0], F_SETFL, O_NONBLOCK);
    fcntl(p[1], F_SETFL, O_NONBLOCK);
    fcntl(p[1], F_SETPIPE_SZ, 1 << 20);
    consoleFd = p[0];
    d->serial[0] = {HW_UART_FD, 0, nullptr, -1, p[1]};
    d->serial[1].connect = HW_UART_NONE;
    hwRamInit(FALSE);
    STATUS st = hwBoardInit(d);
    kernelPolledOutSet([](const char* buf, int len) { hwUartTransmit(0, buf, len); });
    excCoreInit();
    return st;
}

STATUS defaultBoardUp() {
    if (consoleFd >= 0) return OK;
    static HwBoardDesc d;
    hwBoardDefaults(&d);
    char err[256];
    hwBoardLoad(hwBoardDefaultPath(), &d, err, sizeof err);
    return boardUp(&d);
}

std::string console() {
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = read(consoleFd, buf, sizeof buf)) > 0) out.append(buf, (size_t)n);
    return out;
}

}  // namespace ktest
