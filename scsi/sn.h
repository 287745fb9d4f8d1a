// The SIOP initiator controller of a 53C896 / 53C1010 channel: the
// controller record, the per-LUN queue records, the I/O table layout the
// SCRIPTS program shares with the driver, and the driver's entry points.
#pragma once

#include "core/csSrvc.h"
#include "core/fastLst.h"
#include "scsi/scsit.h"

struct SiopCtrl;
typedef STATUS (*SiopCtrlFn)(SiopCtrl* ctrl);

struct CcbList {
    CcbNode* first;
    CcbNode* last;
};

struct LunEntry {
    UINT8 lunFlags;   // 80 present, 40 wide capable, 20 sync capable, 10 tagged, 04 wide done, 02 sync done, 01 WDTR needed
    UINT8 lunFlags2;  // 80 SDTR needed, 40 NormACA, 20 alternate table
    UINT8 state;
    UINT8 delay;
    UINT8 target, lun;
    UINT8 pad0[2];
    LunEntry* targetEntry;
    UINT8 inquiry[36];
    UINT8 period, offset, scntl3, sxfer;
    UINT8 pad1[4];
    CcbList pending;
    UINT32 pad2;
    CcbList issued;
    UINT32 pad3;
    UINT32 completed;
};

struct SiopCtrl {
    UINT8 pciLocation[4];
    UINT32 producer, channel, hostId;
    INT32 altId;
    UINT32 requestSize;
    UINT8 maxTarget, maxLun, one, maxOffset, speed, width, flags, busType;
    UINT8 termState, pad0[3];
    UINT32 chipType;
    UINT32 ledMask;
    SiopCtrlFn initFn;
    int (*showFn)(SiopCtrl*);
    UINT32 regs;
    UINT32 scriptsRam;
    UINT32 hvd;
    LunEntry lunTable[16][32];
    LunEntry altLunTable[16][32];
    UINT8 pendingQFrozen, freezeReason, defaultScntl3, pad1;
    CcbList startQueue;
    UINT32 word0;
    UINT32 faultCount;
    UINT32 minorFaults;
    UINT32 eventProducer;
    CsEventMessage* textEvent;
    CsEventMessage* busEvent;
    UINT8* reselTable;
    SiopCtrlFn initRegsFn, initScriptsFn;
    void (*startTargetQueueFn)(SiopCtrl*, LunEntry*, CCB*);
    void (*startTargetQueueAtHeadFn)(SiopCtrl*, LunEntry*, CCB*);
    UINT32 word1;
    UINT32 currentIoTable;  // little-endian (snLeWord)
    UINT8 idBuf, sWideBuf, bucket[2];  // bucket: the bytes of a data overrun
    UINT8 tagBuf[3], pad3;
    UINT8 clearAcaMsg, pad4[3];
    UINT8 cmdRead, cmdWrite, pad5[2];
    UINT8 cmdRing[256];
    UINT8 respRead, respWrite, pad6[2];
    UINT8 respRing[256];
    UINT32 ioTableByTag[256];  // little-endian (snLeWord)
    CCB* requestByTag[256];
    // Memory moves: the program has one slot for them, so they go one at
    // a time, the next waiting here, apart from any device's queue.
    CCB* memMoveCur;
    CcbList memMoveQueue;
};

// I/O table offsets.
enum {
    IOT_TAG = 0, IOT_REQ = 4, IOT_SELECT = 8, IOT_XFLAGS = 16, IOT_PHASE = 17, IOT_MSGIN_STATE = 18,
    IOT_MSGOUT_STATE = 19, IOT_MSGOUT = 24, IOT_MSGIN0 = 32, IOT_MSGIN1 = 40, IOT_MSGEXT = 48, IOT_SAVED_DP = 56,
    IOT_CMD = 64, IOT_STATUS = 72, IOT_MM_REQ = 80, IOT_MM_RESULT = 81, IOT_DATA = 88, IOT_LINK_CMD = 96,
    IOT_LINK_DATA = 104,
};

// Program entry points and RAM offsets.
enum {
    SN_ENTRY_IDLE = 1424, SN_ENTRY_RESUME = 2400, SN_ENTRY_PHASES = 2456, SN_ENTRY_ODD = 3648,
    SN_ENTRY_ABORT = 3704, SN_RAM_MEMMOVE = 3984, SN_RAM_RESEL_PTR = 8048, SN_RAM_RESP_PTR = 8052,
    SN_RAM_IOTBL_PTR = 8056, SN_RAM_CMD_PTR = 8060, SN_RAM_RESEL = 8064,
};

// Controller states and reasons.
enum { SN_RUNNING = 0, SN_FAILING = 1, SN_RECOVERY = 2, SN_DELAYED = 3, SN_RESCANNING = 4 };
enum { SN_R_BUS_FAULT = 1, SN_R_RESCAN = 3, SN_R_EXT_RESET = 4, SN_R_POWER_UP = 5, SN_R_ADMIN = 6 };

// The chip's registers, by offset.
namespace snreg {
enum {
    SCNTL0 = 0x00, SCNTL1 = 0x01, SCNTL2 = 0x02, SCNTL3 = 0x03, SCID = 0x04, SXFER = 0x05, GPREG = 0x07,
    SOCL = 0x09, SSID = 0x0A, DSTAT = 0x0C, SSTAT0 = 0x0D, SSTAT1 = 0x0E, SSTAT2 = 0x0F, DSA = 0x10, ISTAT = 0x14,
    CTEST2 = 0x1A, CTEST3 = 0x1B, DFIFO = 0x20, CTEST4 = 0x21, CTEST5 = 0x22, DBC = 0x24, DCMD = 0x27, DNAD = 0x28,
    DSP = 0x2C, DSPS = 0x30, SCRATCHA = 0x34, DMODE = 0x38, DIEN = 0x39, DCNTL = 0x3B, SIEN0 = 0x40, SIEN1 = 0x41,
    SIST0 = 0x42, SIST1 = 0x43, GPCNTL = 0x47, STIME0 = 0x48, STIME1 = 0x49, RESPID0 = 0x4A, RESPID1 = 0x4B,
    STEST0 = 0x4C, STEST1 = 0x4D, STEST2 = 0x4E, STEST3 = 0x4F, SCRATCHB = 0x5C, SCRATCHE = 0x68,
    SCRATCHG = 0x70, DFBC = 0xF0,
};
}  // namespace snreg

// The driver's two small helpers: interrupts locked for a scope, and the
// request a list node is inside.
struct SnIntGuard {
    UINT32 key = fastIntLock();
    ~SnIntGuard() { fastIntUnlock(key); }
};
inline CCB* snOwnerOf(CcbNode* n) {
    return n ? reinterpret_cast<CCB*>(reinterpret_cast<UINT8*>(n) - __builtin_offsetof(CCB, node)) : nullptr;
}

PF_BEGIN_DECLS

extern SiopCtrl* snSiopList[17];
extern int snDelayAfterFault, snDelayAfterReset, snDbgIsr, showAll;

// ---- controller (sn896)
SiopCtrl* scsi896CtrlCreate(UINT32 regs, UINT32* pciAddr, int chan, int hostId, int speed, int maxOffset, int wide,
                            int flags);
STATUS scsi896CtrlInit(SiopCtrl* ctrl);
STATUS init896Regs(SiopCtrl* ctrl);
STATUS init896Scripts(SiopCtrl* ctrl);
void s896ClockMultiply(UINT32 regs);
SiopCtrl* scsiNCtrlGet(int chan);
SiopCtrl* snSiopFromChan(int chan);
int snSetAlternateID(int chan, int altId);
int s896Stop(int chan);
int s896Start(int chan);
int s896gpio(int chan);
int s896gpcntlSet(int chan, int val);
int s896gpregSet(int chan, int val);
int sn896SetTermDisable(int chan, int disable);
int scsiNGenio(UINT32 regs);
int scsiShowChip(int chan);
UINT8 snRd8(SiopCtrl* c, int off);
void snWr8(SiopCtrl* c, int off, UINT8 v);
UINT32 snRd32(SiopCtrl* c, int off);
void snWr32(SiopCtrl* c, int off, UINT32 v);
UINT32 snBusAddr(const void* p);
UINT8* snHostAddr(UINT32 bus);
void snPut32(UINT8* p, UINT32 v);
UINT32 snGet32(const UINT8* p);
void snUsDelay(int us);

// ---- requests (sncrit)
int scsiNExecRequest(CCB* req);
int processCmdRequest(CCB* req);
int processCmdFast(CCB* req);
int processAbortRequest(CCB* abort);
int processReleaseQRequest(CCB* req);
int processDeviceReset(CCB* req);
int processMemCopy(CCB* req);
// Starts the next waiting memory move once the slot is free.
void snMemMoveNext(SiopCtrl* ctrl);
void sn896StartTargetQueue(SiopCtrl* ctrl, LunEntry* lun, CCB* req);
void sn896StartTargetQueueAtHead(SiopCtrl* ctrl, LunEntry* lun, CCB* req);
void sn896StartTargetQueueFast(SiopCtrl* ctrl, LunEntry* lun);
void sn896StartSiopQueue(SiopCtrl* ctrl, CCB* req);
void sn896StartSiopAtEntry(SiopCtrl* ctrl, UINT32 offset);
int sn896Send(SiopCtrl* ctrl, CCB* req);
// A delayed-data request waits on the bus: a data-out one at its data phase
// before a byte has moved, a data-in one behind its first part. This lets it
// go on with the request's buffer and length, or with the abort message.
int snDelayedDataContinue(CCB* req);
int snAddNegotiate(SiopCtrl* ctrl, LunEntry* te, UINT8* ioTable, CCB* req);
int snSetupWDTR(SiopCtrl* ctrl, UINT8* buf, int unused, LunEntry* te, int width);
int snSetupSDTR(SiopCtrl* ctrl, UINT8* buf, int unused, LunEntry* te, int period, int offset);
void sn896ParseInboundMessage(SiopCtrl* ctrl, CCB* req, UINT8* msg);
void sn896TgtTransferParms(SiopCtrl* ctrl, LunEntry* te, int chan);
int scsiTgtData(int chan, int id, int lun, int* speed, int* wide);
int scsiNTgtStats(CCB* req, int* period, int* width);
CcbNode* snFindListContents(CcbList* list, CCB* req);
void snListAdd(CcbList* l, CcbNode* n);
void snListAddFirst(CcbList* l, CcbNode* n);
void snListRemove(CcbList* l, CcbNode* n);
int snListCount(const CcbList* l);
int snPeriodOfSpeed(int speed);
void snNegReset(SiopCtrl* ctrl, LunEntry* te);
void snReselEntrySet(SiopCtrl* ctrl, LunEntry* lun);
UINT8 snIdentify(SiopCtrl* ctrl, CCB* req);

// ---- interrupts (sn896 handler)
void sn896HandleInterrupt(SiopCtrl* ctrl);
void sn896ProcessInterrupt(SiopCtrl* ctrl);
void sn896ProcessDmaInterrupt(SiopCtrl* ctrl, UINT8 dstat);
void sn896ProcessScsiInterrupt(SiopCtrl* ctrl, UINT8 sist0, UINT8 sist1);
void processScsiStatus(SiopCtrl* ctrl, CCB* req);
int handleRecvPhaseMismatch(SiopCtrl* ctrl, UINT32* residual);
int handleSendPhaseMismatch(SiopCtrl* ctrl, UINT32* residual);
void handleAbortDone(SiopCtrl* ctrl, CCB* abort);
void scsiPostMsg(SiopCtrl* ctrl, const char* text);
void snPostBusEvent(SiopCtrl* ctrl, int cls, int code, int a, int b, int c);
int snLogMinorFault(SiopCtrl* ctrl, int cls, int code, int id, int lun);
CCB* snCurrentReq(SiopCtrl* ctrl);
void snComplete(CCB* req, UINT16 completion);
// A target or LUN reset reached its target: the requests of its LUN issued
// before it complete (status FFh, completion 1).
void snResetTaken(SiopCtrl* ctrl, CCB* reset);

// ---- time-outs, recovery and shows (sn)
void resetScsiBus(SiopCtrl* ctrl);
void snRestartSiop(SiopCtrl* ctrl, int reason);
void updateDeviceQueues(SiopCtrl* ctrl, int state, int reason);
int snTimeoutTask(SiopCtrl* ctrl);
void snTimeoutPass(SiopCtrl* ctrl);
void snCheckTgtTimeout(SiopCtrl* ctrl, LunEntry* lun);
int snRescan(int chan);
int snRescanDone(int chan);
int snReset(int chan);
int snRestartChannel(int chan, int force, int clearFaults);
int scsiNShow(SiopCtrl* ctrl);
int snShow(int chan, int level);
int showCmd(CCB* req);
int scsiDump(int chan);
int dumpSiop(int chan);
int scsiShowCmd(int n, CCB* req);
int scsiNShowStats(SiopCtrl* ctrl, int clear);
int scsiNCheckInqString(LunEntry* e);

PF_END_DECLS

// Words of the controller record the program loads and stores (the current
// I/O table, the table addresses by tag) are kept little-endian, as the chip
// reads and writes them.
inline UINT32 snLeWord(const UINT32& w) { return snGet32(reinterpret_cast<const UINT8*>(&w)); }
inline void snLeWordSet(UINT32& w, UINT32 v) { snPut32(reinterpret_cast<UINT8*>(&w), v); }
