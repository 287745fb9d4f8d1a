// Fibre Channel target mode: the target controller of each port (Sctrl),
// its host slots (Fcinit) with their IDEV and nexuses, the continue pool,
// and the operations of the accept, continue and notify paths.
#pragma once

#include "pf/types.h"
#include "fc/fcIsp.h"
#include "routing/vcm.h"

#define FCT_MAX_HOSTS 64
#define FCT_MAX_DEVIDS 2048
#define FCT_ITLS 257
#define FCT_SPARE_LUN 256
#define FCT_CONTS 256
#define FCT_RSP_SENSE_MAX 256

// Bytes of a request block beyond the fcReq head: its busy byte is the
// head's pad[0] (offset 5), the entry the head's iocb (offset 20).
#define FCT_REQ_BUSY(r) ((r)->pad[0])
// A request kept from the firmware at a restart because its command still
// ran: given back when that command ends, or by the restart once it is up.
#define FCT_REQ_WITHHELD(r) ((r)->pad[1])

// What the target side notes of a command's status in its SNO.
#define FCT_SNO_STATUS_BUILT 0x100000u  // a status entry is built: no further step goes
#define FCT_SNO_STATUS_SENT 0x80000u    // the status reached the host

// One continue request (CTIO2) of a port's pool.
typedef struct FcCont {
    fcReq req;
    struct FcCont* next;   // free list
    XACT* xact;            // owner while a CTIO2 is out, else NULL
    SEM_ID done;           // slow path: given by the completion
    UINT32 completion;     // slow path: completion status seen
    UINT32 index;
    UINT32 timedOut;       // 1 the waiter gave up while the chip holds it,
                           // 2 and let it go: its completion frees it
    UINT32 refused;        // the step was refused: the entry carries the
                           // router's CHECK CONDITION in its place
    UINT32 noSense;        // the command was given up: its CHECK CONDITION
                           // carries none of the nexus's sense
    UINT8 rsp[24 + FCT_RSP_SENSE_MAX];  // FCP_RSP with sense, as it goes on the wire
} FcCont;

// One host port as seen by a target controller.
typedef struct Fcinit {
    void* fcCtrl;               // the port's FcCtrl
    UINT32 state;               // 0 free, 1 logged in, 2 logged out
    UINT32 loopId;
    UINT32 portNameHi, portNameLo;  // 0:0 until read from the port database
    UINT32 prevNameHi, prevNameLo;
    UINT8 hostType;             // 0 = the port's configured type
    UINT8 flags;                // bit 0 target reset seen, bit 1 global logout
    IDEV idev;
    ITL itl[FCT_ITLS];          // per LUN; 256 = every LUN above 255
} Fcinit;

// The target controller of one Fibre Channel port.
typedef struct Sctrl {
    void* fcCtrl;
    UINT32 state;               // 1 running, 2 cleanup or restart, 3 restart failed
    UINT32 index;               // port index 0 or 1
    TDEV* tdevByDevId[FCT_MAX_DEVIDS];
    void* contPool;
    void* contFree[2];          // first, last
    Fcinit hosts[FCT_MAX_HOSTS];
    Fcinit* hostByLoopId[256];
    TDEV invalTdev;
    UINT32 eventHandle;
    void* acceptReqs;
    void* notifyReqs;
    UINT32 reqSize;
    UINT32 acceptCount, notifyCount;
    UINT32 ctioErrors;
    UINT32 extraDevices;
} Sctrl;

PF_BEGIN_DECLS

extern Sctrl* fctCtrls[2];
extern int fctAcceptPerCtrl, fctNotifyPerCtrl, fctMaxLuns, fctUseExtendedLun, fcTapeEnable, fc_debug,
    fc_SrrDebug, fctSrrAcc, fctNumPoked, fc_num_cards;
extern int scsiScanning;

// ---- controllers and hosts (fctarg.cpp)
int fctargInit(void);
int fctargEnable(void);
int fctEnableLun(Sctrl* sctrl, int nAccept, int nNotify);
int fctInitInit(Sctrl* sctrl, int loopId, int slot);
Fcinit* fctGetInitiator(Sctrl* sctrl, int loopId, int noCreate);
ITL* fctFindInitiator(UINT32 nameHi, UINT32 nameLo, int lun);
TDEV* fctItlInit(Sctrl* sctrl, ITL* itl, IDEV* idev, int mapIndex, Fcinit* host);
int fctAddTdev(Sctrl* sctrl, TDEV* tdev, int devId);
int fctRemTdev(Sctrl* sctrl, TDEV* tdev, int devId);
int fctFindLunFromTdev(Sctrl* sctrl, TDEV* tdev);
int fctPortHostType(Sctrl* sctrl);
int fctAccessAllowed(Sctrl* sctrl, TDEV* tdev);
UINT32 fctReqBlockSize(void);
int fctScanning(fcReq* req, ITL* itl, IDEV* idev, int mapIndex, Fcinit* host);

// ---- acceptance (fctAccept.cpp); interrupt level
void fctAcceptCallback(fcReq* req, UINT8* entry);
TDEV* fctPvlAccessCheck(Sctrl* sctrl, int lun, Fcinit* host, fcReq* req);
int fctSendStatusNow(SNO* sno, int status);
void fctStatusNowCallback(XACT* xact);
int fctHPUXLun(int fcpLun);
// The host's nexus index of an FCP LUN word (0..256), for commands and
// task management alike.
int fctLunOfWord(Sctrl* sctrl, Fcinit* host, int word);
int fctLunParse(int fcpLun);
// The length of the command in an FCP CDB field by its operation code's
// group; the reserved and vendor groups fill the 16-byte field.
int fctCdbLen(int opcode);
// FCP_DL as the command keeps it: the wire field is unsigned, the command's
// count signed, so a length past 2 GiB - 1 is held at that (no transfer of
// the router comes near it).
INT32 fctFcpDl(UINT32 wire);
// The FCP_RSP residual of a transfer of `moved` bytes against `expected`:
// its magnitude, with *over set for an overrun. Never overflows.
UINT32 fctResidual(INT64 expected, INT64 moved, bool* over);
int fctIdevAcceptDoneFast(SNO* sno);

// ---- fast path (fctFast.cpp); interrupt level
int fctIdevFastEntry(XACT* xact);
int fctIdevFastEntryDataOutStatus(XACT* xact);
void fctFastCallback(fcReq* req, UINT8* entry);
void fctFastCallbackForRead(fcReq* req, UINT8* entry);

// ---- slow path and the continue pool (fctSlow.cpp)
int fcInitAllocPool(Sctrl* sctrl);
// A continue request with an empty CTIO2 to the exchange of acceptReq;
// NULL when the pool is empty or a request lies outside I/O memory.
FcCont* fcAllocCont(Sctrl* sctrl, fcReq* acceptReq);
// Back to the pool; one the chip still holds goes back on its completion.
void fcFreeCont(Sctrl* sctrl, FcCont* c);
int fctContFreeCount(Sctrl* sctrl);
// Completion of a slow-path CTIO2: wakes its waiter.
void fctContinueCallback(fcReq* req, UINT8* entry);
// Sends c's CTIO2 and waits up to twice its time-out: 0 done, 2 the data
// did not get through, -1 not sent, not completed or failed.
int fcSendCTIO(FcCont* c, FcCtrl* fcCtrl, XACT* xact);
// The status fields of a CTIO2 from the step: the byte count (38, or 48
// with an FCP_RSP from memory), -1 when the request is outside I/O memory.
int fcSetupStatus(fcReq* req, XACT* xact);
// The data fields of a CTIO2 from the step (one segment, the step's buffer,
// length and offset, its direction); 50, or -1 outside I/O memory.
int fcSetupData(fcReq* req, XACT* xact);
int fcSetupAutosense(fcReq* req, XACT* xact, const UINT8* sense, int len);
int fcSetupRspInfo(fcReq* req, XACT* xact);
int fctIdevEntry(XACT* xact);
int fctIdevDone(SNO* sno);
int fctGlobalLogout(int index);
void fctReservationCheck(Fcinit* host);
int fctCleanupChannel(int ispId);
int fctRestartChannel(int ispId);

// ---- immediate notify and task management (fctNotify.cpp)
void fctNotifyCallback(fcReq* req, UINT8* entry);
fcReq* fctReqFromRXID(Sctrl* sctrl, int rxid);
int fctClearCommands(Sctrl* sctrl);
int fctInitLogout(Fcinit* host);

// ---- restart, cleanup and checks (fctRestart.cpp)
int fctRestart(int ispId);
int fctErrCount(int ispId);
int fctGetChanState(int ispId);
int fctCheck(void);
int fcDiagReport(void);
void fctCheckItl(void);

// ---- IDEV operations (fctIdev.cpp)
int fctIdevGetInfo(IDEV* idev, int* type, int* chan, int* id, UINT32* nameHi, UINT32* nameLo, int* hostType);
int fctIdevAbort(XACT* xact);
int fctIdevScsiOptions(IDEV* idev, void* inquiry);
int fctGetLuns(SNO* sno, void* buf, int len, int mode);
int fctIdevTargetReset(SNO* sno);
int fctIdevClearReservations(SNO* sno);

// ---- invalid-LUN device (fctInval.cpp)
int fctTdevInit(Sctrl* sctrl);
int fctInvalParse(SNO* sno);
int fctInvalInquiryData(SNO* sno, UINT8* buf);
int fctInvalInfo(TDEV* tdev, int* chan, int* id, int* lun, UINT32* uidHi, UINT32* uidLo);

// ---- shows (fctShow.cpp)
int fctShow(int level);
int fctShowChan(int ispId, int level);
int fcMasks(void);
// The devices each port presents, with their addresses and serial numbers.
int fcShowDevs(void);
void fcShowDevsChan(int ispId);
int fctShowChanInit(int ispId, int all);
int fctShowCmds(int ispId, int verbose);

PF_END_DECLS
