// The SSA adapter layer and its devices: the adapter records, the register
// block, the mailbox, the 100-byte messages and their posting and draining,
// the transaction pool, the asynchronous packets, the adapter's device list
// and the SCSI commands to SSA devices.
#pragma once

#include "core/cnf.h"
#include "pf/blkdev.h"
#include "pf/lstLib.h"
#include "pf/sem.h"
#include "pf/types.h"

#define SSA_MAX_CTRLS 3
#define SSA_VENDOR_ID 0x7E3D
#define SSA_DEVICE_ID 0xC0ED
#define SSA_TRANS_SIZE 160
#define SSA_TRANS_SLOT 256
#define SSA_MSG_SIZE 100
#define SSA_MAX_TARGETS 64
#define SSA_CRQ_ASYNC 256
#define SSA_CRQ_TARGET 258
#define SSA_PROTO_TARGET 0
#define SSA_PROTO_DEVICE 128
#define SSA_ASYNC_PACKETS 8
#define SSA_MODULE 4  // "SSA" in the module-name table

// Registers, from the block's address (32-bit, big-endian).
#define ZRN_CMDS0 0x00
#define ZRN_CMDS1 0x04
#define ZRN_RESP0 0x08
#define ZRN_RESP1 0x0C
#define ZRN_MAIL_CMD 0x10
#define ZRN_MAIL_D1 0x14
#define ZRN_MAIL_D2 0x18
#define ZRN_MAIL_D3 0x1C
#define ZRN_DBELL_IN 0x20   // PCI to Local
#define ZRN_DBELL_OUT 0x24  // Local to PCI
#define ZRN_ICS 0x28
#define ZRN_CNTRL 0x2C
#define ZRN_ICS_INT 0x2000u
#define ZRN_MAIL_GO 0x40000000u
#define ZRN_MAIL_BUSY 0xF0000000u

// Mailbox messages.
#define ZRN_MB_GET_INFO 0x008
#define ZRN_MB_PORT_STATUS 0x009
#define ZRN_MB_OPEN_CRQ 0x040
#define ZRN_MB_WEB_MAP 0x048
#define ZRN_MB_NEXT_DEVICE 0x100
#define ZRN_MB_SET_MEM_BASE 0x103
#define ZRN_MB_READ_REGION 0x202

// Message offsets (big-endian fields).
#define ZRN_M_CRQ 0
#define ZRN_M_SELF 4
#define ZRN_M_NODE 76
#define ZRN_M_OWNER 84
#define ZRN_M_POST 88
#define ZRN_M_DONE 92
#define ZRN_M_CTX 96

// Marks of a target entry.
#define SSA_TGT_OPEN 0x80
#define SSA_TGT_OPEN_FAILED 0x40

struct SsaCtrl;
struct SsaTransaction;

// A target entry: one SSA device the adapter knows.
typedef struct SsaTarget {
    UINT32 uidHi, uidLo;
    UINT32 queue;
    UINT8 marks;
    struct SsaCtrl* ctrl;
    NODE node;
    struct SsaTarget* self;
} SsaTarget;

// One SSA LUN brought up.
typedef struct SsaPhysDev {
    SsaTarget* target;
    UINT8 lun;
    UINT8 periph;
    char vendor[9];
    char product[17];
    char revision[5];
    UINT32 blocks;
    UINT32 blockSize;
    NODE node;
    struct SsaPhysDev* self;
} SsaPhysDev;

// The platform's block device over a physical device.
typedef struct {
    BLK_DEV blkDev;
    SsaPhysDev* pd;
} SsaBlkDev;

// One adapter.
typedef struct SsaCtrl {
    UINT32 transSize;
    UINT32 adapterNumber;  // index + 1: the SSA channel number
    UINT32 uidHi, uidLo;
    UINT8 fwMajor, fwMinor, hwMajor, hwMinor;
    UINT32 state;          // 1 usable, 0 not
    UINT32 regs;           // register block address
    UINT16 lastReq, lastResp;
    LIST reqQueue;         // messages waiting for a request slot
    LIST freeTargets;
    LIST targets;
    LIST physDevs;
    LIST blkDevs;
    UINT32 index;
    UINT32 pciAddr;        // bus << 16 | device << 11 | function << 8
    UINT8 bus, device, function, pad;
    UINT32 bus32;
    UINT32 producer;       // (index + 1) << 16 | SSA_MODULE << 4
    // Not in the adapter's own layout: the mailbox's owner (one task at a
    // time) and the target entries' block.
    SEM_ID mailMutex;
    SsaTarget* targetBlock;
} SsaCtrl;

// Host part of a transaction in device-command use (words 2-11).
typedef struct {
    UINT8* cdb;
    UINT32 cdbLen;
    void* data;
    UINT32 dataLen;
    UINT32 timeout;        // seconds, 0 none
    UINT8 dir;             // 0 none, 1 from the device, 2 to the device
    UINT8 attr;
    UINT8 ssaStatus;
    UINT8 scsiStatus;
    UINT32 residual;
    UINT8* senseBuf;
    UINT32 senseLen;
    UINT32 senseGot;
} SsaDevUse;

// In continuation use.
typedef struct {
    UINT32 bounded;        // non-zero: the wait is bounded
    void* data;
    UINT32 dataLen;
    UINT32 offset;
    UINT16 tag;
    UINT8 flags;           // 0x80 status included
    UINT8 dir;             // 0 none, 1 from the host, 2 to the host
    UINT32 retAddr;
    UINT8 scsiStatus, spare, statusCode, node;
    UINT32 word9;
    UINT32 unused[2];
} SsaContUse;

typedef void (*SsaAcceptFn)(struct SsaTransaction* trans, void* arg);

// In accept use.
typedef struct {
    UINT32 unused;
    UINT8* sms;            // the received SMS (set on completion)
    UINT8 info[4];         // byte 1: message byte 20; byte 2: message byte 22
    SsaAcceptFn routine;
    void* arg;
    UINT32 state;          // 1 waiting, 2 received
    UINT32 unused2[4];
} SsaAccUse;

typedef struct SsaTransaction {
    UINT32 kind;
    union {
        SsaDevUse dev;
        SsaContUse cont;
        SsaAccUse acc;
    } u;
    SEM_ID sem;
    NODE node;
    struct SsaTransaction* self;
    UINT8 msg[SSA_MSG_SIZE];
} SsaTransaction;
static_assert(sizeof(SsaTransaction) == SSA_TRANS_SIZE, "a transaction is 160 bytes");

// Kinds of use (word 1).
#define SSA_USE_DEVICE 1
#define SSA_USE_CONTINUE 2
#define SSA_USE_REPORT 3
#define SSA_USE_ACCEPT 4

typedef void (*ZrnDoneFn)(UINT8* msg);

PF_BEGIN_DECLS

extern SsaCtrl ssagCtrls[SSA_MAX_CTRLS];
extern int ssagCtrlCount, ssagPrimCtrlCount, ssagSecCtrlCount;
extern int ssagInitialized;
extern LIST ssaTransList;
extern int ssaNumTransactions;
extern int ssaWhichMemory;
extern int ssaUseNonPrefetchSpace;
extern int ssaBusLatency;
extern int ssaTransFree;  // transactions on the free list

// ---- adapters (5.180); task level unless said
int ssaInit(void);
SsaCtrl* ssaCtrlGet(int index);
int ssaCtrlHalt(int index);
int ssaCtrlIsValid(SsaCtrl* ctrl);                 // any level
int zrnFindNextVantrel(int arg);
int zrnCtrlInit(SsaCtrl* ctrl);
int zrnGetInfo(SsaCtrl* ctrl);
int zrnSetMemoryBase(SsaCtrl* ctrl, UINT32 base);
int zrnOpenCrq(SsaCtrl* ctrl, UINT32 queue, UINT32 protocol);
int zrnPortStatus(SsaCtrl* ctrl, UINT32* status);
int ssaSetMemoryBase(int index, UINT32 base);
// One message at a time per adapter; blocks up to 20 s. msg: in words 1-3
// (msg[0] = code), out status and words 1-3.
int zrnSendMailboxMessage(SsaCtrl* ctrl, UINT32* msg);
int zrnCheckState(SsaCtrl* ctrl, UINT32* code);    // no mailbox use; any level
// Posting: any level, never blocks.
void zrnQueueTransaction(SsaCtrl* ctrl, SsaTransaction* trans);
void zrnStartRequestQueue(SsaCtrl* ctrl);
void zrnISR(SsaCtrl* ctrl);
void zrnProcessResponseList(SsaCtrl* ctrl);
void zrnTransCompleteCallback(UINT8* msg);
void zrnTransCompleteCallbackNoSem(UINT8* msg);
int zrnQueueAsyncPackets(SsaCtrl* ctrl);
void zrnAsyncCallback(UINT8* msg);
int ssaEvent(SsaCtrl* ctrl, int evClass, int code, UINT32 a, UINT32 b, UINT32 c);
int ssaTransPoolInit(void);
SsaTransaction* ssaAllocTransaction(void);
void ssaFreeTransaction(SsaTransaction* trans);
int ssaGetTransSize(void);
// The data address the adapter is given for buf of len bytes.
UINT32 ssaDataAddr(const void* buf, UINT32 len);
// Posts trans and waits for its completion: 0, or -1 with errno
// S_objLib_OBJ_TIMEOUT when ticks passed first (the transaction then stays
// the adapter's until its late answer comes back; ssaFreeTransaction leaves
// it alone). WAIT_FOREVER waits without limit. Task level.
int zrnPostAndWait(SsaCtrl* ctrl, SsaTransaction* trans, int ticks);
// Message fields.
static inline UINT32 zrnGet32(const UINT8* m, int off) {
    return (UINT32)m[off] << 24 | (UINT32)m[off + 1] << 16 | (UINT32)m[off + 2] << 8 | m[off + 3];
}
static inline void zrnPut32(UINT8* m, int off, UINT32 v) {
    m[off] = (UINT8)(v >> 24);
    m[off + 1] = (UINT8)(v >> 16);
    m[off + 2] = (UINT8)(v >> 8);
    m[off + 3] = (UINT8)v;
}
static inline SsaTransaction* zrnTransOf(const UINT8* msg) {
    return (SsaTransaction*)(uintptr_t)zrnGet32(msg, ZRN_M_CTX);
}

// ---- devices (5.181)
int zrnScanForDevices(SsaCtrl* ctrl);
int zrnGetNextDevice(SsaCtrl* ctrl, UINT32* queue, UINT32* uid);
SsaTarget* zrnFindTgt(SsaCtrl* ctrl, UINT32 uidHi, UINT32 uidLo);
NODE* findListContents(LIST* list, void* owner);
int ssaGetNextTgt(SsaCtrl* ctrl, UINT32* cursor);
int zrnProcessTransaction2(SsaTarget* target, int lun, SsaTransaction* trans, int autoSense);
int zrnProcessTransaction(SsaPhysDev* pd, SsaTransaction* trans);
int ssaIoctl(SsaPhysDev* pd, int cmd, SsaTransaction* trans);
int testUnitReady(SsaTarget* target, int lun, int* status);
int inquiry(SsaTarget* target, int lun, UINT8* buf, int len, int* status);
int readCapacity(SsaTarget* target, int lun, UINT32* blocks, UINT32* blockSize, int* status);
int startUnit(SsaTarget* target, int lun, int start, int* status);
int requestSense(SsaTarget* target, int lun, UINT8* buf, int* len);
int clearAca(SsaTarget* target, int lun);
int ssaTestUnitReady(SsaPhysDev* pd);
int ssaDevInquiry(SsaPhysDev* pd, UINT8* buf, int len, int* status);
int ssaDevReqSense(SsaPhysDev* pd, UINT8* buf, int len);
int ssaDevReadCapacity(SsaPhysDev* pd, UINT32* blocks, UINT32* blockSize, int* status);
int ssaStartStopUnit(SsaPhysDev* pd, int start);
SsaPhysDev* ssaPhysDevCreate(SsaCtrl* ctrl, UINT32* uid, int lun);
int ssaPhysDevDelete(SsaCtrl* ctrl, SsaPhysDev* pd);
SsaBlkDev* ssaBlkDevCreate(SsaPhysDev* pd);
STATUS ssaBlkRd(SsaBlkDev* bd, int block, int count, char* buf);
STATUS ssaBlkWrt(SsaBlkDev* bd, int block, int count, char* buf);
STATUS ssaBlkIoctl(SsaBlkDev* bd, int cmd, int arg);

PF_END_DECLS
