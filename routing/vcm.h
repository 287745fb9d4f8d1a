// The routing model of the virtual connection manager: the nexus (ITL), the
// command object (SNO) with its transfer step (XACT), the device-side record
// (TDEV) and the host-side record (IDEV) with their operation tables, the
// pool of command objects, the default operations and the fast-path rule.
//
// Host sides own one IDEV per port, channel or service and one ITL per host
// and router LUN; device providers own the TDEV of each router LUN, embedded
// at the start of their own device records.
#pragma once

#include "pf/lstLib.h"
#include "pf/sem.h"
#include "pf/types.h"

// ---- ITL flags
#define ITL_FLAG_SENSE_VALID 0x00000001u     // sense not yet delivered
#define ITL_FLAG_UA_PENDING 0x00000002u      // a unit attention waits
#define ITL_FLAG_ACA 0x00000004u             // auto contingent allegiance active
#define ITL_FLAG_SENSE_REPEAT 0x00000008u    // a repeated REQUEST SENSE returns the same sense
#define ITL_FLAG_HOLD 0x00000010u            // parallel SCSI host side: queue held
#define ITL_FLAG_RELEASE_ON_RS 0x00000020u   // release the hold on REQUEST SENSE
#define ITL_FLAG_FC_TAPE 0x00001000u         // host mark: FC tape or changer nexus, tape support on
#define ITL_FLAG_FC_HOST9 0x00004000u        // host mark: FC host type 9
#define ITL_FLAG_FC_HOST4 0x00010000u        // host mark: FC host type 4
#define ITL_FLAG_SOIP 0x00020000u            // SCSI-over-IP nexus
#define ITL_FLAG_LOGGED_OUT 0x00080000u      // the FC host has logged out
#define ITL_FLAG_FC 0x00200000u              // host mark: every FC nexus
#define ITL_FLAG_NACA 0x00400000u            // the device supports NormACA
#define ITL_FLAG_CANCELLED 0x00800000u       // transfer steps refused with ECANCELED
#define ITL_FLAG_NO_DEVICE 0x01000000u       // LUN without a device
#define ITL_FLAG_SLOW_ONLY 0x02000000u       // no fast path on this nexus
#define ITL_FLAG_RS_SEEN 0x08000000u         // a REQUEST SENSE was received
#define ITL_FLAG_SERVED 0x10000000u          // a routing task serves the nexus
#define ITL_FLAG_QUEUED 0x20000000u          // on the command list
#define ITL_FLAG_VALID 0x40000000u           // initialised and in use

// Control mode byte of an ITL (mode page 0Ah values set by a host).
#define ITL_CM_GLTSD 0x80u
#define ITL_CM_RLEC 0x40u
#define ITL_CM_QAM_MASK 0x3Cu
#define ITL_CM_QAM_SHIFT 2
#define ITL_CM_QERR 0x02u
#define ITL_CM_DQUE 0x01u

// ---- SNO flags
#define SNO_FLAG_RESERVED 0x00000001u        // reserved by another nexus, let through
#define SNO_FLAG_FAST_DONE 0x00000002u       // host side completed the command itself
#define SNO_FLAG_HOST_READ 0x00000010u       // host transport announced data in
#define SNO_FLAG_HOST_WRITE 0x00000020u      // host transport announced data out
#define SNO_FLAG_ABORT 0x00000100u           // aborted
#define SNO_FLAG_ACTION_IDEV 0x00000200u     // a step runs in the IDEV entry
#define SNO_FLAG_ACTION_TDEV 0x00000400u     // a step runs in the TDEV entry
#define SNO_FLAG_PROCESSING 0x00000800u      // being processed
#define SNO_FLAG_DO_RELEASE 0x00001000u      // call the IDEV clearRsv after task management
#define SNO_FLAG_IDEV_DONE 0x00002000u       // host sides: data-in phase finished
#define SNO_FLAG_DATA_IN_DONE SNO_FLAG_IDEV_DONE
#define SNO_FLAG_TDEV_DONE 0x00004000u       // device sides: device phase finished
#define SNO_FLAG_DATA_OUT_REQ SNO_FLAG_TDEV_DONE
#define SNO_FLAG_FAILED 0x00008000u          // the command failed
#define SNO_FLAG_ALT_HOST_ID 0x00010000u     // device step from the alternate id
#define SNO_FLAG_GO_SLOW 0x00020000u         // skip the fast path once
#define SNO_FLAG_RESV_EXEMPT 0x00040000u     // may pass another nexus's reservation
#define SNO_FLAG_NO_IDEV_DONE 0x00400000u    // do not call the IDEV done operation
#define SNO_FLAG_INTERNAL 0x00800000u        // no data moves to or from a host
#define SNO_FLAG_MGMT_CALLBACK 0x08000000u   // pool SNO carrying only a callback
#define SNO_FLAG_ACTIVE 0x10000000u          // on its ITL's active list

// Task attributes (SCSI queue-tag message codes).
#define SNO_TASK_SIMPLE 0x20u
#define SNO_TASK_HEAD_OF_QUEUE 0x21u
#define SNO_TASK_ORDERED 0x22u
#define SNO_TASK_ACA 0x24u

// ---- XACT flags: 0x1, 0x2, 0x4, 0x8, 0x80 address the host side; 0x10,
// 0x20, 0x40, 0x100, 0x200 the device side; the delay bits belong to the
// host drivers.
#define XACT_GET_DATA_FROM_HOST 0x001u
#define XACT_SEND_DATA_TO_HOST 0x002u
#define XACT_SEND_STATUS_TO_HOST 0x004u
#define XACT_SEND_STATUS_IMMED 0x008u
#define XACT_SEND_CDB_TO_TARGET 0x010u
#define XACT_GET_DATA_FROM_TARGET 0x020u
#define XACT_SEND_DATA_TO_TARGET 0x040u
#define XACT_SEND_RESPONSE_TO_HOST 0x080u
#define XACT_TGT_NO_DISC 0x100u
#define XACT_TGT_ALT_HOST_ID 0x200u
#define XACT_DELAY_COMPLETION 0x400u
#define XACT_DELAY_COMPLETION_DONE 0x800u
#define XACT_HOST_MASK 0x08Fu
#define XACT_TARGET_MASK 0x370u
#define XACT_DATA_MASK 0x063u

// ---- SCSIREQ, the request type of an SNO.
typedef enum {
    SCSIREQ_CMD = 0,
    SCSIREQ_AEN_ENABLE = 1,
    SCSIREQ_ABORT_TASK = 2,
    SCSIREQ_ABORT_TASK_SET = 3,
    SCSIREQ_CLEAR_ACA = 4,
    SCSIREQ_CLEAR_TASK_SET = 5,
    SCSIREQ_LUN_RESET = 6,
    SCSIREQ_TARGET_RESET = 7,
    SCSIREQ_ABORT_TASK2 = 8,  // handled as SCSIREQ_ABORT_TASK
    SCSIREQ_COUNT = 9
} SCSIREQ;

// Controller types of a TDEV.
#define TDEV_CTRL_INTERNAL 0  // command-and-control LUN, mirrored virtual disk
#define TDEV_CTRL_SCSI 1
#define TDEV_CTRL_SSA 2
#define TDEV_CTRL_FC 4
#define TDEV_CTRL_INVALID 5   // invalid-LUN placeholder

// Device types the core looks at.
#define TDEV_TYPE_DISK 0
#define TDEV_TYPE_SEQUENTIAL 1
#define TDEV_TYPE_NONE 63

#define TDEV_INFO_NACA 0x10000000u  // t_info: the device supports NormACA

// Initiator types (first getInfo result of an IDEV).
#define IDEV_TYPE_INTERNAL 0
#define IDEV_TYPE_SCSI 1
#define IDEV_TYPE_SSA 2
#define IDEV_TYPE_FC 4

#define ITL_SENSE_SIZE 256
#define ITL_SENSE_CAPACITY 254
#define TDEV_INQUIRY_SIZE 254
#define TDEV_SERIAL_SIZE 68
#define VCM_POOL_SNOS 16536  // SNOs the pool block holds
// I/O memory, where the controllers reach CDBs and buffers, starts here.
#define VCM_IO_SPACE_START 0x02000000u

// The number of the lowest bit set in v, -1 when none (a sense key
// specific bit pointer).
static inline int vcmLowestBit(UINT32 v) { return v == 0 ? -1 : __builtin_ctz(v); }

struct itl;
struct sno;
struct xact;
struct tdev;
struct idev;

// One transfer step, embedded in its SNO and handed to a TDEV or IDEV entry.
typedef struct xact {
    struct sno* sno;      // back pointer
    UINT32 flags;         // XACT_*
    UINT8* cdb;
    UINT32 cdbLen;
    void* buffer;
    INT32 length;
    UINT8 status;         // SCSI status byte
    UINT16 fcCompletion;  // Fibre Channel host side: completion status of a failed CTIO2, 0 none
    INT32 retryCount;     // a failed hand-off to the host is made again while this is below 0
    UINT32 timeout;       // seconds
    struct tdev* tdev;
    struct idev* idev;
    struct itl* itl;
    UINT32 offset;        // position of this piece in the host data stream
    INT32 residual;
    // Owned by the drivers.
    void* tdevReq;        // the device driver's request for this step
    void* idevReq;        // the host driver's request
    void* fastReq;        // the fast-path request block
    VOIDFUNCPTR completion;
    UINT8* senseBuf;
} XACT;

// Completion of a large-buffer request, of a fast path, or a management
// callback: called with the SNO and, for a large buffer, the buffer (NULL
// when the request was aborted).
typedef void (*SnoContinuation)(struct sno* sno, void* buffer);

// One command or task-management request in flight.
typedef struct sno {
    NODE link;            // in exactly one list at a time
    struct itl* itl;
    UINT32 flags;         // SNO_FLAG_*
    UINT32 tag;           // the host's task tag
    UINT32 taskAttr;      // SNO_TASK_*
    UINT32 reqType;       // SCSIREQ
    UINT8 control;        // the CDB control byte (bit 2 = NACA)
    XACT xact;
    INT32 xferLen;        // bytes the command moves, as the device handler computed them
    INT32 done;           // bytes actually moved
    INT32 hostLen;        // data length the host transport announced; 0 = none
    INT32 hostMoved;      // bytes the Fibre Channel host side has moved
    UINT8* cdb;           // in I/O memory
    UINT8 cdbLen;
    UINT8 direction;      // 1 read, 2 write (fast paths)
    UINT8 fastKind;
    void* buffer;
    UINT32 idev_data[4];  // owned by the host side
    SnoContinuation continuation;
    UINT32 fcWords[2];    // owned by the Fibre Channel host side
    UINT32 expiry;        // tick after which the command is stale; 0 = never
    void* lbuf;           // the host side's own 4 KB buffer, kept with its command block; NULL = none
} SNO;

// The initiator-target-LUN nexus.
typedef struct itl {
    NODE link;            // on the command list
    UINT32 flags;         // ITL_FLAG_*
    UINT8 sense[ITL_SENSE_SIZE];  // fixed-format sense of the last CHECK CONDITION
    UINT32 senseLen;      // valid bytes (18 when the core loads it; 0 = empty)
    UINT32 senseCap;      // 254
    LIST queue;           // SNOs waiting for a routing task, in service order
    LIST holdList;        // SNOs held back for REQUEST SENSE (parallel SCSI host side)
    LIST activeList;      // SNOs a routing task carries out
    struct tdev* tdev;
    struct idev* idev;
    INT32 CmdPend;        // commands submitted and not yet finished
    UINT32 hostWords[3];  // owned by the host side
    UINT8 controlMode;    // ITL_CM_*
    void* tapeCtx;        // per-host tape context
    INT32 uaIndex;        // last unit attention taken; -1 = none yet
    UINT32 hostState;     // owned by the host side
} ITL;

// Operations of a TDEV, filled by its provider. A slot may be NULL or hold a
// default operation (nullfunc, badfunc, ...).
typedef struct {
    // Device part of a step (XACT_SEND_CDB_TO_TARGET with data to or from the
    // xact buffer, time-out in seconds). Task level, blocks until done.
    // Returns the device's SCSI status with the residual in the xact and, on
    // CHECK CONDITION, the sense loaded into the ITL (ITL_FLAG_SENSE_VALID);
    // -1 with errno when the device cannot be reached.
    int (*entry)(XACT* xact);
    // The device's address and 64-bit unique id; 0 or -1. Any level, no block.
    int (*getInfo)(struct tdev* tdev, int* chan, int* id, int* lun, UINT32* uidHi, UINT32* uidLo);
    // Aborts a step running in the device side; a status for the log. May be
    // called with the fast interrupt lock held: must not block.
    int (*abort)(XACT* xact);
    // Sees every sense the core loads for this device. Task level.
    int (*postSense)(SNO* sno, struct tdev* tdev, UINT8* sense, int len);
    // Slow-path interpreter, run by a routing task; sends the status itself
    // and returns it, 255 when it was already sent, -1 when the command
    // cannot be carried out. May block.
    int (*parse)(SNO* sno);
    // Fast path in the submitter's context (often interrupt level); must not
    // block. -1: not taken (the core queues the command); any other value
    // goes back to the submitter.
    int (*fastParse)(SNO* sno);
    // Reservation check before anything else: 0 go on, else a SCSI status the
    // submitter must send. Submitter's context, must not block.
    int (*precheck)(SNO* sno);
    // The quirk row's device set-up function. Task level.
    FUNCPTR setup;
    // Device identification with up to 7 further words. Task level.
    int (*identify)(struct tdev* tdev, int a1, int a2, int a3, int a4, int a5, int a6, int a7);
    int (*clearACA)(SNO* sno);                        // CLEAR ACA; task level
    int (*devReset)(struct tdev* tdev, struct itl* itl);  // LUN reset; task level
    int (*enableAEN)(SNO* sno);                       // asynchronous event notification on
    int (*disableAEN)(struct itl* itl);               // and off
    int (*devShow)(struct tdev* tdev);                // one line of text for `targets`
    int (*getSn)(struct tdev* tdev, char* buf, int max);  // serial number (optional)
} TdevOps;

// The device-side record of one router LUN, at the start of the provider's record.
typedef struct tdev {
    struct itl* ResvITL;          // holder of the reservation; NULL = not reserved
    struct itl* reservingITL;     // the nexus that issued it
    UINT8 persistentRsv[32];      // the disk handler's PERSISTENT RESERVE state
    struct itl* resetITL;         // nexus of the last target reset
    struct itl* internalITL;      // the router's own nexus to this device
    void* Handle;                 // the provider's own device record
    TdevOps ops;
    UINT32 DeviceType;            // peripheral device type; 63 = none
    UINT32 CtrlType;              // TDEV_CTRL_*
    UINT8 inquiry[TDEV_INQUIRY_SIZE];  // vendor at 8, product at 16, revision at 32
    LIST vpdList;                 // cached vendor VPD data
    LIST page83List;              // page 83h descriptors
    UINT8 serial[TDEV_SERIAL_SIZE];    // page 80h image: length at byte 3, text from 4
    UINT32 t_info;                // quirk flags; TDEV_INFO_NACA
    UINT32 blocks;
    UINT32 blockSize;
    UINT16 ansiVersion;
    UINT8 localRsv;               // non-zero: reservations kept by the router
    UINT8 vpdCached;              // non-zero: vpdList holds every VPD page of the device
    void* CLE;                    // command log block
    void* UaQueue;                // unit-attention queue
} TDEV;

// Operations of an IDEV, filled by its host side.
typedef struct {
    // Host part of a step as the XACT flags say, waiting for it to finish:
    // 0 done, 2 the host side failed it and loaded CHECK CONDITION sense,
    // other = failure. Task level, blocks.
    int (*entry)(XACT* xact);
    // The same from a fast path, asynchronous; submitter's context.
    FUNCPTR fastEntry;
    // Fast path: read data and status in one step; asynchronous.
    FUNCPTR fastEntryDataOutStatus;
    // The command is finished: release or re-post its resources; non-zero =
    // failure (logged). Called with the fast interrupt lock held by task
    // management: must not block.
    int (*done)(SNO* sno);
    int (*getInfo)(struct idev* idev, int* type, int* chan, int* id, UINT32* nameHi, UINT32* nameLo,
                   int* hostType);
    // Aborts a step running in the host side; must not block.
    int (*abort)(XACT* xact);
    int (*scsiOpt)(struct idev* idev, void* buf);     // host-type INQUIRY options
    int (*aenEnable)(SNO* sno);
    int (*aenDisable)(struct itl* itl, int x);
    int (*aenSend)(struct itl* itl, void* buf, int len);  // asynchronous event to the host
    int (*getLuns)(SNO* sno, void* buf, int len, int x);  // LUNs this host may see
    int (*targetReset)(SNO* sno);
    int (*clearRsv)(SNO* sno);                        // release reservations after task management
} IdevOps;

// The host-side record.
typedef struct idev {
    void* handle;  // the host side's own record, or 0
    IdevOps ops;
} IDEV;

PF_BEGIN_DECLS

// ---- the SNO pool and tuning words
extern LIST vcmFreePool;
extern int vcmMaxSno;
extern int vcmMinTasks;
extern int vcmMinMgmtTasks;
extern int vcmTaskPriority;
extern int vcmTaskOptions;
extern int vcmTaskStackSize;
extern int vcmCmdTimeToLive;    // ticks; 0 = commands never go stale
extern int vcmTargetResetTime;  // ticks
extern int vcmDebug;
extern UINT32 vcmFast;          // commands a fast path took
extern UINT32 vcmSlow;          // fast path declined
extern UINT32 vcmSignalGives;   // wake-ups of the command tasks

// Carves the pool: one zeroed block of I/O memory for VCM_POOL_SNOS SNOs,
// vcmMaxSno of them put on vcmFreePool in address order. Task level (the
// allocation may wait). 0; -1 with ENOMEM when the block cannot be had, or
// with EINVAL when vcmMaxSno does not fit (reported, nothing is kept).
int vcmPoolCreate(void);

// Prepares a nexus for tdev behind idev and decides once whether it may use
// the fast path. 0, or -1 (EINVAL) for a NULL itl. Any level, no lock.
int vcmInitITL(ITL* itl, TDEV* tdev, IDEV* idev);
// The first SNO of the pool, flags cleared and expiry set; NULL with ENOMEM
// when the pool is empty. Any level, under the fast interrupt lock.
SNO* vcmAllocSno(void);
// A new command on sno: its time to live starts and no hand-off of it has
// been retried. Any level.
void vcmSnoBegin(SNO* sno);
// Back to the pool. Any level, under the fast interrupt lock.
void vcmFreeSno(SNO* sno);
// Non-zero for an SNO of the pool (not one embedded in a host side's block).
int vcmSnoInPool(const SNO* sno);
// Releases what the core attached to a TDEV before its provider frees it.
// -1 (EINVAL) for NULL, else 0. Task level.
int vcmTdevPreFree(TDEV* tdev);

// Dispatchers: -1 with ENODEV for a NULL object, ENOTSUP for an empty slot,
// else the operation's result. No lock.
int vcmGetTargetInfo(TDEV* tdev, int* chan, int* id, int* lun, UINT32* uidHi, UINT32* uidLo);
int vcmGetInitiatorInfo(IDEV* idev, int* type, int* chan, int* id, UINT32* nameHi, UINT32* nameLo,
                        int* hostType);
int vcmIdevScsiOptions(IDEV* idev, void* buf);
int vcmIdentify(TDEV* tdev, int a1, int a2, int a3, int a4, int a5, int a6, int a7);
int vcmIdevGetLuns(SNO* sno, void* buf, int len, int x);
// The IDEV aenSend operation; -1 with EINVAL when the slot is empty.
int vcmAenSend(ITL* itl, void* buf, int len);
// TDEV disableAEN(itl) and IDEV aenDisable(itl, x) where present; 0.
int vcmDisableAEN(ITL* itl, int x);
// TDEV postSense where present.
void vcmPostSense(SNO* sno, TDEV* tdev, UINT8* sense, int len);

// Shell hooks of the scan path: 0 without CDB, 1 for any command but
// INQUIRY, and for INQUIRY the value last set.
int gioScanCmd(SNO* sno);
int SetGioInquiry(int value);

// ---- default operations
int nullfunc(void);  // does nothing, 0
int badfunc(void);   // ENOTSUP, -1
// Response step to the host (no data, status 0, 40 s): CLEAR ACA also clears
// ITL_FLAG_ACA. The IDEV entry's result; -1 with ENODEV without a nexus or
// host side, ENOTSUP without an IDEV entry. Task level (the entry blocks).
int vcmClearACA(SNO* sno);
int vcmDeviceReset(SNO* sno);
int vcmEnableAEN(SNO* sno);

// ---- displays (standard output; 0). A CDB outside I/O memory is logged.
int vcmItlShow(ITL* itl);
int vcmTdevShow(TDEV* tdev);
int vcmIdevShow(IDEV* idev);
int vcmSnoShow(SNO* sno);
int vcmXactShow(XACT* xact);
int vcmCdbShow(SNO* sno);

// ---- command submission, routing tasks and task management
extern LIST vcmCmdList;     // ITLs with queued SNOs, not served (ITL_FLAG_QUEUED)
extern SEM_ID vcmCmdSem;    // given when vcmCmdList turns non-empty
extern LIST vcmMgmtList;    // task-management SNOs
extern SEM_ID vcmMgmtSem;   // given when vcmMgmtList turns non-empty
#define VCM_MAX_TASKS 20
#define VCM_MAX_MGMT_TASKS 4
#define VCM_ROTATE_AFTER 21  // SNOs a command task serves before it gives a nexus up
extern int vcmTaskIds[VCM_MAX_TASKS];
extern int vcmMgmtTaskIds[VCM_MAX_MGMT_TASKS];
extern int vcmTaskNum;
extern int vcmTaskMgmtNum;
extern SNO* vcmTaskInfo[VCM_MAX_TASKS];  // the SNO each task works on; NULL = idle
extern SNO* vcmMgmtInfo[VCM_MAX_MGMT_TASKS];

// Start of the core: the pool, the lists and their semaphores, the 20
// command tasks "vcm%d" and the 4 management tasks "vmg%d". Task level,
// once. 0, or -1 when the pool or a semaphore cannot be had.
int vcmInit(void);
// Submission from task or interrupt level; never blocks. 0 queued (the core
// finishes the command and calls the IDEV done operation); a precheck status
// or 0x30 ACA ACTIVE (the submitter sends it and finishes the command); a
// fast path's result other than -1 (the fast path owns the command); -1 for
// a request type outside 0..8.
int vcmCmd(SNO* sno);
// Schedules a nexus with queued SNOs for a command task. Any level.
void vcmCmdSignal(ITL* itl);
// Appends an SNO to the management list. Any level.
void vcmMgmtSignal(SNO* sno);
// Moves every queued SNO to the hold list, or back; the number moved. Any level.
int vcmSnoToHoldList(ITL* itl);
int vcmHoldToSnoList(ITL* itl);
// Bodies of the command and management tasks.
void vcmTask(int n);
void vcmMgmtTask(int n);

// Task management. The aborts run under the fast interrupt lock and call the
// IDEV done, the TDEV and IDEV abort operations and the pool, channel and
// copy aborts with it held; they never block.
int vcmAbortTask(ITL* itl, UINT32 tag);  // 0
int vcmAbortTaskSet(ITL* itl);           // the last abort operation's result, 0 when none ran
int vcmClearQueue(ITL* itl);             // queued SNOs only; 0
// LUN reset: abort task set, reservation and unit attentions cleared, 29h/03h
// posted for every nexus of the device; the TDEV devReset result (-1 when
// it has none). Task level.
int vcmTdevReset(TDEV* tdev, ITL* itl);
// The IDEV targetReset result (-1 when it has none); records the reset ITL.
int vcmTargetReset(SNO* sno);
// Suspends or resumes every started command and management task; 0.
int vcmStop(void);
int vcmResume(void);
// Reboot hook: the counts and the memory report on the polled console.
int vcmPanicReport(int startType);

// ---- transaction engine, status and sense
// Runs the steps xflags asks for, blocking in each entry. The device's
// status (or status when no device step ran); -1 with EIO (an entry failed)
// or ECANCELED (aborted, nexus cancelled), -1 for a CDB outside I/O memory;
// 255 with EIO when only the final status step failed. Task level.
int vcmCmdEntry(SNO* sno, UINT8* cdb, int cdbLen, UINT32 xflags, void* buf, int len, int status, int timeout);
// The same for one piece of data at offset in the host's data stream.
int vcmCmdEntryOffset(SNO* sno, UINT8* cdb, int cdbLen, UINT32 xflags, void* buf, int len, UINT32 offset,
                      int status, int timeout);
// Host data into buf, the CDB with it to the device, the device's status to
// the host. Task level.
int vcmCmdWrite(SNO* sno, UINT8* cdb, int cdbLen, void* buf, int len, int timeout);
// A status step (200 s); 255 sends nothing and returns 255. The IDEV entry's
// result. Task level.
int vcmSendStatus(SNO* sno, int status);
// Fixed-format sense in the SNO's ITL; key 0 only writes the bytes. Returns
// the last called operation's result (postSense, or the UA posting for key 6).
int vcmLoadSense(SNO* sno, int key, UINT32 info, UINT32 cmdSpecific, int asc, int ascq, int fru, UINT32 sks);
// ILLEGAL REQUEST with the CDB in INFORMATION, then CHECK CONDITION. field 0:
// no sense-key specific; bit < 0: no bit pointer. The IDEV entry's result.
int vcmIllReq(SNO* sno, int asc, int ascq, int inCdb, int field, int bit);
int vcmHwError(SNO* sno, int asc, int ascq, int fru);     // HARDWARE ERROR, CHECK CONDITION
int vcmCmdAborted(SNO* sno, int asc, int ascq, int fru);  // ABORTED COMMAND, CHECK CONDITION

// ---- CDB checks, unit attentions and ACA
// 0 acceptable, 2 ILLEGAL REQUEST loaded (the caller sends CHECK CONDITION).
// Saves the control byte in the SNO. Task level.
// Where the control byte of a CDB with this opcode lies; -1 for groups 3 and 7.
int vcmControlPosition(UINT8 opcode);
int vcmCdbCheck(SNO* sno);
int vcmCdbCheckVU(SNO* sno, int cdbLen);
// 0 go on; 0x08 BUSY or 0x30 ACA ACTIVE; 2 a unit attention loaded as sense
// (REQUEST SENSE gets 0 with the sense loaded). Task level.
int vcmCheckUa(ITL* itl, SNO* sno, int opcode);
// A UNIT ATTENTION sense (key 6) to the device's queue for the other
// nexuses; other keys are ignored (0). Any level.
int vcmPostUa(ITL* itl, UINT8* sense, int len);
// Empties the device's queue and clears sense valid, UA pending and sense
// repeat on the device's nexuses. Any level.
int vcmClearUaAca(ITL* itl);

// ---- reservations
// The default precheck: 0, or 0x18 RESERVATION CONFLICT (logged in the
// device's command log, nothing sent). Any level, no block.
int vcmPrecheck(SNO* sno);
// RESERVE and RELEASE (6) and (10): the status sent; 255 nothing sent
// (aborted or cancelled while waiting); -1 forwarding failed, nothing sent.
// Task level (a RESERVE may wait up to 100 ticks).
int vcmReserve(SNO* sno);
int vcmRelease(SNO* sno);
int vcmReserve10(SNO* sno);
int vcmRelease10(SNO* sno);
// ILLEGAL REQUEST 24h/00h on CDB byte 1, CHECK CONDITION sent; 2.
int rsvIll(SNO* sno);
// The 3RDPTY part: 0 with the holder found, else the status that ended the command.
int thirdPartyCdbCheck(SNO* sno);
int thirdPartyReserve(SNO* sno, ITL** holder);
int thirdPartyRelease(SNO* sno, ITL** holder);

// ---- displays of the core (standard output)
int vcmShow(void);
int vcmTaskShow(void);
int targets(void);          // the number of devices
int reserveShow(int all);   // the number of reserved LUNs

PF_END_DECLS
