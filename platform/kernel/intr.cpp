// Interrupt locks over the running context's machine state, interrupt
// context, and the board's interrupt-controller routines behind intConnect.
#include <cerrno>

#include "pf/intr.h"
#include "platform/kernel/kpriv.h"

using namespace kern;

extern "C" {

STATUS (*_func_intConnectRtn)(VOIDFUNCPTR* vector, VOIDFUNCPTR routine, int parameter) = nullptr;
int (*_func_intEnableRtn)(int level) = nullptr;
int (*_func_intDisableRtn)(int level) = nullptr;

int intLock(void) {
    UINT32 old = cpuMsrGet();
    if (holdsCpu()) msrRef() = old & ~MSR_EE;
    return (int)old;
}

void intUnlock(int oldMsr) {
    if (!holdsCpu()) return;
    UINT32& m = msrRef();
    m = (m & ~MSR_EE) | ((UINT32)oldMsr & MSR_EE);
    if (m & MSR_EE) cpuPreemptPoint();
}

BOOL intContext(void) { return inIsr(); }

int intCount(void) { return holdsCpu() ? intNest() : 0; }

STATUS intConnect(VOIDFUNCPTR* vector, VOIDFUNCPTR routine, int parameter) {
    if (!_func_intConnectRtn) {
        errno = ENOTSUP;
        return ERROR;
    }
    return _func_intConnectRtn(vector, routine, parameter);
}

int intEnable(int level) {
    if (!_func_intEnableRtn) {
        errno = ENOTSUP;
        return ERROR;
    }
    return _func_intEnableRtn(level);
}

int intDisable(int level) {
    if (!_func_intDisableRtn) {
        errno = ENOTSUP;
        return ERROR;
    }
    return _func_intDisableRtn(level);
}

// ---------------------------------------------------------------- exception hooks

EXC_HOOK excExcepHook = nullptr;
int (*_func_excBaseHook)(int vecNum, ESFPPC* frame) = nullptr;
void (*_func_excInfoShow)(void* info, BOOL doBell) = nullptr;
void (*_func_excIntHook)(void) = nullptr;
void (*_func_excPanicHook)(int vecNum, ESFPPC* frame, REG_SET* regs, void* info) = nullptr;
void (*_func_excTrapRtn)(ESFPPC* frame, REG_SET* regs, void* info, BOOL trap) = nullptr;
void (*_func_sigExcKill)(int vecNum, int code, REG_SET* regs) = nullptr;

void excHookAdd(EXC_HOOK hook) { excExcepHook = hook; }

}  // extern "C"

namespace kern {

const char* symNameFor(void* addr, char* buf, size_t len) {
    if (_func_kernelSymName && _func_kernelSymName(addr, buf, (int)len) == 0) return buf;
    snprintf(buf, len, "0x%08x", (unsigned)(uintptr_t)addr);
    return buf;
}

}  // namespace kern
