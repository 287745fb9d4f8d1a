// The router's PERSISTENT RESERVE IN answer for disks that leave it to the
// router, and the disk fast path's interrupt-level decisions: which other
// commands go to the disk at once, RESERVE(6), the status step of a failed
// command and the end of an aborted one.
#include <string.h>

#include "core/amem.h"
#include "core/byteOrder.h"
#include "core/lbuf.h"
#include "pf/intr.h"
#include "scsi/scsint.h"
#include "scsi/scsintDisk.h"
#include "scsi/scsintEntry.h"
#include "scsi/scsintFast.h"

static_assert(sizeof(DiskPr) <= sizeof(((TDEV*)nullptr)->persistentRsv), "the record fits the TDEV's area");

namespace {

constexpr int kAnswerArea = 4096;
constexpr int kAnswerMax = 4000;
constexpr UINT8 kControlBad = 0x3B;  // LINK, FLAG and the vendor bits

// Opcode classes of the fast decisions: CDB length, data to the host.
struct FastOp {
    int cdbLen;
    bool toHost;
};

bool fastOp(UINT8 op, FastOp* f) {
    switch (op) {
        case 0x00: case 0x01: case 0x0B: case 0x1E: *f = {6, false}; return true;
        case 0x12: *f = {6, true}; return true;
        case 0x25: *f = {10, true}; return true;
        case 0x2B: case 0x33: case 0x34: case 0x35: case 0x36: *f = {10, false}; return true;
        default: return false;
    }
}

void takeForDevice(SNO* sno, int cdbLen, bool toHost, int len) {
    sno->cdbLen = (UINT8)cdbLen;
    sno->control = sno->cdb[cdbLen - 1];
    sno->direction = toHost ? 1 : 0;
    sno->fastKind = 0;
    sno->xferLen = len;
}

}  // namespace

extern "C" {

DiskPr* scsintDiskPr(TDEV* t) {
    DiskPr* pr = reinterpret_cast<DiskPr*>(t->persistentRsv);
    if (!pr->listsReady) {
        lstInit(&pr->keys);
        lstInit(&pr->reservations);
        pr->listsReady = 1;
    }
    return pr;
}

int presIn(SNO* sno) {
    TDEV* t = sno->itl->tdev;
    const UINT8* c = sno->cdb;
    int alloc = bfGetBe16(c + 7);
    int action = c[1] & 0x1F;
    if (action != 0 && action != 1) {
        // Sense-key specific: the service action field, CDB byte 1 bit 4.
        return vcmIllReq(sno, 0x24, 0x00, 1, 1, 4), 2;
    }
    UINT8* a = static_cast<UINT8*>(amemcalloc(1, kAnswerArea, AMEM_IO));
    if (a == nullptr) return vcmHwError(sno, 0x80, 0x20, 0), 2;
    DiskPr* pr = scsintDiskPr(t);
    bfPutBe32(a, pr->generation);
    int n = 8;
    if (action == 0) {
        for (NODE* p = lstFirst(&pr->keys); p != nullptr && n + 8 <= kAnswerMax; p = lstNext(p)) {
            memcpy(a + n, reinterpret_cast<DiskPrKey*>(p)->key, 8);
            n += 8;
        }
    } else {
        for (NODE* p = lstFirst(&pr->reservations); p != nullptr && n + 16 <= kAnswerMax; p = lstNext(p)) {
            DiskPrReservation* r = reinterpret_cast<DiskPrReservation*>(p);
            memcpy(a + n, r->key, 8);
            bfPutBe32(a + n + 8, r->scopeAddress);
            n += 16;  // reserved byte, scope and type 0, two reserved bytes
        }
    }
    bfPutBe32(a + 4, (UINT32)(n - 8));
    int len = alloc < n ? alloc : n;
    sno->xferLen = alloc;
    sno->done = len;
    int r = vcmCmdEntry(sno, nullptr, 0, XACT_SEND_DATA_TO_HOST | XACT_SEND_STATUS_TO_HOST, a, len, 0, 30);
    amemfree(a);
    return r;
}

int scsintdiskFastParseOther(SNO* sno) {
    UINT8* c = sno->cdb;
    UINT8 op = c[0];
    if (op == 0x16) {
        if (sno->itl->tdev->localRsv) return -1;
        return sctDiskFastReserve(sno);
    }
    FastOp f;
    if (op > 0x36 || !fastOp(op, &f)) return -1;
    if (c[f.cdbLen - 1] & kControlBad) return -1;
    int len = op == 0x12 ? c[4] : op == 0x25 ? 8 : 0;
    takeForDevice(sno, f.cdbLen, f.toHost, len);
    return 0;
}

int sctDiskFastReserve(SNO* sno) {
    const UINT8* c = sno->cdb;
    if (c[1] != 0) return -1;
    if (c[5] & kControlBad) return -1;
    ITL* holder = sno->itl->tdev->ResvITL;
    if (holder != nullptr && holder != sno->itl) return 0x18;
    takeForDevice(sno, 6, false, 0);
    return 0;
}

int scsiFastDoneError(CCB* ccb, SNO* sno, XACT* x) {
    ITL* itl = sno->itl;
    TDEV* t = itl->tdev;
    if (sno->flags & SNO_FLAG_ABORT) {
        scsintDiskFastAccessAbort(ccb, sno);
        return 1;
    }
    UINT8 status = ccb->status;
    x->senseBuf = nullptr;
    // A write whose data never came from the host ends before the disk with
    // the host side's status; CHECK CONDITION then has no sense of the disk.
    bool noDiskStatus = (ccb->done & CCB_C_RETRY) && status == 0x02;
    if (status == 0xFF || noDiskStatus || (ccb->done & (CCB_C_TIMEOUT | CCB_C_ABORTED | CCB_C_SENSE_FAILED))) {
        // The disk left no status: ABORTED COMMAND, 08h and the cause.
        int ascq = (ccb->done & CCB_C_TIMEOUT) ? 0x84 : (ccb->done & CCB_C_SENSE_FAILED) ? 0x85
                   : (ccb->done & CCB_C_ABORTED) ? 0x86 : 0x88;
        UINT8* s = itl->sense;
        memset(s, 0, 18);
        s[0] = 0x70;
        s[2] = 0x0B;
        s[7] = 10;
        s[12] = 0x08;
        s[13] = (UINT8)ascq;
        itl->senseLen = 18;
        itl->flags |= ITL_FLAG_SENSE_VALID;
        x->senseBuf = s;
        status = 0x02;
    } else if (status == 0x02) {
        UINT8* sense = ccb->senseBuf;
        int n = sense[7] + 8;
        if (n > ITL_SENSE_CAPACITY) n = ITL_SENSE_CAPACITY;
        if (n > SCT_SENSE_SIZE) n = SCT_SENSE_SIZE;
        // The host sides deliver the nexus's sense.
        memcpy(itl->sense, sense, (size_t)n);
        itl->senseLen = (UINT32)n;
        itl->flags |= ITL_FLAG_SENSE_VALID;
        // The device's sense report takes the device map's lock: only from a
        // task; at interrupt level its event goes alone, through the event
        // service's task. The unit attention goes to the other nexuses at
        // any level.
        if (!intContext()) vcmPostSense(sno, t, sense, n);
        else if (t->ops.postSense == scsintPostSense) scsintSenseEvent(sno, t, sense, n);
        vcmPostUa(itl, sense, n);
        x->senseBuf = sense;
        if ((sense[2] & 0x0F) == 6 && sense[12] == 0x29 && sense[13] <= 0x04) {
            t->ResvITL = nullptr;
            t->reservingITL = nullptr;
        }
    } else if (status == 0x30 && !(sno->control & 0x04)) {
        status = 0x08;
    }
    x->status = status;
    x->flags = XACT_SEND_STATUS_TO_HOST;
    x->completion = reinterpret_cast<VOIDFUNCPTR>(scsintDiskFastAccessDone2);
    x->length = 0;
    x->residual = (INT32)ccb->length;
    x->timeout = 4;
    sno->done = 0;
    return 0;
}

int scsintDiskFastAccessAbort(CCB* ccb, SNO* sno) {
    if (ccb != nullptr) sctFreeCcb(ccb);
    sno->flags &= ~(SNO_FLAG_ACTION_IDEV | SNO_FLAG_ACTION_TDEV);
    XACT* x = &sno->xact;
    if (x->buffer != nullptr) {
        sctFastBufFree(sno, x->buffer);
        x->buffer = nullptr;
    }
    if (sno->flags & SNO_FLAG_ACTIVE) {
        sno->flags &= ~SNO_FLAG_ACTIVE;
        lstDelete(&sno->itl->activeList, &sno->link);
    }
    // The command ends at the host side it came from.
    IDEV* idev = sno->itl->idev;
    return idev != nullptr && idev->ops.done != nullptr ? idev->ops.done(sno) : 0;
}

}  // extern "C"
