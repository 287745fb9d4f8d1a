// Ring message queue: sends from any context without blocking, one reader
// task waiting on a semaphore given once per burst.
#include "core/mesgQLib.h"

#include <stdlib.h>
#include <string.h>

#include "pf/intr.h"

namespace {

// Interrupt lock of the queue: the platform's at task level, none inside an
// interrupt handler (nothing can preempt it there).
struct QLock {
    const bool task = !intContext();
    bool held = false;
    int old = 0;
    QLock() { lock(); }
    void lock() {
        if (task && !held) {
            old = intLock();
            held = true;
        }
    }
    void unlock() {
        if (held) {
            held = false;
            intUnlock(old);
        }
    }
    ~QLock() { unlock(); }
    QLock(const QLock&) = delete;
    QLock& operator=(const QLock&) = delete;
};

inline char* advance(const MesgQ* q, char* slot) { return slot == q->last ? q->base : slot + q->size; }

}  // namespace

extern "C" {

MesgQ* mesgQCreate(int maxMsgs, int msgSize, int options) {
    if (options != 0 || maxMsgs < 1 || msgSize < 1) return nullptr;
    MesgQ* q = static_cast<MesgQ*>(calloc(1, sizeof(MesgQ)));
    if (!q) return nullptr;
    q->base = static_cast<char*>(calloc((size_t)maxMsgs, (size_t)msgSize));
    if (!q->base) {
        free(q);
        return nullptr;
    }
    q->semaphore = semBCreate(SEM_Q_FIFO, SEM_EMPTY);
    if (!q->semaphore) {
        free(q->base);
        free(q);
        return nullptr;
    }
    q->max = (UINT32)maxMsgs;
    q->size = (UINT32)msgSize;
    q->write = q->read = q->base;
    q->last = q->base + (size_t)(maxMsgs - 1) * (size_t)msgSize;
    return q;
}

int mesgQDelete(MesgQ* q) {
    if (!q || !q->base) return -1;
    semDelete(q->semaphore);
    free(q->base);
    free(q);
    return 0;
}

int mesgQSend(MesgQ* q, const void* buf, int len, int timeout, int priority) {
    if (!q || (timeout != 0 && priority != 0)) return -1;
    QLock lock;
    if ((UINT32)q->count >= q->max) {
        q->sendFailures++;
        return -1;
    }
    UINT32 n = len < 0 ? 0 : ((UINT32)len < q->size ? (UINT32)len : q->size);
    memcpy(q->write, buf, n);
    q->write = advance(q, q->write);
    q->count++;
    if (!q->signalled) {
        q->signalled = 1;
        lock.unlock();
        semGive(q->semaphore);
    }
    return 0;
}

int mesgQReceive(MesgQ* q, void* buf, int len, int timeout) {
    if (!q) return -1;
    QLock lock;
    if (lock.task && timeout != 0 && q->count == 0 && !q->signalled) {
        lock.unlock();
        semTake(q->semaphore, timeout);
        lock.lock();
    }
    if (q->count <= 0) return -1;
    UINT32 n = len < 0 ? 0 : ((UINT32)len < q->size ? (UINT32)len : q->size);
    memcpy(buf, q->read, n);
    q->read = advance(q, q->read);
    q->count--;
    if (q->count == 0 && q->signalled) q->signalled = 0;
    return 0;
}

int mesgQNumMsgs(MesgQ* q) { return q ? q->count : -1; }

int mesgQInfoGet(MesgQ* q, MesgQInfo* info) {
    if (!q || !info) return -1;
    info->count = q->count;
    info->max = q->max;
    info->size = q->size;
    info->sendFailures = q->sendFailures;
    info->reserved[0] = q->reserved[0];
    info->reserved[1] = q->reserved[1];
    return 0;
}

}  // extern "C"
