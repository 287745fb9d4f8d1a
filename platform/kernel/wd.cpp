// Watchdog timers: a routine run at interrupt level once a delay in ticks ends.
#include <cerrno>

#include "platform/kernel/wdpriv.h"

using namespace kern;

namespace {
wdog* wdCheck(WDOG_ID wd) {
    if (!objValid(wd, sizeof(*wd)) || wd->magic != WD_MAGIC) {
        errno = S_objLib_OBJ_ID_ERROR;
        return nullptr;
    }
    return wd;
}
}  // namespace

extern "C" {

WDOG_ID wdCreate(void) {
    if (refuseAtIntLevel("wdCreate")) return nullptr;
    ensureStarted();
    auto* wd = new (objAlloc(sizeof(wdog))) wdog{};
    wd->magic = WD_MAGIC;
    wd->node.wd = wd;
    return wd;
}

STATUS wdDelete(WDOG_ID wd) {
    if (refuseAtIntLevel("wdDelete")) return ERROR;
    KLock lk(K.lock);
    if (!wdCheck(wd)) return ERROR;
    timerRemoveLocked(&wd->node);
    wd->magic = 0;
    lk.unlock();
    objFree(wd, sizeof(wdog));
    cpuPreemptPoint();
    return OK;
}

STATUS wdStart(WDOG_ID wd, int delayTicks, FUNCPTR routine, int parameter) {
    {
        KLock lk(K.lock);
        if (!wdCheck(wd)) return ERROR;
        if (delayTicks < 0) {
            errno = EINVAL;
            return ERROR;
        }
        wd->routine = routine;
        wd->parameter = parameter;
        wd->state = WD_ARMED;
        timerAddLocked(&wd->node, (ULONG)delayTicks);
    }
    cpuPreemptPoint();
    return OK;
}

STATUS wdCancel(WDOG_ID wd) {
    {
        KLock lk(K.lock);
        if (!wdCheck(wd)) return ERROR;
        timerRemoveLocked(&wd->node);
        wd->state = WD_IDLE;
    }
    cpuPreemptPoint();
    return OK;
}

}  // extern "C"
