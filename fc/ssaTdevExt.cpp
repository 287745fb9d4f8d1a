// What the SSA device provider calls in the parallel SCSI handlers, with a
// weak default that stands in until the disk handler is linked in: the
// disk device-type setup. The stand-in setup gives the TDEV a
// plain parse that checks the CDB and unit attentions, keeps RESERVE and
// RELEASE in the routing core and carries every other command to the
// device, its data length taken from the CDB. And the Fibre Channel target
// side's switch that keeps unit attentions from new nexuses.
#include <string.h>

#include "core/amem.h"
#include "fc/ssatarg.h"
#include "routing/cdblog.h"
#include "routing/vcm.h"

__attribute__((weak)) int fctDisableUnitAttention = 0;

namespace {

// Bytes a command moves and their direction (1 in, 2 out, 0 none), from
// its CDB; blockSize for the block counts of disks, fixed tape blocks.
int lengthOf(const UINT8* c, UINT32 blockSize, bool tape, int* dir) {
    auto be16 = [c](int o) { return (int)(c[o] << 8 | c[o + 1]); };
    auto be24 = [c](int o) { return (int)(c[o] << 16 | c[o + 1] << 8 | c[o + 2]); };
    auto be32 = [c](int o) { return (int)((UINT32)c[o] << 24 | (UINT32)c[o + 1] << 16 | (UINT32)c[o + 2] << 8 | c[o + 3]); };
    *dir = 1;
    switch (c[0]) {
        case 0x03: case 0x12: case 0x1A: return c[0] == 0x12 ? be16(3) : c[4];
        case 0x08:
            if (tape) return (c[1] & 1) ? be24(2) * (int)blockSize : be24(2);
            return (c[4] ? c[4] : 256) * (int)blockSize;
        case 0x28: return be16(7) * (int)blockSize;
        case 0xA8: return be32(6) * (int)blockSize;
        case 0x88: return be32(10) * (int)blockSize;
        case 0x25: return 8;
        case 0x5A: case 0x4D: return be16(7);
        case 0x1C: return be16(3);
        case 0x3C: return be24(6);
        case 0x05: return 6;
        case 0x34: return 20;
        case 0xA0: return be32(6);
        case 0x9E: return be32(10);
        default: break;
    }
    *dir = 2;
    switch (c[0]) {
        case 0x0A:
            if (tape) return (c[1] & 1) ? be24(2) * (int)blockSize : be24(2);
            return (c[4] ? c[4] : 256) * (int)blockSize;
        case 0x2A: case 0x2E: return be16(7) * (int)blockSize;
        case 0xAA: return be32(6) * (int)blockSize;
        case 0x8A: return be32(10) * (int)blockSize;
        case 0x15: return c[4];
        case 0x55: return be16(7);
        case 0x1D: return be16(3);
        case 0x3B: return be24(6);
        default: break;
    }
    *dir = 0;
    return 0;
}

int plainParse(SNO* sno, bool tape) {
    ITL* itl = sno->itl;
    TDEV* t = itl->tdev;
    UINT8 op = sno->cdb[0];
    if (vcmCdbCheck(sno) != 0) return vcmSendStatus(sno, 2), 2;
    int ua = vcmCheckUa(itl, sno, op);
    if (ua != 0) return vcmSendStatus(sno, ua), ua;
    switch (op) {
        case 0x16: return vcmReserve(sno);
        case 0x17: return vcmRelease(sno);
        case 0x56: return vcmReserve10(sno);
        case 0x57: return vcmRelease10(sno);
        default: break;
    }
    if (op == 0x03 && (itl->flags & ITL_FLAG_SENSE_VALID)) {
        // The sense of the last CHECK CONDITION, which the device has
        // already given up to the automatic REQUEST SENSE.
        int n = (int)itl->senseLen < sno->cdb[4] ? (int)itl->senseLen : sno->cdb[4];
        UINT8* b = (UINT8*)amemcalloc(1, n > 0 ? n : 1, AMEM_IO);
        if (!b) return vcmCmdAborted(sno, 0x80, 0x99, 0), 2;
        memcpy(b, itl->sense, (size_t)n);
        itl->flags &= ~ITL_FLAG_SENSE_VALID;
        int st = vcmCmdEntry(sno, nullptr, 0, XACT_SEND_DATA_TO_HOST | XACT_SEND_STATUS_TO_HOST, b, n, 0, 30);
        amemfree(b);
        return st;
    }
    int dir = 0;
    int len = lengthOf(sno->cdb, t->blockSize ? t->blockSize : 512, tape, &dir);
    if (len < 0 || len > (16 << 20)) return vcmIllReq(sno, 0x24, 0, 1, 2, -1), 2;
    UINT8* buf = len ? (UINT8*)amemcalloc(1, len, AMEM_IO) : nullptr;
    if (len && !buf) return vcmCmdAborted(sno, 0x80, 0x99, 0), 2;
    sno->xferLen = len;
    int timeout = tape ? 3600 : 60;
    int st;
    if (dir == 2) {
        st = vcmCmdEntry(sno, nullptr, 0, XACT_GET_DATA_FROM_HOST, buf, len, 0, timeout);
        if (st >= 0)
            st = vcmCmdEntry(sno, sno->cdb, sno->cdbLen,
                             XACT_SEND_CDB_TO_TARGET | XACT_SEND_DATA_TO_TARGET | XACT_SEND_STATUS_TO_HOST, buf, len, 0,
                             timeout);
    } else {
        UINT32 f = XACT_SEND_CDB_TO_TARGET | XACT_SEND_STATUS_TO_HOST;
        if (dir == 1 && len) f |= XACT_GET_DATA_FROM_TARGET | XACT_SEND_DATA_TO_HOST;
        st = vcmCmdEntry(sno, sno->cdb, sno->cdbLen, f, buf, len, 0, timeout);
    }
    if (buf) amemfree(buf);
    return st;
}

int diskParse(SNO* sno) { return plainParse(sno, false); }

void plainSetup(TDEV* t) {
    t->ops.parse = diskParse;
    t->ops.precheck = vcmPrecheck;
    t->ops.clearACA = vcmClearACA;
}

}  // namespace

extern "C" {

__attribute__((weak)) int scsintDirectSetup(TDEV* tdev) {
    plainSetup(tdev);
    return 0;
}

}  // extern "C"
