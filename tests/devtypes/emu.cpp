// The router's own commands (capacity reads, the cache check) reach the
// test device directly, the device step with its data back to the caller,
// as the device's parse would carry them: the routing core's tasks are not
// part of these tests.
#include <errno.h>
#include <string.h>

#include "core/amem.h"
#include "scsi/scCmd.h"

extern "C" int __wrap_sendScsiCdb(TDEV* tdev, UINT8* cdb, UINT8* buf, int len, int* resid) {
    ITL* itl = scItlGet(tdev);
    SNO* sno = vcmAllocSno();
    UINT8* cmd = static_cast<UINT8*>(amemcalloc(1, 16, AMEM_IO));
    if (itl == nullptr || sno == nullptr || cmd == nullptr || scSnoPrepare(sno, itl, cmd, buf, len) != 0) {
        errno = ENOMEM;
        return -1;
    }
    int cdbLen = scCdbLen(cdb[0]);
    memcpy(cmd, cdb, (size_t)cdbLen);
    sno->cdbLen = (UINT8)cdbLen;
    sno->xferLen = len;
    int r = vcmCmdEntry(sno, cmd, cdbLen,
                        XACT_SEND_CDB_TO_TARGET | XACT_GET_DATA_FROM_TARGET | XACT_SEND_DATA_TO_HOST |
                            XACT_SEND_STATUS_TO_HOST,
                        nullptr, len, 0, 60);
    if (resid != nullptr) *resid = r == 0 ? len - (int)sno->idev_data[3] : len;
    scSnoRelease(sno);
    amemfree(cmd);
    return r;
}

// The disk handler's own commands (its capacity read, cache check, format
// and identify), prepared by the caller, go the same way.
extern "C" int __wrap_scSnoCmd(SNO* sno) {
    int cdbLen = sno->cdbLen != 0 ? sno->cdbLen : scCdbLen(sno->cdb[0]);
    int len = (int)sno->idev_data[3];
    UINT8 op = sno->cdb[0];
    bool out = op == 0x15 || op == 0x55 || op == 0x04 || op == 0x07 || op == 0x0A || op == 0x2A || op == 0x3B;
    UINT32 flags = XACT_SEND_CDB_TO_TARGET | XACT_SEND_STATUS_TO_HOST;
    if (len > 0)
        flags |= out ? XACT_GET_DATA_FROM_HOST | XACT_SEND_DATA_TO_TARGET
                     : XACT_GET_DATA_FROM_TARGET | XACT_SEND_DATA_TO_HOST;
    sno->xferLen = len;
    return vcmCmdEntry(sno, sno->cdb, cdbLen, flags, nullptr, len, 0, 60);
}
