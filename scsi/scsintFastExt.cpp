// Weak defaults of the disk handler's fast-path decisions (see
// scsintFast.h): every other opcode takes the slow path, a failed command
// goes to the host with its status and the sense the driver fetched into
// the nexus, and an aborted command ends through the host side's done.
#include <string.h>

#include "core/lbuf.h"
#include "scsi/scsint.h"
#include "scsi/scsintFast.h"

extern "C" {

__attribute__((weak)) int scsintdiskFastParseOther(SNO*) { return -1; }

__attribute__((weak)) int scsiFastDoneError(CCB* ccb, SNO* sno, XACT* x) {
    ITL* itl = sno->itl;
    UINT8 status = ccb->status;
    if (ccb->status == 0xFF || (ccb->done & (CCB_C_TIMEOUT | CCB_C_ABORTED | CCB_C_RETRY | CCB_C_SENSE_FAILED))) {
        // No status from the device: ABORTED COMMAND, 08h with the cause.
        UINT8* s = itl->sense;
        memset(s, 0, 18);
        s[0] = 0x70;
        s[2] = 0x0B;
        s[7] = 10;
        s[12] = 0x08;
        s[13] = (ccb->done & CCB_C_TIMEOUT) ? 0x84 : (ccb->done & CCB_C_ABORTED) ? 0x86 : 0x88;
        itl->senseLen = 18;
        status = 2;
    } else if (status == 2) {
        int n = ccb->senseBuf[7] + 8;
        if (n > ITL_SENSE_CAPACITY) n = ITL_SENSE_CAPACITY;
        memcpy(itl->sense, ccb->senseBuf, (size_t)n);
        itl->senseLen = (UINT32)n;
    }
    if (status == 2) itl->flags |= ITL_FLAG_SENSE_VALID;
    x->flags = XACT_SEND_STATUS_TO_HOST;
    x->length = 0;
    x->status = status;
    x->residual = (INT32)ccb->length;
    x->completion = reinterpret_cast<VOIDFUNCPTR>(scsintDiskFastAccessDone2);
    return 0;
}

__attribute__((weak)) int scsintDiskFastAccessAbort(CCB* ccb, SNO* sno) {
    sno->flags &= ~(SNO_FLAG_ACTION_IDEV | SNO_FLAG_ACTION_TDEV);
    if (sno->xferLen > SCT_FAST_SMALL && sno->xact.buffer != nullptr) {
        lbufPoolFree(sno->xact.buffer, sno->xferLen);
        sno->xact.buffer = nullptr;
    }
    if (sno->flags & SNO_FLAG_ACTIVE) {
        lstDelete(&sno->itl->activeList, &sno->link);
        sno->flags &= ~SNO_FLAG_ACTIVE;
    }
    if (ccb != nullptr) sctFreeCcb(ccb);
    IDEV* idev = sno->itl->idev;
    return idev != nullptr && idev->ops.done != nullptr ? idev->ops.done(sno) : 0;
}

}  // extern "C"
