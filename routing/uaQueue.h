// The unit-attention queue of a device: a ring of its last 4 unit attentions,
// each with the nexus that caused it, numbered modulo 256, from which every
// other nexus of the device takes the entries it has not seen yet.
#pragma once

#include "pf/types.h"
#include "routing/vcm.h"

#define UAQ_ENTRIES 4
#define UAQ_SENSE_LEN 128
#define UAQ_SEQ_MOD 256

typedef struct {
    ITL* owner;                   // the nexus that caused it; 0 = nobody
    UINT8 sense[UAQ_SENSE_LEN];
} UaEntry;

typedef struct {
    UINT32 numUas;    // entries in use, 0..4
    UaEntry* pBuf;    // the ring
    UaEntry* pIn;     // newest entry
    UaEntry* pOut;    // oldest entry
    UaEntry* pEnd;    // last entry of the ring
    INT32 pInIndx;    // sequence number of the newest; -1 when new or cleared
    INT32 pOutIndx;   // sequence number of the oldest
} UaQueue;

PF_BEGIN_DECLS

// Every operation runs under the platform's interrupt lock, or bare at
// interrupt level; none blocks but uaQCreate and uaQDelete (task level).
UaQueue* uaQCreate(void);                 // NULL when memory is short
int uaQDelete(void* q);                   // -1 for NULL or a queue without ring
int uaQSend(UaQueue* q, const UINT8* sense, int len, ITL* owner);  // -1 for NULL q
// The next entry for itl after *seq (entries itl caused are skipped), or
// NULL; *seq advances to the entry returned or the last one skipped.
UaEntry* uaQPending(UaQueue* q, ITL* itl, int* seq);
// uaQPending and a copy of up to min(len, 128) sense bytes: 0, or -1 none.
int uaQGet(UaQueue* q, UINT8* buf, int len, ITL* itl, int* seq);
int uaQClearLastOwner(UaQueue* q, ITL* itl);  // 0 when the newest entry was itl's
int uaQClear(UaQueue* q);
void uaQLog(UaQueue* q);

PF_END_DECLS
