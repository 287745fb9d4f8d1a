// Access decisions on the Fibre Channel command path: the lock-free decision
// of the target side's interrupt handler, the access-control task "pvlFc%d"
// that decides deferred commands, the locked look-ups, the clearing of
// deferred commands, node-name conversion and the shared-LUN test.
#include <stdio.h>
#include <string.h>

#include "access/pvl.h"
#include "core/byteOrder.h"
#include "core/csSrvc.h"
#include "core/fastLst.h"
#include "pf/log.h"
#include "pf/task.h"
#include "pf/tick.h"
#include "routing/bnxcc.h"

// Defers commands from interrupt level to a task and decides which device a host's LUN leads to.
// pvlFcCmdSignal queues an SNO and pvlFcTask takes them off one by one. For each, serve finds the
// host's block and ITL, keeps a valid binding or looks up the port name and access and binds the
// ITL, then passes the SNO to vcmCmd. The look-ups return -2 for a host without an online record,
// -1 for no access and otherwise a non-negative result. The list is touched only under the
// interrupt lock; the locked look-ups use the table mutexes.
SEM_ID pvlFcCmdSem = nullptr;
FastLst pvlFcCmdList = {nullptr, nullptr};

namespace {

// Offsets in the request block and its firmware entry.
const int kReqChannel = 4, kReqProc = 5, kEntry = 20;
// These count from the firmware entry, so eLoopId is byte 29 of the block. eTag and eNotLun share
// offset 10: a command carries its tag there, other requests their LUN field.
const int eLoopId = 9, eTag = 10, eStatus = 14, eAttr = 17, eTaskFlags = 18, eExec = 19, eCdb = 20, eExpLen = 36,
          eLun = 40, eNotLun = 10;

bool inIoSpace(const void* p) { return p != nullptr && reinterpret_cast<uintptr_t>(p) >= 0x02000000u; }

// Read byte by byte, so neither alignment nor the CPU's byte order matters: 34 12 gives 0x1234.
UINT16 le16(const UINT8* p) { return (UINT16)(p[0] | p[1] << 8); }
UINT32 le32(const UINT8* p) { return (UINT32)p[0] | (UINT32)p[1] << 8 | (UINT32)p[2] << 16 | (UINT32)p[3] << 24; }

// The online record of a WWN; lock-free readers see a record only once it is
// whole (see pvlDynInitInstall).
PvlOnlineRecord* onlineOf(UINT32 hi, UINT32 lo) {
    // A name not yet read is 0:0 and must not match a record whose name words are zero.
    if (pvlDynTab == nullptr || (hi == 0 && lo == 0)) return nullptr;
    for (int i = 0; i < PVL_MAX_HOSTS; i++) {
        PvlOnlineRecord* o = &pvlDynTab[i];
        if (o->wwnHi == hi && o->wwnLo == lo) {
            // Keeps the caller's reads of access and map from moving ahead of the name match.
            __atomic_thread_fence(__ATOMIC_ACQUIRE);
            return o;
        }
    }
    return nullptr;
}

// Turns a host LUN into a router LUN, or -1. With the feature on, map[3] = 7 gives 7; with it off,
// a non-zero access[3] gives 3 itself.
int decide(const PvlOnlineRecord* o, int lun) {
    if (lun < 0 || lun > 255) return -1;
    if (!epvlFeatureEnabled) return o->access[lun] ? lun : -1;
    UINT16 m = o->map[lun];
    return m == PVL_UNMAPPED || m > PVL_MAX_ROUTER_LUN ? -1 : m;
}

// Below the ready states access control did not start: a new nexus reaches
// only the control LUN.
int failClosed(int lun) { return bnxNoCC <= 1 && lun == bnxCCLun ? lun : -1; }

// Tells whether a pvlAccessGet result is a router LUN to bind. With the feature off the result is
// the raw access byte, so serve binds the host's own LUN instead.
int activeMapped(int access) { return pvlState == PVL_STATE_ACTIVE && epvlFeatureEnabled && access >= 0; }

// Builds the transaction inside the SNO, so the SNO must outlive it. Without an idev or its entry
// routine nothing is sent.
void sendStatus(SNO* sno, TDEV* tdev, ITL* itl, int status) {
    XACT* x = &sno->xact;
    memset(x, 0, sizeof *x);
    x->sno = sno;
    x->tdev = tdev;
    x->idev = itl->idev;
    x->itl = itl;
    x->status = (UINT8)status;
    x->flags = XACT_SEND_STATUS_TO_HOST;
    sno->done = 0;
    sno->flags |= SNO_FLAG_ACTION_IDEV;
    if (itl->idev != nullptr && itl->idev->ops.entry != nullptr) itl->idev->ops.entry(x);
}

// One deferred SNO, taken off the list.
void serve(SNO* sno) {
    Sctrl* sctrl = reinterpret_cast<Sctrl*>((uintptr_t)sno->idev_data[0]);
    UINT8* req = reinterpret_cast<UINT8*>((uintptr_t)sno->idev_data[1]);
    if (!inIoSpace(req) || sctrl == nullptr) {
        // A request the driver could not have handed over: it goes back and
        // the task goes on with the others.
        logMsg("%s: Warning pReq-%08x not in iospace\n", (int)"pvlFcTask", (int)(uintptr_t)req);
        fctIdevDone(sno);
        return;
    }
    if (req[kReqProc] != 1) {
        csLogMsg(pvlPCode, "sno(%p) no PROC flg (0x%x) tag %04xh", (void*)sno, sno->flags, sno->tag);
        return;
    }
    UINT8* e = req + kEntry;
    bool cmd = sno->reqType == 0;
    int loopId = e[eLoopId];
    int lunField;
    if (cmd) {
        pvlInboundRcvd++;
        if ((le16(e + eStatus) & 0x3F) != 0x3D) {
            csLogMsg(pvlPCode, "Invalid message");
            fctIdevDone(sno);
            return;
        }
        lunField = le16(e + eLun);
    } else {
        lunField = le16(e + eNotLun);
    }
    int chan = req[kReqChannel];
    Fcinit* b = fctGetInitiator(sctrl, loopId, 0);
    if (b == nullptr) {
        csLogMsg(pvlPCode, "Fcinit is NULL");
        fctIdevDone(sno);
        return;
    }
    int hostType = b->hostType != 0 ? b->hostType : fctPortHostType(sctrl);
    int lun = hostType == 4 ? fctHPUXLun(lunField) : lunField;
    if (lun > fctMaxLuns || lun < 0 || lun > FCT_SPARE_LUN) lun = FCT_SPARE_LUN;
    ITL* itl = &b->itl[lun];
    if (pvlDebug > 2)
        logMsg("PVL Task: Ch %d, LoopId %d, LUN %d, WWN %08X:%08X, Flags %08X\n", chan, loopId, lun,
               (int)b->portNameHi, (int)b->portNameLo, (int)itl->flags);
    TDEV* tdev;
    // An earlier decision stands while the nexus is valid, so no access look-up is made. A logout
    // forces a new one.
    if ((itl->flags & ITL_FLAG_VALID) && !(itl->flags & ITL_FLAG_LOGGED_OUT)) {
        pvlInboundBypass++;
        tdev = itl->tdev;
    } else {
        // The name is read once and kept in the block. If the read fails it stays 0:0, and the
        // next command that needs a decision tries again.
        if (b->portNameHi == 0 && b->portNameLo == 0) {
            UINT8 n[8];
            if (fcPortNameGet(chan + 1, loopId, n) != 0) {
                csLogMsg(pvlPCode, "fcPortNameGet(%d, %d) FAILED.", chan + 1, loopId);
                fctIdevDone(sno);
                return;
            }
            b->portNameHi = bfGetBe32(n);
            b->portNameLo = bfGetBe32(n + 4);
            if (pvlDebug > 2)
                logMsg("PVL New WWN: Ch %d, LoopId %d, LUN %d, WWN %08X:%08X, Flags %08X\n", chan, loopId, lun,
                       (int)b->portNameHi, (int)b->portNameLo, (int)itl->flags);
            fctReservationCheck(b);
        }
        int access = pvlAccessGet(b->portNameHi, b->portNameLo, lun);
        int bind = activeMapped(access) ? access : lun;
        // The host has no online record yet: install it, then look again. If that fails access
        // stays -2, which in the active state binds the invalid-LUN device.
        if (access == -2) {
            // Conversion comes before the install, so that a record stored under the node name
            // already carries the port name by then. The counter holds how many conversions are
            // still expected.
            if (pvlNodeNameConversion != 0) {
                UINT8 n[8];
                if (fcNodeNameGet(chan + 1, loopId, n) != 0) {
                    csLogMsg(pvlPCode, "fcNodeNameGet(%d, %d) FAILED.", chan + 1, loopId);
                    fctIdevDone(sno);
                    return;
                }
                if (pvlNodeToPortConvert(bfGetBe32(n), bfGetBe32(n + 4), b->portNameHi, b->portNameLo) != 0)
                    pvlNodeNameConversion--;
            }
            if (pvlInitInstall(b->portNameHi, b->portNameLo, PVL_IF_FC, b, chan, 0) == 0) {
                access = pvlAccessGet(b->portNameHi, b->portNameLo, lun);
                bind = activeMapped(access) ? access : lun;
            }
            // Writes only when the file header is marked as changed, for example by a converted
            // name.
            pvlFileFlush();
        }
        // Must precede fctItlInit, which binds by the block's host type.
        if (b->hostType == 0) b->hostType = (UINT8)(pvlTypeGet(b->portNameHi, b->portNameLo) & 0xFF);
        // Rebinding replaces the devices that outstanding commands still use, so they must drain
        // first. The other deferred commands wait meanwhile.
        if (itl->flags & ITL_FLAG_LOGGED_OUT)
            while (itl->queue.count != 0 || itl->activeList.count != 0 || itl->CmdPend != 0) taskDelay(1);
        int target;
        // Inactive lets the host LUN through unchanged. Active binds the decided LUN, say host LUN
        // 3 to router LUN 7, or -1 when refused.
        if (pvlState == PVL_STATE_INACTIVE)
            target = bind;
        else if (pvlState == PVL_STATE_ACTIVE)
            target = access >= 0 ? bind : -1;
        else
            target = failClosed(lun);
        UINT32 key = fastIntLock();
        tdev = fctItlInit(sctrl, itl, &b->idev, target, b);
        fastIntUnlock(key);
    }
    if (!cmd) {
        if (sno->reqType == SCSIREQ_TARGET_RESET && (itl->flags & 0x100000u)) {
            fcExecRequest(static_cast<FcCtrl*>(sctrl->fcCtrl), reinterpret_cast<fcReq*>(req));
            return;
        }
        sno->itl = itl;
        if (sno->reqType == SCSIREQ_TARGET_RESET) b->flags |= 1;
        vcmCmd(sno);
        return;
    }
    sno->itl = itl;
    // In SCSI-2 the top three bits of this byte hold a LUN, but here the LUN comes from the entry.
    // 0xE8 becomes 0x08; a service action in the low five bits survives.
    e[eCdb + 1] &= 0x1F;
    // The CDB is not copied, so the request block must stay intact while the command runs.
    sno->cdb = e + eCdb;
    sno->cdbLen = (UINT8)fctCdbLen(sno->cdb[0]);
    sno->buffer = nullptr;
    sno->tag = le16(e + eTag);
    UINT32 exp = le32(e + eExpLen);
    // Clears any direction left from earlier use. With neither data bit set, hostLen becomes 0
    // whatever length the entry states.
    sno->flags &= ~(SNO_FLAG_HOST_READ | SNO_FLAG_HOST_WRITE);
    switch (e[eExec] & 3) {
        case 1: sno->flags |= SNO_FLAG_HOST_WRITE, sno->hostLen = fctFcpDl(exp); break;
        case 2: sno->flags |= SNO_FLAG_HOST_READ, sno->hostLen = fctFcpDl(exp); break;
        case 3: sno->flags |= 0x20030u, sno->hostLen = fctFcpDl(exp); break;
        default: sno->hostLen = 0; break;
    }
    sno->done = 0;
    sno->hostMoved = 0;
    // Untagged (5) counts as simple; ordered (2) and undefined codes end up as ordered.
    switch (e[eAttr] & 7) {
        case 0: case 5: sno->taskAttr = SNO_TASK_SIMPLE; break;
        case 1: sno->taskAttr = SNO_TASK_HEAD_OF_QUEUE; break;
        case 4: sno->taskAttr = SNO_TASK_ACA; break;
        default: sno->taskAttr = SNO_TASK_ORDERED; break;
    }
    sno->reqType = 0;
    sno->flags |= SNO_FLAG_GO_SLOW;
    if (e[eTaskFlags] & 0x40) {
        // Clearing a bit rewrites the whole flag word, so the lock keeps an interrupt from
        // changing it in between.
        UINT32 key = fastIntLock();
        itl->flags &= ~ITL_FLAG_ACA;
        fastIntUnlock(key);
    }
    int status;
    // Waits at most three seconds for scanning to end, then answers BUSY (8).
    int waits = 0;
    while (scsiScanning != 0 && waits < 3) taskDelay(sysClkRateGet()), waits++;
    if (scsiScanning != 0) {
        status = 8;
    } else {
        int r = vcmCmd(sno);
        if (r == 0) return;
        // BUSY, reservation conflict, command terminated and task set full go to the host as SCSI
        // status. Other non-zero results hand the request back to the controller.
        if (r != 8 && r != 24 && r != 34 && r != 40) {
            fctIdevDone(sno);
            return;
        }
        status = r;
    }
    sendStatus(sno, tdev, itl, status);
}

}  // namespace

extern "C" {

void pvlFcCmdSignal(SNO* sno) {
    UINT32 key = fastIntLock();
    bool wasEmpty = pvlFcCmdList.first == nullptr;
    fastLstAdd(&pvlFcCmdList, &sno->link);
    fastIntUnlock(key);
    // Only an add to an empty list needs to wake the task, since it drains the list before waiting
    // again. An SNO queued before the semaphore exists is found on the task's first pass.
    if (wasEmpty && pvlFcCmdSem != nullptr) semGive(pvlFcCmdSem);
}

int pvlFastAccessGet(UINT32 hi, UINT32 lo, int lun) {
    PvlOnlineRecord* o = onlineOf(hi, lo);
    // Tested before the state, so an unknown host gives -2 even while access control is inactive.
    if (o == nullptr) return -2;
    if (pvlState == PVL_STATE_INACTIVE) return lun;
    if (pvlState != PVL_STATE_ACTIVE) return failClosed(lun);
    return decide(o, lun);
}

// With the feature off this returns the access byte, not a LUN: access[5] = 1 gives 1. Callers
// must pass it through activeMapped before binding.
int pvlAccessGet(UINT32 hi, UINT32 lo, int lun) {
    if (pvlDynMutex == nullptr) return -2;
    semTake(pvlDynMutex, WAIT_FOREVER);
    PvlOnlineRecord* o = onlineOf(hi, lo);
    int rc = o == nullptr ? -2 : lun < 0 || lun > 255 ? -1 : !epvlFeatureEnabled ? (o->access[lun] ? o->access[lun] : -1)
                                                                              : decide(o, lun);
    semGive(pvlDynMutex);
    return rc;
}

int pvlInitAccessGet(int index, int lun) {
    PvlHostRecord* r = pvlRec(index);
    if (r == nullptr) return -2;
    // Table mutex first, online mutex second; the opposite order elsewhere could deadlock.
    semTake(pvlPerMutex, WAIT_FOREVER);
    semTake(pvlDynMutex, WAIT_FOREVER);
    PvlOnlineRecord* o = r->online;
    int rc = o == nullptr ? -2 : lun < 0 || lun > 255 ? -1 : !epvlFeatureEnabled ? (o->access[lun] ? 1 : -1) : decide(o, lun);
    semGive(pvlDynMutex);
    semGive(pvlPerMutex);
    return rc;
}

int pvlClearQueue(ITL* itl) {
    // The nexus's deferred commands leave the list under the lock that
    // guards it, then go back to their host side: none stays listed once
    // the target side may use it again.
    FastLst gone = {nullptr, nullptr};
    UINT32 key = fastIntLock();
    for (FastLstNode* n = static_cast<FastLstNode*>(fastLstFirst(&pvlFcCmdList)); n != nullptr;) {
        // Fetched before the node moves, because adding it to the other list overwrites its link.
        FastLstNode* next = static_cast<FastLstNode*>(fastLstNext(n));
        if (reinterpret_cast<SNO*>(n)->itl == itl) {
            fastLstDelete(&pvlFcCmdList, n);
            fastLstAdd(&gone, n);
        }
        n = next;
    }
    fastIntUnlock(key);
    // The done routine and the logging run after the interrupt lock is released.
    for (SNO* sno; (sno = reinterpret_cast<SNO*>(fastLstGet(&gone))) != nullptr;) {
        sno->flags |= SNO_FLAG_ABORT;
        csLogMsg(pvlPCode, "IAC ABRT: Tag %xh %x", sno->tag, sno->flags);
        if (itl->idev != nullptr && itl->idev->ops.done != nullptr && itl->idev->ops.done(sno) != 0)
            csLogMsg(pvlPCode, "VCM Clear Queue: idevDone fails");
    }
    return 0;
}

// Returns -1 when a record was renamed and 0 when none matched, so non-zero means success to
// serve.
int pvlNodeToPortConvert(UINT32 nodeHi, UINT32 nodeLo, UINT32 portHi, UINT32 portLo) {
    if (pvlPerMutex == nullptr) return 0;
    int converted = 0;
    semTake(pvlPerMutex, WAIT_FOREVER);
    for (int i = 0; i < PVL_MAX_HOSTS; i++) {
        PvlHostRecord* r = &pvlPerTab[i];
        if (!pvlRecUsed(r) || r->wwnHi != nodeHi || r->wwnLo != nodeLo) continue;
        r->wwnHi = portHi;
        r->wwnLo = portLo;
        // Without this flag the next load would count the record as still holding a node name.
        r->flags |= PVL_FLAG_PORTNAME;
        pvlMarkFile(1);
        converted = 1;
    }
    semGive(pvlPerMutex);
    return converted ? -1 : 0;
}

// Returns 1 when another online host on this port reaches a router LUN that the named host reaches
// too. If one maps LUN 0 to 5 and the other LUN 2 to 5, they share.
int pvlSharedCheck(UINT32 hi, UINT32 lo, int port) {
    if (pvlPerMutex == nullptr) return 0;
    PvlBothGuard lock;
    int idx = pvlInitFind(hi, lo);
    int shared = 0;
    // pvlInitFind counts from 1, hence the minus one; zero or less means not found.
    PvlOnlineRecord* me = idx > 0 ? pvlPerTab[idx - 1].online : nullptr;
    if (me != nullptr) {
        // The router LUNs this host reaches.
        static UINT8 mine[PVL_MAX_ROUTER_LUN + 1];
        // The buffer is static and still holds the last call's marks; the guard keeps two callers
        // from using it at once.
        memset(mine, 0, sizeof mine);
        for (int n = 0; n < PVL_LUNS; n++) {
            int r = decide(me, n);
            if (r >= 0) mine[r] = 1;
        }
        for (int i = 0; i < PVL_MAX_HOSTS && !shared; i++) {
            PvlHostRecord* other = &pvlPerTab[i];
            PvlOnlineRecord* o = other->online;
            if (other->wwnHi == 0 || other->wwnLo == 0 || o == nullptr || (int)o->channel != port || o == me) continue;
            for (int n = 0; n < PVL_LUNS && !shared; n++) {
                int r = decide(o, n);
                // The control LUN does not count as shared.
                if (r < 0 || (bnxNoCC <= 1 && r == bnxCCLun)) continue;
                shared = mine[r];
            }
        }
    }
    return shared;
}

int pvlFcTask(void) {
    for (;;) {
        UINT32 key = fastIntLock();
        SNO* sno = reinterpret_cast<SNO*>(fastLstGet(&pvlFcCmdList));
        fastIntUnlock(key);
        if (sno == nullptr) {
            // An SNO queued after the empty check has already given the semaphore, so this take
            // returns at once and the list is read again.
            semTake(pvlFcCmdSem, WAIT_FOREVER);
            continue;
        }
        serve(sno);
    }
    return 0;
}

}  // extern "C"
