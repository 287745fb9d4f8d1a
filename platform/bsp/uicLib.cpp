// Interrupt-controller routines of the board support. An edge-triggered
// source is acknowledged before its routine runs (a new edge during the
// routine is not lost); a level-triggered source after it, once the routine
// has quietened the device. A pending source without a routine is disabled
// and reported once, so a stuck line cannot hold the processor.
#include <cerrno>

#include "hw/uic.h"
#include "pf/hwio.h"
#include "pf/intr.h"
#include "pf/kernel.h"
#include "platform/bsp/uicLib.h"

namespace {

struct UicVec {
    VOIDFUNCPTR routine;
    int arg;
    int count;
};

UicVec vecs[UIC_SOURCES];
bool strayReported[UIC_SOURCES];

bool validSource(int n) {
    if (n >= 0 && n < UIC_SOURCES) return true;
    errno = EINVAL;
    return false;
}

}  // namespace

extern "C" {

STATUS sysUicIntConnect(VOIDFUNCPTR* vector, VOIDFUNCPTR routine, int parameter) {
    int n = IVEC_TO_INUM(vector);
    if (!validSource(n)) return ERROR;
    int key = intLock();
    vecs[n].routine = routine;
    vecs[n].arg = parameter;
    intUnlock(key);
    return OK;
}

int sysUicIntEnable(int level) {
    if (!validSource(level)) return ERROR;
    int key = intLock();
    sysDcrOutLong(UIC0_SR, UIC_BIT(level) & sysDcrInLong(UIC0_TR));  // a stale edge
    sysDcrOutLong(UIC0_ER, sysDcrInLong(UIC0_ER) | UIC_BIT(level));
    intUnlock(key);
    return OK;
}

int sysUicIntDisable(int level) {
    if (!validSource(level)) return ERROR;
    int key = intLock();
    sysDcrOutLong(UIC0_ER, sysDcrInLong(UIC0_ER) & ~UIC_BIT(level));
    intUnlock(key);
    return OK;
}

void sysUicIntHandler(void) {
    for (;;) {
        UINT32 pending = sysDcrInLong(UIC0_MSR);
        if (!pending) return;
        int n = __builtin_clz(pending);
        UINT32 bit = UIC_BIT(n);
        bool edge = (sysDcrInLong(UIC0_TR) & bit) != 0;
        if (edge) sysDcrOutLong(UIC0_SR, bit);
        UicVec& v = vecs[n];
        if (v.routine) {
            v.count++;
            ((void (*)(int))(void*)v.routine)(v.arg);
        } else {
            sysDcrOutLong(UIC0_ER, sysDcrInLong(UIC0_ER) & ~bit);
            if (!strayReported[n]) {
                strayReported[n] = true;
                kernelPolledPrintf("uninitialized interrupt: source %d disabled\n", n);
            }
        }
        if (!edge) sysDcrOutLong(UIC0_SR, bit);
    }
}

int sysUicIntCount(int level) { return level >= 0 && level < UIC_SOURCES ? vecs[level].count : 0; }

}  // extern "C"
