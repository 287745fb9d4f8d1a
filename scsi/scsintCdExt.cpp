// Weak stand-ins for the disk handler's routines that the CD/DVD and
// optical handlers share (see scsintCdExt.h), until the disk handler is
// linked in: a single READ CAPACITY, the caching-page check, the READ/WRITE
// CDB decode, FORMAT UNIT and REASSIGN BLOCKS with their lists gathered in
// one work area, and no identify.
#include "scsi/scsintCdExt.h"

#include <errno.h>

#include "core/amem.h"
#include "core/byteOrder.h"
#include "scsi/scCmd.h"
#include "scsi/scsintSvl.h"

namespace {

constexpr int kWorkArea = 0x10000;
constexpr UINT32 kToDevice = XACT_SEND_STATUS_TO_HOST | XACT_SEND_CDB_TO_TARGET | XACT_SEND_DATA_TO_TARGET;

// Fetches len host bytes at offset into work; the step's result.
int fetch(SNO* sno, UINT8* work, int offset, int len) {
    return vcmCmdEntryOffset(sno, nullptr, 0, XACT_GET_DATA_FROM_HOST, work + offset, len, (UINT32)offset, 0, 30);
}

// The gathered list with the CDB to the device; a list longer than the
// work area is refused.
int withList(SNO* sno, UINT8* work, int have, int want, int timeout) {
    if (want > kWorkArea) return vcmIllReq(sno, 0x26, 0x00, 0, 0, -1), 2;
    int r = 0;
    if (want > have) {
        r = fetch(sno, work, have, want - have);
        have = want;
    }
    if (r > 0) vcmSendStatus(sno, r);
    if (r != 0) return r;
    sno->xferLen = have;
    return vcmCmdEntry(sno, sno->cdb, 6, kToDevice, work, have, 0, timeout);
}

}  // namespace

extern "C" {

__attribute__((weak)) int scsintdReadCapacity(TDEV* t) {
    UINT8 cdb[10] = {0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    UINT8 cap[8] = {};
    int r = sendScsiCdb(t, cdb, cap, 8, nullptr);
    if (r != 0) return r;
    t->blocks = bfGetBe32(cap);
    t->blockSize = bfGetBe32(cap + 4);
    return 0;
}

__attribute__((weak)) int checkCache(TDEV* t) {
    UINT8 cdb[6] = {0x1A, 0x08, 0x08, 0, 200, 0};
    UINT8 page[200] = {};
    int r = sendScsiCdb(t, cdb, page, 200, nullptr);
    if (r != 0) return r;
    if (page[4 + 2] & 0x04) t->t_info |= 0x1;
    if (!(page[4 + 2] & 0x01)) t->t_info |= 0x2;
    return 0;
}

__attribute__((weak)) int scsintdiskRwCdb(const UINT8* c, UINT32* lba, UINT32* blocks, int* cdbLen) {
    switch (c[0] >> 5) {
        case 0:
            *lba = (UINT32)(c[1] & 0x1F) << 16 | (UINT32)c[2] << 8 | c[3];
            *blocks = c[4] == 0 ? 256 : c[4];
            *cdbLen = 6;
            break;
        case 1:
            *lba = bfGetBe32(c + 2);
            *blocks = bfGetBe16(c + 7);
            *cdbLen = 10;
            break;
        case 5:
            *lba = bfGetBe32(c + 2);
            *blocks = bfGetBe32(c + 6);
            *cdbLen = 12;
            break;
        default: *lba = *blocks = 0; *cdbLen = 0; break;
    }
    return 0;
}

__attribute__((weak)) int scsintdFormat(SNO* sno) {
    if (!(sno->cdb[1] & 0x10)) return vcmCmdEntry(sno, sno->cdb, 6, SVL_NO_DATA_THROUGH, nullptr, 0, 0, 86400);
    UINT8* work = static_cast<UINT8*>(amemcalloc(1, kWorkArea, AMEM_IO));
    if (work == nullptr) return vcmHwError(sno, 0x80, 0x20, 0), 2;
    int r = fetch(sno, work, 0, 4);
    int have = 4;
    if (r == 0 && (work[1] & 0x08)) {
        r = fetch(sno, work, 4, 4);
        have = 8;
    }
    int want = have + (have == 8 ? bfGetBe16(work + 6) : 0) + bfGetBe16(work + 2);
    if (r > 0) vcmSendStatus(sno, r);
    if (r == 0) r = withList(sno, work, have, want, 86400);
    amemfree(work);
    return r;
}

__attribute__((weak)) int scsintdReassign(SNO* sno) {
    UINT8* work = static_cast<UINT8*>(amemcalloc(1, kWorkArea, AMEM_IO));
    if (work == nullptr) return vcmHwError(sno, 0x80, 0x20, 0), 2;
    int r = fetch(sno, work, 0, 4);
    if (r > 0) vcmSendStatus(sno, r);
    if (r == 0) r = withList(sno, work, 4, 4 + bfGetBe16(work + 2), 3600);
    amemfree(work);
    return r;
}

__attribute__((weak)) int diskIdentify(TDEV*, int) {
    errno = ENOTSUP;
    return -1;
}

}  // extern "C"
