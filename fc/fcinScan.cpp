// Discovery and removal of the devices behind the FC ports: the LUNs of a
// device port (REPORT LUNS, else LUNs 0 to 15), the checks and set-up of
// each LUN and its entry in the device map; removal to the removed list and
// the ager that frees what did not come back; the fabric login and the walk
// of the fabric name server.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "core/amem.h"
#include "core/byteOrder.h"
#include "core/csSrvc.h"
#include "fc/fcEntry.h"
#include "fc/fcin.h"
#include "pf/intr.h"
#include "pf/log.h"
#include "pf/task.h"
#include "pf/tick.h"
#include "routing/maplib.h"
#include "routing/uaQueue.h"
#include "scsi/scCmd.h"
#include "scsi/scsintExt.h"

namespace {

// Turns port names into mapped LUNs and takes them away again. The fabric walk asks the name
// server for one port after another, logs each in on a loop ID and hands it to
// fcinQueryPhysicalDevice, which lists the LUNs and runs fcinQueryDevice on each. Removal goes
// through removeDevice, which parks targets on a removed list until fcinDelAgerTask frees them or
// a later scan takes them back. Lookup and removal hold the port's mutex and nested calls take it
// again, so its owner must be able to take it repeatedly; fcFabricLogin runs under scanSem.
bool prefix(const UINT8* field, const char* text) { return memcmp(field, text, strlen(text)) == 0; }

UINT32 nameWord(const UINT8* n) { return bfGetBe32(n); }

bool inList(LIST* l, NODE* node) {
    for (NODE* n = lstFirst(l); n != nullptr; n = lstNext(n))
        if (n == node) return true;
    return false;
}

// One internal command on a block of the target's port: the send's result,
// with the SCSI status and, on CHECK CONDITION, the sense in the block.
// *cmdOut keeps the block for the caller when given.
int internal(FcinTarget* t, const UINT8* cdb, int cdbLen, UINT32 dir, void* buf, UINT32 len, UINT32 timeout,
             int* status, FcinCmd** cmdOut) {
    // The two early returns leave *status and *cmdOut untouched, so callers set both before the
    // call.
    FcInCtrl* ctrl = fcinCtrlGet((int)t->portIndex);
    if (ctrl == nullptr) return -100;
    FcinCmd* cmd = fcinCmdAlloc(ctrl);
    if (cmd == nullptr) return -101;
    cmd->sno = nullptr;
    fcinBuildCommand(cmd, t, 0x08 | dir, cdb, cdbLen, buf, len, timeout);
    int r = fcinSendCommand(cmd);
    // -1 marks a command that never completed, so it cannot be mistaken for a SCSI status.
    if (status) *status = r == 0 ? (int)(cmd->scsiStatus & 0xFF) : -1;
    // A caller that asks for the block must free it even when the send failed.
    if (cmdOut) *cmdOut = cmd;
    else fcinCmdFree(cmd);
    return r;
}


// An empty LUN list matches nothing, so every active LUN of this port name is removed.
void removeAllOf(FcInCtrl* ctrl, UINT32 hi, UINT32 lo) { fcinRemoveOldLuns(ctrl, -1, hi, lo, 0, nullptr); }

// Finds, takes back or creates the target of a port name and LUN.
FcinTarget* targetFor(FcInCtrl* ctrl, int loopId, UINT32 hi, UINT32 lo, int lun, bool* created) {
    *created = false;
    semTake(ctrl->mutex, WAIT_FOREVER);
    // The order matters: an active target is used as it is, one waiting on the removed list is
    // taken back, and only then is a new one made. *created tells the caller whether a failure may
    // free the target at once.
    FcinTarget* t = fcinFindTargetByUidLun(ctrl, hi, lo, lun);
    if (t == nullptr) t = fcinXferTargetFromPendByUidLun(ctrl, hi, lo, lun);
    if (t == nullptr) {
        t = fcinCreateTarget(ctrl, loopId, hi, lo, lun);
        *created = t != nullptr;
    }
    // The port name identifies the device; its loop ID may differ from the last scan, so it is
    // brought up to date here.
    if (t != nullptr) t->loopId = (UINT32)loopId;
    semGive(ctrl->mutex);
    return t;
}

// Disk readiness: true when the disk may be set up; *conflict when it is
// reserved by another initiator.
bool diskReady(FcinTarget* t, bool* conflict) {
    *conflict = false;
    UINT8* sense = static_cast<UINT8*>(amemcalloc(1, 256, AMEM_IO));
    if (sense == nullptr) return false;
    bool ready = false;
    // Up to five rounds. A CHECK CONDITION with a sense key other than 2, such as a unit
    // attention, falls through all the branches and is simply tried again.
    for (int k = 0; k < 5 && !ready; k++) {
        // fcinTUR shortens len to the bytes it copied, so the full buffer size is set again before
        // each call.
        int len = 256, st = -1;
        memset(sense, 0, 18);  // only this command's sense counts
        if (fcinTUR(t, sense, &len, &st) != 0) break;
        if (st == 0) ready = true;
        else if (st == 0x18) {
            *conflict = true;
            // Status 18h is RESERVATION CONFLICT: the disk is there but belongs to another
            // initiator, so the function still returns true and the caller skips the read.
            break;
        } else if (st == 2 && (sense[2] & 0x0F) == 2) {
            // Sense key 2 is NOT READY: the disk is told to spin up and asked once more.
            int sst = -1;
            if (fcinStartStop(t, 1, 0, &sst) != 0 || sst != 0) break;
            len = 256;
            memset(sense, 0, 18);
            if (fcinTUR(t, sense, &len, &st) != 0) break;
            // Sense 2/04/01 means that the unit is becoming ready, which is accepted without
            // waiting for the spin-up to end.
            if (st == 0 || ((sense[2] & 0x0F) == 2 && sense[12] == 4 && sense[13] == 1)) ready = true;
        }
    }
    amemfree(sense);
    return *conflict || ready;
}

// Block 0 of a disk that is ready.
bool diskReadsBlockZero(FcinTarget* t) {
    UINT8* blk = static_cast<UINT8*>(amemcalloc(1, 2048, AMEM_IO));
    if (blk == nullptr) return false;
    bool ok = fcinRead6(t, 1, 0, blk) == 0;
    amemfree(blk);
    return ok;
}

// More lenient than the disk check: a drive that is reserved or not ready, for instance with no
// medium in it, still counts as present. The sense needs no clearing between tries, since a sense
// key of 2 ends the loop at once and cannot be left over.
bool opticalReady(FcinTarget* t) {
    UINT8* sense = static_cast<UINT8*>(amemcalloc(1, 256, AMEM_IO));
    if (sense == nullptr) return false;
    bool ok = false;
    for (int k = 0; k < 5 && !ok; k++) {
        int len = 256, st = -1;
        if (fcinTUR(t, sense, &len, &st) != 0) break;
        if (st == 0 || st == 0x18 || (st == 2 && (sense[2] & 0x0F) == 2)) ok = true;
    }
    amemfree(sense);
    return ok;
}

// Attaches the handlers of the SCSI device type. Only disks get a fastParse routine; for the other
// types it is cleared after their set-up.
int typeSetup(FcinTarget* t, int type) {
    TDEV* td = &t->tdev;
    switch (type) {
        case 0:
            scsintDirectSetup(td);
            td->ops.fastParse = fcinDiskFastParse;
            return 0;
        case 1: scsintSequentialSetup(td); break;
        case 4:
        case 5:
        case 7: scsintOpticalSetup(td); break;
        case 8: scsintChangerSetup(td); break;
        case 12: scsintControllerSetup(td); break;
        default: break;
    }
    td->ops.fastParse = nullptr;
    return 0;
}

// Logs in a fabric port on a loop ID and returns the mailbox status. The outputs are zeroed first,
// so they are defined even when the loop ID is refused and nothing is sent.
int login(FcCtrl* c, int loopId, UINT32 portId, UINT16* mb1, UINT16* mb2) {
    *mb1 = *mb2 = 0;
    if (!fcLoopIdOk(loopId)) return (int)FC_MBOX_NOT_SENT;
    MailboxCmd b;
    fcMbInit(&b, 0x0F, 0x07, 0x6F);
    // The loop ID goes in the high byte and the 24-bit port ID is split over two mailboxes: ID 130
    // and port 010203h give 8201h, 0001h and 0203h.
    fcMbSet(&b, 1, (UINT32)loopId << 8 | 1);
    fcMbSet(&b, 2, (portId >> 16) & 0xFF);
    fcMbSet(&b, 3, portId & 0xFFFF);
    UINT32 st = fcSendMailboxCommand(c, &b, 0);
    *mb1 = fcMbGet(&b, 1);
    *mb2 = fcMbGet(&b, 2);
    return (int)st;
}

// The mailbox result is dropped, so callers go on whether or not the port was logged in.
void logout(FcCtrl* c, int loopId) {
    if (!fcLoopIdOk(loopId)) return;
    MailboxCmd b;
    fcMbInit(&b, 0x03, 0x01, 0x71);
    fcMbSet(&b, 1, (UINT32)loopId << 8);
    fcSendMailboxCommand(c, &b, 0);
}

// The port id the port table holds for a port name (0 when none).
UINT32 portIdOf(FcCtrl* c, UINT32 hi, UINT32 lo) {
    // The port table is indexed by loop ID, and 130 to 254 is the range fcFabricLogin hands out to
    // fabric ports.
    for (int id = 130; id <= 254; id++)
        if (c->portTable[id].portHi == hi && c->portTable[id].portLo == lo) return c->portTable[id].portId;
    return 0;
}

}  // namespace

// ---- internal commands

int fcinInquiry(FcinTarget* t, UINT8* buf, int len, int* status) {
    // Returns 0 once the command has completed, whatever its SCSI status, so callers must test
    // *status as well. len has to fit in one byte, as the CDB has no room for more.
    if (t == nullptr || buf == nullptr || status == nullptr) return -1;
    UINT8 cdb[6] = {0x12, 0, 0, 0, (UINT8)len, 0};
    return internal(t, cdb, 6, 0x20, buf, (UINT32)len, 60, status, nullptr) == 0 ? 0 : -1;
}

// A CHECK CONDITION still returns 0, with the sense copied out. *senseLen is the buffer size on
// entry and the copied length on return, and neither it nor the buffer changes when no valid sense
// came. status must not be null.
int fcinTUR(FcinTarget* t, UINT8* senseBuf, int* senseLen, int* status) {
    if (t == nullptr) return -1;
    UINT8 cdb[6] = {0, 0, 0, 0, 0, 0};
    FcinCmd* cmd = nullptr;
    int r = internal(t, cdb, 6, 0, nullptr, 0, 60, status, &cmd);
    if (r != 0) {
        if (cmd) fcinCmdFree(cmd);
        return -1;
    }
    if (*status == 2 && (cmd->scsiStatus & FCIN_SW_SENSE_VALID) && senseBuf && senseLen) {
        int n = (int)cmd->senseRecv < *senseLen ? (int)cmd->senseRecv : *senseLen;
        memcpy(senseBuf, cmd->sense, (size_t)n);
        *senseLen = n;
    }
    fcinCmdFree(cmd);
    return 0;
}

// Returns 0 when the unit accepted the command, 2 when it answered with another status and -1 when
// a send failed, in which case *status is not written.
int fcinStartStop(FcinTarget* t, int start, int immed, int* status) {
    if (t == nullptr) return -1;
    UINT8 cdb[6] = {0x1B, (UINT8)immed, 0, 0, (UINT8)start, 0};
    int st = -1;
    // A CHECK CONDITION is repeated, six sends in all, so that a pending unit attention does not
    // count as a failure.
    for (int k = 0; k < 6; k++) {
        if (internal(t, cdb, 6, 0, nullptr, 0, 60, &st, nullptr) != 0) return -1;
        if (st != 2) break;
    }
    if (status) *status = st;
    return st == 0 ? 0 : 2;
}

int fcinRead6(FcinTarget* t, int blocks, UINT32 lba, UINT8* buf) {
    // READ(6) has 21 bits for the block address, hence the limit of 200000h. Block 12345h is sent
    // as 01 23 45.
    if (t == nullptr || blocks < 0 || blocks >= 256 || lba >= 0x200000) return -1;
    UINT8 cdb[6] = {0x08, (UINT8)(lba >> 16), (UINT8)(lba >> 8), (UINT8)lba, (UINT8)blocks, 0};
    int st = -1;
    for (int k = 0; k < 6; k++) {
        if (internal(t, cdb, 6, 0x20, buf, (UINT32)blocks * 512, 60, &st, nullptr) != 0) return -1;
        if (st != 2) break;
    }
    return st == 0 ? 0 : -1;
}

// Result and status must be read together: 0 only means that no error code was set, and *status
// may still be a CHECK CONDITION or another refusal. -4 says that the device does not know the
// command, which lets the caller probe LUNs one by one.
int fcinReportLuns(FcinTarget* t, UINT8* buf, int len, int* status) {
    if (buf == nullptr || len <= 0) return -1;
    if (t == nullptr) return -2;
    FcInCtrl* ctrl = fcinCtrlGet((int)t->portIndex);
    if (ctrl == nullptr) return -1;
    FcinCmd* cmd = fcinCmdAlloc(ctrl);
    if (cmd == nullptr) return -3;
    if (!fcInIoSpace(&cmd->req)) {
        logMsg("%s: Warning pReq-%08x not in iospace\n", (int)(intptr_t) "fcinReportLuns", (int)(intptr_t)&cmd->req);
        fcinCmdFree(cmd);
        return -1;
    }
    FcCtrl* c = ctrl->fcCtrl;
    // Each kind of answer may set its own limit and pause, and the last limit set holds for the
    // total number of tries. By default there are 5 tries without a pause.
    int limit = 5, tries = 0, result = 0, st = -1;
    bool fabric = fcNodeIsFabricAttached(c, (int)t->loopId) != 0;
    for (;;) {
        UINT8 cdb[12] = {0xA0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
        bfPutBe32(cdb + 6, (UINT32)len);
        fcinBuildCommand(cmd, t, 0x28, cdb, 12, buf, (UINT32)len, 10);
        fcPutLe16(cmd->req.iocb + FC_CMD_LUN, 0);  // REPORT LUNS goes to LUN 0 of the device port
        cmd->sno = nullptr;
        int r = fcinSendCommand(cmd);
        int wait = 0;
        bool stop = false;
        if (r != 0) {
            result = -6;
            st = -1;
            // A full queue or a lost login may clear up, so these get up to 60 tries, 2 seconds
            // apart.
            if (cmd->compStatus == FCIN_CS_QUEUE_FULL) {
                limit = 60, wait = 2;
            } else if (cmd->compStatus == FCIN_CS_LOGGED_OUT) {
                if (fabric) {
                    int id = (int)t->loopId;
                    UINT32 pid = portIdOf(c, t->uidHi, t->uidLo);
                    // fcFabricLogin takes the port ID from fabricWords[0], so it must be stored
                    // before the call.
                    if (pid != 0) c->fabricWords[0] = pid;
                    result = fcFabricLogin(c, &id, t->uidHi, t->uidLo);
                }
                limit = 60, wait = 2;
            } else {
                result = -5;
            }
        } else {
            st = (int)(cmd->scsiStatus & 0xFF);
            const UINT8* s = cmd->sense;
            // What the sense says counts only when the device sent it.
            bool sense = fcinSenseBytes(cmd) >= 14;
            // Sense 5/20/00 is an invalid operation code: the device will never answer REPORT
            // LUNS, so trying again is pointless.
            if (st == 2 && sense && (s[2] & 0x0F) == 5 && s[12] == 0x20 && s[13] == 0) {
                result = -4;
                stop = true;
            } else if (st == 2 && sense && (s[2] & 0x0F) == 5 && s[12] == 0x25 && s[13] == 0) {
                // Sense 5/25/00 says that the logical unit is not supported. It is treated as
                // passing, with up to 60 tries, 2 seconds apart.
                limit = 60, wait = 2;
            } else if (st == 2) {
                wait = 0;
            } else if (st == 8) {
                // Status 8 is BUSY: up to 24 tries, 5 seconds apart, which is about two minutes.
                limit = 24, wait = 5;
            } else {
                result = 0;
                stop = true;
            }
        }
        if (stop) break;
        // A newly requested scan will ask the device again, so the remaining tries are given up
        // instead of holding that scan back.
        if (fcScanRequestPending(c, fabric ? 1 : 0)) break;
        if (++tries >= limit) break;
        if (wait) taskDelay(wait * sysClkRateGet());
    }
    fcinCmdFree(cmd);
    if (status) *status = st;
    return result;
}

// ---- discovery

int fcinLunList(const UINT8* list, int* luns) {
    // The list starts with its length in bytes, then come 8-byte entries from offset 8. A length
    // of 24 gives 3 LUNs, and an entry starting 00 05 is LUN 5. The count is capped because luns
    // has room for FCIN_MAX_LUNS only.
    UINT32 count = bfGetBe32(list) / 8;
    if (count > FCIN_MAX_LUNS) count = FCIN_MAX_LUNS;
    for (UINT32 k = 0; k < count; k++) luns[k] = list[8 + 8 * k] << 8 | list[9 + 8 * k];
    return (int)count;
}

// Returns 0 when at least one LUN was set up and mapped.
int fcinQueryPhysicalDevice(int portIndex, int loopId, UINT32 hi, UINT32 lo) {
    FcInCtrl* ctrl = fcinCtrlGet(portIndex);
    if (!fcinInitialized || ctrl == nullptr) return -1;
    fcinSanityCheck(20);
    bool created = false;
    // REPORT LUNS needs a target to be sent through before any LUN is known, so LUN 0 is found or
    // made first.
    FcinTarget* t0 = targetFor(ctrl, loopId, hi, lo, 0, &created);
    if (t0 == nullptr) return -1;
    UINT8* list = static_cast<UINT8*>(amemcalloc(1, FCIN_LUN_LIST_SIZE, AMEM_PCI));
    // The LUN list is this scan's own: another port's scan may run at once.
    int* luns = static_cast<int*>(calloc(FCIN_MAX_LUNS, sizeof(int)));
    if (list == nullptr || luns == nullptr) {
        csLogMsg(fcinProducer(ctrl), "fcinQueryPhysicalDevice: amemcalloc failure");
        if (list != nullptr) amemfree(list);
        free(luns);
        removeDevice(t0, created ? 1 : 0);
        return -1;
    }
    bfPutBe32(list, 64);
    int st = -1, ok = 0;
    int r = fcinReportLuns(t0, list, FCIN_LUN_LIST_SIZE, &st);
    if (r == 0 && st == 0) {
        int count = fcinLunList(list, luns);
        // LUN 0 answered REPORT LUNS for the device; when it is no LUN of
        // its own it goes with the others that are not listed.
        fcinRemoveOldLuns(ctrl, loopId, hi, lo, count, luns);
        for (int k = 0; k < count; k++) {
            // The mutex is held for one LUN at a time, so other tasks waiting for the port get a
            // turn between LUNs.
            semTake(ctrl->mutex, WAIT_FOREVER);
            if (fcinQueryDevice(portIndex, loopId, luns[k], hi, lo) == 0) ok++;
            semGive(ctrl->mutex);
        }
    } else if (r == -4) {
        // Without REPORT LUNS each of LUNs 0 to 15 is tried, and fcinQueryDevice removes those
        // that do not answer.
        for (int lun = 0; lun < 16; lun++) {
            semTake(ctrl->mutex, WAIT_FOREVER);
            if (fcinQueryDevice(portIndex, loopId, lun, hi, lo) == 0) ok++;
            semGive(ctrl->mutex);
        }
    } else {
        // The device gave no usable list, so its LUNs are treated as gone. A LUN 0 made just for
        // the question is freed at once, while older targets go to the removed list.
        removeDevice(t0, created ? 1 : 0);
        removeAllOf(ctrl, hi, lo);
        fcinSanityCheck(20);
    }
    free(luns);
    amemfree(list);
    return ok > 0 ? 0 : -1;
}

int fcinQueryDevice(int portIndex, int loopId, int lun, UINT32 hi, UINT32 lo) {
    FcInCtrl* ctrl = fcinCtrlGet(portIndex);
    if (ctrl == nullptr) return -1;
    bool created = false;
    FcinTarget* t = targetFor(ctrl, loopId, hi, lo, lun, &created);
    if (t == nullptr) return -1;
    // A target made by this call may be freed on failure; one that existed before may still be in
    // use and has to age out on the removed list.
    int freeNow = created ? 1 : 0;
    UINT8* inq = static_cast<UINT8*>(amemcalloc(1, 256, AMEM_IO));
    if (inq == nullptr) {
        removeDevice(t, freeNow);
        return -1;
    }
    int st = -1;
    int type = -1;
    // The unit must be connected, and its type, the low five bits of byte 0, must not exceed 12.
    // The switch below then refuses the types without a handler, such as 2 or 3.
    bool ok = fcinInquiry(t, inq, FCIN_INQ_LEN, &st) == 0 && st == 0 && !(inq[0] & 0x60) && (inq[0] & 0x1F) <= 12;
    if (ok) {
        type = inq[0] & 0x1F;
        switch (type) {
            case 0: {
                bool conflict = false;
                ok = diskReady(t, &conflict);
                if (ok && !conflict && prefix(inq + 8, "SYMBIOS") && prefix(inq + 16, "INF-01")) {
                    printf("Metastor Dev %d LUN %d\n", loopId, lun);
                    fcinSetupTarget(ctrl, t, inq);
                    amemfree(inq);
                    // This array model is mapped before its own set-up and returns here, so the
                    // block read, the general type set-up and the serial number query below are
                    // skipped.
                    if (fcinMapTarget(t) != 0) {
                        removeDevice(t, freeNow);
                        return -1;
                    }
                    scsintMetastorSetup(&t->tdev);
                    return 0;
                }
                // Every other disk reads its block 0; a reserved one is
                // mapped without the read.
                if (ok && !conflict) ok = diskReadsBlockZero(t);
                break;
            }
            case 1:
            case 8:
            case 12: break;
            case 4:
            case 5:
            case 7: ok = opticalReady(t); break;
            default: ok = false; break;
        }
    }
    if (!ok) {
        amemfree(inq);
        removeDevice(t, freeNow);
        return -1;
    }
    fcinSetupTarget(ctrl, t, inq);
    amemfree(inq);
    TDEV* td = &t->tdev;
    // Handlers and downstream registration are done once for a target; a rescan that finds
    // setupDone set leaves both alone. A failed registration does not stop the LUN from being
    // mapped.
    if (!t->setupDone) {
        typeSetup(t, type);
        if (type == 12 && fcinTestForVarnelith(td))
            fcinStartPvlReg(portIndex, loopId, lun, fcinPvlRegInterval);
        t->setupDone = 1;
    }
    td->ansiVersion = td->inquiry[2] & 0x07;
    if ((td->inquiry[2] & 0x03) <= 2) td->t_info |= 0x40000000u;
    scsiGetSn(td, td->serial, 64);
    if (fcinMapTarget(t) != 0) {
        removeDevice(t, freeNow);
        return -1;
    }
    return 0;
}

// Tells whether the device is a router of this kind, even when its INQUIRY shows another vendor.
// The standard INQUIRY data must already be in tdev. Returns 0 as well when memory or an inquiry
// fails.
int fcinTestForVarnelith(TDEV* tdev) {
    if (tdev == nullptr) return 0;
    if (memcmp(tdev->inquiry + 8, "VARNELTH", 8) == 0) return 1;
    if (memcmp(tdev->inquiry + 8, "Rurazori", 8) == 0 || memcmp(tdev->inquiry + 8, "RURAZORI", 8) == 0) return 0;
    UINT8* buf = static_cast<UINT8*>(amemcalloc(1, 64, AMEM_IO));
    if (buf == nullptr) return 0;
    int found = 0;
    if (sendInq(tdev, buf, 60, 1, 0) == 0) {
        // Page 0 lists the supported pages from byte 4 on, with their number in byte 3. The cap of
        // 56 is the 60 bytes asked for less the 4-byte header.
        int n = buf[3] < 56 ? buf[3] : 56;
        bool c0 = false;
        // Page codes come in ascending order, so the search runs from the end and stops below C0h.
        // For 00 80 83 C0 C1 it sees C1, finds C0 and stops at 83.
        for (int k = n - 1; k >= 0; k--) {
            if (buf[4 + k] < 0xC0) break;
            if (buf[4 + k] == 0xC0) c0 = true;
        }
        if (c0) {
            memset(buf, 0, 64);
            if (sendInq(tdev, buf, 60, 1, 0xC0) == 0 && memcmp(buf + 4, "VARNELTH", 8) == 0) found = 1;
        }
    }
    amemfree(buf);
    return found;
}

// ---- removal

int removeDevice(FcinTarget* t, int freeNow) {
    // Taking the mutex may block, which is not allowed in an interrupt.
    if (intContext()) {
        logMsg("removeDevice: U%d, L%d, INTR CNTXT!", t ? (int)t->loopId : -1, t ? (int)t->lun : -1);
        return -1;
    }
    if (t == nullptr) return -1;
    FcInCtrl* ctrl = fcinCtrlGet((int)t->portIndex);
    if (ctrl == nullptr) return -1;
    semTake(ctrl->mutex, WAIT_FOREVER);
    // Membership is noted before the path leaves its group, because the steps further down depend
    // on it.
    bool member = tpathIsMultipath(&t->pathRec) != 0;
    FcinTarget* junction = nullptr;
    if (member) junction = static_cast<FcinTarget*>(tpathRemovePath(&t->pathRec));
    if (inList(&ctrl->removed, &t->node)) {
        semGive(ctrl->mutex);
        return 0;
    }
    if (inList(&ctrl->active, &t->node)) lstDelete(&ctrl->active, &t->node);
    if (freeNow) {
        vcmTdevPreFree(&t->tdev);
        amemfree(t);
        semGive(ctrl->mutex);
        return 0;
    }
    t->age = FCIN_AGE;
    lstAdd(&ctrl->removed, &t->node);
    if (member) {
        for (;;) {
            // Interrupts are locked while the list is searched and the command is marked, since a
            // completion could change both. The search starts from the head each time, because the
            // list may have changed while the lock was off; it ends because marked commands are
            // passed over.
            UINT32 key = fastIntLock();
            FcinCmd* hit = nullptr;
            for (void* n = fastLstFirst(&t->outstanding); n != nullptr; n = fastLstNext(n)) {
                FcinCmd* c = static_cast<FcinCmd*>(n);
                if (!(c->flags & (FCIN_CMD_FAST | FCIN_CMD_ABANDONED))) {
                    hit = c;
                    break;
                }
            }
            if (hit != nullptr) {
                hit->flags |= FCIN_CMD_ABANDONED;
                hit->compStatus = FCIN_CS_ABORTED;
                // Wakes the task waiting for this command, which then finds it marked as aborted.
                semGive(hit->sem);
            }
            fastIntUnlock(key);
            if (hit == nullptr) break;
            // The controller is asked to drop the command as well, so that
            // it is off the chip before its block carries another.
            fcinAbortBlock(hit);
        }
    }
    // A device outside any group has its map entry removed by channel, and channels count from 1
    // where portIndex counts from 0.
    if (!member && t->mapped) {
        mapRemoveFcalDevByChanUidAndLun((int)t->portIndex + 1, t->uidHi, t->uidLo, (int)t->lun);
        t->mapped = 0;
    }
    // A junction handed back by tpathRemovePath goes as well: it leaves the map and ages on the
    // removed list of its own port, which may not be the port of this path.
    if (junction != nullptr && junction != t) {
        mapRemoveFcalDevByUidAndLun(junction->uidHi, junction->uidLo, (int)junction->lun);
        junction->mapped = 0;
        junction->age = FCIN_AGE;
        FcInCtrl* jc = fcinCtrlGet((int)junction->portIndex);
        if (jc != nullptr && !inList(&jc->removed, &junction->node)) lstAdd(&jc->removed, &junction->node);
    }
    semGive(ctrl->mutex);
    return 0;
}

// Removes the active LUNs of a port name that are not in luns and returns how many went. The loop
// ID is ignored; the name alone decides.
int fcinRemoveOldLuns(FcInCtrl* ctrl, int, UINT32 hi, UINT32 lo, int count, const int* luns) {
    if (ctrl == nullptr) return 0;
    int removed = 0;
    semTake(ctrl->mutex, WAIT_FOREVER);
    for (NODE* n = lstFirst(&ctrl->active); n != nullptr;) {
        // The next node is read first, because removeDevice unlinks the current one.
        NODE* next = lstNext(n);
        FcinTarget* t = fcinTargetOfNode(n);
        bool listed = false;
        for (int k = 0; k < count && !listed; k++) listed = t->lun == (UINT32)luns[k];
        if (t->uidHi == hi && t->uidLo == lo && !listed && removeDevice(t, 0) == 0) removed++;
        n = next;
    }
    semGive(ctrl->mutex);
    return removed;
}

int fcinRemoveDevice(FcInCtrl* ctrl, int, int lun, UINT32 hi, UINT32 lo) {
    if (ctrl == nullptr) return -1;
    // Held across lookup and removal, so the ager cannot free the target in between. A LUN that is
    // not found gives -1, since removeDevice refuses null.
    semTake(ctrl->mutex, WAIT_FOREVER);
    FcinTarget* t = fcinFindTargetByUidLun(ctrl, hi, lo, lun);
    int r = removeDevice(t, 0);
    semGive(ctrl->mutex);
    return r;
}

int fcinRemovePhysicalDevice(int portIndex, int loopId, UINT32 hi, UINT32 lo) {
    FcInCtrl* ctrl = fcinCtrlGet(portIndex);
    if (!fcinInitialized || ctrl == nullptr) return -1;
    fcinSanityCheck(21);
    fcinRemoveOldLuns(ctrl, loopId, hi, lo, 0, nullptr);
    fcinSanityCheck(21);
    return 0;
}

int fcinRmvDev(void* handle) {
    FcinTarget* t = fcinTargetOf(static_cast<TDEV*>(handle));
    if (t == nullptr) return -1;
    controller* g = t->pathRec.group;
    // The handle may be the junction that stands for a whole group, not a single path.
    if (tpathIsMultipath(&t->pathRec) && g != nullptr && g->junction == &t->pathRec) {
        // Every path of the group goes; the last takes the junction along.
        for (;;) {
            NODE* n = lstFirst(&g->paths);
            if (n == nullptr) break;
            FcinTarget* p = static_cast<FcinTarget*>(reinterpret_cast<path*>(n)->handle);
            if (p == nullptr || removeDevice(p, 0) != 0) return -1;
            // A path still at the head after its removal would make this loop endless, so it ends
            // with an error.
            if (lstFirst(&g->paths) == n) return -1;
        }
        return 0;
    }
    return removeDevice(t, 0);
}

// Only requests the scan: 0 means that the port exists, not that any device was found. port counts
// from 1.
int fcinDeviceScan(int port) {
    if (fcinCtrlGet(port - 1) == nullptr) return -1;
    fcRescan(port);
    return 0;
}

// Runs once a second, so the age of a removed target is roughly the number of seconds it has left
// to come back.
int fcinDelAgerTask(void) {
    for (;;) {
        taskDelay(sysClkRateGet());
        for (int index = 0; index < FCIN_PORTS; index++) {
            FcInCtrl* ctrl = fcinCtrlGet(index);
            if (ctrl == nullptr || ctrl->mutex == nullptr) continue;
            semTake(ctrl->mutex, WAIT_FOREVER);
            for (NODE* n = lstFirst(&ctrl->removed); n != nullptr;) {
                NODE* next = lstNext(n);
                FcinTarget* t = fcinTargetOfNode(n);
                // Stops at 0, so a target kept back by its commands is looked at again every
                // second.
                if (t->age > 0) t->age--;
                // Never freed while a command on the controller or waiting
                // for room still names it: its completion reads and writes
                // the target's lists. It goes once they have ended.
                UINT32 key = fastIntLock();
                bool held = fastLstFirst(&t->outstanding) != nullptr || fastLstFirst(&t->fastQueue) != nullptr;
                fastIntUnlock(key);
                if (t->age == 0 && !held) {
                    lstDelete(&ctrl->removed, n);
                    vcmTdevPreFree(&t->tdev);
                    amemfree(t);
                }
                n = next;
            }
            semGive(ctrl->mutex);
        }
    }
    return 0;
}

// ---- fabric

int fcNodeIsFabricAttached(FcCtrl*, int loopId) { return loopId >= 130 ? 1 : 0; }

// The fabric and the loop devices have separate scan states; a state of 2 or more counts as a
// waiting request.
int fcScanRequestPending(FcCtrl* c, int fabric) {
    if (c == nullptr) return 0;
    return (fabric ? c->fabricScanState : c->devScanState) >= 2 ? 1 : 0;
}

// Logs in the port whose ID is in fabricWords[0]. Returns 0 when it is ready for use, 2 when no
// loop ID is left, 3 when it was logged out again because of its login answer and 4 for other
// failures. *loopIdOut names a usable loop ID only with 0.
int fcFabricLogin(FcCtrl* c, int* loopIdOut, UINT32 hi, UINT32 lo) {
    if (c == nullptr) return 4;
    semTake(c->scanSem, WAIT_FOREVER);
    UINT32 pid = c->fabricWords[0];
    int id = -1, freeId = -1;
    for (int k = 130; k <= 254; k++) {
        FcPortEntry* e = &c->portTable[k];
        // A known name keeps its loop ID. The test for a non-zero name stops a port without a name
        // from matching an empty entry.
        if (e->portHi == hi && e->portLo == lo && (hi || lo)) {
            id = k;
            break;
        }
        if (freeId < 0 && !(e->flags & 0x4000)) freeId = k;
    }
    if (id < 0) {
        id = freeId;
        // Clears what an earlier port left behind, so that the stale login step below does not act
        // on it.
        if (id >= 0) c->portTable[id].portId = 0;
    }
    int result = 2;
    int repeats = 0;
    bool moved = false;  // past an ID the chip says another port holds
    while (id >= 0 && id <= 254) {
        FcPortEntry* e = &c->portTable[id];
        c->fabricWords[1] = (UINT32)id;
        // A stale login on the ID chosen from the table goes first; an ID
        // reached by moving on may belong to a port logged in now, and the
        // chip says so (4008h) without our logging it out.
        if (!moved && e->portId != 0 && e->portId != pid) {
            logout(c, id);
            e->portId = pid;
        }
        UINT16 mb1 = 0, mb2 = 0;
        int st = login(c, id, pid, &mb1, &mb2);
        if (st == 0x4000) {
            if (c->chipType != FC_ISP2100 && (mb1 & 1)) {
                logout(c, id);
                result = 3;
            } else {
                result = 0;
            }
            break;
        }
        if (st == 0x4005) {
            logout(c, id);
            result = 4;
            break;
        }
        if (st == 0x4006 || st == 0x4007 || st == 0x4009) {
            result = 4;
            break;
        }
        if (st == 0x4008) {
            // The chip returns the port ID of the holder in the two mailboxes. It is recorded, and
            // the next loop ID is tried with a fresh repeat count: 131 in use leads to 132, and
            // going past 254 ends with result 2.
            e->portId = (UINT32)mb1 << 16 | mb2;
            repeats = 0;
            moved = true;
            if (++id > 254) {
                result = 2;
                break;
            }
            continue;
        }
        // Any other answer: the same loop id once more, a few times.
        if (++repeats >= 3) {
            result = 4;
            break;
        }
    }
    semGive(c->scanSem);
    if (loopIdOut) *loopIdOut = id;
    return result;
}

// Sorts one name server answer: 0 ends the walk, 1 is a port of this router and 2 is another
// device. Bytes 01 02 03 at offset 17 give port ID 010203h.
int fcinGanAnswer(const UINT8* rsp, UINT32 first, const UINT8* ownNode, FcinGanPort* p) {
    p->portId = (UINT32)rsp[17] << 16 | rsp[18] << 8 | rsp[19];
    p->portHi = nameWord(rsp + 20);
    p->portLo = nameWord(rsp + 24);
    p->nodeHi = nameWord(rsp + 284);
    p->nodeLo = nameWord(rsp + 288);
    // The name server goes round in a circle, so meeting the first port again means that all have
    // been seen. first is 0 on the first step, when there is nothing to compare with.
    if (p->portId == 0 || (first != 0 && p->portId == first)) return 0;
    // The first two bytes of the node name are left out, so names that differ only there still
    // count as our own.
    return memcmp(rsp + 284 + 2, ownNode + 2, 6) == 0 ? 1 : 2;
}

int fcFabricScan_AddOrUpdateDevs(int port) {
    FcCtrl* c = fcCtrlOf(port);
    if (c == nullptr) return 0;
    UINT8* rsp = static_cast<UINT8*>(amemcalloc(1, 608, AMEM_IO));
    if (rsp == nullptr) return 0;
    int count = 0;
    UINT32 from = 0, first = 0;
    // The bound ends the walk even if the answers never come back to the first port.
    for (int step = 0; step < 4096; step++) {
        memset(rsp, 0, 608);
        if (fcSendSnsGan(c, from, rsp) != 0) break;
        FcinGanPort gp;
        int take = fcinGanAnswer(rsp, first, c->nodeName, &gp);
        if (take == 0) break;
        UINT32 pid = gp.portId;
        if (step == 0) first = pid;
        // Moved on before any port is skipped; otherwise the next request would bring the same
        // port again.
        from = pid;
        c->fabricWords[0] = pid;
        UINT32 hi = gp.portHi, lo = gp.portLo;
        if (take == 1) continue;
        int id = -1;
        int r = fcFabricLogin(c, &id, hi, lo);
        // With no loop ID left the walk ends, whereas any other login failure concerns this port
        // alone.
        if (r == 2) break;
        if (r != 0) continue;
        if (fcinQueryPhysicalDevice(port - 1, id, hi, lo) == 0) {
            // The entry is filled in only after a LUN was found. The 4000h bit keeps fcFabricLogin
            // from giving this loop ID to a new name, and the stored name lets the next scan find
            // the same ID again.
            FcPortEntry* e = &c->portTable[id];
            e->flags = 0x4001;
            e->portId = pid;
            e->portHi = hi;
            e->portLo = lo;
            e->nodeHi = gp.nodeHi;
            e->nodeLo = gp.nodeLo;
            count++;
        }
    }
    amemfree(rsp);
    return count;
}
