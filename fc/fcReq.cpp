// Request builders of the ISP driver: ENABLE LUN, MODIFY LUN, NOTIFY ACK and
// MARKER entries, the mailbox-based aborts and LUN reset, the port's own
// address, and the name-server registration and GAN query of a fabric port.
#include <stdio.h>
#include <string.h>

#include "core/amem.h"
#include "core/csSrvc.h"
#include "core/fastLst.h"
#include "fc/fcEntry.h"
#include "pf/log.h"
#include "pf/tick.h"

namespace {

void queue(FcCtrl* c, fcReq* r, bool clearShortage) {
    UINT32 key = fastIntLock();
    fcListAppend(&c->pendFirst, &c->pendLast, &r->link);
    if (clearShortage) c->shortage = 0;
    if (fcIs2300(c)) fcStartRequestQueue_2300(c);
    else fcStartRequestQueue(c);
    fastIntUnlock(key);
}

// ENABLE LUN and MODIFY LUN travel in a block of the driver's own, so the
// requester may free its block as soon as the call returns. The handle of
// the entry names this block, which stays on the controller's list of
// LUN entries out until its completion or the next bring-up; a completion
// for a block not on that list is ignored. A wait that ends first takes
// the block off the pending list, or, when the chip already holds the
// entry, leaves it to the completion (or the bring-up) to free.
struct LunWait {
    fcReq req;
    FcLink out;                 // on the controller's list of LUN entries out
    volatile UINT32 done;       // the completion came (its status is in req.iocb)
    volatile UINT32 abandoned;  // the waiter left: the completion frees the block
};

bool isOut(FcCtrl* c, LunWait* w) {
    for (FcLink* l = c->lunOutFirst; l != nullptr; l = l->next)
        if (l == &w->out) return true;
    return false;
}

// Sends r's entry and waits up to ticks for it; 1 with the entry's status
// in r, 0 on time-out, -1 when no block or semaphore could be had.
int sendAndWait(FcCtrl* c, fcReq* r, int ticks, bool clearShortage, const char* semFail) {
    LunWait* w = static_cast<LunWait*>(amemcalloc(1, sizeof(LunWait), AMEM_IO));
    SEM_ID sem = w ? semBCreate(SEM_Q_FIFO, SEM_EMPTY) : nullptr;
    if (sem == nullptr) {
        printf("%s", semFail);
        if (w) amemfree(w);
        return -1;
    }
    memcpy(w->req.iocb, r->iocb, sizeof r->iocb);
    w->req.kind = r->kind;
    w->req.iocbBytes = r->iocbBytes;
    w->req.sem = sem;
    fcPutLe32(w->req.iocb + FC_E_HANDLE, (UINT32)(uintptr_t)&w->req);
    w->req.link.owner = &w->req;
    w->out.owner = &w->req;
    UINT32 key = fastIntLock();
    fcListAppend(&c->lunOutFirst, &c->lunOutLast, &w->out);
    fastIntUnlock(key);
    queue(c, &w->req, clearShortage);
    semTake(sem, ticks);
    key = fastIntLock();
    bool done = w->done != 0, mine = true;
    if (!done && fcListRemove(&c->pendFirst, &c->pendLast, &w->req.link)) {
        fcListRemove(&c->lunOutFirst, &c->lunOutLast, &w->out);
    } else if (!done && isOut(c, w)) {
        w->abandoned = 1;  // the chip holds it
        mine = false;
    }
    fastIntUnlock(key);
    semDelete(sem);  // the interrupt side no longer reaches it
    if (done) r->iocb[FC_EL_STATUS] = w->req.iocb[FC_EL_STATUS];
    if (mine) amemfree(w);
    return done ? 1 : 0;
}

// Hands the blocks of reqBlockSize bytes from first, count of them, to a
// pool, all but those their owner still holds; how many went (without
// blocks, the count as it was asked for).
int toPool(FcCtrl* c, void* first, int count, FcLink** pf, FcLink** pl) {
    if (first == nullptr) return count;
    UINT8* p = static_cast<UINT8*>(first);
    UINT32 size = c->reqBlockSize ? c->reqBlockSize : sizeof(fcReq);
    int n = 0;
    for (int k = 0; k < count; k++, p += size) {
        fcReq* q = reinterpret_cast<fcReq*>(p);
        if (q->pad[0]) continue;
        q->link.owner = q;
        fcListAppend(pf, pl, &q->link);
        n++;
    }
    return n;
}

// The three mailbox-based kinds.
int mailboxKind(FcCtrl* c, fcReq* r, UINT16 cmd, const char* who) {
    if (fcReqNotInIo(r, who) || c->running != 1) return -1;
    MailboxCmd b;
    UINT8 loopId = r->iocb[0];
    UINT16 lun = fcLe16(r->iocb + 2);
    if (cmd == 0x15) {
        fcMbInit(&b, 0x4F, 0x01, cmd);
        UINT32 h = fcLe32(r->iocb + 4);
        fcMbSet(&b, 1, (UINT32)loopId << 8);
        fcMbSet(&b, 2, h & 0xFFFF);
        fcMbSet(&b, 3, h >> 16);
        fcMbSet(&b, 6, lun);
        UINT32 st = fcSendMailboxCommand(c, &b, 0);
        if (st != FC_MBOX_OK) return -1;
        fcPutLe16(r->iocb + 8, st);
        return 0;
    }
    fcMbInit(&b, 0x07, 0x01, cmd);
    fcMbSet(&b, 1, (UINT32)loopId << 8);
    fcMbSet(&b, 2, lun);
    UINT32 st = fcSendMailboxCommand(c, &b, 0);
    if (((st >> 12) & 0xFFFF) == 0x4) {
        if (cmd == 0x16) fcPutLe16(r->iocb + 8, st);
        else fcPutLe32(r->iocb + 4, st);
        return 0;
    }
    csLogMsg(c->producer, "Status = 0x%X for mailbox command = 0x%X", st, cmd);
    return -1;
}

// One SEND SNS: request of reqWords words, answer of rspWords words.
UINT32 sendSns(FcCtrl* c, UINT8* req, int reqWords, UINT16* mb1) {
    UINT32 a = fcBusAddr(req);
    MailboxCmd b;
    fcMbInit(&b, 0xCF, 0x03, 0x6E);
    fcMbSet(&b, 1, (UINT32)reqWords);
    fcMbSet(&b, 2, a >> 16);
    fcMbSet(&b, 3, a & 0xFFFF);
    UINT32 st = fcSendMailboxCommand(c, &b, 0);
    *mb1 = fcMbGet(&b, 1);
    return st;
}

void snsHead(UINT8* req, void* rsp, int rspWords, int subLen, UINT16 code, UINT32 portId) {
    fcPutLe16(req, (UINT32)rspWords);
    fcPutLe32(req + 4, fcBusAddr(rsp));
    fcPutLe16(req + 12, (UINT32)subLen);
    fcPutLe16(req + 16, code);
    fcPutLe32(req + 24, portId);
}

}  // namespace

int fcDoEnableLUN(FcCtrl* c, fcReq* r) {
    if (fcReqNotInIo(r, "fcDoEnableLUN")) return -1;
    // The arrays' blocks whose commands still run stay with their owner,
    // who hands each back when its command ends: the firmware gets credits
    // for the others only, so no new command lands in a block in use.
    int cmds = r->iocb[FC_EL_CMD_COUNT], notifies = r->iocb[FC_EL_NOTIFY_COUNT];
    UINT32 key = fastIntLock();
    cmds = toPool(c, r->acceptArray, cmds, &c->acceptFirst, &c->acceptLast);
    notifies = toPool(c, r->notifyArray, notifies, &c->notifyFirst, &c->notifyLast);
    r->iocb[FC_EL_CMD_COUNT] = (UINT8)cmds;
    r->iocb[FC_EL_NOTIFY_COUNT] = (UINT8)notifies;
    c->acceptCount = (UINT32)cmds;
    c->notifyCount = (UINT32)notifies;
    fastIntUnlock(key);
    if (c->running != 1) return 0;
    return fcSendEnableLUN(c, r);
}

int fcSendEnableLUN(FcCtrl* c, fcReq* r) {
    if (fcReqNotInIo(r, "fcSendEnableLUN")) return -1;
    r->spare = 0;
    fcReqHead(r, FC_ET_ENABLE_LUN);
    r->iocb[8] = r->iocb[9] = 0;
    fcPutLe16(r->iocb + 0x0A, 0);
    fcPutLe32(r->iocb + 0x0C, 0);
    r->iocb[FC_EL_STATUS] = 0;
    if (r->iocbBytes == 0) r->iocbBytes = 64;
    int got = sendAndWait(c, r, 20 * sysClkRateGet(), true, "Failed to Allocate SEMA\n");
    if (got < 0) return -1;
    if (got == 0) {
        printf("semTake\n");
        return -1;
    }
    fcInitiateLIP(c->ctrlIndex + 1);
    return r->iocb[FC_EL_STATUS] == 1 ? 0 : r->iocb[FC_EL_STATUS];
}

int fcDoModifyLUN(FcCtrl* c, fcReq* r) {
    if (fcReqNotInIo(r, "fcDoModifyLUN") || c->running != 1) return -1;
    r->spare = 0;
    fcReqHead(r, FC_ET_MODIFY_LUN);
    r->iocb[8] = r->iocb[9] = r->iocb[11] = 0;
    fcPutLe32(r->iocb + 0x0C, 0);
    r->iocb[FC_EL_STATUS] = 0;
    if (r->iocbBytes == 0) r->iocbBytes = 64;
    int got = sendAndWait(c, r, 1200, false, "Modify LUN: semBCreate Fails\n");
    return got == 1 && r->iocb[FC_EL_STATUS] == 1 ? 0 : -1;
}

// Completions of ENABLE LUN and MODIFY LUN (interrupt level).
void fcHandleEnableLun(FcCtrl* c, UINT8* e) {
    LunWait* w = reinterpret_cast<LunWait*>((uintptr_t)fcLe32(e + FC_E_HANDLE));
    if (w == nullptr || !fcListRemove(&c->lunOutFirst, &c->lunOutLast, &w->out)) return;
    if (w->abandoned) {
        amemfree(w);
        return;
    }
    w->req.iocb[FC_EL_STATUS] = e[FC_EL_STATUS];
    w->done = 1;
    semGive(w->req.sem);
}

void fcHandleModifyLun(FcCtrl* c, UINT8* e) { fcHandleEnableLun(c, e); }

void fcLunOutDrop(FcCtrl* c) {
    FcLink* gone = nullptr;
    UINT32 key = fastIntLock();
    while (FcLink* l = fcListTakeFirst(&c->lunOutFirst, &c->lunOutLast)) {
        LunWait* w = reinterpret_cast<LunWait*>(l->owner);
        if (w->abandoned) {
            l->next = gone;
            gone = l;
        }
    }
    fastIntUnlock(key);
    while (gone != nullptr) {
        FcLink* next = gone->next;
        amemfree(gone->owner);  // a LunWait begins with its request
        gone = next;
    }
}

int fcDoNotifyAck(FcCtrl* c, fcReq* r) {
    if (fcReqNotInIo(r, "fcDoNotifyAck")) return -1;
    if (c->running != 1) {
        UINT32 key = fastIntLock();
        r->link.owner = r;
        fcListAppend(&c->notifyFirst, &c->notifyLast, &r->link);
        fastIntUnlock(key);
        return 0;
    }
    r->iocb[FC_E_TYPE] = FC_ET_NOTIFY_ACK;
    if (fcLe16(r->iocb + FC_IN_STATUS) == 0x000E) {
        fcPutLe16(r->iocb + FC_NA_FLAGS, 0x0020);
    } else if (!(fcLe16(r->iocb + FC_NA_FLAGS) & 0x0010)) {
        fcPutLe16(r->iocb + FC_NA_FLAGS, 0);
        fcPutLe16(r->iocb + FC_NA_RESPONSE, 0);
    }
    fcPutLe32(r->iocb + FC_E_HANDLE, (UINT32)(uintptr_t)r);
    r->link.owner = r;
    if (r->iocbBytes == 0) r->iocbBytes = 64;
    queue(c, r, false);
    return 0;
}

int fcDoMarker(FcCtrl* c, fcReq* r) {
    if (fcReqNotInIo(r, "fcDoMarker") || c->running != 1) return -1;
    fcReqHead(r, FC_ET_MARKER);
    r->iocbBytes = 16;
    queue(c, r, false);
    return 0;
}

int fcDoAbortCommand(FcCtrl* c, fcReq* r) { return mailboxKind(c, r, 0x15, "fcDoAbortCommand"); }
int fcDoAbortDevice(FcCtrl* c, fcReq* r) { return mailboxKind(c, r, 0x16, "fcDoAbortDevice"); }
int fcDoLunReset(FcCtrl* c, fcReq* r) { return mailboxKind(c, r, 0x7E, "fcDoLunReset"); }

namespace {

// GET ADAPTER LOOP ID into b.
UINT32 getIdMailbox(FcCtrl* c, MailboxCmd* b) {
    fcMbInit(b, 0x01, 0x4F, 0x20);
    return fcSendMailboxCommand(c, b, 0);
}

}  // namespace

int fcGetID(FcCtrl* c) {
    MailboxCmd b;
    if (getIdMailbox(c, &b) != FC_MBOX_OK) {
        c->loopId = FC_NO_LOOP_ID;
        c->topology = 0xFF00;
        c->alpa = 0;
        c->portId = 0;
        return -1;
    }
    UINT16 mb2 = fcMbGet(&b, 2), mb3 = fcMbGet(&b, 3);
    c->loopId = (UINT8)fcMbGet(&b, 1);
    c->topology = fcMbGet(&b, 6);
    if (c->topology & 2) {
        c->alpa = 0;
        c->portId = (UINT32)mb3 << 16 | mb2;
    } else {
        c->alpa = (UINT8)mb2;
        c->portId = (c->topology & 1) ? ((UINT32)mb3 << 16 | mb2) : (mb2 & 0xFFu);
    }
    return 0;
}

int fcRegister(FcCtrl* c) {
    MailboxCmd b;
    if (getIdMailbox(c, &b) != FC_MBOX_OK) {
        csLogMsg(c->producer, "fcRegister: Get ID Failed");
        return -1;
    }
    UINT32 portId = (UINT32)fcMbGet(&b, 3) << 16 | fcMbGet(&b, 2);
    csLogMsg(c->producer, "fcRegister: Port ID 0x%06X", portId);
    UINT8* req = static_cast<UINT8*>(ioCalloc(1, 128));
    UINT8* rsp = static_cast<UINT8*>(ioCalloc(1, 64));
    if (req == nullptr || rsp == nullptr) {
        if (req) ioFree(req);
        if (rsp) ioFree(rsp);
        return -1;
    }
    UINT16 mb1;
    snsHead(req, rsp, 8, 22, 0x0217, portId);
    fcPutLe32(req + 28, 0x00000100);
    UINT32 st = sendSns(c, req, 30, &mb1);
    if (st != FC_MBOX_OK) csLogMsg(c->producer, "Register FC-4 Types: %04xh, %04xh", st, mb1);
    memset(req, 0, 128);
    snsHead(req, rsp, 8, 10, 0x0213, portId);
    for (int k = 0; k < 8; k++) req[28 + k] = c->nodeName[7 - k];
    st = sendSns(c, req, 18, &mb1);
    if (st != FC_MBOX_OK) csLogMsg(c->producer, "Register Node Name: %04xh, %04xh", st, mb1);
    memset(req, 0, 128);
    snsHead(req, rsp, 8, 10, 0x0212, portId);
    for (int k = 0; k < 8; k++) req[28 + k] = c->portName[7 - k];
    st = sendSns(c, req, 18, &mb1);
    int rc = 0;
    if (st != FC_MBOX_OK) {
        csLogMsg(c->producer, "Register Port Name: %04xh, %04xh", st, mb1);
        rc = -1;
    }
    ioFree(req);
    ioFree(rsp);
    return rc;
}

int fcSendSnsGan(FcCtrl* c, UINT32 portId, void* respBuf) {
    UINT8* req = static_cast<UINT8*>(ioCalloc(1, 64));
    if (req == nullptr) return -1;
    snsHead(req, respBuf, 0x130, 6, 0x0100, portId);
    UINT16 mb1;
    UINT32 st = sendSns(c, req, 14, &mb1);
    ioFree(req);
    if (st != FC_MBOX_OK) {
        csLogMsg(c->producer, "SNS GAN Request: %04xh, %04xh", st, mb1);
        return -1;
    }
    return 0;
}
