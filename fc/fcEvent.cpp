// The driver's own reaction to its Fibre Channel events (LIP reset, system
// error, port database changed, name server change) and the port rescans:
// the loop scan "tDevScan%d" and the fabric scan "tFbrcScan%d", merged so
// that at most one of each kind runs per port.
#include <stdio.h>
#include <string.h>

#include "core/amem.h"
#include "core/byteOrder.h"
#include "core/csSrvc.h"
#include "core/fastLst.h"
#include "fc/fcEntry.h"
#include "pf/log.h"
#include "pf/task.h"

// Controller events arrive in the callback, which either acts at once or raises a request count in
// FcCtrl; a spawned task then works the count off. The loop scan handles table slots 0 to 125 and
// the fabric scan slots 130 to 254, and both refresh the port's own entry first. scanReqSem guards
// the two counts and is held only briefly, while scanSem guards the port table during a pass.
// After each pass a task asks again() whether to run once more, so requests made during a pass
// collapse into one further pass.
int fcFabricScanDisable = 0;

namespace {

// World wide names are eight bytes, most significant first; they are compared and stored as two
// 32-bit halves, so bytes 21 00 00 E0 give 0x210000E0 here.
UINT32 nameHi(const UINT8* n) { return bfGetBe32(n); }
UINT32 nameLo(const UINT8* n) { return bfGetBe32(n + 4); }

// The marker each port sends after a LIP reset; it stays valid until the
// interrupt side copies it into the ring (one per port, reused).
fcReq* markerOf(FcCtrl* c) {
    // A failed allocation leaves the pointer null, so the next LIP reset tries again.
    if (c->lipMarker == nullptr) c->lipMarker = static_cast<fcReq*>(amemcalloc(1, sizeof(fcReq), AMEM_IO));
    return c->lipMarker;
}

// Raises a request count; spawns the task when it became 1. A task that
// cannot be spawned sets the count back, so the port is not left scanning.
void request(FcCtrl* c, UINT32* count, const char* fmt, FUNCPTR body, int ispId) {
    // The scan tasks return without lowering the count when the controller or its port table is
    // missing, so callers must have checked both before they come here.
    semTake(c->scanReqSem, WAIT_FOREVER);
    if (++*count == 1) {
        char name[16];
        snprintf(name, sizeof name, fmt, ispId);
        // The spawn happens with scanReqSem held: a task that starts at once cannot get through
        // again() before the result is dealt with here.
        if (taskSpawn(name, 50, 0, 20000, body, ispId) == ERROR) {
            *count = 0;
            csLogMsg(c->producer, "Cannot spawn %s", name);
        }
    }
    semGive(c->scanReqSem);
}

// Another pass wanted? Lowers the count and says whether to run again.
bool again(FcCtrl* c, UINT32* count) {
    // Testing and lowering must happen under one hold of the semaphore. A later request then finds
    // 0 and spawns a new task; with a gap between the steps it could be lost. Three requests
    // during a pass bring the count to 4; this sets it to 1 and asks for one more pass, after
    // which 1 becomes 0 and the task ends.
    semTake(c->scanReqSem, WAIT_FOREVER);
    bool more = *count > 1;
    *count = more ? 1 : 0;
    semGive(c->scanReqSem);
    return more;
}

// The caller holds scanSem. Nothing is written unless the port has a loop ID of 0 to 125, since
// that ID is the table index.
void ownEntry(FcCtrl* c) {
    if (fcGetID(c) != 0 || c->loopId > 125) return;
    FcPortEntry* e = &c->portTable[c->loopId];
    // Bit 0x0100 marks the own entry, which the loop scan spares while the link is down. The low
    // two bits mean the same as in scanned entries: 2 for initiator, 1 for target.
    e->flags = 0x4100 | ((c->portMode & 2) ? 2 : 0) | ((c->portMode & 1) ? 1 : 0);
    e->nodeHi = nameHi(c->nodeName);
    e->nodeLo = nameLo(c->nodeName);
    e->portHi = nameHi(c->portName);
    e->portLo = nameLo(c->portName);
    e->portId = c->portId;
}

void logoutFabric(FcCtrl* c, int loopId) {
    if (!fcLoopIdOk(loopId)) return;
    MailboxCmd b;
    fcMbInit(&b, 0x03, 0x01, 0x71);
    // The loop ID travels in the upper byte of the register: 130 becomes 0x8200. The result is
    // ignored, so the caller drops the entry in either case.
    fcMbSet(&b, 1, (UINT32)loopId << 8);
    fcSendMailboxCommand(c, &b, 0);
}

// Flags, names and port ID go; the PRLI word stays.
void clearFabricEntry(FcPortEntry* e) {
    // fcInitiatorAllowsConfirm reads this word without looking at the flags, so it gives the same
    // answer after the entry is cleared.
    UINT32 prli3 = e->prli3;
    memset(e, 0, sizeof *e);
    e->prli3 = prli3;
}

// Walks the name server's list once for each filled fabric slot and drops the slot only when a
// full round did not show its port name. A failed query, a zero port ID or 4096 steps without a
// full round keep the device. Returns the number of devices dropped, and 0 without a table or
// buffer.
int removeDevs(FcCtrl* c, int ispId) {
    if (c->portTable == nullptr) return 0;
    UINT8* rsp = static_cast<UINT8*>(ioCalloc(1, 608));
    if (rsp == nullptr) return 0;
    semTake(c->scanSem, WAIT_FOREVER);
    int removed = 0;
    for (int id = 130; id <= 254; id++) {
        FcPortEntry* e = &c->portTable[id];
        if (e->portHi == 0 || e->portLo == 0) continue;
        UINT32 from = 0, firstId = 0;
        bool found = false, wrapped = false;
        for (int step = 0; step < 4096; step++) {
            if (fcSendSnsGan(c, from, rsp) != 0) break;  // no verdict
            UINT32 pid = (UINT32)rsp[17] << 16 | rsp[18] << 8 | rsp[19];
            if (nameHi(rsp + 20) == e->portHi && nameLo(rsp + 20) == e->portLo) {
                found = true;
                break;
            }
            if (pid == 0) break;
            // The walk starts after port ID 0 and each answer is the next starting point. With
            // ports 0x010100 and 0x010200 the third answer is 0x010100 again, which proves that
            // the whole list was seen.
            if (step == 0) firstId = pid;
            else if (pid == firstId) {
                wrapped = true;
                break;
            }
            from = pid;
        }
        if (wrapped && !found) {
            // The names are still needed here, so the entry is cleared last.
            fcinRemovePhysicalDevice((int)c->index, id, e->portHi, e->portLo);
            logoutFabric(c, id);
            clearFabricEntry(e);
            removed++;
        }
    }
    semGive(c->scanSem);
    ioFree(rsp);
    (void)ispId;
    return removed;
}

}  // namespace

void fcAsyncEventCallback(CsEventMessage* msg, void*) {
    UINT32 producer = msg->producer.get();
    // Bits 4 to 15 hold the module and the upper half the port: 0x00020050 is module 5, port 2.
    UINT32 module = (producer >> 4) & 0xFFF, inst = producer >> 16;
    if (module != 5) {
        logMsg("fcAsyncEventCallback: Bad module - %08x\n", (int)module);
        return;
    }
    if (inst != 1 && inst != 2) {
        logMsg("fcAsyncEventCallback: Bad index - %08x\n", (int)inst);
        return;
    }
    int ispId = (int)inst;
    FcCtrl* c = fcCtrlOf(ispId);
    if (c == nullptr || c->portTable == nullptr) return;  // a port never brought up
    switch (msg->evCode.get()) {
        case 17: {
            if (!(c->portMode & 2) || c->running != 1) return;
            fcReq* m = markerOf(c);
            if (m == nullptr) return;
            // The interrupt side works on the same marker and pending list, so the search, the
            // refill and the hand-over must not be interrupted.
            UINT32 key = fastIntLock();
            // One that still waits for room synchronises for this reset too.
            bool waiting = false;
            for (FcLink* l = c->pendFirst; l != nullptr && !waiting; l = l->next) waiting = l == &m->link;
            if (!waiting) {
                memset(m->iocb, 0, sizeof m->iocb);
                m->kind = FC_REQ_MARKER;
                m->iocb[FC_MK_MODIFIER] = 2;  // synchronise all
                fcDoMarker(c, m);
            }
            fastIntUnlock(key);
            return;
        }
        case 18:
            c->running = 0;
            c->monFlag = 1;
            return;
        case 37:
            if (c->loopDown == 2) {
                if (c->running) {
                    c->monFlag = 0;
                    fcWr16(c, FC_REG_HCCR, FC_HCCR_RESET_RISC);
                    // With running cleared, a repeat of this event does not reset the chip a
                    // second time.
                    c->running = 0;
                    fcWr16(c, FC_REG_HCCR, FC_HCCR_RELEASE_RISC);
                }
            } else {
                fcRescan(ispId);
            }
            return;
        case 39: request(c, &c->fabricScanState, "tFbrcScan%d", (FUNCPTR)fcFabricScanTask, ispId); return;
        default: return;
    }
}

// A result of 0 means that the scans were requested, not that they are done; fcIsScanning tells
// when both counts are back at 0.
int fcRescan(int ispId) {
    FcCtrl* c = fcCtrlOf(ispId);
    if (c == nullptr || c->portTable == nullptr) return -1;  // never brought up: nothing to scan
    request(c, &c->devScanState, "tDevScan%d", (FUNCPTR)fcDevScanTask, ispId);
    request(c, &c->fabricScanState, "tFbrcScan%d", (FUNCPTR)fcFabricScanTask, ispId);
    return 0;
}

int fcIsScanning(int ispId) {
    FcCtrl* c = fcCtrlOf(ispId);
    if (c == nullptr) return -1;
    semTake(c->scanReqSem, WAIT_FOREVER);
    int r = (c->devScanState || c->fabricScanState) ? 1 : 0;
    semGive(c->scanReqSem);
    return r;
}

int fcDevScanTask(int ispId) {
    FcCtrl* c = fcCtrlOf(ispId);
    if (c == nullptr || c->portTable == nullptr) return -1;
    do {
        csLogMsg(c->producer, "Starting local scan");
        semTake(c->scanSem, WAIT_FOREVER);
        ownEntry(c);
        // -1 matches no ID, so without a valid own loop ID all 126 slots are scanned.
        int own = c->loopId <= 125 ? c->loopId : -1;
        bool init = (c->portMode & 2) != 0;
        for (int id = 0; id <= 125; id++) {
            if (id == own) continue;
            FcPortEntry* e = &c->portTable[id];
            if (c->loopDown) {
                // The own entry stays, also when the firmware cannot say
                // the own loop ID while the link is down.
                if (e->flags & 0x0100) continue;
                if (init && (e->flags & 1)) fcinRemovePhysicalDevice((int)c->index, id, e->portHi, e->portLo);
                memset(e, 0, sizeof *e);
                continue;
            }
            // The entry is overwritten before the query below can reject the device, so its former
            // state is kept for the removal.
            UINT32 oldFlags = e->flags;
            UINT32 oldHi = e->portHi, oldLo = e->portLo;
            UINT8* db = static_cast<UINT8*>(ioCalloc(1, 128));
            bool present = db && fcPortDatabaseGet(ispId, id, db) == 0;
            bool queryFailed = false;
            if (present) {
                UINT32 ph = nameHi(db + 20), pl = nameLo(db + 20);
                // An answer with an all-zero port name counts as no device.
                present = ph || pl;
                if (present) {
                    UINT16 prli = fcLe16(db + 78);
                    e->flags = 0x4000 | ((prli & 0x20) ? 2 : 0) | ((prli & 0x10) ? 1 : 0);
                    e->nodeHi = nameHi(db + 12);
                    e->nodeLo = nameLo(db + 12);
                    e->portHi = ph;
                    e->portLo = pl;
                    UINT32 w = fcLe32(db + 8);
                    // The two 16-bit halves arrive swapped: 0x02030001 becomes port ID 0x010203.
                    e->portId = (w >> 16 | w << 16) & 0xFFFFFF;
                    e->prli3 = prli;
                    // Only targets seen by an initiator port are offered to the upper layer; -1
                    // from it makes the device count as absent.
                    if ((prli & 0x10) && init &&
                        fcinQueryPhysicalDevice((int)c->index, id, e->portHi, e->portLo) == -1) {
                        present = false;
                        queryFailed = true;
                    }
                }
            }
            if (db) ioFree(db);
            if (!present) {
                if (oldFlags & 1) {
                    // After a rejected query the names just read are reported, otherwise those
                    // from before the pass.
                    UINT32 hi = queryFailed ? e->portHi : oldHi, lo = queryFailed ? e->portLo : oldLo;
                    fcinRemovePhysicalDevice((int)c->index, id, hi, lo);
                }
                memset(e, 0, sizeof *e);
            }
        }
        semGive(c->scanSem);
        if (c->chipType != FC_ISP2100) fcRNIDSetValue(ispId);
    } while (again(c, &c->devScanState));
    return 0;
}

// Link state and topology are looked at once, ahead of the loop. With the link down, every filled
// fabric slot is removed and logged out.
int fcFabricScanTask(int ispId) {
    FcCtrl* c = fcCtrlOf(ispId);
    if (c == nullptr || c->portTable == nullptr) return -1;
    semTake(c->scanSem, WAIT_FOREVER);
    ownEntry(c);
    semGive(c->scanSem);
    bool deviceStep = false;
    if (c->loopDown) {
        semTake(c->scanSem, WAIT_FOREVER);
        for (int id = 130; id <= 254; id++) {
            FcPortEntry* e = &c->portTable[id];
            if (e->portHi == 0 || e->portLo == 0) continue;
            fcinRemovePhysicalDevice((int)c->index, id, e->portHi, e->portLo);
            logoutFabric(c, id);
            clearFabricEntry(e);
        }
        semGive(c->scanSem);
    } else if (c->topology & 1) {
        csLogMsg(c->producer, "Fabric Port detected");
        if (c->portMode & 1) fcRegister(c);
        deviceStep = true;
    }
    for (;;) {
        // Both mode bits, 0x02 and 0x10, must be set; a mode of 0x02 alone does no fabric scan.
        if (deviceStep && (c->portMode & 0x12) == 0x12 && c->chipType != FC_ISP2100) {
            if (fcFabricScanDisable) {
                csLogMsg(c->producer, "Skipping Fabric Scan");
            } else {
                csLogMsg(c->producer, "Starting fabric scan");
                // Removal comes first, so the slots of vanished ports are already empty when
                // devices are added.
                removeDevs(c, ispId);
                fcFabricScan_AddOrUpdateDevs(ispId);
            }
        }
        if (!again(c, &c->fabricScanState)) break;
        deviceStep = true;
    }
    return 0;
}

int fcFabricScan_RemoveDevs(int ispId) {
    FcCtrl* c = fcCtrlOf(ispId);
    return c ? removeDevs(c, ispId) : 0;
}

int fcInitiatorAllowsConfirm(int ispId, int loopId) {
    FcCtrl* c = fcCtrlOf(ispId);
    if (c == nullptr || c->portTable == nullptr || !fcLoopIdOk(loopId)) return 0;
    // Both bits must be set: 0xB0 gives 1, while 0x30 lacks 0x80 and gives 0.
    return (c->portTable[loopId].prli3 & 0xA0) == 0xA0;
}
