// The board's two hardware monitors on the I2C bus (addresses 0x2C and
// 0x2E): 256 byte registers through a pointer that a write sets and every
// byte advances. The value registers 0x20 to 0x29 (temperatures, supplies,
// fan counts) and the identification registers 0x3E and 0x3F are read only
// and hold the readings the board description or a test gives; bit 7 of
// configuration register 1 (0x40) restores the registers' power-on values.
#pragma once

#include "pf/types.h"

#define HW_LM87_ADDR_A 0x2C
#define HW_LM87_ADDR_B 0x2E

PF_BEGIN_DECLS

// Attaches a monitor at an address with its power-on readings (when given,
// reg[k] for every k with set[k] non-zero); again: resets it.
STATUS hwLm87Attach(int addr, const UINT8 reg[256], const UINT8 set[256]);
// Tests: a register's value (readings included) set or read; -1 when no
// monitor is at addr.
STATUS hwLm87Set(int addr, int reg, UINT8 value);
int hwLm87Get(int addr, int reg);
// Tests: the next count reads of register reg (-1: any register) of the
// monitor at addr fail (the monitor does not acknowledge its address); a
// count of -1 fails them until a later call with 0.
STATUS hwLm87FailReads(int addr, int reg, int count);

PF_END_DECLS
