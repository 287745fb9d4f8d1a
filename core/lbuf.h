// Large buffers: four fixed pools of 2 MiB, 256 KiB, 32 KiB and 4 KiB
// buffers that stage the data moving between hosts and devices. A request
// names a size and is served from the smallest pool whose buffers are at
// least that large. Tasks wait for a buffer (for ever or a bounded time);
// interrupt-level code takes one without waiting or queues an asynchronous
// request that is completed when a buffer comes back. A freed buffer goes
// back to the pool its address belongs to.
#pragma once

#include "pf/lstLib.h"
#include "pf/sem.h"
#include "pf/types.h"
#include "routing/vcm.h"

#define LBUF_POOLS 4
#define LBUF_RING 2700  // most buffers a pool can have
#define LBUF_POOL_A 0   // 2 MiB
#define LBUF_POOL_B 1   // 256 KiB
#define LBUF_POOL_C 2   // 32 KiB
#define LBUF_POOL_D 3   // 4 KiB
#define LBUF_MAX_SIZE 0x200000

// An asynchronous request is an SNO: the pools use its list node, its owner
// (the ITL), its flags (SNO_FLAG_ABORT when aborted), its tag and its
// continuation, called as continuation(requester, buffer) with buffer NULL
// when the request was aborted.
typedef SNO LbufRequester;

typedef struct {
    UINT32 ring[LBUF_RING];  // free buffers lie from get up to put
    UINT32 base;             // the pool's memory
    INT32 size;              // buffer size in bytes
    INT32 get;
    INT32 put;
    INT32 count;             // buffers
    INT32 free;              // buffers now in the ring
    INT32 waiters;           // tasks blocked in lbufPoolGet / lbufPoolGetTimeout
    INT32 queued;            // asynchronous requests on the request list
    INT32 gives;             // semaphore gives not yet consumed by a waiter
    SEM_ID sem;              // binary, FIFO, created empty
    LIST requests;           // LbufRequester records
} LbufPool;

PF_BEGIN_DECLS

extern LbufPool lbufPool[LBUF_POOLS];  // A, B, C, D
// Counts asked for before start-up; 0 = the default, written back.
extern int bufNumLargeBufsA;
extern int bufNumLargeBufsB;
extern int bufNumLargeBufsC;
extern int bufNumLargeBufsD;

// Builds the four pools for a board of megs MiB (0 without a board); once.
// 0, or -1 when already built. Task level.
int lbufPoolInit(int megs);
// A buffer of at least size bytes; 0 when size exceeds 2 MiB. Blocks until
// one is free (task level).
void* lbufPoolGet(int size);
// As lbufPoolGet, waiting at most tries times 60 ticks (0 means 20); 0 when
// no pool fits, tries is negative or no buffer came.
void* lbufPoolGetTimeout(int size, int tries);
// A buffer or 0 at once; takes no lock (interrupt level or under the
// interrupt lock).
void* lbufPoolGetFast(int size);
// Asynchronous request (interrupt level or under the interrupt lock): the
// continuation gets a buffer now or when one comes back; tasks waiting in
// lbufPoolGet come first. req NULL only serves the queued requests.
void sctLbufGet(LbufRequester* req, int size);
// Withdraws queued requests of owner: mode 0 those with the tag, mode 1 all.
// Each continuation is called with NULL. Never blocks.
void lbufAbort(ITL* owner, int mode, UINT32 tag);
// Returns a buffer to the pool its address belongs to (size is not used to
// choose it). A pointer that is no pool buffer is reported and refused; a
// buffer already free is refused and raises the over-free panic (from
// interrupt level the panic is raised by a task). Any context.
void lbufPoolFree(void* buf, int size);
// The size of the pool buffer at buf; 0 for memory that is no pool's.
int lbufPoolSizeOf(const void* buf);
// Pool displays: the shell's, with the board partition, and the polled
// console's (usable after a fault).
int amemShow(int opt);
int amemUShow(void);

PF_END_DECLS
