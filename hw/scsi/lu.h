// Emulated SCSI logical units, independent of the wire they sit behind.
//
// A transport's port model (the parallel SCSI bus, a Fibre Channel loop or
// fabric, an SSA web) finds a target by its bus name and id, and hands each
// command to one of the target's LUNs as a task: a CDB with its initiator,
// tag and task attribute. The unit queues the task, runs it when the queue
// rules allow, and then the port moves its data in as many pieces as it
// likes (it may disconnect between pieces), takes its status and sense, and
// finishes it. Task management, resets and unit attentions reach the unit
// through the calls below; a fault injector between port and unit can
// change any answer.
//
// Threads: every call may be made from any host thread; a unit serialises
// them with its own lock and never holds that lock while it calls the
// port back. A unit backed by memory answers in the caller's context,
// without a thread switch: hwLuSubmit returns with the task already in its
// data or status phase unless the queue holds it back. Only answers that
// come later (a queued task that starts when the one before finishes, a
// slow answer injected for a test, an abort by another initiator) reach the
// port through its `ready` callback, possibly from another host thread.
//
// Sense data is fixed format (response code 70h, or 71h for a deferred
// error). Status bytes are the SAM ones (HW_LU_GOOD ...).
#pragma once

#include "pf/types.h"

// Status bytes.
#define HW_LU_GOOD 0x00
#define HW_LU_CHECK_CONDITION 0x02
#define HW_LU_CONDITION_MET 0x04
#define HW_LU_BUSY 0x08
#define HW_LU_RESERVATION_CONFLICT 0x18
#define HW_LU_TASK_SET_FULL 0x28
#define HW_LU_ACA_ACTIVE 0x30
#define HW_LU_TASK_ABORTED 0x40

// Task attributes (the SAM codes, as Fibre Channel carries them; the
// parallel bus's queue tag messages 20h, 21h, 22h, 24h map onto them, and
// a command without a queue tag is HW_LU_UNTAGGED).
#define HW_LU_SIMPLE 0
#define HW_LU_HEAD_OF_QUEUE 1
#define HW_LU_ORDERED 2
#define HW_LU_ACA 4
#define HW_LU_UNTAGGED 8

// Peripheral device types.
#define HW_LU_TYPE_DISK 0x00
#define HW_LU_TYPE_TAPE 0x01
#define HW_LU_TYPE_PROCESSOR 0x03
#define HW_LU_TYPE_WORM 0x04
#define HW_LU_TYPE_CDROM 0x05
#define HW_LU_TYPE_OPTICAL 0x07
#define HW_LU_TYPE_CHANGER 0x08
#define HW_LU_TYPE_ARRAY 0x0C
#define HW_LU_TYPE_NONE 0x1F

// Sense keys.
#define HW_LU_NO_SENSE 0x0
#define HW_LU_RECOVERED_ERROR 0x1
#define HW_LU_NOT_READY 0x2
#define HW_LU_MEDIUM_ERROR 0x3
#define HW_LU_HARDWARE_ERROR 0x4
#define HW_LU_ILLEGAL_REQUEST 0x5
#define HW_LU_UNIT_ATTENTION 0x6
#define HW_LU_DATA_PROTECT 0x7
#define HW_LU_BLANK_CHECK 0x8
#define HW_LU_ABORTED_COMMAND 0xB
#define HW_LU_VOLUME_OVERFLOW 0xD
#define HW_LU_MISCOMPARE 0xE

#define HW_LU_MAX_CDB 16
#define HW_LU_SENSE_LEN 18     // the fixed-format sense every unit returns
#define HW_LU_MAX_LUNS 8       // LUNs per target
#define HW_LU_NAME_LEN 32      // bus names: "scsi.0", "fc.1", "ssa.0"

// Phases of a task, as the port sees them.
enum HwLuPhase {
    HW_LU_QUEUED,    // in the task set, not started (wait for ready)
    HW_LU_DATA_IN,   // data for the initiator: hwLuDataIn, `left` bytes to go
    HW_LU_DATA_OUT,  // data from the initiator: hwLuDataOut, `left` bytes to go
    HW_LU_STATUS,    // status and sense are set: take them, then hwLuFinish
    HW_LU_WAITING,   // started, the answer comes later (wait for ready)
    HW_LU_ABORTED,   // ended by task management or a reset: no status; the
                     // unit has let go of the task (no hwLuFinish)
};

struct HwLu;
struct HwLuTarget;
struct HwLuTask;

// What a port gives each task: its callbacks.
struct HwLuPortOps {
    // The task left HW_LU_QUEUED or HW_LU_WAITING by something other than
    // the port's own call (it started after the tasks before it finished,
    // a slow answer arrived), or was aborted (phase HW_LU_ABORTED). Called
    // from any host thread, without the unit's lock; it may call back into
    // the unit. Filled by the port; required.
    void (*ready)(struct HwLuTask* t);
};

// One command. The port owns the structure (it lives until hwLuFinish
// returns, or until ready reports HW_LU_ABORTED); it fills the fields
// above the line before hwLuSubmit and reads those below it.
struct HwLuTask {
    UINT64 initiator;  // who sent it: the port's name for the initiator
                       // (bus id, port id); reservations, unit attentions
                       // and sense are kept per initiator
    UINT32 tag;        // queue tag (ignored for HW_LU_UNTAGGED)
    int attr;          // HW_LU_SIMPLE ...
    int lun;           // the LUN addressed (0 to 255)
    UINT8 cdb[HW_LU_MAX_CDB];
    int cdbLen;        // bytes the port received (the unit checks the
                       // length its group code needs)
    UINT32 expected;   // bytes the initiator expects to move (0: as the
                       // CDB says, the parallel bus's case)
    const struct HwLuPortOps* ops;
    void* port;        // the port's own context
    // ---- set by the unit
    enum HwLuPhase phase;
    UINT32 left;       // bytes still to move in the current data phase
    UINT32 moved;      // bytes moved so far in either direction
    int status;        // valid in HW_LU_STATUS
    UINT8 sense[HW_LU_SENSE_LEN];  // valid when status is CHECK CONDITION
    int senseLen;      // 0 when there is no sense
    UINT32 residue;    // expected minus moved, when expected was given
    int dropStatus;    // an injected fault: how no status goes back
                       // (0 it goes, 1 the connection is let go, 2 the
                       // bus is reset)
    // ---- the unit's own
    struct HwLuTask* next;        // in the task set
    struct HwLuTask* notifyNext;  // in a list of ready callbacks to make
    struct HwLu* lu;
    UINT32 serial;
    int state;
    int later;         // the phase a slow answer shows when its time comes
    int traceIx;
    int stream;        // the data phase moves backing bytes (not buf)
    UINT64 pos;        // next byte of the backing to move
    UINT32 len;        // total bytes of the data phase
    UINT8* buf;        // answer or parameter data
    UINT32 bufSize;
    UINT32 bufCap;     // bytes allocated behind a large buf
    UINT32 aux[4];     // the unit kind's own per-command values
    UINT8 small[256];  // buf for small answers and parameter lists
};

// A unit's identity, as INQUIRY and the VPD pages report it. Set from the
// board description; any field may be changed before the unit is made.
struct HwLuIdentity {
    char vendor[9];        // blank-padded to 8 in INQUIRY
    char product[17];      // to 16
    char revision[5];      // to 4
    char serial[33];       // page 80h ("" none)
    UINT64 wwn;            // NAA name in page 83h (0: made from the serial)
    int qualifier;         // peripheral qualifier of this LUN (0)
    int type;              // peripheral device type (HW_LU_TYPE_...)
    int ansi;              // version byte (2: SCSI-2, 3: SPC, 4: SPC-2, 5: SPC-3)
    int removable;         // RMB
    int normaca, hisup, cmdque, wbus16, sync, linked, reladr, sftre, mchngr;
    UINT8 vendorBytes[20]; // INQUIRY bytes 36-55 (vendor specific)
    int vendorLen;         // how many of them there are (0: none)
    int queueDepth;        // tasks the unit accepts before TASK SET FULL
};

// The kinds of unit.
enum HwLuKind {
    HW_LU_DISK, HW_LU_TAPE, HW_LU_CHANGER, HW_LU_CDROM, HW_LU_OPTICAL,
    HW_LU_WORM, HW_LU_PROCESSOR, HW_LU_ARRAY,
};

// What is needed to make a unit.
struct HwLuConfig {
    enum HwLuKind kind;
    struct HwLuIdentity id;
    char file[256];        // backing (disk, CD, optical image, tape medium,
                           // changer state) in the state folder; "" memory
    UINT32 blockSize;      // disks and optical: 512, 520 ...; tape: 0
                           // variable, else the fixed block size
    UINT64 blocks;         // disks: capacity; tape: medium size in bytes / 512
    int loaded;            // removable media: a medium is in at power-on
    int writeProtect;      // the medium is write protected
    // Vendor mode pages beyond the kind's own (zero-filled, 14 bytes of
    // parameters, changeable), as some drives have and their handlers read.
    UINT8 extraPages[16];
    int extraPageCount;
    // Changers: element counts and first addresses, and the drives (the
    // tape units that its data transfer elements are).
    int slots, drives, ports;
    struct HwLu* drive[8];
    int firstSlot, firstDrive, firstPort, transport;
    int volumes;           // slots filled at first power-on (labelled by
                           // volumeTag as "%s%03d")
    char volumeTag[16];
};

// Faults a test injects; the unit applies the first that matches a new
// command (after the queue, before the command runs).
enum HwLuFaultKind {
    HW_LU_FAULT_NONE,
    HW_LU_FAULT_CHECK,       // CHECK CONDITION with key/asc/ascq
    HW_LU_FAULT_STATUS,      // the status byte `status` (BUSY, TASK SET FULL,
                             // RESERVATION CONFLICT ...)
    HW_LU_FAULT_HANG,        // no answer until aborted or reset
    HW_LU_FAULT_SLOW,        // the answer after delayMs
    HW_LU_FAULT_MEDIUM,      // MEDIUM ERROR 11h/00h on any read of lba
    HW_LU_FAULT_RESET,       // the unit sees a bus reset before the command
    HW_LU_FAULT_DROP,        // the command runs, then its port lets the
                             // connection go without status (on a parallel
                             // bus: an unexpected disconnect)
    HW_LU_FAULT_DROP_RESET,  // the command runs, then its port resets the
                             // bus in place of status (parallel SCSI)
};

struct HwLuFault {
    enum HwLuFaultKind kind;
    int opcode;            // only commands with this operation code (-1 any)
    int nth;               // only the nth matching command from now (0 every)
    int count;             // how many times (0: until cleared)
    int status;
    int key, asc, ascq;
    UINT64 lba;
    int delayMs;
};

// One command as the unit saw it.
struct HwLuTraceEntry {
    UINT64 initiator;
    UINT32 tag;
    int attr;
    UINT8 cdb[HW_LU_MAX_CDB];
    int cdbLen;
    int status;            // -1: aborted
    int key, asc, ascq;
};

PF_BEGIN_DECLS

// ---- targets and units

// Makes a unit from cfg and puts it at bus, id, lun (the target is made
// with its first LUN). Returns it, or NULL with errno (EEXIST, EINVAL, EIO
// from its backing). Units in the state folder stateDir keep their media
// ("" keeps none).
struct HwLu* hwLuCreate(const char* bus, int id, int lun, const struct HwLuConfig* cfg, const char* stateDir);
// The target at bus and id, or NULL (nothing answers selection there).
struct HwLuTarget* hwLuTargetFind(const char* bus, int id);
// The index-th target of a bus in id order (for transports that list them).
struct HwLuTarget* hwLuTargetAt(const char* bus, int index);
int hwLuTargetId(const struct HwLuTarget* t);
// The unit at a LUN, or NULL.
struct HwLu* hwLuAt(struct HwLuTarget* t, int lun);
// What the target as a whole reports of itself (its transfer abilities for
// the bus's negotiation: wbus16, sync): the identity of its lowest LUN.
const struct HwLuIdentity* hwLuTargetIdentity(struct HwLuTarget* t);
// Removes every target and unit (tests); their media stay in their files.
void hwLuDestroyAll(void);

// ---- commands

// Hands a task to the target's LUN t->lun. Never blocks. On return the
// task's phase says what to do next (see HwLuPhase). A LUN without a unit
// answers as a target does: INQUIRY with qualifier 3 (or 1 where the board
// says a unit is supported there), REQUEST SENSE and REPORT LUNS, anything
// else CHECK CONDITION 25h/00h.
void hwLuSubmit(struct HwLuTarget* tg, struct HwLuTask* t);
// Moves up to n bytes of a DATA IN phase into dst; returns the bytes moved
// (0 outside that phase). The phase changes when the last byte has gone.
UINT32 hwLuDataIn(struct HwLuTask* t, void* dst, UINT32 n);
// Takes up to n bytes of a DATA OUT phase from src; returns the bytes
// taken. When the last byte arrives the command runs (the phase then
// becomes HW_LU_STATUS, or HW_LU_WAITING for a slow answer).
UINT32 hwLuDataOut(struct HwLuTask* t, const void* src, UINT32 n);
// Ends a task whose status the port has taken; starts the tasks the queue
// held back behind it (their ready callbacks run before this returns). A
// port may also end a task in its data phase (the initiator takes no more
// data): the rest is dropped. Sets t->residue when t->expected was given.
void hwLuFinish(struct HwLuTask* t);

// ---- task management (each returns the SAM service response: 0 function
// complete, -1 with errno ENOENT "no such task" / ENODEV "no such LUN")

int hwLuAbortTask(struct HwLuTarget* tg, int lun, UINT64 initiator, UINT32 tag);
int hwLuAbortTaskSet(struct HwLuTarget* tg, int lun, UINT64 initiator);
int hwLuClearTaskSet(struct HwLuTarget* tg, int lun, UINT64 initiator);
int hwLuClearAca(struct HwLuTarget* tg, int lun, UINT64 initiator);
int hwLuLunReset(struct HwLuTarget* tg, int lun, UINT64 initiator);
// A target reset (BUS DEVICE RESET, TARGET RESET): every LUN is reset.
int hwLuTargetReset(struct HwLuTarget* tg, UINT64 initiator);
// The bus the targets sit on was reset: every unit on it is reset.
void hwLuBusReset(const char* bus);
// The initiator logged out or left the bus: its tasks are aborted and its
// sense is dropped (its reservations stay, as a real device keeps them).
void hwLuInitiatorGone(struct HwLuTarget* tg, UINT64 initiator);

// ---- unit state for tests and the board

const struct HwLuIdentity* hwLuIdentity(const struct HwLu* lu);
enum HwLuKind hwLuKind(const struct HwLu* lu);
// Queues a unit attention for every initiator (or only `initiator` when
// one is given; all: HW_LU_ALL).
#define HW_LU_ALL (~(UINT64)0)
void hwLuUnitAttention(struct HwLu* lu, UINT64 initiator, int asc, int ascq);
// Power cycle: queue emptied, reservations and mode pages back to their
// saved values, power-on unit attention for everyone.
void hwLuPowerOn(struct HwLu* lu);
int hwLuFaultSet(struct HwLu* lu, const struct HwLuFault* f);  // up to 8 at once
void hwLuFaultClear(struct HwLu* lu);
// The commands received (the last 256): count, and the index-th (oldest
// first); hwLuTraceClear forgets them.
int hwLuTraceCount(const struct HwLu* lu);
int hwLuTraceGet(const struct HwLu* lu, int index, struct HwLuTraceEntry* e);
void hwLuTraceClear(struct HwLu* lu);

// Removable media of tapes, CDs and optical units: put a medium in (file:
// its backing, "" a fresh memory medium) or take it out. Changers call
// these when they move a cartridge into or out of a drive.
int hwLuMediumLoad(struct HwLu* lu, const char* file);
int hwLuMediumUnload(struct HwLu* lu);
int hwLuMediumPresent(const struct HwLu* lu);

// Runs one command to completion from a buffer (tests, tools): data is the
// data-out bytes or receives the data-in bytes (up to n). Returns the
// status; sense (18 bytes) and *moved when given.
int hwLuRun(struct HwLuTarget* tg, int lun, UINT64 initiator, const UINT8* cdb, int cdbLen, void* data,
            UINT32 n, UINT8* sense, UINT32* moved);

PF_END_DECLS
