// SIOP request processing: preparing a request's I/O table, the per-LUN
// queues, the start queue and the command ring, aborts, queue release,
// device resets, the memory move, and synchronous and wide negotiation.
#include <errno.h>
#include <initializer_list>
#include <stdio.h>
#include <string.h>

#include "core/fastLst.h"
#include "pf/hwio.h"
#include "scsi/sn.h"

using namespace snreg;

namespace {

// Turns requests into I/O tables for the chip and moves them from software queues onto the wire. A
// request is prepared once, waits on its LUN's pending list, passes the controller's start queue
// when that is frozen, and is then linked to the LUN's issued list while its index goes into the
// command ring. Each request has a single list node, so it must leave one list before it joins the
// next. Transfer settings belong to the target and are shared by its LUNs through targetEntry;
// negotiation messages change them while commands run, so queue and flag changes are made under
// SnIntGuard.
struct Sync {
    UINT8 period, scntl3_896, sxfer_896, scntl3_1010;
};
// Rows run in rising order of period, and the lookup takes the first one not faster than the
// period asked for. The last row, 255, catches every period an eight-bit field can hold, so a
// search cannot come up empty.
constexpr Sync gSync896Table[16] = {
    {10, 0x97, 0x00, 0x10}, {11, 0xA7, 0x00, 0x20}, {12, 0x97, 0x80, 0x30}, {13, 0xB7, 0x00, 0x30},
    {15, 0xB7, 0x20, 0x40}, {18, 0xB7, 0x40, 0x40}, {24, 0xB7, 0x80, 0x50}, {25, 0x57, 0x00, 0x50},
    {31, 0x57, 0x20, 0x60}, {43, 0x57, 0x60, 0x70}, {49, 0x57, 0x80, 0x70}, {50, 0x77, 0x00, 0x70},
    {62, 0x77, 0x20, 0x70}, {75, 0x77, 0x40, 0x70}, {84, 0x67, 0xA0, 0x70}, {255, 0x77, 0xE0, 0x70},
};

LunEntry* entryOf(SiopCtrl* c, int id, int lun, bool alt) {
    // The masks keep the indices within 16 targets and 32 LUNs; an id of 17 would land on entry 1.
    return alt ? &c->altLunTable[id & 15][lun & 31] : &c->lunTable[id & 15][lun & 31];
}

void entry(UINT8* t, int off, UINT32 count, UINT32 addr) {
    // An entry is eight bytes: the byte count first, the bus address in the next four. A zero
    // count means nothing to move.
    snPut32(t + off, count);
    snPut32(t + off + 4, addr);
}

void selectWord(SiopCtrl*, CCB* req, LunEntry* te) {
    // With scntl3 0x97, id 3 and sxfer 0x80 the word is 0x97038000. It is a copy of the target's
    // settings, so it has to be built again whenever they change before the request goes out.
    snPut32(req->ioTable + IOT_SELECT, (UINT32)te->scntl3 << 24 | (UINT32)req->id << 16 | (UINT32)te->sxfer << 8);
}

bool lunTakesMore(SiopCtrl* c, LunEntry* e) {
    // Only when controller and LUN both have tagged queuing on may several commands be out at
    // once; otherwise the issued list must be empty first.
    return ((c->flags & 0x10) && (e->lunFlags & 0x10)) || !e->issued.first;
}

}  // namespace

// ---- lists of requests
void snListAdd(CcbList* l, CcbNode* n) {
    n->next = nullptr;
    n->prev = l->last;
    if (l->last) l->last->next = n;
    else l->first = n;
    l->last = n;
}
void snListAddFirst(CcbList* l, CcbNode* n) {
    n->prev = nullptr;
    n->next = l->first;
    if (l->first) l->first->prev = n;
    else l->last = n;
    l->first = n;
}
void snListRemove(CcbList* l, CcbNode* n) {
    // The node must be on this very list. One without neighbours is taken for the sole member, so
    // removing a node that is not linked would empty the list and lose what it holds.
    if (n->prev) n->prev->next = n->next;
    else l->first = n->next;
    if (n->next) n->next->prev = n->prev;
    else l->last = n->prev;
    n->next = n->prev = nullptr;
}
int snListCount(const CcbList* l) {
    int k = 0;
    for (CcbNode* n = l->first; n; n = n->next) k++;
    return k;
}
CcbNode* snFindListContents(CcbList* list, CCB* req) {
    // Compares node addresses and follows only this list's links, so it is a dependable membership
    // test even for a request queued elsewhere.
    for (CcbNode* n = list->first; n; n = n->next)
        if (n == &req->node) return n;
    return nullptr;
}

int snPeriodOfSpeed(int speed) {
    // The values are SCSI period factors, where a smaller number is faster. Speed 0 gives 0, which
    // asks for asynchronous transfers, and an unknown speed falls back to the slow 25.
    switch (speed) {
        case 0: return 0;
        case 1: return 25;
        case 2: return 12;
        case 3: return 10;
        default: return 25;
    }
}

UINT8 snIdentify(SiopCtrl* c, CCB* req) {
    // Bit 0x40 lets the target disconnect, and is given only if the controller allows it and the
    // request does not forbid it. LUN 2 gives 0xC2 with disconnect and 0x82 without. The LUN is
    // ORed in as it stands, so it must stay clear of these upper bits.
    return (UINT8)(((c->flags & 0x08) && !(req->flags & CCB_F_NO_DISC) ? 0xC0 : 0x80) | req->lun);
}

int snSetupWDTR(SiopCtrl* c, UINT8* buf, int, LunEntry* te, int width) {
    // A negative width asks for the best the controller can do. On the wire 0 stands for 8 bits
    // and 1 for 16.
    int w = width < 0 ? (c->width == 16 ? 1 : 0) : width;
    buf[0] = 0x01, buf[1] = 0x02, buf[2] = 0x03, buf[3] = (UINT8)w;
    (void)te;
    return 4;
}

int snSetupSDTR(SiopCtrl* c, UINT8* buf, int, LunEntry*, int period, int offset) {
    // A negative offset means the controller's own limits are proposed, and the period passed in
    // is then ignored. Offset 0 in the message means asynchronous.
    if (offset < 0) {
        period = snPeriodOfSpeed(c->speed);
        offset = c->maxOffset > 32 ? 0 : c->maxOffset;
    }
    buf[0] = 0x01, buf[1] = 0x03, buf[2] = 0x01, buf[3] = (UINT8)period, buf[4] = (UINT8)offset;
    return 5;
}

int snAddNegotiate(SiopCtrl* c, LunEntry* te, UINT8* t, CCB* req) {
    // Width goes first because a width agreement voids the synchronous one. If both are owed, the
    // SDTR flag stays set, and the call made after the width answer finds it and sends that
    // message next.
    if (req->flags & CCB_F_WDTR) {
        snSetupWDTR(c, req->msgOut, 0, te, -1);
        // The target counts as narrow until it agrees to more.
        te->scntl3 &= (UINT8)~0x08;
        // Marks the negotiation as begun from this side, so that the message parser takes the
        // target's message as the answer and does not reply to it.
        req->negState |= 0x80;
        entry(t, IOT_MSGOUT, 4, snBusAddr(req->msgOut));
        t[IOT_MSGOUT_STATE] = 1;
    } else if (req->flags & CCB_F_SDTR) {
        snSetupSDTR(c, req->msgOut, 0, te, 0, -1);
        req->negState |= 0x40;
        entry(t, IOT_MSGOUT, 5, snBusAddr(req->msgOut));
        t[IOT_MSGOUT_STATE] = 1;
    } else {
        entry(t, IOT_MSGOUT, 0, 0);
        t[IOT_MSGOUT_STATE] = 0;
    }
    return t[IOT_MSGOUT_STATE];
}

void sn896TgtTransferParms(SiopCtrl* c, LunEntry* te, int chan) {
    // The settings live in the target's LUN 0 entry alone. Any other entry is reported and left as
    // it was.
    if (te->lun != 0) {
        char m[64];
        snprintf(m, sizeof m, "Channel %d setTgtTransferParms call w/ ID %3d LUN %5d", chan, te->target, te->lun);
        scsiPostMsg(c, m);
        return;
    }
    // Width is agreed separately, so its bit is carried over into whichever scntl3 value is chosen
    // below.
    UINT8 wide = te->scntl3 & 0x08;
    if (te->period == 0 || te->offset == 0) {
        te->scntl3 = (UINT8)((c->chipType == 1010 ? 0 : 0x37) | wide);
        te->sxfer = 0;
        return;
    }
    // For a wide target on a chip other than the 1010, period 20 and offset 31 select the row for
    // 24: scntl3 becomes 0xB7 with the wide bit, 0xBF, and sxfer 0x80 with the offset, 0x9F.
    const Sync* row = &gSync896Table[15];
    for (const Sync& s : gSync896Table)
        if (s.period >= te->period) {
            row = &s;
            break;
        }
    if (c->chipType == 1010) {
        te->scntl3 = (UINT8)(row->scntl3_1010 | wide);
        te->sxfer = te->offset;
    } else {
        te->scntl3 = (UINT8)(row->scntl3_896 | (te->period <= 24 ? 0x80 : 0) | wide);
        te->sxfer = (UINT8)(row->sxfer_896 | te->offset);
    }
    // The period is rounded up to what the chip will really use, so a reply built afterwards tells
    // the target the true value: 20 becomes 24.
    te->period = row->period;
}

void snReselEntrySet(SiopCtrl* c, LunEntry* e) {
    LunEntry* te = e->targetEntry;
    // Targets in the alternate table use the second block of sixteen words.
    int n = te->target + ((te->lunFlags2 & 0x20) ? 16 : 0);
    // The word in script RAM serves later connections, while the two register writes below change
    // the settings for the connection that is open now. Both must follow any change of scntl3 or
    // sxfer, or chip and target would disagree on the transfer.
    sysPciOutLong(c->scriptsRam + SN_RAM_RESEL + 4 * n, (UINT32)te->scntl3 << 24 | (UINT32)te->sxfer << 8);
    snWr8(c, SCNTL3, te->scntl3);
    snWr8(c, SXFER, te->sxfer);
}

void snNegReset(SiopCtrl*, LunEntry* te) {
    // Forgets what was agreed and leaves two marks, 0x01 here for width and 0x80 in lunFlags2 for
    // synchronous. The next request through processCmdRequest takes them over and negotiates
    // again. Until then the target is narrow and asynchronous in memory; chip registers and script
    // RAM are not touched here.
    te->lunFlags = (UINT8)((te->lunFlags & ~0x06) | 0x01);
    te->lunFlags2 |= 0x80;
    te->period = te->offset = 0;
    te->scntl3 = 0x37;
    te->sxfer = 0;
}

void sn896ParseInboundMessage(SiopCtrl* c, CCB* req, UINT8* msg) {
    LunEntry* te = req->lunEntry->targetEntry;
    UINT8* t = req->ioTable;
    // Tells whether msgOut now holds a reply to the target. Such a reply must not be overwritten
    // by the next negotiation at the end.
    bool answer = false;
    if (msg[0] == 0x01 && msg[2] == 0x01) {  // SDTR
        te->period = msg[3];
        te->offset = msg[4];
        // The message answers our own proposal, so its values are final and nothing is sent back.
        if (req->negState & 0x40) {
            req->negState &= (UINT8)~0x40;
            sn896TgtTransferParms(c, te, (int)c->channel);
        } else {
            // The target began this negotiation. Its offset is cut to our limit before the
            // registers are worked out, so that settings and reply carry the same number.
            if (te->offset > c->maxOffset) te->offset = c->maxOffset;
            sn896TgtTransferParms(c, te, (int)c->channel);
            snSetupSDTR(c, req->msgOut, 0, te, te->period, te->offset);
            entry(t, IOT_MSGOUT, 5, snBusAddr(req->msgOut));
            t[IOT_MSGOUT_STATE] = 1;
            answer = true;
        }
        snReselEntrySet(c, req->lunEntry);
        te->lunFlags |= 0x02;
        // Cleared before the closing snAddNegotiate call, which would otherwise propose the same
        // thing again without end.
        req->flags &= ~CCB_F_SDTR;
    } else if (msg[0] == 0x01 && msg[2] == 0x03) {  // WDTR
        bool wide;
        if (req->negState & 0x80) {
            req->negState &= (UINT8)~0x80;
            wide = msg[3] == 1;
        } else {
            // A target's wish for a wide bus is granted only on a 16-bit controller; otherwise the
            // reply says 0 and both sides stay narrow.
            wide = msg[3] != 0 && c->width == 16;
            snSetupWDTR(c, req->msgOut, 0, te, wide ? 1 : 0);
            entry(t, IOT_MSGOUT, 4, snBusAddr(req->msgOut));
            t[IOT_MSGOUT_STATE] = 1;
            answer = true;
        }
        te->scntl3 = (UINT8)(wide ? te->scntl3 | 0x08 : te->scntl3 & ~0x08);
        snReselEntrySet(c, req->lunEntry);
        te->lunFlags |= 0x04;
        req->flags &= ~CCB_F_WDTR;
    } else if (msg[0] == 0x01) {
        // An extended message of another kind changes no settings. A message already waiting to go
        // out is kept, and only an empty slot is filled with a negotiation still owed.
        if (t[IOT_MSGOUT_STATE] != 1) snAddNegotiate(c, te, t, req);
        return;
    } else if (msg[0] == 0x23) {  // IGNORE WIDE RESIDUE
        req->done |= CCB_C_IWR;
        // The pad byte of the last word waits in SWIDE: it is dropped, or
        // the next data-in move would store it first.
        UINT8 scntl2 = snRd8(c, SCNTL2);
        // The flag clears when a one is written to it, so the value read goes back unchanged.
        if (scntl2 & 0x01) snWr8(c, SCNTL2, scntl2);
        // One byte fewer was really transferred. The check keeps the residual from growing beyond
        // the request's length.
        if (req->residual < req->length) {
            req->residual++;
            // A move that ran to its end left no entry to step back into:
            // more data from the target is an overrun.
            if (snGet32(t + IOT_DATA) & 0xFFFFFF) {
                // Steps the data entry back over the pad byte: 0x200 bytes left at 0x1001 become
                // 0x201 at 0x1000. The count is the low 24 bits of its word, which is why the test
                // above masks it.
                snPut32(t + IOT_DATA, snGet32(t + IOT_DATA) + 1);
                snPut32(t + IOT_DATA + 4, snGet32(t + IOT_DATA + 4) - 1);
            }
        }
    }
    if (!answer) {
        // With no reply to send, the message slot is emptied and then refilled if a negotiation is
        // still owed, such as SDTR after a finished WDTR.
        t[IOT_MSGOUT_STATE] = 0;
        snAddNegotiate(c, te, t, req);
    }
}

// ---- request kinds
int scsiNExecRequest(CCB* req) {
    // A return of 0 means the request was accepted, not that it has finished; the outcome arrives
    // later through the request. An unknown type gives -1 and is never completed.
    switch (req->type) {
        case CCB_CMD:
        case CCB_SCAN: return processCmdRequest(req);
        case CCB_ABORT: return processAbortRequest(req);
        case CCB_RELQ: return processReleaseQRequest(req);
        case CCB_TGT_RESET:
        case CCB_LUN_RESET: return processDeviceReset(req);
        case CCB_MEMMOVE: return processMemCopy(req);
    }
    char m[64];
    snprintf(m, sizeof m, "Unknown request type %2d tid %3d lun %5d", req->type, req->id, req->lun);
    scsiPostMsg(req->ctrl, m);
    return -1;
}

namespace {

void prepareCommon(SiopCtrl* c, CCB* req, LunEntry* e, UINT8 xflags) {
    UINT8* t = req->ioTable;
    // Wipes the whole table, so this has to run before any caller fills in its own entries.
    // Entries left untouched stay at count zero.
    memset(t, 0, SIOP_IO_TABLE_SIZE);
    req->lunEntry = e;
    // The index doubles as the tag, and sn896Send files the table and the request under the same
    // number.
    t[IOT_TAG] = req->index;
    snPut32(t + IOT_REQ, (UINT32)(uintptr_t)req);
    selectWord(c, req, e->targetEntry);
    req->done = 0;
    t[IOT_XFLAGS] = xflags;
    t[IOT_PHASE] = 0x40;
    req->tagCopy = req->index;
    entry(t, IOT_MSGIN0, 1, snBusAddr(&req->msgIn[0]));
    entry(t, IOT_MSGIN1, 1, snBusAddr(&req->msgIn[1]));
    entry(t, IOT_MSGEXT, 14, snBusAddr(&req->msgIn[2]));
    entry(t, IOT_STATUS, 1, snBusAddr(&req->status));
    req->elapsed = 0;
    req->aborted = 0;
    req->negState = 0;
    req->ownerReq = req;
    // The links are cut without looking at them, so the request must not be on a list when it is
    // prepared.
    req->node.next = req->node.prev = nullptr;
    req->onIssued = 0;
}

}  // namespace

int processCmdRequest(CCB* req) {
    SiopCtrl* c = req->ctrl;
    bool alt = req->flags & CCB_F_ALT_ID;
    LunEntry* e = entryOf(c, req->id, req->lun, alt);
    LunEntry* te = e->targetEntry;
    prepareCommon(c, req, e, (e->lunFlags2 & 0x20) ? 0x80 : 0);
    UINT8* t = req->ioTable;
    int n = 0;
    // The bytes must go out in this order: identify, then the tag, then any negotiation. A tagged
    // command with SDTR makes 1 + 2 + 5 = 8 bytes, an untagged one with WDTR 1 + 4 = 5.
    req->msgOut[n++] = snIdentify(c, req);
    if ((c->flags & 0x10) && (e->lunFlags & 0x10)) {
        // A request that brings no tag message of its own is sent with 0x20, a simple queue tag.
        req->msgOut[n++] = (req->flags & CCB_F_TAGMSG) ? req->tagMsg : 0x20;
        req->msgOut[n++] = req->index;
    }
    {
        SnIntGuard g;
        // Negotiation owed by the target is handed to this request and the mark is cleared under
        // the guard, so that a single command carries it.
        if (te->lunFlags2 & 0x80) te->lunFlags2 &= (UINT8)~0x80, req->flags |= CCB_F_SDTR;
        if (te->lunFlags & 0x01) te->lunFlags &= (UINT8)~0x01, req->flags |= CCB_F_WDTR;
        if (req->flags & CCB_F_WDTR) {
            n += snSetupWDTR(c, req->msgOut + n, 0, te, -1);
            te->scntl3 &= (UINT8)~0x08;
            // The select word was built before the wide bit was dropped and must be built again,
            // or the chip would select with the old width.
            selectWord(c, req, te);
        } else if (req->flags & CCB_F_SDTR) {
            n += snSetupSDTR(c, req->msgOut + n, 0, te, 0, -1);
        }
    }
    entry(t, IOT_MSGOUT, (UINT32)n, snBusAddr(req->msgOut));
    entry(t, IOT_CMD, req->cdbLen, snBusAddr(req->cdb));
    // The flag is compared with its whole mask, so a request counts as having no data only when
    // all of the mask's bits are set.
    if ((req->flags & CCB_F_NO_DATA) != CCB_F_NO_DATA && req->length) {
        entry(t, IOT_DATA, req->length, snBusAddr(req->buffer));
        // The saved pointer starts out equal to the current one, so a restore before the first
        // save goes back to the beginning of the buffer.
        entry(t, IOT_SAVED_DP, req->length, snBusAddr(req->buffer));
    }
    if (req->flags & CCB_F_LINKED) {
        entry(t, IOT_LINK_CMD, req->linkedCdbLen, snBusAddr(req->linkedCdb));
        if ((req->flags & CCB_F_LINK_NO_DATA) != CCB_F_LINK_NO_DATA && req->linkedLength)
            entry(t, IOT_LINK_DATA, req->linkedLength, snBusAddr(req->linkedData));
    }
    if (req->flags & CCB_F_DELAYED) t[IOT_XFLAGS] |= 0x10;
    // Starts as if nothing had been transferred.
    req->residual = req->length;
    req->cmdState = 0;
    // A scan goes to the front because a LUN being rescanned looks only at the head of its list
    // and lets only a scan through. Behind an ordinary command it would never start.
    if (req->type == CCB_SCAN) sn896StartTargetQueueAtHead(c, e, req);
    else sn896StartTargetQueue(c, e, req);
    return 0;
}

// The fast path's start from interrupt level: the normal table, identify
// with disconnect, the tag when the LUN queues tagged, no negotiation.
int processCmdFast(CCB* req) {
    SiopCtrl* c = req->ctrl;
    LunEntry* e = &c->lunTable[req->id & 15][req->lun & 31];
    prepareCommon(c, req, e, (req->flags & CCB_F_DELAYED) ? 0x10 : 0);
    UINT8* t = req->ioTable;
    int n = 0;
    req->msgOut[n++] = (UINT8)(0xC0 | req->lun);
    if ((c->flags & 0x10) && (e->lunFlags & 0x10)) {
        // The tag message is used as it stands, without the flag check of the normal path, so the
        // caller must have filled it in.
        req->msgOut[n++] = req->tagMsg;
        req->msgOut[n++] = req->index;
    }
    // Marks left in the target entry by snNegReset are not touched here; they wait for the next
    // request that takes the normal path.
    req->flags &= ~(CCB_F_WDTR | CCB_F_SDTR);
    entry(t, IOT_MSGOUT, (UINT32)n, snBusAddr(req->msgOut));
    entry(t, IOT_CMD, req->cdbLen, snBusAddr(req->cdb));
    if ((req->flags & CCB_F_NO_DATA) != CCB_F_NO_DATA && req->length) {
        entry(t, IOT_DATA, req->length, snBusAddr(req->buffer));
        entry(t, IOT_SAVED_DP, req->length, snBusAddr(req->buffer));
    }
    req->residual = req->length;
    req->cmdState = 0;
    sn896StartTargetQueue(c, e, req);
    return 0;
}

void sn896StartTargetQueue(SiopCtrl* c, LunEntry* e, CCB* req) {
    SnIntGuard g;
    if (req) {
        // A LUN in recovery holds nothing: the start step fails the request
        // back at once, as a failed channel may stay down for minutes.
        if (e->state == SN_RECOVERY) {
            sn896StartSiopQueue(c, req);
            return;
        }
        // The shortcut is open only while nothing is pending; otherwise a new request would
        // overtake older ones.
        if (lunTakesMore(c, e) && e->state == SN_RUNNING && !e->pending.first) {
            sn896StartSiopQueue(c, req);
            return;
        }
        snListAdd(&e->pending, &req->node);
    }
    sn896StartTargetQueueFast(c, e);
}

void sn896StartTargetQueueAtHead(SiopCtrl* c, LunEntry* e, CCB* req) {
    SnIntGuard g;
    // There is no shortcut here: the request is linked first, and the start step then takes it
    // from the head if the LUN's state allows.
    if (req) snListAddFirst(&e->pending, &req->node);
    sn896StartTargetQueueFast(c, e);
}

void sn896StartTargetQueueFast(SiopCtrl* c, LunEntry* e) {
    // Starts at most one request per call and looks only at the head, which keeps the order. It
    // takes no guard of its own; the callers in this code hold one.
    CcbNode* n = e->pending.first;
    if (n && lunTakesMore(c, e) && e->state == SN_RUNNING) {
        // The node has to be free before it is handed on, because sending links the same node to
        // the issued list.
        snListRemove(&e->pending, n);
        sn896StartSiopQueue(c, snOwnerOf(n));
    } else if (n && e->state == SN_RESCANNING && snOwnerOf(n)->type == CCB_SCAN) {
        snListRemove(&e->pending, n);
        sn896StartSiopQueue(c, snOwnerOf(n));
    } else {
        // Nothing of this LUN can go, but the call still gives requests held on the controller's
        // start queue their chance.
        sn896StartSiopQueue(c, nullptr);
    }
}

void sn896StartSiopQueue(SiopCtrl* c, CCB* req) {
    if (!req && !c->startQueue.first) return;
    // The controller's freeze uses the same state values as a LUN but holds back all of its
    // targets.
    switch (c->pendingQFrozen) {
        case SN_FAILING:  // held, never dropped: recovery fails them back
            if (req) snListAdd(&c->startQueue, &req->node);
            return;
        case SN_RECOVERY: {
            CcbNode* n;
            // The head is read afresh each time round and unlinked before its status is processed,
            // so the loop holds no pointer to a node that completion may reuse.
            while ((n = c->startQueue.first)) {
                snListRemove(&c->startQueue, n);
                CCB* r = snOwnerOf(n);
                r->done = CCB_C_RETRY, r->status = 0xFF;
                processScsiStatus(c, r);
            }
            if (req) {
                req->done = CCB_C_RETRY, req->status = 0xFF;
                processScsiStatus(c, req);
            }
            return;
        }
        case SN_RESCANNING:
            // During a rescan only scans reach the chip; everything else is kept in order of
            // arrival.
            if (req && req->type == CCB_SCAN) sn896Send(c, req);
            else if (req) snListAdd(&c->startQueue, &req->node);
            return;
        default: {
            CcbNode* n;
            // What was held back goes out before the new request, so a thaw does not change the
            // order.
            while ((n = c->startQueue.first)) {
                snListRemove(&c->startQueue, n);
                sn896Send(c, snOwnerOf(n));
            }
            if (req) sn896Send(c, req);
        }
    }
}

// Writing DSP makes the chip fetch and run its script from that address, so whatever the script
// will read must be in place beforehand.
void sn896StartSiopAtEntry(SiopCtrl* c, UINT32 offset) { snWr32(c, DSP, c->scriptsRam + offset); }

int sn896Send(SiopCtrl* c, CCB* req) {
    LunEntry* e = req->lunEntry;
    // Linking a node a second time would corrupt the issued list. The flag catches most repeats at
    // once, and the walk also catches a request whose flag was reset while it was still linked.
    if (req->onIssued || snFindListContents(&e->issued, req)) {
        scsiPostMsg(c, "Double insert attempted");
        return -1;
    }
    req->negState = 0;
    snListAdd(&e->issued, &req->node);
    req->onIssued = 1;
    // Records which negotiation the message contains, with width first as in processCmdRequest.
    if (req->flags & CCB_F_WDTR) req->negState |= 0x80;
    else if (req->flags & CCB_F_SDTR) req->negState |= 0x40;
    // Table address, request pointer and ring slot must all be written before the signal below,
    // since the chip may act on them as soon as it sees it.
    snLeWordSet(c->ioTableByTag[req->index], snBusAddr(req->ioTable));
    c->requestByTag[req->index] = req;
    c->cmdRing[c->cmdWrite] = req->index;
    // The eight-bit index wraps from 255 to 0 by itself.
    c->cmdWrite = (UINT8)(c->cmdWrite + 1);
    snWr8(c, ISTAT, 0x20);  // SIGP
    return 0;
}

int processAbortRequest(CCB* abort) {
    SiopCtrl* c = abort->ctrl;
    // An abort request uses two fields differently: the bytes from tagMsg on hold the address of
    // the request to abort, and flags holds the function to call afterwards.
    CCB* victim = *reinterpret_cast<CCB**>(&abort->tagMsg);
    auto doneFn = reinterpret_cast<AbortDoneFn>(abort->flags);
    // Held from the search to the end, so the victim cannot move to another list or complete in
    // between.
    SnIntGuard g;
    LunEntry* e = victim->lunEntry;
    abort->lunEntry = e;
    abort->tagCopy = abort->index;
    CcbList* from = nullptr;
    if (e && snFindListContents(&e->pending, victim)) from = &e->pending;
    else if (snFindListContents(&c->startQueue, victim)) from = &c->startQueue;
    // The victim never reached the chip, so no message is needed: it is unlinked and completed
    // here, its own callback first and the abort's function after it.
    if (from) {
        snListRemove(from, &victim->node);
        victim->onIssued = 0;
        victim->result = CCB_RESULT_DONE;
        victim->done = CCB_C_ABORTED;
        victim->status = 0xFF;
        victim->cmdState = 3;
        if (victim->callback) victim->callback(victim);
        if (doneFn) doneFn(abort, victim);
        return 0;
    }
    if (e && snFindListContents(&e->issued, victim)) {
        // The target already has this command. It is only marked here, and stays on the issued
        // list.
        victim->aborted = 1;
        victim->done = CCB_C_ABORTED;
        victim->timeout = 5;
        // A null cdb asks for an abort message to the target. Otherwise the victim is just marked
        // and the abort's function is called at once.
        if (abort->cdb == nullptr) {
            UINT8* t = abort->ioTable;
            memset(t, 0, SIOP_IO_TABLE_SIZE);
            t[IOT_TAG] = abort->index;
            snPut32(t + IOT_REQ, (UINT32)(uintptr_t)abort);
            abort->id = victim->id, abort->lun = victim->lun;
            selectWord(c, abort, e->targetEntry);
            t[IOT_PHASE] = 0x40;
            t[IOT_XFLAGS] = (UINT8)(0x40 | ((e->lunFlags2 & 0x20) ? 0x80 : 0));
            int n = 0;
            abort->msgOut[n++] = snIdentify(c, victim);
            if ((c->flags & 0x10) && (e->lunFlags & 0x10)) {
                // The message has to name the victim's tag, not the abort's own. For tag 9 on LUN
                // 0 with disconnect the bytes are C0 20 09 0D; untagged they are C0 06, which
                // aborts everything this initiator has on the LUN.
                abort->msgOut[n++] = (victim->flags & CCB_F_TAGMSG) ? victim->tagMsg : 0x20;
                abort->msgOut[n++] = victim->tagCopy;
                abort->msgOut[n++] = 0x0D;
            } else {
                abort->msgOut[n++] = 0x06;
            }
            entry(t, IOT_MSGOUT, (UINT32)n, snBusAddr(abort->msgOut));
            entry(t, IOT_STATUS, 1, snBusAddr(&abort->status));
            t[IOT_MSGOUT_STATE] = 1;
            abort->cmdState = 0;
            abort->aborted = 0;
            abort->elapsed = 0;
            abort->negState = 0;
            abort->onIssued = 0;
            abort->node.next = abort->node.prev = nullptr;
            sn896Send(c, abort);
        } else if (doneFn) {
            doneFn(abort, victim);
        }
        return 0;
    }
    // The victim is on none of the lists searched, so there is nothing to stop, but the abort's
    // function is still called.
    if (doneFn) doneFn(abort, victim);
    return 0;
}

int processReleaseQRequest(CCB* req) {
    SiopCtrl* c = req->ctrl;
    // The release covers the normal and the alternate entry, since the request does not say which
    // one is held. Only state 1 is lifted; a LUN in recovery or rescan is left to that process.
    for (int alt = 0; alt < 2; alt++) {
        LunEntry* e = entryOf(c, req->id, req->lun, alt);
        SnIntGuard g;
        if (e->state == 1) {
            e->state = SN_RUNNING;
            sn896StartTargetQueueFast(c, e);
        }
    }
    return 0;
}

int processDeviceReset(CCB* req) {
    SiopCtrl* c = req->ctrl;
    LunEntry* e = entryOf(c, req->id, req->lun, false);
    prepareCommon(c, req, e, 0);
    int n = 0;
    if (req->type == CCB_TGT_RESET) {
        // A target reset concerns the whole device and goes without identify. The LUN reset needs
        // the identify first to say which LUN is meant.
        req->msgOut[n++] = 0x0C;
    } else {
        req->msgOut[n++] = (UINT8)(0xC0 | req->lun);
        req->msgOut[n++] = 0x17;
    }
    entry(req->ioTable, IOT_MSGOUT, (UINT32)n, snBusAddr(req->msgOut));
    // Six zero bytes are a TEST UNIT READY, a harmless command for the table should the target ask
    // for one.
    memset(req->senseCdb, 0, sizeof req->senseCdb);
    entry(req->ioTable, IOT_CMD, 6, snBusAddr(req->senseCdb));
    req->cmdState = 2;
    SnIntGuard g;
    // What waits fails back now; what was issued may still move data until
    // the target has the reset, and is handed back only then (or by the
    // recovery, should the reset never get through).
    CcbNode* n2;
    while ((n2 = e->pending.first)) {
        snListRemove(&e->pending, n2);
        CCB* r = snOwnerOf(n2);
        r->status = 0xFF, r->onIssued = 0;
        snComplete(r, CCB_C_STATUS);
    }
    // The reset goes ahead of the LUN's queue: an untagged command it is
    // meant to end must not hold it back.
    if (e->state == SN_RECOVERY) sn896StartTargetQueue(c, e, req);
    else sn896StartSiopQueue(c, req);
    return 0;
}

int processMemCopy(CCB* req) {
    SiopCtrl* c = req->ctrl;
    LunEntry* e = entryOf(c, req->id, req->lun, false);
    prepareCommon(c, req, e, 0);
    req->ioTable[IOT_PHASE] = 0xA0;
    req->ioTable[IOT_MM_REQ] = 3;
    req->residual = req->length;
    req->cmdState = 0;
    SnIntGuard g;
    // One move at a time: the move instruction has one place in RAM, so a
    // second move waits on the controller's move queue until the slot is
    // free. Moves never wait on the LUN entry they are booked on: that is
    // a device's queue, which may be held or busy with an untagged command.
    CCB* cur = c->memMoveCur;
    // A cmdState of 3 marks a finished request, so a finished move no longer blocks the slot even
    // if the pointer still names it.
    if (cur && cur != req && cur->cmdState != 3) {
        snListAdd(&c->memMoveQueue, &req->node);
        return 0;
    }
    c->memMoveCur = req;
    // The first word joins the move opcode with a 24-bit byte count: a length of 0x1000 gives
    // 0xC0001000. The source, buffer, and the destination, senseBuf, follow. All three words must
    // be written before the request is started.
    sysPciOutLong(c->scriptsRam + SN_RAM_MEMMOVE, 0xC0000000u | (req->length & 0xFFFFFF));
    sysPciOutLong(c->scriptsRam + SN_RAM_MEMMOVE + 4, snBusAddr(req->buffer));
    sysPciOutLong(c->scriptsRam + SN_RAM_MEMMOVE + 8, snBusAddr(req->senseBuf));
    sn896StartSiopQueue(c, req);
    return 0;
}

void snMemMoveNext(SiopCtrl* c) {
    SnIntGuard g;
    CCB* cur = c->memMoveCur;
    if (cur && cur->cmdState != 3) return;
    c->memMoveCur = nullptr;
    CcbNode* n = c->memMoveQueue.first;
    if (!n) return;
    // Unlinked first, because processMemCopy prepares the request from scratch and clears its
    // links. It also takes the guard again, so SnIntGuard has to nest.
    snListRemove(&c->memMoveQueue, n);
    processMemCopy(snOwnerOf(n));
}

int snDelayedDataContinue(CCB* req) {
    SiopCtrl* c = req->ctrl;
    UINT8* t = req->ioTable;
    // Only the request whose table the chip is working on can be resumed. Any other gets -1 and is
    // left unchanged.
    if (snLeWord(c->currentIoTable) != snBusAddr(t)) return -1;
    // An abandoned request moves nothing more: the target gets the abort
    // message instead of the data.
    bool abandon = req->flags & CCB_F_ABANDON;
    UINT32 n = abandon ? 0 : req->length;
    entry(t, IOT_DATA, n, snBusAddr(req->buffer));
    // Stopped before any data moved, the saved pointer is the continuation
    // itself; stopped behind a first part, it grows by the second.
    if (t[IOT_XFLAGS] & 0x08) snPut32(t + IOT_SAVED_DP, snGet32(t + IOT_SAVED_DP) + n);
    else entry(t, IOT_SAVED_DP, n, snBusAddr(req->buffer));
    // Clears 0x39, which includes the bit 0x08 tested just above and the delayed mark 0x10, so
    // this must come after that test.
    t[IOT_XFLAGS] &= 0xC6;  // an overrun already seen stays marked
    if (abandon) {
        LunEntry* e = req->lunEntry;
        // A single byte is enough: the connection is still open, so the target already knows which
        // command is meant.
        UINT8 m = ((c->flags & 0x10) && (e->lunFlags & 0x10)) ? 0x0D : 0x06;
        char s[96];
        snprintf(s, sizeof s, "ContAbt: %d %d : MSG %02xh Data %p for %d", req->id, req->lun, m, req->buffer,
                 (int)req->length);
        scsiPostMsg(c, s);
        req->msgOut[0] = m;
        entry(t, IOT_MSGOUT, 1, snBusAddr(req->msgOut));
        t[IOT_MSGOUT_STATE] = 1;
        t[IOT_XFLAGS] |= 0x40;
    }
    // Comes last, as the script reads the table as soon as it runs again.
    sn896StartSiopAtEntry(c, SN_ENTRY_RESUME);
    return 0;
}

int scsiTgtData(int chan, int id, int lun, int* speed, int* wide) {
    SiopCtrl* c = scsiNCtrlGet(chan);
    if (!c) return -1;
    LunEntry* te = c->lunTable[id & 15][lun & 31].targetEntry;
    int s = 0;
    // Roughly the reverse of snPeriodOfSpeed: an agreed period of 12 reports speed 2, and 25
    // reports 1. A zero period or offset means asynchronous and reports 0.
    if (te->period && te->offset) s = te->period <= 9 ? 4 : te->period <= 11 ? 3 : te->period <= 24 ? 2 : 1;
    if (speed) *speed = s;
    if (wide) *wide = (te->scntl3 & 0x08) ? 1 : 0;
    return 0;
}

int scsiNTgtStats(CCB* req, int* period, int* width) {
    SiopCtrl* c = req->ctrl;
    LunEntry* e = &c->lunTable[req->id & 15][req->lun & 31];
    // Without this bit the entry has no device to report on, and the outputs are left untouched.
    if (!(e->lunFlags & 0x80)) {
        errno = ENODEV;
        return -1;
    }
    // This is the raw period factor, 0 while asynchronous, and the width is given in bits, unlike
    // the 0 or 1 of scsiTgtData. Either pointer may be null.
    if (period) *period = e->targetEntry->period;
    if (width) *width = (e->targetEntry->scntl3 & 0x08) ? 16 : 8;
    return 0;
}
