// Initiator fast path: fast parse, request block and buffer hand-over, the
// start on the SIOP, and the completions that give data and status to the
// host side, all at interrupt level or with the interrupt lock held.
#include "scsi/scsintFast.h"

#include <string.h>

#include "core/byteOrder.h"
#include "core/csSrvc.h"
#include "core/lbuf.h"
#include "routing/cdblog.h"
#include "scsi/scsint.h"

namespace {

// Carries one command through a chain of continuations and callbacks that all work on the same
// SNO. scsintDiskFastParse accepts the command, sctFastCmd receives the request block, and
// sctFastCmdProcess receives the buffer and starts the first phase. A read goes to the device
// first and then to the host; a write collects the host's data first, and
// scsintDiskFastWriteCallback then starts the device. The XACT inside the SNO keeps block and
// buffer between steps, while the two ACTION flags tell which side is working. Ending a command
// means giving back block and buffer and taking the SNO off the nexus's activeList.
constexpr UINT8 kFastRw = 1;  // the SNO's mark of a fast READ or WRITE

IDEV* idevOf(SNO* s) { return s->itl->idev; }

void hostDone(SNO* s) {
    IDEV* d = idevOf(s);
    if (d != nullptr && d->ops.done != nullptr) d->ops.done(s);
}

// Starts the host side's phase; false when the host side could not (its
// bus was reset under the command): the caller then ends the command.
bool hostStep(SNO* s, XACT* x) {
    // Set before the call because the completion clears it and may run before fastEntry returns.
    s->flags |= SNO_FLAG_ACTION_IDEV;
    IDEV* d = idevOf(s);
    return d == nullptr || d->ops.fastEntry == nullptr || d->ops.fastEntry(x) == 0;
}

void deviceStart(SNO* s, CCB* c) {
    // Marked before the start, so that a completion arriving at once finds the flag and clears it.
    s->flags |= SNO_FLAG_ACTION_TDEV;
    processCmdFast(c);
}

bool isRead(UINT8 op) { return op == 0x08 || op == 0x28 || op == 0xA8; }
bool isWrite(UINT8 op) { return op == 0x0A || op == 0x2A || op == 0xAA; }

}  // namespace

int scsintDiskFastParse(SNO* sno) {
    ITL* itl = sno->itl;
    // Stored sense, a pending unit attention or a slow-only nexus needs the slow path's handling.
    if (itl->flags & (ITL_FLAG_SENSE_VALID | ITL_FLAG_UA_PENDING | ITL_FLAG_SLOW_ONLY)) return -1;
    UINT8* cdb = sno->cdb;
    UINT8 op = cdb[0];
    if (isRead(op) || isWrite(op)) {
        int len = op < 0x20 ? 6 : op < 0xA0 ? 10 : 12;
        sno->control = cdb[len - 1];
        sno->cdbLen = (UINT8)len;
        sno->direction = isRead(op) ? 1 : 2;
        sno->fastKind = kFastRw;
        // The length is what the host side announced, not the CDB's block count.
        sno->xferLen = sno->hostLen;
        if (sno->xferLen > SCT_FAST_MAX) return -1;
    } else {
        // On 0 this call must have filled control, cdbLen, direction and xferLen, since the steps
        // below read them just as for a READ or WRITE.
        int r = scsintdiskFastParseOther(sno);
        if (r != 0) return r;
    }
    // Of the control byte, NACA (04h) and the top two bits may pass. A linked command (01h), for
    // example, goes to the slow path.
    if (sno->control & 0x3B) {
        sno->xferLen = 0;
        return -1;
    }
    // The continuation has to be in place before the block is requested. Once 0 is returned the
    // command is taken, and later failures end through hostDone instead of a return value.
    sno->continuation = sctFastCmd;
    sctGetCcb(sno);
    return 0;
}

void sctFastCmd(SNO* sno, void* block) {
    CCB* c = static_cast<CCB*>(block);
    // An abort can arrive while the command waits for its block, so a block that comes too late
    // goes straight back.
    if ((sno->flags & SNO_FLAG_ABORT) || c == nullptr) {
        sno->flags &= ~(SNO_FLAG_ACTION_IDEV | SNO_FLAG_ACTION_TDEV);
        if (c != nullptr) sctFreeCcb(c);
        hostDone(sno);
        return;
    }
    sno->xact.tdevReq = c;
    sno->xact.fastReq = c;
    c->sno = sno;
    // A small transfer goes in the host side's own buffer; a host side
    // without one gets a large buffer as for a big transfer.
    if (sno->xferLen <= SCT_FAST_SMALL && sno->lbuf != nullptr) {
        sctFastCmdProcess(sno, sno->lbuf);
    } else {
        sno->continuation = sctFastCmdProcess;
        sctLbufGet(sno, sno->xferLen);
    }
}

void sctFastBufFree(SNO* sno, void* buf) {
    // The size given back is xferLen, so that field must stay unchanged from sctLbufGet until the
    // buffer is freed.
    if (buf != nullptr && buf != sno->lbuf) lbufPoolFree(buf, sno->xferLen);
}

void sctFastCmdProcess(SNO* sno, void* buffer) {
    CCB* c = static_cast<CCB*>(sno->xact.fastReq);
    ITL* itl = sno->itl;
    // The SNO is not on activeList yet, so block and buffer are all there is to undo.
    if ((sno->flags & SNO_FLAG_ABORT) || buffer == nullptr) {
        if (c != nullptr) sctFreeCcb(c);
        sctFastBufFree(sno, buffer);
        hostDone(sno);
        return;
    }
    XACT* x = &sno->xact;
    x->sno = sno;
    x->tdev = itl->tdev;
    x->idev = itl->idev;
    x->itl = itl;
    x->buffer = buffer;
    x->senseBuf = c->senseBuf;
    c->cdb = sno->cdb;
    c->cdbLen = sno->cdbLen;
    // This overwrites the control byte in the SNO's own CDB. The host's original value survives in
    // sno->control, which the later NACA tests use.
    if (itl->flags & ITL_FLAG_NACA) c->cdb[c->cdbLen - 1] = 0x04;
    c->buffer = static_cast<UINT8*>(buffer);
    c->length = (UINT32)sno->xferLen;
    c->type = CCB_CMD;
    c->tagMsg = SNO_TASK_SIMPLE;
    c->timeout = 1200;
    // FFh stands for no status received until the device delivers one.
    c->status = 0xFF;
    // The flag and the list membership change together; the ending code unlinks the SNO only while
    // the flag is set.
    sno->flags |= SNO_FLAG_ACTIVE;
    lstAdd(&itl->activeList, &sno->link);
    // During an ACA only a task with the ACA attribute reaches the device. Others are completed
    // here with nothing moved: ACA ACTIVE (30h) if the host set NACA, otherwise BUSY (08h).
    if ((itl->flags & ITL_FLAG_ACA) && sno->taskAttr != SNO_TASK_ACA) {
        c->done = CCB_C_STATUS;
        c->residual = c->length;
        if (sno->control & 0x04) {
            c->status = 0x30;
        } else {
            csLogMsg(0, "BUSY due to ACA Status Active");
            c->status = 0x08;
        }
        scsintDiskFastAccessDone(c);
        return;
    }
    UINT8 op = sno->cdb[0];
    if (sno->fastKind == kFastRw && sno->direction == 1) {
        c->flags = CCB_F_DATA_IN | CCB_F_NO_HOLD | CCB_F_TAGMSG;
        c->callback = scsintDiskFastAccessDoneRead;
        deviceStart(sno, c);
    } else if (sno->fastKind == kFastRw && sno->direction == 2) {
        c->flags = CCB_F_DATA_OUT | CCB_F_NO_HOLD | CCB_F_TAGMSG;
        c->callback = scsintDiskFastAccessDone;
        x->flags = XACT_GET_DATA_FROM_HOST;
        x->length = sno->xferLen;
        x->status = 0;
        x->offset = 0;
        x->residual = 0;
        x->completion = reinterpret_cast<VOIDFUNCPTR>(scsintDiskFastWriteCallback);
        sno->done = sno->xferLen;
        // If the host phase cannot start, its callback will not come, so it is called here with
        // FFh, which leads to the abort path.
        if (!hostStep(sno, x)) {
            x->status = 0xFF;
            scsintDiskFastWriteCallback(x);
        }
    } else {
        c->flags = CCB_F_NO_HOLD | CCB_F_TAGMSG |
                   (sno->direction == 1   ? CCB_F_DATA_IN
                    : sno->direction == 2 ? CCB_F_DATA_OUT
                                          : CCB_F_NO_DATA);
        c->callback = scsintDiskFastAccessDone;
        c->timeout = op == 0x00 ? 10 : (op == 0x12 || op == 0x25) ? 45 : 200;
        deviceStart(sno, c);
    }
}

void scsintDiskFastWriteCallback(XACT* x) {
    SNO* sno = x->sno;
    CCB* c = static_cast<CCB*>(x->fastReq);
    sno->flags &= ~SNO_FLAG_ACTION_IDEV;
    if (x->status == 0xFF || (sno->flags & SNO_FLAG_ABORT)) {
        scsintDiskFastAccessAbort(c, sno);
        return;
    }
    if (x->status == 0) {
        deviceStart(sno, c);
        return;
    }
    UINT8 st = x->status;
    // ACA ACTIVE is meant for a host that set NACA; another host gets BUSY.
    if (st == 0x30 && !(sno->control & 0x04)) st = 0x08;
    c->status = st;
    // A nonzero done value steers the completion to scsiFastDoneError, as the device never got the
    // CDB.
    c->done = CCB_C_RETRY;
    sno->done = 0;
    scsintDiskFastAccessDone(c);
}

void scsintDiskFastAccessDone(CCB* c) {
    SNO* sno = static_cast<SNO*>(c->sno);
    XACT* x = &sno->xact;
    ITL* itl = sno->itl;
    sno->flags &= ~SNO_FLAG_ACTION_TDEV;
    if (c->done == 0 || c->done == CCB_C_RESIDUAL) {
        x->residual = (INT32)c->residual;
        x->offset = 0;
        x->status = 0;
        x->timeout = 4;
        UINT8* cdb = sno->cdb;
        // CCB_F_NO_DATA serves as the mask over both direction bits.
        if ((c->flags & CCB_F_NO_DATA) == CCB_F_DATA_IN) {
            x->flags = XACT_SEND_DATA_TO_HOST | XACT_SEND_STATUS_TO_HOST;
            // A short answer is no error: with length 255 and residual 219, 36 bytes go to the
            // host.
            x->length = (INT32)(c->length - c->residual);
            sno->done = x->length;
            x->timeout = 20;
            UINT8* data = static_cast<UINT8*>(x->buffer);
            if (cdb[0] == 0x12 && cdb[1] == 0) {
                vcmIdevScsiOptions(itl->idev, data);
                data[5] |= 0x40;
            }
            if (cdb[0] == 0x25 && x->length >= 8) {
                itl->tdev->blocks = bfGetBe32(data);
                itl->tdev->blockSize = bfGetBe32(data + 4);
            }
        } else if ((c->flags & CCB_F_NO_DATA) == CCB_F_DATA_OUT) {
            x->flags = XACT_SEND_STATUS_TO_HOST;
            x->length = 0;
        } else {
            // A completed RESERVE (6) records this nexus as the reservation's holder.
            if (cdb[0] == 0x16) itl->tdev->ResvITL = itl;
            x->flags = XACT_SEND_STATUS_TO_HOST;
            x->length = 0;
        }
        x->completion = reinterpret_cast<VOIDFUNCPTR>(scsintDiskFastAccessDone2);
    } else if (scsiFastDoneError(c, sno, x) == 1) {
        return;
    }
    if (!hostStep(sno, x)) {
        scsintDiskFastAccessDone2(x);
        hostDone(sno);
    }
    sctFreeCcb(c);
}

// Shortcut for a read without any residual or error: data and status go to the host in one call.
// Other outcomes, or a host side lacking that operation, take the general completion.
void scsintDiskFastAccessDoneRead(CCB* c) {
    if (c->done != 0) {
        scsintDiskFastAccessDone(c);
        return;
    }
    SNO* sno = static_cast<SNO*>(c->sno);
    XACT* x = &sno->xact;
    IDEV* d = idevOf(sno);
    if (d == nullptr || d->ops.fastEntryDataOutStatus == nullptr) {
        scsintDiskFastAccessDone(c);
        return;
    }
    sno->flags &= ~SNO_FLAG_ACTION_TDEV;
    sno->flags |= SNO_FLAG_ACTION_IDEV;
    x->sno = sno;
    x->itl = sno->itl;
    x->idev = d;
    x->length = (INT32)c->length;
    x->residual = 0;
    x->status = 0;
    sno->done = x->length;
    x->completion = reinterpret_cast<VOIDFUNCPTR>(scsintDiskFastAccessDone2);
    d->ops.fastEntryDataOutStatus(x);
    sctFreeCcb(c);
}

void scsintDiskFastAccessDone2(XACT* x) {
    SNO* sno = x->sno;
    // Runs as the host phase's completion, or directly when that phase could not start. It does
    // not call hostDone; in the second case the caller does.
    sno->flags &= ~(SNO_FLAG_ACTION_IDEV | SNO_FLAG_ACTION_TDEV);
    if (x->buffer != nullptr) {
        sctFastBufFree(sno, x->buffer);
        x->buffer = nullptr;
    } else {
        cleLog(sno, CLE_STATUS);
    }
    if (sno->flags & SNO_FLAG_ACTIVE) {
        lstDelete(&sno->itl->activeList, &sno->link);
        sno->flags &= ~SNO_FLAG_ACTIVE;
    }
}
