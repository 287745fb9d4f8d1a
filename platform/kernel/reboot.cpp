// Reboot: the hooks in the order they were added, then the board reset.
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "hw/uart16550.h"
#include "pf/reboot.h"
#include "platform/bsp/execSelf.h"
#include "platform/kernel/kpriv.h"

using namespace kern;

namespace {
constexpr int MAX_REBOOT_HOOKS = 16;
FUNCPTR rebootHooks[MAX_REBOOT_HOOKS];
int rebootHookCount = 0;
KernelResetHandler resetHandler = nullptr;
}  // namespace

extern "C" {

// The board's return to its boot ROM; the board support replaces this.
__attribute__((weak)) STATUS sysToMonitor(int startType) {
    kernelBoardReset(startType);
    return OK;
}

STATUS rebootHookAdd(FUNCPTR hook) {
    KLock lk(K.lock);
    if (rebootHookCount >= MAX_REBOOT_HOOKS) {
        errno = S_memLib_NOT_ENOUGH_MEMORY;
        return ERROR;
    }
    rebootHooks[rebootHookCount++] = hook;
    return OK;
}

void reboot(int startType) {
    for (int i = 0; i < rebootHookCount; i++) rebootHooks[i](startType);
    sysToMonitor(startType);
}

KernelResetHandler kernelResetHandlerSet(KernelResetHandler handler) {
    KernelResetHandler old = resetHandler;
    resetHandler = handler;
    return old;
}

void kernelBoardReset(int startType) {
    if (resetHandler) {
        resetHandler(startType);
        return;
    }
    // Start the process again on the same board; the start type tells the
    // boot ROM stand-in what kind of start this is.
    char buf[16];
    snprintf(buf, sizeof buf, "%d", startType);
    setenv("BF_START_TYPE", buf, 1);
    hwConsoleRestore();  // the next start finds the terminal as the user left it
    if (pfArgv) pfExecSelf(pfArgv, environ);
    kernelPolledPuts("board reset failed: exiting\n");
    _exit(1);
}

char** pfArgv = nullptr;

}  // extern "C"
