// Internal commands: the internal IDEV and ITLs, submitting an internal SNO
// and waiting for it, one-call commands and the serial-number reads.
#include "scsi/scCmd.h"

#include <ctype.h>
#include <errno.h>
#include <stdio.h>
#include <string.h>

#include "core/amem.h"
#include "pf/intr.h"
#include "pf/log.h"
#include "pf/sem.h"
#include "routing/maplib.h"
#include "routing/vcmExt.h"

// Runs the router's own SCSI commands through the same vcmCmd path as host commands, with an
// internal IDEV standing in for the host side. A caller gets the device's ITL from scItlGet, fills
// an SNO with scSnoPrepare, submits it and waits on its semaphore; scEntry moves the data and
// stores the status, and scDone wakes the waiter. sendScsiCdb wraps that whole sequence, and the
// INQUIRY and serial-number routines are built on it. Each SNO must be released with scSnoRelease
// once its command has ended.
IDEV* scItlIdev;

namespace {

constexpr int kSnBufSize = 256;
// More is cleared than is asked for, so what a short reply leaves unwritten reads as zeros.
constexpr int kSnClear = 80;
constexpr int kSnAlloc = 60;
constexpr int k83BufSize = 2048;

// The IDEV words are 32 bits wide, so the semaphore and buffer pointers kept in them must fit in
// 32 bits.
SEM_ID semOf(SNO* s) { return reinterpret_cast<SEM_ID>((uintptr_t)s->idev_data[0]); }
INT32& resultOf(SNO* s) { return reinterpret_cast<INT32&>(s->idev_data[1]); }
UINT8* callerBuf(SNO* s) { return reinterpret_cast<UINT8*>((uintptr_t)s->idev_data[2]); }

// The internal IDEV's empty operations (what nullfunc does).
int nullAbort(XACT*) { return nullfunc(); }
int nullOpt(IDEV*, void*) { return nullfunc(); }
int nullRsv(SNO*) { return nullfunc(); }

// The internal IDEV, made once; a second maker's copy is dropped.
IDEV* internalIdev() {
    if (scItlIdev != nullptr) return scItlIdev;
    IDEV* d = static_cast<IDEV*>(amemcalloc(1, sizeof(IDEV), AMEM_SYSTEM));
    if (d == nullptr) return nullptr;
    d->handle = nullptr;
    d->ops.entry = scEntry;
    d->ops.done = scDone;
    d->ops.getInfo = scIdevInfoGet;
    d->ops.abort = nullAbort;
    d->ops.scsiOpt = nullOpt;
    d->ops.clearRsv = nullRsv;
    // The allocation is done before interrupts are locked; the second test under the lock settles
    // which of two makers stored its copy first.
    int key = intLock();
    bool mine = scItlIdev == nullptr;
    if (mine) scItlIdev = d;
    intUnlock(key);
    if (!mine) amemfree(d);
    return scItlIdev;
}

// Page-80h image from the stored text: {type, 80h, 0, n, text}.
int image80(UINT8* out, int max, UINT8 type, const UINT8* text, int n) {
    // max bounds the bytes stored, not the length byte: 8 characters give 12 bytes, and with max
    // 10 only 6 characters follow the header while byte 3 still says 8.
    UINT8 img[4] = {type, 0x80, 0, (UINT8)n};
    int total = n + 4;
    if (total > max) total = max;
    for (int k = 0; k < total; k++) out[k] = k < 4 ? img[k] : text[k - 4];
    return total;
}

// SN_NOT_FOUND lets scsiRequestSn go on to the standard INQUIRY, while SN_FAILED, a listed page
// that could not be read, ends it. scsiGetSn falls back in both cases.
enum SnRead { SN_FOUND, SN_FAILED, SN_NOT_FOUND };

// Page 80h or an ASCII T10 vendor-id first descriptor of page 83h, as
// directed by page 00h. out gets the image; *n its length.
SnRead vpdSerial(TDEV* t, UINT8* buf, UINT8* out, int max, int* n) {
    memset(buf, 0, kSnClear);
    if (sendInq(t, buf, kSnAlloc, 1, 0x00) != 0) return SN_NOT_FOUND;
    int count = buf[3];
    // The list starts at byte 4 of a 60-byte reply, so at most 56 page codes were really read.
    if (count > kSnAlloc - 4) count = kSnAlloc - 4;
    for (int k = 0; k < count; k++) {
        UINT8 page = buf[4 + k];
        if (page != 0x80 && page != 0x83) continue;
        // This overwrites the page list. The loop can afford it because each path from here
        // returns; the first of 80h and 83h in the device's list decides.
        memset(buf, 0, kSnClear);
        if (sendInq(t, buf, kSnAlloc, 1, page) != 0) return SN_FAILED;
        if (page == 0x80) {
            // The length comes from the text up to its first zero byte, not from the length the
            // page gives.
            size_t len = strnlen(reinterpret_cast<const char*>(buf + 4), kSnAlloc - 4);
            buf[3] = (UINT8)len;
            *n = image80(out, max, buf[0], buf + 4, (int)len);
            return SN_FOUND;
        }
        // Page 83h: ASCII, T10 vendor identification, logical unit.
        if (buf[4] != 0x02 || buf[5] != 0x01) return SN_NOT_FOUND;
        int idLen = buf[7];
        if (idLen > kSnAlloc - 8) idLen = kSnAlloc - 8;  // within what was read
        if (idLen <= 24) return SN_NOT_FOUND;
        // The identifier starts at byte 8 and its first 24 bytes are skipped, so the text begins
        // at byte 32. An idLen of 34 gives 10 characters; with max 12 the image of 14 bytes would
        // not fit and the text is cut to 8.
        int textLen = idLen - 24;
        if (idLen - 20 > max) textLen = max - 4;
        if (textLen < 0) textLen = 0;
        *n = image80(out, max, buf[0], buf + 32, textLen);
        return SN_FOUND;
    }
    return SN_NOT_FOUND;
}

// Alphanumeric bytes of a standard INQUIRY from byte 36: their count, or -1
// when the INQUIRY failed.
int inquirySerial(TDEV* t, UINT8* buf, UINT8* out, int max) {
    memset(buf, 0, kSnClear);
    if (sendInq(t, buf, kSnAlloc, 0, 0) != 0) return -1;
    // Byte 4 counts what follows it, so the whole reply is 5 longer: 31 means 36 bytes and leaves
    // nothing to scan. The header is stored even when nothing is found, so out needs at least 4
    // bytes.
    int end = buf[4] + 5;
    if (end > kSnAlloc) end = kSnAlloc;
    int n = 0;
    for (int k = 36; k < end && n + 4 < max; k++)
        if (isalnum(buf[k])) out[4 + n++] = buf[k];
    out[0] = buf[0];
    out[1] = 0x80;
    out[2] = 0;
    out[3] = (UINT8)n;
    return n;
}

}  // namespace

int scCdbLen(int opcode) {
    // The top three bits of the operation code are its group: 0x12 is group 0 with 6 bytes, 0x28
    // group 1 with 10, 0x88 group 4 with 16, 0xA8 group 5 with 12.
    switch (opcode >> 5) {
        case 0: return 6;
        case 4: return 16;
        case 5: return 12;
        default: return 10;  // groups 1 and 2, and the reserved and vendor groups
    }
}

int scEntry(XACT* x) {
    SNO* s = x->sno;
    if (x->flags & (XACT_SEND_STATUS_TO_HOST | XACT_SEND_STATUS_IMMED)) resultOf(s) = x->status;
    if (x->flags & (XACT_GET_DATA_FROM_HOST | XACT_SEND_DATA_TO_HOST)) {
        // The caller's buffer: its length bounds a transfer's first piece.
        // A read in pieces has moved that word to the end of what came, so
        // later pieces are bounded by the whole length, which scSnoPrepare
        // keeps as the host length.
        UINT32 size = x->offset > 0 && s->hostLen > 0 ? (UINT32)s->hostLen : s->idev_data[3];
        // For a 100-byte read whose first piece brought 64, the second starts at offset 64 and has
        // room for 36. An offset at or past the end gives 0, and nothing is copied.
        UINT32 room = size > x->offset ? size - x->offset : 0;
        int n = x->length < (INT32)room ? x->length : (INT32)room;
        if (n <= 0 || callerBuf(s) == nullptr) return 0;
        if (x->flags & XACT_SEND_DATA_TO_HOST) {
            memcpy(callerBuf(s) + x->offset, x->buffer, (size_t)n);
            s->idev_data[3] = x->offset + (UINT32)n;  // the end of what was delivered
        } else {
            memcpy(x->buffer, callerBuf(s) + x->offset, (size_t)n);
        }
    }
    return 0;
}

int scDone(SNO* sno) {
    // Must be the last use of the SNO here: the woken task may release it at once.
    semGive(semOf(sno));
    return 0;
}

int scIdevInfoGet(IDEV*, int* type, int* chan, int* id, UINT32* nameHi, UINT32* nameLo, int* hostType) {
    if (type != nullptr) *type = IDEV_TYPE_INTERNAL;
    if (chan != nullptr) *chan = 0;
    if (id != nullptr) *id = 0;
    if (nameHi != nullptr) *nameHi = fc_wwn_hi;
    if (nameLo != nullptr) *nameLo = fc_wwn_lo;
    if (hostType != nullptr) *hostType = 0;
    return 0;
}

int scWait(SNO* sno, int ticks) { return semTake(semOf(sno), ticks); }

ITL* scItlGet(TDEV* tdev) {
    if (tdev == nullptr) {
        logMsg("Null tdev in scItlGet\n");
        errno = EINVAL;
        return nullptr;
    }
    if (tdev->internalITL != nullptr) return tdev->internalITL;
    IDEV* idev = internalIdev();
    if (idev == nullptr) return nullptr;
    ITL* itl = static_cast<ITL*>(amemcalloc(1, sizeof(ITL), AMEM_IO));
    if (itl == nullptr) return nullptr;
    vcmInitITL(itl, tdev, idev);
    // The new nexus starts without kept sense, a pending unit attention or ACA, whatever
    // vcmInitITL set.
    itl->flags &= ~(ITL_FLAG_SENSE_VALID | ITL_FLAG_UA_PENDING | ITL_FLAG_ACA);
    // Two first commands of one device at once: the first nexus stored wins.
    int key = intLock();
    bool mine = tdev->internalITL == nullptr;
    if (mine) tdev->internalITL = itl;
    intUnlock(key);
    if (!mine) amemfree(itl);
    return tdev->internalITL;
}

ITL* t_itlGet(int routerLun) { return scItlGet(static_cast<TDEV*>(mapGetDeviceFromSsaLun(routerLun))); }

int scSnoPrepare(SNO* sno, ITL* itl, UINT8* cdb, UINT8* buf, int len) {
    SEM_ID sem = semBCreate(SEM_Q_FIFO, SEM_EMPTY);
    // On this failure word 0 has not been set, so the caller must return the SNO with vcmFreeSno;
    // scSnoRelease would delete whatever that word holds. After success cdbLen is still the
    // caller's to fill.
    if (sem == nullptr) return -1;
    sno->itl = itl;
    sno->flags = 0;
    sno->reqType = SCSIREQ_CMD;
    sno->tag = 0;
    sno->taskAttr = SNO_TASK_SIMPLE;
    sno->cdb = cdb;
    sno->buffer = nullptr;
    sno->idev_data[0] = (UINT32)(uintptr_t)sem;
    sno->idev_data[1] = (UINT32)SC_NO_STATUS;
    sno->idev_data[2] = (UINT32)(uintptr_t)buf;
    sno->idev_data[3] = (UINT32)len;
    sno->hostLen = len;  // what the parses expect of a host side
    return 0;
}

void scSnoRelease(SNO* sno) {
    // The semaphore's id is kept in the SNO, so it has to be deleted before the SNO goes back.
    semDelete(semOf(sno));
    vcmFreeSno(sno);
}

int scSnoCmd(SNO* sno) { return scSnoCmdTimeout(sno, WAIT_FOREVER); }

int scSnoCmdTimeout(SNO* sno, int ticks) {
    // Reset before the submit, because the status may be stored before vcmCmd returns.
    resultOf(sno) = SC_NO_STATUS;
    int r = vcmCmd(sno);
    if (r == -1) {
        logMsg("scSnoCmd: vcmCmd Error %s\n", (int)(uintptr_t)strerror(errno));
        return -1;
    }
    if (r != 0) return r;
    // Running out of time does not abort the command. The SNO, its CDB and the buffer must stay in
    // place until it ends, since scEntry and scDone still use them.
    if (scWait(sno, ticks) != OK) {
        logMsg("scSnoCmd: scWait Error %s\n", (int)(uintptr_t)strerror(errno));
        return -1;
    }
    return resultOf(sno);
}

int scSnoCmdNoWait(SNO* sno) {
    resultOf(sno) = SC_PENDING;
    int r = vcmCmd(sno);
    if (r == -1) logMsg("scSnoCmdNoWait: ERROR %s\n", (int)(uintptr_t)strerror(errno));
    return r;
}

int scSnoCmdComplete(SNO* sno) {
    if (scWait(sno, 3600) != OK) {
        logMsg("scSnoCmdComplete: ERROR %s\n", (int)(uintptr_t)strerror(errno));
        return -1;
    }
    return resultOf(sno);
}

// Taking the semaphore uses up the completion, so a finished command can be collected once; -1
// means that it has not ended yet.
int scSnoCmdCompleteNoWait(SNO* sno) { return scWait(sno, NO_WAIT) != OK ? -1 : resultOf(sno); }

int sendScsiCdb(TDEV* tdev, UINT8* cdb, UINT8* buf, int len, int* resid) {
    ITL* itl = scItlGet(tdev);
    if (itl == nullptr) return -1;
    SNO* sno = vcmAllocSno();
    if (sno == nullptr) return -1;
    // The CDB where the device driver reads it.
    UINT8* cmd = static_cast<UINT8*>(amemalloc(16, AMEM_IO));
    if (cmd == nullptr || scSnoPrepare(sno, itl, cmd, buf, len) != 0) {
        if (cmd != nullptr) amemfree(cmd);
        vcmFreeSno(sno);
        return -1;
    }
    // Just the bytes of the opcode's group are copied, so the caller's cdb may be shorter than 16.
    memcpy(cmd, cdb, (size_t)scCdbLen(cdb[0]));
    sno->cdbLen = (UINT8)scCdbLen(cdb[0]);
    // REQUEST SENSE (0x03) leaves the sense-valid flag standing; other commands drop sense kept
    // from before. The flags are changed under intLock because the update is a read, a change and
    // a write.
    UINT32 clear = ITL_FLAG_ACA | (cdb[0] != 0x03 ? ITL_FLAG_SENSE_VALID : 0);
    int key = intLock();
    itl->flags &= ~clear;
    intUnlock(key);
    int status = scSnoCmdTimeout(sno, WAIT_FOREVER);
    switch (status) {
        case SC_NO_STATUS: printf("No SCSI Status Returned\n"); break;
        case -1: printf("scSnoCmd: %s\n", strerror(errno)); break;
        case 0:
            // Word 3 holds the end of what a read delivered: 36 of 60 bytes leave 24. A write
            // leaves it at len, so the rest is 0.
            if (resid != nullptr) *resid = len - (int)sno->idev_data[3] > 0 ? len - (int)sno->idev_data[3] : 0;
            break;
        // Check condition, busy and task set full go back without a message, with the whole length
        // counted as not moved.
        case 0x02:
        case 0x08:
        case 0x28:
            if (resid != nullptr) *resid = len;
            break;
        default: printf("SendScsiCDB: Status=%02xh OpCode %02xh\n", status, cdb[0]); break;
    }
    scSnoRelease(sno);
    amemfree(cmd);
    return status;
}

// Weak, so that a test of the device map can answer in its place.
__attribute__((weak)) int sendInq(TDEV* tdev, UINT8* buf, int len, int evpd, int page) {
    if (len == 0) len = 36;
    // The length has one byte in this CDB, so len must stay below 256.
    UINT8 cdb[16] = {0x12, (UINT8)evpd, (UINT8)page, 0, (UINT8)len, 0};
    return sendScsiCdb(tdev, cdb, buf, len, nullptr);
}

int scsiGetSn(TDEV* tdev, UINT8* out, int max) {
    if (tdev == nullptr || out == nullptr || max <= 0) return 0;
    // Byte 3 of the kept image is its text length, and 0 means that none is kept. After it come
    // the driver's own routine, the VPD pages, the standard INQUIRY and at last a fixed text.
    if (tdev->serial[3] != 0) {
        int n = tdev->serial[3] + 4;
        if (n > max) n = max;
        if (n > TDEV_SERIAL_SIZE) n = TDEV_SERIAL_SIZE;
        memcpy(out, tdev->serial, (size_t)n);
        return n;
    }
    if (tdev->ops.getSn != nullptr) {
        int r = tdev->ops.getSn(tdev, reinterpret_cast<char*>(out), max);
        if (r > 0) return r;
    }
    UINT8* buf = static_cast<UINT8*>(amemcalloc(1, kSnBufSize, AMEM_IO));
    if (buf == nullptr) return 0;
    int n = 0;
    int r = 0;
    if (vpdSerial(tdev, buf, out, max, &n) == SN_FOUND) {
        r = n;
    } else {
        int k = max >= 5 ? inquirySerial(tdev, buf, out, max) : -1;
        // Four characters or fewer are not taken as a serial number; the fixed text is given
        // instead.
        if (k > 4) {
            r = k + 4;
        } else {
            static const UINT8 unknown[12] = {0, 0x80, 0, 8, 'u', 'n', 'k', 'n', 'o', 'w', 'n', '!'};
            r = max < 12 ? max : 12;
            memcpy(out, unknown, (size_t)r);
            out[0] = (UINT8)tdev->DeviceType;
        }
    }
    amemfree(buf);
    return r;
}

int scsiRequestSn(TDEV* tdev, UINT8* out, int max) {
    if (tdev == nullptr || out == nullptr || max <= 0) return -1;
    // Unlike scsiGetSn, this does not look at the image kept in the TDEV and offers no substitute
    // text.
    if (tdev->ops.getSn != nullptr && tdev->ops.getSn(tdev, reinterpret_cast<char*>(out), max) > 0) return 0;
    UINT8* buf = static_cast<UINT8*>(amemcalloc(1, kSnBufSize, AMEM_IO));
    if (buf == nullptr) return -1;
    int n = 0, r;
    switch (vpdSerial(tdev, buf, out, max, &n)) {
        case SN_FOUND: r = 0; break;
        case SN_FAILED: r = -1; break;
        default: r = max >= 5 && inquirySerial(tdev, buf, out, max) >= 5 ? 0 : -1; break;
    }
    amemfree(buf);
    return r;
}

int scsiGet83(TDEV* tdev, UINT8* out, int max) {
    UINT8* buf = static_cast<UINT8*>(amemcalloc(1, k83BufSize, AMEM_IO));
    if (buf == nullptr) return 0;
    int n = 0;
    if (sendInq(tdev, buf, 254, 1, 0x83) == 0) {
        n = ((buf[2] << 8) | buf[3]) + 4;
        if (n > 254) n = 254;  // what was asked for
        if (out != nullptr && max != 0) {
            // The return value is the page's length up to 254 and may exceed max; the bytes stored
            // are the smaller of the two.
            memcpy(out, buf, (size_t)(n < max ? n : max));
        } else {
            for (int k = 0; k < n; k++) printf("%02x%s", buf[k], (k % 16) == 15 || k == n - 1 ? "\n" : " ");
        }
    }
    amemfree(buf);
    return n;
}

int testReqSense(ITL* itl, UINT8* buf, int len) {
    SNO* sno = vcmAllocSno();
    if (sno == nullptr) {
        printf("vcmAllocSno: %s\n", strerror(errno));
        return -1;
    }
    UINT8* cmd = static_cast<UINT8*>(amemcalloc(1, 16, AMEM_IO));
    if (cmd == nullptr || scSnoPrepare(sno, itl, cmd, buf, len) != 0) {
        if (cmd != nullptr) amemfree(cmd);
        vcmFreeSno(sno);
        return -1;
    }
    // The CDB can be filled after scSnoPrepare, as the SNO holds just its address and nothing is
    // submitted before scSnoCmd.
    cmd[0] = 0x03;
    cmd[4] = (UINT8)len;
    sno->cdbLen = 6;
    int status = scSnoCmd(sno);
    scSnoRelease(sno);
    amemfree(cmd);
    return status;
}
