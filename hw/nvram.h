// The board's 512 KiB battery-backed NVRAM at 0xF0000000 on the external
// bus's bank 3, kept in a state file. Writes reach it only while the bank's
// usage allows writing (the write window the firmware opens). Two ways the
// part can sit on the bus, which the firmware's probe tells apart:
//   byte-wide: NVRAM byte n at 0xF0000000 + n; the processor reads it as
//     memory (mapped read only) and writes it through the accessors;
//   low lane: NVRAM byte n is the low-order byte of the 32-bit word at
//     0xF0000000 + 4n, the other three byte lanes carry no data (they read
//     as ones); the part is reached through the accessors only.
// A new state file is not all zeros: it holds the ones a part that has never
// been written shows.
#pragma once

#include "pf/types.h"

#define HW_NVRAM_BASE 0xF0000000u
#define HW_NVRAM_SIZE 0x00080000u
#define HW_NVRAM_EBC_BANK 3
#define HW_NVRAM_STATE_FILE "nvram.img"  // in the board's state folder

enum HwNvramLanes { HW_NVRAM_BYTE_WIDE = 0, HW_NVRAM_LOW_LANE = 1 };

PF_BEGIN_DECLS

// Maps the NVRAM over stateFile (made when missing) and claims its
// addresses. Without a state file (NULL, or no folder to keep it in) the
// contents last as long as the process. Once per process: a second call with the same file does
// nothing. 0, or -1 with errno.
STATUS hwNvramInit(const char* stateFile, int lanes);
// TRUE when hwNvramInit made the state file (a new board).
BOOL hwNvramIsNew(void);
int hwNvramLanes(void);
// The part's bytes as it holds them, for tests and the boot ROM (writable: a
// test may damage them); NULL before hwNvramInit.
UINT8* hwNvramBytes(void);
// Writes that did not reach the part (bank read only, or power off).
UINT32 hwNvramDroppedWrites(void);

PF_END_DECLS
