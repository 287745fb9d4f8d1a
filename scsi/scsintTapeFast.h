// The tape fast paths: READ(6) and WRITE(6) of a parallel-SCSI tape carried
// from the host side's command interrupt to the SIOP and back at interrupt
// level (the fast read, the fast write with early status and deferred
// errors), and the accelerated fixed-block read and piecewise write that
// the tape parse runs in its routing task.
#pragma once

#include "pf/types.h"
#include "routing/vcm.h"
#include "scsi/scsint.h"
#include "scsi/scsintTape.h"

// SNO marks shared with the Fibre Channel host side: a sequence
// retransmission was asked for (its offset in the SNO's second FC word);
// this handler serves retransmissions itself; the host side's
// status-prepared mark.
#define SNO_FLAG_TAPE_SRR 0x01000000u
#define SNO_FLAG_TAPE_OWN_SRR 0x02000000u
#define SNO_FLAG_TAPE_STATUS_PREP 0x00100000u

// The SNO's fast-kind byte of a fast READ or WRITE.
#define TAPE_FAST_RW 1

// Request outcome bits (CCB done) as the tape paths read them.
#define TAPE_C_TIMEOUT 0x0002
#define TAPE_C_UNDERRUN 0x0004
#define TAPE_C_SENSE_FAILED 0x0008
#define TAPE_C_ABORTED 0x0010
#define TAPE_C_ABORT_FAILED 0x0020
#define TAPE_C_FAILED 0x0080
#define TAPE_C_HW_ERROR 0x0100
#define TAPE_C_RESTARTED 0x4000

PF_BEGIN_DECLS

extern UINT32 fastReads;  // fast reads started

// ---- fast path (interrupt level or with the interrupt lock held; nothing waits)
void sctTapeFastCmd(SNO* sno, void* ccb);
void sctTapeFastCmdProcess(SNO* sno, void* buffer);
int scsiTapeProcessFastRead(SNO* sno);
void scsintTapeReadDataPartial(CCB* ccb);
void scsintTapeReadDone(CCB* ccb);
void scsintTapeSentPartialToHost(XACT* xact);
void scsintTapeFastReadDone(CCB* ccb);
void scsintTapeFastDone4(XACT* xact);
void scsintTapeFastDone(CCB* ccb);
void scsintTapeFastDone2(XACT* xact);

// ---- fast write with early status
int scsiTapeProcessFastWrite(SNO* sno, void* buffer);
void scsintTapeWriteCDBSent(CCB* ccb);
void scsintTapeDelayedDataIn(XACT* xact);
void scsitTapeWriteContinue(CCB* ccb);
void scsintTapeWriteDataSent(CCB* ccb);
void tapeWriteDone(CCB* ccb);
void tapeWriteDone2(XACT* xact);
void tapeWriteDone3(XACT* xact);

// ---- accelerated read and write (routing task)
int scsintTapeWait(CCB* ccb, XACT* xact);
void scsintTaskCallback(XACT* xact);
void scsintTaskCallbackReq(CCB* ccb);

// ---- what the three share
// A line of free text in the device's command log.
void tapeNote(SNO* sno, const char* format, ...) __attribute__((format(printf, 2, 3)));
// The fast command's large buffer (kept in its request block) and its size.
void* tapeFastBuffer(CCB* ccb);
// Fixed-format sense in the ITL: key, ASC, ASCQ; the ITL's sense length.
void tapeSense(ITL* itl, int key, int asc, int ascq);
// The device's sense in the ITL after CHECK CONDITION: the end-of-medium
// flag follows it (end of medium or early warning), a power-on or reset
// unit attention drops the reservation, and a write failure after early
// status becomes a deferred error with the ITL's mark. The sense is posted
// to the core and, for UNIT ATTENTION, to the other nexuses.
void tapeDriveSense(SNO* sno, bool write, bool early);
// ABORTED COMMAND 08h with the ASCQ of the request's outcome bits.
int tapeNoStatusAscq(UINT16 done);
// The finish of a fast command: request block, large buffer, active list.
void tapeFastRelease(SNO* sno, CCB* ccb);
// The host side's fast entry with the host step mark set; its result.
int tapeHostFast(SNO* sno, XACT* xact);
int tapeHostDone(SNO* sno);
// Fixed-mode bytes of a count of blocks: -1 when they do not fit.
INT64 tapeFixedBytes(UINT32 blocks, UINT32 blockLength);

PF_END_DECLS
