// The unit-attention queue of a device (see uaQueue.h).
#include "routing/uaQueue.h"

#include <string.h>

#include "core/amem.h"
#include "pf/intr.h"
#include "pf/log.h"

namespace {

// The platform's interrupt lock, or nothing when already at interrupt level.
struct UaLock {
    // Keeps a device's unit attentions in a ring that several nexuses read independently. uaQSend
    // appends and, once the ring is full, overwrites the oldest entry; reading removes nothing, as
    // each reader passes in the sequence number it saw last and uaQPending finds the entry after
    // it. pInIndx and pOutIndx are the sequence numbers of the newest and oldest entries and must
    // move together with pIn and pOut.
    bool isr;
    int key = 0;
    UaLock() : isr(intContext()) {
        // The key is kept per object, so locks nest: the inner one in uaQPending restores the
        // locked state that uaQGet set up.
        if (!isr) key = intLock();
    }
    ~UaLock() {
        if (!isr) intUnlock(key);
    }
};

// pEnd is the last entry itself, not the place after it.
UaEntry* ringNext(const UaQueue* q, UaEntry* e) { return e == q->pEnd ? q->pBuf : e + 1; }

int seqAdd(int seq, int n) { return (seq + n) % UAQ_SEQ_MOD; }

}  // namespace

extern "C" {

UaQueue* uaQCreate(void) {
    UaQueue* q = static_cast<UaQueue*>(amemcalloc(1, (int)sizeof(UaQueue), AMEM_SYSTEM));
    if (q == nullptr) return nullptr;
    q->pBuf = static_cast<UaEntry*>(amemcalloc(UAQ_ENTRIES, (int)sizeof(UaEntry), AMEM_SYSTEM));
    if (q->pBuf == nullptr) {
        amemfree(q);
        return nullptr;
    }
    q->pIn = q->pOut = q->pBuf;
    q->pEnd = q->pBuf + UAQ_ENTRIES - 1;
    // No entry yet: the first send raises this to 0, the number pOutIndx already holds.
    q->pInIndx = -1;
    q->pOutIndx = 0;
    return q;
}

int uaQDelete(void* p) {
    UaQueue* q = static_cast<UaQueue*>(p);
    if (q == nullptr || q->pBuf == nullptr) return -1;
    amemfree(q->pBuf);
    q->pBuf = nullptr;
    amemfree(q);
    return 0;
}

int uaQSend(UaQueue* q, const UINT8* sense, int len, ITL* owner) {
    if (q == nullptr) return -1;
    UaLock lock;
    // In an empty ring pIn points to an unused slot, so the first entry goes there and not after
    // it.
    UaEntry* e = q->numUas == 0 ? q->pBuf : ringNext(q, q->pIn);
    if (q->numUas == 0) q->pOut = q->pBuf;
    memset(e, 0, sizeof *e);
    e->owner = owner;
    // Longer sense is cut; shorter sense keeps the zeros set above as padding.
    if (sense != nullptr && len > 0) memcpy(e->sense, sense, (size_t)(len < UAQ_SENSE_LEN ? len : UAQ_SENSE_LEN));
    q->pIn = e;
    q->pInIndx = seqAdd(q->pInIndx, 1);
    if (q->numUas >= UAQ_ENTRIES) {
        // The oldest has just been overwritten.
        q->pOut = ringNext(q, q->pOut);
        q->pOutIndx = seqAdd(q->pOutIndx, 1);
    } else {
        q->numUas++;
    }
    return 0;
}

// Finds the next entry for a reader and also moves *seq on to it, so a second call gives the one
// after. The pointer leads into the ring and holds only until that slot is overwritten.
UaEntry* uaQPending(UaQueue* q, ITL* itl, int* seq) {
    if (q == nullptr || seq == nullptr) return nullptr;
    UaLock lock;
    if (q->numUas == 0) return nullptr;
    int s = *seq;
    // Distance of the reader's last entry from the oldest. With pOutIndx 5, a reader at 5 has d =
    // 0 and gets 6, while one at 4 wraps to UAQ_SEQ_MOD - 1 and gets the oldest.
    int d = (s - q->pOutIndx + UAQ_SEQ_MOD) % UAQ_SEQ_MOD;
    UaEntry* cand;
    int candSeq;
    if (s < 0 || d >= UAQ_ENTRIES) {
        // Never read, or its entry already overwritten: the oldest.
        cand = q->pOut;
        candSeq = q->pOutIndx;
    } else if (d == 0) {
        if (q->pOut == q->pIn) return nullptr;
        cand = ringNext(q, q->pOut);
        candSeq = seqAdd(q->pOutIndx, 1);
    } else {
        cand = nullptr;
        candSeq = q->pOutIndx;
        UaEntry* e = q->pOut;
        for (;;) {
            if (candSeq == seqAdd(s, 1)) {
                cand = e;
                break;
            }
            if (e == q->pIn) break;
            e = ringNext(q, e);
            candSeq = seqAdd(candSeq, 1);
        }
        // The reader has already seen the newest entry.
        if (cand == nullptr) return nullptr;
    }
    // A nexus does not see the unit attentions it caused.
    while (cand->owner == itl) {
        // Even with nothing to report, *seq moves past the reader's own entries, so they are not
        // examined again.
        if (cand == q->pIn) {
            *seq = candSeq;
            return nullptr;
        }
        cand = ringNext(q, cand);
        candSeq = seqAdd(candSeq, 1);
    }
    *seq = candSeq;
    return cand;
}

int uaQGet(UaQueue* q, UINT8* buf, int len, ITL* itl, int* seq) {
    // Held across lookup and copy, so that a send cannot overwrite the entry in between. A null
    // buf still counts the entry as read.
    UaLock lock;
    UaEntry* e = uaQPending(q, itl, seq);
    if (e == nullptr) return -1;
    if (buf != nullptr && len > 0) memcpy(buf, e->sense, (size_t)(len < UAQ_SENSE_LEN ? len : UAQ_SENSE_LEN));
    return 0;
}

int uaQClearLastOwner(UaQueue* q, ITL* itl) {
    if (q == nullptr) return -1;
    UaLock lock;
    if (q->numUas == 0 || q->pIn->owner != itl) return -1;
    // Without an owner the newest entry is also reported to the nexus that caused it.
    q->pIn->owner = nullptr;
    return 0;
}

int uaQClear(UaQueue* q) {
    if (q == nullptr || q->pBuf == nullptr) return -1;
    UaLock lock;
    q->numUas = 0;
    memset(q->pBuf, 0, UAQ_ENTRIES * sizeof(UaEntry));
    q->pIn = q->pOut = q->pBuf;
    q->pInIndx = -1;
    q->pOutIndx = 0;
    return 0;
}

void uaQLog(UaQueue* q) {
    if (q == nullptr || q->numUas == 0) {
        logMsg("\nUaQueue is empty.");
        if (q == nullptr) return;
    }
    // An empty queue is dumped as well, with all its slots.
    logMsg("\nUaQ: numUas=%3d, pBuf=%p, pIn=%p, pOut=%p, \npInIndx=%4d, pOutIndx=%4d.\n", (int)q->numUas,
           (int)(uintptr_t)q->pBuf, (int)(uintptr_t)q->pIn, (int)(uintptr_t)q->pOut, q->pInIndx, q->pOutIndx);
    for (int i = 0; i < UAQ_ENTRIES; i++) {
        const UINT32* w = reinterpret_cast<const UINT32*>(&q->pBuf[i]);
        const int words = (int)(sizeof(UaEntry) / sizeof(UINT32));
        logMsg("%p: %08x\n", (int)(uintptr_t)w, (int)w[0]);
        for (int k = 1; k + 3 < words; k += 4)
            logMsg("    %08x %08x %08x %08x\n", (int)w[k], (int)w[k + 1], (int)w[k + 2], (int)w[k + 3]);
    }
}

}  // extern "C"
