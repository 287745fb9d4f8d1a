// The board's power switch for tests.
#include "hw/powercut.h"

#include <unistd.h>

#include <atomic>

namespace {

std::atomic<UINT32> writes{0};
std::atomic<bool> armed{false};
std::atomic<bool> off{false};
std::atomic<UINT32> cutAt{0};  // the write count at which the power goes
std::atomic<HwPowerCutRtn> cutRtn{nullptr};
constexpr int MAX_HOOKS = 4;
void (*hooks[MAX_HOOKS])(void);
std::atomic<int> nHooks{0};

}  // namespace

extern "C" {

UINT32 hwPowerWrites(void) { return writes.load(); }

void hwPowerCutAfter(UINT32 n, HwPowerCutRtn rtn) {
    cutRtn.store(rtn);
    cutAt.store(writes.load() + n);
    off.store(false);
    armed.store(true);
}

void hwPowerRestore(void) {
    armed.store(false);
    off.store(false);
    for (int k = 0; k < nHooks.load(); k++) hooks[k]();
}

void hwPowerOnHookAdd(void (*hook)(void)) {
    int k = nHooks.load();
    if (k < MAX_HOOKS) {
        hooks[k] = hook;
        nHooks.store(k + 1);
    }
}

BOOL hwPowerWrite(void) {
    if (off.load()) return FALSE;
    if (armed.load() && writes.load() == cutAt.load()) {
        off.store(true);
        armed.store(false);
        HwPowerCutRtn rtn = cutRtn.load();
        if (!rtn) _exit(HW_POWER_CUT_STATUS);
        rtn();
        return FALSE;
    }
    writes.fetch_add(1);
    return TRUE;
}

}  // extern "C"
