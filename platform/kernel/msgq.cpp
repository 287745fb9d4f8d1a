// Message queues: a ring of fixed-size slots; urgent messages go to the front.
// A message for a pending receiver, or from a pending sender, is copied at the
// moment the other side arrives, so the order of the queue is kept exactly.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>

#include "pf/stdio.h"
#include "platform/kernel/kpriv.h"

using namespace kern;

// Moves messages between tasks through a ring, with K.lock held for every change to it. A receiver
// pends only when the ring is empty and a sender only when it is full, so a send looks for a
// waiting receiver first and a receive refills the slot it freed from the first waiting sender. A
// pended task leaves its buffer and length in its own TaskPriv, and the other side does the copy
// before waking it. Creation sets the magic last and deletion clears it first, so qCheck accepts a
// queue only between the two.
struct msg_q {
    UINT32 magic;
    int options;
    int maxMsgs;
    int maxLen;
    int count;
    int head;        // slot of the first message
    char* slots;     // maxMsgs * maxLen bytes
    UINT* lens;
    PendQ recvQ;     // receivers waiting for a message
    PendQ sendQ;     // senders waiting for room
};

namespace {

constexpr UINT32 MSGQ_MAGIC = 0x6d736751;

// The address is checked before the magic is read, so a wild id is not dereferenced. The answer
// holds only while the caller keeps K.lock.
msg_q* qCheck(MSG_Q_ID q) {
    if (!objValid(q, sizeof(*q)) || q->magic != MSGQ_MAGIC) {
        errno = S_objLib_OBJ_ID_ERROR;
        return nullptr;
    }
    return q;
}

// The caller makes sure a slot is free; nothing is checked here.
void putLocked(msg_q* q, const char* buf, UINT n, int pri) {
    int slot;
    if (pri == MSG_PRI_URGENT) {
        // Adding maxMsgs keeps the left operand of % from going negative: with 4 slots and head 0,
        // the urgent message goes to slot 3, which becomes the head.
        q->head = (q->head + q->maxMsgs - 1) % q->maxMsgs;
        slot = q->head;
    } else {
        slot = (q->head + q->count) % q->maxMsgs;
    }
    memcpy(q->slots + (size_t)slot * q->maxLen, buf, n);
    q->lens[slot] = n;
    q->count++;
}

// Needs count above 0. A message longer than max is cut and its rest is lost: 40 bytes read with
// max 16 return 16, and the whole slot is freed.
UINT getLocked(msg_q* q, char* buf, UINT max) {
    UINT n = q->lens[q->head];
    UINT c = n < max ? n : max;
    memcpy(buf, q->slots + (size_t)q->head * q->maxLen, c);
    q->head = (q->head + 1) % q->maxMsgs;
    q->count--;
    return c;
}

}  // namespace

extern "C" {

MSG_Q_ID msgQCreate(int maxMsgs, int maxMsgLength, int options) {
    if (refuseAtIntLevel("msgQCreate")) return nullptr;
    if (maxMsgs <= 0 || maxMsgLength < 0) {
        errno = S_msgQLib_INVALID_MSG_LENGTH;
        return nullptr;
    }
    if ((options & 0x3) > MSG_Q_PRIORITY) {
        errno = S_msgQLib_INVALID_QUEUE_TYPE;
        return nullptr;
    }
    ensureStarted();
    auto* q = new (objAlloc(sizeof(msg_q))) msg_q{};
    // A maximum length of 0 still asks for one byte per slot, because calloc may return NULL for
    // size zero and that would pass for lack of memory.
    q->slots = static_cast<char*>(calloc((size_t)maxMsgs, (size_t)(maxMsgLength ? maxMsgLength : 1)));
    q->lens = static_cast<UINT*>(calloc((size_t)maxMsgs, sizeof(UINT)));
    if (!q->slots || !q->lens) {
        free(q->slots);
        free(q->lens);
        objFree(q, sizeof(msg_q));
        errno = S_memLib_NOT_ENOUGH_MEMORY;
        return nullptr;
    }
    q->options = options;
    q->maxMsgs = maxMsgs;
    q->maxLen = maxMsgLength;
    q->recvQ.byPriority = q->sendQ.byPriority = (options & MSG_Q_PRIORITY) != 0;
    q->magic = MSGQ_MAGIC;
    return q;
}

STATUS msgQDelete(MSG_Q_ID qid) {
    if (refuseAtIntLevel("msgQDelete")) return ERROR;
    KLock lk(K.lock);
    msg_q* q = qCheck(qid);
    if (!q) return ERROR;
    q->magic = 0;
    while (TaskPriv* t = pendFirst(&q->recvQ)) wakeTaskLocked(t, S_objLib_OBJ_DELETED);
    while (TaskPriv* t = pendFirst(&q->sendQ)) wakeTaskLocked(t, S_objLib_OBJ_DELETED);
    // Runs after both queues are emptied, so every waiter is ready before a higher-priority one
    // can take the processor. Woken waiters use only their own TaskPriv, never q, which is freed
    // below.
    preemptCheckLocked(lk);
    lk.unlock();
    free(q->slots);
    free(q->lens);
    objFree(q, sizeof(msg_q));
    return OK;
}

STATUS msgQSend(MSG_Q_ID qid, const char* buffer, UINT nBytes, int timeout, int priority) {
    cpuPreemptPoint();
    probeRead(buffer, nBytes);
    KLock lk(K.lock);
    msg_q* q = qCheck(qid);
    if (!q) return ERROR;
    if ((int)nBytes > q->maxLen) {
        errno = S_msgQLib_INVALID_MSG_LENGTH;
        return ERROR;
    }
    bool isr = inIsr();
    // Interrupt level has no task to pend, so any other timeout is refused even when the queue has
    // room.
    if (isr && timeout != NO_WAIT) {
        errno = S_msgQLib_NON_ZERO_TIMEOUT_AT_INT_LEVEL;
        return ERROR;
    }
    // A waiting receiver means an empty ring, so priority does not matter here. Its msgLen is the
    // room it offers on entry and the bytes delivered afterwards, which msgQReceive returns.
    if (TaskPriv* r = pendFirst(&q->recvQ)) {
        // Straight into the waiting receiver's buffer.
        UINT c = nBytes < r->msgLen ? nBytes : r->msgLen;
        memcpy(r->msgBuf, buffer, c);
        r->msgLen = c;
        wakeTaskLocked(r, 0);
    } else if (q->count < q->maxMsgs) {
        putLocked(q, buffer, nBytes, priority);
    } else {
        if (timeout == NO_WAIT) {
            errno = S_objLib_OBJ_UNAVAILABLE;
            return ERROR;
        }
        TaskPriv* me = tSelf;
        if (!me || me->idle) {
            errno = S_intLib_NOT_ISR_CALLABLE;
            return ERROR;
        }
        // Only the pointer is kept, so the caller's buffer must stay unchanged until a receiver
        // copies from it and wakes this task.
        me->msgBuf = const_cast<char*>(buffer);
        me->msgLen = nBytes;
        me->msgPri = priority;
        return pendOnLocked(lk, &q->sendQ, PW_MSGQ_SEND, q, timeout);
    }
    preemptCheckLocked(lk);
    return OK;
}

int msgQReceive(MSG_Q_ID qid, char* buffer, UINT maxNBytes, int timeout) {
    cpuPreemptPoint();
    // The message is copied under the kernel lock, by this task or by the
    // sender that finds it waiting.
    UINT room = maxNBytes;
    // This look without the lock only sizes the probe; qCheck decides again below. With maxLen 64
    // and maxNBytes 1000, just 64 bytes are touched, as no message can fill more.
    if (objValid(qid, sizeof *qid) && qid->magic == MSGQ_MAGIC && (UINT)qid->maxLen < room) room = (UINT)qid->maxLen;
    probeWrite(buffer, room);
    KLock lk(K.lock);
    msg_q* q = qCheck(qid);
    if (!q) return ERROR;
    if (q->count > 0) {
        UINT n = getLocked(q, buffer, maxNBytes);
        // getLocked has to come first to make room. With 4 full slots and head 1, it leaves head 2
        // and count 3, and the sender's message lands in slot 1 either way: as the new head if
        // urgent, else as the tail.
        if (TaskPriv* s = pendFirst(&q->sendQ)) {
            // The first waiting sender's message takes the freed slot.
            putLocked(q, s->msgBuf, s->msgLen, s->msgPri);
            wakeTaskLocked(s, 0);
            preemptCheckLocked(lk);
        }
        return (int)n;
    }
    if (timeout == NO_WAIT) {
        errno = S_objLib_OBJ_UNAVAILABLE;
        return ERROR;
    }
    TaskPriv* me = tSelf;
    if (inIsr() || !me || me->idle) {
        lk.unlock();
        refuseAtIntLevel("msgQReceive");
        return ERROR;
    }
    me->msgBuf = buffer;
    me->msgLen = maxNBytes;
    if (pendOnLocked(lk, &q->recvQ, PW_MSGQ_RECV, q, timeout) != OK) return ERROR;
    return (int)me->msgLen;
}

// Messages of senders still waiting for room are not counted.
int msgQNumMsgs(MSG_Q_ID qid) {
    KLock lk(K.lock);
    msg_q* q = qCheck(qid);
    return q ? q->count : ERROR;
}

STATUS msgQShow(MSG_Q_ID qid, int) {
    int count, maxMsgs, maxLen, opts, recv = 0, send = 0;
    {
        // The pend queues can only be walked under the lock. The figures are copied out so that
        // printing happens after it is released, and they may be out of date by then.
        KLock lk(K.lock);
        msg_q* q = qCheck(qid);
        if (!q) return ERROR;
        count = q->count;
        maxMsgs = q->maxMsgs;
        maxLen = q->maxLen;
        opts = q->options;
        for (TaskPriv* t = q->recvQ.head; t; t = t->pqNext) recv++;
        for (TaskPriv* t = q->sendQ.head; t; t = t->pqNext) send++;
    }
    pf_printf("\nMessage Queue Id    : 0x%x\n", (unsigned)(uintptr_t)qid);
    pf_printf("Task Queuing        : %s\n", (opts & MSG_Q_PRIORITY) ? "PRIORITY" : "FIFO");
    pf_printf("Message Byte Len    : %d\n", maxLen);
    pf_printf("Messages Max        : %d\n", maxMsgs);
    pf_printf("Messages Queued     : %d\n", count);
    pf_printf("Receivers Blocked   : %d\n", recv);
    pf_printf("Senders Blocked     : %d\n", send);
    return OK;
}

}  // extern "C"
