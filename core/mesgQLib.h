// Ring message queue `MesgQ`: a fixed ring of fixed-size messages that any
// context, interrupt handlers included, sends to without ever blocking, read
// by one task that waits on a semaphore while the ring is empty. A full ring
// drops the new message and counts the drop.
#pragma once

#include "pf/sem.h"
#include "pf/types.h"

// Control block, in this order. The first six words are what mesgQInfoGet
// reports.
typedef struct MesgQ {
    INT32 count;          // messages held
    UINT32 max;           // capacity in messages
    UINT32 size;          // message size in bytes
    UINT32 sendFailures;  // sends refused because the ring was full
    UINT32 reserved[2];   // always 0
    UINT32 signalled;     // 1 from the first send after a drain until a receive drains it
    char* base;           // the ring, max x size bytes
    char* write;          // slot the next send fills
    char* read;           // slot the next receive empties
    char* last;           // base + (max - 1) x size
    SEM_ID semaphore;     // binary, FIFO; given by the send that sets signalled
} MesgQ;

// The six words copied by mesgQInfoGet.
typedef struct MesgQInfo {
    INT32 count;
    UINT32 max;
    UINT32 size;
    UINT32 sendFailures;
    UINT32 reserved[2];
} MesgQInfo;

PF_BEGIN_DECLS

// A new queue, or NULL when options is not 0 or memory is short. Task level.
MesgQ* mesgQCreate(int maxMsgs, int msgSize, int options);
// Deletes the semaphore and frees the ring and the block; 0, or -1 for a NULL
// queue or one without ring. Task level.
int mesgQDelete(MesgQ* q);
// Copies min(len, size) bytes into the next slot. Never blocks; any context.
// 0, or -1 for a NULL queue, a non-zero timeout with a non-zero priority, or
// a full ring (counted in sendFailures).
int mesgQSend(MesgQ* q, const void* buf, int len, int timeout, int priority);
// Takes the oldest message (min(len, size) bytes). At task level waits up to
// timeout ticks (0 no wait, -1 for ever) while the ring is empty. 0, or -1
// when the ring is still empty; a give left over from an earlier burst can
// end a wait at once, so readers loop.
int mesgQReceive(MesgQ* q, void* buf, int len, int timeout);
int mesgQNumMsgs(MesgQ* q);
// Copies count, max, size, sendFailures and the two reserved words; 0.
int mesgQInfoGet(MesgQ* q, MesgQInfo* info);

PF_END_DECLS
