// The initiator layer of the parallel SCSI channels: the channel record
// (SctChan) with its pool of 254 request blocks, the device record of a
// LUN the scan admits (SctDev, its TDEV embedded), the queue in which
// fast-path commands wait for a request block, and the synchronous
// execution of a request block by a task.
#pragma once

#include "core/cnf.h"
#include "pf/lstLib.h"
#include "pf/sem.h"
#include "pf/types.h"
#include "routing/vcm.h"
#include "scsi/scsit.h"

#define SCT_MAX_CHAN 16
#define SCT_CCBS 254
#define SCT_SENSE_SIZE 200

// Pool block states.
enum { SCT_CCB_UNUSED = 0, SCT_CCB_FAST = 1, SCT_CCB_TASK = 3, SCT_CCB_FREE = 4 };

// Results of scsintCcb besides the status byte.
#define SCT_NO_STATUS (-3)
#define SCT_TIMEOUT (-4)
#define SCT_SENSE_FAILED (-5)
#define SCT_ABORTED (-6)
#define SCT_BUS_FAILED (-8)

struct SctBlock;

struct SctBlockList {
    SctBlock* first;
    SctBlock* last;
};

struct SnoQueue {
    SNO* first;
    SNO* last;
};

typedef struct SctChan {
    SiopCtrl* siop;
    UINT32 chanNo;
    UINT32 chan;
    LIST tdevs;               // SctDev records, in creation order
    SctBlockList freeCcbs;    // taken at the head, returned at the tail
    SEM_ID waitSem;           // tasks waiting for a block
    INT32 waiters;
    INT32 gives;
    INT32 ccbTotal;
    UINT32 ccbHanded;
    UINT32 blockSize;         // stride of the pool blocks
    SnoQueue snoQueue;        // SNOs waiting for a block, through their list node
    UINT8* pool;
    UINT32 ledActive;
    INT32 idCount;            // steps left of an identify blink
    CnfProducer producer;
    INT32 scanCount;          // -1 never scanned, else admitted LUNs whose start has not ended
} SctChan;

typedef struct SctDev {
    NODE node;                // in the channel's tdevs
    TDEV tdev;                // its Handle points back here
    UINT32 devChanNo;
    UINT32 devChan;
    UINT8 tgtId;
    UINT8 tgtLun;
    UINT8 presented;          // offered to hosts by an earlier start: a later failed setup keeps it mapped
} SctDev;

struct SctBlock {
    SctBlock* next;
    SctBlock* prev;
    UINT32 state;             // SCT_CCB_*
    UINT8 sense[SCT_SENSE_SIZE];
    UINT8 pad[12];            // the request block starts 16-byte aligned
    CCB ccb;                  // followed by the rest of the driver's area
};

PF_BEGIN_DECLS

extern SctChan* scsintCtrls[SCT_MAX_CHAN + 1];
extern int scsintCtrlCount;
extern int stFastDisable;
extern int scsintAcaRetries;  // ACA ACTIVE answers taken again before the status goes back

// The channel's record and pool when the driver has an initiator controller
// for chan; 0 (also without one), -1 when the record cannot be had. Task level.
int scsintInitChannel(int chan);
// A block for a task, waiting up to 10 times 1800 ticks; NULL without
// record or after the waits. Task level only.
CCB* scsintCcbGet(int chan, int id, int lun);
// A block for the device of a parallel-SCSI TDEV, or NULL; never waits.
CCB* scsintCcbGetFast(TDEV* tdev);
// Back to the pool; takes the interrupt lock itself. sctFreeCcb: the same
// with the lock held or at interrupt level.
void scsintCcbFree(CCB* ccb);
void sctFreeCcb(CCB* ccb);
// Gives a fast-path SNO a block now or queues it; the SNO's continuation
// receives (sno, ccb), or (sno, NULL) when it is aborted while waiting.
// Interrupt lock held or interrupt level; never waits.
void sctGetCcb(SNO* sno);
void sctGetCcbChan(SNO* sno, SctChan* chan);
// Withdraws waiting SNOs of itl: mode 0 the one with tag, 1 all. Lock held.
void sctAbort(ITL* itl, int mode, UINT32 tag);
// Runs a filled block in the calling task: the SCSI status or SCT_*. Blocks.
int scsintCcb(CCB* ccb);
// Waits for the block's semaphore (twice its time-out at a time, logging
// long waits); 0. scsintDone is the completion that gives it.
int scsintWait(CCB* ccb);
void scsintDone(CCB* ccb);
void scsintLedOn(SctChan* chan);
void scsintLedOff(SctChan* chan);

// The pool block of a request block and the channel of a TDEV's device.
SctBlock* sctBlockOf(CCB* ccb);
SctChan* sctChanOfTdev(TDEV* tdev);
// Device record of a TDEV of Ctrl Type 1.
// Whether buf holds len bytes: a pool buffer says how much it holds; other
// memory is a caller's own, sized for its command.
bool scsintHolds(const void* buf, int len);
// The SNO's data buffer when it holds len bytes, else NULL: the routing
// core's step then takes a transfer buffer of its own.
void* scsintHostBuf(SNO* sno, int len);
inline SctDev* sctDevOf(TDEV* tdev) { return static_cast<SctDev*>(tdev->Handle); }

PF_END_DECLS
