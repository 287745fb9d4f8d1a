// The SSA adapters of the board (Vantrel PCI adapters in the PMC slots) and
// the SSA web behind each: the adapter's register block (request and
// response slots, mailbox, doorbells), its command/response queues, the
// disks and tapes on its loop (logical units on bus "ssa.N"), and the SSA
// hosts that tests drive.
//
// The adapter runs in the context that touches it: a mailbox message is
// answered when the driver rings the doorbell, a request slot's message is
// taken when the driver rings the doorbell, and a unit that answers at once
// completes the message before the doorbell write returns. A unit that
// answers later (a queued task, a slow answer) completes on the unit's own
// thread. Messages are read and written in board memory through
// hwDmaRead/hwDmaWrite, their fields big-endian. One lock guards every
// adapter and its web; no call out of the model blocks.
#pragma once

#include "pf/types.h"

// SSA status codes of the adapter's answers.
#define HW_SSA_COMPLETE 0x00
#define HW_SSA_TIMEOUT 0x36
#define HW_SSA_COMMAND_ERROR 0x41
#define HW_SSA_NO_DEVICE 0x45
#define HW_SSA_INVALID 0x48
#define HW_SSA_DMA_FAILED 0x50
#define HW_SSA_ABORTED 0x52

// Node flags of the web map (bits 16-31 of a node's second word).
#define HW_SSA_NODE_ADAPTER 0x0001
#define HW_SSA_NODE_DEVICE 0x0002
#define HW_SSA_NODE_HOST 0x0004

struct HwSsa;
struct HwSsaHost;
struct HwSsaExchange;

// A host's SCSI message as a test sends it.
struct HwSsaCommand {
    int function;       // 0x10 SCSI command, 0x20 event reports, 0x33 device reset, 0x34 clear ACA
    int lun;
    int attr;           // byte 10 bits 0-1: 0 ordered, 1 head of queue, 3 simple
    UINT8 cdb[16];
    UINT32 length;      // bytes the host moves
    int write;          // the host sends data (else it receives)
    const void* out;    // data the host sends (length bytes)
    int aenDisable;     // function 0x20: 1 disables reports
    UINT16 aenTag;      // function 0x20: the tag reports carry
    UINT32 retAddr;     // return address to give (0: the host's own)
    int hold;           // the SMS is not sent: the exchange waits as if
                        // posted, for tests that drive the router's side
};

enum HwSsaExchangeState {
    HW_SSA_X_WAITING,   // no accept free at the adapter yet
    HW_SSA_X_POSTED,    // given to the router
    HW_SSA_X_DONE,      // status (or a response) received
};

PF_BEGIN_DECLS

// ---- adapters

// Registers the PCI kind "ssa" (idempotent); hwPciCreateKind calls it.
STATUS hwSsaRegister(void);
// The adapter made n-th (0..2), or NULL.
struct HwSsa* hwSsaAt(int n);
// Its register block address (BAR 0 + 0x40; 0 while not decoded).
UINT32 hwSsaRegBase(const struct HwSsa* a);
// The register block as the processor reaches it (offsets from the
// block, 32-bit big-endian registers), for tests and benchmarks that work
// the adapter without the bus.
UINT32 hwSsaRegRead(struct HwSsa* a, UINT32 offset);
void hwSsaRegWrite(struct HwSsa* a, UINT32 offset, UINT32 value);
// Its interrupt output (1 asserted).
int hwSsaIntAsserted(const struct HwSsa* a);
// The adapter's UID and revisions (before the driver reads them).
void hwSsaIdentitySet(struct HwSsa* a, UINT32 uidHi, UINT32 uidLo, int fwMajor, int fwMinor, int hwMajor,
                      int hwMinor);
// The adapter fails: its mailbox then shows the failure signature (4 and
// code in the three data words) and nothing more is answered.
void hwSsaFail(struct HwSsa* a, UINT32 code);
// The mailbox stays busy (on 1) and answers nothing until set off.
void hwSsaMailboxStall(struct HwSsa* a, int on);
// Mailbox messages the adapter answered.
int hwSsaMailboxCount(const struct HwSsa* a);
// Removes every adapter and web (tests).
void hwSsaDestroyAll(void);

// ---- the web of an adapter (adapter n as made, 0..2)

// A port of the adapter goes up (1) or down (0): an adapter event follows.
void hwSsaPortSet(int adapter, int port, int up);
// A wrap plug joins the adapter's two ports (on 1): the web map then shows
// the adapter alone with both its ports linked to itself.
void hwSsaWrap(int adapter, int on);
// A device: its units are the [[unit]] entries of bus "ssa.<adapter>" with
// this id; its queue number is the id. A device added while the adapter
// runs is announced with a device-added packet.
STATUS hwSsaDeviceAdd(int adapter, int id, UINT32 uidHi, UINT32 uidLo);
// Takes the device off the web: a device-removed packet follows.
STATUS hwSsaDeviceRemove(int adapter, int id);

// ---- hosts

// An SSA host on the adapter's loop, its UID, the return address by which
// the router answers it and its node byte.
struct HwSsaHost* hwSsaHostAdd(int adapter, UINT32 uidHi, UINT32 uidLo, UINT32 retAddr, UINT8 node);
// Query Node: the host makes itself known to the router.
void hwSsaHostQueryNode(struct HwSsaHost* h);
// Quiesce naming a host UID (any host may send it for any UID).
void hwSsaHostQuiesce(struct HwSsaHost* h, UINT32 uidHi, UINT32 uidLo);
// An SMS of any type with the given bytes (tests of unknown types).
void hwSsaHostRaw(struct HwSsaHost* h, const UINT8* sms, int len);
// Sends a SCSI message; the exchange lives until hwSsaExchangeFree.
struct HwSsaExchange* hwSsaHostCommand(struct HwSsaHost* h, const struct HwSsaCommand* c);
enum HwSsaExchangeState hwSsaExchangeState(const struct HwSsaExchange* x);
UINT16 hwSsaExchangeTag(const struct HwSsaExchange* x);
// The SCSI status (or -1), the status SMS code, the data received.
int hwSsaExchangeStatus(const struct HwSsaExchange* x, int* smsCode);
const UINT8* hwSsaExchangeData(const struct HwSsaExchange* x, UINT32* len);
// Bytes the router asked for or sent in data continuations, in all.
UINT32 hwSsaExchangeMoved(const struct HwSsaExchange* x);
void hwSsaExchangeFree(struct HwSsaExchange* x);
// Asynchronous event reports the host received: count, and the index-th
// (its 32 bytes into buf, the length it came with returned).
int hwSsaHostReports(const struct HwSsaHost* h);
int hwSsaHostReport(const struct HwSsaHost* h, int index, UINT8* buf);

PF_END_DECLS
