// The TDEV operations of FC devices and the task-level command path: a
// command block carries the command entry to the controller, the task waits
// on the block's semaphore, and the completion callback copies status and
// sense into the block at interrupt level.
#include <string.h>

#include "core/amem.h"
#include "core/byteOrder.h"
#include "core/csSrvc.h"
#include "fc/fcEntry.h"
#include "fc/fcin.h"
#include "fc/fcinReg.h"
#include <errno.h>
#include "pf/intr.h"
#include "pf/log.h"
#include "pf/task.h"
#include "pf/tick.h"
#include "scsi/scCmd.h"

namespace {

// Runs SCSI commands on FC devices. fcinEntry picks the path, takes a command block and has its
// entry filled; fcinSendCommand issues it and sleeps on the block's semaphore until
// fcinCommandCallback, at interrupt level, has copied status and sense. Blocks flagged
// FCIN_CMD_FAST end in fcinDiskFastAccessDone instead. A target's outstanding list and fast queue
// are shared with interrupt level, so task code touches them under fastIntLock. A block must be
// off the outstanding list before it is issued again or freed.
FcinTarget* targetOfCmd(const FcinCmd* cmd) { return fcinTargetOfNode(cmd->targetNode); }

// Deletes the block only if it is found on the list, so a second call does nothing. Comparing it
// with a list node works because link is the first member of FcinCmd.
void unlinkOutstanding(FcinCmd* cmd) {
    FcinTarget* t = targetOfCmd(cmd);
    if (t == nullptr) return;
    UINT32 key = fastIntLock();
    for (void* n = fastLstFirst(&t->outstanding); n != nullptr; n = fastLstNext(n))
        if (n == cmd) {
            fastLstDelete(&t->outstanding, cmd);
            break;
        }
    fastIntUnlock(key);
}

UINT32 attrFlags(const SNO* sno) {
    switch (sno ? sno->taskAttr : SNO_TASK_SIMPLE) {
        case SNO_TASK_HEAD_OF_QUEUE: return 0x02;
        case SNO_TASK_ORDERED: return 0x04;
        default: return 0x08;
    }
}

// A request of kind with loop id and LUN in the mailbox kinds' words, in
// I/O memory; the caller frees it.
fcReq* mboxReq(UINT32 kind, int loopId, int lun) {
    fcReq* r = static_cast<fcReq*>(amemcalloc(1, sizeof(fcReq), AMEM_IO));
    if (r == nullptr) return nullptr;
    r->kind = kind;
    r->iocb[0] = (UINT8)loopId;
    fcPutLe16(r->iocb + 2, (UINT32)lun);
    r->iocbBytes = 64;
    return r;
}

bool onPending(FcCtrl* c, fcReq* r) {
    UINT32 key = fastIntLock();
    bool on = false;
    for (FcLink* l = c->pendFirst; l != nullptr && !on; l = l->next) on = l == &r->link;
    fastIntUnlock(key);
    return on;
}

// MARKER for one LUN; the block is freed once the chip took it.
void marker(FcCtrl* c, int loopId, int lun) {
    fcReq* m = static_cast<fcReq*>(amemcalloc(1, sizeof(fcReq), AMEM_IO));
    if (m == nullptr) return;
    m->kind = FC_REQ_MARKER;
    m->iocb[FC_MK_LOOP_ID] = (UINT8)loopId;
    m->iocb[FC_MK_MODIFIER] = 0;
    fcPutLe16(m->iocb + FC_MK_LUN, (UINT32)lun);
    if (fcExecRequest(c, m) != 0) {
        amemfree(m);
        return;
    }
    // The pending list points into the block, so it is freed only once it is off that list. A
    // block still listed after 100 ticks is left allocated. The delay makes this a task-level
    // call.
    for (int k = 0; k < 100 && onPending(c, m); k++) taskDelay(1);
    if (!onPending(c, m)) amemfree(m);
}

// Frees the request as soon as fcExecRequest returns, without marker's look at the pending list,
// so it suits only kinds that are finished by then.
int mboxKind(FcCtrl* c, UINT32 kind, int loopId, int lun) {
    fcReq* r = mboxReq(kind, loopId, lun);
    if (r == nullptr) return -1;
    int rc = fcExecRequest(c, r);
    amemfree(r);
    return rc;
}

// The CDB is zero but for its operation code and moves no data. The callers use TEST UNIT READY
// (0x00) and RELEASE (0x17) and read the result as a SCSI status.
int internalCdb(TDEV* tdev, UINT8 op) {
    UINT8 cdb[6] = {op, 0, 0, 0, 0, 0};
    return sendScsiCdb(tdev, cdb, nullptr, 0, nullptr);
}

}  // namespace

void fcinBuildCommand(FcinCmd* cmd, FcinTarget* target, UINT32 ctlFlags, const UINT8* cdb, int cdbLen, void* buf,
                      UINT32 len, UINT32 timeout) {
    UINT8* e = cmd->req.iocb;
    // Clearing the whole entry keeps fields of the block's previous command, its handle included,
    // from going out again.
    memset(e, 0, sizeof cmd->req.iocb);
    cmd->req.kind = FC_REQ_CMD32;
    cmd->targetNode = &target->node;
    e[FC_CMD_LOOP_ID] = (UINT8)target->loopId;
    fcPutLe16(e + FC_CMD_LUN, target->lun);
    fcPutLe16(e + FC_CMD_FLAGS, ctlFlags);
    // fcinSendCommand reads this value back to size its own wait; 0 becomes 180 seconds.
    fcPutLe16(e + FC_CMD_TIMEOUT, timeout ? timeout : 180);
    fcPutLe16(e + FC_CMD_SEG_COUNT, 1);
    if (cdbLen > 16) cdbLen = 16;
    if (cdbLen > 0) memcpy(e + FC_CMD_CDB, cdb, (size_t)cdbLen);
    // The last CDB byte is the control byte. With its bit 2 (NACA) clear, a CHECK CONDITION does
    // not put the device into the auto contingent allegiance state.
    if (cdbLen > 0) e[FC_CMD_CDB + cdbLen - 1] &= ~0x04;
    // A null buf clears the segment but not this total, so such a caller passes len 0.
    fcPutLe32(e + FC_CMD_TOTAL, len);
    fcPutLe32(e + FC_CMD_SEG0_ADDR, buf ? fcBusAddr(buf) : 0);
    fcPutLe32(e + FC_CMD_SEG0_LEN, buf ? len : 0);
}

int fcinIssueCommand(FcinCmd* cmd) {
    SNO* sno = cmd->sno;
    // The signed difference survives a wrap of the tick counter: with expiry 0xFFFFFFF0 and the
    // clock at 0x10 it is 32, so the command has expired. An expiry of 0 means no limit.
    if (sno != nullptr && sno->expiry != 0 && (INT32)((UINT32)tickGet() - sno->expiry) > 0) return FCIN_EXPIRED;
    // A completion that came after an earlier wait gave up is not this one's.
    while (semTake(cmd->sem, NO_WAIT) == OK) {
    }
    cmd->req.iocbBytes = 64;
    cmd->compStatus = 0;
    FcCtrl* c = cmd->ctrl->fcCtrl;
    if (fcExecRequest(c, &cmd->req) != 0) {
        cmd->compStatus = FCIN_CS_REFUSED;
        return FCIN_REFUSED;
    }
    cmd->issues++;
    // The completion may come before the block is on the list. For a task-level command that order
    // holds, because the waiting task and not the callback unlinks it, and that task is still
    // here.
    UINT32 key = fastIntLock();
    FcinTarget* t = targetOfCmd(cmd);
    if (t != nullptr) fastLstAdd(&t->outstanding, cmd);
    fcLedActivityOnFast(c);
    fastIntUnlock(key);
    return FCIN_OK;
}

int fcinAbortBlock(FcinCmd* cmd) {
    FcinTarget* t = targetOfCmd(cmd);
    if (t == nullptr || cmd->ctrl == nullptr) return -1;
    fcReq* r = mboxReq(FC_REQ_ABORT_CMD, (int)t->loopId, (int)t->lun);
    if (r == nullptr) return -1;
    // The handle in the command's own entry tells the controller which command to abort, so that
    // entry must stay as issued until then.
    fcPutLe32(r->iocb + 4, fcLe32(cmd->req.iocb + FC_E_HANDLE));
    int rc = fcExecRequest(cmd->ctrl->fcCtrl, r);
    amemfree(r);
    return rc;
}

int fcinSendCommand(FcinCmd* cmd) {
    int result;
    for (;;) {
        result = fcinIssueCommand(cmd);
        if (result != 0) return result;
        int secs = fcLe16(cmd->req.iocb + FC_CMD_TIMEOUT);
        // Waiting twice the entry's time-out, 360 seconds for 180, gives the controller's own
        // time-out report the chance to arrive first.
        STATUS w = semTake(cmd->sem, secs * 2 * sysClkRateGet());
        if (w != OK) {
            // The controller still holds the command: it is aborted there
            // before its block and buffer are used again. A block the chip
            // does not give back is kept out of the pool.
            fcinAbortBlock(cmd);
            int wait = fcinAbortWaitTicks > 0 ? fcinAbortWaitTicks : 5 * sysClkRateGet();
            if (semTake(cmd->sem, wait) != OK) {
                UINT32 key = fastIntLock();
                // FCIN_CMD_ABANDONED makes the callback drop a late completion. The flags change
                // under the lock because the callback tests them at interrupt level.
                cmd->flags |= FCIN_CMD_ABANDONED | FCIN_CMD_LOST;
                fastIntUnlock(key);
                fcinCmdsLost++;
                csLogMsg(fcinProducer(cmd->ctrl), "fcinSendCommand: command %08x not returned by the controller",
                         (unsigned)(uintptr_t)cmd);
            }
        }
        // Needed on every outcome: a repeat adds the block to the list again, and otherwise the
        // caller gets it back to free.
        unlinkOutstanding(cmd);
        if (w != OK) {
            result = FCIN_TIMEOUT;
            break;
        }
        UINT16 cs = cmd->compStatus;
        if (cs == FCIN_CS_COMPLETE) {
            result = FCIN_OK;
        } else if (cs == FCIN_CS_UNDERRUN) {
            // A short transfer flagged in the status word is a success, and the residual tells the
            // caller how much is missing. An underrun without that flag is a failure.
            result = (cmd->scsiStatus & FCIN_SW_RESID_UNDER) ? FCIN_OK : FCIN_FAILED;
        } else if (cs == FCIN_CS_TIMEOUT) {
            result = FCIN_TIMEOUT;
        } else if (cs == FCIN_CS_ABORTED) {
            TDEV* td = cmd->sno && cmd->sno->itl ? cmd->sno->itl->tdev : nullptr;
            // Types 1 and 8 are tape drives and medium changers.
            bool tape = td != nullptr && (td->DeviceType == 1 || td->DeviceType == 8);
            // FC tape recovery below the router aborts commands that the
            // drive is to see again; a command aborted time after time ends.
            if (fcTapeEnable && tape && cmd->issues <= (UINT32)fcinTapeRetries) continue;
            // issues is 1 after the first attempt, so with fcinTapeRetries at 2 the command goes
            // out three times before it ends here.
            result = FCIN_ABORTED;
        } else {
            result = FCIN_FAILED;
        }
        break;
    }
    fcLedActivityOff(cmd->ctrl->fcCtrl);
    return result;
}

// The smallest limit wins: with 32 bytes received and 10 in byte 7, the result is 18. Fewer than 8
// bytes hold no additional length, so they count as no sense.
int fcinSenseBytes(const FcinCmd* cmd) {
    if (!(cmd->scsiStatus & FCIN_SW_SENSE_VALID) || cmd->senseLen < 8) return 0;
    int n = (int)cmd->senseLen;
    if (n > (int)cmd->senseRecv) n = (int)cmd->senseRecv;
    if (n > cmd->sense[7] + 8) n = cmd->sense[7] + 8;
    if (n > FCIN_SENSE_SIZE) n = FCIN_SENSE_SIZE;
    if (n > ITL_SENSE_CAPACITY) n = ITL_SENSE_CAPACITY;
    return n;
}

int fcinTakeSense(ITL* itl, const FcinCmd* cmd) {
    int n = fcinSenseBytes(cmd);
    // Bytes, length and flag change together under the lock, so interrupt level cannot see a new
    // length with old sense.
    UINT32 key = fastIntLock();
    if (n > 0) {
        memcpy(itl->sense, cmd->sense, (size_t)n);
        itl->senseLen = (UINT32)n;
        itl->flags |= ITL_FLAG_SENSE_VALID;
    } else {
        itl->senseLen = 0;
        itl->flags &= ~ITL_FLAG_SENSE_VALID;
    }
    fastIntUnlock(key);
    return n;
}

// One command may come here several times: first a status entry, then continuations with the rest
// of its sense. The waiter is woken only when the sense is complete or no more is to come.
void fcinCommandCallback(fcReq* req, UINT8* entry) {
    if (!fcInIoSpace(req)) {
        logMsg("%s: Warning pReq-%08x not in iospace\n", (int)(intptr_t) "fcinCommandCallback", (int)(intptr_t)req);
        return;
    }
    if (entry != nullptr && !fcInIoSpace(entry)) {
        logMsg("%s: Warning pHdr-%08x not in iospace\n", (int)(intptr_t) "fcinCommandCallback", (int)(intptr_t)entry);
        return;
    }
    FcinCmd* cmd = reinterpret_cast<FcinCmd*>((uintptr_t)req->owner);
    // A block whose task gave up waiting is left alone, since no one expects its result.
    if (cmd == nullptr || !(cmd->flags & FCIN_CMD_IN_USE) || (cmd->flags & FCIN_CMD_ABANDONED)) return;
    if (entry == nullptr) {
        cmd->compStatus = 0;
        cmd->scsiStatus = 0;
        cmd->residual = 0;
        cmd->senseLen = 0;
        cmd->senseRecv = 0;
    } else if (entry[FC_E_TYPE] == FC_ET_STATUS) {
        UINT32 sw = fcLe16(entry + FC_ST_SCSI_STATUS);
        cmd->scsiStatus = sw;
        cmd->compStatus = fcLe16(entry + FC_ST_COMPLETION);
        cmd->rspLen = (sw & FCIN_SW_RSP_VALID) ? fcLe16(entry + FC_ST_RSP_LEN) : 0;
        UINT32 resid = fcLe32(entry + FC_ST_RESIDUAL);
        // 512 bytes missing give 512, 512 too many give -512, and with neither flag the count is
        // ignored.
        cmd->residual = (INT32)((sw & FCIN_SW_RESID_UNDER) ? resid : (sw & FCIN_SW_RESID_OVER) ? 0u - resid : 0u);
        cmd->senseRecv = 0;
        cmd->senseLen = 0;
        if (sw & FCIN_SW_SENSE_VALID) {
            cmd->senseLen = fcLe16(entry + FC_ST_SENSE_LEN);
            // The status entry holds the first 32 bytes and a continuation up to 60, so 96 bytes
            // arrive as 32, 60 and 4.
            UINT32 n = cmd->senseLen < 32 ? cmd->senseLen : 32;
            memcpy(cmd->sense, entry + FC_ST_SENSE, n);
            cmd->senseRecv = n;
        }
    } else if (entry[FC_E_TYPE] == FC_ET_STATUS_CONT) {
        UINT32 left = cmd->senseLen > cmd->senseRecv ? cmd->senseLen - cmd->senseRecv : 0;
        UINT32 n = left < 60 ? left : 60;
        // Bytes beyond the buffer are counted but not copied, so the count can still reach the
        // announced length. At 212 received, a full continuation stores 44 bytes and raises the
        // count to 272, cut to 256 at the end.
        UINT32 room = cmd->senseRecv < FCIN_SENSE_SIZE ? FCIN_SENSE_SIZE - cmd->senseRecv : 0;
        memcpy(cmd->sense + cmd->senseRecv, entry + FC_STC_SENSE, n < room ? n : room);
        cmd->senseRecv += n;
    } else {
        logMsg("fcinCommandCallback: Bad pHdr->entryType=0x%x\n", entry[FC_E_TYPE]);
    }
    // The sense is whole when its announced length arrived, or when the
    // status entry brings no continuation, or the last of them came: a
    // device that announces more than the entries carry is not waited for.
    bool last = entry == nullptr || (entry[FC_E_TYPE] == FC_ET_STATUS && entry[FC_E_COUNT] <= 1);
    if (entry != nullptr && entry[FC_E_TYPE] == FC_ET_STATUS_CONT) {
        FcCtrl* c = cmd->ctrl ? cmd->ctrl->fcCtrl : nullptr;
        last = c == nullptr || c->statusLeft <= 1;
    }
    if (cmd->senseRecv < cmd->senseLen && !last) return;
    if (cmd->senseRecv > FCIN_SENSE_SIZE) cmd->senseRecv = FCIN_SENSE_SIZE;
    if (cmd->senseLen > cmd->senseRecv) cmd->senseLen = cmd->senseRecv;
    // Read before the block is handed back: once its owner runs, the block may be freed or reused.
    FcinTarget* t = targetOfCmd(cmd);
    if (cmd->flags & FCIN_CMD_FAST) fcinDiskFastAccessDone(cmd);
    else semGive(cmd->sem);
    // What waited for room on the controller goes now.
    if (t != nullptr && fastLstFirst(&t->fastQueue) != nullptr) fcinDrainFastQueue(t);
}

// ---- the TDEV operations

int fcinEntry(XACT* xact) {
    if (!(xact->flags & XACT_SEND_CDB_TO_TARGET)) {
        csLogMsg(0, "fcinEntry: SEND_CDB not set");
        return -1;
    }
    FcinTarget* target = fcinTargetOf(xact->tdev);
    if (target == nullptr) return -1;
    int changes = 0;
    for (;;) {
        FcinTarget* rec = target;
        // target stands for the device and rec for the path taken this time, perhaps on another
        // port, so the controller, the block and the entry all follow rec.
        if (tpathIsMultipath(&target->pathRec)) {
            void* h = tpathGetNextPath(&target->pathRec);
            if (h == TPATH_NO_PATH || h == nullptr) return -1;
            rec = static_cast<FcinTarget*>(h);
        }
        FcInCtrl* ctrl = fcinCtrlGet((int)rec->portIndex);
        if (ctrl == nullptr) return -1;
        FcinCmd* cmd = fcinCmdAlloc(ctrl);
        if (cmd == nullptr) return -1;
        xact->tdevReq = cmd;
        cmd->sno = xact->sno;
        UINT32 ctl = attrFlags(xact->sno);
        // The direction bit joins the task attribute: a simple read gets 0x28, a simple write
        // 0x48.
        if (xact->flags & XACT_GET_DATA_FROM_TARGET) ctl |= 0x20;
        else if (xact->flags & XACT_SEND_DATA_TO_TARGET) ctl |= 0x40;
        bool data = (xact->flags & (XACT_GET_DATA_FROM_TARGET | XACT_SEND_DATA_TO_TARGET)) != 0;
        if (!fcInIoSpace(&cmd->req)) {
            logMsg("%s: Warning pReq-%08x not in iospace\n", (int)(intptr_t) "fcinEntry", (int)(intptr_t)&cmd->req);
            fcinCmdFree(cmd);
            return -1;
        }
        if (xact->cdb == nullptr || !fcInIoSpace(xact->cdb)) {
            logMsg("%s: pXact(%08x)->cdb(%08x) not in iospace\n", (int)(intptr_t) "fcinEntry", (int)(intptr_t)xact,
                   (int)(intptr_t)xact->cdb);
            fcinCmdFree(cmd);
            return -1;
        }
        fcinBuildCommand(cmd, rec, ctl, xact->cdb, (int)xact->cdbLen, data ? xact->buffer : nullptr,
                         data ? (UINT32)xact->length : 0, xact->timeout);
        int r = fcinSendCommand(cmd);
        if (r == FCIN_OK) {
            int status = (int)(cmd->scsiStatus & 0xFF);
            if (data) xact->residual = cmd->residual;
            ITL* itl = xact->itl ? xact->itl : (xact->sno ? xact->sno->itl : nullptr);
            if (status == 2 && itl != nullptr) {
                // The nexus holds this command's sense, or none: never an
                // earlier command's.
                fcinTakeSense(itl, cmd);
            }
            if (status != 0 && status != 8)
                csLogMsg(fcinProducer(ctrl), "fcinEntry: U%d, L%d, CMD=0x%x, status=0x%x %04xh", (int)rec->loopId,
                         (int)rec->lun, xact->cdb[0], status, (unsigned)cmd->scsiStatus);
            fcinCmdFree(cmd);
            return status;
        }
        // Three repeats at most, so four attempts. A time-out has the paths tested, an abort is
        // not repeated, and other failures ask for an alternate path. The block goes back first
        // because the next pass may need another port's pool.
        if (tpathIsMultipath(&target->pathRec) && changes < 3) {
            changes++;
            bool again = true;
            if (r == FCIN_TIMEOUT) tpathTestPaths(&target->pathRec);
            else if (r != FCIN_ABORTED) tpathAlternatePath(&target->pathRec);
            else again = false;
            if (again) {
                fcinCmdFree(cmd);
                continue;
            }
        }
        // Key 4 with code 8 reports a failure in communicating with the logical unit. The
        // qualifier carries the result: refused (-2) gives 0x82, failed (-3) 0x83, aborted (-6)
        // 0x86, and a time-out the standard 0x01.
        int key = 4, asc = 8, ascq = r == FCIN_TIMEOUT ? 0x01 : 0x80 - r;
        if (r == FCIN_EXPIRED) {
            key = 0x0B;
            ascq = 0x01;
        }
        if (xact->sno != nullptr) vcmLoadSense(xact->sno, key, 0, 0, asc, ascq, 0, 0);
        csLogMsg(0, "fcinEntry: LU Comm Failure: k/c/q=%02x/%02x/%02x\n", key, asc, ascq);
        fcinCmdFree(cmd);
        return 2;
    }
}

int fcinGetInfo(TDEV* tdev, int* port, int* loopId, int* lun, UINT32* nameHi, UINT32* nameLo) {
    if (tdev == nullptr) {
        errno = EINVAL;
        return -1;
    }
    FcinTarget* t = fcinTargetOf(tdev);
    if (t == nullptr) {
        errno = ENODEV;
        return -1;
    }
    if (port) *port = (int)t->portIndex + 1;
    if (loopId) *loopId = (int)t->loopId;
    if (lun) *lun = (int)t->lun;
    if (nameHi) *nameHi = t->uidHi;
    if (nameLo) *nameLo = t->uidLo;
    return 0;
}

// A fast command still queued is finished here, even at interrupt level. For one on the controller
// only the abort is sent; a task waiting for it wakes when the completion reaches the callback.
int fcinAbortCommand(XACT* xact) {
    FcinCmd* cmd = xact ? static_cast<FcinCmd*>(xact->tdevReq) : nullptr;
    if (cmd == nullptr || !(cmd->flags & FCIN_CMD_IN_USE)) return -1;
    FcinTarget* t = targetOfCmd(cmd);
    // A fast command still waiting for room never reaches the device: it
    // ends here as aborted.
    if (fcinFastUnqueue(cmd)) {
        cmd->compStatus = FCIN_CS_ABORTED;
        cmd->scsiStatus = 0;
        fcinDiskFastAccessDone(cmd);
        return 0;
    }
    if (intContext()) {
        logMsg("fcinAbrtCmd: U%d, L%d, INTR CNTXT!", t ? (int)t->loopId : -1, t ? (int)t->lun : -1);
        return -1;
    }
    return fcinAbortBlock(cmd);
}

// Ends queued commands, aborts issued ones, then sends a RELEASE or a probe to see whether the LUN
// answers, and resets the LUN only if that fails. One host type with a flagged device goes
// straight to the reset. The device's answers do not change the result of 0.
int fcinDevReset(TDEV* tdev, ITL* itl) {
    FcinTarget* t = fcinTargetOf(tdev);
    if (t == nullptr) return -1;
    if (intContext()) {
        logMsg("fcinDevReset: U%d, L%d, intr cntxt", (int)t->loopId, (int)t->lun);
        return -1;
    }
    FcInCtrl* ctrl = fcinCtrlGet((int)t->portIndex);
    if (ctrl == nullptr) return -1;
    FcCtrl* c = ctrl->fcCtrl;
    int loopId = (int)t->loopId, lun = (int)t->lun;
    // Commands waiting on the fast queue were never issued: they end first.
    for (;;) {
        UINT32 key = fastIntLock();
        FcinCmd* q = static_cast<FcinCmd*>(fastLstGet(&t->fastQueue));
        if (q != nullptr) {
            q->compStatus = FCIN_CS_ABORTED;
            q->scsiStatus = 0;
            q->targetNode = nullptr;
            fcinDiskFastAccessDone(q);
        }
        fastIntUnlock(key);
        if (q == nullptr) break;
    }
    mboxKind(c, FC_REQ_ABORT_DEV, loopId, lun);
    marker(c, loopId, lun);
    int hostType = 0, type = 0, chan = 0, id = 0;
    UINT32 nameHi = 0, nameLo = 0;
    if (itl != nullptr && vcmGetInitiatorInfo(itl->idev, &type, &chan, &id, &nameHi, &nameLo, &hostType) != 0)
        hostType = 0;
    if (hostType == 2 && (tdev->t_info & 0x80000000u)) {
        mboxKind(c, FC_REQ_LUN_RESET, loopId, lun);
        marker(c, loopId, lun);
        tdev->ResvITL = nullptr;
        return 0;
    }
    int r = 0;
    if (tdev->ResvITL != nullptr) {
        tdev->ResvITL = nullptr;
        // A reservation with localRsv set is dropped here alone, with no RELEASE sent to the
        // device.
        if (!tdev->localRsv) {
            r = internalCdb(tdev, 0x17);
            // One repeat, because the first command may only bring back a pending unit attention.
            // Status 0x18, RESERVATION CONFLICT, is not repeated but still leads to the LUN reset
            // below.
            if (r != 0 && r != 0x18) r = internalCdb(tdev, 0x17);
        }
    } else {
        r = internalCdb(tdev, 0x00);
        if (r != 0 && r != 0x18) r = internalCdb(tdev, 0x00);
    }
    if (r != 0) {
        mboxKind(c, FC_REQ_LUN_RESET, loopId, lun);
        marker(c, loopId, lun);
        // The first probe can collect the unit attention that a reset leaves behind; the second
        // runs only if the first did not succeed.
        if (internalCdb(tdev, 0x00) != 0) internalCdb(tdev, 0x00);
    }
    return 0;
}

int fcinPostSense(SNO*, TDEV* tdev, UINT8* sense, int len) {
    FcinTarget* t = fcinTargetOf(tdev);
    if (t == nullptr || sense == nullptr) return 0;
    CsEventMessage m;
    // Sense key 6, UNIT ATTENTION, is posted as 9 and other keys as 8. Byte 2 is read whatever len
    // says.
    csEvInit(&m, fcinProducer(fcinCtrlGet((int)t->portIndex)), 4, (sense[2] & 0x0F) == 6 ? 9 : 8);
    bfPutBe32(m.data, t->loopId);
    bfPutBe32(m.data + 4, t->lun);
    bfPutBe32(m.data + 8, (UINT32)(uintptr_t)tdev);
    // The full length is recorded although at most 32 bytes of sense follow, so a cut can be
    // recognised.
    bfPutBe32(m.data + 12, (UINT32)len);
    int n = len < 32 ? (len > 0 ? len : 0) : 32;
    memcpy(m.data + 16, sense, (size_t)n);
    csPostEvent(&m);
    return 0;
}

extern "C" {

// A block for a command of the router's own (no host command) to target.
fcReq* fcinCmdBind(FcinCmd* cmd, FcinTarget* target) {
    if (cmd == nullptr) return nullptr;
    // With no host command, fcinIssueCommand has no expiry to check and fcinSendCommand finds no
    // tape type, so an aborted command is not re-issued.
    cmd->sno = nullptr;
    cmd->targetNode = target != nullptr ? &target->node : nullptr;
    cmd->req.kind = FC_REQ_CMD32;
    return &cmd->req;
}

// Gives the whole status word, flag bits included; the SCSI status is its low byte. Without a
// block the answer is 0xFF, which does not read as GOOD.
UINT32 fcinCmdScsiStatus(const FcinCmd* cmd) { return cmd != nullptr ? cmd->scsiStatus : 0xFFu; }

}  // extern "C"
