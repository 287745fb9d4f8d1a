// A parallel SCSI bus: 16 ids, one connection at a time between an
// initiator and a target, the six information transfer phases, bus reset
// seen by every device. Devices (SCRIPTS chips, target ports in front of
// logical units, host initiators driven by tests) plug in as tables of
// operations; the bus brokers selection, reselection and disconnection.
//
// The target of a connection drives the phases; the other side either pulls
// (an initiator reads the phase and moves bytes through the target's xfer
// operation) or, when the initiator is passive (a host initiator model
// facing a chip in target mode), is pushed through its ixfer operation.
// Every operation runs in the caller's context and must not block.
#pragma once

#include "pf/types.h"

// Information transfer phases (MSG, C/D, I/O) and bus free.
enum HwScsiPhase {
    HW_SCSI_DATA_OUT = 0,
    HW_SCSI_DATA_IN = 1,
    HW_SCSI_COMMAND = 2,
    HW_SCSI_STATUS = 3,
    HW_SCSI_MSG_OUT = 6,
    HW_SCSI_MSG_IN = 7,
    HW_SCSI_BUS_FREE = -1,
    HW_SCSI_NO_REQ = -2,  // connected, but the target asks for nothing yet
};

// TRUE for the phases in which the target sends (DATA IN, STATUS, MSG IN).
static inline BOOL hwScsiPhaseIn(int phase) { return phase >= 0 && (phase & 1); }

struct HwScsiBus;

// A device's operations; any slot may be NULL when the device does not play
// that role.
struct HwScsiDevOps {
    // ---- target role
    // Selected as tid by initiator iid, with ATN asserted or not. 0: the
    // target answered (it now holds the bus and drives the phases); -1: no
    // answer (the initiator sees a selection time-out).
    int (*select)(void* ctx, int tid, int iid, BOOL atn);
    // The phase the target asks for now, or HW_SCSI_BUS_FREE once it let the
    // bus go.
    int (*phase)(void* ctx);
    // Moves up to len bytes in the current phase: in a phase where the
    // target sends it fills buf, else it takes buf. Returns the bytes moved
    // (fewer when the target changes phase), -1 on a handshake failure
    // (the target stopped answering REQ/ACK).
    int (*xfer)(void* ctx, UINT8* buf, int len);
    // The initiator's ATN line changed.
    void (*atn)(void* ctx, BOOL on);
    // The initiator released ACK of the last message-in byte it took; the
    // target acts on that message now (disconnects, or answers ATN).
    void (*ack)(void* ctx);
    // ---- initiator role
    // Reselected as iid by target tid. 0: answered (the connection is made);
    // -1: not answering.
    int (*reselected)(void* ctx, int iid, int tid);
    // A passive initiator's transfer in the phase the target drives: takes
    // (target-sending phases) or supplies up to len bytes; returns the
    // count, fewer when it has no more for that phase.
    int (*ixfer)(void* ctx, int phase, UINT8* buf, int len);
    // A passive initiator's ATN line.
    BOOL (*iatn)(void* ctx);
    // The target of the connection asserts REQ after a stretch of
    // HW_SCSI_NO_REQ: an initiator waiting for a phase looks again.
    void (*req)(void* ctx);
    // ---- every device
    // The RST line was asserted (by anyone, the asserting device included).
    void (*reset)(void* ctx);
    // The bus went free; a target waiting to reselect may try again.
    void (*busFree)(void* ctx);
    // ---- target role
    // The byte the target drives on the data lines now, in a status or
    // message-in phase with REQ up; -1 when it drives none.
    int (*data)(void* ctx);
};

// A device on the bus: the ids it answers as a target (bit n: id n) and
// the ids it acts as an initiator from.
struct HwScsiDev {
    const HwScsiDevOps* ops;
    void* ctx;
    UINT16 targetIds;
    UINT16 initiatorIds;
    const char* name;
};

// The connection on the bus (when connected).
struct HwScsiConn {
    BOOL connected;
    HwScsiDev* initiator;
    HwScsiDev* target;
    int iid, tid;
    BOOL atn;  // the initiator's ATN line
};

PF_BEGIN_DECLS

// The SCSI world's lock: buses, chips, ports and host initiators change
// their state only while holding it (recursive; taken by every entry point
// here and by the models themselves). Never held while blocking.
void hwScsiLock(void);
void hwScsiUnlock(void);
// Holding the lock: waits while another thread's data transfer on the bus
// runs with the lock let go (below). Every call here that changes a bus
// does so; a chip does so before a register write changes it.
void hwScsiBusQuiet(HwScsiBus* bus);
// A long data transfer of a unit backed by a host file, run with the lock
// let go so that other buses and the processor go on meanwhile: fn(arg)
// runs unlocked when the calling thread allowed it (a chip making a long
// data move beside the processor, for that move's piece) and holds the
// lock once, else locked as usual. The bus is marked for its length:
// hwScsiBusQuiet waits for it.
void hwScsiXferUnlockAllow(BOOL on);
BOOL hwScsiXferMayUnlock(void);
UINT32 hwScsiBusUnlockedXfer(HwScsiBus* bus, UINT32 (*fn)(void*), void* arg);

// Trace points of the SCSI world (selection, reselection, release, reset,
// messages, commands, SCRIPTS instructions and interrupts), off by
// default: BF_SCSI_TRACE=1 in the environment or hwScsiTraceSet turns them
// on. Lines go to standard error.
extern int hwScsiTraceOn;
void hwScsiTraceSet(BOOL on);
void hwScsiTracef(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
#define HW_SCSI_TRACE(...)                          \
    do {                                            \
        if (hwScsiTraceOn) hwScsiTracef(__VA_ARGS__); \
    } while (0)

// A new bus; wide: 16 data bits (ids 8-15 usable). Never freed.
HwScsiBus* hwScsiBusCreate(const char* name, BOOL wide);
BOOL hwScsiBusWide(HwScsiBus* bus);
const char* hwScsiBusName(HwScsiBus* bus);
// Adds or removes a device. Attach refuses (-1) an id another device holds
// as a target.
STATUS hwScsiBusAttach(HwScsiBus* bus, HwScsiDev* dev);
void hwScsiBusDetach(HwScsiBus* bus, HwScsiDev* dev);

// What a selection of an id nobody holds consults: it may attach a device
// for tid (a target port for a logical unit made later) and return TRUE.
typedef BOOL (*HwScsiResolveFn)(HwScsiBus* bus, int tid, void* arg);
void hwScsiBusResolverSet(HwScsiBus* bus, HwScsiResolveFn fn, void* arg);

// Arbitration and selection by initiator dev as iid of target tid. 0: the
// connection is made; -1: no device answers tid (selection time-out);
// -2: the bus is busy (lost arbitration).
int hwScsiSelect(HwScsiBus* bus, HwScsiDev* dev, int iid, int tid, BOOL atn);
// Reselection of initiator iid by target dev as tid; the same results.
int hwScsiReselect(HwScsiBus* bus, HwScsiDev* dev, int tid, int iid);
// The target lets the bus go (disconnect or command complete); the devices
// are told the bus is free.
void hwScsiBusRelease(HwScsiBus* bus);
// The connection (a copy; connected FALSE when the bus is free).
HwScsiConn hwScsiBusConn(HwScsiBus* bus);
// The initiator side of the connection: the phase, a transfer, ATN and ACK
// (HW_SCSI_BUS_FREE / -1 when there is no connection).
int hwScsiBusPhase(HwScsiBus* bus);
int hwScsiBusXfer(HwScsiBus* bus, UINT8* buf, int len);
// The byte on the data lines that the target drives (see data), -1 none.
int hwScsiBusData(HwScsiBus* bus);
void hwScsiBusAtn(HwScsiBus* bus, BOOL on);
void hwScsiBusAck(HwScsiBus* bus);
// The target side of a connection with a passive initiator: moves bytes in
// phase; returns the count, -1 without a connection.
int hwScsiBusIxfer(HwScsiBus* bus, int phase, UINT8* buf, int len);
BOOL hwScsiBusIatn(HwScsiBus* bus);
// The target asserts REQ again after HW_SCSI_NO_REQ.
void hwScsiBusReq(HwScsiBus* bus);
// RST asserted by dev (NULL: from outside); every device sees it, dev too.
void hwScsiBusReset(HwScsiBus* bus, HwScsiDev* dev);
int hwScsiBusResetCount(HwScsiBus* bus);

PF_END_DECLS

#ifdef __cplusplus
// Holds the SCSI world's lock for a scope.
struct HwScsiGuard {
    HwScsiGuard() { hwScsiLock(); }
    ~HwScsiGuard() { hwScsiUnlock(); }
    HwScsiGuard(const HwScsiGuard&) = delete;
    HwScsiGuard& operator=(const HwScsiGuard&) = delete;
};
#endif
