// The SCSI board's 128-byte two-wire serial EEPROM at device address A0h:
// 7-bit word addresses, 4-byte write pages, a write cycle after each STOP
// that ended a write (the device does not acknowledge its address until the
// cycle is over), random and sequential reads. The contents live in a state
// file when one is named.
#pragma once

#include "pf/types.h"

#define HW_SEEPROM_SIZE 128
#define HW_SEEPROM_PAGE 4
#define HW_SEEPROM_WRITE_US 3000  // write cycle, host time

struct HwSeeprom;

PF_BEGIN_DECLS

// A new EEPROM holding FFh, or the state file's contents (made when
// missing). NULL with errno when the file cannot be made.
struct HwSeeprom* hwSeepromCreate(const char* stateFile);
// Frees an EEPROM (its state file stays).
void hwSeepromFree(struct HwSeeprom* e);
// The wires as the master leaves them (1: released, pulled up; 0: driven
// low): the device sees edges and answers; returns the level the device
// leaves on SDA (1 released, 0 driven low). The bus level is the AND.
int hwSeepromLines(struct HwSeeprom* e, int scl, int sda);
// The contents (128 bytes), for tests and the board's factory fill.
UINT8* hwSeepromData(struct HwSeeprom* e);
// A device that never acknowledges (a fault).
void hwSeepromNeverAck(struct HwSeeprom* e, BOOL on);
// TRUE while a write cycle runs.
BOOL hwSeepromBusy(struct HwSeeprom* e);

PF_END_DECLS
