// The router's own SCSI commands to its devices: one internal IDEV for all
// of them, one internal ITL per TDEV made on first use, the submit-and-wait
// family around vcmCmd, the one-call command sendScsiCdb with its INQUIRY
// form, and the serial-number reads built on them.
//
// An internal SNO carries in its IDEV words: [0] its semaphore (FIFO, made
// empty), [1] the result word, [2] the caller's buffer, [3] the caller's
// length (on return the end of the data a read delivered); its hostLen is
// the caller's length.
#pragma once

#include "pf/types.h"
#include "routing/vcm.h"

#define SC_NO_STATUS (-2)  // result word while a waiting submit has no status
#define SC_PENDING (-3)    // result word after scSnoCmdNoWait until status comes

PF_BEGIN_DECLS

extern IDEV* scItlIdev;

// Internal IDEV operations: the transfer step (copies between the XACT and
// the caller's buffer, notes the status; 0), done (gives the semaphore; 0)
// and getInfo (type 0, the router's node name; 0).
int scEntry(XACT* xact);
int scDone(SNO* sno);
int scIdevInfoGet(IDEV* idev, int* type, int* chan, int* id, UINT32* nameHi, UINT32* nameLo, int* hostType);
// Takes the SNO's semaphore within ticks; the semaphore's result.
int scWait(SNO* sno, int ticks);
// The device's internal ITL, made on first use (never twice); NULL with
// EINVAL for a NULL tdev, or when memory is short. Task level.
ITL* scItlGet(TDEV* tdev);
ITL* t_itlGet(int routerLun);
// Submit and wait (forever, or ticks): the result word, a status returned
// at once, or -1 (logged). Task level.
int scSnoCmd(SNO* sno);
int scSnoCmdTimeout(SNO* sno, int ticks);
// Submit only; vcmCmd's result. Then wait up to 60 s, or look without waiting.
int scSnoCmdNoWait(SNO* sno);
int scSnoCmdComplete(SNO* sno);
int scSnoCmdCompleteNoWait(SNO* sno);
// One whole internal command: the status, or a negative error. Task level.
int sendScsiCdb(TDEV* tdev, UINT8* cdb, UINT8* buf, int len, int* resid);
// INQUIRY through sendScsiCdb; len 0 stands for 36.
int sendInq(TDEV* tdev, UINT8* buf, int len, int evpd, int page);
// Serial number as a page-80h image: bytes stored (0 only without a work
// buffer); scsiRequestSn: 0 or -1. Task level.
int scsiGetSn(TDEV* tdev, UINT8* out, int max);
int scsiRequestSn(TDEV* tdev, UINT8* out, int max);
// VPD page 83h: its length (page length + 4), 0 on failure. Task level.
int scsiGet83(TDEV* tdev, UINT8* out, int max);
// Operator test: REQUEST SENSE on an ITL into buf; the status or -1.
int testReqSense(ITL* itl, UINT8* buf, int len);

// Fills an internal SNO for itl (attribute 20h, tag 0, no data buffer, a
// new semaphore, the caller's buffer and length, which is also the host
// length). 0, -1 without semaphore.
int scSnoPrepare(SNO* sno, ITL* itl, UINT8* cdb, UINT8* buf, int len);
// Length of a CDB by its operation code's group (10 for the reserved and
// vendor-specific groups).
int scCdbLen(int opcode);
// Deletes the SNO's semaphore and returns it to the pool.
void scSnoRelease(SNO* sno);

PF_END_DECLS
