// Stand-ins for what the tape handler calls in parts of the firmware that
// are not built yet: the tape fast path and the accelerated read and write
// (the plain path serves their commands meanwhile).
#include "scsi/scsintTape.h"

namespace {

constexpr UINT32 kRead = XACT_SEND_CDB_TO_TARGET | XACT_GET_DATA_FROM_TARGET | XACT_SEND_DATA_TO_HOST |
                         XACT_SEND_STATUS_TO_HOST;
constexpr UINT32 kWrite = XACT_GET_DATA_FROM_HOST | XACT_SEND_CDB_TO_TARGET | XACT_SEND_DATA_TO_TARGET |
                          XACT_SEND_STATUS_TO_HOST;

UINT32 be24(const UINT8* p) { return (UINT32)p[0] << 16 | (UINT32)p[1] << 8 | p[2]; }

}  // namespace

extern "C" {

int scsintTapeFastParse(SNO*) { return -1; }

int scsintTapeFixedRead(SNO* sno) {
    UINT32 bytes = be24(sno->cdb + 2) * sno->itl->tdev->blockSize;
    sno->xferLen = (INT32)bytes;
    return vcmCmdEntry(sno, sno->cdb, 6, kRead, sno->buffer, (int)bytes, 0, 900);
}

int scsintTapeWrite(SNO* sno) {
    UINT32 n = be24(sno->cdb + 2);
    UINT32 bytes = (sno->cdb[1] & 1) ? n * sno->itl->tdev->blockSize : n;
    sno->xferLen = (INT32)bytes;
    return vcmCmdEntry(sno, sno->cdb, 6, kWrite, sno->buffer, (int)bytes, 0, 900);
}

}  // extern "C"
