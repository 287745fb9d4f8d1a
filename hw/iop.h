// The PCI memory board: an I/O processor whose PCI-to-PCI bridge and address
// translation unit (ATU) are two functions of one device, with a memory
// controller for one DIMM (64 to 512 MiB of DRAM), a DMA engine and the
// DIMM's serial presence EEPROM on the processor's I2C bus. The processor's
// own core runs no code here: the router programs the board from PCI.
//
// PCI kinds: "iop-bridge" and "iop-atu" (device ids 0x0309 and 0x5309),
// "iop-bridge-rp" and "iop-atu-rp" (0x0964 and 0x1964), vendor 0x8086.
//
// Configuration registers (beyond the standard header):
//   bridge: 0x40 extended bridge control (bit 0x2: the core is held in
//           reset), 0x42, 0x58/0x5A/0x5C the bridge's private decode range
//           (base word, limit word, enable), 0x1E secondary status.
//   ATU:    0x40 primary inbound limit (the size mask of BAR0), 0x44 its
//           translate value, 0x48/0x4C/0x50 the secondary inbound window,
//           0x54 the outbound memory window value, 0x74/0x78 limit and
//           translate value of the expansion-ROM window (base at 0x30, bit 0
//           enables), 0x88, 0x98, 0xB4, 0xB8, 0xBC, 0xC0 stored.
//
// Windows: a PCI access at window base + x reaches the processor's local
// address translate + x. Local 0x1000-0x1FFF are its registers (0x1000 the
// bridge's configuration space, 0x1050 interrupt routing, 0x1200 the ATU's,
// 0x1400 DMA channel 0, 0x1500 the memory controller); the DRAM lies at the
// memory controller's base (SDBR, 0x1508) once that is set. The windows are
// switched at run time: every access re-evaluates them, and the register
// ranges the processor reaches through the host bridge's master maps
// (outside the memory-board window, which holds the DRAM) follow a window
// whenever its base or translate value is written (firmware sets a window's
// limit before its base). A window onto the DRAM inside the
// processor's memory-board window (0x20000000-0x3FFFFFFF) maps the DRAM
// there as plain memory; it stays mapped while the window is switched to
// the registers (the firmware touches neither meanwhile) and moves when a
// DRAM window is opened at another base.
//
// DMA channel 0 (local 0x1400 CCR, 0x1404 CSR, 0x1410 NDAR, 0x1414 PCI
// address, 0x141C local address, 0x1420 byte count, 0x1424 descriptor
// control) runs chains of six-word little-endian descriptors {next, PCI
// address, PCI upper address, local address, byte count, control}; a local
// address in 0x80000000-0x83FFFFFF is the outbound window onto PCI. PCI
// addresses of processor memory are its physical addresses. Starting the
// channel clears its status and moves the data at once; the status shows
// the channel active on its first read after the start and finished from
// the next. Status bits other than active are cleared by writing them as ones.
#pragma once

#include "pf/types.h"

#define HW_IOP_DRAM_LOCAL 0xA0000000u

// Faults of DMA channel 0 for tests.
enum HwIopDmaFault {
    HW_IOP_DMA_NORMAL = 0,
    HW_IOP_DMA_ERROR,    // transfers end with a PCI master abort (status 0x08)
    HW_IOP_DMA_NOSTART,  // a start never makes the channel active
    HW_IOP_DMA_STALL,    // a started transfer never finishes
    HW_IOP_DMA_BUSY      // the channel shows active from now on, whatever is written
};

struct HwIopConfig {
    int dimmMiB;    // 64 .. 512
    int dimmWidth;  // data width of the DIMM's SDRAM devices: 8 or 16
    int dimmBanks;  // 1 or 2
    int dimmEcc;    // error-correcting DIMM
    int coreReset;  // the core is held in reset at power-on (else its own start-up set the ATU and DRAM)
    int stuck;      // a stuck data bit: bit stuckBit of the DRAM word at offset stuckAt reads as stuckValue
    UINT32 stuckAt;
    int stuckBit, stuckValue;
};

// What tests look at.
struct HwIopView {
    BOOL present;
    UINT32 dramSize;
    UINT32 dramAt, dramLen;  // where the DRAM is mapped (0: not)
    UINT32 sdcr, sdbr, sbr0, sbr1, refresh;
    char memCommands[64];    // the memory initialisation commands written, one digit each
    UINT32 privBase, privEnd;  // the bridge's private decode range (end inclusive)
    BOOL privEnabled;
    int dmaTransfers;
    UINT32 dmaBytes;
    int dmaMiBCovered;       // distinct MiB of DRAM written whole by one transfer
};

PF_BEGIN_DECLS

// Registers the PCI kinds with the board's DIMM; the functions are made when
// the board description places them. Idempotent (a later call changes the
// DIMM of a board made after it).
STATUS hwIopRegister(const struct HwIopConfig* cfg);
// A supported DIMM's geometry: 0, or -1 when the table has none of that kind.
STATUS hwIopDimmGeometry(int mib, int width, int banks, int* rows, int* columns);
void hwIopViewGet(struct HwIopView* v);
void hwIopDmaFault(int kind);
// The DRAM as the board holds it (NULL when it cannot be mapped here).
UINT8* hwIopDram(void);

PF_END_DECLS
