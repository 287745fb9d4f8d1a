// Semaphores: binary, counting and mutual exclusion (recursive, optionally
// delete-safe and inversion-safe), FIFO or priority queued.
#include <cerrno>
#include <cstdio>

#include "pf/stdio.h"
#include <new>

#include "platform/kernel/kpriv.h"

using namespace kern;

// Implements binary, counting and mutex semaphores on one record and one pend queue, with their
// state changed under K.lock. A give hands the semaphore straight to the first waiter: the count
// stays at 0, or the mutex gets its new owner before that task runs, so a woken taker need not try
// again. Mutexes are also linked into a list headed by their owner's owned field, which lets
// releaseOwnedLocked pass on whatever a task still holds. Calls that can wake a task run
// preemptCheckLocked after the state is consistent.
enum SemType { SEM_TYPE_BINARY = 0, SEM_TYPE_MUTEX = 1, SEM_TYPE_COUNTING = 2 };

struct semaphore {
    // Must stay the first word: objFree leaves that word zero and keeps its free-list link in the
    // second, so a freed semaphore fails semCheck.
    UINT32 magic;
    int type;
    int options;
    int count;           // binary: 0/1; counting: the count
    TaskPriv* owner;     // mutex
    // Three nested takes leave 2 here, so the third give is the one that releases.
    int recurse;         // mutex: extra takes by the owner
    semaphore* ownNext;  // mutex: the owner's other mutexes
    semaphore* ownPrev;
    PendQ q;
};

namespace {

constexpr UINT32 SEM_MAGIC = 0x73656d30;

// The address is tested before magic is read, so an arbitrary value is not dereferenced. Callers
// hold K.lock, or a delete could come between the check and the use.
semaphore* semCheck(SEM_ID s) {
    if (!objValid(s, sizeof(*s)) || s->magic != SEM_MAGIC) {
        errno = S_objLib_OBJ_ID_ERROR;
        return nullptr;
    }
    return s;
}

SEM_ID semCreate(int type, int options, int count) {
    if (refuseAtIntLevel("semCreate")) return nullptr;
    int q = options & 0x3;
    if (q > SEM_Q_PRIORITY) {
        errno = S_semLib_INVALID_QUEUE_TYPE;
        return nullptr;
    }
    // Both options act through an owner, which only a mutex has.
    if ((options & (SEM_DELETE_SAFE | SEM_INVERSION_SAFE)) && type != SEM_TYPE_MUTEX) {
        errno = S_semLib_INVALID_OPTION;
        return nullptr;
    }
    if ((options & SEM_INVERSION_SAFE) && q != SEM_Q_PRIORITY) {
        errno = S_semLib_INVALID_OPTION;
        return nullptr;
    }
    ensureStarted();
    auto* s = new (objAlloc(sizeof(semaphore))) semaphore{};
    s->type = type;
    s->options = options;
    s->count = count;
    s->q.byPriority = (q == SEM_Q_PRIORITY);
    // Set last, so semCheck refuses the record until its other fields are filled in.
    s->magic = SEM_MAGIC;
    return s;
}

// Raises the owner chain of a mutex to the priority of a task pending on it.
void inheritLocked(semaphore* s, int pri) {
    // A lower number is more urgent. If a task at 50 pends on a mutex whose owner runs at 100, the
    // owner goes to 50; if that owner itself pends on a mutex held at 120, that holder goes to 50
    // too. The walk stops at an owner already urgent enough or a mutex that is not inversion-safe.
    while (s && (s->options & SEM_INVERSION_SAFE) && s->owner && s->owner->tcb->priority > pri) {
        TaskPriv* o = s->owner;
        setPriorityLocked(o, pri);
        s = (o->pendWhy == PW_SEM) ? static_cast<semaphore*>(o->pendObj) : nullptr;
        if (s && s->type != SEM_TYPE_MUTEX) break;
    }
}

// The mutex must have no owner, since its list links are overwritten. The two counts raised here
// are lowered in mutexReleasedLocked.
void mutexAcquiredLocked(semaphore* s, TaskPriv* t) {
    s->owner = t;
    s->recurse = 0;
    s->ownPrev = nullptr;
    s->ownNext = t->owned;
    if (t->owned) t->owned->ownPrev = s;
    t->owned = s;
    if (s->options & SEM_DELETE_SAFE) t->tcb->safeCnt++;
    if (s->options & SEM_INVERSION_SAFE) t->invSafeHeld++;
}

// Leaves the mutex unowned; choosing the next owner is up to the caller.
void mutexReleasedLocked(semaphore* s, TaskPriv* t) {
    if (s->ownPrev) s->ownPrev->ownNext = s->ownNext; else t->owned = s->ownNext;
    if (s->ownNext) s->ownNext->ownPrev = s->ownPrev;
    s->ownNext = s->ownPrev = nullptr;
    if (s->options & SEM_DELETE_SAFE) {
        if (t->tcb->safeCnt > 0 && --t->tcb->safeCnt == 0)
            while (TaskPriv* w = pendFirst(&t->safeQ)) wakeTaskLocked(w, 0);
    }
    if (s->options & SEM_INVERSION_SAFE) {
        // The normal priority returns only with the last inversion-safe mutex. Giving one of two
        // takes the count from 2 to 1 and keeps any raised priority.
        if (--t->invSafeHeld <= 0) {
            t->invSafeHeld = 0;
            setPriorityLocked(t, t->tcb->priNormal);
        }
    }
    s->owner = nullptr;
}

// The owner gives the mutex up whatever its recursion; the first waiter
// takes it.
void mutexForceGiveLocked(semaphore* s) {
    s->recurse = 0;
    // There must be an owner here: semMGiveForce tests for one, and mutexes on an owned list have
    // one.
    mutexReleasedLocked(s, s->owner);
    if (TaskPriv* t = pendFirst(&s->q)) {
        mutexAcquiredLocked(s, t);
        wakeTaskLocked(t, 0);
    }
}

// Pends the running task on the semaphore and waits; the semaphore is taken
// for it by the giver. Returns OK or ERROR with errno.
STATUS pendLocked(KLock& lk, semaphore* s, int timeout) {
    if (s->type == SEM_TYPE_MUTEX) inheritLocked(s, tSelf->tcb->priority);
    return pendOnLocked(lk, &s->q, PW_SEM, s, timeout);
}

}  // namespace

namespace kern {

// Each pass unlinks the head of t's list, so the loop ends once t owns nothing.
void releaseOwnedLocked(TaskPriv* t) {
    while (semaphore* s = t->owned) mutexForceGiveLocked(s);
}

}  // namespace kern

extern "C" {

SEM_ID semBCreate(int options, SEM_B_STATE initialState) {
    return semCreate(SEM_TYPE_BINARY, options, initialState == SEM_FULL ? 1 : 0);
}

SEM_ID semCCreate(int options, int initialCount) {
    return semCreate(SEM_TYPE_COUNTING, options, initialCount < 0 ? 0 : initialCount);
}

// A mutex leaves count at 0; whether it is free is told by owner alone.
SEM_ID semMCreate(int options) { return semCreate(SEM_TYPE_MUTEX, options, 0); }

STATUS semDelete(SEM_ID sid) {
    if (refuseAtIntLevel("semDelete")) return ERROR;
    KLock lk(K.lock);
    semaphore* s = semCheck(sid);
    if (!s) return ERROR;
    // Cleared before any waiter runs, so the id is already refused when the lock is let go and the
    // memory freed.
    s->magic = 0;
    while (TaskPriv* t = pendFirst(&s->q)) wakeTaskLocked(t, S_objLib_OBJ_DELETED);
    // The queue is empty by now, so the mutex gets no new owner, but the old one's list, safe
    // count and priority must still be put right.
    if (s->type == SEM_TYPE_MUTEX && s->owner) mutexReleasedLocked(s, s->owner);
    preemptCheckLocked(lk);
    lk.unlock();
    objFree(s, sizeof(semaphore));
    return OK;
}

STATUS semTake(SEM_ID sid, int timeout) {
    cpuPreemptPoint();
    TaskPriv* me = tSelf;
    KLock lk(K.lock);
    semaphore* s = semCheck(sid);
    if (!s) return ERROR;
    bool isr = inIsr();
    if (s->type == SEM_TYPE_MUTEX) {
        if (isr) {
            lk.unlock();
            refuseAtIntLevel("semTake (mutex)");
            return ERROR;
        }
        if (!me || me->idle) {
            errno = S_intLib_NOT_ISR_CALLABLE;
            return ERROR;
        }
        if (!s->owner) {
            mutexAcquiredLocked(s, me);
            lk.unlock();
            cpuPreemptPoint();
            return OK;
        }
        if (s->owner == me) {
            s->recurse++;
            return OK;
        }
    } else if (s->count > 0) {
        s->count--;
        lk.unlock();
        cpuPreemptPoint();
        return OK;
    }
    // Tested before the interrupt check, so an interrupt handler may poll a binary or counting
    // semaphore and is refused only when it would have to wait.
    if (timeout == NO_WAIT) {
        errno = S_objLib_OBJ_UNAVAILABLE;
        return ERROR;
    }
    if (isr || !me || me->idle) {
        lk.unlock();
        refuseAtIntLevel("semTake");
        if (!isr) errno = S_intLib_NOT_ISR_CALLABLE;
        return ERROR;
    }
    return pendLocked(lk, s, timeout);
}

STATUS semGive(SEM_ID sid) {
    cpuPreemptPoint();
    KLock lk(K.lock);
    semaphore* s = semCheck(sid);
    if (!s) return ERROR;
    if (s->type == SEM_TYPE_MUTEX) {
        if (inIsr()) {
            lk.unlock();
            refuseAtIntLevel("semGive (mutex)");
            return ERROR;
        }
        // The second test catches a caller with no task giving an unowned mutex, where both
        // pointers are null and compare equal.
        if (s->owner != tSelf || !tSelf) {
            errno = S_semLib_INVALID_OPERATION;
            return ERROR;
        }
        if (s->recurse > 0) {
            s->recurse--;
            return OK;
        }
        mutexReleasedLocked(s, tSelf);
        if (TaskPriv* t = pendFirst(&s->q)) {
            mutexAcquiredLocked(s, t);
            wakeTaskLocked(t, 0);
        }
    } else if (TaskPriv* t = pendFirst(&s->q)) {
        wakeTaskLocked(t, 0);
    } else if (s->type == SEM_TYPE_BINARY) {
        // Gives do not add up: two in a row with nobody waiting still satisfy one take.
        s->count = 1;
    } else {
        s->count++;
    }
    preemptCheckLocked(lk);
    return OK;
}

// Releases every waiter but leaves count alone, so a later semTake on an empty semaphore still
// pends.
STATUS semFlush(SEM_ID sid) {
    cpuPreemptPoint();
    KLock lk(K.lock);
    semaphore* s = semCheck(sid);
    if (!s) return ERROR;
    if (s->type == SEM_TYPE_MUTEX) {
        errno = S_semLib_INVALID_OPERATION;
        return ERROR;
    }
    while (TaskPriv* t = pendFirst(&s->q)) wakeTaskLocked(t, 0);
    preemptCheckLocked(lk);
    return OK;
}

// The caller need not be the owner, and an unowned mutex gives OK with nothing changed.
STATUS semMGiveForce(SEM_ID sid) {
    KLock lk(K.lock);
    semaphore* s = semCheck(sid);
    if (!s) return ERROR;
    if (s->type != SEM_TYPE_MUTEX) {
        errno = S_semLib_INVALID_OPERATION;
        return ERROR;
    }
    if (s->owner) mutexForceGiveLocked(s);
    preemptCheckLocked(lk);
    return OK;
}

STATUS semInfo(SEM_ID sid, int idList[], int maxTasks) {
    int room = 0;
    {
        KLock lk(K.lock);
        semaphore* s = semCheck(sid);
        if (!s) return ERROR;
        for (TaskPriv* t = s->q.head; t && room < maxTasks; t = t->pqNext) room++;
    }
    if (room == 0) return 0;
    // Probed with the lock released, so the semaphore is looked up again afterwards. The queue may
    // have changed meanwhile: room caps the second pass at the probed length, and fewer ids may be
    // returned.
    probeWrite(idList, (size_t)room * sizeof(int));
    KLock lk(K.lock);
    semaphore* s = semCheck(sid);
    if (!s) return ERROR;
    int n = 0;
    for (TaskPriv* t = s->q.head; t && n < room; t = t->pqNext) idList[n++] = idOf(t);
    return n;
}

STATUS semShow(SEM_ID sid, int) {
    // Copied under the lock so that printing happens without it.
    int type, count, pended = 0, owner = 0, opts;
    {
        KLock lk(K.lock);
        semaphore* s = semCheck(sid);
        if (!s) return ERROR;
        type = s->type;
        opts = s->options;
        count = s->count;
        owner = s->owner ? idOf(s->owner) : 0;
        for (TaskPriv* t = s->q.head; t; t = t->pqNext) pended++;
    }
    // Indexed by type, so the order must follow the SemType values.
    static const char* const typeName[] = {"BINARY", "MUTEX", "COUNTING"};
    pf_printf("\nSemaphore Id        : 0x%x\n", (unsigned)(uintptr_t)sid);
    pf_printf("Semaphore Type      : %s\n", typeName[type]);
    pf_printf("Task Queuing        : %s\n", (opts & SEM_Q_PRIORITY) ? "PRIORITY" : "FIFO");
    pf_printf("Pended Tasks        : %d\n", pended);
    if (type == SEM_TYPE_MUTEX)
        pf_printf("Owner               : 0x%x\n", (unsigned)owner);
    else if (type == SEM_TYPE_BINARY)
        pf_printf("State               : %s\n", count ? "FULL" : "EMPTY");
    else
        pf_printf("Count               : %d\n", count);
    return OK;
}

}  // extern "C"
