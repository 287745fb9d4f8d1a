// The SIOP model's state, shared by its register file and its SCRIPTS
// processor. Everything here changes only under the SCSI world's lock.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <thread>

#include "hw/bus.h"
#include "hw/scsi_bus.h"
#include "hw/siop.h"

enum SiopRun {
    SIOP_HALTED,      // not executing (DSP write starts it)
    SIOP_RUNNING,     // executing instructions
    SIOP_WAIT_RESEL,  // WAIT RESELECT: reselection, or SIGP (alternate)
    SIOP_WAIT_SEL,    // WAIT SELECT (target mode): selection, or SIGP (alternate)
    SIOP_WAIT_DISC,   // WAIT DISCONNECT: the target lets the bus go
    SIOP_WAIT_ARB,    // SELECT or RESELECT while the bus is busy; reselected/selected: alternate
    SIOP_WAIT_SELTO,  // selection without a time-out: only abort or reset end it
    SIOP_WAIT_REQ,    // connected, the target has not asked for a phase yet
    SIOP_WAIT_XFER,   // target mode facing a chip: a move waits for the initiator's handshakes
};

struct HwSiop {
    int segment, pdev, fn;  // PCI location
    int chipType;  // 896 or 1010
    HwPciFunc* pci;
    UINT8 r[256];  // register file, multi-byte registers little-endian
    UINT8 ram[8192];
    UINT32 regBase, ramBase;  // claimed addresses (0: not claimed)
    int irqSource;
    bool line;
    // latched interrupt status
    UINT8 dstat, sist0, sist1;
    bool intf, sigp;
    // SCRIPTS processor
    SiopRun run;
    UINT32 alt;        // alternate address of the instruction waiting
    bool inRun;        // an interpreter loop is active for this chip
    bool offloaded;    // the chip's own thread carries the program on
    // A long data move (or what follows one) left for the processor, which
    // runs it when it falls idle or looks at the chip (offloaded is set too).
    bool posted;
    // A long data move handed to the chip's own thread, which makes only
    // that move and leaves the rest of the program for the processor.
    std::atomic<bool> handed{false};
    std::atomic<bool> spinning{false};  // the chip's thread looks for the next one
    UINT64 steps;
    UINT32 instr;      // address of the instruction executing
    std::thread* worker;
    std::condition_variable_any* cv;
    // the handshake-to-handshake timer, running while the chip waits for REQ
    bool hthArmed;
    std::chrono::steady_clock::time_point hthDeadline;
    // bus
    HwScsiBus* bus;
    HwScsiBus* homeBus;  // the bus made with the chip (kept when it moves to another)
    char busName[16];  // the logical units' name of the channel's bus: "scsi.<n>"
    HwScsiDev dev;
    bool reselected;  // connected by a reselection the program has not taken yet
    bool selected;    // target mode: connected by a selection not taken yet
    bool ackHeld;     // ACK held after the last byte of a message-in move
    int lastPhase;
    // wide transfers: the odd byte of a data-in word (SWIDE, SCNTL2 WSR) and
    // the chained data-out byte (SODL, SCNTL2 WSS)
    bool wsr, wss;
    UINT8 wssByte;
    int fault;
    int faultPhase;  // the bus phase the armed fault waits for, -1 any
    // target mode facing an initiator that pulls (another chip): the move
    // the program is in, which the initiator's transfers carry out
    struct {
        bool active;
        int phase;
        UINT32 addr, left;
        bool first;
    } post;
    HwSiopPins pins;
    bool pinsSet;  // the board or a test said how the pins are wired
    bool gpio4High;      // the terminator strobe as driven now
    HwSiopStrobe strobe;  // its pulses
    bool rstOut;
    bool carry;  // the ALU carry of register operations
};

// Registers (siop.cpp).
UINT8 siopPeek(HwSiop* s, int off);             // what SCRIPTS reads (no clear-on-read but CTEST2's)
void siopPoke(HwSiop* s, int off, UINT8 v);     // what SCRIPTS writes (DSP changes without a start)
void siopLineUpdate(HwSiop* s);
void siopChipReset(HwSiop* s);
bool siopConnected(HwSiop* s);
bool siopTargetMode(HwSiop* s);
// A 32-bit register, little-endian in the register file.
static inline UINT32 siopGet32(const HwSiop* s, int off) { return hwLeGet(s->r + off, 4); }
static inline void siopSet32(HwSiop* s, int off, UINT32 v) { hwLePut(s->r + off, v, 4); }
// SCRIPTS processor (siop_scripts.cpp).
void siopStart(HwSiop* s);                  // starts at DSP
void siopKick(HwSiop* s);                   // runs while RUNNING
BOOL siopTakePosted(HwSiop* s);             // runs what was left for the processor, if anything
void siopHalt(HwSiop* s);                   // stops where it is
void siopSigp(HwSiop* s);                   // ISTAT SIGP set
void siopAbort(HwSiop* s);                  // ISTAT ABRT
void siopScsiInt(HwSiop* s, int reg, UINT8 bits, bool fatal);
void siopDmaInt(HwSiop* s, UINT8 bits);
extern const HwScsiDevOps siopDevOps;
void siopIdsUpdate(HwSiop* s);
