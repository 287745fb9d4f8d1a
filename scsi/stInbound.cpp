// Inbound commands of the parallel SCSI host channels: each command or
// task-management message the target driver hands over becomes the SNO in
// its command buffer, on the nexus of its address (or the placeholder's),
// and goes to the routing core. After a CHECK CONDITION the nexus holds its
// next commands until the host has fetched the sense (contingent
// allegiance). Also the fast entry, the router's own REQUEST SENSE answer,
// the channel's READ/WRITE BUFFER area and the linked vendor sequence.
#include <stdio.h>
#include <string.h>

#include "core/csSrvc.h"
#include "core/lbuf.h"
#include "pf/intr.h"
#include "pf/log.h"
#include "pf/tick.h"
#include "scsi/st.h"

void stRelease(ITL* itl) {
    vcmHoldToSnoList(itl);
    int key = intLock();
    itl->flags &= ~(ST_CA_MASK | ITL_FLAG_SENSE_VALID);
    bool signal = lstCount(&itl->queue) != 0 && !(itl->flags & (ITL_FLAG_SERVED | ITL_FLAG_QUEUED));
    intUnlock(key);
    if (signal) vcmCmdSignal(itl);
}

namespace {

constexpr int SDV_AREA = 2048;
constexpr UINT32 FAST_RESTARTS = 3;  // a failed fast-path phase is started again at most this often

void setAwaiting(ITL* itl) {
    int key = intLock();
    itl->flags = (itl->flags & ~ST_CA_MASK) | ST_CA_AWAITING;
    intUnlock(key);
}

void freeWithLog(CBUF* c) {
    if (!c->ctrl->ops.FreeCBuf) {
        logMsg("No freeCBuf command!!\n");
        return;
    }
    if (c->ctrl->ops.FreeCBuf(c) != 0) logMsg("stIdevDone fails\n");
}

// The phase cannot be carried out (a bus reset took the command): the
// completion runs without status, so that the device side lets go of what
// it holds for the command; then the buffer goes back, unless the
// completion ended the command already.
void fastGiveUp(CBUF* c, XACT* x) {
    x->status = 0xFF;
    if (x->completion) x->completion(x);
    if (c->state == CMD_ULP || c->state == CMD_ABORT) freeWithLog(c);
}

// Submits the command; a status the core gives back at once (a
// reservation conflict, a refused ACA command) is sent by the host side.
int submit(SNO* sno) {
    int r = vcmCmd(sno);
    if (targ_debug > 0) csLogMsg(5, "SI: CDB %02xh vcmCmd returns %08xh", sno->cdb[0], (UINT32)r);
    if (r != 0 && sno->reqType == SCSIREQ_CMD) {
        CBUF* c = stCbufOf(sno);
        c->callback = stReleaseCbuf;
        if (c->ctrl->ops.status(c, r) != 0) stReleaseCbuf(c);
    }
    return r;
}

void sdvError(SNO* sno, CBUF* c, UINT8 field) {
    // ILLEGAL REQUEST, INVALID FIELD IN CDB, field pointer to the CDB byte.
    vcmLoadSense(sno, 0x05, 0, 0, 0x24, 0, 0, 0xC00000u | field);
    setAwaiting(sno->itl);
    c->callback = stSDVDone;
    if (c->ctrl->ops.status(c, 2) != 0) stSDVDone(c);
}

}  // namespace

void stReleaseCbuf(CBUF* c) { freeWithLog(c); }

int stInbound(void* arg, int event, CBUF* c) {
    auto* st = static_cast<StChan*>(arg);
    SNO* sno = c ? &c->sno : nullptr;
    if (sno) vcmSnoBegin(sno);
    UINT32 type;
    switch (event) {
        case 0: case 4: type = SCSIREQ_CMD; break;
        case 2: type = SCSIREQ_TARGET_RESET; break;
        case 3: type = SCSIREQ_LUN_RESET; break;
        case 5: type = SCSIREQ_ABORT_TASK_SET; break;
        // ABORT TAG: that one task, not the whole target.
        case 6: type = SCSIREQ_ABORT_TASK; break;
        default:
            if (event == 1) logMsg("stInbound Bus Reset\n");
            else logMsg("stInbound Event %02xh\n", event);
            if (c) freeWithLog(c);
            return -1;
    }
    if (!c) return -1;
    c->cdb[1] &= 0x1F;
    sno->reqType = type;
    sno->idev_data[1] = (UINT32)(uintptr_t)st;
    sno->idev_data[2] = 0;
    sno->tag = c->table[TT_TAG];
    sno->taskAttr = c->table[TT_TAGTYPE] ? c->table[TT_TAGTYPE] : SNO_TASK_SIMPLE;
    sno->cdb = c->cdb;
    sno->cdbLen = (UINT8)(c->cdb[0] < 0x20 ? 6 : c->cdb[0] < 0x60 ? 10 : c->cdb[0] >= 0xA0 && c->cdb[0] < 0xC0 ? 12
                          : c->cdb[0] >= 0x80 && c->cdb[0] < 0xA0 ? 16 : c->cdb[0] == 0xC0 ? 6 : 10);
    sno->flags = 0;
    sno->xact.buffer = nullptr;
    sno->buffer = nullptr;
    sno->hostLen = 0;
    sno->hostMoved = 0;
    sno->fcWords[0] = sno->fcWords[1] = 0;
    int lun = tarCbufLun(c), id = tarCbufId(c);
    ITL* itl = lun < ST_LUNS && (st->itl[id][lun].flags & ITL_FLAG_VALID) ? &st->itl[id][lun] : &st->invalItl;
    sno->itl = itl;
    if (targ_debug > 0) csLogMsg(5, "SI: CDB %02xh", c->cdb[0]);
    if (event == 4) return skipMaskPreProcess(sno, 0);
    if (event != 0) {
        if (type == SCSIREQ_ABORT_TASK) sno->tag = c->table[TT_TAG];
        return submit(sno);
    }
    UINT32 ca = itl->flags & ST_CA_MASK;
    if (ca == ST_CA_HOLDING) {
        int key = intLock();
        lstAdd(&itl->holdList, &sno->link);
        intUnlock(key);
        return 0;
    }
    if (ca == ST_CA_AWAITING) {
        if (c->cdb[0] == 0x03) {
            if (itl->flags & ITL_FLAG_SENSE_VALID) return stSendFastSense(sno);
            int r = submit(sno);
            stRelease(itl);
            return r;
        }
        stRelease(itl);
    }
    if ((c->cdb[0] == 0x3B || c->cdb[0] == 0x3C) && (c->table[TT_STATE] & 0x80)) return stSDV(sno);
    return submit(sno);
}

// ---- the fast entry

int stIdevFastEntry(XACT* x) {
    CBUF* c = stCbufOf(x->sno);
    c->callback = stIdevFastCallback;
    return stStartPhase(c, x);
}

void stIdevFastCallback(CBUF* c) {
    XACT* x = &c->sno.xact;
    UINT32& restarts = c->sno.idev_data[2];
    if (c->result != 0) {
        // A bus reset aborts for good; a failed phase is started again, a
        // few times.
        if (c->result == 1 || c->state == CMD_ABORT || ++restarts > FAST_RESTARTS || stIdevFastEntry(x) != 0)
            fastGiveUp(c, x);
        return;
    }
    restarts = 0;
    if (x->completion) x->completion(x);
    if (x->flags & (XACT_SEND_STATUS_TO_HOST | XACT_SEND_RESPONSE_TO_HOST)) {
        if (x->flags & XACT_DELAY_COMPLETION) x->flags |= XACT_DELAY_COMPLETION_DONE;
        else freeWithLog(c);
    }
}

void stIdevCallback(CBUF* c) {
    ITL* itl = c->sno.itl;
    if (itl && c->status == 2 && (c->table[TT_REQ] & TAR_REQ_STATUS)) setAwaiting(itl);
    semGive(c->sem);
}

// ---- REQUEST SENSE answered by the router

int stSendFastSense(SNO* sno) {
    CBUF* c = stCbufOf(sno);
    ITL* itl = sno->itl;
    c->callback = stFastSenseDone;
    if (itl->senseLen == 0) vcmLoadSense(sno, 0, 0, 0, 0, 0, 0, 0);
    int n = (int)itl->senseLen < c->cdb[4] ? (int)itl->senseLen : c->cdb[4];
    int r = c->ctrl->ops.data_in_and_status(c, itl->sense, n, 0);
    if (r != 0) stFastSenseDone(c);
    return r;
}

void stFastSenseDone(CBUF* c) {
    ITL* itl = c->sno.itl;
    freeWithLog(c);
    if (itl) stRelease(itl);
}

// ---- the channel's READ/WRITE BUFFER area

int stSDV(SNO* sno) {
    CBUF* c = stCbufOf(sno);
    StChan* st = stChanOf(sno);
    const UINT8* cdb = sno->cdb;
    if (!st->dataBuffer) {
        st->dataBuffer = static_cast<UINT8*>(lbufPoolGet(4096));
        if (!st->dataBuffer) {
            vcmLoadSense(sno, 0x04, 0, 0, 0x80, 0x20, 0, 0);
            setAwaiting(sno->itl);
            c->callback = stSDVDone;
            if (c->ctrl->ops.status(c, 2) != 0) stSDVDone(c);
            return 2;
        }
    }
    // One host at a time: another host's buffer command waits with BUSY.
    int key = intLock();
    if (st->dataBusy) {
        intUnlock(key);
        c->callback = stReleaseCbuf;
        if (c->ctrl->ops.status(c, 0x08) != 0) stReleaseCbuf(c);
        return 0x08;
    }
    st->dataBusy = 1;
    intUnlock(key);
    int mode = cdb[1] & 0x0F;
    UINT32 offset = (UINT32)cdb[3] << 16 | (UINT32)cdb[4] << 8 | cdb[5];
    UINT32 length = (UINT32)cdb[6] << 16 | (UINT32)cdb[7] << 8 | cdb[8];
    sno->hostLen = (INT32)length;
    if (offset > SDV_AREA) {
        sdvError(sno, c, 3);
        return 2;
    }
    UINT32 n = offset + length <= SDV_AREA ? length : SDV_AREA - offset;
    bool read = cdb[0] == 0x3C;
    c->callback = stSDVDone;
    int r;
    if (mode == 2 || mode == 10) {
        UINT8* p = st->dataBuffer + offset;
        r = read ? c->ctrl->ops.data_in_and_status(c, p, (int)n, 0) : c->ctrl->ops.data_out_and_status(c, p, (int)n, 0);
    } else if ((mode == 3 || mode == 11) && read) {
        if (length <= 3) {
            sdvError(sno, c, 6);
            return 2;
        }
        UINT8* d = st->dataBuffer + SDV_AREA;
        d[0] = 0, d[1] = 0, d[2] = 0x08, d[3] = 0;
        r = c->ctrl->ops.data_in_and_status(c, d, 4, 0);
    } else {
        sdvError(sno, c, 1);
        return 2;
    }
    if (r != 0) stSDVDone(c);
    return r;
}

void stSDVDone(CBUF* c) {
    StChan* st = stChanOf(&c->sno);
    if (st) st->dataBusy = 0;
    freeWithLog(c);
}

// ---- the linked vendor sequence (E8h, EAh)

int skipMaskPreProcess(SNO* sno, int step) {
    CBUF* c = stCbufOf(sno);
    auto* big = static_cast<UINT8*>(sno->lbuf);
    switch (step) {
        case 0: {
            c->callback = skipMaskPreProcCallback1;
            int n = c->cdb[6] ? c->cdb[6] : 32;
            return c->ctrl->ops.data_out_and_status(c, big + 16, n, 0x10);
        }
        case 1:
            c->callback = skipMaskPreProcCallback2;
            return c->ctrl->ops.GetLinkedCDB(c, big, 10);
    }
    return submit(sno);
}

void skipMaskPreProcCallback1(CBUF* c) { skipMaskPreProcess(&c->sno, 1); }
void skipMaskPreProcCallback2(CBUF* c) { skipMaskPreProcess(&c->sno, 2); }

int stIdevAcceptDoneFast(SNO* sno) {
    CBUF* c = stCbufOf(sno);
    if (c) freeWithLog(c);
    return 0;
}
