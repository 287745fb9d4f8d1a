// Initiator channels and request blocks: the channel records, the fixed
// pool of request blocks per channel, tasks and interrupt-level users
// taking and returning blocks, the queue of fast-path commands waiting for
// a block, and a task running a block to completion.
#include "scsi/scsint.h"

#include <errno.h>
#include <stddef.h>
#include <string.h>

#include "core/amem.h"
#include "core/csSrvc.h"
#include "core/lbuf.h"
#include "pf/intr.h"
#include "pf/log.h"
#include "pf/task.h"
#include "pf/tick.h"
#include "scsi/scsiinit.h"
#include "scsi/scsintScan.h"
#include "scsi/sn.h"

// Request blocks cycle between each channel's free list and their users, with the interrupt lock
// guarding the lists, the wait counters and the SNO queue. A task may sleep on the channel's
// semaphore for a block, while a fast-path SNO is queued and has its continuation called when a
// block turns up. A returned block wakes a sleeping task first, and serves the SNO queue only when
// no sleeper is left unsignalled. scsintInitChannel has to run first, since the other calls find
// the channel through scsintCtrls and give up on a null entry. A task fills its block and runs it
// through scsintCcb, sleeping on the block's own semaphore until scsintDone gives it.
SctChan* scsintCtrls[SCT_MAX_CHAN + 1];
int scsintCtrlCount;
int stFastDisable;
int scsintAcaRetries = 50;

namespace {

constexpr int kWaitTicks = 1800;
constexpr int kWaitTries = 10;
constexpr int kBusTries = 8;
constexpr int kAcaDelayTicks = 6;

// Holds the interrupt lock for a scope, so that early returns release it too. scsintCcbGet locks
// by hand instead, because it must open the lock around its sleep.
struct IntGuard {
    int key = intLock();
    ~IntGuard() { intUnlock(key); }
};

// Blocks lie blockSize bytes apart, not sizeof(SctBlock), because the driver's area behind the CCB
// has its own size; plain array indexing would land inside a neighbour.
SctBlock* blockAt(SctChan* ch, int n) { return reinterpret_cast<SctBlock*>(ch->pool + (size_t)n * ch->blockSize); }

// Needs the interrupt lock. Resets last when the list runs empty, which is what addTail tests to
// start a new list.
SctBlock* takeHead(SctBlockList* l) {
    SctBlock* b = l->first;
    if (b == nullptr) return nullptr;
    l->first = b->next;
    if (l->first != nullptr) l->first->prev = nullptr;
    else l->last = nullptr;
    b->next = b->prev = nullptr;
    return b;
}

void addTail(SctBlockList* l, SctBlock* b) {
    b->next = nullptr;
    b->prev = l->last;
    if (l->last != nullptr) l->last->next = b;
    else l->first = b;
    l->last = b;
}

// The SNO queue links through the SNO's own list node.
SNO* snoNext(SNO* s) { return reinterpret_cast<SNO*>(s->link.next); }

// snoNext casts a node pointer straight back to a SNO, so link has to stay the first member of
// SNO.
void snoAppend(SnoQueue* q, SNO* s) {
    s->link.next = nullptr;
    s->link.previous = reinterpret_cast<NODE*>(q->last);
    if (q->last != nullptr) q->last->link.next = &s->link;
    else q->first = s;
    q->last = s;
}

// Works at any place in the queue, which sctAbort needs. It clears the links, so a walk must read
// the next SNO before calling it.
void snoUnlink(SnoQueue* q, SNO* s) {
    SNO* prev = reinterpret_cast<SNO*>(s->link.previous);
    SNO* next = snoNext(s);
    if (prev != nullptr) prev->link.next = next != nullptr ? &next->link : nullptr;
    else q->first = next;
    if (next != nullptr) next->link.previous = prev != nullptr ? &prev->link : nullptr;
    else q->last = prev;
    s->link.next = s->link.previous = nullptr;
}

// Readies a recycled block: the previous command's completion flags are cleared and the sense
// buffer is set again. Fields such as cdb and timeout keep their old values and are the user's to
// fill. The LED count raised here is taken back in sctFreeCcb.
void prime(SctChan* ch, SctBlock* b, int id, int lun, UINT32 state) {
    CCB* c = &b->ccb;
    b->state = state;
    c->ctrl = ch->siop;
    c->id = (UINT8)id;
    c->lun = (UINT8)lun;
    c->type = CCB_CMD;
    c->done = 0;
    c->senseBuf = b->sense;
    c->senseLen = SCT_SENSE_SIZE;
    scsintLedOn(ch);
}

// Hands a block to an SNO: the continuation gets (sno, ccb).
void handOver(SctChan* ch, SNO* sno, SctBlock* b) {
    TDEV* t = sno->itl != nullptr ? sno->itl->tdev : nullptr;
    SctDev* d = t != nullptr ? sctDevOf(t) : nullptr;
    prime(ch, b, d != nullptr ? d->tgtId : 0, d != nullptr ? d->tgtLun : 0, SCT_CCB_FAST);
    ch->ccbHanded++;
    // The continuation runs under the caller's lock or at interrupt level, so it must not block;
    // from here on the block is its to return.
    if (sno->continuation != nullptr) sno->continuation(sno, &b->ccb);
}

// The order of the tests is the precedence: a request both timed out and aborted gives
// SCT_TIMEOUT. The status byte counts only when none of these flags is set, and the SCT_ values
// are negative so they cannot be mistaken for one.
int resultOf(const CCB* c) {
    if (c->done & CCB_C_TIMEOUT) return SCT_TIMEOUT;
    if (c->done & CCB_C_SENSE_FAILED) return SCT_SENSE_FAILED;
    if (c->done & CCB_C_ABORTED) return SCT_ABORTED;
    if (c->done & CCB_C_RETRY) return SCT_BUS_FAILED;
    if (c->status == 0xFF) return SCT_NO_STATUS;
    return c->status;
}

}  // namespace

SctBlock* sctBlockOf(CCB* ccb) {
    return ccb != nullptr ? static_cast<SctBlock*>(ccb->block) : nullptr;
}

// Handle is taken as a SctDev only after the controller type is checked. Null also comes back for
// a channel that has no record yet.
SctChan* sctChanOfTdev(TDEV* tdev) {
    if (tdev == nullptr || tdev->CtrlType != TDEV_CTRL_SCSI || tdev->Handle == nullptr) return nullptr;
    UINT32 n = sctDevOf(tdev)->devChanNo;
    return n >= 1 && n <= SCT_MAX_CHAN ? scsintCtrls[n] : nullptr;
}

// A channel that already has its record is left alone, and one without a controller is no error;
// both return 0.
int scsintInitChannel(int chan) {
    SiopCtrl* siop = chan >= 1 && chan <= SCT_MAX_CHAN ? scsiNCtrlGet(chan) : nullptr;
    if (siop != nullptr && scsintCtrls[chan] == nullptr) {
        SctChan* ch = static_cast<SctChan*>(amemcalloc(1, sizeof(SctChan), AMEM_PCI));
        if (ch == nullptr) {
            printf("scsintInitChannel: calloc\n");
            return -1;
        }
        ch->siop = siop;
        ch->chanNo = ch->chan = siop->channel;
        ch->scanCount = -1;
        ch->producer = CNF_PRODUCER(3, ch->chanNo);
        lstInit(&ch->tdevs);
        ch->waitSem = semBCreate(SEM_Q_FIFO, SEM_EMPTY);
        UINT32 req = siop->requestSize > sizeof(CCB) ? siop->requestSize : (UINT32)sizeof(CCB);
        // The stride is rounded up to 16 so that the blocks share one alignment: 500 bytes of
        // header and request become (500 + 15) & ~15 = 512.
        ch->blockSize = ((UINT32)offsetof(SctBlock, ccb) + req + 15u) & ~15u;
        {
            IntGuard g;
            ch->pool = static_cast<UINT8*>(amemcalloc(SCT_CCBS, (int)ch->blockSize, AMEM_IO));
            if (ch->pool == nullptr) csPanic(ch->producer, "CCB Fill - No Memory");
            for (int n = 0; ch->pool != nullptr && n < SCT_CCBS; n++) {
                SctBlock* b = blockAt(ch, n);
                b->ccb.senseBuf = b->sense;
                b->ccb.senseLen = SCT_SENSE_SIZE;
                b->ccb.index = (UINT8)n;
                b->ccb.sem = semBCreate(SEM_Q_FIFO, SEM_EMPTY);
                b->ccb.owner = ch;
                b->ccb.block = b;
                b->state = SCT_CCB_UNUSED;
                addTail(&ch->freeCcbs, b);
                memset(b->sense, 0, sizeof b->sense);
            }
            ch->ccbTotal = SCT_CCBS;
        }
        ch->ccbHanded = 0;
        scsintCtrlCount++;
        // Published only after the pool is filled, so a lookup cannot find a half-built channel.
        scsintCtrls[chan] = ch;
        // Counts the new channels from a negative start: -1 becomes 1 with the first and 2 with
        // the second.
        scsiScanning = scsiScanning < 0 ? 1 : scsiScanning + 1;
    }
    if (scsiScanning < 0) scsiScanning = 0;
    return 0;
}

CCB* scsintCcbGet(int chan, int id, int lun) {
    SctChan* ch = chan >= 1 && chan <= SCT_MAX_CHAN ? scsintCtrls[chan] : nullptr;
    if (ch == nullptr) return nullptr;
    int key = intLock();
    SctBlock* b = nullptr;
    // The list is looked at again after each sleep, because the lock was open meanwhile and
    // another taker may have been quicker. Ten sleeps make eleven looks.
    for (int waits = 0;; waits++) {
        b = takeHead(&ch->freeCcbs);
        if (b != nullptr || waits >= kWaitTries) break;
        // waiters and gives tell sctFreeCcb how many sleepers are still unsignalled. With waiters
        // 2 and gives 1 the next free gives the semaphore, and the one after it, if no task has
        // run yet, serves the SNO queue.
        ch->waiters++;
        intUnlock(key);
        STATUS st = semTake(ch->waitSem, kWaitTicks);
        key = intLock();
        ch->waiters--;
        if (ch->waiters < 0) {
            ch->waiters = ch->gives = 0;
        } else if (st == OK && ch->gives > 0) {
            ch->gives--;
        }
    }
    if (b != nullptr) {
        prime(ch, b, id, lun, SCT_CCB_TASK);
        ch->ccbHanded++;
    }
    intUnlock(key);
    return b != nullptr ? &b->ccb : nullptr;
}

// Null means no free block at this moment or no channel record. The caller is neither queued nor
// counted as a waiter, so nothing calls it back.
CCB* scsintCcbGetFast(TDEV* tdev) {
    SctChan* ch = sctChanOfTdev(tdev);
    if (ch == nullptr) return nullptr;
    SctDev* d = sctDevOf(tdev);
    IntGuard g;
    SctBlock* b = takeHead(&ch->freeCcbs);
    if (b == nullptr) return nullptr;
    prime(ch, b, d->tgtId, d->tgtLun, SCT_CCB_FAST);
    return &b->ccb;
}

void sctFreeCcb(CCB* ccb) {
    SctBlock* b = sctBlockOf(ccb);
    if (b == nullptr) return;
    SctChan* ch = static_cast<SctChan*>(ccb->owner);
    // Linking a block in twice would corrupt the free list, so one that is already free is logged
    // instead.
    if (b->state == SCT_CCB_UNUSED || b->state == SCT_CCB_FREE) {
        csLogMsg(ch->producer, "sctFreeCcb: Free a free ccb");
    } else {
        scsintLedOff(ch);
        b->state = SCT_CCB_FREE;
        addTail(&ch->freeCcbs, b);
    }
    if (ch->waiters > ch->gives) {
        ch->gives++;
        semGive(ch->waitSem);
    } else {
        sctGetCcbChan(nullptr, ch);
    }
}

void scsintCcbFree(CCB* ccb) {
    IntGuard g;
    sctFreeCcb(ccb);
}

void sctGetCcbChan(SNO* sno, SctChan* ch) {
    if (ch == nullptr) return;
    // With stFastDisable set, SNOs collect in the queue; the first call after it is cleared drains
    // them, even one made by a free.
    if (stFastDisable) {
        if (sno != nullptr) snoAppend(&ch->snoQueue, sno);
        return;
    }
    if (sno != nullptr) {
        // A newcomer is served directly only when the queue is empty, otherwise it would overtake
        // earlier SNOs.
        if (ch->snoQueue.first == nullptr && ch->freeCcbs.first != nullptr) {
            handOver(ch, sno, takeHead(&ch->freeCcbs));
            return;
        }
        snoAppend(&ch->snoQueue, sno);
    }
    // The head is read afresh in each round and unlinked before its continuation runs, so a
    // continuation that queues or frees finds the list consistent.
    while (ch->snoQueue.first != nullptr && ch->freeCcbs.first != nullptr) {
        SNO* s = ch->snoQueue.first;
        snoUnlink(&ch->snoQueue, s);
        handOver(ch, s, takeHead(&ch->freeCcbs));
    }
}

void sctGetCcb(SNO* sno) {
    TDEV* t = sno != nullptr && sno->itl != nullptr ? sno->itl->tdev : nullptr;
    SctChan* ch = sctChanOfTdev(t);
    if (ch == nullptr) {
        // A device without a channel record is answered at once with a null CCB, so a continuation
        // must test for null even when nothing was aborted.
        if (sno != nullptr && sno->continuation != nullptr) sno->continuation(sno, nullptr);
        return;
    }
    sctGetCcbChan(sno, ch);
}

void sctAbort(ITL* itl, int mode, UINT32 tag) {
    TDEV* t = itl != nullptr ? itl->tdev : nullptr;
    if (t == nullptr || t->CtrlType != TDEV_CTRL_SCSI || t->Handle == nullptr) return;
    UINT32 n = sctDevOf(t)->devChanNo;
    if (n > SCT_MAX_CHAN) {
        logMsg("Bad index %d in sctAbort, itl %p tdev %p\n", (int)n, (int)(uintptr_t)itl, (int)(uintptr_t)t, 0,
               0, 0);
        return;
    }
    SctChan* ch = scsintCtrls[n];
    if (ch == nullptr) return;
    SNO* s = ch->snoQueue.first;
    while (s != nullptr) {
        // A pointer off a 4-byte boundary means a damaged chain, so the walk stops rather than
        // follow it.
        if (reinterpret_cast<uintptr_t>(s) & 3u) {
            logMsg("Bad sno %p in sctAbort\n", (int)(uintptr_t)s, 0, 0, 0, 0, 0);
            break;
        }
        SNO* next = snoNext(s);
        if (s->itl == itl && (mode == 1 || s->tag == tag)) {
            snoUnlink(&ch->snoQueue, s);
            // Set before the continuation runs, so that it can tell an abort from a missing
            // channel; both pass a null CCB.
            s->flags |= SNO_FLAG_ABORT;
            if (s->continuation != nullptr) s->continuation(s, nullptr);
        }
        s = next;
    }
}

void scsintDone(CCB* ccb) { semGive(static_cast<SEM_ID>(ccb->sem)); }

// A time-out of 30 at 60 ticks a second waits 3600 ticks at a time, and 0 waits forever. Expiry
// does not give the request up, since the driver may still be using the block; it is merely
// counted for the log.
int scsintWait(CCB* ccb) {
    int limit = ccb->timeout != 0 ? (int)(2 * ccb->timeout) * sysClkRateGet() : WAIT_FOREVER;
    int expired = 0;
    while (semTake(static_cast<SEM_ID>(ccb->sem), limit) != OK) expired++;
    if (expired != 0) {
        SctChan* ch = static_cast<SctChan*>(ccb->owner);
        csLogMsg(ch != nullptr ? ch->producer : 0, "LONG: %d*%d pReq %p Type %02xh OP %02xh", expired, limit,
                 static_cast<void*>(ccb), ccb->type, ccb->cdb != nullptr ? ccb->cdb[0] : 0);
    }
    return 0;
}

int scsintCcb(CCB* ccb) {
    ccb->callback = scsintDone;
    ccb->flags |= CCB_F_NO_HOLD;
    int attempts = 0, acaTries = 0;
    for (;;) {
        processCmdRequest(ccb);
        scsintWait(ccb);
        int r = resultOf(ccb);
        if (r != 0 && ccb->type != CCB_SCAN) attempts++;
        // A device that stays in ACA ACTIVE is asked again a bounded number
        // of times, a little apart, then the status goes back.
        if (r == 0x30 && acaTries++ < scsintAcaRetries) {
            taskDelay(kAcaDelayTicks);
            continue;
        }
        // Only bus failures are repeated here: a request that keeps failing this way runs eight
        // times, then SCT_BUS_FAILED goes back. Runs that ended in ACA ACTIVE count towards the
        // eight as well.
        if (ccb->type != CCB_SCAN && (ccb->done & CCB_C_RETRY) && attempts < kBusTries) continue;
        return r;
    }
}

// While an identify blink runs, idCount is not 0 and the LED is left to it; the count still moves.
void scsintLedOn(SctChan* ch) {
    ch->ledActive++;
    if (ch->idCount == 0) sysScsiLedOn((int)ch->chan);
}

void scsintLedOff(SctChan* ch) {
    if (ch->idCount == 0) sysScsiLedOff((int)ch->chan);
    if (ch->ledActive > 0) ch->ledActive--;
}

// A pool buffer of 4096 bytes passes for 4096 but not for 8192. Null fails even for a length of 0.
bool scsintHolds(const void* buf, int len) {
    int cap = lbufPoolSizeOf(buf);
    return buf != nullptr && (cap == 0 || cap >= len);
}

void* scsintHostBuf(SNO* sno, int len) { return scsintHolds(sno->buffer, len) ? sno->buffer : nullptr; }
