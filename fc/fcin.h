// Fibre Channel initiator mode: the devices behind the router's FC ports
// as router LUNs. One FcInCtrl per port in initiator mode, one FcinTarget
// per device LUN (its TDEV embedded first), and the command blocks FcinCmd
// that carry every command to a device through the ISP driver.
//
// Command entries and status entries are the chip's little-endian images
// (fcEntry.h); CDBs, INQUIRY data and sense are byte strings in wire order.
#pragma once

#include <stddef.h>

#include "core/fastLst.h"
#include "fc/fcIsp.h"
#include "pf/lstLib.h"
#include "pf/sem.h"
#include "pf/types.h"
#include "routing/tpath.h"
#include "routing/vcm.h"

#define FCIN_PORTS 2
#define FCIN_AGE 60                 // seconds a removed target waits for its device
#define FCIN_SENSE_SIZE 256
#define FCIN_LUN_LIST_SIZE 16392    // REPORT LUNS: header and 2048 entries
#define FCIN_MAX_LUNS 2048
#define FCIN_INQ_LEN 254

// Command flags.
#define FCIN_CMD_IN_USE 0x80000000u
#define FCIN_CMD_FAST 0x00000001u
#define FCIN_CMD_ABANDONED 0x00000002u
#define FCIN_CMD_LOST 0x00000004u   // the chip never gave it back: kept out of the pool

// Completion statuses of command entries.
#define FCIN_CS_COMPLETE 0
#define FCIN_CS_ABORTED 5
#define FCIN_CS_TIMEOUT 6
#define FCIN_CS_UNDERRUN 21
#define FCIN_CS_QUEUE_FULL 28
#define FCIN_CS_PORT_UNAVAIL 40
#define FCIN_CS_LOGGED_OUT 41
#define FCIN_CS_REFUSED 240

// SCSI status word bits of a status entry.
#define FCIN_SW_RSP_VALID 0x0100u
#define FCIN_SW_SENSE_VALID 0x0200u
#define FCIN_SW_RESID_OVER 0x0400u
#define FCIN_SW_RESID_UNDER 0x0800u

// Results of fcinSendCommand and fcinIssueCommand.
#define FCIN_OK 0
#define FCIN_TIMEOUT (-1)
#define FCIN_REFUSED (-2)
#define FCIN_FAILED (-3)
#define FCIN_ABORTED (-6)
#define FCIN_EXPIRED (-9)

struct FcinTarget;

typedef struct FcInCtrl {
    UINT32 portIndex;
    UINT32 cmdsAllocated;
    UINT32 cmdsFreed;
    UINT32 poolSize;
    FcCtrl* fcCtrl;
    SEM_ID mutex;
    LIST active;     // FcinTarget, through their node
    LIST removed;
    FastLst freeCmds;
} FcInCtrl;

// One device LUN. node is first after the address words so that a list
// node finds its target through the back pointer.
typedef struct FcinTarget {
    TDEV tdev;
    UINT32 addrPortIndex, addrPortNo;
    UINT8 addrLoopId, addrLun;
    UINT8 pad[2];
    NODE node;
    UINT32 uidHi, uidLo;  // the device's port name
    UINT32 portIndex;
    struct FcinTarget* self;
    UINT32 age;
    UINT32 loopId;
    UINT32 lun;
    UINT32 setupDone;
    UINT32 mapped;
    path pathRec;
    FastLst fastQueue;    // fast commands waiting for room on the controller
    FastLst outstanding;  // commands on the controller
} FcinTarget;

typedef struct FcinCmd {
    FastLstNode link;
    SEM_ID sem;
    UINT32 flags;
    UINT32 senseRecv;
    volatile UINT16 compStatus;
    UINT8 pad[2];
    fcReq req;           // kind 6; req.owner is the block; req.iocb the command entry
    UINT32 scsiStatus;   // status word: low byte the SCSI status
    INT32 residual;      // positive under, negative over
    UINT32 senseLen;
    UINT32 rspLen;
    UINT8 sense[FCIN_SENSE_SIZE];
    FcInCtrl* ctrl;
    SNO* sno;
    NODE* targetNode;
    UINT32 issues;       // times this command went to the controller
    void* buffer;        // fast path: the data buffer
    UINT32 bigBuffer;    // fast path: the buffer came from the large-buffer pools
} FcinCmd;

PF_BEGIN_DECLS

extern FcInCtrl* pFcInCtrls[FCIN_PORTS];
extern int fcinMinPool, fcinPoolIncrement, fcinFastParseEnable, fcinInitialized;
extern int fcinTapeRetries;     // re-issues of an aborted tape or changer command
extern int fcinAbortWaitTicks;  // wait for a timed-out command's abort to come back
extern UINT32 fcinCmdsLost;
extern PathOps fcinPaths;
extern char fcinTimeStamp[64];
extern UINT32 fcinFastReads, fcinFastWrites, fcinFastGoSlow, fcinFastAllocPoolEmpty;
extern int fcinRwTestRun, fcinRwTestPass;
extern SEM_ID fcinPvlRegSem;
extern int fcScanning;

static inline FcinTarget* fcinTargetOfNode(NODE* n) {
    return n ? reinterpret_cast<FcinTarget*>(reinterpret_cast<UINT8*>(n) - offsetof(FcinTarget, node)) : nullptr;
}
static inline FcinTarget* fcinTargetOf(TDEV* t) { return t ? static_cast<FcinTarget*>(t->Handle) : nullptr; }

// ---- ports, pools and targets (fcinCtrl.cpp)
int fcinInit(void);
int fcinInitPort(int port);
int fcinRestartChannel(int port);
int fcinCleanupChannel(int port);
FcInCtrl* fcinCtrlGet(int index);
// The producer code the port's messages go under (0 without a controller).
static inline UINT32 fcinProducer(const FcInCtrl* c) { return c && c->fcCtrl ? c->fcCtrl->producer : 0; }
int fcinCmdPoolAdd(FcInCtrl* ctrl, int count);
FcinCmd* fcinCmdAlloc(FcInCtrl* ctrl);
void fcinCmdFree(FcinCmd* cmd);
FcinCmd* fcinCmdFastAlloc(FcInCtrl* ctrl);
FcinTarget* fcinCreateTarget(FcInCtrl* ctrl, int loopId, UINT32 uidHi, UINT32 uidLo, int lun);
FcinTarget* fcinFindTargetByUidLun(FcInCtrl* ctrl, UINT32 uidHi, UINT32 uidLo, int lun);
FcinTarget* fcinFindTargetByUnitLun(FcInCtrl* ctrl, int loopId, int lun);
FcinTarget* fcinXferTargetFromPendByUidLun(FcInCtrl* ctrl, UINT32 uidHi, UINT32 uidLo, int lun);
FcinTarget* fcinXferTargetFromPendByUnitLun(FcInCtrl* ctrl, int loopId, int lun);
int fcinSetupTarget(FcInCtrl* ctrl, FcinTarget* target, const UINT8* inquiry);
int fcinMapTarget(FcinTarget* target);

// ---- discovery and removal (fcinScan.cpp)
int fcinQueryPhysicalDevice(int portIndex, int loopId, UINT32 portNameHi, UINT32 portNameLo);
int fcinQueryDevice(int portIndex, int loopId, int lun, UINT32 portNameHi, UINT32 portNameLo);
// The bytes of sense a completed command brought: none unless the device
// flagged its sense valid, never more than it sent, than its additional
// length gives, or than a nexus holds.
int fcinSenseBytes(const FcinCmd* cmd);
// The nexus takes the command's sense, or none when it brought none; the
// bytes taken.
int fcinTakeSense(ITL* itl, const FcinCmd* cmd);
// The LUNs of a REPORT LUNS list of FCIN_LUN_LIST_SIZE bytes (at most
// FCIN_MAX_LUNS): their number, each entry's first two bytes in luns.
int fcinLunList(const UINT8* list, int* luns);
int fcinRemovePhysicalDevice(int portIndex, int loopId, UINT32 portNameHi, UINT32 portNameLo);
int fcinRemoveOldLuns(FcInCtrl* ctrl, int loopId, UINT32 portNameHi, UINT32 portNameLo, int count, const int* luns);
int fcinRemoveDevice(FcInCtrl* ctrl, int loopId, int lun, UINT32 portNameHi, UINT32 portNameLo);
int removeDevice(FcinTarget* target, int freeNow);
int fcinRmvDev(void* tdev);
int fcinDeviceScan(int port);
int fcinTestForVarnelith(TDEV* tdev);
int fcinInquiry(FcinTarget* target, UINT8* buf, int len, int* status);
int fcinTUR(FcinTarget* target, UINT8* senseBuf, int* senseLen, int* status);
int fcinStartStop(FcinTarget* target, int start, int immed, int* status);
int fcinRead6(FcinTarget* target, int blocks, UINT32 lba, UINT8* buf);
int fcinReportLuns(FcinTarget* target, UINT8* buf, int len, int* status);
int fcinDelAgerTask(void);
int fcNodeIsFabricAttached(FcCtrl* c, int loopId);
int fcScanRequestPending(FcCtrl* c, int fabric);
int fcFabricLogin(FcCtrl* c, int* loopId, UINT32 portNameHi, UINT32 portNameLo);
int fcFabricScan_AddOrUpdateDevs(int port);
// One name-server GAN answer (608 bytes) of the fabric walk: the port id,
// port and node names it names; 0 ends the walk (port id 0, or back at the
// walk's first port id when first is not 0), 1 skips it (a port of this
// router: bytes 2-7 of its node name are ownNode's), 2 takes it.
struct FcinGanPort {
    UINT32 portId, portHi, portLo, nodeHi, nodeLo;
};
int fcinGanAnswer(const UINT8* rsp, UINT32 first, const UINT8* ownNode, struct FcinGanPort* p);

// ---- device operations and the command path (fcinCmd.cpp)
int fcinEntry(XACT* xact);
int fcinSendCommand(FcinCmd* cmd);
int fcinIssueCommand(FcinCmd* cmd);
int fcinGetInfo(TDEV* tdev, int* port, int* loopId, int* lun, UINT32* nameHi, UINT32* nameLo);
int fcinAbortCommand(XACT* xact);
int fcinDevReset(TDEV* tdev, ITL* itl);
int fcinPostSense(SNO* sno, TDEV* tdev, UINT8* sense, int len);
void fcinCommandCallback(fcReq* req, UINT8* entry);
// Fills a block's command entry for target: loop id, LUN, control flags,
// one segment of len bytes at buf, time-out in seconds and the CDB.
void fcinBuildCommand(FcinCmd* cmd, FcinTarget* target, UINT32 ctlFlags, const UINT8* cdb, int cdbLen, void* buf,
                      UINT32 len, UINT32 timeout);
// Asks the controller to abort a block it holds; fcExecRequest's result.
int fcinAbortBlock(FcinCmd* cmd);

// ---- disk fast path (fcinFast.cpp)
int fcinDiskFastParse(SNO* sno);
int fcinDiskFastParse2(SNO* sno, void* buf);
int fcinSendFastCommand(FcinCmd* cmd);
int fcinIssueFastCommand(FcinCmd* cmd);
void fcinDiskFastWriteCallback(XACT* xact);
void fcinDiskFastAccessDone(FcinCmd* cmd);
void fcinDiskFastAccessDone2(XACT* xact);
// Issues what waits on a target's fast queue; interrupt level or under the
// fast interrupt lock. The number issued.
int fcinDrainFastQueue(FcinTarget* target);
// Takes a fast command off its target's fast queue; 1 when it was there.
int fcinFastUnqueue(FcinCmd* cmd);

// ---- multipath path operations and tests (fcinPath.cpp)
int fcinTestPath(void* target);
int fcinDisplayPath(void* target, int mode, char* text);
int fcinHandlePathFailure(void* target, int soleSurvivor);
int fcFailoverTest(int delaySeconds, int passes);
int fcinRwTest(int port, int loopId, int lun, int blocks, int passes);
int fcinSanityCheck(int checkpoint);

// ---- displays

// ---- seams into parts built elsewhere (fcinExt.cpp)
int fcinStartPvlReg(int portIndex, int loopId, int lun, int interval);
int scsintMetastorSetup(TDEV* tdev);

PF_END_DECLS
