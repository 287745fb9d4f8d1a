// The serial presence detect EEPROM of the memory board's DIMM on the I2C
// bus (address 0x51): 256 bytes read through an address pointer that a
// one-byte write sets and every byte advances (wrapping at 256). Writes of
// data are acknowledged and ignored (the DIMM's EEPROM is write protected).
#pragma once

#include "pf/types.h"

#define HW_SPD_I2C_ADDR 0x51
#define HW_SPD_SIZE 256

// A DIMM as its serial presence data describe it.
struct HwDimmGeometry {
    int width;    // data width of its SDRAM devices: 8 or 16
    int rows;     // row address bits
    int columns;  // column address bits
    int banks;    // physical banks: 1 or 2
    int internalBanks;  // banks inside each SDRAM device: 2 or 4
    int ecc;      // 1: error-correcting (configuration type 2)
};

PF_BEGIN_DECLS

// The presence data of a DIMM of that geometry (256 bytes, checksum in byte 63).
void hwSpdMake(const struct HwDimmGeometry* g, UINT8 out[HW_SPD_SIZE]);
// Attaches the EEPROM with its contents (again: replaces them); detaches it.
STATUS hwSpdAttach(const UINT8 data[HW_SPD_SIZE]);
void hwSpdDetach(void);
// Tests: one byte of the contents changed or read.
void hwSpdByteSet(int offset, UINT8 value);
UINT8 hwSpdByteGet(int offset);

PF_END_DECLS
