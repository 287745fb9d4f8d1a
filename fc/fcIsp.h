// The ISP Fibre Channel controller driver: the controller record, the
// mailbox block, the request block every user of a port hands the driver,
// and the driver's entry points (bring-up, mailboxes, firmware, queues,
// requests, shows, monitor, events, options, port table, GBIC, dumps,
// NVRAM).
//
// Memory the chip reads or writes (rings, control blocks, mailbox blocks,
// request blocks) holds its 16- and 32-bit fields little-endian: every
// access goes through the fcLe* helpers below, never through host order.
#pragma once

#include "pf/sem.h"
#include "pf/types.h"

// ---- byte order of the chip's memory

static inline UINT16 fcLe16(const void* p) {
    const UINT8* b = static_cast<const UINT8*>(p);
    return (UINT16)(b[0] | b[1] << 8);
}
static inline UINT32 fcLe32(const void* p) {
    const UINT8* b = static_cast<const UINT8*>(p);
    return b[0] | (UINT32)b[1] << 8 | (UINT32)b[2] << 16 | (UINT32)b[3] << 24;
}
static inline void fcPutLe16(void* p, UINT32 v) {
    UINT8* b = static_cast<UINT8*>(p);
    b[0] = (UINT8)v;
    b[1] = (UINT8)(v >> 8);
}
static inline void fcPutLe32(void* p, UINT32 v) {
    UINT8* b = static_cast<UINT8*>(p);
    fcPutLe16(b, v);
    fcPutLe16(b + 2, v >> 16);
}

// ---- chip kinds and constants

#define FC_ISP2100 0x2100
#define FC_ISP2200 0x2200
#define FC_ISP2200A 0x2200A
#define FC_ISP2300 0x2300
#define FC_ISP2310 0x2310
#define FC_MAX_CTRLS 2
#define FC_RING_ENTRIES 256
#define FC_ENTRY_SIZE 64
#define FC_NO_LOOP_ID 126
#define FC_MBOX_OK 0x4000
#define FC_MBOX_NOT_SENT 0x40000000u
#define FC_MBOX_NO_ANSWER 0x40000001u
#define FC_PCI_VENDOR 0x1077
// Loop IDs a mailbox command can carry (mailbox 1 bits 8-15).
static inline int fcLoopIdOk(int loopId) { return loopId >= 0 && loopId <= 255; }

// Registers (byte offsets from the window base).
#define FC_REG_CTRL_STAT 0x06
#define FC_REG_INT_CTRL 0x08
#define FC_REG_INT_STAT 0x0A
#define FC_REG_SEMA 0x0C
#define FC_REG_NVRAM 0x0E
#define FC_REG_MBOX0 0x10
#define FC_REG_REQ_IN_2300 0x10
#define FC_REG_REQ_OUT_2300 0x12
#define FC_REG_RSP_IN_2300 0x14
#define FC_REG_RSP_OUT_2300 0x16
#define FC_REG_HOST_STATUS_2300 0x18
#define FC_REG_MBOX0_2300 0x40
#define FC_REG_MBOX8_2300 0x50
#define FC_REG_FPM_DIAG 0x96
#define FC_REG_HCCR 0xC0
#define FC_REG_GPIO_DATA 0xCC
#define FC_REG_GPIO_ENABLE 0xCE
#define FC_REG_MBOX8_2200 0xE0
#define FC_REG_FIFO_CFG 0xE2

// HCCR commands and status bits.
#define FC_HCCR_RESET_RISC 0x1000
#define FC_HCCR_PAUSE_RISC 0x2000
#define FC_HCCR_RELEASE_RISC 0x3000
#define FC_HCCR_NO_PARITY_PAUSE 0x4001
#define FC_HCCR_SET_HOST_INT 0x5000
#define FC_HCCR_CLR_HOST_INT 0x6000
#define FC_HCCR_CLR_RISC_INT 0x7000
#define FC_HCCR_HOST_INT 0x80
#define FC_HCCR_RISC_RESET 0x40
#define FC_HCCR_RISC_PAUSED 0x20

// ---- mailbox blocks (little-endian, layout fixed: the diagnostics module
// builds them too)

typedef struct MailboxCmd {
    UINT8 outMask;     // 0x00: bit k writes mailbox k
    UINT8 inMask;      // 0x01: bit k returns mailbox k
    UINT8 mbOut[16];   // 0x02: outgoing mailboxes 0..7
    UINT8 mbIn[16];    // 0x12: returned mailboxes 0..7
} MailboxCmd;

typedef struct MailboxXCmd {
    UINT8 outMask;
    UINT8 inMask;
    UINT8 mbOut[16];
    UINT8 mbIn[16];
    UINT8 pad[2];      // 0x22
    UINT8 xOutMask[4]; // 0x24: bit k writes mailbox 8 + k
    UINT8 xInMask[4];  // 0x28: bit k returns mailbox 8 + k
    UINT8 xOut[48];    // 0x2C: outgoing mailboxes 8..31
    UINT8 xIn[48];     // 0x5C: returned mailboxes 8..31
} MailboxXCmd;
static_assert(sizeof(MailboxCmd) == 0x22, "the mailbox block is 34 bytes");
static_assert(sizeof(MailboxXCmd) == 0x8C, "the extended mailbox block is 140 bytes");

// Mailbox k of a block (k 0..7 plain, 8..31 extended).
static inline void fcMbSet(MailboxCmd* b, int k, UINT32 v) { fcPutLe16(b->mbOut + 2 * k, v); }
static inline UINT16 fcMbGet(const MailboxCmd* b, int k) { return fcLe16(b->mbIn + 2 * k); }
void fcXmbSet(MailboxXCmd* b, int k, UINT32 v);
UINT16 fcXmbGetOut(const MailboxXCmd* b, int k);
UINT16 fcXmbGet(const MailboxXCmd* b, int k);
// A plain block with its masks and mailbox 0 = cmd.
void fcMbInit(MailboxCmd* b, UINT8 outMask, UINT8 inMask, UINT16 cmd);

// ---- request blocks

struct fcReq;
typedef void (*FcReqCallback)(struct fcReq* req, UINT8* entry);

// A link of a pool or of the pending list; owner points back to the request.
typedef struct FcLink {
    struct FcLink* next;
    struct FcLink* prev;
    struct fcReq* owner;
} FcLink;

// The head of every request to a controller; it lies in I/O memory.
typedef struct fcReq {
    UINT32 kind;              // 0..11 (FC_REQ_*)
    UINT8 ctrlIndex;          // set by the interrupt handler on delivery
    UINT8 pad[3];             // pad[0]: held by its owner (its command still runs);
                              //   ENABLE LUN hands no held block to the firmware
    FcReqCallback callback;   // interrupt level, must not block
    UINT32 owner;             // the owner's context
    UINT32 iocbBytes;         // > 48: 64 bytes go into the ring, else 48
    UINT8 iocb[64];           // the queue entry image (little-endian)
    SEM_ID sem;               // ENABLE LUN / MODIFY LUN completion
    UINT32 spare;
    void* acceptArray;        // ENABLE LUN: first accept request to hand over
    void* notifyArray;        // ENABLE LUN: first notify request
    FcLink link;
} fcReq;

enum {
    FC_REQ_ACCEPT = 0,
    FC_REQ_CTIO = 1,
    FC_REQ_NOTIFY_ACK = 2,
    FC_REQ_ENABLE_LUN = 3,
    FC_REQ_MODIFY_LUN = 4,
    FC_REQ_ABORT_CMD = 5,
    FC_REQ_CMD32 = 6,
    FC_REQ_CMD64 = 7,
    FC_REQ_CMD3 = 8,
    FC_REQ_ABORT_DEV = 9,
    FC_REQ_MARKER = 10,
    FC_REQ_LUN_RESET = 11,
};

// Entry types (byte 0 of a queue entry) and the common head's offsets.
#define FC_ET_MARKER 0x04
#define FC_ET_STATUS 0x03
#define FC_ET_ENABLE_LUN 0x0B
#define FC_ET_MODIFY_LUN 0x0C
#define FC_ET_IMMED_NOTIFY 0x0D
#define FC_ET_NOTIFY_ACK 0x0E
#define FC_ET_STATUS_CONT 0x10
#define FC_ET_CMD 0x11
#define FC_ET_CMD3 0x15
#define FC_ET_ATIO2 0x16
#define FC_ET_CTIO2 0x17
#define FC_ET_CMD64 0x19
#define FC_E_TYPE 0
#define FC_E_COUNT 1
#define FC_E_SYS 2
#define FC_E_STATUS 3
#define FC_E_HANDLE 4

// ---- the controller record

// One port-table entry (one loop ID): seven words.
typedef struct FcPortEntry {
    UINT32 flags;         // 0x4000 present, 0x0100 own, 2 initiator, 1 target
    UINT32 nodeHi, nodeLo;
    UINT32 portHi, portLo;
    UINT32 portId;
    UINT32 prli3;         // PRLI service parameters word 3
} FcPortEntry;

typedef struct FcCtrl {
    UINT32 reqBlockSize;
    UINT32 fwState;
    UINT8 loopId;
    UINT8 alpa;
    UINT16 topology;
    UINT32 portId;
    UINT8 ctrlIndex;
    UINT8 hardId;
    UINT8 hostType;
    UINT32 chanMask;
    char productId[6];
    UINT16 chipRev, riscRev;
    UINT8 fbRev, fpmRev;
    UINT16 romRev, bpmRev, seqRev;
    UINT16 fwMajor, fwMinor, fwSub;
    UINT16 frameSize;
    UINT32 portModeCfg;
    UINT32 portMode;
    UINT32 connType;
    UINT32 speed;
    UINT32 gbicType;
    UINT32 producerCopy;
    UINT32 shortage;
    UINT32 fifoKB;
    UINT32 loopDownSecs;
    UINT32 pciAddr;
    UINT16 pciBus16;
    UINT8 pciBus, pciDev, pciFunc;
    volatile UINT8 running;
    volatile UINT32 monFlag;
    UINT32 regs;
    UINT32 regs2300;
    UINT32 regsCopy;
    UINT16 gpioData;
    UINT16 gpioEnable;
    UINT32 producer;
    UINT16 reqIn;
    UINT16 rspOut;
    UINT8* reqRing;
    UINT8* rspRing;
    FcLink* pendFirst;
    FcLink* pendLast;
    FcLink* notifyFirst;
    FcLink* notifyLast;
    FcLink* acceptFirst;
    FcLink* acceptLast;
    SEM_ID ledSem;
    UINT32 notifyCount, acceptCount;
    UINT32 ledPattern;
    UINT32 idMode, idCount;
    INT32 ledState, ledCount;
    INT32 ledDark;
    UINT32 ledNext;
    volatile UINT32 loopDown;
    UINT32 monWord;
    volatile UINT32 intSeen;
    UINT32 activity;
    UINT32 initMarker;
    UINT32 frameSizeInForce;
    UINT32 gbicMedia;
    UINT32 index;
    FcPortEntry* portTable;
    UINT32 fabricWords[2];
    fcReq* statusOwner;
    UINT32 statusLeft;
    SEM_ID scanSem;
    SEM_ID mboxSem;
    SEM_ID mboxDone;
    SEM_ID scanReqSem;
    UINT32 chipType;
    UINT32 monTaskId;
    UINT32 devScanState, fabricScanState;
    UINT8 nodeName[8];
    UINT8 portName[8];
    MailboxXCmd mboxArea;
    UINT32 gbicModDef;
    UINT8 gbicSerialId[96];
    UINT8 intConnected;       // the interrupt is connected (once, at the first bring-up)
    UINT32 initTask;          // the task bringing the controller up (0 none): its mailbox commands go while not running
    struct fcReq* lipMarker;  // the marker a LIP reset queues (one per port, not queued twice)
    FcLink* lunOutFirst;      // ENABLE/MODIFY LUN entries handed to the chip and not completed;
    FcLink* lunOutLast;       //   a completion counts only for an entry on this list
} FcCtrl;

PF_BEGIN_DECLS

extern FcCtrl* fcSupCtrls[FC_MAX_CTRLS];
extern UINT32 fcPrim2100Count, fcPrim2200Count, fcPrim2300Count, fcCtrlCount;
extern int fcInitialized, fcInitCtlrRetries, fcInitFirmwareDelay, fcBusLatency, fcWhichMem;
extern UINT32 fc_wwn_hi, fc_wwn_lo;
extern UINT8 fcMgmtConnUnitId[16];
extern int fcAsyncEventHandle;
extern int fcAllowFairness, fcTapeEnable;
extern int fc_wwn_portset;
extern char fcBuildStamp[64];

// The record of ISP id 1 or 2, or NULL.
FcCtrl* fcCtrlOf(int ispId);
static inline int fcIs2300(const FcCtrl* c) { return c->regs2300 != 0; }

// Registers of the window (16-bit little-endian).
UINT16 fcRd16(FcCtrl* c, int off);
void fcWr16(FcCtrl* c, int off, UINT16 v);
UINT32 fcRd32(FcCtrl* c, int off);
// The bus address the chip uses for processor memory (the I/O alias).
UINT32 fcBusAddr(const void* p);
// True when p lies in I/O space (at or above 32 MB).
int fcInIoSpace(const void* p);

// ---- bring-up (fcInit.cpp)
int fcFindNextCtrl(int deviceId, int unused);
int fcPciPosToIspId(int bus, int dev, int func);
int fcIspIdToPciPos(int ispId, int* bus, int* dev, int* func);
int fcInit(void);
int fcInitCtlr(int ispId, int first);
int fcHaltCtlr(int ispId);
int fcSetDefault(int ispId);
int fcGetRomInfo(FcCtrl* c);

// ---- mailboxes (fcMbox.cpp); task level only
UINT32 fcSendMailboxCommand(FcCtrl* c, MailboxCmd* b, int noWait);
UINT32 fcSendMailboxCommand2300(FcCtrl* c, MailboxCmd* b, int noWait);
UINT32 fcSendXMailboxCommand(FcCtrl* c, MailboxXCmd* b, int noWait);
UINT32 fcSendXMailboxCommand2300(FcCtrl* c, MailboxXCmd* b, int noWait);
void fcHandleMailboxInterrupt(FcCtrl* c);
void fcHandleMailboxInterrupt2300(FcCtrl* c, UINT16 mb0);
int fcTestMailboxRegisters(FcCtrl* c, UINT16 pattern);
int fcTestMailboxRegisters2300(FcCtrl* c);
int fcSendMbox(int ispId, int mb0, int mb1, int mb2, int mb3, int mb6, int mb7);
int fcCopySlots(UINT16* dst, const UINT16* src, UINT32 mask, int n);

// ---- firmware (fcFirmware.cpp)
int fcLoadFirmware(FcCtrl* c);
int fcVerifyChecksum(FcCtrl* c, UINT16* sum);
int fcExecFirmware(FcCtrl* c);
int fcGetFirmwareVersion(FcCtrl* c, UINT16* major, UINT16* minor, UINT16* sub);
int fcInitFirmware(FcCtrl* c);
int fcSetFirmwareOptions(FcCtrl* c, UINT16 options);
int fcGetFirmwareState(FcCtrl* c, UINT32* state);
int fcInitiateLIP(int ispId);
int fcDataRateGet(FcCtrl* c);
int fcDataRateSet(FcCtrl* c, int rate);
// The image of a chip kind: words, load address and length.
const UINT16* fcFwImage(UINT32 chipType, UINT16* addr, UINT32* length);
void fcFwSwapImages(void);

// ---- queues and interrupts (fcQueue.cpp)
int fcExecRequest(FcCtrl* c, fcReq* r);
int fcDoAcceptIO(FcCtrl* c, fcReq* r);
int fcDoAccecptFast(FcCtrl* c, fcReq* r);
int fcDoContinueIO(FcCtrl* c, fcReq* r);
int fcDoSendCommand(FcCtrl* c, fcReq* r);
void fcStartRequestQueue(FcCtrl* c);
void fcStartRequestQueue_2300(FcCtrl* c);
int fcStartRequestQueue2(FcCtrl* c, FcLink* l);
int fcStartRequestQueue2_2300(FcCtrl* c, FcLink* l);
int fcGetReqQueInfo_2300(FcCtrl* c, int* pending, int* in, int* out);
void fcHandleInterrupt(FcCtrl* c);
void fcHandleInterrupt2300(FcCtrl* c);
void fcHandleAsyncEvent2300(FcCtrl* c, UINT16 mb0);
void fcHandleImmedNotify(FcCtrl* c, UINT8* entry);
void fcHandleNotifyAck(FcCtrl* c, UINT8* entry);
void fcHandleEnableLun(FcCtrl* c, UINT8* entry);
void fcHandleModifyLun(FcCtrl* c, UINT8* entry);
UINT16 fcDisableIspToHostInterrupts(FcCtrl* c);
void fcRestoreIspToHostInterrupts(FcCtrl* c, UINT16 v);
void fcAddToShortage(FcCtrl* c);
int fcRequestModifyLUN(FcCtrl* c, int count);
// Drops the LUN entries handed to the chip (its rings start again empty):
// those whose wait ended are freed, the waiting ones end at their time-out.
void fcLunOutDrop(FcCtrl* c);
void fcQuadCopy(void* dst, const void* src, int n);
void fcCopy64(void* dst, const void* src);
void fcCopy48(void* dst, const void* src);
// List helpers (interrupts locked by the caller).
void fcListAppend(FcLink** first, FcLink** last, FcLink* l);
FcLink* fcListTakeFirst(FcLink** first, FcLink** last);
int fcListCount(FcLink* first);
// Takes l off the list when it is on it; 1 when it was.
int fcListRemove(FcLink** first, FcLink** last, FcLink* l);
// The request builders' common checks and entry head (type, count 1,
// handle = the request).
bool fcReqNotInIo(const void* r, const char* who);
void fcReqHead(fcReq* r, UINT8 type);
// The asynchronous event of mailbox 0 (both families).
void fcAsyncEvent(FcCtrl* c, UINT16 mb0, UINT16 mb1, UINT16 mb2, UINT16 mb3);
// True when fn lies in the image's program code.
int fcIsCodeAddr(const void* fn);

// ---- request builders (fcReq.cpp)
int fcDoEnableLUN(FcCtrl* c, fcReq* r);
int fcSendEnableLUN(FcCtrl* c, fcReq* r);
int fcDoModifyLUN(FcCtrl* c, fcReq* r);
int fcDoNotifyAck(FcCtrl* c, fcReq* r);
int fcDoMarker(FcCtrl* c, fcReq* r);
int fcDoAbortCommand(FcCtrl* c, fcReq* r);
int fcDoAbortDevice(FcCtrl* c, fcReq* r);
int fcDoLunReset(FcCtrl* c, fcReq* r);
int fcGetID(FcCtrl* c);
int fcRegister(FcCtrl* c);
int fcSendSnsGan(FcCtrl* c, UINT32 portId, void* respBuf);

// ---- information and LEDs (fcInfo.cpp)
int fcLedBezel(FcCtrl* c, int bit, int off);
int fcGetLnkStatus(int ispId, UINT32* counters);
int fcIdentify(FcCtrl* c, int value);
int fcIdChannel(int ispId, int value);
const char* fcFwStateText(UINT32 state);
int fcShow(int verbosity, int ispId);
int fcShowNames(void);
int fcChipInfoShow(void);
int fcRsrcCntShow(int ispId);
int fcLoopStatus(void);
int fcGetAlMap(FcCtrl* c, void* buf);
FcCtrl* fcCtrlGet(int index);
int fcGetFwState(int ispId);
int fcGetLinkStatus(FcCtrl* c, int loopId, int option, void* buf);
void fcLedStatus(FcCtrl* c, int mode);
void fcLedActivityOn(FcCtrl* c);
void fcLedActivityOnFast(FcCtrl* c);
void fcLedActivityOff(FcCtrl* c);
int fcDisplayLinkStats(const UINT8* block);
int fcLoopReport(int ispId);

// ---- monitor and restart (fcMon.cpp)
extern int fcStateCheck, fcGbicPeriod;
extern UINT32 lastInvWds[2];
extern UINT32 fcLedBits[4];
int fcMonTask(int index, FcCtrl* c);
int fcRestart(int ispId);
int fcRestartWithDump(int ispId);
int fcRestartISP(int ispId);
// The monitor's dump before a restart: "%s/dump/fc%d.dmp" and event 43.
int fcMonDump(int ispId);

// ---- events and rescans (fcEvent.cpp)
extern int fcFabricScanDisable;
struct CsEventMessage;
void fcAsyncEventCallback(struct CsEventMessage* msg, void* arg);
int fcRescan(int ispId);
int fcIsScanning(int ispId);
int fcDevScanTask(int ispId);
int fcFabricScanTask(int ispId);

// ---- options (fcOpt.cpp)
int fcSetOpt(UINT32* producer, int optId, void* buf, int len);
int fcFibreSpeedSet(int ispId, int speed);
int fcFibreSpeedGet(int ispId);
int fcHostLookup(const char* name);
const char* fcHostStr(int type);
int fcPortModeSet(int ispId, int mode);
int fcPortModeGet(int ispId);
int fcConnTypeSet(int ispId, int type);
int fcConnTypeGet(int ispId);
int fcLoopDownTimerSet(int ispId, int secs);
int fcLoopDownTimerGet(int ispId);
int setFcHardId(int ispId, int id);
int setFcFrameSize(int ispId, int size);
int setFcReportOverrun(int ispId, int flag);
int setFcHostType(int ispId, int type);
UINT32 setFcChanMask(int ispId, UINT32 mask);
UINT32 getFcChanMask(int ispId);
UINT32 setFcScsiChanMask(int ispId, int chan, int allow);
int setFcSplit(void);
int setFcNormal(void);
int fcPvlRegIntervalGet(void);
int fcPvlRegIntervalSet(int minutes);
int setHost(int ispId, const char* name);
int hostTypeStrGet(int ispId, char* buf, int len);
int hostTypeShow(void);
int fcOptValid(UINT32 chipType, int optId, int value);
// The longest loop-down time (option 11), in seconds.
#define FC_LOOP_DOWN_MAX 0x1FFFFFFF

// ---- port database and names (fcPort.cpp)
int fcPortDatabaseGet(int ispId, int loopId, UINT8* db128);
int fcRNIDSetValue(int ispId);
int fcRNIDGet(int ispId, UINT8* buf);
int fcRNIDSet(int ispId, UINT8* buf);
int fcPortNameGet(int ispId, int loopId, UINT8* name8);
int fcNodeNameGet(int ispId, int loopId, UINT8* name8);
int fcPortOrNodeNameListGet(int ispId, UINT8* buf, int* count, int nodeNames);
int fcLoginListGet(int ispId, int* count, UINT32* buf);
int fcNodeNameToPortName(UINT32 nodeHi, UINT32 nodeLo, UINT32* portHi, UINT32* portLo);
FcCtrl* fcSuperCtrlGet(int index);
int fcNodesShow(int ispId);
int fcNodeInfoShow(int ispId);
int fcPortDbShow(int ispId, int loopId);
int fcRNIDShow(int ispId);
int fcFabricScan_RemoveDevs(int ispId);
int fcInitiatorAllowsConfirm(int ispId, int loopId);

// ---- GBIC (fcGbic.cpp)
int fcIdentifyGBIC(int ispId);
int fcGbicShow(int ispId);
int fcTxEnable(int ispId);
int fcTxDisable(int ispId);
int fcTxDisableGet(int ispId);
int fcTxFaultGet(int ispId);
int fcRxLosGet(int ispId);
extern int fcI2cDelay;

// ---- NVRAM of the ISP2100/2200 (fcNvram.cpp); base is the register window
int fcNvramSize(void);
UINT16 fcReadNvram(int word, UINT32 reg);
int fcWriteNvram(int word, UINT32 base, UINT16 value);
int fcNvramRd(UINT8* buf, UINT32 base);
int fcNvramWr(UINT8* buf, UINT32 base);
int fcGetNvramData(UINT32 base, UINT8* nodeName, UINT8* media);
int fcGetVpd(UINT32 base, char* sn, int snLen, char* hco, int hcoLen, UINT8* media);
UINT32 fcBaseFromSlot(int slot);
int _fcSetSn(int slot, UINT32 uid, const char* sn, int media, const char* hco);
int fcSetSn(int slot, UINT32 uid, const char* sn, int media, const char* hco);
int fcNvShow(int slot, UINT8* buf);

// ---- dumps (fcDump.cpp)
int fcDebugDumpToFile(int ispId, const char* path);
int fcDebugDumpToFile2300(int ispId, const char* path);
int fcShowRegs(int ispId);
int fcDump(int ispId);
int fcMemPoolTest(void);
// A dump left under its work name by a power cut takes its place.
int fcDumpRecover(const char* path);

// ---- what the driver uses of the parts built elsewhere
int fcPortNamesCalc(int ispId, UINT32* nodeHi, UINT32* nodeLo, UINT32* portHi, UINT32* portLo);
UINT32 fctReqBlockSize(void);
int fctGlobalLogout(int index);
int fctCleanupChannel(int ispId);
int fctRestartChannel(int ispId);
int fcinCleanupChannel(int ispId);
int fcinRestartChannel(int ispId);
int fcinQueryPhysicalDevice(int index, int loopId, UINT32 portHi, UINT32 portLo);
int fcinRemovePhysicalDevice(int index, int loopId, UINT32 portHi, UINT32 portLo);
int fcFabricScan_AddOrUpdateDevs(int ispId);
int gateAddrGet(char* text, int len);
extern int fcinPvlRegInterval, sysNodeNameMode, preSysNodeNameMode;

PF_END_DECLS
