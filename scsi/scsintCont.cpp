// Processor devices and storage array controllers (see scsintCont.h).
#include "scsi/scsintCont.h"

#include <stdio.h>

#include "core/byteOrder.h"
#include "core/lbuf.h"
#include "routing/cdblog.h"
#include "scsi/scsicomm.h"

// Passes the commands of processor devices and array controllers through to the device.
// scsintControllerSetup installs scsintContParse, which checks the CDB and pending unit attentions
// and then calls dispatch. That picks direction and length from the opcode, and viaBuffer moves
// the data through a pool buffer held only for that one command. Opcodes without a case go to
// scsicommParse.
int scsintContDebug = 0;

namespace {

constexpr int kTimeout = 480;

// Big-endian, as in the length field of six-byte CDBs: 01h 02h 00h gives 66048.
UINT32 be24(const UINT8* p) { return (UINT32)p[0] << 16 | (UINT32)p[1] << 8 | p[2]; }

// One step with a large buffer of len bytes held in the SNO for it. A
// length no buffer can hold is refused at its CDB field; a buffer is
// waited for.
int viaBuffer(SNO* sno, int cdbLen, UINT32 flags, UINT32 len, int lenByte) {
    // lenByte is the CDB byte where the length starts, so the sense data can point the host at the
    // bad field.
    if (len > LBUF_MAX_SIZE) return vcmIllReq(sno, 0x24, 0x00, 1, lenByte, -1), 2;
    sno->xferLen = (INT32)len;
    // A zero length is valid and runs without a buffer, so a null pointer is a failure only when
    // len is not 0.
    void* buf = len != 0 ? lbufPoolGet((int)len) : nullptr;
    if (len != 0 && buf == nullptr) {
        // Ends as ABORTED COMMAND; the last code tells a write (90h) from a read (91h).
        vcmLoadSense(sno, 0x0B, 0, 0, 0x80, (flags & XACT_GET_DATA_FROM_HOST) ? 0x90 : 0x91, 0, 0);
        return vcmSendStatus(sno, 2), 2;
    }
    // The SNO may already hold a buffer. It is put back before the pool buffer is freed, so the
    // SNO does not keep a pointer to freed memory.
    void* held = sno->buffer;
    sno->buffer = buf;
    int r = vcmCmdEntry(sno, sno->cdb, cdbLen, flags, buf, (int)len, 0, kTimeout);
    sno->buffer = held;
    if (buf != nullptr) lbufPoolFree(buf, (int)len);
    return r;
}

int dispatch(SNO* sno) {
    UINT8* c = sno->cdb;
    switch (c[0]) {
        case 0x08: return viaBuffer(sno, 6, SVL_READ_THROUGH, be24(c + 2), 2);
        case 0x0A: return viaBuffer(sno, 6, SVL_WRITE_THROUGH, be24(c + 2), 2);
        case 0xA0: case 0xA3: case 0xBA: case 0xBC: case 0xBE:
            return viaBuffer(sno, 12, SVL_READ_THROUGH, bfGetBe32(c + 6), 6);
        case 0xA4: case 0xBB: case 0xBD: case 0xBF: return viaBuffer(sno, 12, SVL_WRITE_THROUGH, bfGetBe32(c + 6), 6);
        case 0xC0: return vcmCmdEntry(sno, c, 6, SVL_NO_DATA_THROUGH, nullptr, 0, 0, kTimeout);
        default: return scsicommParse(sno);
    }
}

}  // namespace

extern "C" {

int scsintControllerSetup(TDEV* t) {
    if (scsintContDebug > 0) printf("cont: %8.8s %16.16s\n", t->inquiry + 8, t->inquiry + 16);
    t->t_info = 0;
    t->ops.parse = scsintContParse;
    t->ops.precheck = vcmPrecheck;
    t->ops.clearACA = vcmClearACA;
    t->ops.identify = svlNoIdentify;
    t->ops.setup = PF_FUNC(nullfunc);
    // One setup serves both device types; only the show operation differs.
    t->ops.devShow = t->DeviceType == TDEV_TYPE_ARRAY_CTRL ? scsintContShow : scsintProcShow;
    return 0;
}

int scsintContParse(SNO* sno) {
    cleLog(sno, 0);
    if (scsintContDebug > 1) vcmCdbShow(sno);
    if (vcmCdbCheck(sno) != 0) {
        vcmSendStatus(sno, 2);
        cleLog(sno, 2);
        return 2;
    }
    int ua = vcmCheckUa(sno->itl, sno, sno->cdb[0]);
    if (ua != 0) {
        vcmSendStatus(sno, ua);
        cleLog(sno, 2);
        return ua;
    }
    int r = sno->cdb[0] >= 0xC5 ? scsicommParse(sno) : dispatch(sno);
    if (r > 0 && scsintContDebug >= 2) printf("chg: %d\n", r);
    cleLog(sno, 1);
    return r;
}

int scsintContShow(TDEV* t) {
    printf("Controller: flags %xh", (unsigned)t->t_info);
    return 0;
}

int scsintProcShow(TDEV* t) {
    printf("Processor: flags %xh", (unsigned)t->t_info);
    return 0;
}

}  // extern "C"
