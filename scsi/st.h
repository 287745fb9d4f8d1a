// The parallel SCSI host side: the host channels (a target-mode controller
// each), their IDEV operations, the placeholder device for unassigned
// addresses, inbound commands with the contingent-allegiance emulation and
// the fast entry, and the SCSI assignment map.
#pragma once

#include "core/csSrvc.h"
#include "pf/sem.h"
#include "pf/types.h"
#include "routing/vcm.h"
#include "scsi/tar875.h"

#define ST_MAX_CHAN 10
#define ST_IDS 16
#define ST_LUNS 8

// The contingent-allegiance bits of a host nexus.
#define ST_CA_MASK 0x30u
#define ST_CA_HOLDING 0x10u
#define ST_CA_AWAITING 0x20u

struct StChan {
    TarCtrl* tarCtrl;
    UINT32 chan;
    int eventHandle;
    IDEV idev;             // handle = this block
    TDEV invalTdev;        // the placeholder device
    ITL invalItl;
    ITL itl[ST_IDS][ST_LUNS];
    CBUF* cbufPool;
    int cbufCount;
    UINT8* dataBuffer;     // READ/WRITE BUFFER area, taken on first use
    int dataBusy;          // a READ/WRITE BUFFER is using it
};

PF_BEGIN_DECLS

extern StChan* scsitargCtrls[ST_MAX_CHAN + 1];
extern SEM_ID saLock;
extern int scsiMapInitFlag;
extern int itlFlagPeek;
extern int targ_debug;

// ---- channels (st.cpp)
int stStart(void);
int stStartChannel(int chan);
int scsitCreateCmdPool(StChan* st);
int stStartDevices(void);
int stIdevEntry(XACT* xact);
// Starts the driver phase the step's flags ask for (the linked CDB, data
// with or without status, the status alone; nothing: 0); the start result.
int stStartPhase(CBUF* cbuf, XACT* xact);
int stIdevWait(CBUF* cbuf, int ticks);
int stStatusCheck(SNO* sno, int status);
int stIdevDone(SNO* sno);
int stIdevGetInfo(IDEV* idev, int* type, int* chan, int* id, UINT32* nameHi, UINT32* nameLo, int* hostType);
int stIdevScsiOptions(IDEV* idev, void* inquiryData);
int stGetLuns(SNO* sno, void* buf, int len, int x);
int stInvalInfo(TDEV* tdev, int* chan, int* id, int* lun, UINT32* uidHi, UINT32* uidLo);
int stTdevInit(StChan* st);
int stInvalParse(SNO* sno);
int stInvalInquiryData(SNO* sno, UINT8* buf);
void stTargetEventNotify(CsEventMessage* msg, void* chan);
ITL* stFindDevItl(StChan* st, TDEV* tdev, int* id, int* lun);
void stCheckItl(void);
int stShowChan(int chan);
int stShow(void);
int scsitDoInqScan(void);
// Presents a device at (id, lun) of a channel: the nexus made, the address
// registered with the target driver. Task level (blocks on the driver).
int stPresent(StChan* st, TDEV* tdev, int id, int lun);
// Withdraws the nexus at (id, lun); the address stays answering when it is
// LUN 0 in all-target-ids mode.
void stWithdraw(StChan* st, int id, int lun);

// ---- inbound commands (stInbound.cpp)
int stInbound(void* stChan, int event, CBUF* cbuf);
int stIdevFastEntry(XACT* xact);
void stIdevCallback(CBUF* cbuf);
void stIdevFastCallback(CBUF* cbuf);
int stSendFastSense(SNO* sno);
void stFastSenseDone(CBUF* cbuf);
int stSDV(SNO* sno);
void stSDVDone(CBUF* cbuf);
int skipMaskPreProcess(SNO* sno, int step);
void skipMaskPreProcCallback1(CBUF* cbuf);
void skipMaskPreProcCallback2(CBUF* cbuf);
int stIdevAcceptDoneFast(SNO* sno);
// The buffer of a host command and its channel block.
inline CBUF* stCbufOf(SNO* sno) { return reinterpret_cast<CBUF*>((uintptr_t)sno->idev_data[0]); }
inline StChan* stChanOf(SNO* sno) { return reinterpret_cast<StChan*>((uintptr_t)sno->idev_data[1]); }
// The nexus enters the holding state before a CHECK CONDITION goes out.
void stHold(ITL* itl);
// Ends the nexus's contingent allegiance: its held commands go on.
void stRelease(ITL* itl);
// Frees the buffer after the router answered a command itself.
void stReleaseCbuf(CBUF* cbuf);

PF_END_DECLS
