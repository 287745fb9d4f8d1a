// The tape fast path: which READ(6) and WRITE(6) it takes, the request
// block and large buffer hand-over, the fast read (in one part, or in two
// so that the host receives the first part while the drive still reads the
// rest), its completions and the error end, all at interrupt level or with
// the interrupt lock held. The helpers the fast write and the accelerated
// read and write share stand here too.
#include "scsi/scsintTapeFast.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include "core/byteOrder.h"
#include "core/csSrvc.h"
#include "core/lbuf.h"
#include "pf/intr.h"
#include "pf/log.h"
#include "routing/bnxcc.h"
#include "routing/cdblog.h"
#include "scsi/sn.h"

// Counts reads that processCmdFast has accepted; a read it refuses is not counted.
UINT32 fastReads;

extern int muckCmdLimit, muckCmdCnt, muckCount, muckPeriod;

namespace {

constexpr UINT32 kReadOnePart = CCB_F_DATA_IN | CCB_F_NO_HOLD | CCB_F_TAGMSG;  // 0x41400000
// With CCB_F_DELAYED the drive's transfer stops after c->length bytes and reports
// CCB_RESULT_PAUSED; snDelayedDataContinue then resumes it for the rest.
constexpr UINT32 kReadTwoParts = kReadOnePart | CCB_F_DELAYED;                 // 0x41420000
// A read of 32767 bytes still goes in one part, one of 32768 is split.
constexpr int kTwoPartsFrom = 32768;

UINT32 be24(const UINT8* p) { return (UINT32)p[0] << 16 | (UINT32)p[1] << 8 | p[2]; }

// The completions are given just the XACT and find the command through x->sno, so these links must
// be set before the XACT goes to the host side.
void hostXact(SNO* sno, XACT* x) {
    ITL* itl = sno->itl;
    x->sno = sno;
    x->itl = itl;
    x->tdev = itl->tdev;
    x->idev = itl->idev;
}

// The rest of the host's data, or the status, after both halves of a read.
void readFinalHandOff(SNO* sno, CCB* c);

// A step of a read handed to the host again (a retry, a resend from an
// offset, the status still owed): true when it went; else the refusal is
// noted with failNote and the step ends with status 255.
bool handOffAgain(SNO* sno, XACT* x, const char* failNote) {
    int r = tapeHostFast(sno, x);
    if (r == 0) return true;
    tapeNote(sno, failNote, r);
    // 0xFF marks a host step that did not go; callers that fall through with it treat the host's
    // half as failed instead of retrying.
    x->status = 0xFF;
    return false;
}

// Hands data of the read to the host from the buffer's start.
bool readHandOff(SNO* sno, CCB* c, int moved) {
    // The command's single XACT serves each host step in turn, so a step may be set up only once
    // the one before it has completed.
    XACT* x = &sno->xact;
    // The completions below answer a retransmission themselves: they test SNO_FLAG_TAPE_SRR and
    // take the wanted offset from fcWords[1].
    sno->flags |= SNO_FLAG_TAPE_OWN_SRR;
    hostXact(sno, x);
    x->offset = 0;
    x->residual = 0;
    x->status = 0;
    x->flags = XACT_SEND_DATA_TO_HOST;
    x->buffer = tapeFastBuffer(c);
    x->length = moved;
    x->timeout = 240;
    // A one-part read uses this completion too; its drive half is already marked done, so the
    // host's completion is the one that finishes the command.
    x->completion = reinterpret_cast<VOIDFUNCPTR>(scsintTapeSentPartialToHost);
    int r = tapeHostFast(sno, x);
    if (r == 0) return true;
    tapeNote(sno, "FE: %d", r);
    return false;
}

}  // namespace

// ---- shared

void tapeNote(SNO* sno, const char* format, ...) {
    // A note longer than 63 characters is cut off, not overrun.
    char line[64];
    va_list ap;
    va_start(ap, format);
    vsnprintf(line, sizeof line, format, ap);
    va_end(ap);
    cleNote(sno, line);
}

// The large buffer hangs on the request block's linkedData. Null means no buffer is attached yet
// or it has already gone back to the pool, so whoever frees the buffer must clear the field.
void* tapeFastBuffer(CCB* c) { return c != nullptr ? c->linkedData : nullptr; }

void tapeSense(ITL* itl, int key, int asc, int ascq) {
    UINT8* s = itl->sense;
    memset(s, 0, 18);
    s[0] = 0x70;
    s[2] = (UINT8)key;
    // Fixed-format sense: the additional length of 10 plus the 8 bytes up to and including this
    // one gives the 18 bytes set in senseLen.
    s[7] = 10;
    s[12] = (UINT8)asc;
    s[13] = (UINT8)ascq;
    itl->senseLen = 18;
    itl->flags |= ITL_FLAG_SENSE_VALID;
}

// Turns completion bits into the qualifier reported with a missing drive status. The first match
// wins, so the general TAPE_C_FAILED is tested last: a timeout that also sets it yields 0x84, not
// 0x88. No match yields 0.
int tapeNoStatusAscq(UINT16 done) {
    if (done & TAPE_C_TIMEOUT) return 0x84;
    if (done & TAPE_C_SENSE_FAILED) return 0x85;
    if (done & TAPE_C_ABORTED) return 0x86;
    if (done & TAPE_C_ABORT_FAILED) return 0x87;
    if (done & TAPE_C_FAILED) return 0x88;
    return 0;
}

// Takes in sense the drive has put in itl->sense: updates the drive's and the ITL's state under
// the lock, then posts the sense. A write whose status may have gone out early passes early, so
// that a real error is turned into a deferred one.
void tapeDriveSense(SNO* sno, bool write, bool early) {
    ITL* itl = sno->itl;
    TDEV* t = itl->tdev;
    UINT8* s = itl->sense;
    int key = s[2] & 0x0F;
    // End of medium shows either as the EOM bit of byte 2 or as ASC/ASCQ 00/02.
    bool eom = (s[2] & 0x40) || (s[12] == 0x00 && s[13] == 0x02);
    int lock = intLock();
    if (key <= 1 || key == 6) {
        // From now on scsintTapeFastParse refuses commands for this drive while the flag stands.
        if (eom) t->t_info |= TAPE_INFO_EOM;
        // Unit attention 29h with qualifier 00h to 04h reports a reset, after which the drive
        // holds no reservation, so the record of its holder is dropped as well.
        if (key == 6 && s[12] == 0x29 && s[13] <= 0x04) {
            t->ResvITL = nullptr;
            t->reservingITL = nullptr;
        }
    } else if (write && early) {
        s[0] |= 0x01;  // 70h becomes 71h: a deferred error
        // This flag also keeps following commands off the fast path, see scsintTapeFastParse.
        itl->flags |= ITL_FLAG_TAPE_DEFERRED;
    }
    itl->flags |= ITL_FLAG_SENSE_VALID;
    intUnlock(lock);
    // The length comes from the drive's own byte 7 and can reach 263, so it is capped to the size
    // of the ITL's sense area.
    int n = s[7] + 8;
    if (n > ITL_SENSE_CAPACITY) n = ITL_SENSE_CAPACITY;
    itl->senseLen = (UINT32)n;
    vcmPostSense(sno, t, s, n);
    if (key == 6) vcmPostUa(itl, s, n);
}

// Gives back what a fast command holds: buffer, request block and place on the active list. It
// copes with a null block, a buffer already freed and a command not yet listed, so the different
// ends can share it.
void tapeFastRelease(SNO* sno, CCB* c) {
    ITL* itl = sno->itl;
    int lock = intLock();
    if (c != nullptr) {
        void* buf = tapeFastBuffer(c);
        c->linkedData = nullptr;
        // The pool is given the length the buffer was requested with, so xferLen must not change
        // between sctLbufGet and this point.
        if (buf != nullptr) lbufPoolFree(buf, sno->xferLen);
        sctFreeCcb(c);
    }
    sno->xact.fastReq = sno->xact.tdevReq = nullptr;
    // SNO_FLAG_ACTIVE is set and cleared together with list membership, which keeps a command from
    // being unlinked twice.
    if (sno->flags & SNO_FLAG_ACTIVE) {
        lstDelete(&itl->activeList, &sno->link);
        sno->flags &= ~SNO_FLAG_ACTIVE;
    }
    intUnlock(lock);
}

// Starts a host step. Zero means the step was accepted and its completion will follow; on any
// other value the callers finish the step themselves.
int tapeHostFast(SNO* sno, XACT* x) {
    IDEV* d = sno->itl->idev;
    // Set before the entry is called because the completion clears it; set afterwards, it could
    // outlast a step that had already ended.
    sno->flags |= SNO_FLAG_ACTION_IDEV;
    if (d == nullptr || d->ops.fastEntry == nullptr) return -1;
    int lock = intLock();
    int r = d->ops.fastEntry(x);
    intUnlock(lock);
    return r;
}

int tapeHostDone(SNO* sno) {
    IDEV* d = sno->itl->idev;
    return d != nullptr && d->ops.done != nullptr ? d->ops.done(sno) : 0;
}

// The product is formed in 64 bits: 8388608 blocks of 512 bytes are 4294967296 bytes, which would
// wrap to 0 in 32 bits and look like an empty transfer. Anything above 0x7FFFFFFF returns -1,
// since lengths are kept as INT32.
INT64 tapeFixedBytes(UINT32 blocks, UINT32 blockLength) {
    UINT64 n = (UINT64)blocks * blockLength;
    return n > 0x7FFFFFFFu ? -1 : (INT64)n;
}

// ---- eligibility

int scsintTapeFastParse(SNO* sno) {
    // Returns 0 when the command is taken, after which it runs on through sno->continuation; -1
    // leaves it to the caller to run another way.
    ITL* itl = sno->itl;
    TDEV* t = itl->tdev;
    tapeNote(sno, "SNO %p Tag %04xh", static_cast<void*>(sno), (unsigned)sno->tag);
    if (sno->flags & (SNO_FLAG_IDEV_DONE | SNO_FLAG_TDEV_DONE)) {
        tapeNote(sno, "SNO Flags %08xh", (unsigned)sno->flags);
        sno->flags &= ~(SNO_FLAG_IDEV_DONE | SNO_FLAG_TDEV_DONE);
    }
    if (scsintAllowAcceleration == 0) return -1;
    if (!(t->t_info & TAPE_INFO_ACCEL)) return -1;
    if (itl->flags & (ITL_FLAG_UA_PENDING | ITL_FLAG_ACA | ITL_FLAG_TAPE_DEFERRED | ITL_FLAG_SLOW_ONLY)) {
        tapeNote(sno, "ITL Flags %08xh", (unsigned)itl->flags);
        return -1;
    }
    if (t->t_info & TAPE_INFO_EOM) {
        tapeNote(sno, "TDEV Flags %08xh", (unsigned)t->t_info);
        return -1;
    }
    // A limit of zero switches this off. With a limit of 3, the fourth command to arrive here
    // resets the counter, sets stFastDisable and reloads muckCount; that command itself still goes
    // on.
    if (muckCmdLimit != 0 && ++muckCmdCnt > muckCmdLimit) {
        muckCmdCnt = 0;
        stFastDisable = 1;
        muckCount = muckPeriod;
    }
    const UINT8* c = sno->cdb;
    // Any command but REQUEST SENSE (03h) drops the held sense, even one that is refused further
    // down.
    if (c[0] != 0x03) itl->flags &= ~ITL_FLAG_SENSE_VALID;
    UINT32 n = be24(c + 2);
    bool fixed = c[1] & 0x01;
    INT64 len;
    if (c[0] == 0x08) {
        // Reads are taken in variable-block mode, where n is a byte count; a fixed-block read is
        // turned away whatever its size.
        if (fixed || n == 0 || n > TAPE_MAX_XFER) {
            tapeNote(sno, "Blocks %d Size %d", (int)n, fixed ? (int)t->blockSize : 1);
            return -1;
        }
        len = n;
        sno->direction = 1;
    } else if (c[0] == 0x0A) {
        if (fixed && n > 1 && !(t->t_info & TAPE_INFO_MULTI_BLOCK)) return -1;
        len = fixed ? tapeFixedBytes(n, t->blockSize) : (INT64)n;
        // Catches both a zero length and the -1 that tapeFixedBytes returns for an overflow.
        if (len <= 0 || len > TAPE_MAX_XFER) return -1;
        sno->direction = 2;
    } else {
        return -1;
    }
    sno->cdbLen = 6;
    sno->fastKind = TAPE_FAST_RW;
    // Continuation and xferLen must be in place before sctGetCcb, because sctTapeFastCmd receives
    // the block and uses the length at once.
    sno->continuation = sctTapeFastCmd;
    sno->xferLen = (INT32)len;
    sctGetCcb(sno);
    return 0;
}

void sctTapeFastCmd(SNO* sno, void* block) {
    CCB* c = static_cast<CCB*>(block);
    // An abort may have come in while the command waited for its block. It is not on the active
    // list yet and has no buffer, so freeing the block is enough.
    if ((sno->flags & SNO_FLAG_ABORT) || c == nullptr) {
        tapeNote(sno, "SFCT: Aborted ");
        if (c != nullptr) sctFreeCcb(c);
        tapeHostDone(sno);
        return;
    }
    sno->xact.fastReq = sno->xact.tdevReq = c;
    c->sno = sno;
    // Clears any old pointer, so that tapeFastBuffer yields null until this command's own buffer
    // is attached.
    c->linkedData = nullptr;
    tapeNote(sno, "SFCT: req %p size %d", static_cast<void*>(c), (int)sno->xferLen);
    sno->continuation = sctTapeFastCmdProcess;
    sctLbufGet(sno, sno->xferLen);
}

void sctTapeFastCmdProcess(SNO* sno, void* buf) {
    CCB* c = static_cast<CCB*>(sno->xact.fastReq);
    ITL* itl = sno->itl;
    // Buffer and block are freed by hand here because the buffer is not yet linked to the block,
    // where tapeFastRelease would look for it.
    if ((sno->flags & SNO_FLAG_ABORT) || buf == nullptr) {
        tapeNote(sno, "SFCTP: Aborted ");
        if (buf != nullptr) lbufPoolFree(buf, sno->xferLen);
        sno->xact.fastReq = sno->xact.tdevReq = nullptr;
        if (c != nullptr) sctFreeCcb(c);
        tapeHostDone(sno);
        return;
    }
    tapeNote(sno, "SFCTP: buf %p ", buf);
    c->linkedData = static_cast<UINT8*>(buf);
    XACT* x = &sno->xact;
    hostXact(sno, x);
    x->buffer = buf;
    x->length = 0;
    x->senseBuf = itl->sense;
    int lock = intLock();
    sno->flags |= SNO_FLAG_ACTIVE;
    lstAdd(&itl->activeList, &sno->link);
    intUnlock(lock);
    cleLog(sno, CLE_CDB);
    if (sno->direction == 2) {
        scsiTapeProcessFastWrite(sno, buf);
        return;
    }
    if (scsiTapeProcessFastRead(sno) == 0) return;
    // The read could not be started: everything goes back and the host is
    // told to try again.
    x->flags = XACT_SEND_STATUS_TO_HOST | XACT_DELAY_COMPLETION;
    x->length = 0;
    x->residual = sno->xferLen;
    x->status = 0x08;  // BUSY
    x->timeout = 240;
    x->completion = reinterpret_cast<VOIDFUNCPTR>(scsintTapeFastDone2);
    // scsiTapeProcessFastRead had marked the drive as busy with this command; nothing was started,
    // so the mark is taken back.
    sno->flags &= ~SNO_FLAG_ACTION_TDEV;
    int r = tapeHostFast(sno, x);
    if (r != 0) {
        logMsg("fastEntry returns %d\n", r);
        // No completion will come for a refused step, so it is run by hand; otherwise the request
        // block and the list entry would stay behind.
        scsintTapeFastDone2(x);
    }
}

// ---- fast read

int scsiTapeProcessFastRead(SNO* sno) {
    CCB* c = static_cast<CCB*>(sno->xact.fastReq);
    ITL* itl = sno->itl;
    // done counts bytes received from the drive, later the end of the data given to the host;
    // hostMoved is the offset up to which the host has its data.
    sno->done = 0;
    sno->hostMoved = 0;
    c->cdb = sno->cdb;
    c->cdbLen = 6;
    if (itl->flags & ITL_FLAG_NACA) c->cdb[5] = 0x04;
    c->status = 0;
    c->result = 0;
    c->buffer = static_cast<UINT8*>(tapeFastBuffer(c));
    UINT32 len = (UINT32)sno->xferLen;
    if (len < (UINT32)kTwoPartsFrom) {
        c->flags = kReadOnePart;
        c->length = len;
    } else {
        c->flags = kReadTwoParts;
        // The first part is half up to 256 KB and three quarters above, rounded down to 8 KB.
        // 100000 bytes give 50000, then 49152; 300000 give 225000, then 221184. The smallest split
        // read, 32768, gives 16384, so the first part is not empty.
        UINT32 first = len <= 0x40000 ? len / 2 : len / 4 * 3;
        c->length = first & ~8191u;
    }
    c->type = CCB_CMD;
    c->callback = scsintTapeReadDataPartial;
    c->tagMsg = SNO_TASK_SIMPLE;
    c->timeout = 900;
    c->senseBuf = itl->sense;
    c->senseLen = ITL_SENSE_CAPACITY;
    int lock = intLock();
    // Must precede processCmdFast: a DONE flag left from before would make the first half to
    // finish believe the other had finished too.
    sno->flags &= ~(SNO_FLAG_ACTION_IDEV | SNO_FLAG_ACTION_TDEV | SNO_FLAG_IDEV_DONE | SNO_FLAG_TDEV_DONE);
    sno->flags |= SNO_FLAG_ACTION_TDEV;
    intUnlock(lock);
    if (processCmdFast(c) != 0) {
        void* buf = tapeFastBuffer(c);
        // The buffer is freed here and its pointer cleared, so the BUSY end in
        // sctTapeFastCmdProcess gives back just the block.
        c->linkedData = nullptr;
        lbufPoolFree(buf, sno->xferLen);
        tapeNote(sno, "PCM FAILS!");
        csLogMsg(0, "PCM FAILS!");
        return -1;
    }
    fastReads++;
    return 0;
}

void scsintTapeReadDataPartial(CCB* c) {
    SNO* sno = static_cast<SNO*>(c->sno);
    UINT8* base = static_cast<UINT8*>(tapeFastBuffer(c));
    // The drive has delivered the first part and waits. It is set going on the rest before the
    // host step starts, so both halves overlap; scsintTapeReadDone and scsintTapeSentPartialToHost
    // then meet through the DONE flags.
    if (c->result == CCB_RESULT_PAUSED) {
        int moved = (int)(c->length - c->residual);
        sno->done += moved;
        c->buffer = base + moved;
        c->length = (UINT32)(sno->xferLen - moved);
        // Changed before the transfer resumes, since the next completion belongs to the second
        // part.
        c->callback = scsintTapeReadDone;
        snDelayedDataContinue(c);
        tapeNote(sno, "Read Part %d bytes", moved);
        if (!readHandOff(sno, c, moved)) {
            // Nothing went to the host: the half is over, failed, and the
            // command ends once the drive's half has ended too.
            sno->xact.status = 0xFF;
            scsintTapeSentPartialToHost(&sno->xact);
        }
        return;
    }
    if (c->result == CCB_RESULT_DONE) {
        tapeNote(sno, "%d  %d %d %d", (int)c->length, (int)c->residual, (int)c->done, (int)c->status);
        int moved = (int)(c->length - c->residual);
        sno->done = moved;
        sno->hostMoved = 0;
        // The read ended in its first part, so the counts are restated for the whole command. A
        // 20000-byte tape block read with a 100000-byte request arrives as length 49152, residual
        // 29152, and becomes length 100000, residual 80000; readFinalHandOff then finds 100000 -
        // 20000 - 80000 = 0 bytes left and sends the status alone.
        c->length = (UINT32)sno->xferLen;
        c->residual = (UINT32)(sno->xferLen - moved);
        int lock = intLock();
        sno->flags = (sno->flags & ~SNO_FLAG_ACTION_TDEV) | SNO_FLAG_TDEV_DONE;
        intUnlock(lock);
        if (moved <= 0) {
            tapeNote(sno, "RF: %xh hdr %xh Status %02x\n", (unsigned)c->done, (unsigned)c->result, c->status);
            scsintTapeFastDone(c);
            return;
        }
        tapeNote(sno, "Read Full %d bytes", moved);
        if (!readHandOff(sno, c, moved)) {
            sno->flags &= ~SNO_FLAG_ACTION_IDEV;
            // With this bit and status 0xFF, scsintTapeFastDone builds ABORTED COMMAND sense
            // instead of passing on the drive's status.
            c->done |= TAPE_C_FAILED;
            c->status = 0xFF;
            scsintTapeFastDone(c);
        }
        return;
    }
    tapeNote(sno, "DataP: flg %xh, sts %xh", (unsigned)c->result, c->status);
    sno->flags &= ~SNO_FLAG_ACTION_TDEV;
    scsintTapeFastReadDone(c);
}

void scsintTapeReadDone(CCB* c) {
    SNO* sno = static_cast<SNO*>(c->sno);
    // Each half sets its own DONE flag and tests the other's under one lock, so the later of the
    // two, and just that one, goes on to scsintTapeFastReadDone.
    int lock = intLock();
    sno->flags &= ~SNO_FLAG_ACTION_TDEV;
    if (sno->flags & SNO_FLAG_TDEV_DONE) {
        intUnlock(lock);
        logMsg("sno indicates TDEV DONE!!\n");
        return;
    }
    sno->flags |= SNO_FLAG_TDEV_DONE;
    bool last = sno->flags & SNO_FLAG_IDEV_DONE;
    intUnlock(lock);
    if (last) scsintTapeFastReadDone(c);
}

void scsintTapeSentPartialToHost(XACT* x) {
    SNO* sno = x->sno;
    CCB* c = static_cast<CCB*>(sno->xact.fastReq);
    // retryCount runs up from a negative value to zero: -2 allows two more tries. A command
    // already marked failed is not retried.
    if (x->status == 2 && x->retryCount < 0 && !(sno->flags & SNO_FLAG_FAILED)) {
        tapeNote(sno, "Partial: %d retry", (int)x->retryCount);
        x->status = 0;
        x->retryCount++;
        x->timeout = 12;
        if (handOffAgain(sno, x, "FE: %d")) return;
    }
    if (x->status == 0 && (sno->flags & SNO_FLAG_TAPE_SRR)) {
        sno->flags &= ~SNO_FLAG_TAPE_SRR;
        UINT32 off = sno->fcWords[1];
        tapeNote(sno, "SRR2: srrOff %d, offset %d len %d", (int)off, (int)x->offset, (int)x->length);
        // The wanted offset lies in the part just sent, so its tail goes again. With offset 0,
        // length 49152 and a request from 16384, the buffer moves on 16384 bytes and 32768 are
        // resent.
        if (off >= x->offset && off < x->offset + (UINT32)x->length) {
            UINT32 skip = off - x->offset;
            x->length -= (INT32)skip;
            x->offset = off;
            x->buffer = static_cast<UINT8*>(x->buffer) + skip;
            sno->hostMoved = (INT32)off;
            tapeNote(sno, "PartSRR: %d resend %d ", (int)off, (int)x->length);
            x->status = 0;
            x->timeout = 240;
            if (handOffAgain(sno, x, "FE: %d")) return;
        }
    }
    int lock = intLock();
    sno->flags &= ~SNO_FLAG_ACTION_IDEV;
    if (sno->flags & SNO_FLAG_IDEV_DONE) {
        intUnlock(lock);
        logMsg("sno indicates IDEV DONE!!\n");
        return;
    }
    sno->flags |= SNO_FLAG_IDEV_DONE;
    if (x->status != 0) {
        sno->flags |= SNO_FLAG_FAILED;
    } else {
        INT32 end = (INT32)x->offset + x->length;
        // After a resend, offset plus length again gives the end of the part (16384 + 32768 =
        // 49152), so hostMoved returns to where the first sending would have left it.
        if (sno->hostMoved < end) sno->hostMoved = end;
    }
    bool last = sno->flags & SNO_FLAG_TDEV_DONE;
    intUnlock(lock);
    if (last) scsintTapeFastReadDone(c);
}

void scsintTapeFastReadDone(CCB* c) {
    SNO* sno = static_cast<SNO*>(c->sno);
    XACT* x = &sno->xact;
    // The host's half failed, so the command ends with CHECK CONDITION whatever the drive
    // reported.
    if (x->status != 0) {
        tapeNote(sno, "XStat %xh re %d RStat %xh", x->status, (int)c->residual, c->status);
        if (x->status != 2) tapeSense(sno->itl, 0x0B, 0x4B, 0x00);  // no sense from the host side
        sno->itl->flags |= ITL_FLAG_SENSE_VALID;
        x->residual = sno->xferLen;
        x->status = 2;
        sno->done = 0;
        sno->hostMoved = 0;
        c->done |= TAPE_C_FAILED;
        c->status = 2;
        // Residual equal to length makes the received count zero, so scsintTapeFastDone sends
        // status and sense without data.
        c->residual = c->length;
        scsintTapeFastDone(c);
        return;
    }
    if (c->done & (TAPE_C_TIMEOUT | TAPE_C_ABORTED | TAPE_C_FAILED | TAPE_C_HW_ERROR)) {
        tapeNote(sno, "XStat %xh RStat %xh", x->status, c->status);
        scsintTapeFastDone(c);
        return;
    }
    readFinalHandOff(sno, c);
}

namespace {

void readFinalHandOff(SNO* sno, CCB* c) {
    XACT* x = &sno->xact;
    UINT8* base = static_cast<UINT8*>(tapeFastBuffer(c));
    INT32 from = sno->hostMoved;
    if (sno->flags & SNO_FLAG_TAPE_SRR) {
        sno->flags &= ~SNO_FLAG_TAPE_SRR;
        UINT32 off = sno->fcWords[1];
        tapeNote(sno, "SRR3: srrOff %d, offset %d len %d", (int)off, (int)x->offset, (int)x->length);
        // A retransmission can only move the start back; an offset beyond what the host already
        // has would leave a gap.
        if ((INT32)off < from) from = (INT32)off;
    } else if (c->done & TAPE_C_RESTARTED) {
        from = 0;
    }
    sno->hostMoved = from;
    // For 100000 bytes with 49152 already sent, 50848 remain; if the tape block held just 70000,
    // the residual of 30000 reduces that to 20848.
    INT32 rest = sno->xferLen - from - (INT32)c->residual;
    if (rest < 0) rest = 0;
    hostXact(sno, x);
    x->buffer = base + from;
    x->offset = (UINT32)from;
    x->residual = 0;
    x->status = c->status;
    if (c->status == 2) {
        tapeDriveSense(sno, false, false);
        UINT32 n = sno->itl->sense[7] + 8u;
        sno->itl->senseLen = n > 18 ? 18 : n;
    }
    x->senseBuf = sno->itl->sense;
    x->timeout = 240;
    x->completion = reinterpret_cast<VOIDFUNCPTR>(scsintTapeFastDone4);
    sno->flags &= ~SNO_FLAG_TAPE_STATUS_PREP;
    if (rest > 0) {
        // The drive's status follows in a step of its own: this one ends
        // with the host side's verdict on the data alone (a parallel host
        // leaves the status as given).
        x->flags = XACT_SEND_DATA_TO_HOST;
        x->status = 0;
        x->length = rest;
        // Marks the end of the data the host is given; scsintTapeFastDone4 uses it to tell a
        // request for data from one for the status.
        sno->done = from + rest;
        tapeNote(sno, "RD %d b off %d %02xh", (int)rest, (int)from, c->status);
    } else {
        x->flags = XACT_SEND_STATUS_TO_HOST | XACT_DELAY_COMPLETION;
        x->length = 0;
        tapeNote(sno, "RD %d %d %d %d %02xh %02xh", (int)sno->xferLen, (int)sno->done, (int)from, (int)c->residual,
                 c->status, c->done);
        cleLog(sno, CLE_STATUS);
    }
    int r = tapeHostFast(sno, x);
    if (r != 0) {
        tapeNote(sno, "FE: sts %d", r);
        // With 0xFF scsintTapeFastDone4 skips its resend steps and goes straight to the release.
        x->status = 0xFF;
        x->flags |= XACT_SEND_STATUS_TO_HOST;
        scsintTapeFastDone4(x);
    }
}

}  // namespace

// Completion of the final steps, entered once per step: after data it sends the status still owed,
// after a retransmission request it goes back to data or status, and when nothing more goes out it
// releases the command.
void scsintTapeFastDone4(XACT* x) {
    SNO* sno = x->sno;
    CCB* c = static_cast<CCB*>(sno->xact.fastReq);
    if (x->status != 0xFF) {
        if (sno->flags & SNO_FLAG_TAPE_SRR) {
            UINT32 off = sno->fcWords[1];
            // With done at 100000, a request from 65536 resends 34464 bytes as data alone, and the
            // status follows from the next completion. An offset at or past done means the host
            // has its data and wants the status.
            if ((INT32)off < sno->done) {
                x->buffer = static_cast<UINT8*>(tapeFastBuffer(c)) + off;
                x->offset = off;
                x->length = sno->done - (INT32)off;
                x->flags = XACT_SEND_DATA_TO_HOST;
                sno->hostMoved = (INT32)off;
            } else {
                x->flags = XACT_SEND_STATUS_TO_HOST | XACT_DELAY_COMPLETION;
                x->length = 0;
            }
            x->status = (x->flags & XACT_SEND_STATUS_TO_HOST) ? c->status : 0;
            sno->flags &= ~(SNO_FLAG_TAPE_SRR | SNO_FLAG_TAPE_STATUS_PREP);
            tapeNote(sno, "DONE4 R %d %d (%d)", (int)off, (int)sno->done, x->length);
            if (handOffAgain(sno, x, "FE4: %d")) return;
        } else if (!(x->flags & XACT_SEND_STATUS_TO_HOST) &&
                   (x->status == 0 || (x->status == 2 && x->fcCompletion == 4))) {
            // The data went, or their transfer broke off: the status is
            // still owed. A status step that breaks off is not sent again
            // here, so a port that keeps failing cannot hold the command.
            x->status = c->status;
            cleLog(sno, CLE_STATUS);
            x->flags = XACT_SEND_STATUS_TO_HOST | XACT_DELAY_COMPLETION;
            x->length = 0;
            sno->flags &= ~SNO_FLAG_TAPE_STATUS_PREP;
            if (handOffAgain(sno, x, "FE4-2: %d")) return;
        } else if (x->status == 2 && x->retryCount < 0 && !(sno->flags & SNO_FLAG_FAILED)) {
            // The same step again; a status step carries the drive's status
            // again, not the host side's verdict on the failed one.
            tapeNote(sno, "DONE4: %d Retry", (int)x->retryCount);
            x->status = (x->flags & XACT_SEND_STATUS_TO_HOST) ? c->status : 0;
            x->flags &= ~XACT_DELAY_COMPLETION_DONE;
            x->retryCount++;
            if (handOffAgain(sno, x, "FE4: %d")) return;
        }
    }
    if (x->status != 0) tapeNote(sno, "DONE4: %d", x->status);
    sno->flags &= ~SNO_FLAG_ACTION_IDEV;
    tapeNote(sno, "D4: s %x x %x", (unsigned)sno->flags, (unsigned)x->flags);
    // Must come before tapeHostDone ends the command, because the release still needs xferLen and
    // the list link in the SNO.
    tapeFastRelease(sno, c);
    x->flags = 0;
    x->buffer = nullptr;
    if (tapeHostDone(sno) != 0) logMsg("FD4: idevDone fails\n");
}

// ---- error end, or data with the status

void scsintTapeFastDone(CCB* c) {
    SNO* sno = static_cast<SNO*>(c->sno);
    XACT* x = &sno->xact;
    ITL* itl = sno->itl;
    bool read = sno->direction == 1;
    hostXact(sno, x);
    sno->flags &= ~SNO_FLAG_ACTION_TDEV;
    x->offset = 0;
    x->length = 0;
    bool logStatus = true;
    UINT16 done = c->done;
    // Compared as whole values, not as bits: an underrun combined with any other bit is handled as
    // an error below.
    if (done == 0 || done == TAPE_C_UNDERRUN || done == TAPE_C_RESTARTED) {
        if (done == TAPE_C_UNDERRUN)
            tapeNote(sno, "Underrun Req %d Xfered %d resid %d", (int)c->length, (int)(c->length - c->residual),
                     (int)c->residual);
        if (read) {
            // After an underrun or a restart, the host gets the data from offset 0 again.
            if (done != 0) sno->hostMoved = 0;
            INT32 rest = (INT32)c->length - sno->hostMoved - (INT32)c->residual;
            if (rest < 0) rest = 0;
            x->flags = XACT_SEND_DATA_TO_HOST | XACT_SEND_STATUS_TO_HOST | XACT_DELAY_COMPLETION;
            x->buffer = static_cast<UINT8*>(tapeFastBuffer(c)) + sno->hostMoved;
            x->offset = (UINT32)sno->hostMoved;
            x->length = rest;
            sno->done += rest;
            x->status = 0;
        } else {
            x->flags = XACT_SEND_STATUS_TO_HOST | XACT_DELAY_COMPLETION;
            if (x->status == 2) tapeSense(itl, 0x0B, 0x4B, 0x00);
        }
    } else {
        x->flags = XACT_SEND_STATUS_TO_HOST | XACT_DELAY_COMPLETION;
        sno->done = 0;
        // The switch decides just whether a note is written; the handling below depends on
        // c->status.
        switch (done) {
            case 1: case 2: case 5: case 8: case 0x10: case 0x20: case 0x41: case 0x45: case 0x80: break;
            default: tapeNote(sno, "SCSIN_STATUS %02xh Scsi Status %02xh", (unsigned)done, c->status);
        }
        if (c->status == 2) {
            tapeDriveSense(sno, !read, scsintAllowEarlyStatus != 0);
            x->status = 2;
            x->senseBuf = itl->sense;
            // Data the drive delivered before its error still goes to the host with the status.
            // With length 20000, residual 5000 and hostMoved 0, 15000 bytes are sent.
            if (read && sno->hostMoved < (INT32)(c->length - c->residual)) {
                x->flags |= XACT_SEND_DATA_TO_HOST;
                x->buffer = static_cast<UINT8*>(tapeFastBuffer(c)) + sno->hostMoved;
                x->offset = (UINT32)sno->hostMoved;
                x->length = (INT32)(c->length - c->residual) - sno->hostMoved;
            }
            if (!read) sno->hostMoved = sno->hostLen - (INT32)c->residual;
        } else if (c->status == 0xFF) {
            int ascq = tapeNoStatusAscq(done);
            tapeSense(itl, 0x0B, 0x08, ascq);
            csLogMsg(0, "LU Comm SCSI Fail:k/c/q=%02x/%02x/%02x\n", 0x0B, 0x08, ascq);
            x->status = 2;
            logStatus = false;
        } else {
            // Other drive statuses, such as BUSY, pass to the host unchanged.
            x->status = c->status;
        }
    }
    if (logStatus) cleLog(sno, CLE_STATUS);
    x->timeout = 240;
    // The status goes out in this same step, so scsintTapeFastDone2 has nothing left to send and
    // simply releases the command.
    x->completion = reinterpret_cast<VOIDFUNCPTR>(scsintTapeFastDone2);
    int r = tapeHostFast(sno, x);
    if (r != 0) {
        logMsg("fastEntry returns %d\n", r);
        scsintTapeFastDone2(x);
    }
}

// Last stop for error and BUSY ends. It does not look at x->status and retries nothing, so it may
// also be called directly after a refused step.
void scsintTapeFastDone2(XACT* x) {
    SNO* sno = x->sno;
    CCB* c = static_cast<CCB*>(sno->xact.fastReq);
    sno->flags &= ~(SNO_FLAG_ACTION_IDEV | SNO_FLAG_ACTION_TDEV);
    tapeFastRelease(sno, c);
    x->flags = 0;
    x->buffer = nullptr;
    if (tapeHostDone(sno) != 0) logMsg("FD2: idevDone fails\n");
}
