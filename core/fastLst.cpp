// Fast interrupt locks, atomic word operations and the intrusive list of the
// interrupt-level paths.
#include "core/fastLst.h"

namespace {

inline UINT32 lockBits(UINT32 bits) {
    UINT32 old = cpuMsrGet();
    cpuMsrSet(old & ~bits);
    return old;
}

inline void unlockBits(UINT32 bits, UINT32 oldMsr) {
    UINT32 now = cpuMsrGet();
    cpuMsrSet((now & ~bits) | (oldMsr & bits));
}

constexpr UINT32 kIntBits = MSR_EE;
constexpr UINT32 kExcBits = MSR_EE | MSR_CE;
constexpr UINT32 kMcBits = MSR_EE | MSR_CE | MSR_ME;

inline FastLstNode* N(void* p) { return static_cast<FastLstNode*>(p); }

}  // namespace

extern "C" {

UINT32 fastIntLock(void) { return lockBits(kIntBits); }
void fastIntUnlock(UINT32 oldMsr) { unlockBits(kIntBits, oldMsr); }
UINT32 fastExcLock(void) { return lockBits(kExcBits); }
void fastExcUnlock(UINT32 oldMsr) { unlockBits(kExcBits, oldMsr); }
UINT32 fastMcLock(void) { return lockBits(kMcBits); }
void fastMcUnlock(UINT32 oldMsr) { unlockBits(kMcBits, oldMsr); }

UINT32 fastAtomicAdd(UINT32 delta, volatile UINT32* word) {
    UINT32 msr = lockBits(kExcBits);
    UINT32 old = *word;
    *word = old + delta;
    cpuMsrSet(msr);
    return old;
}

UINT32 fastAtomicSet(UINT32 value, volatile UINT32* word) {
    UINT32 msr = lockBits(kExcBits);
    UINT32 old = *word;
    *word = value;
    cpuMsrSet(msr);
    return old;
}

UINT32 fastAtomicModify(UINT32 value, UINT32 mask, volatile UINT32* word) {
    UINT32 msr = lockBits(kExcBits);
    UINT32 old = *word;
    *word = (value & mask) | (old & ~mask);
    cpuMsrSet(msr);
    return old;
}

void fastLstAdd(FastLst* list, void* node) {
    FastLstNode* n = N(node);
    n->next = nullptr;
    n->prev = list->last;
    if (list->last)
        list->last->next = n;
    else
        list->first = n;
    list->last = n;
}

void fastLstAddFirst(FastLst* list, void* node) {
    FastLstNode* n = N(node);
    n->next = list->first;
    n->prev = nullptr;
    if (list->first)
        list->first->prev = n;
    else
        list->last = n;
    list->first = n;
}

void* fastLstGet(FastLst* list) {
    FastLstNode* n = list->first;
    if (!n) return nullptr;
    list->first = n->next;
    if (list->first)
        list->first->prev = nullptr;
    else
        list->last = nullptr;
    return n;
}

void* fastLstFirst(FastLst* list) { return list->first; }

void* fastLstNext(void* node) { return N(node)->next; }

void fastlstInsert(FastLst* list, void* after, void* node) {
    if (!after) {
        fastLstAddFirst(list, node);
        return;
    }
    FastLstNode* a = N(after);
    FastLstNode* n = N(node);
    n->prev = a;
    n->next = a->next;
    if (a->next)
        a->next->prev = n;
    else
        list->last = n;
    a->next = n;
}

void fastLstDelete(FastLst* list, void* node) {
    FastLstNode* n = N(node);
    if (n->prev)
        n->prev->next = n->next;
    else
        list->first = n->next;
    if (n->next)
        n->next->prev = n->prev;
    else
        list->last = n->prev;
}

int fastLstCount(FastLst* list) {
    int count = 0;
    for (FastLstNode* n = list->first; n; n = n->next) count++;
    return count;
}

}  // extern "C"
