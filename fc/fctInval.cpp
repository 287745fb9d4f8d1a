// The invalid-LUN device of a port: the TDEV behind every LUN number a
// host may address that has no device. INQUIRY says no logical unit is
// there, REQUEST SENSE gives LOGICAL UNIT NOT SUPPORTED, anything else
// CHECK CONDITION with that sense.
#include <errno.h>
#include <string.h>

#include "board/sysvpd.h"
#include "core/amem.h"
#include "fc/fctarg.h"
#include "pf/log.h"
#include "routing/bnxcc.h"
#include "routing/maplib.h"

namespace {
const int kHpDevType = 0x1E;
}

extern "C" {

// Any out pointer may be null and is then skipped. The device has no address of its own, so
// channel, id and LUN are reported as 0 whichever TDEV is passed.
int fctInvalInfo(TDEV* t, int* chan, int* id, int* lun, UINT32* hi, UINT32* lo) {
    if (t == nullptr) {
        errno = EINVAL;
        return -1;
    }
    if (chan) *chan = 0;
    if (id) *id = 0;
    if (lun) *lun = 0;
    if (hi) *hi = fc_wwn_hi;
    if (lo) *lo = fc_wwn_lo;
    return 0;
}

int fctTdevInit(Sctrl* s) {
    TDEV* t = &s->invalTdev;
    // Slots not assigned below stay null after this. The casts through void* only fit stubs of
    // another signature into the slots.
    memset(&t->ops, 0, sizeof t->ops);
    t->ops.entry = reinterpret_cast<int (*)(XACT*)>(reinterpret_cast<void*>(badfunc));
    t->ops.getInfo = fctInvalInfo;
    t->ops.abort = reinterpret_cast<int (*)(XACT*)>(reinterpret_cast<void*>(nullfunc));
    t->ops.parse = fctInvalParse;
    t->ops.precheck = vcmPrecheck;
    t->ops.setup = reinterpret_cast<FUNCPTR>(reinterpret_cast<void*>(nullfunc));
    t->ops.identify = reinterpret_cast<int (*)(TDEV*, int, int, int, int, int, int, int)>(reinterpret_cast<void*>(nullfunc));
    t->ops.clearACA = vcmClearACA;
    t->ops.devReset = reinterpret_cast<int (*)(TDEV*, ITL*)>(reinterpret_cast<void*>(nullfunc));
    t->ops.enableAEN = reinterpret_cast<int (*)(SNO*)>(reinterpret_cast<void*>(badfunc));
    t->ops.devShow = reinterpret_cast<int (*)(TDEV*)>(reinterpret_cast<void*>(nullfunc));
    t->Handle = nullptr;
    t->blocks = 0;
    // Either of these two values makes fctGetLuns leave the LUN out of its list.
    t->DeviceType = TDEV_TYPE_NONE;
    t->CtrlType = TDEV_CTRL_INVALID;
    // Vendor (8), product (16) and revision (4) fill bytes 8 to 35. The blanks go in first because
    // the copies bring no terminator or padding: a five-letter vendor leaves bytes 13 to 15 blank.
    memset(t->inquiry + 8, ' ', 28);
    memcpy(t->inquiry + 8, inqVendorName, strnlen(inqVendorName, 8));
    memcpy(t->inquiry + 16, inqProductNameInval, strnlen(inqProductNameInval, 16));
    char rev[32] = {0};
    sprintFwareRev(rev);
    memcpy(t->inquiry + 32, rev, strnlen(rev, 4));
    return 0;
}

// Returns the bytes built in buf, or -1 once vcmIllReq has reported the error, so the caller must
// not send a status of its own then.
int fctInvalInquiryData(SNO* sno, UINT8* buf) {
    const UINT8* cdb = sno->cdb;
    memset(buf, 0, 36);
    buf[0] = (sno->itl->flags & ITL_FLAG_FC_HOST4) ? (UINT8)(kHpDevType | 0x20) : (UINT8)invalidDeviceType;
    if (!(cdb[1] & 1)) {
        if (cdb[2] != 0) return vcmIllReq(sno, 0x24, 0, 1, 2, -1), -1;
        // The additional length counts what follows byte 4: 36 - 5 = 31.
        buf[2] = 3, buf[3] = 2, buf[4] = 31;
        memcpy(buf + 8, sno->itl->tdev->inquiry + 8, 28);
        return 36;
    }
    buf[1] = cdb[2];
    switch (cdb[2]) {
        case 0x00:
            if (bnxHpMode > 1) {
                buf[5] = 0x80, buf[6] = 0x83, buf[3] = 3;
                return 7;
            }
            buf[3] = 1;
            return 5;
        case 0x80:
            if (bnxHpMode > 1) {
                char sn[32] = {0};
                sysVpdSnGet(sn);
                // The serial is cut at 17 characters; one of 12 gives a page length of 12 and
                // returns 16 with the header.
                int n = (int)strnlen(sn, 17);
                memcpy(buf + 4, sn, (size_t)n);
                buf[3] = (UINT8)n;
                return 4 + n;
            }
            // Leaves the switch for the illegal request below, as an unknown page does.
            break;
        case 0x83:
            if (bnxHpMode > 1) return 4 + inqPage83(sno, buf + 4);
            break;
        default: break;
    }
    vcmIllReq(sno, 0x24, 0, 1, 2, -1);
    return -1;
}

int fctInvalParse(SNO* sno) {
    int st = vcmCdbCheck(sno);
    if (st != 0) return vcmSendStatus(sno, st), st;
    const UINT8* cdb = sno->cdb;
    if (cdb[0] == 0x03) {
        // Here the sense is the data of a command that ends GOOD, not the reason for a CHECK
        // CONDITION.
        vcmLoadSense(sno, 5, 0, 0, 0x25, 0, 0, 0);
        int alloc = cdb[4] < 18 ? cdb[4] : 18;
        vcmCmdEntry(sno, nullptr, 0, XACT_SEND_DATA_TO_HOST | XACT_SEND_STATUS_TO_HOST, sno->itl->sense, alloc, 0,
                    120);
        // The sense has gone as data. Left valid, fctCommandSense would offer it again to a later
        // CHECK CONDITION on this nexus.
        sno->itl->flags &= ~ITL_FLAG_SENSE_VALID;
        return 0;
    }
    if (cdb[0] == 0x12) {
        UINT8* buf = static_cast<UINT8*>(amemcalloc(1, 256, AMEM_IO));
        if (buf == nullptr) return vcmHwError(sno, 0x80, 0x20, 0), 2;
        int len = fctInvalInquiryData(sno, buf);
        int alloc = cdb[3] << 8 | cdb[4];
        // Only shortens: 36 bytes built and 5 asked for sends 5. An allocation of 0 ends in GOOD
        // status without data, and -1 stays negative, so neither branch below runs.
        if (len > alloc) len = alloc;
        if (sno->itl->flags & ITL_FLAG_CANCELLED) logMsg("VCM ABORT Set!\n");
        if (len > 0)
            vcmCmdEntry(sno, nullptr, 0, XACT_SEND_DATA_TO_HOST | XACT_SEND_STATUS_TO_HOST | XACT_SEND_STATUS_IMMED,
                        buf, len, 0, 240);
        else if (len == 0)
            vcmSendStatus(sno, 0);
        amemfree(buf);
        return len < 0 ? 2 : 0;
    }
    vcmLoadSense(sno, 5, 0, 0, 0x25, 0, 0, 0);
    vcmSendStatus(sno, 2);
    return 2;
}

}  // extern "C"
