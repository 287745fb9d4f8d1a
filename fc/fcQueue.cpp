// Request and response rings of the ISP controllers: the single entry point
// for requests, the pending list that feeds the request ring, the accept and
// notify pools, and the interrupt handlers of both chip families that drain
// the response ring, complete mailbox commands and post the firmware's
// asynchronous events.
#include <string.h>

#include "core/amem.h"
#include "core/csSrvc.h"
#include "core/fastLst.h"
#include "fc/fcEntry.h"
#include "pf/log.h"

// Carries requests to the chip and its answers back. fcExecRequest picks a path by the request's
// kind: some blocks are parked in a pool until the chip has something to put in them, others pass
// through the pending list into the request ring in order of arrival. A ring entry holds its
// request's address as the handle, which the interrupt side turns back into the request to call
// its callback. Lists and ring indexes in FcCtrl are shared with the interrupt handlers, which
// take no lock, so code outside them has to hold fastIntLock around changes.
extern "C" char __executable_start[];
extern "C" char etext[];

namespace {

// The chip's request out-pointer and response in-pointer, and the driver's
// writes of its own indexes.
UINT16 reqOutPtr(FcCtrl* c) { return fcRd16(c, fcIs2300(c) ? FC_REG_REQ_OUT_2300 : FC_REG_MBOX0 + 8); }
// Without the 2300 registers one mailbox register serves both directions: offset 10 reads as the
// chip's response in-pointer and is written with the driver's out-pointer, and offset 8 does the
// same for the request ring.
UINT16 rspInPtr(FcCtrl* c) { return fcRd16(c, fcIs2300(c) ? FC_REG_RSP_IN_2300 : FC_REG_MBOX0 + 10); }
void reqInWrite(FcCtrl* c) { fcWr16(c, fcIs2300(c) ? FC_REG_REQ_IN_2300 : FC_REG_MBOX0 + 8, c->reqIn); }
void rspOutWrite(FcCtrl* c) { fcWr16(c, fcIs2300(c) ? FC_REG_RSP_OUT_2300 : FC_REG_MBOX0 + 10, c->rspOut); }

// One slot stays empty so that equal indexes can only mean an empty ring. With out = 5 the ring is
// full at reqIn = 4. With out = 0 the subtraction gives 65535, which is no ring index, so the
// second test covers the wrap to the last entry.
bool ringFull(FcCtrl* c) {
    UINT16 out = reqOutPtr(c);
    return c->reqIn == (UINT16)(out - 1) || (out == 0 && c->reqIn == FC_RING_ENTRIES - 1);
}

// Copies one request into entry reqIn and moves the chip's in-pointer.
void putEntry(FcCtrl* c, fcReq* r) {
    // The caller must have found ringFull false, since nothing here checks for room. The entry is
    // complete before reqInWrite, because the chip may fetch it as soon as the index moves.
    UINT8* e = c->reqRing + (UINT32)c->reqIn * FC_ENTRY_SIZE;
    if (r->iocbBytes > 48) fcCopy64(e, r->iocb);
    else fcCopy48(e, r->iocb);
    c->reqIn = (UINT16)((c->reqIn + 1) % FC_RING_ENTRIES);
    reqInWrite(c);
}

// Needs interrupts locked or interrupt level. ringFull reads the chip's out-pointer anew for each
// entry, so slots freed meanwhile are used too. A request that has left the pending list is in the
// ring, and sendAndWait relies on this to tell whether the chip holds its entry.
void fill(FcCtrl* c) {
    while (c->pendFirst && !ringFull(c)) {
        FcLink* l = fcListTakeFirst(&c->pendFirst, &c->pendLast);
        putEntry(c, l->owner);
    }
}

int addOne(FcCtrl* c, FcLink* l, const char* who) {
    if (!fcInIoSpace(l->owner)) {
        logMsg("%s: pLinkReq->contents %08x not in iospace\n", (int)(intptr_t)who, (int)(intptr_t)l->owner);
        return -1;
    }
    // The direct path is taken only when nothing is pending; otherwise this request would overtake
    // older ones. A full ring is no error: the request waits on the list and the result is still
    // 0.
    if (c->pendFirst == nullptr && !ringFull(c)) {
        putEntry(c, l->owner);
        return 0;
    }
    fcListAppend(&c->pendFirst, &c->pendLast, l);
    fill(c);
    return 0;
}

// Inverse of the handle written by fcReqHead. The field has 32 bits, so request blocks must lie at
// addresses that fit in them.
fcReq* handleOf(const UINT8* e) { return reinterpret_cast<fcReq*>((uintptr_t)fcLe32(e + FC_E_HANDLE)); }

// words may be null when n is 0, as it is then not read.
void postEvent(FcCtrl* c, int code, const UINT32* words, int n) {
    CsEventMessage m;
    csEvInit(&m, c->producer, CS_EVCLASS_FCAL, code);
    for (int k = 0; k < n; k++) csEvWordSet(&m, k, words[k]);
    csPostEvent(&m);
}

// One response entry.
void dispatch(FcCtrl* c, UINT8* e) {
    switch (e[FC_E_TYPE]) {
        case FC_ET_STATUS: {
            fcReq* r = handleOf(e);
            // A count above 1 announces continuation entries, which the STATUS_CONT case passes to
            // the same request. A count of 3 leaves statusLeft at 2, and the second continuation
            // clears statusOwner.
            if (e[FC_E_COUNT] > 1) {
                if (c->statusOwner) csLogMsg(c->producer, "Status 0 IOCB sequence fault");
                c->statusOwner = r;
                c->statusLeft = e[FC_E_COUNT] - 1u;
            }
            // The callback gets the entry inside the ring, so it must take what it needs before
            // returning: drain then gives the slot back to the chip.
            if (r && r->callback) r->callback(r, e);
            break;
        }
        case FC_ET_STATUS_CONT: {
            fcReq* r = c->statusOwner;
            if (r == nullptr) {
                csLogMsg(c->producer, "Status Cont 0 IOCB sequence fault");
                break;
            }
            if (r->callback) r->callback(r, e);
            if (--c->statusLeft == 0) c->statusOwner = nullptr;
            break;
        }
        case FC_ET_ATIO2: {
            // The block leaves the accept pool here and is out of it until someone hands it in
            // again through fcDoAcceptIO. With an empty pool the entry is dropped.
            FcLink* l = fcListTakeFirst(&c->acceptFirst, &c->acceptLast);
            if (l == nullptr) break;
            fcReq* r = l->owner;
            // The whole entry is copied into the block, which is why the callback gets a null
            // entry and reads r->iocb instead.
            fcQuadCopy(r->iocb, e, FC_ENTRY_SIZE);
            r->ctrlIndex = c->ctrlIndex;
            if (r->callback) r->callback(r, nullptr);
            break;
        }
        case FC_ET_CTIO2: {
            fcReq* r = handleOf(e);
            if (r == nullptr) break;
            // Only the outcome is copied back; the rest of r->iocb keeps what the requester sent.
            r->iocb[FC_E_STATUS] = e[FC_E_STATUS];
            memcpy(r->iocb + FC_CT_COMPLETION, e + FC_CT_COMPLETION, 2);
            memcpy(r->iocb + FC_CT_RESIDUAL, e + FC_CT_RESIDUAL, 4);
            if (r->callback) r->callback(r, nullptr);
            break;
        }
        case FC_ET_IMMED_NOTIFY: fcHandleImmedNotify(c, e); break;
        case FC_ET_NOTIFY_ACK: fcHandleNotifyAck(c, e); break;
        case FC_ET_ENABLE_LUN: fcHandleEnableLun(c, e); break;
        case FC_ET_MODIFY_LUN: fcHandleModifyLun(c, e); break;
        default: break;
    }
}

// An entry the chip flagged as bad: its fields cannot be trusted, so a
// request its handle names ends at once with a failed transfer instead of
// waiting for a time-out. The entry is changed in the ring, which the chip
// no longer reads.
void failEntry(FcCtrl* c, UINT8* e) {
    fcReq* r = handleOf(e);
    if (r == nullptr || !fcInIoSpace(r)) return;
    switch (e[FC_E_TYPE]) {
        case FC_ET_STATUS:
            // dispatch will call through this pointer, so it must point into the program's code. A
            // null callback fails the test as well, and the entry is then only consumed.
            if (!fcIsCodeAddr((const void*)r->callback)) return;
            e[FC_E_COUNT] = 1;  // no continuation follows
            fcPutLe16(e + FC_ST_SCSI_STATUS, 0);
            fcPutLe16(e + FC_ST_COMPLETION, FC_CS_DMA_ERROR);
            dispatch(c, e);
            return;
        case FC_ET_CTIO2:
            if (!fcIsCodeAddr((const void*)r->callback)) return;
            fcPutLe16(e + FC_CT_COMPLETION, FC_CS_DMA_ERROR);
            fcPutLe32(e + FC_CT_RESIDUAL, 0);
            dispatch(c, e);
            return;
        // No callback test is needed for these: their handler looks the block up on the
        // controller's list of LUN entries out and ignores one that is not there.
        case FC_ET_ENABLE_LUN:
        case FC_ET_MODIFY_LUN:
            e[FC_EL_STATUS] = 0;  // not done
            dispatch(c, e);
            return;
        default: return;
    }
}

void drain(FcCtrl* c) {
    UINT16 in = rspInPtr(c);
    while (in != c->rspOut) {
        c->intSeen = 1;
        UINT8* e = c->rspRing + (UINT32)c->rspOut * FC_ENTRY_SIZE;
        UINT8 st = e[FC_E_STATUS];
        bool bad = st != 0;
        if (bad) {
            logMsg("entryStatus=0x%04x Outp %d ", st, c->rspOut);
            failEntry(c, e);
        } else {
            dispatch(c, e);
        }
        // A bad entry is consumed after its message, so the ring moves on.
        c->rspOut = (UINT16)((c->rspOut + 1) % FC_RING_ENTRIES);
        // The slot is given back only after its entry has been handled, since the chip may
        // overwrite it from then on.
        rspOutWrite(c);
        // A bad entry ends this pass; entries behind it stay in the ring until the next drain.
        // Otherwise the in-pointer is read again, so entries that arrive during the callbacks are
        // handled in the same pass.
        if (bad) break;
        in = rspInPtr(c);
    }
}

}  // namespace

// Both bounds are symbols set by the linker, and only their addresses have meaning. The range
// covers the program's own text, so a function in a shared library gives 0, as does null.
int fcIsCodeAddr(const void* fn) {
    uintptr_t a = (uintptr_t)fn;
    return a >= (uintptr_t)__executable_start && a < (uintptr_t)etext;
}

// Copies whole groups of 16 bytes and drops the remainder: n = 64 takes four rounds, while n = 54
// would take three and copy 48 bytes. Both pointers must be aligned for UINT32.
void fcQuadCopy(void* dst, const void* src, int n) {
    UINT32* d = static_cast<UINT32*>(dst);
    const UINT32* s = static_cast<const UINT32*>(src);
    for (int k = 0; k < n / 16; k++, d += 4, s += 4) {
        d[0] = s[0];
        d[1] = s[1];
        d[2] = s[2];
        d[3] = s[3];
    }
}
void fcCopy64(void* dst, const void* src) { fcQuadCopy(dst, src, 64); }
void fcCopy48(void* dst, const void* src) { fcQuadCopy(dst, src, 48); }

// l must not be on a list already, because its links are overwritten without unlinking it. The
// caller does the locking, here and in the other list functions.
void fcListAppend(FcLink** first, FcLink** last, FcLink* l) {
    l->next = nullptr;
    l->prev = *last;
    if (*last) (*last)->next = l;
    else *first = l;
    *last = l;
}

FcLink* fcListTakeFirst(FcLink** first, FcLink** last) {
    FcLink* l = *first;
    if (l == nullptr) return nullptr;
    *first = l->next;
    if (*first) (*first)->prev = nullptr;
    else *last = nullptr;
    l->next = l->prev = nullptr;
    return l;
}

// Until it is found, l is only compared and not read, so the address of a block that may be gone
// can be passed; the result is then 0 and the list is unchanged.
int fcListRemove(FcLink** first, FcLink** last, FcLink* l) {
    FcLink* k = *first;
    while (k != nullptr && k != l) k = k->next;
    if (k == nullptr) return 0;
    if (l->prev) l->prev->next = l->next;
    else *first = l->next;
    if (l->next) l->next->prev = l->prev;
    else *last = l->prev;
    l->next = l->prev = nullptr;
    return 1;
}

bool fcReqNotInIo(const void* r, const char* who) {
    if (fcInIoSpace(r)) return false;
    logMsg("%s: pReq-%08x not in iospace\n", (int)(intptr_t)who, (int)(intptr_t)r);
    return true;
}

// Leaves iocbBytes and the rest of the entry to the caller. link.owner must be set before
// queueing, as fill and addOne reach the request only through it.
void fcReqHead(fcReq* r, UINT8 type) {
    r->iocb[FC_E_TYPE] = type;
    r->iocb[FC_E_COUNT] = 1;
    r->iocb[FC_E_SYS] = 0;
    r->iocb[FC_E_STATUS] = 0;
    fcPutLe32(r->iocb + FC_E_HANDLE, (UINT32)(uintptr_t)r);
    r->link.owner = r;
}

int fcListCount(FcLink* first) {
    int n = 0;
    for (; first; first = first->next) n++;
    return n;
}

void fcStartRequestQueue(FcCtrl* c) { fill(c); }
void fcStartRequestQueue_2300(FcCtrl* c) { fill(c); }
int fcStartRequestQueue2(FcCtrl* c, FcLink* l) { return addOne(c, l, "fcStartRequestQueue2"); }
int fcStartRequestQueue2_2300(FcCtrl* c, FcLink* l) { return addOne(c, l, "fcStartRequestQueue2_2300"); }

// On -1 the three outputs are left unwritten. Both indexes come from the chip's registers rather
// than from reqIn.
int fcGetReqQueInfo_2300(FcCtrl* c, int* pending, int* in, int* out) {
    if (c == nullptr || !fcIs2300(c)) return -1;
    *pending = fcListCount(c->pendFirst);
    *in = fcRd16(c, FC_REG_REQ_IN_2300);
    *out = fcRd16(c, FC_REG_REQ_OUT_2300);
    return 0;
}

// A result of 0 means the block is parked, not that a command came: the callback runs later, when
// an ATIO2 entry takes the block. It works while the firmware is not running, too.
int fcDoAcceptIO(FcCtrl* c, fcReq* r) {
    if (fcReqNotInIo(r, "fcDoAcceptIO")) return -1;
    UINT32 key = fastIntLock();
    fcDoAccecptFast(c, r);
    fastIntUnlock(key);
    return 0;
}

// Takes no lock, so it is for callers that already hold fastIntLock or run at interrupt level.
int fcDoAccecptFast(FcCtrl* c, fcReq* r) {
    r->link.owner = r;
    fcListAppend(&c->acceptFirst, &c->acceptLast, &r->link);
    return 0;
}

int fcDoContinueIO(FcCtrl* c, fcReq* r) {
    if (c->running != 1 || fcReqNotInIo(r, "fcDoContinueIO")) return -1;
    fcReqHead(r, FC_ET_CTIO2);
    // The bit is added to the flags the caller has set, which fcReqHead does not touch.
    fcPutLe16(r->iocb + FC_CT_FLAGS, fcLe16(r->iocb + FC_CT_FLAGS) | 0x0100);
    UINT32 key = fastIntLock();
    int rc = addOne(c, &r->link, fcIs2300(c) ? "fcStartRequestQueue2_2300" : "fcStartRequestQueue2");
    fastIntUnlock(key);
    return rc;
}

int fcDoSendCommand(FcCtrl* c, fcReq* r) {
    if (c->running != 1 || fcReqNotInIo(r, "fcDoSendCommand")) return -1;
    UINT8 type;
    switch (r->kind) {
        case FC_REQ_CMD32: type = FC_ET_CMD; break;
        case FC_REQ_CMD64: type = FC_ET_CMD64; break;
        case FC_REQ_CMD3: type = FC_ET_CMD3; break;
        default: return -1;
    }
    fcReqHead(r, type);
    // Anything above 48 makes putEntry copy the full 64 bytes.
    r->iocbBytes = 54;
    UINT32 key = fastIntLock();
    fcListAppend(&c->pendFirst, &c->pendLast, &r->link);
    fill(c);
    fastIntUnlock(key);
    return 0;
}

// For ring kinds such as commands, 0 means queued, and the outcome comes through the callback.
// ENABLE LUN and MODIFY LUN wait on a semaphore, so with these kinds it must not be called at
// interrupt level.
int fcExecRequest(FcCtrl* c, fcReq* r) {
    if (c == nullptr || fcReqNotInIo(r, "fcExecRequest")) return -1;
    switch (r->kind) {
        case FC_REQ_ACCEPT: return fcDoAcceptIO(c, r);
        case FC_REQ_CTIO: return fcDoContinueIO(c, r);
        case FC_REQ_NOTIFY_ACK: return fcDoNotifyAck(c, r);
        case FC_REQ_ENABLE_LUN: return fcDoEnableLUN(c, r);
        case FC_REQ_MODIFY_LUN: return fcDoModifyLUN(c, r);
        case FC_REQ_ABORT_CMD: return fcDoAbortCommand(c, r);
        case FC_REQ_CMD32:
        case FC_REQ_CMD64:
        case FC_REQ_CMD3: return fcDoSendCommand(c, r);
        case FC_REQ_ABORT_DEV: return fcDoAbortDevice(c, r);
        case FC_REQ_MARKER: return fcDoMarker(c, r);
        case FC_REQ_LUN_RESET: return fcDoLunReset(c, r);
        default: return -1;
    }
}

void fcAsyncEvent(FcCtrl* c, UINT16 mb0, UINT16 mb1, UINT16 mb2, UINT16 mb3) {
    switch (mb0) {
        case 0x8002: {
            const UINT32 w[3] = {mb1, mb2, mb3};
            // Cleared before the event goes out, so whoever reacts to it already finds new
            // commands refused.
            c->running = 0;
            postEvent(c, 18, w, 3);
            return;
        }
        case 0x8003: postEvent(c, 19, nullptr, 0); return;
        case 0x8004: postEvent(c, 20, nullptr, 0); return;
        case 0x8010: postEvent(c, 22, nullptr, 0); return;
        case 0x8011:
            c->loopDown = 0;
            postEvent(c, 23, nullptr, 0);
            return;
        case 0x8012:
            c->loopDown = 1;
            postEvent(c, 24, nullptr, 0);
            return;
        case 0x8013: {
            // The high byte decides whether all logins are dropped: mb1 = 0xFF05 gives 0xFF and
            // matches. The event is posted either way and carries the whole word.
            UINT8 hi = (UINT8)(mb1 >> 8);
            if (hi == 0xFF || hi == c->alpa || hi == 0xF7) fctGlobalLogout((int)c->index);
            CsEventMessage m;
            csEvInit(&m, c->producer, CS_EVCLASS_FCAL, 17);
            csEvHalfSet(&m, 16, mb1);
            csPostEvent(&m);
            return;
        }
        case 0x8014: postEvent(c, 37, nullptr, 0); return;
        case 0x8015: postEvent(c, 39, nullptr, 0); return;
        case 0x8020: {
            // The handle arrives in halves: mb2 = 0x0012 and mb1 = 0x3450 give 0x00123450. There
            // is no status entry for such a completion, so callbacks must accept a null one.
            fcReq* r = reinterpret_cast<fcReq*>((uintptr_t)((UINT32)mb2 << 16 | mb1));
            if (r && r->callback) r->callback(r, nullptr);
            return;
        }
        case 0x8021: {
            fcReq* r = reinterpret_cast<fcReq*>((uintptr_t)((UINT32)mb2 << 16 | mb1));
            if (r == nullptr) return;
            // Writes the fields a CTIO2 entry would have delivered, all zero, so the callback can
            // read the outcome the same way for both kinds of completion.
            r->iocb[FC_E_STATUS] = 0;
            fcPutLe16(r->iocb + FC_CT_COMPLETION, 0);
            fcPutLe32(r->iocb + FC_CT_RESIDUAL, 0);
            r->ctrlIndex = c->ctrlIndex;
            if (r->callback) r->callback(r, nullptr);
            return;
        }
        case 0x8030: csLogMsg(c->producer, "Port is in a Point-To-Point Connection"); return;
        case 0x8036: csLogMsg(c->producer, "Port's Connection Mode is %d", mb1); return;
        default:
            if (fcIs2300(c)) csLogMsg(c->producer, "Unknown async event 0x%04X", mb0);
            else csLogMsg(c->producer, "Unknown Mailbox status=0x%04X", mb0);
            return;
    }
}

void fcHandleInterrupt(FcCtrl* c) {
    if (fcRd16(c, FC_REG_SEMA) & 1) {
        // Runs before the semaphore register is written, because that write releases the mailbox
        // registers to the chip.
        fcHandleMailboxInterrupt(c);
        fcWr16(c, FC_REG_SEMA, 0);
        c->intSeen = 1;
    }
    if (c->running == 1) drain(c);
    fcWr16(c, FC_REG_HCCR, FC_HCCR_CLR_RISC_INT);
    // Requests held back by a full ring get another chance here, as the chip may have taken
    // entries since.
    if (c->pendFirst) fill(c);
}

void fcHandleInterrupt2300(FcCtrl* c) {
    // Read once, before the interrupt is cleared. The low half tells the kind of interrupt and the
    // high half is mailbox 0: 0x80118012 gives code 0x8012, an asynchronous event, with mb0 =
    // 0x8011, loop up. The codes compared below are interrupt kinds, not the event numbers of
    // fcAsyncEvent, although some look alike.
    UINT32 hs = fcRd32(c, FC_REG_HOST_STATUS_2300);
    drain(c);
    UINT32 code = hs & 0x80FF;
    if (code == 0x8001 || code == 0x8002 || code == 0x8010 || code == 0x8011) {
        fcHandleMailboxInterrupt2300(c, (UINT16)(hs >> 16));
        fcWr16(c, FC_REG_SEMA, 0);
        c->intSeen = 1;
    } else if (code == 0x8012) {
        fcHandleAsyncEvent2300(c, (UINT16)(hs >> 16));
    }
    fcWr16(c, FC_REG_HCCR, FC_HCCR_CLR_RISC_INT);
    if (c->pendFirst) fill(c);
}

// mb0 comes from the host status word; only mailboxes 1 to 3 are read here, two bytes apart.
void fcHandleAsyncEvent2300(FcCtrl* c, UINT16 mb0) {
    fcAsyncEvent(c, mb0, fcRd16(c, FC_REG_MBOX0_2300 + 2), fcRd16(c, FC_REG_MBOX0_2300 + 4),
                 fcRd16(c, FC_REG_MBOX0_2300 + 6));
}

void fcHandleImmedNotify(FcCtrl* c, UINT8* e) {
    for (;;) {
        FcLink* l = fcListTakeFirst(&c->notifyFirst, &c->notifyLast);
        if (l == nullptr) return;
        fcReq* r = l->owner;
        // A block that fails the test is not put back, so the loop moves on to the next one and
        // ends at the latest when the pool is empty.
        if (!fcIsCodeAddr((const void*)r->callback)) {
            logMsg("Bad CB %p fcHandleImmedNotify", (int)(intptr_t)r->callback);
            continue;
        }
        fcQuadCopy(r->iocb, e, FC_ENTRY_SIZE);
        r->ctrlIndex = c->ctrlIndex;
        r->callback(r, nullptr);
        return;
    }
}

// Closes the cycle of a notify block: fcHandleImmedNotify took it from the pool, fcDoNotifyAck
// sent it as the acknowledgement, and its completion makes it available again.
void fcHandleNotifyAck(FcCtrl* c, UINT8* e) {
    fcReq* r = handleOf(e);
    if (r == nullptr) return;
    if (!fcIsCodeAddr((const void*)r->callback)) {
        logMsg("Bad CB %p fcHandleNotifyAck", (int)(intptr_t)r->callback);
        return;
    }
    r->link.owner = r;
    fcListAppend(&c->notifyFirst, &c->notifyLast, &r->link);
}

// Returns the register as it was, for fcRestoreIspToHostInterrupts. Nested pairs must restore in
// reverse order, or interrupts come back on too early.
UINT16 fcDisableIspToHostInterrupts(FcCtrl* c) {
    UINT16 v = fcRd16(c, FC_REG_INT_CTRL);
    fcWr16(c, FC_REG_INT_CTRL, (UINT16)(v & ~0x0008));
    return v;
}

void fcRestoreIspToHostInterrupts(FcCtrl* c, UINT16 v) { fcWr16(c, FC_REG_INT_CTRL, v); }

// Records one more command credit owed to the firmware; sending ENABLE LUN resets the count to 0.
void fcAddToShortage(FcCtrl* c) {
    UINT32 key = fastIntLock();
    c->shortage++;
    fastIntUnlock(key);
}

int fcRequestModifyLUN(FcCtrl* c, int count) {
    if (count <= 0) return 0;
    // The entry's count is a byte: what does not fit stays owed, and so does
    // what the firmware did not take.
    int now = count > 255 ? 255 : count;
    auto owe = [c](int n) {
        UINT32 key = fastIntLock();
        c->shortage += (UINT32)n;
        fastIntUnlock(key);
    };
    // With count = 300, 255 are sent and 45 are owed at once. If the send fails, the other 255 are
    // added, so all 300 stay on the books.
    if (count > now) owe(count - now);
    // Must come from I/O memory, or fcExecRequest's callees refuse it. The larger size is used
    // because reqBlockSize may be zero or smaller than the structure.
    fcReq* r = static_cast<fcReq*>(amemcalloc(1, (int)(c->reqBlockSize > sizeof(fcReq) ? c->reqBlockSize : sizeof(fcReq)), AMEM_IO));
    if (r == nullptr) {
        owe(now);
        return -1;
    }
    r->kind = FC_REQ_MODIFY_LUN;
    r->iocbBytes = 64;
    r->iocb[FC_EL_OPERATORS] = 1;
    r->iocb[FC_EL_CMD_COUNT] = (UINT8)now;
    r->iocb[FC_EL_NOTIFY_COUNT] = 0;
    int rc = fcExecRequest(c, r);
    // Can be freed even after a time-out, because fcDoModifyLUN sends a copy in a block of its own
    // and the chip never holds this one.
    amemfree(r);
    if (rc != 0) owe(now);
    return rc;
}
