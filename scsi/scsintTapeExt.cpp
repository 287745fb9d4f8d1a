// Stand-ins for what the tape handler calls in parts of the firmware that
// are not built yet: the common command handling shared by the device
// types, the router's internal commands, the data-path check, and the tape fast
// path with the accelerated read and write (the plain path serves their
// commands meanwhile).
#include <string.h>

#include "core/amem.h"
#include "scsi/scsintTape.h"

namespace {

constexpr UINT32 kRead = XACT_SEND_CDB_TO_TARGET | XACT_GET_DATA_FROM_TARGET | XACT_SEND_DATA_TO_HOST |
                         XACT_SEND_STATUS_TO_HOST;
constexpr UINT32 kWrite = XACT_GET_DATA_FROM_HOST | XACT_SEND_CDB_TO_TARGET | XACT_SEND_DATA_TO_TARGET |
                          XACT_SEND_STATUS_TO_HOST;

UINT32 be24(const UINT8* p) { return (UINT32)p[0] << 16 | (UINT32)p[1] << 8 | p[2]; }

// The command to the drive with the data the host announced.
int passOn(SNO* sno) {
    UINT32 flags = XACT_SEND_CDB_TO_TARGET | XACT_SEND_STATUS_TO_HOST;
    if (sno->hostLen && (sno->flags & SNO_FLAG_HOST_WRITE)) flags = kWrite;
    else if (sno->hostLen) flags = kRead;
    sno->xferLen = sno->hostLen;
    return vcmCmdEntry(sno, sno->cdb, sno->cdbLen, flags, sno->buffer, sno->hostLen, 0, 60);
}

}  // namespace

extern "C" {

int scsicommParse(SNO* sno) {
    switch (sno->cdb[0]) {
        case 0x16: return vcmReserve(sno);
        case 0x17: return vcmRelease(sno);
        case 0x56: return vcmReserve10(sno);
        case 0x57: return vcmRelease10(sno);
        default: return passOn(sno);
    }
}

int scsicommProcessSense(SNO* sno) {
    ITL* itl = sno->itl;
    if (itl->flags & (ITL_FLAG_SENSE_VALID | ITL_FLAG_SENSE_REPEAT)) {
        int n = sno->cdb[4] == 255 ? 254 : sno->cdb[4];
        if (n > (int)itl->senseLen) n = (int)itl->senseLen;
        sno->xferLen = sno->cdb[4];
        sno->done = n;
        int r = vcmCmdEntry(sno, nullptr, 0, XACT_SEND_DATA_TO_HOST | XACT_SEND_STATUS_TO_HOST, itl->sense, n, 0, 120);
        itl->flags &= ~ITL_FLAG_SENSE_VALID;
        if (itl->flags & ITL_FLAG_KEEP_SENSE) itl->flags |= ITL_FLAG_SENSE_REPEAT;
        return r < 0 ? r : 0;
    }
    return passOn(sno);
}

int scsicommProcessModeSense(ITL*, UINT8*, UINT8*, int length) { return length; }
int scsicommProcessModeSelect(ITL*, UINT8*, UINT8*, int length) { return length; }

int scsintGetPtr(SNO* sno, int length, void** buffer) {
    *buffer = nullptr;
    if (length == 0) return 0;
    if (sno->buffer) {
        *buffer = sno->buffer;
        return 0;
    }
    *buffer = amemalloc(length, AMEM_IO);
    if (*buffer) return 1;
    vcmHwError(sno, 0x80, 0x20, 0);
    return -1;
}

int sendScsiCdb(TDEV*, UINT8*, void*, int, int*) { return -1; }
int ddfc(int) { return 0; }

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
