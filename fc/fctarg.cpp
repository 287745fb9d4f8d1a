// Target controllers and hosts: the start of target mode, the accept and
// notify requests of each port, host slots by loop id, nexus binding by
// host type, the port's device table and the device-map events.
#include <errno.h>
#include <stdio.h>
#include <string.h>

#include "core/amem.h"
#include "core/csSrvc.h"
#include "core/fastLst.h"
#include "core/lbuf.h"
#include "fc/fcEntry.h"
#include "fc/fctarg.h"
#include "fc/fctPriv.h"
#include "pf/log.h"
#include "pf/task.h"
#include "routing/bnxcc.h"
#include "routing/maplib.h"

// Sets up one Sctrl for each port that fcCtrlGet finds, then in a separate step gives the firmware
// accept and notify requests, each backed by an SNO. A host gets a slot by loop id, and each slot
// holds an IDEV and one nexus per LUN. A nexus takes its device from tdevByDevId, or invalTdev
// where the entry is empty. Map events change that table and loosen the nexuses concerned, so the
// next command binds them again. fctargInit must run before fctargEnable, which skips a port whose
// fctCtrls entry is null.
Sctrl* fctCtrls[2] = {nullptr, nullptr};
// fctargInit overwrites this and the notify count, so these initial values hold only until it
// runs.
int fctAcceptPerCtrl = 254;
int fctNotifyPerCtrl = 254;
int fctMaxLuns = 256;
int fctUseExtendedLun = 1;
int fc_debug = 0;
int fc_SrrDebug = 1;
int fctSrrAcc = 1;
// Set, the SSA host side starts a new nexus without the unit attention.
int fctDisableUnitAttention = 0;
int fctNumPoked = 0;
int fc_num_cards = 0;


namespace {

IdevOps hostOps() {
    IdevOps o;
    // Operations not assigned below stay null.
    memset(&o, 0, sizeof o);
    o.entry = fctIdevEntry;
    o.fastEntry = reinterpret_cast<FUNCPTR>(fctIdevFastEntry);
    o.fastEntryDataOutStatus = reinterpret_cast<FUNCPTR>(fctIdevFastEntryDataOutStatus);
    o.done = fctIdevDone;
    o.getInfo = fctIdevGetInfo;
    o.abort = fctIdevAbort;
    o.scsiOpt = fctIdevScsiOptions;
    o.aenEnable = reinterpret_cast<int (*)(SNO*)>(reinterpret_cast<void*>(badfunc));
    o.getLuns = fctGetLuns;
    o.targetReset = fctIdevTargetReset;
    o.clearRsv = fctIdevClearReservations;
    return o;
}

// The channel of a device on this port's access mask: the bit that forbids
// it, or 0 when the mask has no bit for its controller type.
UINT32 maskBit(Sctrl* s, TDEV* t) {
    int chan = 0, id = 0, lun = 0;
    UINT32 hi = 0, lo = 0;
    int first, count;
    // Each controller type owns a run of mask bits: SCSI 0 to 9, FC 10 to 15, SSA 16 to 18.
    // Channels count from 1, so FC channel 2 tests bit 10 + 2 - 1 = 11, mask 0x800.
    switch (t->CtrlType) {
        case TDEV_CTRL_SCSI: first = 0, count = 10; break;
        case TDEV_CTRL_FC: first = 10, count = 6; break;
        case TDEV_CTRL_SSA: first = 16, count = 3; break;
        default: return 0;
    }
    // A failed lookup or a channel outside the type's run yields 0, which the callers read as not
    // forbidden.
    if (vcmGetTargetInfo(t, &chan, &id, &lun, &hi, &lo) != 0) return 0;
    if (chan < 1 || chan > count) return 0;
    return fctFcCtrl(s)->chanMask & (1u << (first + chan - 1));
}

// True when SNOs of the nexus are still queued, served or counted.
bool itlHolds(const ITL* itl) {
    return itl->queue.count != 0 || itl->activeList.count != 0 || itl->CmdPend != 0 ||
           (itl->flags & (ITL_FLAG_QUEUED | ITL_FLAG_SERVED)) != 0;
}

// Binds the nexus to t; the commands it still holds keep their lists, its
// place on the command list and their count: they end first, as they are.
void rebind(ITL* itl, TDEV* t, IDEV* idev) {
    // Decided and copied before vcmInitITL, which sets the nexus up anew. Without the VALID flag
    // the lists and counts are not trusted to mean anything, so nothing is carried over.
    bool live = (itl->flags & ITL_FLAG_VALID) && itlHolds(itl);
    LIST queue = itl->queue, active = itl->activeList;
    NODE link = itl->link;
    UINT32 pend = itl->CmdPend, held = itl->flags & (ITL_FLAG_QUEUED | ITL_FLAG_SERVED);
    vcmInitITL(itl, t, idev);
    if (!live) return;
    itl->queue = queue;
    itl->activeList = active;
    itl->link = link;
    itl->CmdPend = pend;
    // ORed in, so that the flags vcmInitITL has set survive.
    itl->flags |= held;
}

// Leaves the nexus to be bound afresh by its next command; one that still
// holds commands keeps its state until they end (the next command's binding
// waits for them or keeps their lists).
void unbind(ITL* itl) {
    // Either outcome makes fctScanning bind again, since it tests for VALID missing or LOGGED_OUT
    // set. Only the flags change here: the nexus keeps its tdev pointer.
    if ((itl->flags & ITL_FLAG_VALID) && itlHolds(itl))
        itl->flags |= ITL_FLAG_LOGGED_OUT;
    else
        itl->flags = 0;
}

}  // namespace
// The argument is the port index cast to a pointer, not an address. Event word 0 carries the
// device id and word 1 the TDEV address.
extern "C" void fcTargetEventNotify(CsEventMessage* msg, void* arg) {
    int index = (int)(intptr_t)arg;
    Sctrl* s = index >= 0 && index < 2 ? fctCtrls[index] : nullptr;
    if (s == nullptr) return;
    int code = msg->evCode.get();
    int devId = (int)csEvWord(msg, 0);
    TDEV* tdev = reinterpret_cast<TDEV*>((uintptr_t)csEvWord(msg, 1));
    if (code == MAP_EV_PRESENTED) {
        // A device the port's mask forbids, or an id beyond the table, is reported through errno
        // and leaves the nexuses as they were.
        if (fctAddTdev(s, tdev, devId) == -1) {
            errno = EIO;
            return;
        }
        // Only router LUNs 0..255 have a nexus of their own in a host slot.
        if (devId < 0 || devId >= FCT_SPARE_LUN) return;
        // Commands are accepted at interrupt level, so the lock keeps one from arriving between
        // the unbinding of a nexus and the reset of its uaIndex.
        UINT32 key = fastIntLock();
        for (int h = 0; h < FCT_MAX_HOSTS; h++) {
            ITL* itl = &s->hosts[h].itl[devId];
            unbind(itl);
            itl->uaIndex = -1;
        }
        fastIntUnlock(key);
    } else if (code == MAP_EV_WITHDRAWN) {
        // The table entry goes first: a command that binds while the loop runs then finds
        // invalTdev and not the departing device.
        fctRemTdev(s, tdev, devId);
        if (devId < 0 || devId >= FCT_SPARE_LUN) return;
        for (int h = 0; h < FCT_MAX_HOSTS; h++) {
            ITL* itl = &s->hosts[h].itl[devId];
            if (!(itl->flags & ITL_FLAG_VALID) || itl->tdev != tdev) continue;
            // The abort runs outside the interrupt lock, which covers just the change of binding.
            vcmAbortTaskSet(itl);
            UINT32 key = fastIntLock();
            // Since unbind leaves tdev alone, a nexus still holding commands would go on pointing
            // at the withdrawn device. Moving it to invalTdev first prevents that.
            rebind(itl, &s->invalTdev, itl->idev);
            unbind(itl);
            fastIntUnlock(key);
            logMsg("FC %d LUN %d - Removed\n", h, devId);
        }
    }
}

namespace {
// Leaves the request counts alone; the caller must zero them with the arrays gone.
void freeReqs(Sctrl* s) {
    if (s->acceptReqs) amemfree(s->acceptReqs);
    if (s->notifyReqs) amemfree(s->notifyReqs);
    s->acceptReqs = s->notifyReqs = nullptr;
}

}  // namespace

extern "C" {

UINT32 fctReqBlockSize(void) { return sizeof(fcReq) + 64; }

// Without a port the answer is 0, which fctItlInit treats as a plain FC host.
int fctPortHostType(Sctrl* s) { return s != nullptr && s->fcCtrl != nullptr ? fctFcCtrl(s)->hostType : 0; }

int fctargInit(void) {
    fctAcceptPerCtrl = fctNotifyPerCtrl = amemInstalled ? 254 : 64;
    // The setting can only lower the accept count: 100 gives 100 accepts and 254 notifies, while
    // 300 changes nothing.
    if (bnxFcMaxAccept != 0 && bnxFcMaxAccept < fctAcceptPerCtrl) fctAcceptPerCtrl = bnxFcMaxAccept;
    for (int i = 0; i < 2; i++) {
        FcCtrl* c = fcCtrlGet(i);
        if (c == nullptr) continue;
        fc_num_cards++;
        // Zeroed memory is relied on: state 0 marks every host slot free, and the device table
        // starts empty.
        Sctrl* s = static_cast<Sctrl*>(amemcalloc(1, sizeof(Sctrl), AMEM_IO));
        if (s == nullptr) {
            perror("calloc");
            return -1;
        }
        s->fcCtrl = c;
        s->state = 1;
        s->index = (UINT32)i;
        s->ctioErrors = s->extraDevices = 0;
        if (fctUseExtendedLun) fctTdevInit(s);
        s->contFree[0] = s->contFree[1] = nullptr;
        fcInitAllocPool(s);
        // Published before the event registration, because the handler finds its controller
        // through this array and drops events for a null entry.
        fctCtrls[i] = s;
        int handle = 0;
        csRegEventNotify(MAP_EVCLASS, CS_ANY, fcTargetEventNotify, (void*)(intptr_t)i, CS_NOTIFY_ASAP, &handle);
        s->eventHandle = (UINT32)handle;
        // Devices presented before target mode started.
        for (int d = 0; d < MAP_MAX_DEVS; d++) {
            // The scan follows the registration so that no device falls between the two. One seen
            // by both is harmless, as the second add stores the same pointer in the same entry.
            MapDevice* e = mapDevTable[d].linked;
            if (e != nullptr && e->inUse && e->handle != nullptr && e->devId == d)
                fctAddTdev(s, static_cast<TDEV*>(e->handle), d);
        }
    }
    // One task serves both ports. It is not started when an allocation above fails.
    taskSpawn("fctW", 65, 0, 8192, PF_FUNC(fctCheckItl));
    return 0;
}

// A port that fails is logged, and the other is still tried; the result is 0 either way.
int fctargEnable(void) {
    for (int i = 0; i < 2; i++)
        if (fctCtrls[i] != nullptr && fctEnableLun(fctCtrls[i], fctAcceptPerCtrl, fctNotifyPerCtrl) == -1)
            logMsg("Enable LUN fails for FC Channel %d\n", i + 1);
    return 0;
}

// Returns the result of fcExecRequest, or -1 with errno ENOMEM when the blocks cannot be
// allocated.
int fctEnableLun(Sctrl* s, int nAccept, int nNotify) {
    FcCtrl* c = fctFcCtrl(s);
    UINT32 size = c->reqBlockSize;
    // Each count travels in one byte of the entry; 300 would arrive as 44.
    if (nAccept > 255) nAccept = 255;
    if (nNotify > 255) nNotify = 255;
    UINT8* acc = static_cast<UINT8*>(amemcalloc(nAccept > 0 ? nAccept : 1, (int)size, AMEM_IO));
    UINT8* noti = static_cast<UINT8*>(amemcalloc(nNotify > 0 ? nNotify : 1, (int)size, AMEM_IO));
    fcReq* el = static_cast<fcReq*>(amemcalloc(1, (int)size, AMEM_IO));
    if (acc == nullptr || noti == nullptr || el == nullptr) {
        if (acc) amemfree(acc);
        if (noti) amemfree(noti);
        if (el) amemfree(el);
        errno = ENOMEM;
        return -1;
    }
    s->acceptReqs = acc;
    s->notifyReqs = noti;
    s->reqSize = size;
    // Only requests with an SNO behind them are handed to the firmware, so
    // every credit it holds can be served.
    int notifies = 0;
    // Notifies draw on the SNO pool first, so a shortage cuts the accepts: with 300 SNOs and 254
    // wanted of each, 254 notifies and 46 accepts result.
    for (; notifies < nNotify; notifies++) {
        SNO* sno = vcmAllocSno();
        if (sno == nullptr) break;
        // Blocks are spaced by the controller's block size, not by sizeof(fcReq), so the address
        // is worked out in bytes.
        fcReq* r = reinterpret_cast<fcReq*>(noti + size * (UINT32)notifies);
        // The way back from a request to its port: owner leads to the SNO, and idev_data[0] to the
        // Sctrl, as fctScanning follows it.
        sno->idev_data[0] = (UINT32)(uintptr_t)s;
        r->kind = FC_REQ_NOTIFY_ACK;
        r->callback = fctNotifyCallback;
        r->owner = (UINT32)(uintptr_t)sno;
    }
    int accepts = 0;
    for (; accepts < nAccept; accepts++) {
        SNO* sno = vcmAllocSno();
        if (sno == nullptr) break;
        fcReq* r = reinterpret_cast<fcReq*>(acc + size * (UINT32)accepts);
        sno->idev_data[0] = (UINT32)(uintptr_t)s;
        sno->lbuf = lbufPoolGet(4096);
        r->kind = FC_REQ_ACCEPT;
        r->callback = fctAcceptCallback;
        r->owner = (UINT32)(uintptr_t)sno;
    }
    s->acceptCount = (UINT32)accepts;
    s->notifyCount = (UINT32)notifies;
    el->kind = FC_REQ_ENABLE_LUN;
    el->iocbBytes = 64;
    // The counts actually prepared, which may be below those asked for.
    el->iocb[FC_EL_CMD_COUNT] = (UINT8)accepts;
    el->iocb[FC_EL_NOTIFY_COUNT] = (UINT8)notifies;
    el->acceptArray = acc;
    el->notifyArray = noti;
    int rc = fcExecRequest(c, el);
    // On failure the arrays go and the counts drop to 0, so nothing walks freed requests.
    if (rc == -1) {
        freeReqs(s);
        s->acceptCount = s->notifyCount = 0;
    }
    amemfree(el);
    return rc;
}

// Claims the slot whatever its state; choosing a suitable one is up to fctGetInitiator.
int fctInitInit(Sctrl* s, int loopId, int slot) {
    if (s == nullptr || slot < 0 || slot >= FCT_MAX_HOSTS || loopId < 0 || loopId > 255) return -1;
    Fcinit* h = &s->hosts[slot];
    h->loopId = (UINT32)loopId;
    h->state = 1;
    h->fcCtrl = s->fcCtrl;
    s->hostByLoopId[loopId] = h;
    // Zero makes fctItlInit fetch the port's configured type at the next binding.
    h->hostType = 0;
    h->idev.handle = h;
    h->idev.ops = hostOps();
    // Capped at the array size: a fctMaxLuns of 1000 still stops after 257 nexuses.
    int n = fctMaxLuns < FCT_ITLS ? fctMaxLuns : FCT_ITLS;
    for (int i = 0; i < n; i++) unbind(&h->itl[i]);
    return 0;
}

// Slots are tried in a fixed order: logged in with this loop id, logged out with it, free, then
// any logged out. If loop id 5 logged out from slot 7 while slot 2 is free, slot 7 is taken again.
Fcinit* fctGetInitiator(Sctrl* s, int loopId, int noCreate) {
    if (s == nullptr || loopId < 0 || loopId > 255) return nullptr;
    for (int i = 0; i < FCT_MAX_HOSTS; i++)
        if (s->hosts[i].state == 1 && (int)s->hosts[i].loopId == loopId) return &s->hosts[i];
    // With noCreate set, a logged-out host counts as not found.
    if (noCreate) return nullptr;
    UINT32 producer = fctFcCtrl(s)->producer;
    int slot = -1;
    for (int i = 0; i < FCT_MAX_HOSTS && slot < 0; i++)
        if (s->hosts[i].state == 2 && (int)s->hosts[i].loopId == loopId) {
            slot = i;
            if (fc_debug) csLogMsg(producer, "FC ReInit: ID %d", loopId);
        }
    for (int i = 0; i < FCT_MAX_HOSTS && slot < 0; i++)
        if (s->hosts[i].state == 0) {
            slot = i;
            if (fc_debug) csLogMsg(producer, "FC Add Init(F): ID %d", loopId);
        }
    // The lowest-numbered logged-out slot is taken over from another loop id, not the one longest
    // unused.
    for (int i = 0; i < FCT_MAX_HOSTS && slot < 0; i++)
        if (s->hosts[i].state == 2) {
            slot = i;
            if (fc_debug) csLogMsg(producer, "FC Add Init(U): ID %d", loopId);
        }
    // All 64 slots belong to hosts logged in under other loop ids, so the newcomer is reported by
    // an event and refused.
    if (slot < 0) {
        CsEventMessage m;
        csEvInit(&m, producer, CS_EVCLASS_FCAL, 72);
        csEvWordSet(&m, 0, (UINT32)loopId);
        csPostEvent(&m);
        return nullptr;
    }
    fctInitInit(s, loopId, slot);
    return &s->hosts[slot];
}

// Searches both ports by name, and the first logged-in match wins. The nexus is returned whatever
// its flags, so it may be unbound.
ITL* fctFindInitiator(UINT32 hi, UINT32 lo, int lun) {
    if (lun < 0 || lun >= FCT_ITLS) return nullptr;
    for (int p = 0; p < 2; p++) {
        Sctrl* s = fctCtrls[p];
        if (s == nullptr) continue;
        for (int i = 0; i < FCT_MAX_HOSTS; i++)
            if (s->hosts[i].state == 1 && s->hosts[i].portNameHi == hi && s->hosts[i].portNameLo == lo)
                return &s->hosts[i].itl[lun];
    }
    return nullptr;
}

// Never returns null: an index out of range or an empty table entry gives invalTdev.
TDEV* fctItlInit(Sctrl* s, ITL* itl, IDEV* idev, int mapIndex, Fcinit* host) {
    TDEV* t = mapIndex >= 0 && mapIndex < FCT_MAX_DEVIDS ? s->tdevByDevId[mapIndex] : nullptr;
    if (t == nullptr) t = &s->invalTdev;
    // Must precede the flag settings below, since it initialises the nexus and its flags.
    rebind(itl, t, idev);
    if (t->DeviceType == TDEV_TYPE_NONE) itl->flags |= ITL_FLAG_NO_DEVICE;
    // Looked up once and kept in the slot until fctInitInit clears it.
    if (host != nullptr && host->hostType == 0) host->hostType = (UINT8)fctPortHostType(s);
    int type = host != nullptr ? host->hostType : fctPortHostType(s);
    if (type == 4)
        itl->flags |= ITL_FLAG_FC | ITL_FLAG_FC_HOST4;
    else if (type == 9)
        itl->flags |= ITL_FLAG_FC | ITL_FLAG_FC_HOST9;
    else
        itl->flags |= ITL_FLAG_FC;
    itl->hostState = (UINT32)-2;
    if (fcTapeEnable && (t->DeviceType == 1 || t->DeviceType == 8)) itl->flags |= ITL_FLAG_FC_TAPE;
    return t;
}

int fctAccessAllowed(Sctrl* s, TDEV* t) { return s != nullptr && t != nullptr && maskBit(s, t) == 0 ? 1 : 0; }

int fctAddTdev(Sctrl* s, TDEV* t, int devId) {
    if (s == nullptr || t == nullptr || devId < 0) return -1;
    // Checked before the range, so a forbidden device is not counted in extraDevices.
    if (maskBit(s, t) != 0) return -1;
    // Ids from 2048 up have no entry; they are only counted, and fctRemTdev counts them down
    // again.
    if (devId >= FCT_MAX_DEVIDS) {
        s->extraDevices++;
        return -1;
    }
    s->tdevByDevId[devId] = t;
    return devId;
}

// Works by id alone and ignores the device passed. It returns the id even when the entry was
// already empty.
int fctRemTdev(Sctrl* s, TDEV*, int devId) {
    if (s == nullptr || devId < 0) return -1;
    if (devId >= FCT_MAX_DEVIDS) {
        if (s->extraDevices > 0) s->extraDevices--;
        return devId;
    }
    s->tdevByDevId[devId] = nullptr;
    return devId;
}

// A linear search that gives the lowest id when a device is entered more than once.
int fctFindLunFromTdev(Sctrl* s, TDEV* t) {
    if (s == nullptr) return -1;
    for (int i = 0; i < FCT_MAX_DEVIDS; i++)
        if (s->tdevByDevId[i] == t) return i;
    return -1;
}

// Fills the SNO behind an accept request from its entry, binding the nexus first if needed.
int fctScanning(fcReq* req, ITL* itl, IDEV* idev, int mapIndex, Fcinit* host) {
    SNO* sno = reinterpret_cast<SNO*>((uintptr_t)req->owner);
    Sctrl* s = reinterpret_cast<Sctrl*>((uintptr_t)sno->idev_data[0]);
    if (!(itl->flags & ITL_FLAG_VALID) || (itl->flags & ITL_FLAG_LOGGED_OUT))
        if (fctItlInit(s, itl, idev, mapIndex, host) == nullptr) return -1;
    // Set again after each binding, so the following command binds afresh instead of relying on
    // this one.
    itl->flags |= ITL_FLAG_LOGGED_OUT;
    sno->itl = itl;
    // Stored little-endian: bytes 34 12 give tag 0x1234.
    sno->tag = fcLe16(req->iocb + 10);
    // Points into the request's entry without copying, so the request must stay untouched while
    // the command uses its CDB.
    sno->cdb = req->iocb + 20;
    sno->cdbLen = (UINT8)fctCdbLen(sno->cdb[0]);
    sno->idev_data[1] = (UINT32)(uintptr_t)req;
    sno->done = sno->hostMoved = 0;
    sno->xferLen = 0;
    return 40;
}

}  // extern "C"
