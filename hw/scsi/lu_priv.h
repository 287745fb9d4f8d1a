// What the logical-unit core shares with the unit kinds (disk, tape,
// changer, CD, processor, array): the unit record, the kind's table of
// operations, and the helpers that answer a command.
#pragma once

#include <mutex>

#include "core/byteOrder.h"
#include "hw/scsi/lu.h"

#define LU_MAX_INITIATORS 32
#define LU_MAX_UA 8
#define LU_MAX_PAGES 12
#define LU_PAGE_MAX 64
#define LU_MAX_FAULTS 8
#define LU_TRACE 256
#define LU_RW_BUFFER 65536

// Task states (HwLuTask::state).
enum { LU_TS_QUEUED, LU_TS_RUNNING, LU_TS_HANG, LU_TS_SLOW };

// A mode page: its bytes from the page code on (length `len`, the header
// included), with the changeable mask.
struct LuPage {
    UINT8 code, len;
    UINT8 cur[LU_PAGE_MAX], chg[LU_PAGE_MAX], def[LU_PAGE_MAX], sav[LU_PAGE_MAX];
};

// What the unit keeps of each initiator it has heard from.
struct LuInitiator {
    UINT64 id;
    int used;
    UINT16 ua[LU_MAX_UA];  // pending unit attentions, asc << 8 | ascq, oldest first
    int uaCount;
    UINT8 sense[HW_LU_SENSE_LEN];  // sense of its last CHECK CONDITION, until its next command
    int hasSense;
    UINT8 deferred[HW_LU_SENSE_LEN];  // a deferred error waiting for its next command
    int hasDeferred;
};

struct LuFaultSlot {
    struct HwLuFault f;
    int seen;              // matching commands so far
    int fired;
};

// A unit kind. Every slot is called with the unit's lock held, from the
// context of the port call that got there (or hwLuCreate), and must not
// block for long (file I/O of a backing is fine). Slots may be NULL.
struct LuType {
    // Makes the kind's own state (lu->priv) from the configuration and opens
    // the backing; -1 with errno.
    int (*init)(struct HwLu* lu, const struct HwLuConfig* cfg, const char* stateDir);
    void (*destroy)(struct HwLu* lu);
    // Runs a command: returns 1 when it took the command (it set a data
    // phase or a status), 0 to leave it to the shared commands.
    int (*command)(struct HwLu* lu, struct HwLuTask* t);
    // The DATA OUT bytes of a command that collected them into t->buf
    // arrived; the command runs.
    void (*dataOut)(struct HwLu* lu, struct HwLuTask* t);
    // Streamed data phases: n bytes of the backing at t->pos. Returns 0, or
    // -1 after setting a CHECK CONDITION on t (the phase then ends).
    int (*read)(struct HwLu* lu, struct HwLuTask* t, UINT8* dst, UINT32 n);
    int (*write)(struct HwLu* lu, struct HwLuTask* t, const UINT8* src, UINT32 n);
    // The last byte of a streamed phase moved: sets the status.
    void (*streamDone)(struct HwLu* lu, struct HwLuTask* t);
    // A reset (powerOn: also a power cycle) reached the unit.
    void (*reset)(struct HwLu* lu, int powerOn);
    // TEST UNIT READY and every medium access: 0 ready, else -1 with the
    // CHECK CONDITION set on t.
    int (*ready)(struct HwLu* lu, struct HwLuTask* t);
    // The mode parameter header's medium type and device-specific byte, and
    // the block descriptor (NULL: none); a MODE SELECT's header byte and
    // block descriptor (0, or -1 with a CHECK CONDITION set on t).
    UINT8 (*devSpecific)(struct HwLu* lu);
    UINT8 (*mediumType)(struct HwLu* lu);
    void (*blockDesc)(struct HwLu* lu, UINT8* d8);
    int (*select)(struct HwLu* lu, struct HwLuTask* t, UINT8 devSpecific, const UINT8* d8);
    // A mode page changed (by MODE SELECT).
    void (*pageChanged)(struct HwLu* lu, int code);
    // VPD pages of the kind beyond 00h, 80h and 83h: the page into buf
    // (up to 252 bytes), returning its length, or -1 for a page it lacks;
    // `pages` lists them for page 00h.
    int (*vpd)(struct HwLu* lu, int page, UINT8* buf);
    const UINT8* pages;
    int pageCount;
    // Removable media.
    int (*load)(struct HwLu* lu, const char* file);
    int (*unload)(struct HwLu* lu);
    int (*present)(const struct HwLu* lu);
    // The DATA OUT bytes of a collecting command, all of them at data (the
    // port's own bytes, there for the call only): the command runs as from
    // dataOut. NULL: they are always collected into t->buf.
    void (*dataOutFrom)(struct HwLu* lu, struct HwLuTask* t, const UINT8* data);
};

struct HwLu {
    std::mutex mu;
    enum HwLuKind kind;
    const struct LuType* type;
    void* priv;
    struct HwLuIdentity id;
    int ansiPowerOn;  // the version byte a power cycle goes back to
    struct HwLuTarget* target;
    int lun;
    char stateDir[256];
    // The task set, oldest first (head of queue tasks go in front).
    struct HwLuTask* set;
    int setCount;
    struct HwLuTask* pending;  // ended while a command ran; told after the lock

    UINT32 serials;
    // Auto contingent allegiance: the initiator whose NACA=1 command ended
    // in CHECK CONDITION, until CLEAR ACA.
    int aca;
    UINT64 acaInitiator;
    struct LuInitiator init[LU_MAX_INITIATORS];
    int initNext;
    int powerOnUa;  // initiators not yet seen get 29h/00h
    // SCSI-2 reservation.
    int reserved;
    UINT64 holder;
    int prevent;    // PREVENT ALLOW MEDIUM REMOVAL, a count of initiators
    struct LuPage pages[LU_MAX_PAGES];
    int pageCount;
    struct LuFaultSlot faults[LU_MAX_FAULTS];
    int faultCount;
    struct HwLuTraceEntry trace[LU_TRACE];
    int traceHead, traceCount;
    UINT8* rwBuffer;  // READ/WRITE BUFFER's buffer
    // The last large answer or parameter buffer a command gave back, kept
    // for the next (a 256 KiB record a command would otherwise map afresh).
    UINT8* spare;
    UINT32 spareSize;
    UINT8 diagPage[8];
};

// ---- answers (all with the unit's lock held)

// Sets fixed-format sense on t and CHECK CONDITION; returns -1.
int luCheck(struct HwLuTask* t, int key, int asc, int ascq);
// The same with INFORMATION (valid), and the filemark, EOM and ILI bits
// (flags: 0x80 filemark, 0x40 EOM, 0x20 ILI).
int luCheckInfo(struct HwLuTask* t, int key, int asc, int ascq, UINT32 info, int flags);
// ILLEGAL REQUEST INVALID FIELD IN CDB (24h) or IN PARAMETER LIST (26h)
// with the field pointer at byte, bit (bit -1: no bit pointer).
int luBadField(struct HwLuTask* t, int inCdb, int byte, int bit);
// ILLEGAL REQUEST with asc/ascq and no field pointer.
int luIllegal(struct HwLuTask* t, int asc, int ascq);
// The sense key specific bytes 15-17 of a sense already set on t.
void luSenseKeySpecific(struct HwLuTask* t, UINT32 v);
void luGood(struct HwLuTask* t);
void luStatus(struct HwLuTask* t, int status);
// A DATA IN phase of len bytes from data (copied), cut to alloc; status GOOD.
void luDataIn(struct HwLuTask* t, const void* data, UINT32 len, UINT32 alloc);
// A DATA IN or OUT phase of len bytes streamed from the backing at pos.
void luStreamIn(struct HwLuTask* t, UINT64 pos, UINT32 len);
void luStreamOut(struct HwLuTask* t, UINT64 pos, UINT32 len);
// A DATA OUT phase collecting len bytes into t->buf, then the kind's dataOut
// (or the shared command's). Returns -1 when no memory (status set).
int luCollect(struct HwLuTask* t, UINT32 len);
// A buffer of n bytes for the answer of t (t->small or allocated); NULL
// when none (BUSY status set).
UINT8* luBuffer(struct HwLuTask* t, UINT32 n);

// Unit attention for every initiator known but `except` (HW_LU_ALL: none
// excepted), and for those not yet seen when `unseen`.
void luUaAll(struct HwLu* lu, UINT64 except, int asc, int ascq);
// A deferred error for the initiator.
void luDeferred(struct HwLu* lu, UINT64 initiator, const UINT8* sense);
struct LuInitiator* luInitiator(struct HwLu* lu, UINT64 id);
// Adds a mode page with its defaults and changeable mask (len bytes from
// the page code on).
void luAddPage(struct HwLu* lu, const UINT8* def, const UINT8* chg, int len);
struct LuPage* luPage(struct HwLu* lu, int code);
// A medium fault injected at one of the blocks [lba, lba + n): returns 1
// and the first such block in *bad.
int luMediumFault(struct HwLu* lu, UINT64 lba, UINT64 n, UINT64* bad);
// The CDB length its group code gives (0: vendor or variable length), and
// its control byte.
int luCdbLength(UINT8 op);
int luControl(const struct HwLuTask* t);
// Pads src into an n-byte blank-filled field.
void luPadCopy(UINT8* dst, const char* src, int n);
// The file path for a backing: file itself when absolute, else in the
// unit's state folder; "" for memory (no file, or no state folder there).
void luPath(const struct HwLu* lu, const char* file, char* out, int n);

// The kinds.
extern const struct LuType luDiskType, luCdType, luTapeType, luChangerType, luProcessorType;
