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
    timerRemoveLocked(n);
    n->due = K.ticks + delay;
    // Placed after every entry due no later (FIFO among equal due ticks),
    // found from whichever end of the queue lies nearer: a command's long
    // time-out goes in at the tail end, a short delay near the head.
    TimerNode* prev = nullptr;
    TimerNode* cur = K.tqHead;
    bool fromTail = cur && !before(n->due, cur->due) &&
                    (!before(n->due, K.tqTail->due) || n->due - cur->due > K.tqTail->due - n->due);
    if (fromTail) {
        prev = K.tqTail;
        while (prev && before(n->due, prev->due)) prev = prev->prev;
        cur = prev ? prev->next : K.tqHead;
    } else {
        while (cur && !before(n->due, cur->due)) {
            prev = cur;
            cur = cur->next;
        }
    }
    n->prev = prev;
    n->next = cur;
    if (cur) cur->prev = n; else K.tqTail = n;
    if (prev) prev->next = n; else K.tqHead = n;
    n->queued = true;
}

void timerRemoveLocked(TimerNode* n) {
    if (n->queued) {
        if (n->prev) n->prev->next = n->next; else K.tqHead = n->next;
        if (n->next) n->next->prev = n->prev; else K.tqTail = n->prev;
        n->queued = false;
    } else if (n->expiring) {
        if (n->prev) n->prev->next = n->next; else K.expHead = n->next;
        if (n->next) n->next->prev = n->prev; else K.expTail = n->prev;
        n->expiring = false;
    } else {
        return;
    }
    n->next = n->prev = nullptr;
}

}  // namespace kern

using namespace kern;

extern "C" {

ULONG tickGet(void) {
    cpuPreemptPoint();
    return K.ticks;
}

void tickSet(ULONG ticks) {
    KLock lk(K.lock);
    // Pending delays keep their remaining length.
    ULONG delta = ticks - K.ticks;
    for (TimerNode* n = K.tqHead; n; n = n->next) n->due += delta;
    K.ticks = ticks;
}

void tickAnnounce(void) {
    {
        KLock lk(K.lock);
        K.ticks++;
        // The tick's due entries are taken first: tasks made ready, the
        // watchdogs moved aside. A routine that starts its watchdog again,
        // even with no delay, runs at a later tick.
        while (K.tqHead && !before(K.ticks, K.tqHead->due)) {
            TimerNode* n = K.tqHead;
            timerRemoveLocked(n);
            if (n->task) {
                TaskPriv* t = n->task;
                // A delay ends with OK, a wait with its time-out.
                wakeTaskLocked(t, (t->tcb->status & WIND_PEND) ? S_objLib_OBJ_TIMEOUT : 0);
            } else if (n->wd) {
                n->expiring = true;
                n->next = nullptr;
                n->prev = K.expTail;
                if (K.expTail) K.expTail->next = n; else K.expHead = n;
                K.expTail = n;
            }
        }
        // Watchdog routines run here, at the level tickAnnounce runs at; one
        // cancelled or started again by an earlier routine is left out.
        while (TimerNode* n = K.expHead) {
            timerRemoveLocked(n);
            wdog* wd = n->wd;
            wd->state = WD_IDLE;
            FUNCPTR rtn = wd->routine;
            int arg = wd->parameter;
            lk.unlock();
            rtn(arg);
            lk.lock();
        }
    }
    cpuPreemptPoint();
}

}  // extern "C"
