// Immediate notifies: LIP reset, ABTS, port and global logout, the FCP task
// management functions and SRR. Each is acknowledged at once or becomes a
// task-management SNO whose completion (fctIdevDone) acknowledges it.
#include <string.h>

#include "access/pvl.h"
#include "core/csSrvc.h"
#include "core/fastLst.h"
#include "core/lbuf.h"
#include "fc/fcEntry.h"
#include "fc/fctPriv.h"
#include "pf/log.h"
#include "routing/uaQueue.h"
#include "routing/vcmExt.h"

namespace {

// Returns the notify entry itself as the acknowledgement, so a caller must have written its answer
// fields into r->iocb before the call.
void ack(Sctrl* s, fcReq* r) {
    FCT_REQ_BUSY(r) = 0;
    r->iocbBytes = 64;
    fcExecRequest(fctFcCtrl(s), r);
}

// Answers a task management function that is not carried out. Both words have to be in the entry
// before ack hands it over.
void refuseTm(Sctrl* s, fcReq* r) {
    fcPutLe16(r->iocb + FC_NA_FLAGS, 0x10);
    fcPutLe16(r->iocb + FC_NA_RESPONSE, 4);
    ack(s, r);
}

// Marks a host's nexuses logged out and stops their waits; true when none
// had work left.
bool logoutSlot(Fcinit* h) {
    bool idle = true;
    for (int n = 0; n < FCT_SPARE_LUN; n++) {
        ITL* itl = &h->itl[n];
        // A nexus already logged out is passed over, so its waits are not stopped twice and
        // whatever it still holds does not make the host count as busy again.
        if (!(itl->flags & ITL_FLAG_VALID) || (itl->flags & ITL_FLAG_LOGGED_OUT)) continue;
        itl->flags |= ITL_FLAG_LOGGED_OUT;
        lbufAbort(itl, 1, 0);
        sctAbort(itl, 1, 0);
        dmvItlAbort(itl, 1, 0);
        // Looked at after the waits are stopped. A reservation counts as work although no command
        // is running, because it still has to be released before the host is really gone.
        if ((itl->flags & (ITL_FLAG_SERVED | ITL_FLAG_QUEUED)) || itl->queue.count != 0 ||
            itl->activeList.count != 0 || (itl->tdev != nullptr && itl->tdev->ResvITL == itl))
            idle = false;
    }
    // State 2 takes the host out of the loops that want state 1, such as eachFcNexusOf. The names
    // must be saved before they are zeroed.
    h->state = 2;
    h->prevNameHi = h->portNameHi, h->prevNameLo = h->portNameLo;
    h->portNameHi = h->portNameLo = 0;
    h->hostType = 0;
    return idle;
}

// The deferred half of fctGlobalLogout, run as the continuation of its management SNO. It aborts
// the tasks of the marked hosts and releases their reservations.
int fctGlobalLogoutAction(SNO* sno, void*) {
    Sctrl* s = reinterpret_cast<Sctrl*>((uintptr_t)sno->idev_data[0]);
    if (s == nullptr) return 0;
    for (int i = 0; i < FCT_MAX_HOSTS; i++) {
        Fcinit* h = &s->hosts[i];
        // The mark is what selects a host here; its state no longer can, since logoutSlot has
        // already moved it from 1 to 2.
        if (!(h->flags & 2)) continue;
        for (int n = 0; n < fctMaxLuns && n < FCT_ITLS; n++) {
            ITL* itl = &h->itl[n];
            if (!(itl->flags & ITL_FLAG_VALID)) continue;
            vcmAbortTaskSet(itl);
            // The departed host's reservations go with it.
            if (itl->idev != nullptr && itl->idev->ops.clearRsv != nullptr) fctReleaseReservation(itl);
        }
        // Dropped only after the host's nexuses are done, so that a later global logout does not
        // take this host for one of its own.
        h->flags &= (UINT8)~2;
    }
    return 0;
}

void globalLogoutAction(SNO* sno, void* b) { fctGlobalLogoutAction(sno, b); }

}  // namespace

extern "C" {

// Walks the accept pool by bytes, because the stride is the port's reqSize and not sizeof(fcReq):
// with a stride of 256, entry 3 starts at byte 768. Returns null when there is no pool or no
// match, and gives up at the first entry outside I/O space.
fcReq* fctReqFromRXID(Sctrl* s, int rxid) {
    UINT8* a = static_cast<UINT8*>(s->acceptReqs);
    for (UINT32 i = 0; a != nullptr && i < s->acceptCount; i++) {
        fcReq* r = reinterpret_cast<fcReq*>(a + s->reqSize * i);
        if (!fcInIoSpace(r)) {
            logMsg("%s: Warning pReq-%08x not in iospace\n", (int)"fctReqFromRXID", (int)(uintptr_t)r);
            return nullptr;
        }
        // An idle request may still carry the RX_ID of a finished exchange, so only busy ones are
        // compared.
        if (FCT_REQ_BUSY(r) && fcLe16(r->iocb + FC_AT_RX_ID) == rxid) return r;
    }
    return nullptr;
}

// Completes the SNO of each busy accept request and returns how many there were, or -1 without a
// usable pool. A busy request must therefore have its SNO in owner.
int fctClearCommands(Sctrl* s) {
    UINT8* a = static_cast<UINT8*>(s->acceptReqs);
    if (a == nullptr || !fcInIoSpace(a)) return -1;
    int n = 0;
    for (UINT32 i = 0; i < s->acceptCount; i++) {
        fcReq* r = reinterpret_cast<fcReq*>(a + s->reqSize * i);
        if (!FCT_REQ_BUSY(r)) continue;
        fctIdevDone(reinterpret_cast<SNO*>((uintptr_t)r->owner));
        n++;
    }
    return n;
}

// Returns 1 when the host had no work left. On 0 its tasks and reservations are still there and
// need a further step, as the port logout case below takes with an abort task set.
int fctInitLogout(Fcinit* h) { return logoutSlot(h) ? 1 : 0; }

// Works in two stages: the hosts are marked logged out at once, while aborting their tasks and
// releasing reservations waits for globalLogoutAction. It returns 0 on every path, so the result
// tells a caller nothing.
int fctGlobalLogout(int index) {
    Sctrl* s = index >= 0 && index < 2 ? fctCtrls[index] : nullptr;
    if (s == nullptr) return 0;
    if (fc_debug) csLogMsg(0, "fctGlobalLogout: ctlrId=%d", index);
    for (int i = 0; i < FCT_MAX_HOSTS; i++) {
        Fcinit* h = &s->hosts[i];
        if (h->state != 1) continue;
        // The idle result is not needed, because the action visits every marked host, busy or not.
        logoutSlot(h);
        h->flags |= 2;
    }
    SNO* sno = vcmAllocSno();
    if (sno == nullptr) {
        csLogMsg(fctFcCtrl(s)->producer, "Can not alloc sno");
        return 0;
    }
    sno->cdb = nullptr;
    sno->buffer = nullptr;
    sno->flags |= SNO_FLAG_MGMT_CALLBACK;
    // The action finds its port only through this word, so it has to be set before the signal.
    sno->idev_data[0] = (UINT32)(uintptr_t)s;
    sno->continuation = globalLogoutAction;
    vcmMgmtSignal(sno);
    return 0;
}

// Sorts a notify by its status word. A path either acknowledges the entry here or turns the SNO in
// req->owner into a management request for vcmCmd. That SNO, with the port in idev_data[0], must
// be attached before the callback runs.
void fctNotifyCallback(fcReq* req, UINT8*) {
    if (!fcInIoSpace(req)) {
        logMsg("%s: Warning pReq-%08x not in iospace\n", (int)"fctNotifyCallback", (int)(uintptr_t)req);
        return;
    }
    SNO* sno = reinterpret_cast<SNO*>((uintptr_t)req->owner);
    Sctrl* s = reinterpret_cast<Sctrl*>((uintptr_t)sno->idev_data[0]);
    sno->cdb = nullptr;
    sno->buffer = nullptr;
    sno->tag = 0;
    sno->taskAttr = SNO_TASK_ACA;
    // Ties the SNO to its notify, so that the completion knows which entry to acknowledge.
    sno->idev_data[1] = (UINT32)(uintptr_t)req;
    if (s->state != 1) return;
    FcCtrl* c = fctFcCtrl(s);
    UINT8* e = req->iocb;
    int loopId = e[FC_IN_LOOP_ID];
    int lunWord = fcLe16(e + FC_IN_LUN);
    int status = fcLe16(e + FC_IN_STATUS);
    int tflags = fcLe16(e + FC_IN_TASK_FLAGS);
    int rxid = fcLe16(e + FC_IN_RX_ID);
    int oxid = fcLe16(e + FC_IN_OX_ID);
    Fcinit* host = fctGetInitiator(s, loopId, 1);
    // The nexus of a LUN word, found as the command path finds it.
    int lun = fctLunOfWord(s, host, lunWord);
    int reqType;
    switch (status) {
        case 0x0E:
            csLogMsg(c->producer, "LIP Reset INIT ID %02xh", loopId);
            ack(s, req);
            return;
        case 0x20: {
            if (host != nullptr) {
                if (fc_debug) csLogMsg(c->producer, "ABTS: LID %d X_ID %x/%x", loopId, rxid, oxid);
                // The command is found by RX_ID, and the abort goes to that command's own nexus,
                // not to the LUN word of the notify. When no live command matches there is nothing
                // to abort, and the ABTS is simply acknowledged.
                fcReq* cmd = fctReqFromRXID(s, rxid);
                SNO* cs = cmd != nullptr ? reinterpret_cast<SNO*>((uintptr_t)cmd->owner) : nullptr;
                if (cs != nullptr && cs->itl != nullptr && (cs->itl->flags & ITL_FLAG_VALID)) {
                    sno->reqType = SCSIREQ_ABORT_TASK;
                    sno->tag = (UINT32)rxid;
                    sno->itl = cs->itl;
                    // Set before vcmCmd, since the acknowledgement that ends the request clears
                    // the mark and may come before vcmCmd returns.
                    FCT_REQ_BUSY(req) = 1;
                    if (vcmCmd(sno) != 0) ack(s, req);
                    return;
                }
            }
            ack(s, req);
            return;
        }
        case 0x29: {
            if (host == nullptr) {
                ack(s, req);
                return;
            }
            // A host without work is acknowledged straight away. Otherwise the acknowledgement
            // waits for an abort task set that also carries the release flag.
            bool idle = logoutSlot(host);
            if (fc_debug) csLogMsg(c->producer, "LOGOUT: ID %xh, %p, %d", loopId, (void*)host, idle ? 1 : 0);
            if (idle) {
                ack(s, req);
                return;
            }
            sno->reqType = SCSIREQ_ABORT_TASK_SET;
            sno->flags |= SNO_FLAG_DO_RELEASE;
            // The release goes through the host's IDEV on its LUN 0 nexus:
            // one the host never used is bound for it (to no device, and
            // logged out, so that a later command binds it as usual).
            ITL* lz = &host->itl[0];
            if (!(lz->flags & ITL_FLAG_VALID)) {
                fctItlInit(s, lz, &host->idev, -1, host);
                lz->flags |= ITL_FLAG_LOGGED_OUT;
            }
            sno->itl = lz;
            FCT_REQ_BUSY(req) = 1;
            if (vcmCmd(sno) != 0) ack(s, req);
            return;
        }
        case 0x2E:
            if (fc_debug) csLogMsg(c->producer, "Global LOGOUT");
            // Acknowledged without waiting for the deferred aborts.
            fctGlobalLogout((int)s->index);
            ack(s, req);
            return;
        case 0x45: {
            // The offset comes in two halves: low 0x2000 and high 0x0001 give 0x12000.
            UINT32 off = (UINT32)fcLe16(e + FC_IN_SRR_OFFSET_LO) | (UINT32)fcLe16(e + FC_IN_SRR_OFFSET_HI) << 16;
            if (fc_SrrDebug)
                csLogMsg(c->producer, "SRR: LID=%d rxID=%xh off=%xh oxID=%xh", loopId, rxid, off,
                         fcLe16(e + FC_IN_SRR_WORD));
            fcReq* cmd = fctReqFromRXID(s, rxid);
            SNO* cs = cmd != nullptr ? reinterpret_cast<SNO*>((uintptr_t)cmd->owner) : nullptr;
            if (fctSrrAcc && cs != nullptr && cs->itl != nullptr && (cs->itl->flags & ITL_FLAG_VALID)) {
                // Offset and mark are left on the command's SNO before the acknowledgement goes
                // out. Nothing is resent here; that belongs to the completion side, where
                // fctFastCallbackForRead passes completion 0x45 to fctSrrResend.
                cs->fcWords[1] = off;
                cs->flags |= 0x1000000u;
                fcPutLe16(e + FC_NA_SRR_ANSWER, 0);
            } else {
                if (fc_SrrDebug) {
                    if (cs != nullptr) csLogMsg(c->producer, "SRR X_ID %x/%x SNO %p", rxid, oxid, (void*)cs);
                    csLogMsg(c->producer, "SRR X_ID %x/%x Req %p", rxid, oxid, (void*)cmd);
                }
                // Answer 1 rejects and 0 accepts; a rejection needs the reason and explanation
                // fields filled in as well.
                fcPutLe16(e + FC_NA_SRR_ANSWER, 1);
                fcPutLe16(e + FC_NA_REJECT_REASON, 9);
                e[34] = 0;
                e[FC_NA_REJECT_EXPLAIN] = 0x2A;
            }
            ack(s, req);
            return;
        }
        case 0x36: {
            // The nexus a function names, by the LUN word as the fast path
            // reads it.
            ITL* named = host != nullptr ? &host->itl[lun] : nullptr;
            bool valid = named != nullptr && (named->flags & ITL_FLAG_VALID);
            // The flags are tested from the highest bit down and the first match wins: 0x3000 is
            // handled as a target reset, not as a LUN reset.
            if (tflags & 0x8000) {
                if (host != nullptr) refuseTm(s, req);
                else ack(s, req);
                return;
            }
            if (tflags & 0x4000) {
                if (valid) {
                    // Clearing ACA is settled here without vcmCmd. It is refused when the nexus
                    // has no device or one without NACA; for a nexus never bound there is nothing
                    // to clear.
                    if (named->tdev == nullptr || !(named->tdev->t_info & TDEV_INFO_NACA)) {
                        refuseTm(s, req);
                        return;
                    }
                    named->flags &= ~ITL_FLAG_ACA;
                }
                ack(s, req);
                return;
            }
            if (tflags & 0x2000) {
                // This mark is set when a target reset is passed on, so repeats from the same host
                // are acknowledged without starting another one.
                if (host != nullptr && (host->flags & 1)) {
                    if (fc_debug) csLogMsg(c->producer, "Target Reset - Additional");
                    ack(s, req);
                    return;
                }
                csLogMsg(c->producer, "Target Reset X_ID %x/%x INIT %02xh", rxid, oxid, loopId);
                reqType = SCSIREQ_TARGET_RESET;
                sno->tag = (UINT32)rxid;
                // A target reset ignores the LUN word and runs on the host's LUN 0 nexus.
                lun = 0;
            } else if (tflags & 0x1000) {
                if (fc_debug) csLogMsg(c->producer, "LUN Reset %d X_ID %x/%x INIT %02xh", lunWord, rxid, oxid, loopId);
                reqType = SCSIREQ_LUN_RESET;
                sno->tag = (UINT32)rxid;
            } else if (tflags & 0x0400) {
                // A nexus not bound has no tasks, so this ends at once. A LUN reset makes no such
                // test and may still bind its nexus further down.
                if (!valid) {
                    ack(s, req);
                    return;
                }
                csLogMsg(c->producer, "Clear Task Set LUN %d", lunWord);
                reqType = SCSIREQ_CLEAR_TASK_SET;
            } else if (tflags & 0x0200) {
                if (!valid) {
                    ack(s, req);
                    return;
                }
                if (fc_debug) csLogMsg(c->producer, "Abort Task Set LUN %d", lunWord);
                reqType = SCSIREQ_ABORT_TASK_SET;
            } else {
                csLogMsg(c->producer, "Msg Rcvd Task Flags %04xh", tflags);
                ack(s, req);
                return;
            }
            break;
        }
        default:
            csLogMsg(c->producer, "LID %d LUN %d Flags %04xh Sts %04xh", loopId, lunWord, tflags, status);
            ack(s, req);
            return;
    }
    sno->reqType = (UINT32)reqType;
    // Second lookup, with the other last argument, made only for functions that will be queued and
    // so need a host.
    if (host == nullptr) host = fctGetInitiator(s, loopId, 0);
    if (host == nullptr) {
        csLogMsg(c->producer, "Sctrl %p Slot %d loopId 0x%x not found", (void*)s, (int)s->index, loopId);
        ack(s, req);
        return;
    }
    // Worked out again because the host may only just have been found, and the LUN a word stands
    // for depends on the host.
    if (reqType != SCSIREQ_TARGET_RESET) lun = fctLunOfWord(s, host, lunWord);
    ITL* itl = &host->itl[lun];
    if (!(itl->flags & ITL_FLAG_VALID)) {
        // The check receives req too, as no acknowledgement is sent from here after a null.
        if (fctPvlAccessCheck(s, lun, host, req) == nullptr) return;
    }
    // A second guard against repeated target resets, kept on the nexus as the other is kept on the
    // host.
    if (reqType == SCSIREQ_TARGET_RESET && (itl->flags & 0x100000u)) {
        ack(s, req);
        return;
    }
    sno->itl = itl;
    if (FCT_REQ_BUSY(req)) csLogMsg(c->producer, "Notify already in PROCESSING state");
    FCT_REQ_BUSY(req) = 1;
    if (reqType == SCSIREQ_TARGET_RESET) {
        // Both marks go on before vcmCmd, so a further reset arriving while this one runs meets
        // them.
        host->flags |= 1;
        itl->flags |= 0x100000u;
    }
    // A request not accepted takes the ordinary completion, unlike the ABTS and logout cases,
    // which only acknowledge.
    if (vcmCmd(sno) != 0) fctIdevDone(sno);
}

}  // extern "C"

namespace {

// Nexuses of logged-in FC hosts on either port bound to tdev with a device.
template <typename Fn>
void eachFcNexusOf(TDEV* tdev, Fn fn) {
    for (int p = 0; p < 2; p++) {
        Sctrl* s = fctCtrls[p];
        if (s == nullptr) continue;
        for (int i = 0; i < FCT_MAX_HOSTS; i++) {
            Fcinit* h = &s->hosts[i];
            if (h->state != 1) continue;
            for (int n = 0; n < fctMaxLuns && n < FCT_ITLS; n++) {
                ITL* itl = &h->itl[n];
                // One comparison checks both that the nexus is valid and that it is not marked as
                // without a device. A host that reaches the device under two LUNs gets fn called
                // twice.
                if ((itl->flags & (ITL_FLAG_VALID | ITL_FLAG_NO_DEVICE)) == ITL_FLAG_VALID && itl->tdev == tdev) fn(itl);
            }
        }
    }
}

}  // namespace

extern "C" {

// Queues a unit attention on the device and flags the nexuses that must report it. Returns 1 when
// queued, 0 when there is no device or no queue.
int fcPostUa(ITL* itl, UINT8* sense, int len) {
    TDEV* tdev = itl != nullptr ? itl->tdev : nullptr;
    if (tdev == nullptr) {
        csLogMsg(0, "fcPostUa, tDev is NULL");
        return 0;
    }
    if (tdev->UaQueue == nullptr) {
        csLogMsg(0, "fcPostUa, uaQueue is NULL");
        return 0;
    }
    // Queued before any nexus is flagged, so that one seen as pending has an entry to find.
    uaQSend(static_cast<UaQueue*>(tdev->UaQueue), sense, len, itl);
    eachFcNexusOf(tdev, [&](ITL* other) {
        // The nexus that caused the condition is left unflagged; only the others have to be told.
        if (other != itl) other->flags |= ITL_FLAG_UA_PENDING;
    });
    return 1;
}

// Works on the whole device: the queue is emptied and every matching nexus loses its pending
// attention, the one passed in included. ITL_FLAG_ACA stays as it is, and 0 is returned in all
// cases.
int fcClearUaAca(ITL* itl) {
    TDEV* tdev = itl != nullptr ? itl->tdev : nullptr;
    if (tdev == nullptr) {
        csLogMsg(0, "fcClearUaAca, tDev is NULL");
        return 0;
    }
    if (tdev->UaQueue == nullptr) {
        csLogMsg(0, "fcClearUaAca, uaQueue is NULL");
        return 0;
    }
    uaQClear(static_cast<UaQueue*>(tdev->UaQueue));
    eachFcNexusOf(tdev, [](ITL* other) {
        // With both sense flags gone fctCommandSense finds nothing, so a CHECK CONDITION sent
        // before new sense is loaded carries the reset attention that fcSetupStatus builds.
        other->flags &= ~(ITL_FLAG_SENSE_VALID | ITL_FLAG_UA_PENDING | ITL_FLAG_SENSE_REPEAT);
    });
    return 0;
}

}  // extern "C"
