// The 53C896 and 53C1010 SCSI I/O processors: two PCI functions per chip,
// each a SCSI channel with its registers, 8 KiB of on-chip RAM, a SCRIPTS
// processor, general-purpose pins (bus type, termination, the board EEPROM)
// and its own SCSI bus.
//
// PCI: BAR0 the I/O window (256 bytes, not decoded by the model), BAR1
// (configuration register 0x14) the memory-mapped registers (1 KiB), BAR2
// (0x18) the on-chip RAM (8 KiB). The processor reaches both through the
// host bridge's identity maps, so they are claimed at their PCI addresses
// once memory decoding is on. One interrupt pin (INTA); on the board's
// SCSI functions it is UIC source 28 + 2 x device + function.
//
// The SCRIPTS processor runs in the context that starts or wakes it (a
// register write, a bus event) until the program halts, waits on the bus,
// or has run a long stretch without either; a long stretch goes on in the
// chip's own thread until it halts or is aborted.
#pragma once

#include "hw/scsi_bus.h"
#include "pf/types.h"

struct HwSiop;
struct HwPciFunc;
struct HwSeeprom;

// Register offsets (the drivers' names).
enum HwSiopReg {
    SIOP_SCNTL0 = 0x00, SIOP_SCNTL1 = 0x01, SIOP_SCNTL2 = 0x02, SIOP_SCNTL3 = 0x03,
    SIOP_SCID = 0x04, SIOP_SXFER = 0x05, SIOP_SDID = 0x06, SIOP_GPREG = 0x07,
    SIOP_SFBR = 0x08, SIOP_SOCL = 0x09, SIOP_SSID = 0x0A, SIOP_SBCL = 0x0B,
    SIOP_DSTAT = 0x0C, SIOP_SSTAT0 = 0x0D, SIOP_SSTAT1 = 0x0E, SIOP_SSTAT2 = 0x0F,
    SIOP_DSA = 0x10, SIOP_ISTAT = 0x14, SIOP_ISTAT1 = 0x15, SIOP_MBOX0 = 0x16, SIOP_MBOX1 = 0x17,
    SIOP_CTEST0 = 0x18, SIOP_CTEST1 = 0x19, SIOP_CTEST2 = 0x1A, SIOP_CTEST3 = 0x1B,
    SIOP_TEMP = 0x1C, SIOP_DFIFO = 0x20, SIOP_CTEST4 = 0x21, SIOP_CTEST5 = 0x22, SIOP_CTEST6 = 0x23,
    SIOP_DBC = 0x24, SIOP_DCMD = 0x27, SIOP_DNAD = 0x28, SIOP_DSP = 0x2C, SIOP_DSPS = 0x30,
    SIOP_SCRATCHA = 0x34, SIOP_DMODE = 0x38, SIOP_DIEN = 0x39, SIOP_SBR = 0x3A, SIOP_DCNTL = 0x3B,
    SIOP_ADDER = 0x3C, SIOP_SIEN0 = 0x40, SIOP_SIEN1 = 0x41, SIOP_SIST0 = 0x42, SIOP_SIST1 = 0x43,
    SIOP_SLPAR = 0x44, SIOP_SWIDE = 0x45, SIOP_MACNTL = 0x46, SIOP_GPCNTL = 0x47,
    SIOP_STIME0 = 0x48, SIOP_STIME1 = 0x49, SIOP_RESPID0 = 0x4A, SIOP_RESPID1 = 0x4B,
    SIOP_STEST0 = 0x4C, SIOP_STEST1 = 0x4D, SIOP_STEST2 = 0x4E, SIOP_STEST3 = 0x4F,
    SIOP_SIDL = 0x50, SIOP_STEST4 = 0x52, SIOP_SODL = 0x54, SIOP_CCNTL0 = 0x56, SIOP_SBDL = 0x58,
    SIOP_SCRATCHB = 0x5C, SIOP_SCRATCHC = 0x60, SIOP_SCRATCHD = 0x64, SIOP_SCRATCHE = 0x68,
    SIOP_SCRATCHF = 0x6C, SIOP_SCRATCHG = 0x70, SIOP_SCRATCHH = 0x74, SIOP_SCRATCHI = 0x78,
    SIOP_SCRATCHJ = 0x7C,
    // 53C1010 only
    SIOP_SCNTL4 = 0xBC, SIOP_DFBC = 0xF0,
};

// ISTAT, DSTAT, SIST0, SIST1 bits.
#define SIOP_ISTAT_ABRT 0x80
#define SIOP_ISTAT_SRST 0x40
#define SIOP_ISTAT_SIGP 0x20
#define SIOP_ISTAT_SEM 0x10
#define SIOP_ISTAT_CON 0x08
#define SIOP_ISTAT_INTF 0x04
#define SIOP_ISTAT_SIP 0x02
#define SIOP_ISTAT_DIP 0x01
#define SIOP_DSTAT_DFE 0x80
#define SIOP_DSTAT_MDPE 0x40
#define SIOP_DSTAT_BF 0x20
#define SIOP_DSTAT_ABRT 0x10
#define SIOP_DSTAT_SSI 0x08
#define SIOP_DSTAT_SIR 0x04
#define SIOP_DSTAT_IID 0x01
#define SIOP_SIST0_MA 0x80
#define SIOP_SIST0_CMP 0x40
#define SIOP_SIST0_SEL 0x20
#define SIOP_SIST0_RSL 0x10
#define SIOP_SIST0_SGE 0x08
#define SIOP_SIST0_UDC 0x04
#define SIOP_SIST0_RST 0x02
#define SIOP_SIST0_PAR 0x01
#define SIOP_SIST1_SBMC 0x10
#define SIOP_SIST1_STO 0x04
#define SIOP_SIST1_GEN 0x02
#define SIOP_SIST1_HTH 0x01

// Faults a test can inject; each strikes once, at the next block move.
enum HwSiopFault {
    SIOP_FAULT_NONE = 0,
    SIOP_FAULT_PARITY,      // SIST0 PAR (and ATN when SCNTL0 AAP is set)
    SIOP_FAULT_HANDSHAKE,   // SIST1 HTH: the target stops answering
    SIOP_FAULT_GROSS,       // SIST0 SGE
    SIOP_FAULT_DISCONNECT,  // SIST0 UDC: the target drops the bus
    SIOP_FAULT_BUS,         // DSTAT BF: the data address does not answer
};

// Board wiring of a function's pins.
struct HwSiopPins {
    BOOL lvd;          // GPIO2 reads 1 on an LVD bus, 0 on a differential one
    BOOL termEnabled;  // the terminators as strapped
    struct HwSeeprom* eeprom;  // on GPIO0 (data) and GPIO1 (clock), or NULL
};

// The terminator strobe (GPIO4 driven high, then low): how many pulses the
// pin gave, and the last one's rise and fall in interval-timer periods.
struct HwSiopStrobe {
    UINT32 pulses;
    UINT64 riseAt, fallAt;
};

PF_BEGIN_DECLS

// PCI kind constructor ("sym53c896", "sym53c1010"): the function with its
// chip and bus. NULL when the slot is taken.
struct HwPciFunc* hwSiopCreate(int segment, int dev, int fn, const char* kind);
// The chips made so far, in order of creation; NULL past the end.
struct HwSiop* hwSiopAt(int index);
// The chip of a PCI function (segment as for hwPciFunctionAdd), or NULL.
struct HwSiop* hwSiopFind(int segment, int dev, int fn);
struct HwPciFunc* hwSiopPci(struct HwSiop* s);
int hwSiopChipType(struct HwSiop* s);  // 896 or 1010
// The channel's bus (made with the chip, wide). Its logical units are
// those the board puts on "scsi.<n>", n counting the SIOP functions in the
// order they are made (on the default board 1.0.0, 1.0.1, 1.1.0, 1.1.1
// give scsi.0 to scsi.3); a target port answers for each of them when it
// is first selected.
HwScsiBus* hwSiopBus(struct HwSiop* s);
const char* hwSiopBusName(struct HwSiop* s);
// Moves the chip onto another bus (two chips sharing one, as the
// channel-to-channel diagnostics wire them). 0, or -1 when an id clashes.
STATUS hwSiopBusSet(struct HwSiop* s, HwScsiBus* bus);
// Pins as the board wires them. Unless set, a function 0 carries its
// board's EEPROM (kept in the board's state folder as
// "scsi-eeprom-<segment>.<device>.img"), made when the pins are first used;
// the bus is LVD with the terminators enabled.
void hwSiopPinsSet(struct HwSiop* s, const struct HwSiopPins* pins);
// The interrupt source it drives (-1: none).
void hwSiopIrqSourceSet(struct HwSiop* s, int source);
// Sets the BARs (registers, RAM) and turns memory decoding on, as the
// firmware's PCI configuration would; for tests that bring up no firmware.
STATUS hwSiopMap(struct HwSiop* s, UINT32 regBase, UINT32 ramBase);
UINT32 hwSiopRegBase(struct HwSiop* s);
UINT32 hwSiopRamBase(struct HwSiop* s);
// Register access as the processor sees it (device order values).
UINT32 hwSiopRegRead(struct HwSiop* s, int offset, int width);
void hwSiopRegWrite(struct HwSiop* s, int offset, UINT32 value, int width);
// The on-chip RAM.
UINT8* hwSiopRam(struct HwSiop* s);
// Arms a fault for the next block move.
void hwSiopFaultInject(struct HwSiop* s, int fault);
// Arms a fault for the next block move in that bus phase (HW_SCSI_*).
void hwSiopFaultInjectAt(struct HwSiop* s, int fault, int phase);
// TRUE while the SCRIPTS processor runs or waits on the bus.
BOOL hwSiopBusy(struct HwSiop* s);
// Waits (host time, at most ms) until the processor halts or waits on the
// bus; TRUE when it did.
BOOL hwSiopSettle(struct HwSiop* s, int ms);
// SCRIPTS instructions executed since creation.
UINT64 hwSiopSteps(struct HwSiop* s);
// The record of the terminator strobe.
struct HwSiopStrobe hwSiopStrobeGet(struct HwSiop* s);
// The interrupt output's level.
BOOL hwSiopIrq(struct HwSiop* s);

PF_END_DECLS
