// The initiator layer's request block (CCB) as the SIOP initiator driver
// sees it: the request fields the layer fills, the results the driver
// writes, then the driver's own area (the I/O table and its bookkeeping).
// Only what the driver needs is here; the layer's pools and channel records
// come with the layer.
#pragma once

#include "pf/types.h"

struct SiopCtrl;
struct LunEntry;
struct CCB;

typedef void (*CcbCallback)(CCB* ccb);

// Request kinds.
enum { CCB_CMD = 0, CCB_ABORT = 1, CCB_RELQ = 2, CCB_TGT_RESET = 3, CCB_SCAN = 4, CCB_LUN_RESET = 5, CCB_MEMMOVE = 6 };

// Request flags.
#define CCB_F_LINKED 0x00004000u
#define CCB_F_ABANDON 0x00008000u
#define CCB_F_ALT_ID 0x00010000u
#define CCB_F_DELAYED 0x00020000u
#define CCB_F_WDTR 0x00080000u
#define CCB_F_SDTR 0x00100000u
#define CCB_F_NO_DISC 0x00200000u
#define CCB_F_TAGMSG 0x00400000u
#define CCB_F_NO_TIMEOUT 0x00800000u
#define CCB_F_NO_HOLD 0x01000000u
#define CCB_F_NO_SENSE 0x02000000u
#define CCB_F_LINK_NO_DATA 0x30000000u
#define CCB_F_DATA_IN 0x40000000u
#define CCB_F_DATA_OUT 0x80000000u
#define CCB_F_NO_DATA 0xC0000000u

// Completion bits (done).
#define CCB_C_STATUS 0x0001
#define CCB_C_TIMEOUT 0x0002
#define CCB_C_RESIDUAL 0x0004
#define CCB_C_SENSE_FAILED 0x0008
#define CCB_C_ABORTED 0x0010
#define CCB_C_SHORT_SENSE 0x0040
#define CCB_C_RETRY 0x0080
#define CCB_C_SEL_TIMEOUT 0x0100
#define CCB_C_DMA_FAULT 0x0200
#define CCB_C_HTH 0x0400
#define CCB_C_SGE 0x1000
#define CCB_C_IWR 0x2000
#define CCB_C_SAVED_DP 0x4000
#define CCB_C_MEMMOVE_FAILED 0xFFFF

#define CCB_RESULT_DONE 0x40000000u
#define CCB_RESULT_PAUSED 0x20000000u

// Bytes of the driver's area behind the request fields.
#define SIOP_IO_TABLE_OFFSET 96
#define SIOP_IO_TABLE_SIZE 112

struct CcbNode {
    CcbNode* next;
    CcbNode* prev;
};

struct CCB {
    SiopCtrl* ctrl;
    UINT8 id, lun, type, index;   // index: the tag
    UINT16 done;
    UINT16 pad0;
    LunEntry* lunEntry;
    UINT8 tagMsg, cdbLen, status, linkedCdbLen;  // abort: the word holds the victim
    UINT32 flags;                           // abort: its completion function
    UINT8* cdb;                             // abort: non-zero, no abort message
    UINT8* buffer;
    UINT32 length;
    UINT8* senseBuf;  // memory move: destination
    UINT32 senseLen;
    UINT32 timeout;
    CcbCallback callback;
    void* sem;
    void* owner;
    void* block;
    void* sno;
    UINT32 result;
    UINT32 residual;
    UINT32 senseResidual;  // the command's residual while its sense runs
    UINT8* linkedCdb;
    UINT8* linkedData;
    UINT32 linkedLength;
    UINT32 pad1;
    // ---- the driver's area
    UINT8 ioTable[SIOP_IO_TABLE_SIZE];  // SiopIoTable, read by the chip
    UINT32 cmdState;
    UINT32 aborted;
    UINT8 tagCopy;
    UINT8 onIssued;
    UINT8 negState;
    UINT8 pad2;
    UINT32 elapsed;
    UINT8 senseCdb[6];
    UINT8 msgOut[16];
    UINT8 msgIn[16];
    UINT8 pad3[2];
    CcbNode node;
    CCB* ownerReq;
};

static_assert(__builtin_offsetof(CCB, ioTable) == SIOP_IO_TABLE_OFFSET, "I/O table at 96");
static_assert(sizeof(CCB) <= 96 + 284, "the driver's request size");

typedef void (*AbortDoneFn)(CCB* abort, CCB* victim);

// The initiator layer's scan: a rescan of the channel is asked for (the
// scan calls snRescanDone when it ends); the requests are counted by channel.
PF_BEGIN_DECLS
int scsiRescanFlag(int chan, int arg);
extern int scsiRescanRequested[17];
PF_END_DECLS
