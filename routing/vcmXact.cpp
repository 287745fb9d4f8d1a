// The transaction engine of the routing core: a command's transfer steps run
// one at a time through the IDEV and TDEV entry operations in the calling
// task; the status and fixed-format sense functions of the device handlers.
#include <errno.h>
#include <string.h>

#include "core/amem.h"
#include "core/byteOrder.h"
#include "core/fastLst.h"
#include "pf/log.h"
#include "routing/vcm.h"

namespace {

constexpr UINT8 kCheckCondition = 0x02;

// Null counts as below the limit. cmdEntry therefore refuses a null CDB for a device step, except
// in offset mode, where null is let through explicitly.
bool belowIoSpace(const void* p) { return reinterpret_cast<uintptr_t>(p) < VCM_IO_SPACE_START; }

// A step may not start on an aborted command or a cancelled nexus.
bool refused(const SNO* sno) {
    return (sno->flags & SNO_FLAG_ABORT) || (sno->itl->flags & ITL_FLAG_CANCELLED);
}

// The part of a transfer both steps fill alike: its buffer (none when the
// step moves no data), offset, time-out and nexus.
void xactSet(XACT* x, ITL* itl, bool data, void* buf, int len, UINT32 offset, int timeout) {
    x->buffer = data ? buf : nullptr;
    x->length = data ? len : 0;
    // The residual starts at the full length, as if nothing had moved, and the entry operation is
    // expected to lower it. For the device step cmdEntry takes the difference as the amount moved.
    x->residual = data ? len : 0;
    x->offset = offset;
    x->timeout = (UINT32)timeout;
    x->itl = itl;
}

// Runs the prepared XACT through the host side's entry operation. The result -1000 means the step
// was refused before it started, which cmdEntry reports as ECANCELED, while -1 and other failures
// become EIO.
int hostStep(SNO* sno, XACT* x) {
    x->idev = sno->itl->idev;
    // The flag goes up before the abort test. An abort marked earlier is caught by the test, and
    // one that comes later finds the step marked as under way. Testing first would leave a gap
    // between the two.
    sno->flags |= SNO_FLAG_ACTION_IDEV;
    if (refused(sno)) {
        sno->flags &= ~SNO_FLAG_ACTION_IDEV;
        errno = ECANCELED;
        return -1000;
    }
    IDEV* idev = x->idev;
    int r = idev != nullptr && idev->ops.entry != nullptr ? idev->ops.entry(x) : -1;
    sno->flags &= ~SNO_FLAG_ACTION_IDEV;
    return r;
}

// Residual the host is told: what the command should have moved beyond what it did.
INT32 hostResidual(const SNO* sno) { return sno->xferLen - sno->done > 0 ? sno->xferLen - sno->done : 0; }

// Tells the two public entry points apart. Offset mode keeps the caller's offset, accepts a null
// CDB, keeps the host data steps of internal commands, still runs the device after a host step
// ended in CHECK CONDITION, and leaves the reservation alone when the device reports a reset.
struct EntryMode {
    const char* name;
    bool offset;  // vcmCmdEntryOffset
};

// Runs the steps selected by xflags in a fixed order: data from the host or immediate status, the
// device, data to the host, then status alone. The result is the SCSI status, or -1 when a step
// failed or was cancelled. It is 255 when only the final status step failed.
int cmdEntry(const EntryMode& m, SNO* sno, UINT8* cdb, int cdbLen, UINT32 xflags, void* buf, int len,
             UINT32 offset, int status, int timeout) {
    XACT* x = &sno->xact;
    ITL* itl = sno->itl;
    x->sno = sno;
    sno->flags &= ~(SNO_FLAG_ACTION_IDEV | SNO_FLAG_ACTION_TDEV);
    if (!m.offset) offset = 0;

    // The CDB must lie where the controllers reach it; checked before any
    // buffer is taken so that every later return frees what was taken.
    if (xflags & XACT_SEND_CDB_TO_TARGET) {
        bool bad = m.offset ? (cdb != nullptr && belowIoSpace(cdb)) : belowIoSpace(cdb);
        if (bad) {
            logMsg("%s: cdb-%08x is not in iospace\n", (int)m.name, (int)(uintptr_t)cdb);
            return -1;
        }
    }

    void* own = nullptr;
    if (xflags & XACT_DATA_MASK) {
        // An internal command has no host to exchange data with, so plain mode drops those two
        // steps. The device's data flags stay, which is why a buffer may still be needed.
        if (!m.offset && (sno->flags & SNO_FLAG_INTERNAL))
            xflags &= ~(XACT_GET_DATA_FROM_HOST | XACT_SEND_DATA_TO_HOST);
        // A buffer taken here lives only for this call and is freed at the common exit. own stays
        // null when the caller brought a buffer, so the caller's memory is not freed.
        if (buf == nullptr && len > 0) {
            own = amemalloc(len, AMEM_IO);
            if (own == nullptr) {
                errno = ENOMEM;
                return -1;
            }
            buf = own;
        }
    }
    // Data for the host rules out early status. The status then goes out with or after the data,
    // provided XACT_SEND_STATUS_TO_HOST is set as well.
    if ((xflags & XACT_SEND_DATA_TO_HOST) && (xflags & XACT_SEND_STATUS_IMMED)) xflags &= ~XACT_SEND_STATUS_IMMED;
    // Without a device step the whole buffer goes to the host; a device step lowers n to what the
    // device actually delivered.
    int n = len;
    int result;
    bool skipDevice = false;

    // Data from the host, or immediate status.
    if (xflags & (XACT_GET_DATA_FROM_HOST | XACT_SEND_STATUS_IMMED)) {
        xactSet(x, itl, (xflags & XACT_GET_DATA_FROM_HOST) != 0, buf, len, offset, timeout);
        if (xflags & XACT_SEND_STATUS_IMMED) {
            // More data moved than the host expected gives a negative residual: 100 expected and
            // 120 done is reported as -20.
            if (sno->xferLen < sno->done) x->residual = sno->xferLen - sno->done;
            x->flags = xflags & 0x0Fu;
            x->status = (UINT8)status;
        } else {
            x->flags = xflags & 0x03u;
            x->status = 0;
        }
        int r = hostStep(sno, x);
        if (r == -1000) goto cancelled;
        // CHECK CONDITION from the host step is not a failure of the engine. It becomes the
        // command's status, so that a later step can still deliver it. In offset mode the device
        // runs anyway and its status replaces this one.
        if (r == 2) {
            status = kCheckCondition;
            skipDevice = !m.offset;
        } else if (r != 0) {
            goto failed;
        }
    }

    // The device.
    if ((xflags & XACT_SEND_CDB_TO_TARGET) && !skipDevice) {
        TDEV* tdev = itl->tdev;
        x->cdb = cdb;
        x->cdbLen = (UINT32)cdbLen;
        xactSet(x, itl, (xflags & (XACT_GET_DATA_FROM_TARGET | XACT_SEND_DATA_TO_TARGET)) != 0, buf, len, offset,
                timeout);
        x->flags = xflags;
        if (sno->flags & SNO_FLAG_ALT_HOST_ID) x->flags |= XACT_TGT_ALT_HOST_ID;
        x->tdev = tdev;
        sno->flags |= SNO_FLAG_ACTION_TDEV;
        if (refused(sno)) {
            sno->flags &= ~SNO_FLAG_ACTION_TDEV;
            goto cancelled;
        }
        // The last CDB byte is the control byte, and 0x04 is its NACA bit. The bit is set in the
        // caller's own CDB, which stays changed after the call.
        if ((itl->flags & ITL_FLAG_NACA) && cdb != nullptr && cdbLen > 0) cdb[cdbLen - 1] |= 0x04;
        int r = tdev != nullptr && tdev->ops.entry != nullptr ? tdev->ops.entry(x) : -1;
        sno->flags &= ~SNO_FLAG_ACTION_TDEV;
        if (r == -1) goto failed;
        // Any result but -1 is a SCSI status. A bad status does not stop the command, because the
        // host still has to receive it.
        status = r;
        // The mask drops the flag bits that share byte 2 with the sense key. What remains to match
        // is a unit attention, 06h, with code 29h and a qualifier from 00h to 04h.
        if (!m.offset && status == kCheckCondition && (itl->sense[2] & 0x0F) == 6 && itl->sense[12] == 0x29 &&
            itl->sense[13] <= 0x04 && tdev != nullptr) {
            // The device was reset: its reservation is gone.
            tdev->ResvITL = nullptr;
            tdev->reservingITL = nullptr;
        }
        // Only a residual between 0 and len is believed. With len 4096 and residual 1024, n and
        // sno->done become 3072; any other value leaves both as they were.
        if (x->residual >= 0 && x->residual <= len) {
            n = len - x->residual;
            sno->done = n;
        }
    }

    // Data to the host, with the status when asked.
    if (n != 0 && (xflags & XACT_SEND_DATA_TO_HOST)) {
        x->buffer = buf;
        x->length = n;
        x->offset = offset;
        x->timeout = (UINT32)timeout;
        x->itl = itl;
        if (xflags & XACT_SEND_STATUS_TO_HOST) {
            x->residual = hostResidual(sno);
            x->flags = XACT_SEND_DATA_TO_HOST | XACT_SEND_STATUS_TO_HOST;
            x->status = (UINT8)status;
        } else {
            x->flags = XACT_SEND_DATA_TO_HOST;
        }
        int r = hostStep(sno, x);
        if (r == -1000) goto cancelled;
        if (r != 0) goto failed;
        result = status;
        goto out;
    }

    // The status alone.
    if ((xflags & XACT_SEND_STATUS_TO_HOST) && !(xflags & XACT_SEND_STATUS_IMMED)) {
        // Here the residual is measured against the host's expected length, not this call's
        // buffer: 4096 expected and 3072 done gives 1024. It does not go below zero.
        x->residual = hostResidual(sno);
        x->buffer = nullptr;
        x->length = 0;
        x->timeout = (UINT32)timeout;
        x->itl = itl;
        x->flags = XACT_SEND_STATUS_TO_HOST;
        x->status = (UINT8)status;
        int r = hostStep(sno, x);
        if (r == -1000) goto cancelled;
        if (r != 0) {
            errno = EIO;
            // 255 tells the caller that sending the status is what failed. vcmSendStatus returns
            // at once for this value, so no second status goes out.
            result = 255;
            goto out;
        }
    }
    result = status;
    goto out;

cancelled:
    errno = ECANCELED;
    result = -1;
    goto out;
failed:
    errno = EIO;
    result = -1;
// Every path after the buffer allocation ends here, and a new early return in between would leak
// own.
out:
    if (own != nullptr) amemfree(own);
    return result;
}

// Fixed-format sense into the ITL, nothing else.
void buildSense(ITL* itl, int key, UINT32 info, UINT32 cmdSpecific, int asc, int ascq, int fru, UINT32 sks) {
    UINT8* s = itl->sense;
    memset(s, 0, 18);
    // The high bit marks the information field as valid and is set only when there is something in
    // it.
    s[0] = info != 0 ? 0xF0 : 0x70;
    s[2] = (UINT8)key;
    bfPutBe32(s + 3, info);
    // Additional length: the 18 bytes in all, less the 8 up to and including this one.
    s[7] = 10;
    bfPutBe32(s + 8, cmdSpecific);
    s[12] = (UINT8)asc;
    s[13] = (UINT8)ascq;
    s[14] = (UINT8)fru;
    // The low 24 bits of sks go out high byte first, so 0xCA0001 is stored as CA 00 01.
    s[15] = (UINT8)(sks >> 16);
    s[16] = (UINT8)(sks >> 8);
    s[17] = (UINT8)sks;
}

}  // namespace

extern "C" {

int vcmCmdEntry(SNO* sno, UINT8* cdb, int cdbLen, UINT32 xflags, void* buf, int len, int status, int timeout) {
    static const EntryMode mode = {"vcmCmdEntry", false};
    return cmdEntry(mode, sno, cdb, cdbLen, xflags, buf, len, 0, status, timeout);
}

int vcmCmdEntryOffset(SNO* sno, UINT8* cdb, int cdbLen, UINT32 xflags, void* buf, int len, UINT32 offset,
                      int status, int timeout) {
    static const EntryMode mode = {"vcmCmdEntryOffset", true};
    return cmdEntry(mode, sno, cdb, cdbLen, xflags, buf, len, offset, status, timeout);
}

// Fetches the host's data, writes it to the device and sends the status, in three separate engine
// calls. The caller has to supply buf: with null, each call would take and free a buffer of its
// own and the host's data would not reach the device.
int vcmCmdWrite(SNO* sno, UINT8* cdb, int cdbLen, void* buf, int len, int timeout) {
    // Checked up front because the first call carries no CDB to the device and would fetch the
    // host's data before the second one refused.
    if (belowIoSpace(cdb)) {
        logMsg("%s: cdb-%08x is not in iospace\n", (int)"vcmCmdWrite", (int)(uintptr_t)cdb);
        return -1;
    }
    int r = vcmCmdEntry(sno, cdb, cdbLen, XACT_GET_DATA_FROM_HOST, buf, len, 0, timeout);
    if (r == -1) return -1;
    if (r != 0) {
        errno = EIO;
        return -1;
    }
    int status = vcmCmdEntry(sno, cdb, cdbLen, XACT_SEND_CDB_TO_TARGET | XACT_SEND_DATA_TO_TARGET, buf, len, 0,
                             timeout);
    if (status == -1) return -1;
    sno->done = sno->xferLen;  // residual 0
    r = vcmCmdEntry(sno, nullptr, 0, XACT_SEND_STATUS_TO_HOST, nullptr, 0, status, timeout);
    if (r == -1 || r == 255) {
        if (r == 255) errno = EIO;
        return -1;
    }
    return status;
}

// Sends a status outside cmdEntry, without its abort test or action flag. 255 means the command
// was aborted or its status already failed, so nothing is sent.
int vcmSendStatus(SNO* sno, int status) {
    if (status == 255) return 255;
    ITL* itl = sno->itl;
    XACT* x = &sno->xact;
    x->sno = sno;
    x->flags = XACT_SEND_STATUS_TO_HOST;
    x->status = (UINT8)status;
    x->itl = itl;
    x->tdev = itl->tdev;
    x->idev = itl->idev;
    x->timeout = 200;
    if (itl->idev == nullptr || itl->idev->ops.entry == nullptr) {
        errno = ENODEV;
        return -1;
    }
    return itl->idev->ops.entry(x);
}

int vcmLoadSense(SNO* sno, int key, UINT32 info, UINT32 cmdSpecific, int asc, int ascq, int fru, UINT32 sks) {
    ITL* itl = sno->itl;
    buildSense(itl, key, info, cmdSpecific, asc, ascq, fru, sks);
    // Key 0 overwrites the sense bytes but neither marks them valid nor passes them on.
    if (key == 0) return 0;
    UINT32 set = ITL_FLAG_SENSE_VALID | ((sno->control & 0x04) ? ITL_FLAG_ACA : 0);
    // The flag word is changed by read and write back, so the lock keeps a bit set elsewhere at
    // the same time from being lost. It is released before postSense runs.
    UINT32 lockKey = fastIntLock();
    itl->senseLen = 18;
    itl->flags |= set;
    fastIntUnlock(lockKey);
    TDEV* tdev = itl->tdev;
    int r = 0;
    if (tdev != nullptr && tdev->ops.postSense != nullptr) r = tdev->ops.postSense(sno, tdev, itl->sense, 18);
    // A unit attention is posted as well, and that result replaces the one from postSense.
    if ((key & 0x0F) == 6) r = vcmPostUa(itl, itl->sense, 18);
    return r;
}

// Field 0 means no field pointer and a negative bit means no bit pointer. Byte 1, bit 2 of the CDB
// gives 0xCA0001; byte 7 without a bit gives 0xC00007. The result is that of sending the status,
// not the status itself.
int vcmIllReq(SNO* sno, int asc, int ascq, int inCdb, int field, int bit) {
    UINT32 sks = 0;
    if (field != 0) {
        sks = 0x800000u | (inCdb ? 0x400000u : 0) | ((UINT32)field & 0xFFFFu);
        if (bit >= 0) sks |= 0x080000u | (((UINT32)bit & 0x0Fu) << 16);
    }
    const UINT8* c = sno->cdb;
    UINT32 info = 0, cmdSpecific = 0;
    if (belowIoSpace(c)) logMsg("%s: cdb-%08x is not in iospace\n", (int)"vcmIllReq", (int)(uintptr_t)c);
    // The sense carries the first eight CDB bytes, four as information and four as
    // command-specific information. A null CDB leaves both at zero.
    if (c != nullptr) {
        info = bfGetBe32(c);
        cmdSpecific = bfGetBe32(c + 4);
    }
    vcmLoadSense(sno, 0x05, info, cmdSpecific, asc, ascq, 0, sks);
    return vcmSendStatus(sno, kCheckCondition);
}

int vcmHwError(SNO* sno, int asc, int ascq, int fru) {
    vcmLoadSense(sno, 0x04, 0, 0, asc, ascq, fru, 0);
    return vcmSendStatus(sno, kCheckCondition);
}

int vcmCmdAborted(SNO* sno, int asc, int ascq, int fru) {
    vcmLoadSense(sno, 0x0B, 0, 0, asc, ascq, fru, 0);
    return vcmSendStatus(sno, kCheckCondition);
}

}  // extern "C"
