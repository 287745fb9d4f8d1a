// Restart, cleanup and checks of a port's target side: the flush of what
// the firmware held before a controller restart, ENABLE LUN again after
// it, the shell's own restart, the watchdog task "fctW", and the carrying
// of a returning host's reservations.
#include <errno.h>
#include <stdio.h>
#include <string.h>

#include "access/pvl.h"
#include "core/amem.h"
#include "core/csSrvc.h"
#include "core/fastLst.h"
#include "core/lbuf.h"
#include "fc/fcEntry.h"
#include "fc/fctarg.h"
#include "fc/fctPriv.h"
#include "pf/log.h"
#include "pf/task.h"
#include "pf/tick.h"
#include "routing/maplib.h"
#include "routing/vcmExt.h"

namespace {

// Every continue request the firmware still holds completes as flushed.
int flushConts(Sctrl* s) {
    // A port whose continue pool was not allocated has nothing to flush, and that counts as
    // success. The lock is held over the whole walk, so the callbacks below run under it and must
    // not wait for anything.
    FcCont* pool = static_cast<FcCont*>(s->contPool);
    if (pool == nullptr) return 0;
    UINT32 key = fastIntLock();
    for (int i = 0; i < FCT_CONTS; i++) {
        FcCont* k = &pool[i];
        if (!fcInIoSpace(k)) {
            fastIntUnlock(key);
            logMsg("%s: Warning pReq-%08x not in iospace\n", (int)"fctCleanupChannel", (int)(uintptr_t)k);
            return -1;
        }
        // A request is still out when it has an XACT, or when its waiter gave up on it and left
        // timedOut set. The second kind has no XACT any more, yet it must go through the callback
        // too, because that is what clears timedOut and puts it back in the free list.
        if (k->xact == nullptr && !k->timedOut) continue;
        // fctCtioDone reads this completion code: 0xFFFF gives the step status 0xFF, wakes a
        // waiting routing task, whose fcSendCTIO then returns -1, or runs the completion of a fast
        // step.
        fcPutLe16(k->req.iocb + FC_CT_COMPLETION, 0xFFFF);
        if (k->req.callback) k->req.callback(&k->req, nullptr);
    }
    fastIntUnlock(key);
    return 0;
}

// Moves the logged-in hosts (state 1) to state 2 and ends what their nexuses were doing. Entries
// in another state are left alone, so a second call does not disturb names saved by the first.
void logoutAll(Sctrl* s) {
    for (int i = 0; i < FCT_MAX_HOSTS; i++) {
        Fcinit* h = &s->hosts[i];
        if (h->state != 1) continue;
        h->state = 2;
        // The name is kept as the previous one so that fctReservationCheck can recognise the host
        // when it logs in again. A zero high word saves nothing, which keeps an older saved name.
        if (h->portNameHi != 0) h->prevNameHi = h->portNameHi, h->prevNameLo = h->portNameLo;
        h->portNameHi = h->portNameLo = 0;
        h->hostType = 0;
        for (int n = 0; n < FCT_SPARE_LUN; n++) {
            ITL* itl = &h->itl[n];
            if (itl->flags & ITL_FLAG_VALID) {
                vcmAbortTaskSet(itl);
                // The device's reservation is dropped when this very nexus holds it; one held by
                // another host's nexus stays.
                if (itl->tdev != nullptr && itl->tdev->ResvITL == itl) itl->tdev->ResvITL = nullptr;
            }
            itl->flags |= ITL_FLAG_LOGGED_OUT;
        }
    }
}

// State 2 must come first: fctIdevEntry refuses new steps unless the state is 1. A routing task
// that had already passed that test may still send a CTIO2 after the first pass, so half a second
// later a second pass completes those as well. If the first pass fails, the hosts are not logged
// out.
int flush(Sctrl* s) {
    s->state = 2;
    if (flushConts(s) != 0) return -1;
    logoutAll(s);
    taskDelay(sysClkRateGet() / 2);
    return flushConts(s);
}

// ENABLE LUN with the port's own requests again; 0 or the status.
int enableAgain(Sctrl* s, int ispId) {
    // The ENABLE LUN request is allocated for this one call. errno ENOMEM is part of the result,
    // since fctRestart uses it to stop retrying.
    FcCtrl* c = static_cast<FcCtrl*>(s->fcCtrl);
    fcReq* el = static_cast<fcReq*>(amemcalloc(1, (int)c->reqBlockSize, AMEM_IO));
    if (el == nullptr) {
        printf("Controller Restart %d, no memory\n", ispId);
        errno = ENOMEM;
        return -1;
    }
    // A request whose command still runs in a routing task stays with it:
    // ENABLE LUN hands over only the others, and the command's end gives
    // its request back (see handBackWithheld), so no new command lands in
    // an SNO in use.
    UINT32 key = fastIntLock();
    UINT8* acc = static_cast<UINT8*>(s->acceptReqs);
    for (UINT32 i = 0; acc != nullptr && i < s->acceptCount; i++) {
        // The requests lie reqSize bytes apart, so they are addressed by bytes and not by indexing
        // an fcReq array.
        fcReq* r = reinterpret_cast<fcReq*>(acc + s->reqSize * i);
        // Withheld copies busy, and the lock keeps a command from ending between the two lines. A
        // busy request keeps its callback, while an idle one gets the accept callback back before
        // the firmware can use it.
        FCT_REQ_WITHHELD(r) = FCT_REQ_BUSY(r);
        if (!FCT_REQ_BUSY(r)) r->callback = fctAcceptCallback;
    }
    UINT8* no = static_cast<UINT8*>(s->notifyReqs);
    for (UINT32 i = 0; no != nullptr && i < s->notifyCount; i++) {
        fcReq* r = reinterpret_cast<fcReq*>(no + s->reqSize * i);
        FCT_REQ_WITHHELD(r) = FCT_REQ_BUSY(r);
    }
    fastIntUnlock(key);
    el->kind = FC_REQ_ENABLE_LUN;
    el->iocbBytes = 64;
    // Both counts go into single bytes, so neither may exceed 255.
    el->iocb[FC_EL_CMD_COUNT] = (UINT8)s->acceptCount;
    el->iocb[FC_EL_NOTIFY_COUNT] = (UINT8)s->notifyCount;
    el->acceptArray = s->acceptReqs;
    el->notifyArray = s->notifyReqs;
    int rc = fcExecRequest(c, el);
    // The counts are read back before the request is freed, because the failure message prints
    // them as they stand after the call.
    int cmds = el->iocb[FC_EL_CMD_COUNT], notifies = el->iocb[FC_EL_NOTIFY_COUNT];
    amemfree(el);
    // Status 0x3E is accepted like 0, and the caller then sees 0. Other values are returned
    // unchanged and leave the port out of service.
    if (rc != 0 && rc != 0x3E) {
        printf("Enable LUN Fails - sts %04xh LUN %d, CMDS %d, Notifies %d\n", rc, 0, cmds, notifies);
        return rc;
    }
    return 0;
}

// The port serves again. A withheld request whose command ended while the
// port was down was not given back then (its end found the port stopped):
// it goes to the firmware now, with the credit it is owed.
void handBackWithheld(Sctrl* s) {
    FcCtrl* c = static_cast<FcCtrl*>(s->fcCtrl);
    int notifies = 0;
    UINT32 key = fastIntLock();
    // The state changes under the same lock that fctIdevDone takes to clear busy and read the
    // state. A notify that ended earlier is therefore found here, idle and still withheld, and one
    // that ends later sees state 1 and is acknowledged by fctIdevDone itself. Setting the state
    // outside the lock could lose a request or hand it over twice.
    s->state = 1;
    UINT8* acc = static_cast<UINT8*>(s->acceptReqs);
    for (UINT32 i = 0; acc != nullptr && i < s->acceptCount; i++) {
        fcReq* r = reinterpret_cast<fcReq*>(acc + s->reqSize * i);
        // A request still busy is skipped with its withheld mark intact; its own command's end
        // gives it back.
        if (!FCT_REQ_WITHHELD(r) || FCT_REQ_BUSY(r)) continue;
        FCT_REQ_WITHHELD(r) = 0;
        r->callback = fctAcceptCallback;
        r->iocbBytes = 42;
        fcDoAccecptFast(c, r);
        fcAddToShortage(c);
    }
    UINT8* no = static_cast<UINT8*>(s->notifyReqs);
    for (UINT32 i = 0; no != nullptr && i < s->notifyCount; i++) {
        fcReq* r = reinterpret_cast<fcReq*>(no + s->reqSize * i);
        if (!FCT_REQ_WITHHELD(r) || FCT_REQ_BUSY(r)) continue;
        FCT_REQ_WITHHELD(r) = 0;
        r->callback = fctNotifyCallback;
        r->link.owner = r;
        // Notify requests join the controller's list here and are merely counted; their credit
        // follows in one MODIFY LUN after the lock is released. With three notifies waiting, that
        // request carries a count of 3. Accept requests get their credit one by one through
        // fcAddToShortage.
        fcListAppend(&c->notifyFirst, &c->notifyLast, &r->link);
        notifies++;
    }
    fastIntUnlock(key);
    if (notifies == 0) return;
    fcReq* m = static_cast<fcReq*>(amemcalloc(1, (int)c->reqBlockSize, AMEM_IO));
    if (m == nullptr) return;
    m->kind = FC_REQ_MODIFY_LUN;
    m->iocbBytes = 64;
    m->iocb[FC_EL_OPERATORS] = 1;
    m->iocb[FC_EL_NOTIFY_COUNT] = (UINT8)notifies;
    fcExecRequest(c, m);
    amemfree(m);
}

}  // namespace

extern "C" {

// ISP ids start at 1 and fctCtrls at 0. errno is not touched on success, so it tells something
// only after a null return; the cleanup and restart calls below use it to tell a missing
// controller from a bad id.
Sctrl* fctCtrlFor(int ispId) {
    if (ispId < 1 || ispId > 2) {
        errno = EINVAL;
        return nullptr;
    }
    Sctrl* s = fctCtrls[ispId - 1];
    if (s == nullptr) errno = ENODEV;
    return s;
}

// A port without target mode started has nothing to clean up or give back:
// its controller restart goes on.
int fctCleanupChannel(int ispId) {
    Sctrl* s = fctCtrlFor(ispId);
    if (s == nullptr) return errno == ENODEV ? 0 : -1;
    // The result of the flush is ignored so that the controller restart goes on regardless. The
    // port stays in state 2 until fctRestartChannel puts it in 1 or 3.
    flush(s);
    return 0;
}

// Second half of a controller restart, to be called after fctCleanupChannel and once the firmware
// runs again. The state becomes 1 when ENABLE LUN succeeds and 3 when it fails; in state 3 routing
// steps are still refused.
int fctRestartChannel(int ispId) {
    Sctrl* s = fctCtrlFor(ispId);
    if (s == nullptr) return errno == ENODEV ? 0 : -1;
    int rc = enableAgain(s, ispId);
    if (rc == 0) {
        handBackWithheld(s);
    } else {
        s->state = 3;
        printf("Controller Restart %d Failed\n", ispId);
    }
    return rc;
}

// Restarts the port from halt to ENABLE LUN. State 2 marks a restart under way and turns a second
// caller away, while a port left in state 3 by an earlier failure may be tried again.
int fctRestart(int ispId) {
    Sctrl* s = fctCtrlFor(ispId);
    if (s == nullptr) return -1;
    if (s->state == 2) {
        printf("FCT Restart: Chan %d, already Restarting\n", ispId);
        return -1;
    }
    s->state = 2;
    printf("FCT Restart %d: FC (%p) %p\n", ispId, (void*)s, s->fcCtrl);
    int rc = -1;
    // One attempt and up to four retries, each starting with a new halt. rc is nonzero whenever
    // the loop goes round again, so if the last halt fails the port still ends as failed.
    for (int k = 0; k < 5; k++) {
        if (k > 0) printf("FCT Restart %d: Retry %d\n", ispId, k);
        if (fcHaltCtlr(ispId) != 0) {
            printf("fcHaltCtlr for channel %d failed\n", ispId);
            continue;
        }
        flush(s);
        if ((rc = fcInitCtlr(ispId, 0)) != 0) {
            printf("fcInitCtlr for channel %d failed\n", ispId);
            continue;
        }
        // Without bit 0 of portMode no ENABLE LUN is sent; rc is 0 here, so the restart counts as
        // successful.
        if (!(static_cast<FcCtrl*>(s->fcCtrl)->portMode & 1)) break;
        // Out of memory is not retried; errno is this call's.
        errno = 0;
        rc = enableAgain(s, ispId);
        if (rc == 0 || errno == ENOMEM) break;
    }
    if (rc == 0) {
        handBackWithheld(s);
        printf("Controller Restart %d Successfull\n", ispId);
    } else {
        s->state = 3;
        printf("Controller Restart %d Failed\n", ispId);
    }
    return rc;
}

// Counts the transfer errors that postXferError has posted for the port, or gives -1 without a
// target controller. The id is tested here directly, so errno stays as it was.
int fctErrCount(int ispId) {
    Sctrl* s = ispId >= 1 && ispId <= 2 ? fctCtrls[ispId - 1] : nullptr;
    return s != nullptr ? (int)s->ctioErrors : -1;
}

// This is the firmware state kept by the FC controller, not the target side's own state of 1, 2 or
// 3.
int fctGetChanState(int ispId) {
    FcCtrl* c = ispId >= 1 && ispId <= 2 ? fcCtrlGet(ispId - 1) : nullptr;
    return c != nullptr ? (int)c->fwState : -1;
}

int fctCheck(void) {
    int n = 0;
    for (int p = 0; p < 2; p++) {
        FcCtrl* c = fcCtrlGet(p);
        if (c == nullptr) continue;
        printf("Ctrl %d State %d\n", p + 1, (int)c->fwState);
        n++;
    }
    return n;
}

int fcDiagReport(void) {
    for (int d = 0; d < MAP_MAX_DEVS; d++) {
        TDEV* t = static_cast<TDEV*>(mapGetDeviceFromSsaLun(d));
        if (t == nullptr || t->ResvITL == nullptr) continue;
        // The nexus's tdev is printed along with that device's own ResvITL, so a reservation whose
        // two ends disagree can be seen.
        ITL* itl = t->ResvITL;
        printf("Reserved LUN %d\n", d);
        printf("  ITL %p: Flags 0x%x tdev  %p   idev %p\n", (void*)itl, itl->flags, (void*)itl->tdev, (void*)itl->idev);
        if (itl->tdev != nullptr)
            printf("  TDEV %p:  Device Type %d Ctrl Type %d ResvITL  %p\n", (void*)itl->tdev, (int)itl->tdev->DeviceType,
                   (int)itl->tdev->CtrlType, (void*)itl->tdev->ResvITL);
    }
    fctShowChan(1, 1);
    fctShowChan(2, 1);
    return 0;
}

// Watchdog loop that never returns. Every 60 ticks it looks for nexuses that have commands queued
// but that no task is serving or about to serve.
void fctCheckItl(void) {
    for (;;) {
        taskDelay(60);
        for (int p = 0; p < 2; p++) {
            Sctrl* s = fctCtrls[p];
            if (s == nullptr) continue;
            for (int i = 0; i < FCT_MAX_HOSTS; i++) {
                Fcinit* h = &s->hosts[i];
                if (h->state == 0) continue;
                for (int n = 0; n < fctMaxLuns && n < FCT_ITLS; n++) {
                    ITL* itl = &h->itl[n];
                    // Both bits are tested at once: the nexus must be valid and must not be marked
                    // as having no device.
                    if ((itl->flags & (ITL_FLAG_VALID | ITL_FLAG_NO_DEVICE)) != ITL_FLAG_VALID) continue;
                    taskDelay(0);
                    UINT32 key = fastIntLock();
                    // With count 3 and neither flag set the nexus is signalled once; with SERVED
                    // or QUEUED set it is left alone. Count and flags are read under the lock so
                    // that they belong together, and the lock is released around vcmCmdSignal.
                    if (itl->queue.count != 0 && !(itl->flags & (ITL_FLAG_SERVED | ITL_FLAG_QUEUED))) {
                        fastIntUnlock(key);
                        vcmCmdSignal(itl);
                        key = fastIntLock();
                        fctNumPoked++;
                        if (fc_debug) {
                            logMsg("fct: Revived Stuck ITL (%d)\n", fctNumPoked);
                            csLogMsg(static_cast<FcCtrl*>(s->fcCtrl)->producer, "Revived Stuck ITL (%d)", fctNumPoked);
                        }
                    }
                    fastIntUnlock(key);
                }
            }
        }
    }
}

// Finds the entries a returning host left behind on either port and moves their reservations to
// its new nexuses. The host's port is found by checking which controller's host array contains the
// pointer.
void fctReservationCheck(Fcinit* host) {
    if (host == nullptr) return;
    Sctrl* mine = nullptr;
    for (int p = 0; p < 2; p++)
        if (fctCtrls[p] != nullptr && host >= fctCtrls[p]->hosts && host < fctCtrls[p]->hosts + FCT_MAX_HOSTS)
            mine = fctCtrls[p];
    for (int p = 0; p < 2; p++) {
        Sctrl* s = fctCtrls[p];
        if (s == nullptr) continue;
        for (int i = 0; i < FCT_MAX_HOSTS; i++) {
            Fcinit* o = &s->hosts[i];
            if (o == host || o->state == 0) continue;
            // A second entry logged in under the same name is logged out when it is on the host's
            // own port; on the other port it stays logged in.
            if (s == mine && o->state == 1 && o->portNameHi == host->portNameHi && o->portNameLo == host->portNameLo)
                fctInitLogout(o);
            if (o->prevNameHi != host->portNameHi || o->prevNameLo != host->portNameLo) continue;
            if (fc_debug)
                csLogMsg(0, "Host Port from %d %d to %d %d", p, (int)o->loopId, mine ? (int)mine->index : -1,
                         (int)host->loopId);
            // The old entry is released and its saved name cleared, so it cannot match again. Its
            // nexuses are used below just as addresses to compare with.
            o->state = 0;
            o->prevNameHi = o->prevNameLo = 0;
            for (int n = 0; n < fctMaxLuns && n < FCT_SPARE_LUN; n++) {
                int r = n;
                // With access control active, the host's LUN n is translated to a device number,
                // and a negative result means there is nothing to carry. If LUN 5 maps to device
                // 12 and the old entry's itl[5] holds device 12, the new entry's itl[5] takes it
                // over.
                if (pvlState == PVL_STATE_ACTIVE) r = pvlAccessGet(host->portNameHi, host->portNameLo, n);
                if (r < 0) continue;
                TDEV* t = static_cast<TDEV*>(mapGetDeviceFromSsaLun(r));
                if (t != nullptr && t->ResvITL == &o->itl[n]) t->ResvITL = &host->itl[n];
            }
        }
    }
}

}  // extern "C"
