// Vital product data: the unit's identity record in its own flash block.
// The record is never rewritten in place: each change appends a revision
// behind the current one and marks the older ones superseded, until the
// block's 73 slots are used. This component owns the record format, the
// revision store, the field getters and setters, the edition setters, the
// show commands and the operator's prompt routines.
//
// Every operation that stores a record takes the program guard
// (flashProgramGuard) as its last argument.
#pragma once

#include "pf/sem.h"
#include "pf/types.h"

// The record: fixed-width blank-padded ASCII fields (offsets and widths are
// the stored format).
#define VPD_REC_SIZE 1772
#define VPD_MAGIC_OFF 0  // "#QNVVPD#"
#define VPD_REV_OFF 8    // "1111" current, "0000" superseded
#define VPD_MFG_OFF 12
#define VPD_OEM_OFF 28
#define VPD_NAME_OFF 44
#define VPD_UID_OFF 60  // 32
#define VPD_SN_OFF 92
#define VPD_ASSY_HCO_OFF 108
#define VPD_RID_OFF 124
#define VPD_FW_ID_OFF 140  // 32
#define VPD_FW_VEND_OFF 172
#define VPD_FW_VERS_OFF 188
#define VPD_DATE_OFF 204
#define VPD_CFG_FS_OFF 220
#define VPD_CODE_FS_OFF 236
#define VPD_ABOARD_OFF 252  // processor board block, 148
#define VPD_ETH_OFF 400     // fixed device blocks, 88
#define VPD_FC1_OFF 488
#define VPD_FC2_OFF 576
#define VPD_OPT1_OFF 664  // option card blocks, 168
#define VPD_OPT2_OFF 832
#define VPD_RS1_OFF 1000  // serial port blocks, 132
#define VPD_RS2_OFF 1132
#define VPD_BBOARD_OFF 1264
#define VPD_SCSI1_OFF 1412
#define VPD_SCSI2_OFF 1500
#define VPD_SCSI3_OFF 1588
#define VPD_SCSI4_OFF 1676
#define VPD_CRC_OFF 1764  // 8 lower-case hex digits of the CRC of bytes 0..1763
// Offsets inside a processor board block.
#define VPD_PB_NAME 0
#define VPD_PB_SN 16
#define VPD_PB_HCO 32
// The block: slots k * 1772, k = 0..72.
#define VPD_SLOTS 73
#define VPD_LAST_SLOT_OFF 129299

typedef struct {
    char b[VPD_REC_SIZE];
} VpdRecord;

PF_BEGIN_DECLS

extern int currentVpdOffset;  // the current record's offset, -1 until found
extern SEM_ID vpdSem;

// ---- the store
// Offset of the current record; -1 when every slot holds a superseded
// record, -2 on a read failure or semaphore time-out, -3 when the block
// holds no current record but has room.
int getVpdOffset(void);
// The current record in buf (NULL: a new 1772-byte buffer), or NULL when
// there is none or its CRC fails.
char* sysVpdGet(char* buf);
// Stores rec as the new current record. 0 or -1.
STATUS sysVpdSet(char* rec, UINT32 guard);
STATUS sysVpdRawGet(char* buf, int len, int offset);
STATUS sysVpdRawSet(const char* buf, int len, int offset, UINT32 guard);
STATUS sysVpdInitialize(void);
STATUS sysVpdDefaultSettings(char* rec, const char* serial, const char* uid, const char* serialA, const char* serialB);
STATUS vpdCurrentDateSet(char* rec);
STATUS sysVpdProgramDefaults(UINT32 guard, const char* serial, const char* uid, const char* serialA,
                             const char* serialB);

// ---- fields. The text getters leave an empty text when no record can be
// read (and return -1).
STATUS sysVpdSnGet(char* buf);        // 17 bytes
STATUS sysVpdRidGet(char* buf);       // 17 bytes
STATUS sysVpdABoardSnGet(char* buf);  // 17 bytes
STATUS sysVpdUidGet(char* buf);       // 32 bytes, zero-filled without a record
STATUS sysVpdUidSet(const char* uid, UINT32 guard);
STATUS ridtag(const char* tag, UINT32 guard);
STATUS ridTag(const char* tag, UINT32 guard);
STATUS sysVpdSetFwMode(const char* id, const char* vendor, const char* version, UINT32 guard);
STATUS sysVpdGetFwMode(char* id, char* vendor, char* version);
int sysVpdHcoSet(const char* aLevel, const char* bLevel, UINT32 guard);

// ---- editions: 0, -1 wrong guard, -2 no readable record, -3 store failed
int sysVpdMorvSet(UINT32 guard);
int sysVpdKXRSet(UINT32 guard);
int sysVpdVarnelithSet(UINT32 guard);
int sysVpdKORSet(UINT32 guard);
int sysVpdKORKXRQ75Set(UINT32 guard);
int sysVpdKORZRNQ70Set(UINT32 guard);
int sysVpdOVRAKXRQ75Set(UINT32 guard);
int sysVpdOVRAZRNQ70Set(UINT32 guard);
int sysVpdMORVKXRQ75Set(UINT32 guard);
int sysVpdMORVZRNQ70Set(UINT32 guard);

// ---- shows
STATUS sysVpdShowAll(void);
STATUS sysVpdShow(int which);
STATUS sysVpdShowBase(const char* rec);
STATUS sysVpdShowABoard(const char* rec);
STATUS sysVpdShowBBoard(const char* rec);
void sysVpdShowProcBd(const char* block);
void sysVpdShowIoFix(const char* block);
void sysVpdShowOptions(const char* block);
void sysVpdShowRS232(const char* block);
void sysVpdShowBusId(const char* p);
void showOrNa(const char* fmt, const char* field);

// ---- operator prompts (console)
int setParam(const char* label, char* field, int width, int flags);
// -1 for yes, 0 for anything else (an empty answer included).
int confirm(void);
int confirmN(void);

PF_END_DECLS
