// Weak default of the disk handler (see scsintExt.h): until it is linked
// in, a disk gets the reservation precheck, the common command parse, which
// answers or passes on the commands every device type shares, and its block
// commands carried whole (reads and writes of the whole transfer, READ
// CAPACITY, SYNCHRONIZE CACHE, VERIFY), with its capacity read at setup.
#include "scsi/scsintExt.h"

#include "core/byteOrder.h"
#include "scsi/scCmd.h"
#include "scsi/scsicomm.h"
#include "scsi/scsintFast.h"

namespace {

constexpr UINT32 kRead = XACT_SEND_CDB_TO_TARGET | XACT_GET_DATA_FROM_TARGET | XACT_SEND_DATA_TO_HOST |
                         XACT_SEND_STATUS_TO_HOST;
constexpr UINT32 kWrite = XACT_GET_DATA_FROM_HOST | XACT_SEND_CDB_TO_TARGET | XACT_SEND_DATA_TO_TARGET |
                          XACT_SEND_STATUS_TO_HOST;
constexpr int kMaxBytes = 0x200000;

int common(TDEV* t) {
    t->ops.parse = scsicommParse;
    t->ops.precheck = vcmPrecheck;
    t->ops.clearACA = vcmClearACA;
    return 0;
}

// Blocks a block command moves, by its CDB.
int blocksOf(const UINT8* c, int* cdbLen) {
    switch (c[0]) {
        case 0x08:
        case 0x0A: *cdbLen = 6; return c[4] == 0 ? 256 : c[4];
        case 0x28:
        case 0x2A:
        case 0x2E: *cdbLen = 10; return bfGetBe16(c + 7);
        case 0xA8:
        case 0xAA: *cdbLen = 12; return (int)bfGetBe32(c + 6);
        case 0x88:
        case 0x8A: *cdbLen = 16; return (int)bfGetBe32(c + 10);
        default: *cdbLen = 0; return -1;
    }
}

int diskParse(SNO* sno) {
    UINT8* c = sno->cdb;
    TDEV* t = sno->itl->tdev;
    int cdbLen = 0;
    int blocks = blocksOf(c, &cdbLen);
    if (blocks >= 0) {
        UINT32 size = t->blockSize != 0 ? t->blockSize : 512;
        if ((UINT32)blocks > (UINT32)kMaxBytes / size) {
            vcmIllReq(sno, 0x24, 0, 1, 0, -1);
            return 2;
        }
        int bytes = blocks * (int)size;
        sno->xferLen = bytes;
        bool write = c[0] == 0x0A || c[0] == 0x2A || c[0] == 0xAA || c[0] == 0x8A || c[0] == 0x2E;
        return vcmCmdEntry(sno, c, cdbLen, write ? kWrite : kRead, nullptr, bytes, 0, 200);
    }
    switch (c[0]) {
        case 0x25: sno->xferLen = 8; return vcmCmdEntry(sno, c, 10, kRead, nullptr, 8, 0, 60);
        case 0x35:
        case 0x2F: return vcmCmdEntry(sno, c, 10, XACT_SEND_CDB_TO_TARGET | XACT_SEND_STATUS_TO_HOST, nullptr, 0, 0, 200);
        default: return scsicommParse(sno);
    }
}

}  // namespace

extern "C" {

__attribute__((weak)) int scsintDirectSetup(TDEV* t) {
    common(t);
    t->ops.parse = diskParse;
    // The fast path drives a parallel SCSI channel's request blocks.
    t->ops.fastParse = t->CtrlType == TDEV_CTRL_SCSI ? scsintDiskFastParse : nullptr;
    UINT8 cdb[10] = {0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    UINT8 cap[8] = {};
    if (sendScsiCdb(t, cdb, cap, 8, nullptr) == 0) {
        t->blocks = bfGetBe32(cap) + 1;
        t->blockSize = bfGetBe32(cap + 4);
    }
    return 0;
}

}  // extern "C"
