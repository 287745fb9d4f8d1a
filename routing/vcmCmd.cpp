// Command submission, the command and management tasks of the routing core
// and task management: abort task, abort task set, clear queue, LUN reset,
// target reset; stop, resume and the panic report.
#include <errno.h>
#include <stdio.h>

#include "board/uprintf.h"
#include "core/csSrvc.h"
#include "core/fastLst.h"
#include "core/lbuf.h"
#include "pf/intr.h"
#include "pf/log.h"
#include "pf/reboot.h"
#include "pf/task.h"
#include "routing/uaQueue.h"
#include "routing/vcm.h"
#include "routing/vcmExt.h"

namespace {

// The fast interrupt lock as a guard.
struct FastLock {
    // Holds what the latest fastIntLock returned; retake overwrites it. The destructor unlocks
    // without asking, so each release needs a retake before the guard goes out of scope.
    UINT32 key;
    FastLock() : key(fastIntLock()) {}
    ~FastLock() { fastIntUnlock(key); }
    void release() { fastIntUnlock(key); }
    void retake() { key = fastIntLock(); }
};

// These casts turn a list link back into its owner, which works only while link is the first
// member of SNO and of ITL.
SNO* snoOf(NODE* n) { return reinterpret_cast<SNO*>(n); }
ITL* itlOf(NODE* n) { return reinterpret_cast<ITL*>(n); }

// Puts a nexus on the command list, the lock held (and released and retaken
// on the way, as an interrupt may have queued it meanwhile); wakes a command
// task when the list was empty. The lock is held again on return.
void scheduleItl(FastLock& lock, ITL* itl) {
    lock.release();
    lock.retake();
    // The lock was open for a moment just above, so the flag is read again here. QUEUED keeps a
    // nexus on the command list at most once; adding the same link twice would break the list.
    if (itl->flags & ITL_FLAG_QUEUED) return;
    itl->flags |= ITL_FLAG_QUEUED;
    bool wasEmpty = lstCount(&vcmCmdList) == 0;
    lstAdd(&vcmCmdList, &itl->link);
    // Only the step from empty to filled gives the semaphore. When several nexuses are listed
    // after one give, vcmTask passes the give on to the next task.
    if (wasEmpty) {
        lock.release();
        vcmSignalGives++;
        semGive(vcmCmdSem);
        lock.retake();
    }
}

// Queues a management SNO behind the earlier ones. The lock is held on entry and on return but is
// open around the semaphore give, so a management task may already be working on the SNO when this
// returns.
void appendMgmt(FastLock& lock, SNO* sno) {
    bool wasEmpty = lstCount(&vcmMgmtList) == 0;
    lstAdd(&vcmMgmtList, &sno->link);
    if (wasEmpty) {
        lock.release();
        semGive(vcmMgmtSem);
        lock.retake();
    }
}

// A nexus is scheduled unless it is queued or served; a NormACA nexus may
// be scheduled for a SCSI command while a task serves it, so that a second
// task serves its next command at the same time.
bool needsScheduling(const ITL* itl, bool command) {
    if (itl->flags & ITL_FLAG_QUEUED) return false;
    // A nexus being served needs no scheduling, because its task looks at the queue again through
    // nextSno under this same lock and finds the new SNO there.
    if ((itl->flags & ITL_FLAG_SERVED) && !(command && (itl->flags & ITL_FLAG_NACA))) return false;
    return true;
}

// Ends a queued SNO that task management removed: through the IDEV done
// operation, or, on a host side without one, by returning a pool SNO to the
// pool, so that nothing is lost silently. The fast interrupt lock is held.
void endRemoved(ITL* itl, SNO* sno, const char* failText) {
    // The flag is set before done runs, so the done operation can tell an aborted SNO from a
    // completed one. The SNO must already be off its list, since done or the pool takes it over
    // here.
    sno->flags |= SNO_FLAG_ABORT;
    itl->CmdPend--;
    IDEV* idev = itl->idev;
    if (idev != nullptr && idev->ops.done != nullptr) {
        if (idev->ops.done(sno) != 0) csLogMsg(0, "%s", failText);
        return;
    }
    logMsg("VCM: Tag %xh on ITL %p ended without idevDone\n", (int)sno->tag, (int)(uintptr_t)itl);
    if (vcmSnoInPool(sno)) vcmFreeSno(sno);
}

// Reaches the SNOs that wait outside the nexus's own lists: for a buffer, for a request block or
// in the data mover. Mode 0 picks the one with the tag; mode 1 takes them all and the tag is not
// used. The fast interrupt lock is held.
void abortPending(ITL* itl, int mode, UINT32 tag) {
    lbufAbort(itl, mode, tag);
    sctAbort(itl, mode, tag);
    dmvItlAbort(itl, mode, tag);
}

void tdevAddress(TDEV* tdev, int* chan, int* id, int* lun) {
    UINT32 hi, lo;
    // A failed lookup gives -1 for all three numbers, so the log lines still print something
    // definite.
    if (vcmGetTargetInfo(tdev, chan, id, lun, &hi, &lo) != 0) *chan = *id = *lun = -1;
}

const char* selfName() {
    const char* n = taskName(taskIdSelf());
    return n != nullptr ? n : "vcm";
}

}  // namespace

extern "C" {

// Nexuses with work, linked through ITL link; the management list below links SNOs instead. Both
// are changed under the fast interrupt lock.
LIST vcmCmdList;
SEM_ID vcmCmdSem;
LIST vcmMgmtList;
SEM_ID vcmMgmtSem;
// Only the first vcmTaskNum entries are filled, and likewise the first vcmTaskMgmtNum of the
// management ids; vcmStop and vcmResume rely on these counts.
int vcmTaskIds[VCM_MAX_TASKS];
int vcmMgmtTaskIds[VCM_MAX_MGMT_TASKS];
int vcmTaskNum;
int vcmTaskMgmtNum;
// The SNO each command task is working on, indexed by task number, NULL while it looks for work.
// The management tasks keep the same record in vcmMgmtInfo.
SNO* vcmTaskInfo[VCM_MAX_TASKS];
SNO* vcmMgmtInfo[VCM_MAX_MGMT_TASKS];

int vcmInit(void) {
    // The pool, lists and semaphores come before the first taskSpawn, because a new task may run
    // at once and goes straight to them.
    if (vcmPoolCreate() != 0) return -1;
    lstInit(&vcmCmdList);
    lstInit(&vcmMgmtList);
    vcmCmdSem = semBCreate(SEM_Q_FIFO, SEM_EMPTY);
    vcmMgmtSem = semBCreate(SEM_Q_FIFO, SEM_EMPTY);
    if (vcmCmdSem == nullptr || vcmMgmtSem == nullptr) return -1;
    char name[16];
    int tasks = vcmMinTasks < VCM_MAX_TASKS ? vcmMinTasks : VCM_MAX_TASKS;
    for (int n = 0; n < tasks; n++) {
        snprintf(name, sizeof name, "vcm%d", n);
        int tid = taskSpawn(name, vcmTaskPriority, vcmTaskOptions, vcmTaskStackSize,
                            PF_FUNC(vcmTask), n);
        // A failed spawn is not an error of vcmInit: it goes on with the tasks started so far and
        // still returns 0.
        if (tid == ERROR) break;
        vcmTaskIds[vcmTaskNum++] = tid;
    }
    int mgmt = vcmMinMgmtTasks < VCM_MAX_MGMT_TASKS ? vcmMinMgmtTasks : VCM_MAX_MGMT_TASKS;
    for (int n = 0; n < mgmt; n++) {
        snprintf(name, sizeof name, "vmg%d", n);
        // A lower number is a higher priority in VxWorks, so management tasks run ahead of the
        // command tasks and an abort need not wait for the commands it is meant to end.
        int tid = taskSpawn(name, vcmTaskPriority - 2, vcmTaskOptions, vcmTaskStackSize,
                            PF_FUNC(vcmMgmtTask), n);
        if (tid == ERROR) break;
        vcmMgmtTaskIds[vcmTaskMgmtNum++] = tid;
    }
    if (vcmDebug) rebootHookAdd(PF_FUNC(vcmPanicReport));
    return 0;
}

// Takes a request on a nexus; sno->itl must be set. A return of 0 from the queueing part means the
// SNO was handed to a task and completes through its done operation. A non-zero precheck status,
// 0x30 and -1 mean nothing was queued and CmdPend is as before. A fast parse passes its own result
// back.
int vcmCmd(SNO* sno) {
    ITL* itl = sno->itl;
    TDEV* tdev = itl->tdev;
    sno->xferLen = 0;
    sno->done = 0;
    sno->xact.residual = 0;
    sno->flags &= 0x10861830u;

    if (sno->reqType == SCSIREQ_CMD && tdev != nullptr && tdev->ops.precheck != nullptr) {
        int status = tdev->ops.precheck(sno);
        // The command is not counted yet, so this return has no CmdPend to take back.
        if (status != 0) return status;
        UINT32 key = fastIntLock();
        itl->CmdPend++;
        fastIntUnlock(key);
        if (!(itl->flags & ITL_FLAG_SLOW_ONLY) && !(sno->flags & SNO_FLAG_GO_SLOW)) {
            // The fast path runs the command in the submitter's own context. Only -1 sends it on
            // to the queue; with any other result the command is no longer pending here, so the
            // count taken above is undone.
            int r = tdev->ops.fastParse != nullptr ? tdev->ops.fastParse(sno) : -1;
            if (r != -1) {
                key = fastIntLock();
                vcmFast++;
                itl->CmdPend--;
                fastIntUnlock(key);
                return r;
            }
            vcmSlow++;
        }
        sno->flags &= ~SNO_FLAG_GO_SLOW;
    } else {
        UINT32 key = fastIntLock();
        itl->CmdPend++;
        fastIntUnlock(key);
    }

    FastLock lock;
    switch (sno->reqType) {
        case SCSIREQ_CMD:
            if (sno->taskAttr == SNO_TASK_HEAD_OF_QUEUE) {
                // Behind the head-of-queue commands already at the front.
                NODE* after = nullptr;
                // With H1, H2, S1 queued, a new head-of-queue command H3 finds after = H2 and the
                // order becomes H1, H2, H3, S1. With no such command in front, after stays NULL
                // and lstInsert puts it first.
                for (NODE* n = lstFirst(&itl->queue); n != nullptr && snoOf(n)->taskAttr == SNO_TASK_HEAD_OF_QUEUE;
                     n = lstNext(n))
                    after = n;
                lstInsert(&itl->queue, after, &sno->link);
            } else if (sno->taskAttr == SNO_TASK_ACA) {
                NODE* first = lstFirst(&itl->queue);
                // An ACA command goes to the front of the queue. When one already waits there the
                // new one is refused with 0x30, the SCSI status ACA ACTIVE.
                if (first != nullptr && snoOf(first)->taskAttr == SNO_TASK_ACA) {
                    itl->CmdPend--;  // refused: the submitter finishes it
                    return 0x30;
                }
                lstInsert(&itl->queue, nullptr, &sno->link);
            } else {
                lstAdd(&itl->queue, &sno->link);
            }
            if (needsScheduling(itl, true)) scheduleItl(lock, itl);
            return 0;
        case SCSIREQ_AEN_ENABLE:
        case SCSIREQ_CLEAR_ACA:
            lstAdd(&itl->queue, &sno->link);
            if (needsScheduling(itl, false)) scheduleItl(lock, itl);
            return 0;
        case SCSIREQ_ABORT_TASK:
        case SCSIREQ_ABORT_TASK2:
            // Commands waiting for a resource are aborted already at submission; the search of the
            // nexus's queue and active list is left to a management task in vcmAbortTask.
            abortPending(itl, 0, sno->tag);
            appendMgmt(lock, sno);
            return 0;
        case SCSIREQ_ABORT_TASK_SET:
        case SCSIREQ_CLEAR_TASK_SET:
        case SCSIREQ_LUN_RESET:
            abortPending(itl, 1, 0);
            appendMgmt(lock, sno);
            return 0;
        case SCSIREQ_TARGET_RESET:
            appendMgmt(lock, sno);
            return 0;
        default:
            itl->CmdPend--;  // nothing was queued
            lock.release();
            csLogMsg(1, "Unknown SCSIREQ type %02xh", (unsigned)sno->reqType);
            // The guard's destructor unlocks on return, so the lock opened for the log call has to
            // be taken again first.
            lock.retake();
            return -1;
    }
}

void vcmCmdSignal(ITL* itl) {
    if (itl == nullptr) return;
    FastLock lock;
    // Unlike needsScheduling, this looks at QUEUED alone: a nexus is listed even while it is
    // served or when its queue is empty, in which case the task finds no SNO and goes on.
    if (!(itl->flags & ITL_FLAG_QUEUED)) scheduleItl(lock, itl);
}

void vcmMgmtSignal(SNO* sno) {
    if (sno == nullptr) return;
    FastLock lock;
    appendMgmt(lock, sno);
}

// Parks all waiting SNOs behind those already held, in their order, and returns how many moved.
// CmdPend stays, as they are still pending. vcmHoldToSnoList is the way back; it does not schedule
// the nexus, so the caller has to see to that, for instance with vcmCmdSignal.
int vcmSnoToHoldList(ITL* itl) {
    int key = intLock();
    int n = 0;
    for (NODE* s; (s = lstGet(&itl->queue)) != nullptr; n++) lstAdd(&itl->holdList, s);
    intUnlock(key);
    return n;
}

int vcmHoldToSnoList(ITL* itl) {
    int key = intLock();
    int n = 0;
    for (NODE* s; (s = lstGet(&itl->holdList)) != nullptr; n++) lstAdd(&itl->queue, s);
    intUnlock(key);
    return n;
}

// ---- the command tasks

namespace {

void runSno(SNO* sno) {
    ITL* itl = sno->itl;
    TDEV* tdev = itl->tdev;
    IDEV* idev = itl->idev;
    switch (sno->reqType) {
        case SCSIREQ_CMD: {
            int r = tdev != nullptr && tdev->ops.parse != nullptr ? tdev->ops.parse(sno) : -1;
            // A command without a parse operation, or one whose parse returns -1, still has to be
            // ended, which vcmCmdAborted does. One flagged ABORT meanwhile is left out.
            if (r == -1 && !(sno->flags & SNO_FLAG_ABORT)) vcmCmdAborted(sno, 0x05, 0x00, 0);
            break;
        }
        case SCSIREQ_AEN_ENABLE:
            // Both sides get the request, first the IDEV and then the TDEV; one lacking the
            // operation is logged and does not stop the other.
            if (idev != nullptr) {
                if (idev->ops.aenEnable != nullptr)
                    idev->ops.aenEnable(sno);
                else
                    csLogMsg(2, "%s IDEV No aenEnable", selfName());
            }
            if (tdev != nullptr) {
                if (tdev->ops.enableAEN != nullptr)
                    tdev->ops.enableAEN(sno);
                else
                    csLogMsg(2, "%s TDEV No enableAEN", selfName());
            }
            break;
        case SCSIREQ_CLEAR_ACA:
            if (tdev != nullptr && tdev->ops.clearACA != nullptr)
                tdev->ops.clearACA(sno);
            else
                csLogMsg(2, "%s TDEV No clearACA", selfName());
            break;
        default:
            csLogMsg(1, "Bad sno->reqType %d", (int)sno->reqType);
            break;
    }
}

// Ends a served SNO: off the active list, then the IDEV done operation. The
// lock is held (done must not block), so that nothing reaches the queue
// between the done and the task's look at the next SNO.
void finishSno(SNO* sno) {
    ITL* itl = sno->itl;
    itl->CmdPend--;
    // vcmAbortTask and vcmAbortTaskSet may have taken the SNO off the active list while it ran,
    // clearing ACTIVE as they did. Without this test it would be deleted from the list twice.
    if (sno->flags & SNO_FLAG_ACTIVE) {
        lstDelete(&itl->activeList, &sno->link);
        sno->flags &= ~SNO_FLAG_ACTIVE;
    }
    IDEV* idev = itl->idev;
    if (!(sno->flags & (SNO_FLAG_FAST_DONE | SNO_FLAG_NO_IDEV_DONE)) && idev != nullptr && idev->ops.done != nullptr &&
        idev->ops.done(sno) != 0)
        csLogMsg(0, "vcmTask: idevDone fails");
}

// The next SNO of a served nexus onto its active list, or NULL (the nexus is
// released). The lock is held.
SNO* nextSno(ITL* itl, SNO* finished) {
    NODE* n = lstGet(&itl->queue);
    // finished is only compared, not followed, because its done operation has run by now and the
    // SNO may no longer belong to this task.
    if (n != nullptr && finished != nullptr && snoOf(n) == finished) {
        logMsg("Corrupt sno_list on ITL %p. Clearing...\n", (int)(uintptr_t)itl);
        csLogMsg(5, "Corrupt sno_list on ITL %p", static_cast<void*>(itl));
        lstInit(&itl->queue);
        n = nullptr;
    }
    if (n == nullptr) {
        // The empty queue is seen and SERVED dropped under one hold of the lock. A command queued
        // just after therefore finds the nexus unserved and schedules it, so none is left lying.
        itl->flags &= ~(ITL_FLAG_SERVED | ITL_FLAG_CANCELLED);
        return nullptr;
    }
    SNO* sno = snoOf(n);
    lstAdd(&itl->activeList, &sno->link);
    sno->flags |= SNO_FLAG_ACTIVE;
    return sno;
}

}  // namespace

void vcmTask(int n) {
    for (;;) {
        vcmTaskInfo[n] = nullptr;
        FastLock lock;
        ITL* itl = itlOf(lstGet(&vcmCmdList));
        if (itl == nullptr) {
            lock.release();
            // The wait ends after 6 ticks at the latest and the list is looked at again, so work
            // that came without a give is still picked up.
            semTake(vcmCmdSem, 6);
            lock.retake();
            itl = itlOf(lstGet(&vcmCmdList));
            // The semaphore is binary, so several nexuses may stand behind one give. With A and B
            // listed, this task takes A, sees one left and gives again, which wakes a second task
            // for B.
            if (itl != nullptr && lstCount(&vcmCmdList) > 0) {
                lock.release();
                semGive(vcmCmdSem);
                lock.retake();
            }
        }
        if (itl == nullptr) continue;
        itl->flags &= ~ITL_FLAG_QUEUED;
        itl->flags |= ITL_FLAG_SERVED;
        SNO* sno = nextSno(itl, nullptr);
        lock.release();
        // The lock is open while runSno works, and held from finishSno through nextSno. The loop
        // is entered and left with the lock open.
        for (int count = 0; sno != nullptr;) {
            vcmTaskInfo[n] = sno;
            runSno(sno);
            lock.retake();
            finishSno(sno);
            if (++count >= VCM_ROTATE_AFTER) {
                // Others get their turn: back to the tail of the list.
                itl->flags &= ~(ITL_FLAG_SERVED | ITL_FLAG_CANCELLED);
                if (lstCount(&itl->queue) > 0) scheduleItl(lock, itl);
                lock.release();
                break;
            }
            SNO* done = sno;
            sno = nextSno(itl, done);
            lock.release();
        }
        lock.retake();  // the guard releases once more at the end of the round
    }
}

void vcmMgmtTask(int n) {
    for (;;) {
        vcmMgmtInfo[n] = nullptr;
        SNO* sno;
        {
            FastLock lock;
            // The list is tried before the semaphore, and again after each wake, since another
            // management task may have taken the SNO first.
            while ((sno = snoOf(lstGet(&vcmMgmtList))) == nullptr) {
                lock.release();
                semTake(vcmMgmtSem, WAIT_FOREVER);
                lock.retake();
            }
            if (lstCount(&vcmMgmtList) > 0) {
                lock.release();
                semGive(vcmMgmtSem);
                lock.retake();
            }
        }
        vcmMgmtInfo[n] = sno;
        // A callback SNO has no nexus to account to: its continuation runs in this task, then the
        // SNO goes back to the pool, with no CmdPend change and no done. The continuation must
        // therefore not free it.
        if ((sno->flags & SNO_FLAG_MGMT_CALLBACK) && sno->continuation != nullptr) {
            sno->continuation(sno, nullptr);
            vcmFreeSno(sno);
            continue;
        }
        ITL* itl = sno->itl;
        if (itl == nullptr) {  // neither a callback nor a request on a nexus
            csLogMsg(1, "Mgmt: Bad sno->reqType %d", (int)sno->reqType);
            if (vcmSnoInPool(sno)) vcmFreeSno(sno);
            continue;
        }
        switch (sno->reqType) {
            case SCSIREQ_ABORT_TASK:
            case SCSIREQ_ABORT_TASK2:
                vcmAbortTask(itl, sno->tag);
                break;
            case SCSIREQ_ABORT_TASK_SET:
            case SCSIREQ_CLEAR_TASK_SET:
                vcmAbortTaskSet(itl);
                break;
            case SCSIREQ_LUN_RESET:
                vcmTdevReset(itl->tdev, itl);
                break;
            case SCSIREQ_TARGET_RESET:
                vcmTargetReset(sno);
                // The delay comes before the done below, so the host side hears of the target
                // reset only once it has passed. Only this management task sleeps meanwhile.
                if (vcmTargetResetTime != 0) taskDelay(vcmTargetResetTime);
                break;
            default:
                csLogMsg(1, "Mgmt: Bad sno->reqType %d", (int)sno->reqType);
                break;
        }
        IDEV* idev = itl->idev;
        if (sno->flags & SNO_FLAG_DO_RELEASE) {
            if (idev != nullptr && idev->ops.clearRsv != nullptr) idev->ops.clearRsv(sno);
            sno->flags &= ~SNO_FLAG_DO_RELEASE;
        }
        {
            FastLock lock;
            // Balances the count vcmCmd took when it accepted the management request.
            itl->CmdPend--;
        }
        // Here done is called without the lock, unlike in finishSno, and it is the last use of the
        // SNO, which done may hand on.
        if (idev != nullptr && idev->ops.done != nullptr && idev->ops.done(sno) != 0)
            csLogMsg(0, "vcmMgmtTask: idevDone fails");
    }
}

// ---- task management

int vcmAbortTask(ITL* itl, UINT32 tag) {
    if (itl == nullptr) return 0;
    FastLock lock;
    for (NODE* n = lstFirst(&itl->queue); n != nullptr; n = lstNext(n)) {
        SNO* sno = snoOf(n);
        if (sno->tag != tag) continue;
        lstDelete(&itl->queue, n);
        endRemoved(itl, sno, "Abort Task: idevDone fails");
        return 0;
    }
    for (NODE* n = lstFirst(&itl->activeList); n != nullptr; n = lstNext(n)) {
        SNO* sno = snoOf(n);
        if (sno->tag != tag) continue;
        if (sno->flags & SNO_FLAG_ACTIVE) {
            lstDelete(&itl->activeList, n);
            sno->flags &= ~SNO_FLAG_ACTIVE;
        }
        // An active SNO is only marked and its sides told to abort. The task running it still ends
        // it through finishSno, which also lowers CmdPend, so neither is done here.
        sno->flags |= SNO_FLAG_ABORT;
        TDEV* tdev = itl->tdev;
        int chan, id, lun;
        if ((sno->flags & SNO_FLAG_ACTION_TDEV) && tdev != nullptr && tdev->ops.abort != nullptr) {
            int sts = tdev->ops.abort(&sno->xact);
            tdevAddress(tdev, &chan, &id, &lun);
            csLogMsg(0, "AT: Tag %xh in TDEV %d:%d:%d sts %xh", (unsigned)tag, chan, id, lun, (unsigned)sts);
        }
        IDEV* idev = itl->idev;
        if ((sno->flags & SNO_FLAG_ACTION_IDEV) && idev != nullptr && idev->ops.abort != nullptr) {
            int sts = idev->ops.abort(&sno->xact);
            tdevAddress(tdev, &chan, &id, &lun);
            csLogMsg(0, "AT: Tag %xh in IDEV sts %xh (TGT %d:%d:%d)", (unsigned)tag, (unsigned)sts, chan, id, lun);
        }
        return 0;
    }
    abortPending(itl, 0, tag);
    return 0;
}

int vcmClearQueue(ITL* itl) {
    if (itl == nullptr) return 0;
    FastLock lock;
    // Each SNO is off the queue before endRemoved gives it away, and the loop takes a fresh head
    // each time, so nothing is read from an SNO already ended.
    for (NODE* n; (n = lstGet(&itl->queue)) != nullptr;) endRemoved(itl, snoOf(n), "VCM Clear Queue: idevDone fails");
    abortPending(itl, 1, 0);
    return 0;
}

int vcmAbortTaskSet(ITL* itl) {
    if (itl == nullptr) return 0;
    FastLock lock;
    // vcmClearQueue takes its own guard inside this one, so the lock has to nest, each guard
    // handing back its own key. Waiting commands go first, so that none becomes active while the
    // active ones are aborted.
    vcmClearQueue(itl);
    pvlClearQueue(itl);
    int result = 0;
    NODE* n = lstFirst(&itl->activeList);
    while (n != nullptr) {
        // Read before the delete and the abort operations, after which the link of this SNO can no
        // longer be followed.
        NODE* following = lstNext(n);
        SNO* sno = snoOf(n);
        // An SNO that already carries ABORT has been dealt with and is not aborted twice. The
        // return value is the status of the last abort operation called, 0 when there was none.
        if (!(sno->flags & SNO_FLAG_ABORT)) {
            lstDelete(&itl->activeList, n);
            sno->flags &= ~SNO_FLAG_ACTIVE;
            sno->flags |= SNO_FLAG_ABORT;
            TDEV* tdev = itl->tdev;
            IDEV* idev = itl->idev;
            if ((sno->flags & SNO_FLAG_ACTION_TDEV) && tdev != nullptr && tdev->ops.abort != nullptr) {
                result = tdev->ops.abort(&sno->xact);
                csLogMsg(0, "ATS: Tag %xh TDEV sts %x", (unsigned)sno->tag, (unsigned)result);
            }
            if ((sno->flags & SNO_FLAG_ACTION_IDEV) && idev != nullptr && idev->ops.abort != nullptr) {
                result = idev->ops.abort(&sno->xact);
                csLogMsg(0, "ATS: Tag %xh IDEV sts %xh", (unsigned)sno->tag, (unsigned)result);
            }
        }
        n = following;
    }
    return result;
}

int vcmTdevReset(TDEV* tdev, ITL* itl) {
    vcmAbortTaskSet(itl);
    if (tdev != nullptr) tdev->ResvITL = nullptr;
    // Old unit attentions are cleared before the new one is posted; the other way round the clear
    // would wipe out the reset's own report.
    if (itl != nullptr) vcmClearUaAca(itl);
    // Fixed-format sense with key 6, unit attention, which vcmPostUa insists on. Byte 7 is 10, so
    // the length is 10 + 8 = 18, and 0x29/0x03 is the SCSI code for a bus device reset.
    UINT8 sense[18] = {0x70, 0, 0x06, 0, 0, 0, 0, 10, 0, 0, 0, 0, 0x29, 0x03, 0, 0, 0, 0};
    if (itl != nullptr) {
        vcmPostUa(itl, sense, 18);
        if (tdev != nullptr) uaQClearLastOwner(static_cast<UaQueue*>(tdev->UaQueue), itl);
        FastLock lock;
        // Posting flags the device's other nexuses; the one that asked for the reset is flagged
        // here, so that its host is told as well.
        itl->flags |= ITL_FLAG_UA_PENDING;
    }
    // The aborts and the unit attention above stand even when the device has no reset operation;
    // -1 tells only that no devReset was called.
    if (tdev == nullptr || tdev->ops.devReset == nullptr) return -1;
    return tdev->ops.devReset(tdev, itl);
}

int vcmTargetReset(SNO* sno) {
    ITL* itl = sno != nullptr ? sno->itl : nullptr;
    IDEV* idev = itl != nullptr ? itl->idev : nullptr;
    int r = idev != nullptr && idev->ops.targetReset != nullptr ? idev->ops.targetReset(sno) : -1;
    // The nexus is noted on the device whatever the operation returned, and also when the IDEV has
    // no targetReset.
    if (itl != nullptr && itl->tdev != nullptr) itl->tdev->resetITL = itl;
    return r;
}

// Suspends the tasks wherever they happen to be, even in the middle of an SNO. vcmCmd still
// accepts and queues requests meanwhile, and they wait until vcmResume lets the tasks go on.
int vcmStop(void) {
    for (int i = 0; i < vcmTaskNum; i++) taskSuspend(vcmTaskIds[i]);
    for (int i = 0; i < vcmTaskMgmtNum; i++) taskSuspend(vcmMgmtTaskIds[i]);
    return 0;
}

int vcmResume(void) {
    for (int i = 0; i < vcmTaskNum; i++) taskResume(vcmTaskIds[i]);
    for (int i = 0; i < vcmTaskMgmtNum; i++) taskResume(vcmMgmtTaskIds[i]);
    return 0;
}

// Runs as a reboot hook when vcmDebug is set; the hook's argument is not used. It takes no lock,
// so the counts are a snapshot.
int vcmPanicReport(int) {
    uprintf("VCM: %d tasks started\n", vcmTaskNum);
    uprintf("MGT List Count %d\n", lstCount(&vcmMgmtList));
    uprintf("CMD List Count %d\n", lstCount(&vcmCmdList));
    amemUShow();
    return 0;
}

}  // extern "C"
