// The tick counter and the tick queue: task delays, wait time-outs and
// watchdog timers, all expired by tickAnnounce at interrupt level.
#include <cerrno>

#include "platform/kernel/kpriv.h"
#include "platform/kernel/wdpriv.h"

namespace kern {

namespace {
inline bool before(ULONG a, ULONG b) { return (long)(a - b) < 0; }
}  // namespace

void timerAddLocked(TimerNode* n, ULONG delay) {
    if (n->queued) timerRemoveLocked(n);
    n->due = K.ticks + delay;
    TimerNode* prev = nullptr;
    TimerNode* cur = K.tqHead;
    while (cur && !before(n->due, cur->due)) {  // FIFO among equal due ticks
        prev = cur;
        cur = cur->next;
    }
    n->prev = prev;
    n->next = cur;
    if (cur) cur->prev = n;
    if (prev) prev->next = n; else K.tqHead = n;
    n->queued = true;
}

void timerRemoveLocked(TimerNode* n) {
    if (!n->queued) return;
    if (n->prev) n->prev->next = n->next; else K.tqHead = n->next;
    if (n->next) n->next->prev = n->prev;
    n->next = n->prev = nullptr;
    n->queued = false;
}

}  // namespace kern

using namespace kern;

extern "C" {

ULONG tickGet(void) {
    cpuPreemptPoint();
    return K.ticks;
}

void tickSet(ULONG ticks) {
    std::lock_guard<std::mutex> lk(K.lock);
    // Pending delays keep their remaining length.
    ULONG delta = ticks - K.ticks;
    for (TimerNode* n = K.tqHead; n; n = n->next) n->due += delta;
    K.ticks = ticks;
}

void tickAnnounce(void) {
    struct Expired {
        FUNCPTR rtn;
        int arg;
    } due[64];
    int nDue;
    {
        std::unique_lock<std::mutex> lk(K.lock);
        K.ticks++;
        for (;;) {
            nDue = 0;
            while (K.tqHead && !before(K.ticks, K.tqHead->due) && nDue < (int)NELEMENTS(due)) {
                TimerNode* n = K.tqHead;
                timerRemoveLocked(n);
                if (n->task) {
                    TaskPriv* t = n->task;
                    // A delay ends with OK, a wait with its time-out.
                    wakeTaskLocked(t, (t->tcb->status & WIND_PEND) ? S_objLib_OBJ_TIMEOUT : 0);
                } else if (n->wd) {
                    wdog* wd = n->wd;
                    wd->state = WD_IDLE;
                    due[nDue++] = {wd->routine, wd->parameter};
                }
            }
            lk.unlock();
            // Watchdog routines run here, at the level tickAnnounce runs at.
            for (int i = 0; i < nDue; i++) due[i].rtn(due[i].arg);
            lk.lock();
            if (nDue < (int)NELEMENTS(due)) break;
        }
    }
    cpuPreemptPoint();
}

}  // extern "C"
