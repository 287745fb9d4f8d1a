// The FC disk fast path: reads and writes of a host carried to an FC disk
// at interrupt level, without a routing task. The fast parse builds and
// issues the device command; the device's completion hands data and status
// to the host side's fast entry, whose completion frees everything.
#include <string.h>

#include "core/byteOrder.h"
#include "core/csSrvc.h"
#include "core/lbuf.h"
#include "fc/fcEntry.h"
#include "fc/fcin.h"
#include "pf/intr.h"
#include "pf/log.h"

// Carries a disk read or write through a chain of callbacks. fcinDiskFastParse checks the command
// and builds the device request; fcinDiskFastParse2 sends a read to the device at once, but for a
// write first asks the host side for the data, and fcinDiskFastWriteCallback sends it on.
// fcinDiskFastAccessDone turns the device's result into data and status for the host, and
// fcinDiskFastAccessDone2 gives back the buffer and the command block. The XACT inside the SNO
// serves the whole chain: its completion names the next step and its tdevReq holds the command
// block.
UINT32 fcinFastReads = 0, fcinFastWrites = 0, fcinFastGoSlow = 0, fcinFastAllocPoolEmpty = 0;

namespace {

// Largest transfer taken here, 2 MiB: 4096 blocks of 512 bytes pass, 4097 do not.
const UINT32 kMaxFast = 0x200000;
// Up to this many bytes the SNO's own lbuf is used if it has one; beyond it a buffer comes from
// the pool.
const UINT32 kOwnBuffer = 4096;

typedef int (*XactFn)(XACT*);

// Hands the XACT to the host side's fast entry. A missing device or entry counts as a refusal, so
// callers have one failure to handle.
int hostFast(IDEV* idev, XACT* x) {
    if (idev == nullptr || idev->ops.fastEntry == nullptr) return -1;
    return reinterpret_cast<XactFn>(idev->ops.fastEntry)(x);
}

FcinTarget* targetOfCmd(const FcinCmd* cmd) { return fcinTargetOfNode(cmd->targetNode); }

// Guards the deletions: unlinking a block from a list it is not on would damage the list. The cost
// grows with the length of the queue.
bool onList(FastLst* l, void* node) {
    for (void* n = fastLstFirst(l); n != nullptr; n = fastLstNext(n))
        if (n == node) return true;
    return false;
}

void releaseBuffer(FcinCmd* cmd) {
    // Only a pool buffer is freed. The SNO's own lbuf is merely forgotten, as it does not belong
    // to the command.
    if (cmd->buffer != nullptr && cmd->bigBuffer) lbufPoolFree(cmd->buffer, 0);
    cmd->buffer = nullptr;
    cmd->bigBuffer = 0;
}

void activeAdd(SNO* sno) {
    ITL* itl = sno->itl;
    // The flag mirrors membership of the active list, so adding or removing twice has no effect.
    // Callers hold the interrupt lock.
    if (!(sno->flags & SNO_FLAG_ACTIVE)) {
        lstAdd(&itl->activeList, &sno->link);
        sno->flags |= SNO_FLAG_ACTIVE;
    }
}

void activeRemove(SNO* sno) {
    if (sno->flags & SNO_FLAG_ACTIVE) {
        lstDelete(&sno->itl->activeList, &sno->link);
        sno->flags &= ~SNO_FLAG_ACTIVE;
    }
}

// Offers one command to the controller: 1 taken (on the outstanding list).
int offer(FcinTarget* t, FcinCmd* cmd) {
    cmd->req.iocbBytes = 64;
    // The callers' interrupt lock covers both this call and the entry on the outstanding list, so
    // a completion interrupt cannot come between them and miss the command there. A refused
    // command is left on neither list.
    if (fcExecRequest(cmd->ctrl->fcCtrl, &cmd->req) != 0) return 0;
    cmd->issues++;
    fastLstAdd(&t->outstanding, cmd);
    fcLedActivityOnFast(cmd->ctrl->fcCtrl);
    return 1;
}

}  // namespace

// Offers what waits for room, in order, with the fast interrupt lock held:
// false when the controller stopped taking (the refused command waits
// first again); *count grows by those taken.
static bool drainLocked(FcinTarget* t, int* count) {
    for (;;) {
        FcinCmd* q = static_cast<FcinCmd*>(fastLstGet(&t->fastQueue));
        if (q == nullptr) return true;
        if (!offer(t, q)) {
            fastLstAddFirst(&t->fastQueue, q);
            return false;
        }
        (*count)++;
    }
}

int fcinDrainFastQueue(FcinTarget* t) {
    UINT32 key = fastIntLock();
    int count = 0;
    drainLocked(t, &count);
    fastIntUnlock(key);
    return count;
}

// Takes back a command that still waits for room. A result of 1 means it was waiting and now is on
// no queue; 0 means it was not there, for instance because the controller already has it.
int fcinFastUnqueue(FcinCmd* cmd) {
    FcinTarget* t = targetOfCmd(cmd);
    if (t == nullptr) return 0;
    UINT32 key = fastIntLock();
    bool on = onList(&t->fastQueue, cmd);
    if (on) fastLstDelete(&t->fastQueue, cmd);
    fastIntUnlock(key);
    return on ? 1 : 0;
}

// Older waiting commands go first, to keep the order. The result counts all commands taken, so
// above 0 this one was either issued or queued. With A and B waiting, if A is taken and B refused,
// B returns to the front, this command joins the end, and the result is 1. If A is refused at
// once, the result is 0 and this command is not queued: it still belongs to the caller.
int fcinIssueFastCommand(FcinCmd* cmd) {
    FcinTarget* t = targetOfCmd(cmd);
    if (t == nullptr) return 0;
    UINT32 key = fastIntLock();
    int count = 0;
    bool stopped = !drainLocked(t, &count);
    if (stopped) {
        if (count > 0) fastLstAdd(&t->fastQueue, cmd);
    } else if (offer(t, cmd)) {
        count++;
    } else if (count > 0) {
        fastLstAdd(&t->fastQueue, cmd);
    }
    fastIntUnlock(key);
    return count;
}

// A return of 0 means issued or waiting, and the block now belongs to the completion. With -2 the
// block stays with the caller, marked as refused.
int fcinSendFastCommand(FcinCmd* cmd) {
    if (fcinIssueFastCommand(cmd) > 0) return 0;
    cmd->compStatus = FCIN_CS_REFUSED;
    fcLedActivityOff(cmd->ctrl->fcCtrl);
    return -2;
}

// Every -1 leaves the command unstarted, with any block it took freed again. fcinFastGoSlow counts
// only an empty pool, an opcode not handled here and a transfer that is too long. The flag tests
// come first, so a nexus with a pending unit attention, ACA or slow-only mark takes no block at
// all.
int fcinDiskFastParse(SNO* sno) {
    ITL* itl = sno->itl;
    if (itl == nullptr || (itl->flags & (ITL_FLAG_UA_PENDING | ITL_FLAG_ACA | ITL_FLAG_SLOW_ONLY))) return -1;
    FcinTarget* t = fcinTargetOf(itl->tdev);
    if (t == nullptr || vcmCdbCheck(sno) != 0) return -1;
    FcInCtrl* ctrl = fcinCtrlGet((int)t->portIndex);
    if (ctrl == nullptr) return -1;
    FcinCmd* cmd = fcinCmdFastAlloc(ctrl);
    if (cmd == nullptr) {
        fcinFastGoSlow++;
        return -1;
    }
    XACT* x = &sno->xact;
    cmd->sno = sno;
    cmd->targetNode = &t->node;
    x->tdevReq = cmd;
    const UINT8* cdb = sno->cdb;
    if (cdb == nullptr || !fcInIoSpace(cdb)) {
        logMsg("%s: pCdb-%08x not in iospace\n", (int)(intptr_t) "fcinDiskFastParse", (int)(intptr_t)cdb);
        fcinCmdFree(cmd);
        return -1;
    }
    UINT32 blocks;
    int cdbLen;
    bool write;
    switch (cdb[0]) {
        case 0x28:
        case 0x2A:
            blocks = bfGetBe16(cdb + 7);
            cdbLen = 10;
            write = cdb[0] == 0x2A;
            break;
        case 0x08:
        case 0x0A:
            // In the 6-byte commands a length of 0 means 256 blocks. In the longer forms 0 really
            // means no data, and no buffer is needed.
            blocks = cdb[4] ? cdb[4] : 256;
            cdbLen = 6;
            write = cdb[0] == 0x0A;
            break;
        case 0xA8:
        case 0xAA:
            blocks = bfGetBe32(cdb + 6);
            cdbLen = 12;
            write = cdb[0] == 0xAA;
            break;
        default:
            fcinFastGoSlow++;
            fcinCmdFree(cmd);
            return -1;
    }
    UINT32 bs = t->tdev.blockSize ? t->tdev.blockSize : 512;
    // The product needs 64 bits: 0x800000 blocks of 512 bytes make 2^32, which would wrap to 0 in
    // 32 bits and slip under the limit.
    UINT64 bytes = (UINT64)blocks * bs;
    if (bytes > kMaxFast) {
        fcinFastGoSlow++;
        fcinCmdFree(cmd);
        return -1;
    }
    sno->xferLen = (INT32)bytes;
    // One task attribute bit, simple unless the SNO asks for head of queue or ordered, joined by
    // one direction bit: a simple read gives 0x28, an ordered write 0x44.
    UINT32 flags = 0x08;
    if (sno->taskAttr == SNO_TASK_HEAD_OF_QUEUE) flags = 0x02;
    else if (sno->taskAttr == SNO_TASK_ORDERED) flags = 0x04;
    flags |= write ? 0x40 : 0x20;
    fcinBuildCommand(cmd, t, flags, cdb, 16, nullptr, (UINT32)bytes, x->timeout);
    // The last CDB byte is the control byte, and 0x04 in it is NACA. For a 10-byte command this
    // clears the bit in CDB byte 9 of the request, while the host's own CDB stays as it came.
    cmd->req.iocb[FC_CMD_CDB + cdbLen - 1] &= ~0x04;
    if (cdbLen < 16) cmd->req.iocb[FC_CMD_CDB + 15] = cdb[15];
    if (!write) {
        sno->direction = 1;
        sno->flags |= SNO_FLAG_ACTION_TDEV;
    } else {
        // A write goes to the host side first, so the XACT must be complete now. For a read,
        // fcinDiskFastAccessDone fills it once the device has answered.
        sno->direction = 2;
        sno->flags |= SNO_FLAG_ACTION_IDEV;
        sno->done = (INT32)bytes;
        x->sno = sno;
        x->tdev = itl->tdev;
        x->idev = itl->idev;
        x->itl = itl;
        x->length = (INT32)bytes;
        x->status = 0;
        x->flags = XACT_GET_DATA_FROM_HOST;
        x->offset = 0;
        x->residual = 0;
        x->completion = reinterpret_cast<VOIDFUNCPTR>(fcinDiskFastWriteCallback);
    }
    void* buf = nullptr;
    if (bytes <= kOwnBuffer && sno->lbuf != nullptr) {
        buf = sno->lbuf;
    } else if (bytes > 0) {
        buf = lbufPoolGetFast((int)bytes);
        // Records that the buffer came from the pool, which is what releaseBuffer goes by.
        cmd->bigBuffer = buf != nullptr;
    }
    cmd->buffer = buf;
    if (buf == nullptr && bytes > 0) {
        // The action flags were set above, before the buffer was known, and must not stay on an
        // SNO that is handed back.
        sno->flags &= ~(SNO_FLAG_ACTION_TDEV | SNO_FLAG_ACTION_IDEV);
        fcinCmdFree(cmd);
        return -1;
    }
    return fcinDiskFastParse2(sno, buf);
}

// Puts the buffer's bus address and length into the request, then starts the first leg. On failure
// it undoes the list entry, flags, buffer and block itself, so fcinDiskFastParse can pass its
// result straight on.
int fcinDiskFastParse2(SNO* sno, void* buf) {
    XACT* x = &sno->xact;
    FcinCmd* cmd = static_cast<FcinCmd*>(x->tdevReq);
    FcinTarget* t = targetOfCmd(cmd);
    UINT8* e = cmd->req.iocb;
    fcPutLe32(e + FC_CMD_SEG0_ADDR, buf ? fcBusAddr(buf) : 0);
    fcPutLe32(e + FC_CMD_SEG0_LEN, (UINT32)sno->xferLen);
    UINT32 key = fastIntLock();
    // Done before the start, because the completion may run before the call below returns. Its
    // removal from the active list has to find the entry already there.
    activeAdd(sno);
    fastIntUnlock(key);
    int r;
    if (sno->direction == 1) {
        x->buffer = buf;
        r = fcinSendFastCommand(cmd);
        if (r != 0) {
            logMsg("fDFP2: cmd queueing fault: U%d, L%d, cmd=0x%02x\n", (int)t->loopId, (int)t->lun, sno->cdb[0]);
            r = -1;
        }
    } else {
        x->buffer = buf;
        r = hostFast(sno->itl->idev, x);
    }
    if (r != 0) {
        key = fastIntLock();
        activeRemove(sno);
        fastIntUnlock(key);
        sno->flags &= ~(SNO_FLAG_ACTION_TDEV | SNO_FLAG_ACTION_IDEV);
        releaseBuffer(cmd);
        fcinCmdFree(cmd);
        return -1;
    }
    if (sno->direction == 1) fcinFastReads++;
    else fcinFastWrites++;
    return 0;
}

// Runs when the host side has finished fetching the write data. Only a good fetch of a command not
// aborted goes to the device; everything else ends in fcinDiskFastAccessDone as if the device had
// failed it.
void fcinDiskFastWriteCallback(XACT* x) {
    SNO* sno = x->sno;
    FcinCmd* cmd = static_cast<FcinCmd*>(x->tdevReq);
    sno->flags &= ~SNO_FLAG_ACTION_IDEV;
    if (x->status == 0 && !(sno->flags & SNO_FLAG_ABORT)) {
        sno->flags |= SNO_FLAG_ACTION_TDEV;
        if (fcinSendFastCommand(cmd) == 0) return;
        sno->flags &= ~SNO_FLAG_ACTION_TDEV;
    }
    sno->done = 0;
    sno->hostMoved = 0;
    cmd->scsiStatus = x->status;
    // A command that never reached the device still has the 0 set at allocation. The refused code
    // makes the completion report key 0x0B with 0x08/0x00; a code already set is kept.
    if (cmd->compStatus == 0) cmd->compStatus = FCIN_CS_REFUSED;
    fcinDiskFastAccessDone(cmd);
}

void fcinDiskFastAccessDone(FcinCmd* cmd) {
    if (!fcInIoSpace(&cmd->req))
        logMsg("%s: pCmd2(%08x) not in iospace\n", (int)(intptr_t) "fcinDiskFastAccessDone", (int)(intptr_t)cmd);
    SNO* sno = cmd->sno;
    FcinTarget* t = targetOfCmd(cmd);
    // A write whose data fetch failed, or that was refused, comes here without ever being on the
    // outstanding list.
    if (t != nullptr && onList(&t->outstanding, cmd)) fastLstDelete(&t->outstanding, cmd);
    sno->flags &= ~SNO_FLAG_ACTION_TDEV;
    XACT* x = &sno->xact;
    ITL* itl = sno->itl;
    x->sno = sno;
    x->itl = itl;
    x->idev = itl->idev;
    x->tdev = itl->tdev;
    x->buffer = cmd->buffer;
    x->residual = cmd->residual;
    x->offset = 0;
    x->completion = reinterpret_cast<VOIDFUNCPTR>(fcinDiskFastAccessDone2);
    INT32 total = (INT32)fcLe32(cmd->req.iocb + FC_CMD_TOTAL);
    // A total of 4096 with a residual of 512 gives 3584 bytes moved. A negative residual counts as
    // 0, and one above the total gives 0, never a negative length.
    INT32 moved = total - (cmd->residual > 0 ? cmd->residual : 0);
    if (moved < 0) moved = 0;
    UINT16 cs = cmd->compStatus;
    // An underrun still counts as a good transfer when the device itself reported the residual in
    // its status; the shorter length then goes to the host. Without that mark it ends as key 0x04,
    // 0x08/0x83 below.
    bool good = cs == FCIN_CS_COMPLETE || (cs == FCIN_CS_UNDERRUN && (cmd->scsiStatus & FCIN_SW_RESID_UNDER));
    int status = (int)(cmd->scsiStatus & 0xFF);
    if (good && status == 0) {
        x->status = 0;
        if (sno->direction == 1) {
            // With no bytes moved only the status is sent, so the host side is not asked for an
            // empty data phase.
            x->flags = moved > 0 ? (XACT_SEND_DATA_TO_HOST | XACT_SEND_STATUS_TO_HOST) : XACT_SEND_STATUS_TO_HOST;
            x->length = moved;
            sno->done = moved;
        } else {
            x->flags = XACT_SEND_STATUS_TO_HOST;
            x->length = 0;
        }
    } else if (good && status == 2) {
        // Only sense this command brought is the command's; without it the
        // host side answers with the router's own, never an earlier one.
        int n = fcinTakeSense(itl, cmd);
        if (n > 0) {
            // The device's sense report takes the device map's lock: only
            // from a task. The unit attention goes to the other nexuses at
            // any level.
            if (!intContext()) vcmPostSense(sno, itl->tdev, cmd->sense, n);
            vcmPostUa(itl, cmd->sense, n);
        }
        x->status = 2;
        x->senseBuf = cmd->sense;
        x->flags = XACT_SEND_STATUS_TO_HOST;
        x->length = 0;
        sno->done = 0;
    } else if (good) {
        x->status = (UINT8)status;
        x->flags = XACT_SEND_STATUS_TO_HOST;
        x->length = 0;
        sno->done = 0;
    } else {
        // Failures of the transport have no sense from the device, so the router makes its own and
        // answers with check condition. asc stays 0x08, logical unit communication failure, except
        // for an unreachable port, which gets 0x05/0x00. The plain underrun alone is not logged.
        int key, asc = 0x08, ascq;
        const char* msg = nullptr;
        if (cs == FCIN_CS_PORT_UNAVAIL || cs == FCIN_CS_LOGGED_OUT) {
            key = 0x04, asc = 0x05, ascq = 0x00;
            msg = "SCSI Hardware Failure: key = %02x, code = %02x, qual = %02x\n";
        } else if (cs == FCIN_CS_TIMEOUT) {
            key = 0x0B, ascq = 0x84;
            msg = "fcinDFAD: LU Comm Failure: k/c/q=%02x/%02x/%02x\n";
        } else if (cs == FCIN_CS_ABORTED) {
            key = 0x0B, ascq = 0x86;
            msg = "DFAD ABRT: LU Comm Failure: k/c/q=%02x/%02x/%02x\n";
        } else if (cs == FCIN_CS_UNDERRUN) {
            key = 0x04, ascq = 0x83;
        } else {
            key = 0x0B, ascq = 0x00;
            msg = "DFAD: LU Comm Failure: k/c/q=%02x/%02x/%02x\n";
        }
        if (msg) csLogMsg(0, msg, key, asc, ascq);
        vcmLoadSense(sno, key, 0, 0, asc, ascq, 0, 0);
        // Sense byte 7 holds the length that follows the first 8 bytes: 10 there means 18 in all.
        // The copy is cut to the command's own sense buffer, from which the host side is served.
        int n = itl->sense[7] + 8;
        if (n > FCIN_SENSE_SIZE) n = FCIN_SENSE_SIZE;
        memcpy(cmd->sense, itl->sense, (size_t)n);
        x->status = 2;
        x->senseBuf = cmd->sense;
        x->flags = XACT_SEND_STATUS_TO_HOST;
        x->length = 0;
        sno->done = 0;
    }
    sno->flags |= SNO_FLAG_ACTION_IDEV;
    if (hostFast(itl->idev, x) != 0) {
        // No status goes (the host side gave one already, or cannot):
        // the command ends here, and the host side has its request back.
        fcinDiskFastAccessDone2(x);
        IDEV* idev = itl->idev;
        if (idev != nullptr && idev->ops.done != nullptr) idev->ops.done(sno);
    }
}

// Ends the command after the status has gone, or directly when the host side refused the XACT. The
// controller pointer is read before the block is freed, since the activity light is switched off
// last. Clearing tdevReq keeps the reusable XACT from pointing at a block that may already serve
// another command.
void fcinDiskFastAccessDone2(XACT* x) {
    SNO* sno = x->sno;
    FcinCmd* cmd = static_cast<FcinCmd*>(x->tdevReq);
    sno->flags &= ~(SNO_FLAG_ACTION_IDEV | SNO_FLAG_ACTION_TDEV);
    FcCtrl* c = cmd && cmd->ctrl ? cmd->ctrl->fcCtrl : nullptr;
    if (cmd != nullptr) {
        releaseBuffer(cmd);
        fcinCmdFree(cmd);
    }
    x->tdevReq = nullptr;
    UINT32 key = fastIntLock();
    activeRemove(sno);
    fastIntUnlock(key);
    if (c != nullptr) fcLedActivityOff(c);
}
