// The Fibre Channel controllers of the board (ISP2100, ISP2200/2200A,
// ISP2300/2310) as PCI functions, and the Fibre Channel world behind each:
// the loop or fabric of its port, the hosts that tests drive, and the
// devices (logical units on bus "fc.N") that answer the port's commands.
//
// The chip model runs in the context that touches it: a mailbox command is
// answered while the driver writes HCCR "set host interrupt", a request
// ring entry is taken while the driver moves the in-pointer, and a host's
// command is posted to the response ring in the host's own call. Only
// chip-enforced time-outs run on the model's timer thread. Everything the
// chip reads or writes in board memory goes through hwDmaRead/hwDmaWrite.
// One lock guards all controllers and their worlds; no call out of the
// model (interrupt line, DMA, unit calls) blocks.
#pragma once

#include "pf/types.h"

// Chip kinds, as the driver keeps them.
#define HW_ISP2100 0x2100
#define HW_ISP2200 0x2200
#define HW_ISP2200A 0x2200A
#define HW_ISP2300 0x2300
#define HW_ISP2310 0x2310

// Mailbox completion statuses.
#define HW_ISP_MB_OK 0x4000
#define HW_ISP_MB_INVALID 0x4001
#define HW_ISP_MB_INTERFACE_ERROR 0x4002
#define HW_ISP_MB_TEST_FAILED 0x4003
#define HW_ISP_MB_COMMAND_ERROR 0x4005
#define HW_ISP_MB_PARAMETER_ERROR 0x4006
#define HW_ISP_MB_PORT_ID_USED 0x4007
#define HW_ISP_MB_LOOP_ID_USED 0x4008
#define HW_ISP_MB_ALL_IDS_USED 0x4009
#define HW_ISP_MB_LOOPBACK_NOT_LOOP 0x400B
#define HW_ISP_MB_LOOPBACK_ERRORS 0x400C

// CTIO2 and command completion statuses (entry offset 0x0E / 0x0A).
#define HW_ISP_CS_COMPLETE 0x0000     // command entries (type 0x03)
#define HW_ISP_CS_CTIO_OK 0x0001      // CTIO2 done
#define HW_ISP_CS_ABORTED 0x0002
#define HW_ISP_CS_DATA_OVERRUN 0x0007
#define HW_ISP_CS_TIMEOUT 0x000B
#define HW_ISP_CS_PORT_LOGGED_OUT 0x0029
#define HW_ISP_CS_RESET 0x0004
#define HW_ISP_CS_PORT_UNAVAILABLE 0x0028
// Command status entries of initiator commands (type 0x03 answers to 0x11).
#define HW_ISP_CS_CMD_ABORTED 0x0005
#define HW_ISP_CS_CMD_TIMEOUT 0x0006

// Faults a test injects into a controller.
enum HwIspFaultKind {
    HW_ISP_FAULT_NONE,
    HW_ISP_FAULT_SYSTEM_ERROR,  // firmware system error now (event 8002h, mailboxes arg, 2, 3)
    HW_ISP_FAULT_STUCK_MBOX,    // the next mailbox command is never answered
    HW_ISP_FAULT_BAD_RESPONSE,  // the next response entry carries entry status arg (non-zero)
    HW_ISP_FAULT_LATE_CTIO,     // CTIO2s complete only after arg ms
    HW_ISP_FAULT_RING_FULL,     // the chip takes no request entries (until cleared)
    HW_ISP_FAULT_LOOP_DOWN,     // the link goes down (arg 1) or comes back (arg 0)
    HW_ISP_FAULT_LOOPBACK,      // loop-back answers 400Ch with arg crc/parity/length errors
    HW_ISP_FAULT_CTIO_STATUS,   // the next CTIO2 that moves data moves it, then completes with status arg
    HW_ISP_FAULT_NO_CMD_TIMER,  // the firmware does not time initiator commands out (arg 1) or does (0)
    HW_ISP_FAULT_CMD_ABORTED,   // the next arg initiator commands end aborted (-1: every one, 0: none)
    HW_ISP_FAULT_ROM_TIMEOUT,   // the ROM's self test never ends (arg 1) or ends as usual (0)
    HW_ISP_FAULT_STUCK_REGISTER,  // the 16-bit register at offset arg reads all ones (-1: none)
};

struct HwIsp;
struct HwFcHost;
struct HwFcExchange;

// What a host's exchange ended with.
enum HwFcExchangeState {
    HW_FC_X_WAITING,   // no credit yet: held in the chip
    HW_FC_X_POSTED,    // given to the router as an ATIO2
    HW_FC_X_DONE,      // FCP_RSP received
    HW_FC_X_ABORTED,   // ABTS sent and acknowledged, or the port was reset
    HW_FC_X_TIMEOUT,   // the host gave up on it (no FCP_RSP in time)
};

// A host's command (FCP_CMND) as a test sends it.
struct HwFcCommand {
    UINT8 lun[8];       // FCP LUN (peripheral 00 nn or flat 40 nn in the first level)
    int taskAttr;       // 0 simple, 1 head of queue, 2 ordered, 4 ACA, 5 untagged
    int taskMgmt;       // 0, or FCP task management flags (0x40 clear ACA ...)
    UINT8 cdb[16];
    UINT32 fcpDl;       // FCP_DL
    int write;          // the host sends data (FCP write) instead of reading
    const void* out;    // data the host sends (fcpDl bytes)
    int timeoutMs;      // the host gives up after this (0: never)
};

PF_BEGIN_DECLS

// ---- controllers

// Registers the PCI kinds "isp2100", "isp2200", "isp2200a", "isp2300",
// "isp2310" with the PCI bus (idempotent). hwPciCreateKind calls it.
STATUS hwIspRegister(void);
// The controller on Fibre Channel port n (0: the function at 0/7/0, 1: 0/8/0,
// in the order made), or NULL.
struct HwIsp* hwIspAt(int port);
// Its chip kind (HW_ISP2100 ...) and its register window address (BAR 1).
UINT32 hwIspChip(const struct HwIsp* isp);
UINT32 hwIspRegBase(const struct HwIsp* isp);
// The register window, as the processor's register accessors reach it
// (16-bit little-endian registers; offsets from the window base).
UINT32 hwIspRegRead(struct HwIsp* isp, UINT32 offset, int width);
void hwIspRegWrite(struct HwIsp* isp, UINT32 offset, UINT32 value, int width);
// The controller's interrupt output (1 asserted).
int hwIspIntAsserted(const struct HwIsp* isp);
// A fault (see HwIspFaultKind); HW_ISP_FAULT_NONE clears every fault.
void hwIspFault(struct HwIsp* isp, enum HwIspFaultKind kind, int arg);
// Module pins of the ISP2300 family: the three module-definition inputs
// (v 0..7, as the GPIO data register shows them at bits 5-7), transmitter
// fault, loss of signal, and the serial-ID EEPROM contents (128 bytes,
// NULL keeps them). Only v 6 (serial module) answers on the serial-ID bus.
void hwIspGbicSet(struct HwIsp* isp, int modDef, int txFault, int los, const UINT8* serialId);
// Transmitter disable as the controller drives it (GPIO bit 4 output).
int hwIspTxDisabled(const struct HwIsp* isp);
// The controller's NVRAM EEPROM (128 words, word i = bytes 2i, 2i+1 of the
// block, high byte first): contents set or read by tests.
void hwIspNvramSet(struct HwIsp* isp, const UINT8* block256);
void hwIspNvramGet(const struct HwIsp* isp, UINT8* block256);
// Command and notify credits the firmware holds (tests).
void hwIspCredits(const struct HwIsp* isp, int* commands, int* notifies);
// Mailbox commands of that code the chip took since it was made (tests).
UINT32 hwIspMailboxCount(const struct HwIsp* isp, int cmd);
// Initiator command entries (type 0x11) the chip took from its request ring.
UINT32 hwIspCommandCount(const struct HwIsp* isp);
// Posts a 64-byte response entry as the firmware would (tests of the
// driver's response handling); ERROR when the firmware is not initialised
// or the response ring is full.
STATUS hwIspPostResponse(struct HwIsp* isp, const UINT8* entry);
// Removes every controller and world (tests).
void hwIspDestroyAll(void);

// ---- the world of a port

// The port's attachment: "loop" (private loop), "fabric" (an FL_Port on
// the loop with a switch behind it), "point-to-point" (an F_Port), with
// the fabric's domain and area for the router's port id and whether a
// loop-back plug is in (the loop-back diagnostic then passes).
STATUS hwFcPortConfig(int port, const char* topology, int domain, int area, int loopback);
// The byte at offset of every loop-back transfer on the port comes back
// inverted (-1: none, the default).
STATUS hwFcLoopbackCorrupt(int port, int offset);
// A device: the target id of its units on bus "fc.N" and its names; alpa
// on a loop, the full port id on a fabric; router 1 makes its LUNs answer
// INQUIRY page C0h as a router of the router's own kind.
STATUS hwFcDeviceAdd(int port, int targetId, UINT64 nodeName, UINT64 portName, UINT32 addr, int router);
// Removes a device (a port database change and an RSCN follow).
STATUS hwFcDeviceRemove(int port, int targetId);
// A downstream router's host registrations (MAINTENANCE OUT 18h/01h): the
// full (108-byte) and short (3-byte) forms it accepted, the refresh
// interval last given, and the last full form (108 bytes, when data is
// given). refuse 1 answers every registration CHECK CONDITION, ILLEGAL
// REQUEST (a router that no longer takes this host).
STATUS hwFcRouterRegistrations(int port, int targetId, int* full, int* refreshes, int* minutes, UINT8* data);
STATUS hwFcRouterRefuse(int port, int targetId, int refuse);

// A host initiator: its names and its address (AL_PA on a loop, port id on
// a fabric). It logs in with hwFcHostLogin.
struct HwFcHost* hwFcHostAdd(int port, UINT64 nodeName, UINT64 portName, UINT32 addr);
// The node and port names the firmware gave the controller (its
// initialization control block), 0 before it did.
void hwIspNames(const struct HwIsp* isp, UINT64* nodeName, UINT64* portName);
// The host on the port with that port name (the board description's), or NULL.
struct HwFcHost* hwFcHostFind(int port, UINT64 portName);
// PLOGI and PRLI to the router's port: the host gets its loop id (from its
// AL_PA on a loop, 130..254 on a fabric). 0, or -1 with errno ENETDOWN
// (link down or firmware not running), ENOSPC (no loop id left).
STATUS hwFcHostLogin(struct HwFcHost* h);
// LOGO: the router sees an immediate notify "port logout" (29h).
STATUS hwFcHostLogout(struct HwFcHost* h);
int hwFcHostLoopId(const struct HwFcHost* h);
// Sends a command; NULL with errno ENOTCONN when the host is not logged in.
struct HwFcExchange* hwFcHostCommand(struct HwFcHost* h, const struct HwFcCommand* c);
// Data the host received (DATA IN), and the FCP_RSP: status, residual word
// (bit 0x0800 under, 0x0400 over), sense. *len receives the bytes.
enum HwFcExchangeState hwFcExchangeState(const struct HwFcExchange* x);
const UINT8* hwFcExchangeData(const struct HwFcExchange* x, UINT32* len);
int hwFcExchangeStatus(const struct HwFcExchange* x, UINT16* flags, UINT32* residual, UINT8* sense,
                       int* senseLen);
// The response information of the FCP_RSP (up to 8 bytes into info, which
// may be NULL); its length, 0 when the response carried none.
int hwFcExchangeRspInfo(const struct HwFcExchange* x, UINT8* info);
UINT16 hwFcExchangeRxId(const struct HwFcExchange* x);
// Waits until the exchange has left HW_FC_X_WAITING/POSTED, up to ms.
int hwFcExchangeWait(struct HwFcExchange* x, int ms);
// ABTS for the exchange: immediate notify 20h.
STATUS hwFcHostAbort(struct HwFcHost* h, struct HwFcExchange* x);
// Task management without a CDB (FCP_CNTL flags 0x02 abort task set,
// 0x04 clear task set, 0x10 LUN reset, 0x20 target reset, 0x40 clear ACA):
// immediate notify 36h with the task flags.
STATUS hwFcHostTaskMgmt(struct HwFcHost* h, const UINT8* lun, int flags);
// Sequence retransmission request for an exchange from relOffset: immediate
// notify 45h; the router's NOTIFY ACK says accept (0) or reject (1).
STATUS hwFcHostSrr(struct HwFcHost* h, struct HwFcExchange* x, UINT32 relOffset);
// A stalled host (on 1) takes no frames: the router's CTIO2s for its
// exchanges wait, and one whose time-out (entry offset 16, seconds) passes
// first completes with HW_ISP_CS_TIMEOUT; off 0 lets the waiting ones run.
void hwFcHostStall(struct HwFcHost* h, int on);
// The router's answer to the last SRR of this host: 0 accept, 1 reject,
// -1 none yet.
int hwFcHostSrrAnswer(const struct HwFcHost* h);
void hwFcExchangeFree(struct HwFcExchange* x);

PF_END_DECLS
