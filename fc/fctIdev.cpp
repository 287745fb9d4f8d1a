// The IDEV operations of an FC host: who it is, abort of a step, INQUIRY
// adjustments by host type, and the LUN list of REPORT LUNS.
#include <string.h>

#include "access/pvl.h"
#include "core/byteOrder.h"
#include "core/csSrvc.h"
#include "core/fastLst.h"
#include "fc/fctPriv.h"
#include "pf/log.h"
#include "routing/bnxcc.h"
#include "routing/cdblog.h"
#include "routing/maplib.h"
#include "scsi/scsintEntry.h"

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
    for (int lun = 0; lun < fctMaxLuns && lun < 256; lun++) {
        // The LUNs the host's commands reach: its access while access
        // control is Active (in plain mode the host LUN is the router LUN),
        // only the control LUN while access control did not start, every
        // LUN when it is Inactive or not in use.
        int r = lun;
        if (pvlState == PVL_STATE_ACTIVE) {
            r = pvlAccessGet(h->portNameHi, h->portNameLo, lun);
            if (r >= 0 && !epvlFeatureEnabled) r = lun;
        } else if (pvlState == PVL_STATE_STARTING) {
            r = bnxNoCC <= 1 && lun == bnxCCLun ? lun : -1;
        }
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

namespace {

UINT32 accessSet(Sctrl* s) { return ~static_cast<FcCtrl*>(s->fcCtrl)->chanMask & 0xFFFFu; }

// Whether another port shares the reset: in target mode, sharing a channel
// with the receiving port and, with access control active, a host there
// that shares a LUN with the resetting host.
bool shares(Sctrl* other, UINT32 a, bool active, UINT32 hi, UINT32 lo) {
    FcCtrl* c = static_cast<FcCtrl*>(other->fcCtrl);
    if (!(c->portMode & 1) || !(accessSet(other) & a)) return false;
    return !active || pvlSharedCheck(hi, lo, (int)other->index) == 1;
}

Sctrl* sctrlOf(SNO* sno) {
    if (sno == nullptr || sno->itl == nullptr || sno->itl->idev == nullptr) return nullptr;
    Fcinit* h = static_cast<Fcinit*>(sno->itl->idev->handle);
    if (h == nullptr || h->fcCtrl == nullptr) return nullptr;
    UINT32 i = static_cast<FcCtrl*>(h->fcCtrl)->index;
    return i < 2 ? fctCtrls[i] : nullptr;
}

}  // namespace

int fctIdevTargetReset(SNO* sno) {
    Sctrl* s = sctrlOf(sno);
    if (s == nullptr) return -1;
    FcCtrl* c = static_cast<FcCtrl*>(s->fcCtrl);
    Fcinit* me = static_cast<Fcinit*>(sno->itl->idev->handle);
    cleLog(sno, 4);
    int type = 0, chan = 0, id = 0, ht = 0;
    UINT32 hi = 0, lo = 0;
    vcmGetInitiatorInfo(sno->itl->idev, &type, &chan, &id, &hi, &lo, &ht);
    UINT32 a = accessSet(s);
    bool active = pvlState == PVL_STATE_ACTIVE;
    for (int p = 0; p < 2; p++) {
        Sctrl* o = fctCtrls[p];
        if (o == nullptr || o == s || !shares(o, a, active, hi, lo)) continue;
        fcInitiateLIP(p + 1);
        csLogMsg(c->producer, "INIT LIP on FC %d (%xh, %xh)", p, a, accessSet(o));
    }
    int index = 0;
    if (active) {
        index = pvlInitFind(hi, lo);
        if (index == 0) logMsg("TGTR->PVL No Host: %08x:%08x\n", (int)hi, (int)lo);
    }
    // A host access control does not know resets only what it reaches: the
    // LUNs its own nexuses are bound to a device under. Without access
    // control every LUN is the host's.
    bool unknown = active && index == 0;
    bool every = !active;
    for (int p = 0; p < 2; p++) {
        Sctrl* o = fctCtrls[p];
        if (o == nullptr) continue;
        FcCtrl* oc = static_cast<FcCtrl*>(o->fcCtrl);
        if (o != s && (oc->portMode & 1) && !shares(o, a, active, hi, lo)) continue;
        csLogMsg(c->producer, "Abort All I/O on FC %d\n", p);
        for (int i = 0; i < FCT_MAX_HOSTS; i++) {
            Fcinit* h = &o->hosts[i];
            if (h->state != 1) continue;
            for (int n = 0; n < fctMaxLuns && n < FCT_SPARE_LUN; n++) {
                ITL* itl = &h->itl[n];
                itl->flags &= ~ITL_FLAG_ACA;
                if ((itl->flags & (ITL_FLAG_VALID | ITL_FLAG_NO_DEVICE)) != ITL_FLAG_VALID) continue;
                bool covered = every || (unknown ? me->itl[n].tdev == itl->tdev &&
                                                       (me->itl[n].flags & (ITL_FLAG_VALID | ITL_FLAG_NO_DEVICE)) ==
                                                           ITL_FLAG_VALID
                                                 : pvlInitAccessGet(index, n) >= 0);
                if (covered) vcmAbortTaskSet(itl);
            }
        }
    }
    int count = 0;
    for (int n = 0; n < fctMaxLuns && n < FCT_SPARE_LUN; n++) {
        TDEV* t;
        if (!active) {
            t = s->tdevByDevId[n];
        } else if (unknown) {
            ITL* mine = &me->itl[n];
            t = (mine->flags & (ITL_FLAG_VALID | ITL_FLAG_NO_DEVICE)) == ITL_FLAG_VALID ? mine->tdev : nullptr;
        } else {
            int r = pvlInitAccessGet(index, n);
            t = r >= 0 && r < FCT_MAX_DEVIDS ? s->tdevByDevId[r] : nullptr;
        }
        if (t == nullptr || !fctAccessAllowed(s, t)) continue;
        // Each device is reset through the host's own nexus to it where it
        // has one, so that the reset's unit attention is queued for that
        // device's other hosts, not for the device the request came in on.
        ITL* via = sno->itl;
        for (int k = 0; k < fctMaxLuns && k < FCT_SPARE_LUN; k++) {
            ITL* mine = &me->itl[k];
            if ((mine->flags & (ITL_FLAG_VALID | ITL_FLAG_NO_DEVICE)) == ITL_FLAG_VALID && mine->tdev == t) {
                via = mine;
                break;
            }
        }
        vcmTdevReset(t, via);
        count++;
    }
    if (count) csLogMsg(c->producer, "TGT RESET: %d targets reset\n", count);
    return 0;
}

// The reservation a nexus holds goes, on the device too unless the router
// keeps it: cleared for the router LUN the device is presented at, which is
// not the host's LUN number when access control maps the host's LUNs.
void fctReleaseReservation(ITL* itl) {
    TDEV* t = itl != nullptr ? itl->tdev : nullptr;
    if (t == nullptr || t->ResvITL != itl) return;
    int devId = mapGetDevLunByHandle(t);
    if (devId >= 0 && mapGetDeviceFromSsaLun(devId) == t) clearReservation(devId);
    // Whatever the device answered, and for a device no longer presented,
    // the router's record goes, so that no other host is refused for a host
    // that has left.
    UINT32 key = fastIntLock();
    if (t->ResvITL == itl) t->ResvITL = nullptr, t->reservingITL = nullptr;
    fastIntUnlock(key);
}

// Releases the reservations the host's nexuses hold.
int fctIdevClearReservations(SNO* sno) {
    Fcinit* h = static_cast<Fcinit*>(sno->itl->idev->handle);
    for (int n = 0; n < fctMaxLuns && n < FCT_SPARE_LUN; n++) fctReleaseReservation(&h->itl[n]);
    return 0;
}

}  // extern "C"
