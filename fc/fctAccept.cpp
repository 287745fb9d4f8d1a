// Command acceptance at interrupt level: an ATIO2 in an accept request
// becomes the request's SNO on the host's nexus, goes to the device's fast
// path or to the routing core, and its request goes back to the firmware
// when the command is finished.
#include <string.h>

#include "access/pvl.h"
#include "core/csSrvc.h"
#include "core/fastLst.h"
#include "fc/fcEntry.h"
#include "fc/fctarg.h"
#include "fc/fctPriv.h"
#include "pf/log.h"
#include "pf/tick.h"
#include "routing/bnxcc.h"

namespace {

// The request's owner word holds the SNO address as a 32-bit integer; fctIdevAcceptDoneFast writes
// it before each repost, so the cast here relies on that pairing.
SNO* snoOf(fcReq* r) { return reinterpret_cast<SNO*>((uintptr_t)r->owner); }

}  // namespace

extern "C" {

// Word 0 maps to bnxCCLun, and any other word must have 01 in its top two bits or it becomes the
// spare LUN. So 0x4005 gives 5. 0x4000 gives 0 when either mode setting is high enough or when
// bnxCCLun is nonzero; if bnxCCLun is itself 0, it gives the spare LUN.
int fctHPUXLun(int w) {
    if (w == 0) return bnxCCLun;
    if ((w & 0xC000) != 0x4000) return FCT_SPARE_LUN;
    int n = w & 0xFF;
    if (n != 0 || bnxHpMode > 2 || bnxNoCC > 1) return n;
    return bnxCCLun != 0 ? 0 : FCT_SPARE_LUN;
}

int fctLunParse(int w) {
    switch (w & 0xC000) {
        case 0x4000: return w & 0xFF;
        // Six bits from the high byte become the upper part and bits 5-7 the lower three; the low
        // five bits are dropped. 0x8340 gives 3 << 5 | 2 = 98.
        case 0x8000: return ((w >> 8) & 0x3F) << 5 | ((w >> 5) & 7);
        case 0x0000: return w;
        default: return FCT_SPARE_LUN;
    }
}

// The top three bits of a SCSI opcode are its group: 0x28 is group 1 and gives 10, 0xA0 is group 5
// and gives 12, 0x88 is group 4 and falls to 16.
int fctCdbLen(int op) {
    switch (op >> 5) {
        case 0: return 6;
        case 1: case 2: return 10;
        case 5: return 12;
        default: return 16;
    }
}

// Clamped because the length is kept signed: 0x80000000 and above would otherwise turn negative.
INT32 fctFcpDl(UINT32 wire) {
    return wire > 0x7FFFFFFFu ? 0x7FFFFFFF : (INT32)wire;
}

// Returns the size of the mismatch and puts its direction in over. Expected 4096 with 512 moved
// gives 3584 and false; the reverse gives 3584 and true.
UINT32 fctResidual(INT64 expected, INT64 moved, bool* over) {
    INT64 d = expected - moved;
    *over = d < 0;
    if (d < 0) d = -d;
    return d > 0xFFFFFFFFll ? 0xFFFFFFFFu : (UINT32)d;
}

int fctLunOfWord(Sctrl* s, Fcinit* host, int word) {
    // The host's own type wins when set; a null host or type 0 falls back to the port's type.
    int type = host != nullptr && host->hostType != 0 ? host->hostType : fctFcCtrl(s)->hostType;
    int lun = type == 4 ? fctHPUXLun(word) : word;
    // Callers index host->itl with the result, so anything out of range is folded onto the spare
    // LUN.
    if (lun > fctMaxLuns || lun < 0 || lun > FCT_SPARE_LUN) lun = FCT_SPARE_LUN;
    return lun;
}

// Returns the device when the quick lookup answers. Otherwise the command is handed to
// pvlFcCmdSignal and null comes back with the request still marked busy, so on null the caller
// must neither touch nor return the request.
TDEV* fctPvlAccessCheck(Sctrl* s, int lun, Fcinit* host, fcReq* req) {
    if (!fcInIoSpace(req)) {
        logMsg("%s: Warning pReq-%08x not in iospace\n", (int)"fctPvlAccessCheck", (int)(uintptr_t)req);
        return nullptr;
    }
    if (host->portNameHi != 0 || host->portNameLo != 0) {
        int r = pvlFastAccessGet(host->portNameHi, host->portNameLo, lun);
        if (r >= 0) return fctItlInit(s, &host->itl[lun], &host->idev, r, host);
    }
    SNO* sno = snoOf(req);
    FCT_REQ_BUSY(req) = 1;
    sno->idev_data[1] = (UINT32)(uintptr_t)req;
    // The deferred command names its own nexus, not the one its SNO served
    // last: a task management function finds it by that.
    sno->itl = &host->itl[lun];
    pvlFcCmdSignal(sno);
    return nullptr;
}

void fctStatusNowCallback(XACT*) {}

// Needs sno->itl set beforehand. The transaction is rebuilt from zero, so its earlier residual and
// fcCompletion are lost. A nonzero result means the status was not taken, and fctAcceptCallback
// then gives the request back itself.
int fctSendStatusNow(SNO* sno, int status) {
    ITL* itl = sno->itl;
    XACT* x = &sno->xact;
    memset(x, 0, sizeof *x);
    x->sno = sno;
    x->tdev = itl->tdev;
    x->idev = itl->idev;
    x->itl = itl;
    x->status = (UINT8)status;
    x->flags = XACT_SEND_STATUS_TO_HOST;
    x->completion = reinterpret_cast<VOIDFUNCPTR>(fctStatusNowCallback);
    sno->done = 0;
    sno->flags |= SNO_FLAG_ACTION_IDEV;
    int rc = itl->idev->ops.fastEntry(x);
    if (rc != 0) logMsg("StatusNow fastEntry Failed\n");
    return rc;
}

void fctAcceptCallback(fcReq* req, UINT8*) {
    if (!fcInIoSpace(req)) {
        logMsg("%s: Warning pReq-%08x not in iospace\n", (int)"fctAcceptCallback", (int)(uintptr_t)req);
        return;
    }
    UINT8* e = req->iocb;
    SNO* sno = snoOf(req);
    Sctrl* s = reinterpret_cast<Sctrl*>((uintptr_t)sno->idev_data[0]);
    FcCtrl* c = fctFcCtrl(s);
    // The finishing path finds the request through this slot, so it must be set before any call to
    // fctIdevDone.
    sno->idev_data[1] = (UINT32)(uintptr_t)req;
    if (s->state != 1) {
        csLogMsg(c->producer, "Sctrl is not running");
        return;
    }
    if (FCT_REQ_BUSY(req)) csLogMsg(c->producer, "ACCEPT already in PROCESSING state");
    FCT_REQ_BUSY(req) = 1;
    int st = fcLe16(e + FC_AT_STATUS) & 0x3F;
    // Every entry that carries no command to serve gives its request back
    // at once, so the port keeps a request for each credit.
    if (st != 0x3D) {
        fctIdevDone(sno);
        return;
    }
    sno->xact.fcCompletion = 0;  // a new command: no transfer of it has failed
    sno->flags &= ~(FCT_SNO_STATUS_BUILT | FCT_SNO_STATUS_SENT);  // nor has its status gone
    vcmSnoBegin(sno);
    int loopId = e[FC_AT_LOOP_ID];
    Fcinit* host = nullptr;
    for (int i = 0; i < FCT_MAX_HOSTS && host == nullptr; i++)
        if (s->hosts[i].state == 1 && (int)s->hosts[i].loopId == loopId) host = &s->hosts[i];
    if (host == nullptr) host = fctGetInitiator(s, loopId, 0);
    if (host == nullptr) {
        csLogMsg(c->producer, "Fcinit is NULL");
        fctIdevDone(sno);
        return;
    }
    int lun = fctLunOfWord(s, host, fcLe16(e + FC_AT_LUN));
    if (++c->activity == 1) {
        // On a rise from 0 to 1 the increment is undone first, so fcLedActivityOnFast starts from
        // a count of 0.
        c->activity--;
        fcLedActivityOnFast(c);
    }
    host->flags = 0;
    ITL* itl = &host->itl[lun];
    TDEV* tdev;
    // A valid, logged-in nexus reuses its cached device; otherwise access is checked again.
    if (!(itl->flags & ITL_FLAG_VALID) || (itl->flags & ITL_FLAG_LOGGED_OUT)) {
        sno->reqType = SCSIREQ_CMD;
        tdev = fctPvlAccessCheck(s, lun, host, req);
        if (tdev == nullptr) return;
    } else {
        tdev = itl->tdev;
    }
    UINT8* cdb = e + FC_AT_CDB;
    sno->itl = itl;
    // Clears the top three bits of byte 1, where older SCSI commands carried a LUN. The edit is
    // made inside the request's own entry.
    cdb[1] &= 0x1F;
    // This points into the request rather than to a copy, so the request must not return to the
    // firmware while the CDB is still needed.
    sno->cdb = cdb;
    sno->cdbLen = (UINT8)fctCdbLen(cdb[0]);
    sno->buffer = nullptr;
    sno->tag = fcLe16(e + FC_AT_RX_ID);
    sno->flags &= ~(SNO_FLAG_HOST_READ | SNO_FLAG_HOST_WRITE);
    sno->hostLen = fctFcpDl(fcLe32(e + FC_AT_FCP_DL));
    switch (e[FC_AT_EXEC_CODES] & 3) {
        case 1: sno->flags |= SNO_FLAG_HOST_WRITE; break;
        case 2: sno->flags |= SNO_FLAG_HOST_READ; break;
        case 3: sno->flags |= SNO_FLAG_HOST_READ | SNO_FLAG_HOST_WRITE | SNO_FLAG_GO_SLOW; break;
        // With no data direction the length on the wire is ignored.
        default: sno->hostLen = 0; break;
    }
    sno->hostMoved = 0;
    if (e[FC_AT_TASK_FLAGS] & 0x40) itl->flags &= ~ITL_FLAG_ACA;
    switch (e[FC_AT_TASK_CODES] & 7) {
        case 0: case 5: sno->taskAttr = SNO_TASK_SIMPLE; break;
        case 1: sno->taskAttr = SNO_TASK_HEAD_OF_QUEUE; break;
        case 4: sno->taskAttr = SNO_TASK_ACA; break;
        default: sno->taskAttr = SNO_TASK_ORDERED; break;
    }
    sno->reqType = SCSIREQ_CMD;
    // A device reserved by another nexus skips the fast path and is left to vcmCmd.
    if (tdev->ResvITL == nullptr || tdev->ResvITL == itl) {
        sno->xferLen = 0;
        sno->done = 0;
        sno->xact.residual = 0;
        sno->flags &= 0x10000000u | 0x800000u | 0x40000u | 0x20000u | 0x1000u | 0x800u | 0x20u | 0x10u;
        if (!(itl->flags & ITL_FLAG_SLOW_ONLY) && !(sno->flags & SNO_FLAG_GO_SLOW) && tdev->ops.fastParse) {
            itl->CmdPend++;
            int r = tdev->ops.fastParse(sno);
            itl->CmdPend--;
            // Zero means the fast path has taken the command; any other result marks it slow and
            // falls through to vcmCmd.
            if (r == 0) {
                vcmFast++;
                return;
            }
            sno->flags |= SNO_FLAG_GO_SLOW;
        }
    }
    int r = vcmCmd(sno);
    if (r <= 0) return;
    // These are the SCSI statuses busy, reservation conflict, command terminated and task set
    // full, which can go out without data. Any other positive result, or a failed send, just
    // returns the request.
    if (r == 8 || r == 0x18 || r == 0x22 || r == 0x28) {
        if (fctSendStatusNow(sno, r) == 0) return;
    }
    fctIdevDone(sno);
}

int fctIdevAcceptDoneFast(SNO* sno) {
    fcReq* req = reinterpret_cast<fcReq*>((uintptr_t)sno->idev_data[1]);
    if (!fcInIoSpace(req)) {
        logMsg("%s: Warning pReq-%08x not in iospace\n", (int)"fctIdevAcceptDoneFast", (int)(uintptr_t)req);
        return -1;
    }
    Sctrl* s = reinterpret_cast<Sctrl*>((uintptr_t)sno->idev_data[0]);
    FcCtrl* c = fctFcCtrl(s);
    // A port that is down keeps the request for its restart, which hands
    // it to the firmware again.
    UINT32 key = fastIntLock();
    if (s->state == 1) {
        if (!FCT_REQ_BUSY(req)) {
            fastIntUnlock(key);
            return -1;
        }
        FCT_REQ_BUSY(req) = 0;
        FCT_REQ_WITHHELD(req) = 0;
        req->callback = fctAcceptCallback;
        req->owner = (UINT32)(uintptr_t)sno;
        if (!(sno->flags & 0x80000u)) fcAddToShortage(c);
        req->iocbBytes = 42;
        fcDoAcceptIO(c, req);
    } else {
        FCT_REQ_BUSY(req) = 0;
    }
    // The count is read before it drops, so the LED goes off only when this was the last command:
    // 2 leaves it on, 1 turns it off.
    UINT32 was = c->activity;
    if (c->activity > 0) c->activity--;
    fastIntUnlock(key);
    if (was <= 1) fcLedActivityOff(c);
    return 0;
}

}  // extern "C"
