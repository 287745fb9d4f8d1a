// Accelerated tape transfers, run by the tape parse in its routing task on
// a drive that allows them: the fixed-block read reads one block at a time
// into one of two buffers while the other goes to the host, so that the
// drive streams; the write fetches the host's data piece by piece and
// writes each piece with its own drive command on a request block of the
// channel. Both serve a Fibre Channel host's sequence retransmissions
// themselves and report in INFORMATION the blocks of the host's command
// that were not transferred.
#include <errno.h>
#include <stdio.h>
#include <string.h>

#include "core/amem.h"
#include "core/byteOrder.h"
#include "core/csSrvc.h"
#include "core/lbuf.h"
#include "pf/intr.h"
#include "pf/log.h"
#include "pf/sem.h"
#include "pf/status.h"
#include "pf/task.h"
#include "scsi/scsintTapeFast.h"
#include "scsi/sn.h"

namespace {

constexpr UINT32 kToDrive = XACT_SEND_CDB_TO_TARGET | XACT_SEND_STATUS_TO_HOST;
constexpr UINT32 kDriveIn = XACT_SEND_CDB_TO_TARGET | XACT_GET_DATA_FROM_TARGET;
constexpr UINT32 kDriveOnly = XACT_SEND_CDB_TO_TARGET;
constexpr UINT32 kStatusAlone = XACT_SEND_STATUS_TO_HOST | XACT_DELAY_COMPLETION;
constexpr int kFetchTries = 3;    // fetches of one piece from the host
constexpr int kRefetchRounds = 3; // retransmission rounds after those
constexpr int kRereads = 1;       // reads of a block again after a deferred error

UINT32 be24(const UINT8* p) { return (UINT32)p[0] << 16 | (UINT32)p[1] << 8 | p[2]; }
void putBe24(UINT8* p, UINT32 v) {
    p[0] = (UINT8)(v >> 16);
    p[1] = (UINT8)(v >> 8);
    p[2] = (UINT8)v;
}

// The drive's block length cannot be carried in one buffer: refused as an
// over-long transfer is.
int blockTooLong(SNO* sno) { return vcmIllReq(sno, 0x24, 0, 1, 2, -1), 2; }

// INFORMATION of the sense in the ITL: set VALID and add the blocks left.
void senseBlocksLeft(ITL* itl, UINT32 left) {
    UINT8* s = itl->sense;
    UINT32 info = (s[0] & 0x80) ? bfGetBe32(s + 3) : 0;
    s[0] |= 0x80;
    bfPutBe32(s + 3, info + left);
}

// The accelerated read's state.
struct Reader {
    SNO* sno;
    XACT* x;
    SEM_ID sem;
    bool outstanding = false;
    bool statusSent = false;
};

// Waits for the hand-off in flight; false when the host side failed it.
bool awaitHandOff(Reader& r) {
    if (!r.outstanding) return true;
    while (semTake(r.sem, 180) != OK) {
        printf("semTake\n");
        if (r.sno->flags & SNO_FLAG_ABORT) return r.outstanding = false, false;
    }
    r.outstanding = false;
    return r.x->status == 0;
}

int handOff(Reader& r) {
    int lock = intLock();
    r.sno->flags &= ~SNO_FLAG_TAPE_SRR;
    IDEV* d = r.sno->itl->idev;
    int rc = d->ops.fastEntry(r.x);
    intUnlock(lock);
    if (rc != 0) {
        printf("fastEntry returns %d\n", rc);
        return rc;
    }
    r.outstanding = true;
    return 0;
}

}  // namespace

// ---- completions

void scsintTaskCallback(XACT* x) { semGive(static_cast<SEM_ID>(x->fastReq)); }

void scsintTaskCallbackReq(CCB* c) {
    if (c->result == CCB_RESULT_PAUSED) {
        UINT32 first = c->length - c->residual;
        c->buffer += first;
        c->length = c->linkedLength > first ? c->linkedLength - first : 0;
        snDelayedDataContinue(c);
        return;
    }
    if (c->result != CCB_RESULT_DONE) {
        logMsg("Flg %02xh, status %04xh  scsi %02xh resid %d,", (int)c->result, c->done, c->status,
               (int)c->residual);
        logMsg("Flags %02x First %d, Last %d", (int)c->flags, (int)c->length, (int)c->linkedLength);
    }
    semGive(static_cast<SEM_ID>(c->sem));
}

int scsintTapeWait(CCB* c, XACT* x) {
    scsintWait(c);
    SNO* sno = x->sno;
    ITL* itl = sno->itl;
    struct Row {
        UINT16 bits;
        int key, asc, ascq;
        const char* text;
    };
    static const Row rows[] = {
        {TAPE_C_TIMEOUT, 0x0B, 0x08, 0x01, "TimeOut: LU Comm - SCSI Fail:k/c/q=%02x/%02x/%02x\n"},
        {TAPE_C_SENSE_FAILED, 0x0B, 0x08, 0x85, "ASnsFail: LU Comm - SCSI Fail:k/c/q=%02x/%02x/%02x\n"},
        {TAPE_C_ABORTED, 0x0B, 0x08, 0x86, "ABRT: LU Comm - SCSI Fail:k/c/q=%02x/%02x/%02x\n"},
        {TAPE_C_ABORT_FAILED, 0x0B, 0x08, 0x87, "ABRTFail: LU Comm - SCSI Fail:k/c/q=%02x/%02x/%02x\n"},
        {TAPE_C_HW_ERROR, 0x04, 0x05, 0x00, "SCSI HW Failure: k/c/q=%02x/%02x/%02x\n"},
        {TAPE_C_FAILED, 0x0B, 0x08, 0x88, "StsFail: LU Comm - SCSI Fail:k/c/q=%02x/%02x/%02x\n"},
    };
    const Row* hit = nullptr;
    for (const Row& row : rows)
        if (c->done & row.bits) {
            hit = &row;
            break;
        }
    if (hit == nullptr && c->status == 0xFF) hit = &rows[5];
    int status = c->status;
    if (hit != nullptr) {
        csLogMsg(0, hit->text, hit->key, hit->asc, hit->ascq);
        vcmLoadSense(sno, hit->key, 0, 0, hit->asc, hit->ascq, 0, 0);
        status = 2;
    }
    if (status == 2) {
        itl->flags |= ITL_FLAG_SENSE_VALID;
        itl->senseLen = itl->sense[7] + 8u;
    }
    return status;
}

// ---- accelerated fixed-block read

namespace {

// A retransmission asked for from offset off. Returns 0 to go on, with the
// block to read next in *i and the offset of the first hand-off in *skip;
// 1 when the current hand-off was made again from the offset; or the
// status that ended the command (HARDWARE ERROR sent as sense).
int readRetransmission(Reader& r, UINT32 bl, UINT32* i, UINT32* sent, UINT32* skip, UINT8* dcdb, SNO* isno,
                       bool draining) {
    SNO* sno = r.sno;
    XACT* x = r.x;
    UINT32 off = sno->fcWords[1];
    int lock = intLock();
    sno->flags &= ~SNO_FLAG_TAPE_SRR;
    intUnlock(lock);
    tapeNote(sno, draining ? "SRR(E): srrOff %d, offset %d len %d" : "SRR: srrOff %d, offset %d len %d", (int)off,
             (int)x->offset, (int)x->length);
    if (off >= *sent) return 0;
    if (off >= x->offset) {
        UINT32 k = off - x->offset;
        x->buffer = static_cast<UINT8*>(x->buffer) + k;
        x->length -= (INT32)k;
        x->offset = off;
        x->status = 0;
        return handOff(r) == 0 ? 1 : 2;
    }
    if (draining) return 0;  // the blocks before the last hand-off are not read again
    UINT32 k = off / bl;
    UINT32 back = *i - k;
    if (back >= 0x7FFFFF) {
        tapeNote(sno, "SRR F: srrOff %d, blkSz %d, offBlks %d", (int)off, (int)bl, (int)back);
        vcmHwError(sno, 0x80, 0x91, 0);
        return 2;
    }
    UINT32 count = back + 1;  // the drive stands behind block i
    UINT8 space[6] = {0x11, 0, 0, 0, 0, 0};
    putBe24(space + 2, sno->cdb[0] == 0x0F ? count : (UINT32)(-(INT32)count) & 0xFFFFFF);
    memcpy(dcdb + 8, space, 6);
    int rc = vcmCmdEntry(isno, dcdb + 8, 6, kDriveOnly, nullptr, 0, 0, 5400);
    if (rc != 0) {
        tapeNote(sno, "SRR SPC F: srrOff %d, blkSz %d, offBlks %d", (int)off, (int)bl, (int)back);
        vcmHwError(sno, 0x80, 0x92, 0);
        return 2;
    }
    *i = k;
    *sent = off;
    *skip = off - k * bl;
    return 0;
}

}  // namespace

int scsintTapeFixedRead(SNO* sno) {
    ITL* itl = sno->itl;
    TDEV* t = itl->tdev;
    UINT32 blocks = be24(sno->cdb + 2), bl = t->blockSize;
    INT64 bytes = tapeFixedBytes(blocks, bl);
    if (bytes < 0 || bl > TAPE_MAX_XFER) return blockTooLong(sno);
    sno->xferLen = (INT32)bytes;
    if (blocks == 0) return vcmCmdEntry(sno, sno->cdb, 6, kToDrive, nullptr, 0, 0, 900);
    sno->flags |= SNO_FLAG_TAPE_OWN_SRR;
    void* bufs[2] = {lbufPoolGet((int)bl), lbufPoolGet((int)bl)};
    SNO* isno = vcmAllocSno();
    UINT8* dcdb = static_cast<UINT8*>(amemcalloc(1, 16, AMEM_IO));
    SEM_ID sem = semBCreate(SEM_Q_FIFO, SEM_EMPTY);
    if (bufs[0] == nullptr || bufs[1] == nullptr || isno == nullptr || dcdb == nullptr || sem == nullptr) {
        for (void* b : bufs)
            if (b != nullptr) lbufPoolFree(b, (int)bl);
        if (isno != nullptr) vcmFreeSno(isno);
        if (dcdb != nullptr) amemfree(dcdb);
        if (sem != nullptr) semDelete(sem);
        return vcmCmdAborted(sno, 0x80, 0x91, 0), 2;
    }
    isno->itl = itl;
    isno->reqType = SCSIREQ_CMD;
    isno->taskAttr = SNO_TASK_SIMPLE;
    isno->flags |= SNO_FLAG_INTERNAL;
    isno->cdb = dcdb;
    isno->cdbLen = 6;
    const UINT8 drive[6] = {sno->cdb[0], sno->cdb[1], 0, 0, 1, sno->cdb[5]};
    memcpy(dcdb, drive, 6);
    XACT* x = &sno->xact;
    x->sno = sno;
    x->itl = itl;
    x->tdev = t;
    x->idev = itl->idev;
    x->timeout = 240;
    x->offset = 0;
    x->residual = 0;
    x->fastReq = sem;
    x->completion = reinterpret_cast<VOIDFUNCPTR>(scsintTaskCallback);
    x->senseBuf = itl->sense;
    Reader r{sno, x, sem};
    int status = 0, cur = 0, rereads = 0;
    UINT32 sent = 0, skip = 0;
    for (UINT32 i = 0; i < blocks;) {
        if (sno->flags & SNO_FLAG_ABORT) {
            status = -1;
            break;
        }
        int rc;
        while ((rc = vcmCmdEntry(isno, dcdb, 6, kDriveIn, bufs[cur], (int)bl, 0, 900)) == 0x08) taskDelay(60);
        INT32 got = (INT32)bl - isno->xact.residual;
        bool failed = rc != 0 || got <= 0;
        if (failed && rc == 2) {
            tapeDriveSense(sno, false, false);
            if ((itl->sense[0] & 0x7F) == 0x71 && rereads++ < kRereads) {
                itl->flags |= ITL_FLAG_TAPE_DEFERRED;
                continue;
            }
            if (itl->sense[0] & 0x80) senseBlocksLeft(itl, blocks - 1 - i);
        } else if (rc < 0) {
            tapeSense(itl, 0x0B, 0x08, 0x88);
            rc = 2;
        }
        if (!awaitHandOff(r)) {
            // The host side failed the last hand-off: its sense, or a data
            // phase error, goes with the status.
            if (r.x->status != 2) tapeSense(itl, 0x0B, 0x4B, 0x00);
            status = 2;
            break;
        }
        if (sno->flags & SNO_FLAG_TAPE_SRR) {
            UINT32 next = i;
            int s = readRetransmission(r, bl, &next, &sent, &skip, dcdb, isno, false);
            if (s == 2) {
                status = 2;
                r.statusSent = false;
                break;
            }
            if (s == 1) {
                if (!awaitHandOff(r)) break;
            }
            if (next != i) {
                i = next;
                rereads = 0;
                continue;
            }
        }
        x->buffer = static_cast<UINT8*>(bufs[cur]) + skip;
        x->offset = sent;
        x->length = failed ? (got > 0 ? got - (INT32)skip : 0) : (INT32)(bl - skip);
        if (x->length < 0) x->length = 0;
        x->status = (UINT8)(failed ? rc : 0);
        x->flags = XACT_SEND_DATA_TO_HOST;
        if (failed) {
            x->flags = (x->length > 0 ? XACT_SEND_DATA_TO_HOST : 0) | kStatusAlone;
            x->senseBuf = itl->sense;
            itl->flags |= ITL_FLAG_SENSE_VALID;
            itl->senseLen = itl->sense[7] + 8u;
            status = rc;
        }
        if (handOff(r) != 0) {
            status = status ? status : -1;
            r.statusSent = true;  // the host side refused: nothing more goes
            break;
        }
        sent += (UINT32)x->length;
        skip = 0;
        cur ^= 1;
        if (failed) {
            r.statusSent = true;
            break;
        }
        i++;
        rereads = 0;
    }
    if (!awaitHandOff(r) && status == 0) {
        if (x->status != 2) tapeSense(itl, 0x0B, 0x4B, 0x00);
        status = 2;
    }
    // Retransmissions asked for once the last hand-off went: served while
    // they lie inside it.
    for (int n = 0; n < 4 && (sno->flags & SNO_FLAG_TAPE_SRR) && !r.statusSent; n++) {
        UINT32 i = blocks, skipNow = 0;
        if (readRetransmission(r, bl, &i, &sent, &skipNow, dcdb, isno, true) != 1) break;
        awaitHandOff(r);
    }
    if (!r.statusSent && status >= 0 && !(sno->flags & SNO_FLAG_ABORT)) {
        x->flags = kStatusAlone;
        x->length = 0;
        x->status = (UINT8)status;
        x->senseBuf = itl->sense;
        if (handOff(r) == 0) awaitHandOff(r);
    }
    lbufPoolFree(bufs[0], (int)bl);
    lbufPoolFree(bufs[1], (int)bl);
    x->fastReq = nullptr;
    x->buffer = nullptr;
    semDelete(sem);
    vcmFreeSno(isno);
    amemfree(dcdb);
    return status < 0 ? 255 : status;
}

// ---- accelerated write

namespace {

// Empties a request block's semaphore before it is used.
void drain(CCB* c, SNO* sno) {
    for (;;) {
        STATUS r = semTake(static_cast<SEM_ID>(c->sem), NO_WAIT);
        if (r != OK && errno == S_objLib_OBJ_UNAVAILABLE) return;
        csLogMsg(0, "sreq: %d, err %xh %02xh %08xh", (int)r, errno, sno->cdb[0], (unsigned)c->flags);
        if (r != OK) return;
    }
}

// One piece from the host at offset: up to three fetches, then, for a host
// that asks for a retransmission, a bounded number of fetches again.
bool fetchPiece(SNO* sno, void* buf, int len, UINT32 offset) {
    for (int k = 0; k < kFetchTries; k++)
        if (vcmCmdEntryOffset(sno, nullptr, 0, XACT_GET_DATA_FROM_HOST, buf, len, offset, 0, 200) == 0) return true;
    for (int round = 0; round < kRefetchRounds; round++) {
        sno->flags |= SNO_FLAG_TAPE_OWN_SRR;
        int st = vcmCmdEntry(sno, nullptr, 0, XACT_SEND_STATUS_TO_HOST, nullptr, 0, 0, 30);
        if (st == 0 || !(sno->flags & SNO_FLAG_TAPE_SRR)) return false;
        int lock = intLock();
        sno->flags &= ~SNO_FLAG_TAPE_SRR;
        intUnlock(lock);
        if (vcmCmdEntryOffset(sno, nullptr, 0, XACT_GET_DATA_FROM_HOST, buf, len, offset, 0, 15) == 0) return true;
    }
    return false;
}

}  // namespace

int scsintTapeWrite(SNO* sno) {
    ITL* itl = sno->itl;
    TDEV* t = itl->tdev;
    XACT* x = &sno->xact;
    UINT8* cdb = sno->cdb;
    bool fixed = cdb[1] & 0x01;
    UINT32 n = be24(cdb + 2);
    UINT32 bl = fixed ? t->blockSize : n;
    UINT32 count = fixed ? n : (n ? 1 : 0);
    INT64 bytes = tapeFixedBytes(count, bl);
    if (bytes < 0 || bl > TAPE_MAX_XFER) return blockTooLong(sno);
    sno->xferLen = (INT32)bytes;
    x->senseBuf = itl->sense;
    if (count == 0) return vcmCmdEntry(sno, cdb, 6, kToDrive, nullptr, 0, 0, 900);
    UINT32 perPiece = bl <= 2048 ? 4096 / bl : 1;
    int pieceBytes = (int)(perPiece * bl);
    void* buf = lbufPoolGet(pieceBytes);
    if (buf == nullptr) return vcmHwError(sno, 0x80, 0x20, 0), 2;
    CCB* c = scsintCcbGetFast(t);
    if (c == nullptr) {
        SctDev* d = sctDevOf(t);
        c = scsintCcbGet((int)d->devChanNo, d->tgtId, d->tgtLun);  // waits for one
    }
    if (c == nullptr) {
        lbufPoolFree(buf, pieceBytes);
        return -1;
    }
    drain(c, sno);
    if (itl->flags & ITL_FLAG_NACA) cdb[5] = 0x04;
    UINT8* s = itl->sense;
    s[0] = s[2] = s[12] = s[13] = 0;
    int status = 0, rewrites = 0;
    UINT32 left = count, offset = 0, failedPiece = 0;
    bool inBuffer = false;  // the piece is still in the buffer from the last try
    while (left > 0) {
        UINT32 blocksNow = left < perPiece ? left : perPiece;
        int len = (int)(blocksNow * bl);
        if (fixed) putBe24(cdb + 2, blocksNow);
        if (!inBuffer && !fetchPiece(sno, buf, len, offset)) {
            tapeSense(itl, 0x0B, 0x4B, 0x00);
            status = 2;
            failedPiece = blocksNow;
            break;
        }
        c->cdb = cdb;
        c->cdbLen = 6;
        c->buffer = static_cast<UINT8*>(buf);
        c->length = (UINT32)len;
        c->linkedLength = (UINT32)len;
        c->flags = CCB_F_DATA_OUT | CCB_F_NO_HOLD | CCB_F_TAGMSG;
        c->type = CCB_CMD;
        c->tagMsg = SNO_TASK_SIMPLE;
        c->timeout = 900;
        c->callback = scsintTaskCallbackReq;
        c->senseBuf = itl->sense;
        c->senseLen = ITL_SENSE_CAPACITY;
        c->status = 0xFF;
        c->result = 0;
        if (processCmdFast(c) != 0) {
            lbufPoolFree(buf, pieceBytes);
            c->callback = scsintDone;
            scsintCcbFree(c);
            return -1;
        }
        status = scsintTapeWait(c, x);
        if (status == 2) {
            tapeDriveSense(sno, false, false);  // this command's own error: the host hears it now
            if ((s[0] & 0x7F) == 0x71 && rewrites++ < kRereads) {
                itl->flags |= ITL_FLAG_TAPE_DEFERRED;
                inBuffer = true;
                continue;  // an earlier write's error: this piece again, from the buffer
            }
            if (s[2] == 0x01) {
                itl->flags |= ITL_FLAG_TAPE_DEFERRED;
                status = 0;
            }
        }
        if (status != 0) {
            failedPiece = blocksNow;
            left -= blocksNow;
            break;
        }
        rewrites = 0;
        inBuffer = false;
        offset += (UINT32)len;
        left -= blocksNow;
    }
    lbufPoolFree(buf, pieceBytes);
    if (fixed) putBe24(cdb + 2, n);
    if (status == 2 && fixed && failedPiece != 0) {
        senseBlocksLeft(itl, left);  // INFORMATION: blocks of the command not written
    } else if (status < 0) {
        tapeSense(itl, 0x0B, 0x08, 0x88);
        csLogMsg(0, "SCSITW: LU Comm - SCSI Fail:k/c/q=%02x/%02x/%02x\n", 0x0B, 0x08, 0x88);
        status = 2;
    }
    if (status == 2) {
        itl->flags |= ITL_FLAG_SENSE_VALID;
        itl->senseLen = s[7] + 8u;
        x->senseBuf = s;
    }
    c->callback = scsintDone;
    scsintCcbFree(c);
    return vcmCmdEntry(sno, nullptr, 0, XACT_SEND_STATUS_TO_HOST, nullptr, 0, status, 60);
}
