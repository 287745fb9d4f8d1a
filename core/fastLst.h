// Fast primitives of the interrupt-level paths: interrupt locks over the
// machine state register, atomic word operations and the intrusive list
// `fastLst`. None of them allocates, blocks or reports; all may be called
// from task or interrupt level.
#pragma once

#include "pf/cpu.h"
#include "pf/types.h"

PF_BEGIN_DECLS

// Interrupt locks. Each returns the whole machine state as it was and clears
// its bits; the unlock restores only those bits from the value given and
// takes every other bit from the state as it is now, so pairs nest. An unlock
// that enables interrupts is a preemption point.
UINT32 fastIntLock(void);             // clears EE
void fastIntUnlock(UINT32 oldMsr);    // EE from oldMsr
UINT32 fastExcLock(void);             // clears EE and CE
void fastExcUnlock(UINT32 oldMsr);    // EE and CE from oldMsr
UINT32 fastMcLock(void);              // clears EE, CE and ME
void fastMcUnlock(UINT32 oldMsr);     // EE, CE and ME from oldMsr

// Atomic word operations: with EE and CE cleared, one read and one write of
// *word; the whole machine state is restored. Each returns the old value.
UINT32 fastAtomicAdd(UINT32 delta, volatile UINT32* word);
UINT32 fastAtomicSet(UINT32 value, volatile UINT32* word);
UINT32 fastAtomicModify(UINT32 value, UINT32 mask, volatile UINT32* word);

// Intrusive list. A listed element begins with two words, next and previous
// (NULL at the ends); it lies on at most one list at a time. No operation
// checks that a node is on the list it is given; the caller holds the lock
// that guards the list (as a rule fastIntLock).
typedef struct FastLstNode {
    struct FastLstNode* next;
    struct FastLstNode* prev;
} FastLstNode;

typedef struct FastLst {
    FastLstNode* first;
    FastLstNode* last;
} FastLst;

void fastLstAdd(FastLst* list, void* node);       // append at the tail
void fastLstAddFirst(FastLst* list, void* node);  // insert at the head
// Removes and returns the head (NULL when empty); the removed node's own
// links are left as they were.
void* fastLstGet(FastLst* list);
void* fastLstFirst(FastLst* list);
void* fastLstNext(void* node);
// Inserts node behind after, or at the head when after is NULL.
void fastlstInsert(FastLst* list, void* after, void* node);
// Unlinks node from wherever it is; its own links are left as they were.
void fastLstDelete(FastLst* list, void* node);
int fastLstCount(FastLst* list);

PF_END_DECLS
