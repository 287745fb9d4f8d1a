// The tape fast write: a WRITE(6) whose data come from the host at
// interrupt level. The host side's data step and the WRITE start together:
// the WRITE goes with the delayed-data stop, so the SIOP selects the drive,
// sends the CDB and stops at the data phase before a byte moves. Whichever
// of the two (data in, drive waiting) comes second lets the data phase go
// on, and the host receives GOOD at once (early status) while the drive
// finishes. A drive
// error found after that is held as a deferred error for the nexus's next
// command. Every step runs at interrupt level or with the interrupt lock
// held; whichever of the WRITE's end and the status step's end comes last
// finishes the command.
#include <string.h>

#include "core/csSrvc.h"
#include "core/lbuf.h"
#include "pf/intr.h"
#include "pf/log.h"
#include "routing/bnxcc.h"
#include "routing/cdblog.h"
#include "scsi/scsintTapeFast.h"
#include "scsi/sn.h"

namespace {

constexpr UINT32 kWriteFlags = CCB_F_DATA_OUT | CCB_F_NO_HOLD | CCB_F_TAGMSG | CCB_F_DELAYED;  // 0x81420000
constexpr UINT32 kStatusStep = XACT_SEND_STATUS_TO_HOST | XACT_DELAY_COMPLETION;            // 0x404

CCB* ccbOf(SNO* sno) { return static_cast<CCB*>(sno->xact.fastReq); }

void setFlags(SNO* sno, UINT32 set, UINT32 clear) {
    int lock = intLock();
    sno->flags = (sno->flags & ~clear) | set;
    intUnlock(lock);
}

// A status step with completion done; when the host side refuses it the
// completion runs at once, so the command still ends.
void statusStep(SNO* sno, XACT* x, VOIDFUNCPTR done, int residual) {
    x->flags = kStatusStep;
    x->length = 0;
    x->offset = 0;
    x->residual = residual;
    x->timeout = 240;
    x->completion = done;
    int r = tapeHostFast(sno, x);
    if (r != 0) {
        logMsg("fastEntry returns %d\n", r);
        x->status = 0xFF;
        reinterpret_cast<void (*)(XACT*)>(done)(x);
    }
}

// The end of a command whose WRITE never started: status alone.
void answerNow(SNO* sno, int status) {
    XACT* x = &sno->xact;
    x->status = (UINT8)status;
    x->senseBuf = sno->itl->sense;
    setFlags(sno, 0, SNO_FLAG_ACTION_TDEV);
    statusStep(sno, x, reinterpret_cast<VOIDFUNCPTR>(tapeWriteDone2), sno->xferLen);
}

// Sets set in the SNO's flags and tells whether all of test were set
// already, in one step: the data's end and the drive's stop each ask
// whether the other has come.
bool setAndTest(SNO* sno, UINT32 set, UINT32 test) {
    int lock = intLock();
    sno->flags |= set;
    bool had = (sno->flags & test) == test;
    intUnlock(lock);
    return had;
}

void finish(SNO* sno, const char* failText) {
    XACT* x = &sno->xact;
    tapeFastRelease(sno, ccbOf(sno));
    x->flags = 0;
    x->buffer = nullptr;
    if (tapeHostDone(sno) != 0) logMsg(failText);
}

}  // namespace

int scsiTapeProcessFastWrite(SNO* sno, void* buffer) {
    ITL* itl = sno->itl;
    XACT* x = &sno->xact;
    CCB* c = ccbOf(sno);
    sno->done = 0;
    sno->hostMoved = 0;
    // A host that announced less data than the WRITE moves cannot give a
    // whole record: refused as the host side refuses it, with nothing sent
    // to the drive.
    if (sno->hostLen > 0 && sno->hostLen < sno->xferLen) {
        tapeNote(sno, "FastW: host %d < %d", (int)sno->hostLen, (int)sno->xferLen);
        tapeSense(itl, 0x05, 0x24, 0x00);
        answerNow(sno, 2);
        return 0;
    }
    c->cdb = sno->cdb;
    c->cdbLen = 6;
    if (itl->flags & ITL_FLAG_NACA) c->cdb[5] = 0x04;
    c->buffer = static_cast<UINT8*>(buffer);
    c->length = (UINT32)sno->xferLen;
    c->type = CCB_CMD;
    c->tagMsg = SNO_TASK_SIMPLE;
    c->timeout = 900;
    c->callback = scsintTapeWriteCDBSent;
    c->flags = kWriteFlags;
    c->senseBuf = itl->sense;
    c->senseLen = ITL_SENSE_CAPACITY;
    c->status = 0;
    c->result = 0;
    x->flags = XACT_GET_DATA_FROM_HOST;
    x->buffer = buffer;
    x->length = sno->xferLen;
    x->status = 0;
    x->timeout = 25;
    x->offset = 0;
    x->residual = 0;
    x->completion = reinterpret_cast<VOIDFUNCPTR>(scsintTapeDelayedDataIn);
    sno->done = sno->xferLen;
    // Both steps start under the lock: neither's end can come in between,
    // and the WRITE counts as running from the start, so that a data step
    // that fails at once waits for it rather than ending the command here.
    int lock = intLock();
    sno->flags |= SNO_FLAG_ACTION_IDEV | SNO_FLAG_ACTION_TDEV;
    int r = tapeHostFast(sno, x);
    if (r != 0) {
        tapeNote(sno, "FE: %d", r);
        x->status = 0xFF;
        scsintTapeDelayedDataIn(x);
    }
    // Data that failed before the WRITE went out: nothing goes to the drive.
    if (sno->flags & SNO_FLAG_FAILED) {
        intUnlock(lock);
        c->done = 0;
        c->status = 0;
        tapeWriteDone(c);
        return 0;
    }
    if (processCmdFast(c) != 0) {
        tapeNote(sno, "PCF Fails");
        csLogMsg(0, "PCF Fails");
        bool dataIn = sno->flags & SNO_FLAG_DATA_IN_DONE;
        sno->flags = (sno->flags | SNO_FLAG_FAILED) & ~SNO_FLAG_ACTION_TDEV;
        // BUSY: nothing reached the drive. The answer goes now when the
        // data are in, else when their step ends.
        c->done = CCB_C_STATUS;
        c->status = 0x08;
        intUnlock(lock);
        if (dataIn) tapeWriteDone(c);
        return -1;
    }
    intUnlock(lock);
    return 0;
}

void scsintTapeDelayedDataIn(XACT* x) {
    SNO* sno = x->sno;
    ITL* itl = sno->itl;
    CCB* c = ccbOf(sno);
    setFlags(sno, 0, SNO_FLAG_ACTION_IDEV);
    if (x->status != 0) {
        tapeNote(sno, "WDI: Status %02xh %02xh", x->status, (unsigned)x->residual);
        tapeSense(itl, 0x0B, 0x4B, 0x00);
        x->status = 2;
        bool failed = sno->flags & SNO_FLAG_FAILED;
        if (failed || !(sno->flags & SNO_FLAG_ACTION_TDEV)) {
            sno->done = 0;
            sno->hostMoved = 0;
            setFlags(sno, SNO_FLAG_FAILED | SNO_FLAG_DATA_IN_DONE, 0);
            csLogMsg(0, "Data In Failed and SCSI failed");
            tapeWriteDone(c);
            return;
        }
        sno->done = sno->xferLen;
        // The drive's stop, should it come later, ends the data phase with
        // an abort message instead of data.
        if (setAndTest(sno, SNO_FLAG_FAILED | SNO_FLAG_DATA_IN_DONE, SNO_FLAG_DATA_OUT_REQ))
            scsitTapeWriteContinue(c);
        return;
    }
    if (sno->flags & SNO_FLAG_DATA_IN_DONE) {
        logMsg("SNO %p flags %08xh: DATA_IN already set", (int)(uintptr_t)sno, (int)sno->flags);
        return;
    }
    if (sno->flags & SNO_FLAG_FAILED) {
        setFlags(sno, SNO_FLAG_DATA_IN_DONE, 0);
        sno->done = 0;
        sno->hostMoved = 0;
        tapeNote(sno, "Data In Done and SCSI failed");
        csLogMsg(0, "Data In Done and SCSI failed");
        tapeWriteDone(c);
        return;
    }
    sno->done = sno->xferLen;
    if (setAndTest(sno, SNO_FLAG_DATA_IN_DONE, SNO_FLAG_DATA_OUT_REQ)) scsitTapeWriteContinue(c);
}

void scsintTapeWriteCDBSent(CCB* c) {
    SNO* sno = static_cast<SNO*>(c->sno);
    if (c->result == CCB_RESULT_PAUSED) {
        // The drive waits in its data phase: it goes on now when the data
        // are in, else when they are.
        if (!setAndTest(sno, SNO_FLAG_DATA_OUT_REQ, SNO_FLAG_DATA_IN_DONE)) {
            if (!(sno->flags & SNO_FLAG_FAILED)) return;
            csLogMsg(0, "Data Required and FLAG_FAILED");
        } else if (!(sno->flags & SNO_FLAG_FAILED)) {
            sno->done = sno->xferLen;
        }
        scsitTapeWriteContinue(c);
        return;
    }
    if (c->result != CCB_RESULT_DONE) csLogMsg(0, "CDBSent: resultFlags %02xh", (unsigned)c->result);
    if (!setAndTest(sno, SNO_FLAG_DATA_OUT_REQ | SNO_FLAG_FAILED, SNO_FLAG_DATA_IN_DONE))
        return;  // the data's end finishes it
    csLogMsg(0, "SCSI failed and Data In Done");
    tapeWriteDone(c);
}

void scsitTapeWriteContinue(CCB* c) {
    SNO* sno = static_cast<SNO*>(c->sno);
    XACT* x = &sno->xact;
    if (sno->flags & SNO_FLAG_FAILED) {
        x->status = 2;
        c->flags |= CCB_F_ABANDON;
        sno->done = 0;
    } else {
        x->status = 0;
        sno->done = sno->xferLen;
    }
    // The drive stopped before a byte moved: the whole record goes now
    // from the start of the buffer (an abandoned one moves nothing).
    c->callback = scsintTapeWriteDataSent;
    c->length = (UINT32)sno->xferLen;
    c->residual = c->length;
    if (scsintAllowEarlyStatus) {
        setFlags(sno, SNO_FLAG_ACTION_IDEV | SNO_FLAG_ACTION_TDEV, 0);
        x->senseBuf = sno->itl->sense;
        cleLog(sno, CLE_STATUS);
        snDelayedDataContinue(c);
        statusStep(sno, x, reinterpret_cast<VOIDFUNCPTR>(tapeWriteDone3), sno->xferLen - sno->done);
        return;
    }
    setFlags(sno, SNO_FLAG_ACTION_TDEV, 0);
    snDelayedDataContinue(c);
}

void scsintTapeWriteDataSent(CCB* c) {
    SNO* sno = static_cast<SNO*>(c->sno);
    XACT* x = &sno->xact;
    ITL* itl = sno->itl;
    bool early = scsintAllowEarlyStatus != 0;
    setFlags(sno, 0, SNO_FLAG_ACTION_TDEV);
    tapeNote(sno, "WC: s %x x %x STATUS %x", (unsigned)sno->flags, (unsigned)x->flags, (unsigned)c->done);
    UINT16 done = c->done;
    if (done & TAPE_C_UNDERRUN) csLogMsg(0, "Data Underrun - resid %d", (int)c->residual);
    if ((done & (0x08 | 0x40 | 0x80)) ||
        (done > 8 && done != 0x10 && done != 0x20 && done != 0x41 && done != 0x45 && done != 0x80))
        csLogMsg(1, "SCSIN_STATUS %02xh Scsi Status %02xh", (unsigned)done, c->status);
    if (done != 0 && done != TAPE_C_UNDERRUN) {
        if (c->status == 2) {
            tapeDriveSense(sno, true, early);
        } else if (c->status == 0xFF) {
            if (!(sno->flags & SNO_FLAG_FAILED)) {
                int ascq = tapeNoStatusAscq(done);
                tapeSense(itl, 0x0B, 0x08, ascq);
                csLogMsg(0, "TWDS-ABRT:LU Comm SCSI Error:k/c/q=%02x/%02x/%02x\n", 0x0B, 0x08, ascq);
                if (early) {
                    itl->sense[0] |= 0x01;
                    int lock = intLock();
                    itl->flags |= ITL_FLAG_TAPE_DEFERRED;
                    intUnlock(lock);
                }
            }
        }
        x->status = 2;
    }
    if (!early) {
        x->senseBuf = itl->sense;
        setFlags(sno, SNO_FLAG_ACTION_IDEV, 0);
        statusStep(sno, x, reinterpret_cast<VOIDFUNCPTR>(tapeWriteDone3), x->status == 0 ? 0 : sno->xferLen);
        return;
    }
    int lock = intLock();
    UINT32 xf = x->flags;
    bool running = (sno->flags & SNO_FLAG_ACTION_IDEV) && !(xf & XACT_DELAY_COMPLETION_DONE);
    if (running) x->flags &= ~XACT_DELAY_COMPLETION;  // the host side ends the command itself
    intUnlock(lock);
    if (running) return;
    if ((xf & XACT_DELAY_COMPLETION) && (xf & XACT_DELAY_COMPLETION_DONE)) {
        finish(sno, "WDS: idevDone444 fails\n");
        return;
    }
    tapeNote(sno, "FastW: %02xh", (unsigned)xf);
}

void tapeWriteDone3(XACT* x) {
    SNO* sno = x->sno;
    if (x->status != 0) tapeNote(sno, "WD3: %d", x->status);
    int lock = intLock();
    sno->flags &= ~SNO_FLAG_ACTION_IDEV;
    UINT32 xf = x->flags;
    bool tdevRuns = sno->flags & SNO_FLAG_ACTION_TDEV;
    intUnlock(lock);
    tapeNote(sno, "WD3: s %x x %x", (unsigned)sno->flags, (unsigned)xf);
    if (x->status == 0xFF && !tdevRuns) xf |= XACT_DELAY_COMPLETION | XACT_DELAY_COMPLETION_DONE;
    if (tdevRuns) return;  // the WRITE's end finishes the command
    if ((xf & XACT_DELAY_COMPLETION) && !(xf & XACT_DELAY_COMPLETION_DONE)) return;
    if (xf & XACT_DELAY_COMPLETION) {
        finish(sno, "WD3: idevDone fails\n");
        return;
    }
    // The host side has ended the command itself.
    tapeFastRelease(sno, ccbOf(sno));
}

void tapeWriteDone(CCB* c) {
    SNO* sno = static_cast<SNO*>(c->sno);
    XACT* x = &sno->xact;
    ITL* itl = sno->itl;
    setFlags(sno, 0, SNO_FLAG_ACTION_TDEV);
    sno->done = 0;
    UINT16 done = c->done;
    if (done == 0 || done == TAPE_C_RESTARTED || done == TAPE_C_UNDERRUN) {
        if (done == TAPE_C_UNDERRUN)
            csLogMsg(0, "Underrun Req %d Xfered %d resid %d", (int)c->length, (int)(c->length - c->residual),
                     (int)c->residual);
        if (x->status == 2) tapeSense(itl, 0x0B, 0x4B, 0x00);
        cleLog(sno, CLE_STATUS);
    } else if (c->status == 2) {
        // No status has gone to the host yet: the drive's error is this
        // command's own, reported now and not again as a deferred error.
        tapeDriveSense(sno, true, false);
        x->status = 2;
        sno->hostMoved = sno->hostLen - (INT32)c->residual;
        cleLog(sno, CLE_STATUS);
    } else if (c->status == 0xFF) {
        int ascq = tapeNoStatusAscq(done);
        tapeSense(itl, 0x0B, 0x08, ascq);
        csLogMsg(0, "TWrD-ABRT:LU Comm SCSI Error:k/c/q=%02x/%02x/%02x\n", 0x0B, 0x08, ascq);
        x->status = 2;
    } else {
        x->status = c->status;
    }
    x->senseBuf = itl->sense;
    setFlags(sno, SNO_FLAG_ACTION_IDEV, 0);
    statusStep(sno, x, reinterpret_cast<VOIDFUNCPTR>(tapeWriteDone2), sno->xferLen);
}

void tapeWriteDone2(XACT* x) {
    SNO* sno = x->sno;
    setFlags(sno, 0, SNO_FLAG_ACTION_IDEV | SNO_FLAG_ACTION_TDEV);
    finish(sno, "FD2: idevDone fails\n");
}
