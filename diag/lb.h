// The SCSI channel-to-channel loop-back test: two of the router's SCSI
// channels cabled to each other, one controller as initiator and one as
// target, each running the module's own SCRIPTS program, with 51200-byte
// READ(6) transfers through a chain of buffers compared with the source.
#pragma once

#include "pf/sem.h"
#include "pf/types.h"

#define LB_XFER 51200u   // one transfer: 100 blocks
#define LB_SOURCE 51712u // the source data
#define LB_CHANNELS 16
#define LB_ROWS 5

// The initiator's request block; its table is read by the chip (little-endian).
struct LbRequest {
    struct LbCtx* owner;
    int targetId;
    int cdbLength;
    UINT32 flags;
    UINT8 cdb[12];
    UINT8* data;
    UINT32 dataLength;
    void (*callback)(LbRequest*);
    UINT32 done;
    UINT16 status;
    UINT8 scsiStatus;
    UINT8 msgOut, msgIn;
    UINT8 table[0x30];  // select, message out, message in, command, status, data
};

// One controller's test context (I/O memory).
struct LbCtx {
    int id, index;
    UINT32 regs;
    int bus, device, function;
    UINT16 vendorId, deviceId;
    UINT32 scriptRam;
    UINT8 tgtTable[0x28];
    UINT8 tgtMsg, tgtStatus, tgtMsgIn, pad0;
    UINT8 tgtCommand[8];
    LbRequest req;
    int isInitiator, isTarget;
    int is895, is1010, termState, maxSpeed, speed;
    UINT8* buf1;
    UINT8* buf2;
    UINT8* recv;
    UINT32 done;
    UINT16 status;
    UINT32 dstat, dbc, dnad, dsp, dsps;
    void (*hook)(LbCtx*);
};

struct LbLoopRow {
    UINT32 active, iterations, errors;
    int chanA, chanB;
    LbCtx* ctxA;
    LbCtx* ctxB;
    SEM_ID sem;
};

PF_BEGIN_DECLS

extern UINT8* lbLocSrc;
extern UINT8* lbMemSrc;
extern UINT8* lbLocSrc2;
extern UINT8* lbMemSrc2;
extern LbCtx* lbCtrlList[LB_CHANNELS];
extern int lbListInit;
extern LbLoopRow loopCtrl[LB_ROWS];
extern UINT32 maxSpeed;
extern int agencyStartFlag, agencyStopFlag;
extern UINT32 maxSyncOffset;

// Test (Part of the channel-to-channel test).
int scsiNewInit(void);
int scsiLoopStatus(void);
int scsiLoopBack(int a, int b);
int scsiChannelTest(int a, int b);
int xscsiLoopBack(int x, int y);
int xscsiChannelTest(int x, int y);
int scsiOne(int a, int b, int flags);
int scsiNewLoop(int a, int b, int seconds);
int doLoopback2(LbCtx* init, LbCtx* tgt);
int doLoopSlave(LbCtx* init, LbCtx* tgt, UINT8* src, UINT8* dst);
int resultDumper(LbCtx* ctx, const char* text);
int scsiLBStart(int flag);
int scsiLBTask(int row);
int scsiLBPause(void);
int scsiLBRelease(void);
int scsiLBRpt(void);
int termTest(int channel, int enable);
int ultra2Term(UINT32 regs, int enable, int verbose);
int scsiTestInit(void);

// Controller programming.
int ctrlInit2(LbCtx* ctx, int initiator);
int hwInit(LbCtx* ctx, int initiator);
int setupTgtData2(LbCtx* ctx, UINT8* buf);
int startTarget(LbCtx* ctx, UINT32 offset);
int startIO(LbRequest* req);
int readBlocks2(LbCtx* ctx, int targetId, UINT8* buf, int blocks);
void initHandler(LbCtx* ctx);
void tgtHandler(LbCtx* ctx);
void uberHandler(LbCtx* ctx);
void scsiClearIntr(LbCtx* ctx);
void scsiDelayClk(void);
int scsiRegsAll(UINT32 regs);
int scsiRegsShow(int n);
LbCtx* scsiToSiop(int n);
UINT32 scsiToRegs(int n);
int scsiIntVec(int n);
void* scsiAlloc(int size);
int scsiFree(void* p);
int longCopy(void* dst, const void* src, int len);
int setQuad(UINT32 a, UINT32 b, UINT32 c, UINT32 d, void* buf, int len);

PF_END_DECLS
