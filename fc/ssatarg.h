// The SSA host side (hosts on the SSA loops reaching router LUNs through
// the adapters in target mode) and the SSA device provider (SSA disks and
// tapes presented as router LUNs).
#pragma once

#include "core/csSrvc.h"
#include "fc/ssa.h"
#include "pf/lstLib.h"
#include "pf/types.h"
#include "routing/vcm.h"

#define SSA_MAX_HOSTS 32
#define SSA_HOST_LUNS 256
#define SSA_ACCEPTS 48
#define SSA_ITL_AEN 0x04000000u  // the host enabled event reports on the nexus

// Host states.
#define SSA_HOST_ACTIVE 0
#define SSA_HOST_RELEASED 2
#define SSA_HOST_UNUSED 3

// One SSA host.
typedef struct ssainit {
    SsaCtrl* ctrl;
    UINT32 state;
    UINT32 uidHi, uidLo;
    UINT32 path1, path2;
    UINT32 aenTag1, aenTag2;
    IDEV idev;
    ITL itl[SSA_HOST_LUNS];
} ssainit;

// One adapter of the host side and its disks.
typedef struct {
    SsaCtrl* ctrl;
    UINT32 index;
    LIST disks;       // SsaTdev records
    int eventHandle;  // the device-map subscription
    LIST retired;     // records of removed devices, kept for the nexuses
                      // that may still name them; reused when the UID returns
} SsatCtrl;

// An SSA device presented as a router LUN.
typedef struct SsaTdev {
    NODE node;
    TDEV tdev;
    UINT32 uidHi, uidLo;
    SsaPhysDev* pd;
    SsaCtrl* ctrl;
    UINT32 channel;
    UINT32 targetId, lun;
    INT32 busy;       // device steps running on pd
    SsaPhysDev* gonePd;  // removed while steps ran on it: the last to end
                         // deletes it and retires the record
} SsaTdev;

// A received SMS, decoded (ssaSmsDecode).
#define SSA_SMS_BYTES 52   // bytes of an SMS an accept message holds
enum { SSA_SMS_UNKNOWN = -1, SSA_SMS_COMMAND = 0, SSA_SMS_QUERY_NODE = 1, SSA_SMS_QUIESCE = 2 };
typedef struct {
    int kind;            // SSA_SMS_*
    UINT8 type;          // byte 0
    UINT8 function;      // SCSI messages: byte 1
    UINT16 tag;          // bytes 2-3
    UINT32 retAddr;      // the host's return address (a SCSI message's least significant byte first)
    UINT32 uidHi, uidLo; // Query Node and Quiesce
    int uidValid;        // Query Node: UID high at most 0xFFFF
    UINT8 lun;           // byte 8
    UINT32 taskAttr;     // SNO_TASK_* of a command
    UINT32 reqType;      // SCSIREQ of the function
    UINT8 cdbLen;        // function 0x10: by the operation code's group
    UINT32 aenTag;       // function 0x20: 0xFFFFFFFF when disabling
} SsaSms;

PF_BEGIN_DECLS

// Decodes len bytes of a received SMS; the kind. Pure, any level.
int ssaSmsDecode(const UINT8* sms, int len, SsaSms* out);

extern ssainit* ssainit_list[SSA_MAX_HOSTS];
extern SsatCtrl* ssatCtrls[SSA_MAX_CTRLS];
extern int ssa_debug;
extern int ssa_cmd_trace;
extern int ssatargTaskPriority;
extern int ssatargTaskOptions;
extern int ssatargTaskStackSize;
extern int ssa_num_cards;
extern ITL* tAer;
// Channel access mask of each adapter's hosts (index 0..2): a set bit
// denies them the devices of a channel, bits as the Fibre Channel ports'
// mask: 0-9 parallel SCSI channels 1-10, 10-15 Fibre Channel ports 1-6,
// 16-18 SSA adapters 1-3. 0 (everything allowed) at start.
extern UINT32 ssaChanMask[SSA_MAX_CTRLS];

// ---- host side (5.182)
int ssatarg_init(void);
int ssaAcceptSmsCallback(SsaCtrl* ctrl, SsaTransaction* trans);
int ssaAcceptSms(SsaCtrl* ctrl, SsaTransaction* trans);
SsaTransaction* ssaAllocateAcceptTrans(void);
void ssatargInbound(SsaTransaction* trans, void* acceptBlock);
int targItProcess(SsaTransaction* trans, SNO* acceptBlock);
int ssaContinueSms(SsaCtrl* ctrl, SsaTransaction* trans);
int ssaIdevEntry(XACT* xact);
int ssaIdevDone(SNO* sno);
int ssaIdevGetInfo(IDEV* idev, int* type, int* chan, int* id, UINT32* nameHi, UINT32* nameLo, int* hostType);
int ssaIdevScsiOptions(IDEV* idev, void* inquiry);
int ssaIdevAenEnable(SNO* sno);
int ssaIdevAenSend(ITL* itl, void* sense, int len);
int ssaGetLuns(SNO* sno, void* buf, int len, int x);
int ssatargAenDisable(ITL* itl);
ssainit* ssatarg_add_initiator(SsaCtrl* ctrl, int adapterNumber, UINT32 path, UINT32 uidHi, UINT32 uidLo);
ssainit* ssatarg_lookup_uid(UINT32 uidHi, UINT32 uidLo);
ssainit* ssatarg_lookup_initiator(SsaCtrl* ctrl, UINT32 address);
int ssatarg_free_ssainit(ssainit* host);
int ssatargInitInit(ssainit* host, UINT32 path, UINT32 uidHi, UINT32 uidLo, SsaCtrl* ctrl);
int testAerSend(void);
// The TDEV a host of adapter ctrl reaches at router LUN lun: the device
// the map presents there when the adapter's mask allows it, else NULL.
TDEV* ssaHostDevice(SsaCtrl* ctrl, int lun);
// The shared device of LUNs without a device (CHECK CONDITION, ILLEGAL
// REQUEST, 25h/00h); a nexus bound to it is bound again once a device is
// presented at its LUN.
extern TDEV ssaNoLunTdev;
// A removed device's nexuses of the SSA hosts go to the no-LUN device.
void ssatargDeviceGone(TDEV* tdev);

// ---- device provider (5.183)
void ssaDeviceScan(void);
int ssaStartDevice(SsatCtrl* ssatCtrl, int index, UINT32 uidHi, UINT32 uidLo);
void ssaEventNotify(CsEventMessage* msg, void* arg);
void ssaTargetEventNotify(CsEventMessage* msg, void* adapterIndex);
int ssaTdevEntry(XACT* xact);
int ssaTdevGetInfo(TDEV* tdev, int* chan, int* id, int* lun, UINT32* uidHi, UINT32* uidLo);
int ssaTdevPostSense(SNO* sno, TDEV* tdev, UINT8* sense, int len);
int load_bnx_inquiry(UINT8* buf, int len);
int ssaTargTdevShow(SsaTdev* rec);
int ssaTargShow(void);

// Device-type setups of the parallel SCSI handlers (disks and tapes).
int scsintDirectSetup(TDEV* tdev);
int scsintSequentialSetup(TDEV* tdev);

PF_END_DECLS
