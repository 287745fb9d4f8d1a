// Initiator mode of the FC ports: the start of the mode and of each port,
// the pool of command blocks, the device records (creation, lookup, reuse
// from the removed list), the filling of their TDEVs and their entry in the
// device map with the multipath junction.
#include <stdio.h>
#include <string.h>

#include "core/amem.h"
#include "core/csSrvc.h"
#include "fc/fcin.h"
#include "fc/fciShow.h"
#include <errno.h>
#include "pf/intr.h"
#include "pf/log.h"
#include "pf/task.h"
#include "pf/tick.h"
#include "routing/cdblog.h"
#include "routing/maplib.h"
#include "routing/uaQueue.h"

// Keeps one control record per FC port, holding a free list of command blocks and lists of active
// and removed targets. fcinInit runs once: it starts the ports, then waits until their device
// scans end. A target is created or brought back from the removed list, fcinSetupTarget fills its
// TDEV, and fcinMapTarget enters that TDEV in the device map, using the serial and inquiry data it
// holds. The moves between target lists go under the port's mutex. The command pool goes by the
// interrupt lock instead, since blocks are also taken and freed at interrupt level.
FcInCtrl* pFcInCtrls[FCIN_PORTS];
int fcinMinPool = 256;
int fcinPoolIncrement = 32;
int fcinFastParseEnable = 1;
int fcinInitialized = 0;
int fcinTapeRetries = 8;
int fcinAbortWaitTicks = 0;  // 0: five seconds
UINT32 fcinCmdsLost = 0;
PathOps fcinPaths;
char fcinTimeStamp[64];
int fcScanning = -1;

namespace {

// Builds one zeroed block that belongs to ctrl for good. The semaphore and the request's kind,
// callback, owner and port index are set here once and survive reuse: the allocation routines
// reset only the fields that change from command to command. The block is on no list until grow
// adds it.
FcinCmd* newCmd(FcInCtrl* ctrl, int* notIo) {
    FcinCmd* c = static_cast<FcinCmd*>(amemcalloc(1, sizeof(FcinCmd), AMEM_PCI));
    if (c == nullptr) return nullptr;
    c->ctrl = ctrl;
    c->sem = semBCreate(SEM_Q_FIFO, SEM_EMPTY);
    if (c->sem == nullptr) {
        amemfree(c);
        return nullptr;
    }
    if (!fcInIoSpace(&c->req)) {
        logMsg("%s: Warning pReq-%08x not in iospace\n", (int)(intptr_t) "fcinCmdPoolAdd", (int)(intptr_t)&c->req);
        *notIo = 1;
        return nullptr;
    }
    c->req.kind = FC_REQ_CMD32;
    c->req.callback = fcinCommandCallback;
    c->req.owner = (UINT32)(uintptr_t)c;
    c->req.ctrlIndex = (UINT8)ctrl->portIndex;
    return c;
}

// Adds up to count blocks; how many, or -1 for one outside the I/O window.
int grow(FcInCtrl* ctrl, int count) {
    int added = 0;
    for (; added < count; added++) {
        int notIo = 0;
        FcinCmd* c = newCmd(ctrl, &notIo);
        // Blocks added before this one stay in the pool, so -1 does not mean that the pool is
        // unchanged.
        if (notIo) return -1;
        if (c == nullptr) {
            csLogMsg(ctrl->fcCtrl ? ctrl->fcCtrl->producer : 0, "fcinCmdPoolAdd: No mem for cmd pool, added %d", added);
            return added;
        }
        // Only the linking and the count need the lock. The memory and the semaphore are obtained
        // before it, so interrupts stay locked out for a few instructions per block, not for the
        // whole growth.
        UINT32 key = fastIntLock();
        fastLstAdd(&ctrl->freeCmds, c);
        ctrl->poolSize++;
        fastIntUnlock(key);
    }
    return added;
}

// Makes a zeroed record with empty queues and a fresh path record, but puts it on no list. The
// caller adds it to the active list under the port's mutex. Handle and self both point back at the
// record, so the target can be reached from its TDEV.
FcinTarget* newTarget(FcInCtrl* ctrl, int loopId, UINT32 hi, UINT32 lo, int lun) {
    FcinTarget* t = static_cast<FcinTarget*>(amemcalloc(1, sizeof(FcinTarget), AMEM_PCI));
    if (t == nullptr) return nullptr;
    t->self = t;
    t->uidHi = hi;
    t->uidLo = lo;
    t->loopId = (UINT32)loopId;
    t->lun = (UINT32)lun;
    t->portIndex = ctrl->portIndex;
    t->mapped = 0;
    t->tdev.Handle = t;
    t->tdev.DeviceType = TDEV_TYPE_NONE;
    t->fastQueue.first = t->fastQueue.last = nullptr;
    t->outstanding.first = t->outstanding.last = nullptr;
    tpathInitPath(&t->pathRec);
    return t;
}

bool uidLunMatch(FcinTarget* t, UINT32 hi, UINT32 lo, int lun) {
    return t->uidHi == hi && t->uidLo == lo && t->lun == (UINT32)lun;
}

// Searches by one of two keys: loop id and LUN when byUnit is set, otherwise the 64-bit id in two
// halves and LUN. Callers pass 0 for the key that is not used. The first match in list order wins,
// and the walk takes no lock of its own.
FcinTarget* findIn(LIST* l, UINT32 hi, UINT32 lo, int lun, int loopId, bool byUnit) {
    for (NODE* n = lstFirst(l); n != nullptr; n = lstNext(n)) {
        FcinTarget* t = fcinTargetOfNode(n);
        if (byUnit ? (t->loopId == (UINT32)loopId && t->lun == (UINT32)lun) : uidLunMatch(t, hi, lo, lun)) return t;
    }
    return nullptr;
}

// Revives a removed record. Search and move happen under one hold of the mutex, so no other holder
// of it can take the record in between. The mapped mark and the path record are reset before the
// record turns active, because fcinMapTarget joins a junction only when the path has none yet.
// Null means that nothing matched, and the caller may create a new target.
FcinTarget* xfer(FcInCtrl* ctrl, UINT32 hi, UINT32 lo, int lun, int loopId, bool byUnit) {
    if (ctrl == nullptr) return nullptr;
    semTake(ctrl->mutex, WAIT_FOREVER);
    FcinTarget* t = findIn(&ctrl->removed, hi, lo, lun, loopId, byUnit);
    if (t != nullptr) {
        t->mapped = 0;
        tpathInitPath(&t->pathRec);
        lstDelete(&ctrl->removed, &t->node);
        lstAdd(&ctrl->active, &t->node);
    }
    semGive(ctrl->mutex);
    return t;
}

// The ager of removed targets, once.
void agerStart() {
    static bool started = false;
    if (started) return;
    started = true;
    taskSpawn("tFciAger", 100, 0, 5000, (FUNCPTR)fcinDelAgerTask);
}

}  // namespace

// Takes the index from 0, not the port number from 1. Null comes back for an index out of range
// and also for a port that was not started.
FcInCtrl* fcinCtrlGet(int index) { return index == 0 || index == 1 ? pFcInCtrls[index] : nullptr; }

int fcinCmdPoolAdd(FcInCtrl* ctrl, int count) { return ctrl ? grow(ctrl, count) : -1; }

// Task-level allocation, which may grow the pool. The count is raised together with the first
// attempt and taken back only if growth brought no block either, so cmdsAllocated less cmdsFreed
// gives the blocks not returned: 5 allocated and 3 freed leave 2 out.
FcinCmd* fcinCmdAlloc(FcInCtrl* ctrl) {
    if (ctrl == nullptr) return nullptr;
    UINT32 key = fastIntLock();
    FcinCmd* c = static_cast<FcinCmd*>(fastLstGet(&ctrl->freeCmds));
    ctrl->cmdsAllocated++;
    fastIntUnlock(key);
    if (c == nullptr) {
        // Runs with the lock released, since grow allocates memory and takes the same lock for
        // each block. Another user may empty the list again before the second attempt, so its
        // result is tested too.
        grow(ctrl, fcinPoolIncrement);
        key = fastIntLock();
        c = static_cast<FcinCmd*>(fastLstGet(&ctrl->freeCmds));
        if (c == nullptr) ctrl->cmdsAllocated--;
        fastIntUnlock(key);
        if (c == nullptr) return nullptr;
    }
    c->link.next = c->link.prev = nullptr;
    c->flags = FCIN_CMD_IN_USE;
    c->issues = 0;
    c->compStatus = 0;
    c->buffer = nullptr;
    c->bigBuffer = 0;
    return c;
}

// Allocation for the fast path: it takes no lock itself and never grows the pool. An empty pool
// gives null, which makes fcinDiskFastParse return -1. FCIN_CMD_FAST marks the block as one of the
// fast path's.
FcinCmd* fcinCmdFastAlloc(FcInCtrl* ctrl) {
    if (ctrl == nullptr) return nullptr;
    FcinCmd* c = static_cast<FcinCmd*>(fastLstGet(&ctrl->freeCmds));
    if (c == nullptr) {
        // Not an allocation: the allocated count stays that of the blocks
        // handed out, as the task-level allocation keeps it.
        fcinFastAllocPoolEmpty++;
        csLogMsg(ctrl->fcCtrl ? ctrl->fcCtrl->producer : 0, "fcinCmdFastAlloc: CMD POOL EMPTY (%d)!",
                 (int)fcinFastAllocPoolEmpty);
        return nullptr;
    }
    ctrl->cmdsAllocated++;
    c->link.next = c->link.prev = nullptr;
    c->flags = FCIN_CMD_IN_USE | FCIN_CMD_FAST;
    c->issues = 0;
    c->compStatus = 0;
    c->buffer = nullptr;
    c->bigBuffer = 0;
    return c;
}

void fcinCmdFree(FcinCmd* cmd) {
    if (cmd == nullptr) return;
    // The interrupt lock is taken only when called from a task; at interrupt level the list is
    // changed without it.
    bool task = !intContext();
    UINT32 key = task ? fastIntLock() : 0;
    // A block the controller may still hold is never handed out again.
    if ((cmd->flags & FCIN_CMD_IN_USE) && !(cmd->flags & FCIN_CMD_LOST)) {
        // Clearing the flags also drops FCIN_CMD_IN_USE, so a second free of the same block fails
        // the test above and does not link it into the list twice.
        cmd->flags = 0;
        cmd->sno = nullptr;
        cmd->targetNode = nullptr;
        cmd->link.next = nullptr;
        fastLstAdd(&cmd->ctrl->freeCmds, cmd);
        cmd->ctrl->cmdsFreed++;
    }
    if (task) fastIntUnlock(key);
}

// ---- start

int fcinInitPort(int port) {
    if (port != 1 && port != 2) return -1;
    int mode = fcPortModeGet(port);
    if (mode == -1 || !(mode & 2)) return -1;
    int index = port - 1;
    if (pFcInCtrls[index] != nullptr) return 0;
    FcCtrl* fc = fcSupCtrls[index];
    FcInCtrl* ctrl = static_cast<FcInCtrl*>(amemcalloc(1, sizeof(FcInCtrl), AMEM_SYSTEM));
    if (ctrl == nullptr) {
        csLogMsg(fc ? fc->producer : 0, "fcinInitPort: amemcalloc failure");
        return -1;
    }
    pFcInCtrls[index] = ctrl;
    ctrl->portIndex = (UINT32)index;
    ctrl->fcCtrl = fc;
    ctrl->freeCmds.first = ctrl->freeCmds.last = nullptr;
    // The pool can be filled before the mutex exists because grow uses only the interrupt lock.
    fcinCmdPoolAdd(ctrl, fcinMinPool);
    ctrl->mutex = semMCreate(SEM_Q_PRIORITY);
    if (ctrl->mutex == nullptr) return -1;
    lstInit(&ctrl->active);
    lstInit(&ctrl->removed);
    return 0;
}

// For a port that is already started this changes nothing, since fcinInitPort returns 0 as soon as
// it finds the record.
int fcinRestartChannel(int port) { return fcinInitPort(port); }
int fcinCleanupChannel(int) { return 0; }

int fcinInit(void) {
    if (fcinInitialized == 1) return 0;
    snprintf(fcinTimeStamp, sizeof fcinTimeStamp, "Built %s at %s", __DATE__, __TIME__);
    // These routines are handed to each multipath junction that fcinMapTarget makes, so they are
    // set before the scans begin.
    fcinPaths.testPath = fcinTestPath;
    fcinPaths.displayPath = fcinDisplayPath;
    fcinPaths.handlePathFailure = fcinHandlePathFailure;
    int started = 0;
    for (int index = 0; index < FCIN_PORTS; index++) {
        if (fcCtrlGet(index) != nullptr) {
            if (fcinInitPort(index + 1) == 0) started++;
        } else {
            pFcInCtrls[index] = nullptr;
        }
    }
    if (fcinPvlRegSem == nullptr) fcinPvlRegSem = semMCreate(SEM_Q_FIFO);
    agerStart();
    fcinInitialized = 1;
    fcScanning = 1;
    // With no port started there is nothing to wait for, and fcScanning goes straight to 0.
    if (started > 0) {
        fcinDeviceScan(1);
        fcinDeviceScan(2);
        // A tenth of a second in ticks, but at least one: a clock rate of 60 gives 6, while a rate
        // below 10 would give 0 and the loop would no longer really wait. The delay comes before
        // the first test of the scan state.
        int step = sysClkRateGet() / 10 > 0 ? sysClkRateGet() / 10 : 1;
        do {
            taskDelay(step);
        } while (fcIsScanning(1) == 1 || fcIsScanning(2) == 1);
    }
    fcScanning = 0;
    return 0;
}

// ---- targets

FcinTarget* fcinCreateTarget(FcInCtrl* ctrl, int loopId, UINT32 hi, UINT32 lo, int lun) {
    if (ctrl == nullptr) return nullptr;
    semTake(ctrl->mutex, WAIT_FOREVER);
    FcinTarget* t = newTarget(ctrl, loopId, hi, lo, lun);
    if (t != nullptr) lstAdd(&ctrl->active, &t->node);
    semGive(ctrl->mutex);
    return t;
}

FcinTarget* fcinFindTargetByUidLun(FcInCtrl* ctrl, UINT32 hi, UINT32 lo, int lun) {
    return ctrl ? findIn(&ctrl->active, hi, lo, lun, 0, false) : nullptr;
}

FcinTarget* fcinFindTargetByUnitLun(FcInCtrl* ctrl, int loopId, int lun) {
    return ctrl ? findIn(&ctrl->active, 0, 0, lun, loopId, true) : nullptr;
}

FcinTarget* fcinXferTargetFromPendByUidLun(FcInCtrl* ctrl, UINT32 hi, UINT32 lo, int lun) {
    return xfer(ctrl, hi, lo, lun, 0, false);
}

FcinTarget* fcinXferTargetFromPendByUnitLun(FcInCtrl* ctrl, int loopId, int lun) {
    return xfer(ctrl, 0, 0, lun, loopId, true);
}

// Serves new and revived records alike. It fills the address fields and the TDEV and gives the
// device its entry points. A queue or command log the record already has is kept, with the queue
// emptied, so repeated calls do not allocate them again. A failed queue creation is reported but
// does not change the result.
int fcinSetupTarget(FcInCtrl* ctrl, FcinTarget* target, const UINT8* inquiry) {
    if (ctrl == nullptr || target == nullptr || inquiry == nullptr) return -1;
    target->addrPortIndex = ctrl->portIndex;
    target->addrPortNo = ctrl->portIndex + 1;
    target->addrLoopId = (UINT8)target->loopId;
    target->addrLun = (UINT8)target->lun;
    TDEV* t = &target->tdev;
    t->Handle = target;
    t->CtrlType = TDEV_CTRL_FC;
    t->DeviceType = inquiry[0];
    t->ops.entry = fcinEntry;
    t->ops.getInfo = fcinGetInfo;
    t->ops.abort = fcinAbortCommand;
    t->ops.postSense = fcinPostSense;
    t->ops.devReset = fcinDevReset;
    if (t->UaQueue == nullptr) {
        t->UaQueue = uaQCreate();
        if (t->UaQueue == nullptr) perror("uaQCreate");
    } else {
        uaQClear(static_cast<UaQueue*>(t->UaQueue));
    }
    // The caller may pass the TDEV's own inquiry data, in which case there is nothing to copy.
    // memmove also allows for a source that overlaps the field.
    if (inquiry != t->inquiry) memmove(t->inquiry, inquiry, TDEV_INQUIRY_SIZE);
    // Bit 0x20 of inquiry byte 3 is NormACA in the SCSI standard, so with the fast parse off the
    // stored data no longer announces ACA support.
    if (fcinFastParseEnable == 0) t->inquiry[3] &= ~0x20;
    // Every device keeps a command log, disks too.
    if (t->CLE == nullptr) t->CLE = amemcalloc(1, sizeof(CLE), AMEM_SYSTEM);
    return 0;
}

// Either joins the target to a device the map already knows or enters it as a new one. Both return
// 0, but mapped is set only in the second case, where the map holds this target's own TDEV.
int fcinMapTarget(FcinTarget* target) {
    if (target == nullptr) return -1;
    FcInCtrl* ctrl = fcinCtrlGet((int)target->portIndex);
    if (ctrl == nullptr) return -1;
    int portNo = (int)target->portIndex + 1;
    MapSerial sn = {};
    // The serial data carries its length in byte 3 and its text from byte 4. A length of 12 copies
    // bytes 4 to 15; a longer one is cut to MAP_SERIAL_MAX so that it fits sn.text.
    int n = target->tdev.serial[3];
    sn.len = (UINT8)(n > MAP_SERIAL_MAX ? MAP_SERIAL_MAX : n);
    memcpy(sn.text, target->tdev.serial + 4, sn.len);
    UINT32 mode = 0;
    void* found = mapFindFcalDev(portNo, target->uidHi, target->uidLo, (int)target->lun, &mode, &sn);
    if (found != nullptr) {
        FcinTarget* junction = fcinTargetOf(static_cast<TDEV*>(found));
        // The device was found through another path. The target joins that junction only in
        // automatic mode, when it is not the junction itself, belongs to none yet, and the record
        // found really is multipath.
        if (mode == MAP_PATH_AUTO && junction != nullptr && junction != target &&
            tpathGetJunction(&target->pathRec) == nullptr && tpathIsMultipath(&junction->pathRec)) {
            tpathAddPath(&target->pathRec, &junction->pathRec, target);
            target->tdev.localRsv = 1;
        }
        return 0;
    }
    if (mapAddFcalDev(portNo, (int)target->loopId, &target->tdev, target->uidHi, target->uidLo, (int)target->lun,
                      target->tdev.serial, fcinRmvDev) != 0)
        return -1;
    target->mapped = 1;
    // In automatic mode the mapped record becomes the junction and leaves the active list. A
    // second record with the same ids takes its place there as the first real path, so searches of
    // the active list find the path while the map keeps pointing at the junction.
    if (mapPathMode == MAP_PATH_AUTO) {
        semTake(ctrl->mutex, WAIT_FOREVER);
        lstDelete(&ctrl->active, &target->node);
        FcinTarget* second = newTarget(ctrl, (int)target->loopId, target->uidHi, target->uidLo, (int)target->lun);
        if (second == nullptr) {
            // The map holds the target: it stays, as a single path, for
            // the caller must not free it.
            lstAdd(&ctrl->active, &target->node);
            semGive(ctrl->mutex);
            return 0;
        }
        lstAdd(&ctrl->active, &second->node);
        second->tdev.localRsv = 1;
        // Must come before the copies below: it writes the standard entry points, which the
        // junction's then replace. It also gives the path a unit attention queue and command log
        // of its own.
        fcinSetupTarget(ctrl, second, target->tdev.inquiry);
        // The path carries the junction's set-up: operations and serial.
        second->tdev.ops = target->tdev.ops;
        second->tdev.blockSize = target->tdev.blockSize;
        second->tdev.blocks = target->tdev.blocks;
        memcpy(second->tdev.serial, target->tdev.serial, TDEV_SERIAL_SIZE);
        second->setupDone = 1;
        tpathNewMultipath(&second->pathRec, &target->pathRec, second, target, &fcinPaths);
        target->tdev.localRsv = 1;
        semGive(ctrl->mutex);
    }
    return 0;
}

extern "C" {

// A caller may pass null for a count it does not want.
int fcinCtrlCounts(FcInCtrl* ctrl, UINT32* allocated, UINT32* freed, UINT32* pool) {
    if (ctrl == nullptr) return -1;
    if (allocated != nullptr) *allocated = ctrl->cmdsAllocated;
    if (freed != nullptr) *freed = ctrl->cmdsFreed;
    if (pool != nullptr) *pool = ctrl->poolSize;
    return 0;
}

// The active targets' queue lengths, taken under the port's mutex.
int fcinTargetQueues(FcInCtrl* ctrl, FcinQueueCount* out, int max) {
    if (ctrl == nullptr || out == nullptr || max <= 0) return 0;
    int n = 0;
    semTake(ctrl->mutex, WAIT_FOREVER);
    for (NODE* node = lstFirst(&ctrl->active); node != nullptr && n < max; node = lstNext(node)) {
        FcinTarget* t = fcinTargetOfNode(node);
        // The mutex keeps the list of targets still, but commands move between these two queues
        // under the interrupt lock. Holding it for one target at a time makes each pair of counts
        // agree while keeping the locked stretch short.
        UINT32 key = fastIntLock();
        out[n] = {(int)t->loopId, (int)t->lun, fastLstCount(&t->fastQueue), fastLstCount(&t->outstanding)};
        fastIntUnlock(key);
        n++;
    }
    semGive(ctrl->mutex);
    return n;
}

}  // extern "C"
