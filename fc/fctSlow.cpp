// Slow-path transfers: the continue pool, the response fields of a CTIO2,
// the routing tasks' IDEV entry that waits for its CTIO2, the completion of
// every CTIO2, and the IDEV done operation.
#include <string.h>

#include "core/amem.h"
#include "core/byteOrder.h"
#include "core/csSrvc.h"
#include "core/fastLst.h"
#include "fc/fcEntry.h"
#include "fc/fctPriv.h"
#include "pf/log.h"
#include "pf/sem.h"
#include "pf/task.h"
#include "pf/tick.h"

namespace {

void postXferError(Sctrl* s, fcReq* r, int where) {
    FcCtrl* c = static_cast<FcCtrl*>(s->fcCtrl);
    const UINT8* e = r->iocb;
    CsEventMessage m;
    csEvInit(&m, c->producer, CS_EVCLASS_FCAL, 41);
    csEvWordSet(&m, 0, (UINT32)e[FC_CT_LOOP_ID] << 16 | fcLe16(e + FC_CT_RX_ID));
    csEvWordSet(&m, 1, (UINT32)fcLe16(e + FC_CT_FLAGS) << 16 | fcLe16(e + FC_CT_COMPLETION));
    csEvWordSet(&m, 2, fcLe16(e + FC_CT_SCSI_STATUS));
    csEvWordSet(&m, 3, fcLe32(e + FC_CT_TRANSFER));
    csEvWordSet(&m, 4, fcLe32(e + FC_CT_RESIDUAL));
    csEvWordSet(&m, 5, (UINT32)where);
    csPostEvent(&m);
    s->ctioErrors++;
}

UINT8 mapStatus(XACT* x, UINT16 cs, UINT16 flags) {
    switch (cs) {
        case 2: case 6: case 7: case 10: case 14: return (UINT8)(cs + 0xF0);
        case 8: return 0xF8;
        case 23: return 0xFF;
        case 40: case 41: case 42: case 53: return (UINT8)cs;
        case 9:
            if (flags & 0x0080) return 0;
            [[fallthrough]];
        case 4: case 11: case 21:
            if (x->senseBuf == nullptr) {
                logMsg("NULL senseBuf in xact\n");
                return 2;
            }
            memset(x->senseBuf, 0, 18);
            x->senseBuf[0] = 0x70;
            x->senseBuf[2] = 0x0B;
            x->senseBuf[7] = 10;
            x->senseBuf[12] = 0x1B;
            return 2;
        default: return 0xEE;
    }
}

void contPut(Sctrl* s, FcCont* k) {
    UINT32 key = fastIntLock();
    k->next = nullptr;
    k->xact = nullptr;
    k->req.owner = 0;
    FcCont* last = static_cast<FcCont*>(s->contFree[1]);
    if (last != nullptr) last->next = k;
    else s->contFree[0] = k;
    s->contFree[1] = k;
    fastIntUnlock(key);
}

// The port whose pool holds k.
Sctrl* poolOwner(FcCont* k) {
    for (int i = 0; i < 2; i++)
        if (fctCtrls[i] && fctCtrls[i]->contPool && k >= static_cast<FcCont*>(fctCtrls[i]->contPool) &&
            k < static_cast<FcCont*>(fctCtrls[i]->contPool) + FCT_CONTS)
            return fctCtrls[i];
    return nullptr;
}

}  // namespace

extern "C" {

int fcInitAllocPool(Sctrl* s) {
    FcCont* pool = static_cast<FcCont*>(amemcalloc(FCT_CONTS, sizeof(FcCont), AMEM_IO));
    if (pool == nullptr) return -1;
    s->contPool = pool;
    for (int i = 0; i < FCT_CONTS; i++) {
        FcCont* k = &pool[i];
        if (!fcInIoSpace(k)) {
            logMsg("%s: Warning pReq-%08x not in iospace\n", (int)"fcInitAllocPool", (int)(uintptr_t)k);
            return -1;
        }
        k->index = (UINT32)i;
        k->done = semBCreate(SEM_Q_FIFO, SEM_EMPTY);
        k->req.kind = FC_REQ_CTIO;
        k->req.callback = fctContinueCallback;
        k->req.ctrlIndex = (UINT8)s->index;
        contPut(s, k);
    }
    return 0;
}

FcCont* fcAllocCont(Sctrl* s, fcReq* acc) {
    if (!fcInIoSpace(acc)) return nullptr;
    UINT32 key = fastIntLock();
    FcCont* k = static_cast<FcCont*>(s->contFree[0]);
    if (k != nullptr) {
        s->contFree[0] = k->next;
        if (k->next == nullptr) s->contFree[1] = nullptr;
        k->next = nullptr;
    }
    fastIntUnlock(key);
    if (k == nullptr) return nullptr;
    if (!fcInIoSpace(k)) {
        logMsg("%s: Warning pReq-%08x not in iospace\n", (int)"fcAllocCont", (int)(uintptr_t)k);
        return nullptr;
    }
    // An empty CTIO2 to the command's exchange.
    fcReq* r = &k->req;
    memset(r->iocb, 0, sizeof r->iocb);
    r->kind = FC_REQ_CTIO;
    r->owner = (UINT32)(uintptr_t)k;
    r->iocb[FC_CT_LOOP_ID] = acc->iocb[FC_AT_LOOP_ID];
    fcPutLe16(r->iocb + FC_CT_RX_ID, fcLe16(acc->iocb + FC_AT_RX_ID));
    return k;
}

void fcFreeCont(Sctrl* s, FcCont* k) {
    UINT32 key = fastIntLock();
    if (k->timedOut == 1) {
        // The chip still holds it: its completion (or the port's flush)
        // brings it back.
        k->timedOut = 2;
        fastIntUnlock(key);
        return;
    }
    contPut(s, k);
    fastIntUnlock(key);
}

int fctContFreeCount(Sctrl* s) {
    int n = 0;
    UINT32 key = fastIntLock();
    for (FcCont* k = static_cast<FcCont*>(s->contFree[0]); k != nullptr; k = k->next) n++;
    fastIntUnlock(key);
    return n;
}

// CHECK CONDITION with sense: the FCP_RSP is built in the continue
// request's own buffer and sent from memory (status mode 2). The byte count.
int fcSetupAutosense(fcReq* r, XACT* x, const UINT8* sense, int len) {
    FcCont* k = reinterpret_cast<FcCont*>(r);
    UINT8* e = r->iocb;
    SNO* sno = x->sno;
    if (sense == nullptr || len < 0) len = 0;
    if (len > FCT_RSP_SENSE_MAX) len = FCT_RSP_SENSE_MAX;
    bool over = false;
    UINT32 resid = fctResidual(sno->hostLen, sno->hostMoved, &over);
    UINT8 f = len > 0 ? 0x02 : 0;
    if (resid != 0) f |= over ? 0x04 : 0x08;
    UINT8* rsp = k->rsp;
    memset(rsp, 0, 24);
    rsp[10] = f;
    rsp[11] = 2;
    bfPutBe32(rsp + 12, (UINT32)resid);
    bfPutBe32(rsp + 16, (UINT32)len);
    if (len > 0) memcpy(rsp + 24, sense, (size_t)len);
    x->residual = resid > 0x7FFFFFFFu ? 0x7FFFFFFF : (INT32)resid;
    UINT16 flags = (UINT16)(0x8000 | 0x0002 | (fcLe16(e + FC_CT_FLAGS) & 0x2020));
    if (x->itl != nullptr && (x->itl->flags & ITL_FLAG_FC_TAPE)) flags |= 0x2020;
    fcPutLe16(e + FC_CT_FLAGS, flags);
    fcPutLe16(e + FC_CT_SEG_COUNT, 1);
    fcPutLe32(e + FC_CT_REL_OFFSET, 0);
    fcPutLe32(e + FC_CT_RESIDUAL, (UINT32)resid);
    fcPutLe16(e + FC_CT_SCSI_STATUS, 0);
    fcPutLe32(e + FC_CT_TRANSFER, (UINT32)(24 + len));
    fcPutLe32(e + FC_CT_SEG_ADDR, fcBusAddr(rsp));
    fcPutLe32(e + FC_CT_SEG_LEN, (UINT32)(24 + len));
    x->status = 2;
    sno->flags |= FCT_SNO_STATUS_BUILT;
    return 48;
}

// GOOD status with four bytes of response information (response code 1)
// for a command whose data from the host overran: the FCP_RSP is sent from
// memory as for sense. The byte count, or 0 when there is nothing to say.
int fcSetupRspInfo(fcReq* r, XACT* x) {
    if (x->fcCompletion != 9) return 0;
    FcCont* k = reinterpret_cast<FcCont*>(r);
    UINT8* e = r->iocb;
    UINT8* rsp = k->rsp;
    memset(rsp, 0, 28);
    rsp[10] = 0x01;  // response length valid
    bfPutBe32(rsp + 20, 4);
    rsp[27] = 1;
    x->residual = 0;
    fcPutLe16(e + FC_CT_FLAGS, (UINT16)(fcLe16(e + FC_CT_FLAGS) | 0x80C2));
    fcPutLe16(e + FC_CT_COMPLETION, 0);
    fcPutLe16(e + FC_CT_TIMEOUT, 0);
    e[8] = 0;
    fcPutLe16(e + FC_CT_SEG_COUNT, 1);
    fcPutLe32(e + FC_CT_REL_OFFSET, 0);
    memset(e + FC_CT_RESIDUAL, 0, FC_CT_TRANSFER - FC_CT_RESIDUAL);
    fcPutLe32(e + FC_CT_TRANSFER, 28);
    fcPutLe32(e + FC_CT_SEG_ADDR, fcBusAddr(rsp));
    fcPutLe32(e + FC_CT_SEG_LEN, 28);
    x->sno->flags |= FCT_SNO_STATUS_BUILT;
    return 48;
}

// A CTIO2 the firmware completed with status 45h after an accepted SRR:
// sent again from the offset the host asked for. False when the data of
// the command cannot be sent again (it completes as it stands).
bool fctSrrResend(fcReq* req, XACT* x) {
    SNO* sno = x->sno;
    Sctrl* s = reinterpret_cast<Sctrl*>((uintptr_t)sno->idev_data[0]);
    UINT8* e = req->iocb;
    UINT32 off = sno->fcWords[1];
    if (fc_SrrDebug)
        logMsg("Fast SRR CTIO: LID=%d RX_ID %04x off=%d", e[FC_CT_LOOP_ID], fcLe16(e + FC_CT_RX_ID), (int)off);
    if (sno->flags & 0x2000000u) return false;
    fcPutLe16(e + FC_CT_COMPLETION, 0);
    UINT16 flags = fcLe16(e + FC_CT_FLAGS);
    UINT32 moved = (UINT32)sno->hostMoved;
    bool data = (flags & 0x00C0) == 0x0040 || (flags & 0x00C0) == 0x0080;
    if (data && off < moved && off >= x->offset) {
        UINT32 len = moved - off;
        if (sno->hostLen > 0 && off + len > (UINT32)sno->hostLen) len = (UINT32)sno->hostLen - off;
        fcPutLe32(e + FC_CT_REL_OFFSET, off);
        fcPutLe32(e + FC_CT_TRANSFER, len);
        fcPutLe32(e + FC_CT_SEG_LEN, len);
        fcPutLe32(e + FC_CT_SEG_ADDR, fcBusAddr(static_cast<UINT8*>(x->buffer) + (off - x->offset)));
    } else if (off >= moved && (sno->flags & FCT_SNO_STATUS_SENT)) {
        fcPutLe16(e + FC_CT_SEG_COUNT, 0);
        fcPutLe32(e + FC_CT_SEG_ADDR, 0);
        fcPutLe32(e + FC_CT_SEG_LEN, 0);
        fcPutLe32(e + FC_CT_TRANSFER, 0);
        fcPutLe16(e + FC_CT_FLAGS, (UINT16)((flags & ~0x00C0) | 0x00C0));
    }
    return fcDoContinueIO(static_cast<FcCtrl*>(s->fcCtrl), req) == 0;
}

void fctCtioDone(fcReq* req, bool slow) {
    if (!fcInIoSpace(req)) {
        logMsg("%s: Warning pReq-%08x not in iospace\n", (int)"fctFastCallback", (int)(uintptr_t)req);
        return;
    }
    FcCont* k = reinterpret_cast<FcCont*>(req);
    XACT* x = k->xact;
    if (x == nullptr) {
        // A late completion of a request its waiter gave up on: only now is
        // it free for another user (at once when the waiter has let it go,
        // else when it does).
        if (k->timedOut == 2) {
            k->timedOut = 0;
            if (Sctrl* owner = poolOwner(k)) contPut(owner, k);
        } else {
            k->timedOut = 0;
        }
        return;
    }
    SNO* sno = x->sno;
    Sctrl* s = reinterpret_cast<Sctrl*>((uintptr_t)sno->idev_data[0]);
    UINT8* e = req->iocb;
    UINT16 cs = fcLe16(e + FC_CT_COMPLETION);
    UINT16 flags = fcLe16(e + FC_CT_FLAGS);
    if (cs == 0x45 && fctSrrResend(req, x)) return;
    if (k->refused) {
        // The router's CHECK CONDITION went in place of the step: whatever
        // the completion, nothing of the step's data is the command's.
        if (cs == 1) sno->flags |= FCT_SNO_STATUS_SENT;
        x->status = 2;
    } else if (cs == 0x45) {
        // Completed with its current status.
    } else if (cs == 0xFFFF) {
        x->status = 0xFF;
    } else if ((x->flags & XACT_SEND_STATUS_TO_HOST) && !(flags & 0x8000) && cs == 1) {
        // The data went alone: now the status with its sense, or GOOD with
        // the response information, in the same request.
        int n = fcSetupStatus(req, x);
        fcPutLe16(e + FC_CT_COMPLETION, 0);
        if (n > 0) {
            req->iocbBytes = (UINT32)n;
            if (fcDoContinueIO(static_cast<FcCtrl*>(s->fcCtrl), req) == 0) return;
        }
        x->status = 0xFF;
    } else {
        if (cs == 1 && (flags & 0x8000)) sno->flags |= FCT_SNO_STATUS_SENT;
        // The driver's own flag (0100h) aside, only data from the host that
        // ended short is a failure of a completed CTIO2.
        if (cs == 1 && (fcLe32(e + FC_CT_RESIDUAL) == 0 || (flags & ~0x0100) != 0x0080)) {
            x->status = 0;
            // A data step without status: what it left of its buffer, for
            // the command's owner (the data a host sent, say).
            if (!(flags & 0x8000) && (flags & 0x00C0) != 0x00C0 && (flags & 0x00C0) != 0) {
                INT32 moved = (INT32)fcLe32(e + FC_CT_TRANSFER) - (INT32)fcLe32(e + FC_CT_RESIDUAL);
                INT32 left = x->length - (moved > 0 ? moved : 0);
                x->residual = left > 0 ? left : 0;
            }
        } else {
            postXferError(s, req, slow ? 1 : 2);
            x->fcCompletion = cs;
            if (cs == 0) {
                fcRestartWithDump(static_cast<FcCtrl*>(s->fcCtrl)->ctrlIndex + 1);
                logMsg(slow ? "Null Status in CTIO2 Done" : "Null Status in CTIO2 Done (fast)");
                // The waiting task fails its step; a fast step is left for
                // the restart's flush.
                if (!slow) return;
            } else if (!slow) {
                x->status = mapStatus(x, cs, flags);
            }
        }
    }
    k->xact = nullptr;
    req->owner = 0;
    if (slow) {
        k->completion = cs;
        semGive(k->done);
        return;
    }
    fcFreeCont(s, k);
    VOIDFUNCPTR done = x->completion;
    if (done) done(x);
    bool statusStep = (x->flags & (XACT_SEND_STATUS_TO_HOST | XACT_SEND_RESPONSE_TO_HOST)) != 0;
    if (cs == 0xFFFF && !((x->flags & XACT_DELAY_COMPLETION) && statusStep)) {
        // Flushed: the command cannot go on, whatever step it was in. Its
        // request comes back here unless the device side gave it back
        // already; a status step whose completion the device side delays
        // is finished by the device side.
        x->flags = 0;
        fcReq* acc = reinterpret_cast<fcReq*>((uintptr_t)sno->idev_data[1]);
        if (fcInIoSpace(acc) && FCT_REQ_BUSY(acc)) fctIdevAcceptDoneFast(sno);
        return;
    }
    if (x->flags & (XACT_SEND_STATUS_TO_HOST | XACT_SEND_RESPONSE_TO_HOST)) {
        if (x->flags & XACT_DELAY_COMPLETION) {
            x->flags |= XACT_DELAY_COMPLETION_DONE;
        } else {
            x->flags = 0;
            fctIdevAcceptDoneFast(sno);
        }
    }
}

void fctContinueCallback(fcReq* req, UINT8*) {
    if (!fcInIoSpace(req)) {
        logMsg("%s: Warning pReq-%08x not in iospace\n", (int)"fctContinueCallback", (int)(uintptr_t)req);
        return;
    }
    fctCtioDone(req, true);
}

// Sends k's CTIO2 and waits for it: 0 done, 2 the data did not get
// through, -1 not sent, not completed, or failed.
int fcSendCTIO(FcCont* k, FcCtrl* c, XACT* x) {
    fcReq* r = &k->req;
    if (!fcInIoSpace(r)) {
        logMsg("%s: Warning fc-%08x not in iospace\n", (int)"fcSendCTIO", (int)(uintptr_t)r);
        return -1;
    }
    r->callback = fctContinueCallback;
    int rc = fcDoContinueIO(c, r);
    if (rc != 0) {
        logMsg("fcExecRequest: Continue: (ctrl %p,  fc %p) returns %d\n", (int)(uintptr_t)c, (int)(uintptr_t)r, rc);
        // Nothing went: a status may still be sent.
        x->sno->flags &= ~FCT_SNO_STATUS_BUILT;
        k->xact = nullptr;
        return -1;
    }
    UINT32 secs = fcLe16(r->iocb + FC_CT_TIMEOUT);
    if (secs == 0) secs = 20;
    if (semTake(k->done, (int)(secs * 2) * sysClkRateGet()) != OK) {
        const UINT8* e = r->iocb;
        csLogMsg(c->producer, "CTIO TO(%d) F %04x L %d S %04x/%04x", (int)secs, fcLe16(e + FC_CT_FLAGS),
                 (int)fcLe32(e + FC_CT_TRANSFER), fcLe16(e + FC_CT_COMPLETION), fcLe16(e + FC_CT_SCSI_STATUS));
        // The chip still holds the request: fcFreeCont leaves it to its
        // completion (or the port's flush).
        UINT32 key = fastIntLock();
        if (k->xact != nullptr) {
            k->xact = nullptr;
            k->timedOut = 1;
        }
        fastIntUnlock(key);
        return -1;
    }
    UINT16 flags = fcLe16(r->iocb + FC_CT_FLAGS);
    bool fromHost = (flags & 0x00C0) == 0x0080;
    switch (k->completion) {
        case 1: return fromHost && fcLe32(r->iocb + FC_CT_RESIDUAL) != 0 ? 2 : 0;
        case 4: case 11: case 21: return 2;
        case 9:
            // More data from the host than asked for: the step is done, and
            // the status tells the host with its response information.
            if (!fromHost) return 2;
            x->status = 0;
            return 0;
        default: return -1;  // flushed, no status, SRR that cannot be met, other failures
    }
}

// The routing task's step: one CTIO2, waited for. 0 done, 2 CHECK
// CONDITION loaded, -1 failed.
int fctIdevEntry(XACT* x) {
    SNO* sno = x->sno;
    fcReq* acc = reinterpret_cast<fcReq*>((uintptr_t)sno->idev_data[1]);
    if (!fcInIoSpace(acc)) {
        logMsg("%s: Warning pAio-%08x not in iospace\n", (int)"fctIdevEntry", (int)(uintptr_t)acc);
        return -1;
    }
    Sctrl* s = reinterpret_cast<Sctrl*>((uintptr_t)sno->idev_data[0]);
    if (s == nullptr || s->state != 1 || (sno->flags & FCT_SNO_STATUS_BUILT)) return -1;
    // A step that moves nothing and says nothing sends nothing.
    bool data = x->length > 0 && (x->flags & (XACT_GET_DATA_FROM_HOST | XACT_SEND_DATA_TO_HOST));
    if (!data && !(x->flags & (XACT_SEND_STATUS_TO_HOST | XACT_SEND_RESPONSE_TO_HOST))) return 0;
    FcCont* k = fcAllocCont(s, acc);
    if (k == nullptr) {
        logMsg("%s: Warning no continue request\n", (int)"fctIdevEntry");
        return -1;
    }
    if (!fcInIoSpace(sno->cdb)) {
        logMsg("%s: Warning sno->iopb-%08x not in iospace\n", (int)"fctIdevEntry", (int)(uintptr_t)sno->cdb);
        fcFreeCont(s, k);
        return -1;
    }
    // The entry's time-out: 60 s when the step names none; the wait for
    // its completion twice that.
    UINT32 given = x->timeout;
    x->timeout = given != 0 ? given : 60;
    int built = fctBuildCtio(x, k, fctContinueCallback);
    x->timeout = given;
    if (built != 0) {
        sno->flags &= ~FCT_SNO_STATUS_BUILT;
        fcFreeCont(s, k);
        return -1;
    }
    int rc = fcSendCTIO(k, static_cast<FcCtrl*>(s->fcCtrl), x);
    UINT16 flags = fcLe16(k->req.iocb + FC_CT_FLAGS);
    bool refused = k->refused != 0;
    fcFreeCont(s, k);
    if (refused) {
        // The host has its CHECK CONDITION; the step's data are not the
        // command's, so nothing goes on to the device. The nexus keeps the
        // sense for REQUEST SENSE.
        vcmLoadSense(sno, 0x0B, 0, 0, 0x24, 0, 0, 0);
        x->status = 2;
        return 2;
    }
    if (rc == 2) {
        // The data did not get through: the command ends in CHECK
        // CONDITION, ABORTED COMMAND.
        vcmLoadSense(sno, 0x0B, 0, 0, 0, 0, 0, 0);
        x->status = 2;
        return 2;
    }
    if (rc == 0 && (flags & 0x8000)) sno->flags |= FCT_SNO_STATUS_SENT;
    return rc;
}

int fctIdevDone(SNO* sno) {
    fcReq* req = reinterpret_cast<fcReq*>((uintptr_t)sno->idev_data[1]);
    if (!fcInIoSpace(req)) return -1;
    if (req->kind == FC_REQ_NOTIFY_ACK) {
        Sctrl* s = reinterpret_cast<Sctrl*>((uintptr_t)sno->idev_data[0]);
        if (sno->reqType == SCSIREQ_TARGET_RESET && sno->itl != nullptr) sno->itl->flags &= ~0x100000u;
        // The firmware that gave a notify to a port now down is gone: the
        // request waits for the restart to hand it over again.
        UINT32 key = fastIntLock();
        FCT_REQ_BUSY(req) = 0;
        bool down = s->state != 1;
        if (!down) FCT_REQ_WITHHELD(req) = 0;
        fastIntUnlock(key);
        if (down) return 0;
        req->owner = (UINT32)(uintptr_t)sno;
        req->iocbBytes = 64;
        return fcDoNotifyAck(static_cast<FcCtrl*>(s->fcCtrl), req);
    }
    return fctIdevAcceptDoneFast(sno);
}

}  // extern "C"
