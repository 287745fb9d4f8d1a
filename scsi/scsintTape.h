// The tape handler: the device-type handler of sequential-access devices
// (peripheral device type 1) on every transport. Its setup picks the quirk
// row by INQUIRY vendor and product and fills the TDEV's operations; its
// parse carries every host command that did not take the fast path to the
// drive through the routing core's transaction steps, with the deferred
// errors, end-of-medium state and per-host drive settings of a tape.
#pragma once

#include "pf/types.h"
#include "core/amemTest.h"
#include "routing/vcm.h"
#include "scsi/scCmd.h"
#include "scsi/scsicomm.h"

// TDEV flags (t_info) of a tape.
#define TAPE_INFO_ALL_PAGES_MS 0x00000004u  // all-pages MODE SENSE assembled page by page
#define TAPE_INFO_EOM 0x00000010u           // end of medium seen
#define TAPE_INFO_MULTI_BLOCK 0x00000040u   // the fast path may write several blocks
#define TAPE_INFO_ACCEL 0x00000080u         // acceleration and fast path allowed
#define TAPE_INFO_DDF_DUE 0x00000100u       // data-path check before the next medium command
#define TAPE_INFO_NO_ALT_ID 0x04000000u     // never use the alternate initiator id

// ITL mark: a write was reported GOOD before the drive failed it; the
// stored sense is a deferred error (response code 71h).
#define ITL_FLAG_TAPE_DEFERRED 0x00040000u
// ITL mark: after stored sense was returned, REQUEST SENSE keeps answering
// from it.
#define ITL_FLAG_KEEP_SENSE ITL_FLAG_RS_SEEN

// Largest transfer the handler moves in one piece.
#define TAPE_MAX_XFER 0x200000

// The drive settings a host last saw or set, per ITL (I/O memory).
typedef struct {
    UINT8 valid;         // 1 once filled
    UINT8 density;       // density code
    UINT8 bufferedMode;  // 3 bits
    UINT8 speed;         // 4 bits
    UINT8 mediumType;
    UINT8 pad[3];
    UINT32 blockLength;
} TapeCtx;

// Quirk rows: a vendor row names its product table; a product table ends
// with a row whose pattern is NULL, whose flags and setup apply to every
// other product of the vendor.
typedef struct {
    const char* pattern;
    const char* description;
    UINT32 flags;
    int (*setup)(TDEV* tdev);
} TapeProductRow;

typedef struct {
    const char* pattern;  // NULL ends the list (its table: generic_tapes)
    const TapeProductRow* products;
} TapeVendorRow;

PF_BEGIN_DECLS

extern const TapeVendorRow tape_svl[];
extern int scsintTapeDebug;

int scsintSequentialSetup(TDEV* tdev);
int scsintTapeParse(SNO* sno);
int scsintTapeShow(TDEV* tdev);
int scsintTapePreserve(SNO* sno);
int scsintTapeRestore(SNO* sno);
TapeCtx* scsintTapeGetTsp(ITL* itl);
int tapeDdfTest(SNO* sno);
int korTapeMS(SNO* sno, UINT8* buf, int allocLen, int dbd, int pageControl, int cdbLen);
int kor7QXXSetup(TDEV* tdev);
int stkSetup(TDEV* tdev);
int kor7QXXgetSn(TDEV* tdev, char* out, int max);
int kortapeSetEW(TDEV* tdev);
int tapeEOT(int devId, int on);

// Fast path and accelerated read and write of a tape.
int scsintTapeFastParse(SNO* sno);
int scsintTapeFixedRead(SNO* sno);
int scsintTapeWrite(SNO* sno);

PF_END_DECLS
