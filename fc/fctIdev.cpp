// The IDEV operations of an FC host: who it is, abort of a step, INQUIRY
// adjustments by host type, and the LUN list of REPORT LUNS.
#include <string.h>

#include "access/pvl.h"
#include "core/byteOrder.h"
#include "fc/fctarg.h"

extern "C" {

int fctIdevGetInfo(IDEV* idev, int* type, int* chan, int* id, UINT32* hi, UINT32* lo, int* hostType) {
    Fcinit* h = static_cast<Fcinit*>(idev->handle);
    FcCtrl* c = static_cast<FcCtrl*>(h->fcCtrl);
    if (type) *type = IDEV_TYPE_FC;
    if (chan) *chan = c->ctrlIndex + 1;
    if (id) *id = (int)h->loopId;
    if (hi) *hi = h->portNameHi;
    if (lo) *lo = h->portNameLo;
    if (hostType) *hostType = h->hostType;
    return 0;
}

int fctIdevAbort(XACT* x) {
    x->status = 0xFF;
    return 0;
}

int fctIdevScsiOptions(IDEV* idev, void* buf) {
    UINT8* q = static_cast<UINT8*>(buf);
    Fcinit* h = static_cast<Fcinit*>(idev->handle);
    if (h->hostType == 2) q[2] = 3, q[3] = 0x32, q[7] = 0x02;
    if (h->hostType == 3) q[2] = 2, q[3] = 1, q[7] = 0x02;
    int t = q[0] & 0x1F;
    if (t == 1 || t == 7 || t == 8) q[7] &= (UINT8)~0x02;
    return 0;
}

int fctGetLuns(SNO* sno, void* out, int size, int mode) {
    UINT8* buf = static_cast<UINT8*>(out);
    Fcinit* h = static_cast<Fcinit*>(sno->itl->idev->handle);
    Sctrl* s = fctCtrls[static_cast<FcCtrl*>(h->fcCtrl)->index];
    if (s == nullptr) s = fctCtrls[0];
    int n = 0;
    bool active = pvlState == PVL_STATE_ACTIVE;
    for (int lun = 0; lun < fctMaxLuns && lun < 256; lun++) {
        int r = active ? pvlAccessGet(h->portNameHi, h->portNameLo, lun) : lun;
        TDEV* t = r >= 0 && r < FCT_MAX_DEVIDS ? s->tdevByDevId[r] : nullptr;
        if (t == nullptr || t->DeviceType == TDEV_TYPE_NONE || t->CtrlType == TDEV_CTRL_INVALID) continue;
        if (mode == 2 && lun == 0) continue;
        if (8 + 8 * (n + 1) > size) break;
        UINT8* e = buf + 8 + 8 * n;
        memset(e, 0, 8);
        if (mode == 2) {
            e[0] = 0x40, e[1] = (UINT8)lun;
        } else if (mode == 1) {
            int c = 0, i = 0, l = 0;
            UINT32 uh, ul;
            if (vcmGetTargetInfo(t, &c, &i, &l, &uh, &ul) != 0) e[1] = (UINT8)lun;
            else if (t->CtrlType == TDEV_CTRL_SCSI) e[0] = (UINT8)(0x80 | i), e[1] = (UINT8)(l | c << 5);
            else if (t->CtrlType == TDEV_CTRL_SSA || t->CtrlType == TDEV_CTRL_FC) {
                if (i > 31) e[0] = 0x40, e[1] = (UINT8)lun;
                else e[0] = (UINT8)(0xA0 | i), e[1] = (UINT8)(l | c << 5);
            } else if (t->CtrlType == TDEV_CTRL_INTERNAL) e[0] = 0x80;
            else e[1] = (UINT8)lun;
        } else {
            e[1] = (UINT8)lun;
        }
        n++;
    }
    bfPutBe32(buf, (UINT32)(8 * n));
    bfPutBe32(buf + 4, 0);
    return 8 * n + 8;
}

}  // extern "C"
