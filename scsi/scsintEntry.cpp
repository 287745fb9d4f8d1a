// Slow path of the parallel-SCSI devices: the TDEV entry through a request
// block, getInfo, aborts, postSense, resets and reservation clearing, and
// the vendor mode page 22h.
#include "scsi/scsintEntry.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>

#include "core/byteOrder.h"
#include "core/csSrvc.h"
#include "pf/log.h"
#include "pf/status.h"
#include "pf/sem.h"
#include "routing/maplib.h"
#include "scsi/scCmd.h"
#include "scsi/scsint.h"
#include "scsi/scsintScan.h"
#include "scsi/sn.h"

// Turns commands, aborts and resets into CCBs for the parallel SCSI channels and turns the outcome
// back into SCSI status and sense. An ordinary command borrows a CCB, waits for it and returns it,
// while an abort is only queued and its CCB is freed by the completion callback. Device reset
// tries a mild command first, then a LUN reset, then a target reset, and keeps the TDEV's
// reservation fields in step. Illegal-request sense is also posted as an event, and a vendor mode
// page lists the devices found on each channel.
int forceReset;

namespace {

constexpr int kAltUaTries = 10;
constexpr int kResetTimeout = 20;

UINT8 cdbRelease[6] = {0x17, 0, 0, 0, 0, 0};
UINT8 cdbTestUnitReady[6] = {0, 0, 0, 0, 0, 0};

// Falls back to 0 for a missing device, a channel number out of range or a channel without a
// controller, so it can be used in any log call.
int producerOf(SctDev* d) {
    SctChan* ch = d != nullptr && d->devChanNo <= SCT_MAX_CHAN ? scsintCtrls[d->devChanNo] : nullptr;
    return ch != nullptr ? (int)ch->producer : 0;
}

// Empties a block's semaphore before it is used again.
void drainSem(CCB* c) {
    // A signal left from an earlier use would end the next wait at once. Each one found is logged,
    // and any error other than an empty semaphore also ends the loop.
    for (;;) {
        STATUS r = semTake(static_cast<SEM_ID>(c->sem), NO_WAIT);
        if (r != OK && errno == S_objLib_OBJ_UNAVAILABLE) return;
        csLogMsg(0, "sreq: %p %d, %xh HDR %d %d %02xh %02xh %04xh", static_cast<void*>(c), (int)r, errno, c->id,
                 c->lun, c->type, c->index, c->done);
        if (r != OK) return;
    }
}

// Sends one CDB through the internal nexus up to twice, stopping at GOOD
// or, when stopAtConflict, RESERVATION CONFLICT.
int twice(TDEV* t, UINT8* cdb, bool stopAtConflict) {
    int r = -1;
    // The first try may do no more than collect a pending unit attention, and the second then
    // shows the real state. A reservation conflict would not go away by repeating, hence the early
    // stop.
    for (int k = 0; k < 2; k++) {
        r = sendScsiCdb(t, cdb, nullptr, 0, nullptr);
        if (r == 0 || (stopAtConflict && r == 0x18)) break;
    }
    return r;
}

}  // namespace

// Returns the device's status, or 2 with sense loaded when no CCB was free or the transport
// failed. A return of -1 means the request itself was unusable and no sense was set.
int scsintEntry(XACT* x) {
    if (!(x->flags & XACT_SEND_CDB_TO_TARGET)) {
        csLogMsg(0, "scsintEntry: SEND_CDB not set");
        return -1;
    }
    TDEV* t = x->tdev;
    SctDev* d = t != nullptr ? sctDevOf(t) : nullptr;
    SNO* sno = x->sno;
    ITL* itl = x->itl != nullptr ? x->itl : sno->itl;
    if (d == nullptr) return -1;
    CCB* c = scsintCcbGet((int)d->devChanNo, d->tgtId, d->tgtLun);
    if (c == nullptr) {
        csLogMsg((UINT32)producerOf(d), "Could not allocate Ccb");
        vcmLoadSense(sno, 0x0B, 0, 0, 0x08, 0x99, 0, 0);
        return 2;
    }
    drainSem(c);
    bool alt = (x->flags & XACT_TGT_ALT_HOST_ID) && !(t->t_info & SCT_INFO_NO_ALT_ID);
    int r;
    for (int tries = 0;; tries++) {
        c->cdbLen = (UINT8)x->cdbLen;
        c->cdb = x->cdb;
        c->buffer = static_cast<UINT8*>(x->buffer);
        c->length = (UINT32)x->length;
        // Sense lands directly in the nexus, where the retry test and the CHECK CONDITION branch
        // below read it.
        c->senseBuf = itl->sense;
        c->senseLen = ITL_SENSE_CAPACITY;
        c->type = CCB_CMD;
        c->tagMsg = 0;
        c->flags = (x->flags & XACT_GET_DATA_FROM_TARGET)  ? CCB_F_DATA_IN
                   : (x->flags & XACT_SEND_DATA_TO_TARGET) ? CCB_F_DATA_OUT
                                                           : CCB_F_NO_DATA;
        if (x->flags & XACT_TGT_NO_DISC) c->flags |= CCB_F_NO_DISC;
        if (alt) c->flags |= CCB_F_ALT_ID;
        c->timeout = x->timeout;
        // FFh is not a SCSI status, so a field that was not filled in can be told from GOOD.
        c->status = 0xFF;
        // Lets scsintAbort find the running CCB as its victim.
        x->tdevReq = c;
        r = scsintCcb(c);
        // Under the alternate host ID a unit attention (sense key 6) is not passed on, and the
        // command is sent again. After ten repeats the eleventh answer stands.
        if (r == 2 && alt && (itl->sense[2] & 0x0F) == 6 && tries < kAltUaTries) continue;
        break;
    }
    if (r < 0) {
        if (scsintDebug > 1) printf("scsintEntry: sts is %02xh from scsintCcb, req %p\n", r, static_cast<void*>(c));
        csLogMsg((UINT32)producerOf(d), "sntEnt:LU Comm Error:k/c/q=%02x/%02x/%02x\n", 0x0B, 0x08, 128 - r);
        // A negative result becomes an ASCQ from 81h upwards: -1 gives 129 (81h), -3 gives 131
        // (83h).
        vcmLoadSense(sno, 0x0B, 0, 0, 0x08, 128 - r, 0, 0);
        r = 2;
    } else {
        if (x->flags & (XACT_GET_DATA_FROM_TARGET | XACT_SEND_DATA_TO_TARGET)) x->residual = (INT32)c->residual;
        if (r == 2) {
            if (scsintDebug > 0) csLogMsg(0, "scsintEntry: CHECK resid %d, req %d", (int)c->residual, x->length);
            // Byte 7 counts the sense bytes after the first eight, so 10 means 18. The result is
            // limited to the buffer and to what was fetched: with 14 bytes fetched, n is 14.
            int n = itl->sense[7] + 8;
            if (n > ITL_SENSE_CAPACITY) n = ITL_SENSE_CAPACITY;
            int fetched = ITL_SENSE_CAPACITY - (int)c->senseResidual;
            if (fetched >= 0 && n > fetched) n = fetched;
            itl->senseLen = (UINT32)n;
            itl->flags |= ITL_FLAG_SENSE_VALID;
            vcmPostUa(itl, itl->sense, n);
        } else if (r != 0 && r != 8) {
            // BUSY (8) is returned without a log line.
            csLogMsg(0, "scsintEntry: sts is %02xh req %p", r, static_cast<void*>(c));
        }
    }
    scsintCcbFree(c);
    return r;
}

// Each output pointer may be null, but the UID is filled in only when both of its halves are asked
// for.
int scsintGetInfo(TDEV* tdev, int* chan, int* id, int* lun, UINT32* uidHi, UINT32* uidLo) {
    if (tdev == nullptr) {
        errno = EINVAL;
        return -1;
    }
    SctDev* d = sctDevOf(tdev);
    if (d == nullptr) {
        errno = ENODEV;
        return -1;
    }
    // This is devChan, the number mapFindScsiDev is called with, not the devChanNo that selects a
    // CCB or a controller.
    if (chan != nullptr) *chan = (int)d->devChan;
    if (id != nullptr) *id = d->tgtId;
    if (lun != nullptr) *lun = d->tgtLun;
    if (uidHi != nullptr && uidLo != nullptr) mapGetDevUid(tdev, uidHi, uidLo);
    return 0;
}

void scsintAbortCallback(CCB* abortCcb, CCB*) { scsintCcbFree(abortCcb); }

// Queues the abort and returns without waiting. From then on the CCB belongs to the completion
// callback, which frees it.
int scsintAbort(XACT* x) {
    CCB* victim = static_cast<CCB*>(x->tdevReq);
    CCB* a = scsintCcbGetFast(x->tdev);
    if (a == nullptr) return -1;
    a->type = CCB_ABORT;
    // The abort request's words: the victim, the completion, no-message mark.
    CCB** victimWord = reinterpret_cast<CCB**>(&a->tagMsg);
    *victimWord = victim;
    // An abort has no data flags or CDB, so these fields are reused: flags carries the callback's
    // address as a 32-bit value and cdb the 0 or 1 mark.
    a->flags = (UINT32)(uintptr_t)reinterpret_cast<void*>(scsintAbortCallback);
    a->cdb = reinterpret_cast<UINT8*>((uintptr_t)((x->tdev->t_info & SCT_INFO_LOCAL_ABORT) ? 1 : 0));
    return scsiNExecRequest(a);
}

namespace {

// Lets through only ILLEGAL REQUEST (key 5). An INQUIRY for a vital product data page is left out,
// since devices commonly refuse pages they lack.
bool reported(SNO* sno, TDEV* tdev, const UINT8* sense) {
    if (tdev == nullptr || sense == nullptr || (sense[2] & 0x0F) != 5) return false;
    if (sno != nullptr && sno->cdb != nullptr && sno->cdb[0] == 0x12 && (sno->cdb[1] & 1)) return false;
    return sctDevOf(tdev) != nullptr;
}

}  // namespace

int scsintPostSense(SNO* sno, TDEV* tdev, UINT8* sense, int len) {
    if (!reported(sno, tdev, sense)) return 0;
    SctDev* d = sctDevOf(tdev);
    if (mapFindScsiDev((int)d->devChan, d->tgtId, d->tgtLun) == nullptr)
        csLogMsg((UINT32)producerOf(d), "No device at ID %d LUN %d", d->tgtId, d->tgtLun);
    return scsintSenseEvent(sno, tdev, sense, len);
}

int scsintSenseEvent(SNO* sno, TDEV* tdev, UINT8* sense, int len) {
    // Tested again here because this function can also be called directly, without
    // scsintPostSense.
    if (!reported(sno, tdev, sense)) return 0;
    SctDev* d = sctDevOf(tdev);
    CsEventMessage m;
    csEvInit(&m, (UINT32)producerOf(d), 4, 8);
    bfPutBe32(m.data, d->tgtId);
    bfPutBe32(m.data + 4, d->tgtLun);
    bfPutBe32(m.data + 8, (UINT32)(uintptr_t)tdev);
    // Records the full length although at most 32 bytes are copied: for 64 bytes of sense the
    // event says 64 and holds the first 32.
    bfPutBe32(m.data + 12, (UINT32)len);
    memcpy(m.data + 16, sense, (size_t)(len < 32 ? (len > 0 ? len : 0) : 32));
    csPostEvent(&m);
    const UINT8* cdb = sno != nullptr ? sno->cdb : nullptr;
    if (cdb != nullptr)
        csLogMsg((UINT32)producerOf(d), "CDB: %02x %02x %02x %02x %02x %02x", cdb[0], cdb[1], cdb[2], cdb[3], cdb[4],
                 cdb[5]);
    return 0;
}

// Returns 0 on success, otherwise the queueing error or the completion code of the target reset.
int scsintDeviceReset(TDEV* tdev, int chan, int id, int lun) {
    CCB* c = scsintCcbGet(chan, id, lun);
    if (c == nullptr) return -1;
    int result;
    bool done = false;
    // A LUN reset spares the other LUNs of the target, so it comes first unless the device is
    // marked as older than SCSI-3. An unknown device gets the try as well.
    if (tdev == nullptr || !(tdev->t_info & SCT_INFO_PRE_SCSI3)) {
        c->type = CCB_LUN_RESET;
        c->timeout = kResetTimeout;
        c->callback = scsintDone;
        // Must be cleared before the request is queued, as clearing it later could wipe out the
        // completion code.
        c->done = 0;
        int st = scsiNExecRequest(c);
        if (scsintDebug > 1) printf("LUN Reset STS %d\n", st);
        if (st == 0) {
            int w = scsintWait(c);
            if (scsintDebug > 1) printf("LUN Reset Wait %d\n", w);
            if (scsintDebug > 1) printf("LUN Reset Status %02xh\n", c->done);
            if (c->done == 0) {
                result = 0;
                done = true;
            }
        }
    }
    if (!done) {
        // The same CCB is used again, so type, callback and done are set afresh. This reset
        // reaches every LUN behind the target ID.
        c->type = CCB_TGT_RESET;
        c->timeout = kResetTimeout;
        c->callback = scsintDone;
        c->done = 0;
        int st = scsiNExecRequest(c);
        if (scsintDebug > 1) printf("DEVICE Reset STS %d\n", st);
        if (st != 0) {
            result = st;
        } else {
            int w = scsintWait(c);
            if (scsintDebug > 1) printf("DEVICE Reset Wait %d\n", w);
            if (scsintDebug > 1) printf("DEVICE Reset Status %02xh\n", c->done);
            result = c->done;
        }
    }
    scsintCcbFree(c);
    return result;
}

int scsitDevReset(TDEV* tdev, ITL* itl) {
    if (tdev == nullptr || tdev->Handle == nullptr) return -1;
    SctDev* d = sctDevOf(tdev);
    if (itl != nullptr) {
        int hostType = 0;
        // For this host type on a device with the local abort bit, the reset is sent at once,
        // without a RELEASE or a TEST UNIT READY before it.
        if (vcmGetInitiatorInfo(itl->idev, nullptr, nullptr, nullptr, nullptr, nullptr, &hostType) == 0 &&
            hostType == 2 && (tdev->t_info & SCT_INFO_LOCAL_ABORT)) {
            int r = scsintDeviceReset(tdev, (int)d->devChanNo, d->tgtId, d->tgtLun);
            if (forceReset <= 1) tdev->ResvITL = nullptr;
            return r;
        }
    }
    int r;
    if (tdev->ResvITL != nullptr) {
        // The record is dropped before the device is asked. A local reservation then needs no
        // command, while a forceReset of 1 or more sets 18h, which skips RELEASE and leads to the
        // reset below.
        tdev->ResvITL = nullptr;
        if (tdev->localRsv) r = 0;
        else if (forceReset >= 1) r = 0x18;
        else r = twice(tdev, cdbRelease, true);
    } else {
        r = twice(tdev, cdbTestUnitReady, true);
    }
    // GOOD from RELEASE or TEST UNIT READY means the device answers and is free, so it is spared
    // the reset.
    if (r == 0) return 0;
    scsintDeviceReset(tdev, (int)d->devChanNo, d->tgtId, d->tgtLun);
    // A reset leaves a unit attention behind, which the first TEST UNIT READY picks up. The second
    // gives the result that is returned.
    return twice(tdev, cdbTestUnitReady, false);
}

// A reservation kept by the router is cleared in the TDEV alone. Otherwise the device's reset
// entry has to do it, and -1 is returned if there is none.
int clearReservation(int devId) {
    TDEV* t = static_cast<TDEV*>(mapGetDeviceFromSsaLun(devId));
    if (t == nullptr) return -1;
    if (t->localRsv) {
        t->ResvITL = nullptr;
        t->reservingITL = nullptr;
        return 0;
    }
    return t->ops.devReset != nullptr ? t->ops.devReset(t, nullptr) : -1;
}

int scsintModePage22(UINT8* page, int pc, int, int len) {
    // The two header bytes are written whatever len says, so the caller must provide at least that
    // much.
    page[0] = 0x22;
    page[1] = 0;
    // For the changeable values (pc 1) only the header goes back, with a page length of 0.
    if (pc != 0 && pc != 2 && pc != 3) return 2;
    // The one-byte page length says at most 255 bytes after it.
    int room = (len < 2 + 255 ? len : 2 + 255) - 2;
    int at = 2;
    for (int chan = 1; chan <= SCT_MAX_CHAN && room >= 2; chan++) {
        UINT8* hdr = page + at;
        // A channel without a controller still gets its header, with a device count of 0.
        hdr[0] = (UINT8)chan;
        hdr[1] = 0;
        at += 2;
        room -= 2;
        SctChan* ch = scsintCtrls[chan];
        if (ch == nullptr) continue;
        for (NODE* n = lstFirst(&ch->tdevs); n != nullptr && room > 30; n = lstNext(n)) {
            // The cast relies on the list node being at the very start of SctDev.
            SctDev* d = reinterpret_cast<SctDev*>(n);
            UINT8* e = page + at;
            // Target ID in the high half, LUN in the low half: ID 5, LUN 2 gives 52h.
            e[0] = (UINT8)(d->tgtId << 4 | (d->tgtLun & 0x0F));
            e[1] = 0;
            // Vendor, product and revision come from the saved INQUIRY data. With the two bytes
            // before them they make up the 30 bytes counted per entry.
            memcpy(e + 2, d->tdev.inquiry + 8, 8);
            memcpy(e + 10, d->tdev.inquiry + 16, 16);
            memcpy(e + 26, d->tdev.inquiry + 32, 4);
            at += 30;
            room -= 30;
            hdr[1]++;
        }
    }
    // The cap on room keeps this within one byte. One channel header with one device gives at = 34
    // and a page length of 32.
    page[1] = (UINT8)(at - 2);
    return page[1] + 2;
}
