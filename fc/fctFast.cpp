// Fast-path data and status: one XACT step becomes one CTIO2 with a
// continue request of the port's pool; its completion sets the XACT status,
// sends the sense after data, retransmits on SRR and hands the accept
// request back when the status step is done.
#include <string.h>

#include "core/csSrvc.h"
#include "fc/fcEntry.h"
#include "fc/fctarg.h"
#include "fc/fctPriv.h"
#include "pf/log.h"

namespace {

void setSense18(UINT8* b, int asc) {
    memset(b, 0, 18);
    b[0] = 0x70;
    b[2] = 0x0B;
    b[7] = 10;
    b[12] = (UINT8)asc;
}

}  // namespace

extern "C" {

// Continue request k, taken for step x: its completion cb, the step's
// time-out.
static void fctCtioStart(FcCont* k, XACT* x, FcReqCallback cb) {
    fcReq* r = &k->req;
    r->kind = FC_REQ_CTIO;
    r->callback = cb;
    if (cb != fctContinueCallback) r->owner = (UINT32)(uintptr_t)x;
    k->xact = x;
    k->refused = 0;
    k->noSense = 0;
    x->idevReq = k;
    fcPutLe16(r->iocb + FC_CT_TIMEOUT, (UINT16)x->timeout);
}

int fcSetupData(fcReq* r, XACT* x) {
    if (!fcInIoSpace(r)) return -1;
    UINT8* e = r->iocb;
    fcPutLe32(e + FC_CT_SEG_ADDR, fcBusAddr(x->buffer));
    fcPutLe32(e + FC_CT_SEG_LEN, (UINT32)x->length);
    fcPutLe32(e + FC_CT_TRANSFER, (UINT32)x->length);
    fcPutLe16(e + FC_CT_SEG_COUNT, 1);
    fcPutLe32(e + FC_CT_RESIDUAL, 0);
    fcPutLe32(e + FC_CT_REL_OFFSET, x->offset);
    UINT16 flags = fcLe16(e + FC_CT_FLAGS) & ~0x00C0;
    fcPutLe16(e + FC_CT_FLAGS, (UINT16)(flags | ((x->flags & XACT_SEND_DATA_TO_HOST) ? 0x0040 : 0x0080)));
    return 50;
}

int fcSetupStatus(fcReq* r, XACT* x) {
    if (!fcInIoSpace(r)) {
        logMsg("%s: Warning pReq-%08x not in iospace\n", (int)"fcSetupStatus", (int)(uintptr_t)r);
        return -1;
    }
    FcCont* k = reinterpret_cast<FcCont*>(r);
    SNO* sno = x->sno;
    UINT8* e = r->iocb;
    UINT8 status = x->status;
    if (status == 2) {
        int len = 0;
        const UINT8* sb = k->noSense ? nullptr : fctCommandSense(x, &len);
        UINT8 ua[18];
        if (sb == nullptr || len == 0) {
            // CHECK CONDITION with no sense of this command: the host is
            // told of a reset, and asks again.
            memset(ua, 0, sizeof ua);
            ua[0] = 0x70;
            ua[2] = 0x06;
            ua[7] = 10;
            ua[12] = 0x29;
            Sctrl* s = reinterpret_cast<Sctrl*>((uintptr_t)sno->idev_data[0]);
            csLogMsg(s ? static_cast<FcCtrl*>(s->fcCtrl)->producer : 0,
                     "RESET CONDITION: key = %02xh, code = %02xh, qual = %02xh\n", ua[2], ua[12], ua[13]);
            sb = ua;
            len = (int)sizeof ua;
        }
        return fcSetupAutosense(r, x, sb, len);
    }
    if (status == 0 && x->fcCompletion == 9) return fcSetupRspInfo(r, x);
    // ACA ACTIVE only to a command that asked for NACA.
    if (status == 0x30 && !(sno->control & 0x04)) status = 8;
    UINT16 flags = (UINT16)(fcLe16(e + FC_CT_FLAGS) | 0x8000);
    sno->flags |= FCT_SNO_STATUS_BUILT;
    bool over = false;
    UINT32 resid = fctResidual(sno->hostLen, sno->hostMoved, &over);
    INT32 mag = resid > 0x7FFFFFFFu ? 0x7FFFFFFF : (INT32)resid;
    x->residual = over ? -mag : mag;
    UINT16 sf = resid == 0 ? 0 : over ? 0x0400 : 0x0800;
    fcPutLe32(e + FC_CT_RESIDUAL, resid);
    fcPutLe16(e + FC_CT_SCSI_STATUS, (UINT16)(status | sf));
    ITL* itl = sno->itl;
    if (itl != nullptr && (itl->flags & ITL_FLAG_FC_TAPE)) flags |= 0x2020;
    fcPutLe16(e + FC_CT_FLAGS, flags);
    return 38;
}

int fctBuildCtio(XACT* x, FcCont* k, FcReqCallback cb) {
    SNO* sno = x->sno;
    Sctrl* s = reinterpret_cast<Sctrl*>((uintptr_t)sno->idev_data[0]);
    FcCtrl* c = static_cast<FcCtrl*>(s->fcCtrl);
    fcReq* r = &k->req;
    UINT8* e = r->iocb;
    fctCtioStart(k, x, cb);
    if (fcSetupData(r, x) < 0) return -1;
    UINT16 flags = 0;
    UINT32 moved = (UINT32)sno->hostMoved;
    // The direction the host announced must be the step's, on every step
    // of every command, whatever sense the nexus holds from an earlier one.
    if (fctDirectionConflict(x)) {
        csLogMsg(c->producer, "ERROR! FCP RW bits are conflict with CDB");
        fctRefuse(r, x);
        return 0;
    }
    if (x->flags & XACT_GET_DATA_FROM_HOST) {
        // The host must send all the step asks for, up to its end in the
        // command's data.
        if ((INT64)sno->hostLen < (INT64)x->offset + x->length) {
            logMsg("ERROR:  FCP_DL smaller than CDB Req size\n");
            fctRefuse(r, x);
            return 0;
        }
        moved += (UINT32)x->length;
        flags = 0x0080;
        r->iocbBytes = 50;
    } else if ((x->flags & XACT_SEND_DATA_TO_HOST) && x->length > 0) {
        INT32 len = x->length;
        if ((INT64)moved + len > sno->hostLen) {
            INT64 cut = (INT64)sno->hostLen - (INT64)moved;
            moved += (UINT32)len;
            if (cut <= 0) {
                x->flags &= ~XACT_SEND_DATA_TO_HOST;
                flags = 0x00C0;
                r->iocbBytes = 38;
                fcPutLe16(e + FC_CT_SEG_COUNT, 0);
                fcPutLe32(e + FC_CT_SEG_ADDR, 0);
                fcPutLe32(e + FC_CT_SEG_LEN, 0);
                fcPutLe32(e + FC_CT_TRANSFER, 0);
            } else {
                fcPutLe32(e + FC_CT_SEG_LEN, (UINT32)cut);
                fcPutLe32(e + FC_CT_TRANSFER, (UINT32)cut);
                flags = 0x0040;
                r->iocbBytes = 50;
            }
        } else {
            moved += (UINT32)len;
            flags = 0x0040;
            r->iocbBytes = 50;
        }
    } else {
        flags = 0x00C0;
        r->iocbBytes = 38;
        fcPutLe16(e + FC_CT_SEG_COUNT, 0);
        fcPutLe32(e + FC_CT_SEG_ADDR, 0);
        fcPutLe32(e + FC_CT_SEG_LEN, 0);
        fcPutLe32(e + FC_CT_TRANSFER, 0);
    }
    sno->hostMoved = (INT32)moved;
    fcPutLe16(e + FC_CT_FLAGS, flags);
    if (x->flags & XACT_SEND_STATUS_TO_HOST) {
        if (x->status == 0xFF) {
            // The command was given up: CHECK CONDITION, without whatever
            // sense the nexus holds.
            logMsg("Status 0xFF - Abort Command\n");
            x->status = 2;
            k->noSense = 1;
        }
        // CHECK CONDITION and the response information go from memory:
        // after the data when data go in this step (the completion sends
        // them), else now.
        bool fromMemory = x->status == 2 || (x->status == 0 && x->fcCompletion == 9);
        if (fromMemory && flags == 0x0040) return 0;
        int n = fcSetupStatus(r, x);
        if (n < 0) return -1;
        if (n > (int)r->iocbBytes) r->iocbBytes = (UINT32)n;
    } else if (x->flags & XACT_SEND_RESPONSE_TO_HOST) {
        sno->hostLen = 0;
        x->status = 0;
        int n = fcSetupStatus(r, x);
        if (n < 0) return -1;
        if (n > (int)r->iocbBytes) r->iocbBytes = (UINT32)n;
    }
    return 0;
}

const UINT8* fctCommandSense(const XACT* x, int* len) {
    const ITL* itl = x->itl != nullptr ? x->itl : x->sno->itl;
    *len = 0;
    if (itl == nullptr || !(itl->flags & (ITL_FLAG_SENSE_VALID | ITL_FLAG_SENSE_REPEAT)) || itl->senseLen == 0)
        return nullptr;
    *len = itl->senseLen > ITL_SENSE_CAPACITY ? ITL_SENSE_CAPACITY : (int)itl->senseLen;
    return itl->sense;
}

bool fctDirectionConflict(const XACT* x) {
    const SNO* sno = x->sno;
    if (x->length <= 0) return false;
    if ((x->flags & XACT_GET_DATA_FROM_HOST) && !(sno->flags & SNO_FLAG_HOST_WRITE)) return true;
    return (x->flags & XACT_SEND_DATA_TO_HOST) && !(sno->flags & SNO_FLAG_HOST_READ);
}

void fctRefuse(fcReq* r, XACT* x) {
    UINT8 sense[18];
    setSense18(sense, 0x24);
    reinterpret_cast<FcCont*>(r)->refused = 1;
    x->status = 2;
    r->iocbBytes = (UINT32)fcSetupAutosense(r, x, sense, 18);
}

int fctIdevFastEntry(XACT* x) {
    SNO* sno = x->sno;
    fcReq* acc = reinterpret_cast<fcReq*>((uintptr_t)sno->idev_data[1]);
    if (!fcInIoSpace(acc)) {
        logMsg("%s: Warning pReq-%08x not in iospace\n", (int)"fctIdevFastEntry", (int)(uintptr_t)acc);
        return -1;
    }
    Sctrl* s = reinterpret_cast<Sctrl*>((uintptr_t)sno->idev_data[0]);
    if (s->state != 1 || (sno->flags & FCT_SNO_STATUS_BUILT)) return -1;
    FcCont* k = fcAllocCont(s, acc);
    if (k == nullptr) return -1;
    if (fctBuildCtio(x, k, fctFastCallback) != 0) {
        sno->flags &= ~FCT_SNO_STATUS_BUILT;
        fcFreeCont(s, k);
        return -1;
    }
    int rc = fcDoContinueIO(static_cast<FcCtrl*>(s->fcCtrl), &k->req);
    if (rc != 0) {
        // Nothing went: a status may still be sent.
        sno->flags &= ~FCT_SNO_STATUS_BUILT;
        k->xact = nullptr;
        fcFreeCont(s, k);
    }
    return rc;
}

// The entry of a fast READ: its data and GOOD status in one.
static void fctReadStatusEntry(FcCont* k, XACT* x) {
    SNO* sno = x->sno;
    fcReq* r = &k->req;
    UINT8* e = r->iocb;
    // Never more than the host asked for; what is short is reported as an
    // underrun.
    INT32 len = x->length;
    INT32 dl = sno->hostLen;
    INT32 sent = len < dl ? len : dl;
    if (sent < 0) sent = 0;
    fcPutLe32(e + FC_CT_SEG_ADDR, fcBusAddr(x->buffer));
    fcPutLe32(e + FC_CT_SEG_LEN, (UINT32)sent);
    fcPutLe32(e + FC_CT_TRANSFER, (UINT32)sent);
    fcPutLe16(e + FC_CT_SEG_COUNT, 1);
    bool over = false;
    UINT32 resid = fctResidual(dl, len, &over);
    UINT16 sf = resid == 0 ? 0 : over ? 0x0400 : 0x0800;
    fcPutLe32(e + FC_CT_RESIDUAL, resid);
    fcPutLe16(e + FC_CT_SCSI_STATUS, sf);
    sno->hostMoved = len;
    sno->flags |= FCT_SNO_STATUS_BUILT;
    fcPutLe16(e + FC_CT_FLAGS, 0x8040);
    r->iocbBytes = 50;
}

int fctIdevFastEntryDataOutStatus(XACT* x) {
    SNO* sno = x->sno;
    fcReq* acc = reinterpret_cast<fcReq*>((uintptr_t)sno->idev_data[1]);
    if (!fcInIoSpace(acc)) {
        logMsg("%s: Warning pReq-%08x not in iospace\n", (int)"fctIdevFastEntryDataOutStatus", (int)(uintptr_t)acc);
        return -1;
    }
    Sctrl* s = reinterpret_cast<Sctrl*>((uintptr_t)sno->idev_data[0]);
    if (s->state != 1 || (sno->flags & FCT_SNO_STATUS_BUILT)) return -1;
    FcCont* k = fcAllocCont(s, acc);
    if (k == nullptr) return -1;
    fcReq* r = &k->req;
    fctCtioStart(k, x, fctFastCallbackForRead);
    // Read data go only to a host that announced a read.
    if (x->length > 0 && !(sno->flags & SNO_FLAG_HOST_READ)) {
        csLogMsg(static_cast<FcCtrl*>(s->fcCtrl)->producer, "ERROR! FCP RW bits are conflict with CDB");
        fctRefuse(r, x);
    } else {
        fctReadStatusEntry(k, x);
    }
    int rc = fcDoContinueIO(static_cast<FcCtrl*>(s->fcCtrl), r);
    if (rc != 0) {
        sno->flags &= ~FCT_SNO_STATUS_BUILT;
        k->xact = nullptr;
        fcFreeCont(s, k);
    }
    return rc;
}

void fctFastCallbackForRead(fcReq* req, UINT8*) {
    if (!fcInIoSpace(req)) {
        logMsg("%s: Warning pReq-%08x not in iospace\n", (int)"fctFastCallbackForRead", (int)(uintptr_t)req);
        return;
    }
    FcCont* k = reinterpret_cast<FcCont*>(req);
    XACT* x = k->xact;
    if (x == nullptr) return;
    SNO* sno = x->sno;
    Sctrl* s = reinterpret_cast<Sctrl*>((uintptr_t)sno->idev_data[0]);
    UINT16 cs = fcLe16(req->iocb + FC_CT_COMPLETION);
    if (cs == 0x45 && fctSrrResend(req, x)) return;
    // A failed or flushed transfer is a failure, not GOOD; a refused one
    // keeps the router's CHECK CONDITION that went in its place.
    if (k->refused) {
        if (cs == 1) sno->flags |= FCT_SNO_STATUS_SENT;
        x->status = 2;
    } else if (cs == 1) {
        x->status = 0;
        sno->flags |= FCT_SNO_STATUS_SENT;
    } else {
        x->status = cs == 0xFFFF ? 0xFF : 0xEE;
        if (cs != 0xFFFF) s->ctioErrors++;
    }
    k->xact = nullptr;
    req->owner = 0;
    fcFreeCont(s, k);
    VOIDFUNCPTR done = x->completion;
    x->completion = nullptr;
    if (done) done(x);
    x->flags = 0;
    fctIdevAcceptDoneFast(sno);
}

void fctFastCallback(fcReq* req, UINT8*) { fctCtioDone(req, false); }

}  // extern "C"
