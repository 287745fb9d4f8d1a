// The board's flash: 8 MiB of Intel StrataFlash, 16 bits wide, in 64 erase
// blocks of 128 KiB, at 0xFF800000 on the external bus's bank 0, kept in a
// state file. The processor reads the array as memory (through hwPhysPtr:
// the flash lies where the host keeps its stack, so it is mapped elsewhere)
// and gives commands with 16-bit writes through the register accessors.
#pragma once

#include "pf/types.h"

#define HW_FLASH_BASE 0xFF800000u
#define HW_FLASH_SIZE 0x00800000u
#define HW_FLASH_BLOCK 0x00020000u
#define HW_FLASH_BLOCKS 64
#define HW_FLASH_EBC_BANK 0
#define HW_FLASH_STATE_FILE "flash.img"  // in the board's state folder

// What the model has seen, for tests.
struct HwFlashStats {
    UINT32 erases;          // blocks erased
    UINT32 programs;        // words programmed (buffered ones included)
    UINT32 overPrograms;    // words whose program asked for a 0 bit to become 1
    UINT32 droppedWrites;   // writes that did not reach the chip (bank read-only, or power off)
    UINT32 lockedRefusals;  // erases and programs a set lock bit refused
    UINT32 sequenceErrors;  // bad command sequences
};

PF_BEGIN_DECLS

// Maps the flash over stateFile (made erased, every byte 0xFF, when
// missing; its lock bits are kept behind the array) and claims its
// addresses. Without a state file (NULL, or no folder to keep it in) the
// contents last as long as the process. Once per process: a second call with the same file does
// nothing. 0, or -1 with errno.
STATUS hwFlashInit(const char* stateFile);
// TRUE when hwFlashInit made the state file (a new board).
BOOL hwFlashIsNew(void);
// The array as the chip holds it, for tests (writable: a test may damage
// it); NULL before hwFlashInit.
UINT8* hwFlashArray(void);
// A block's lock bit, for tests.
BOOL hwFlashBlockLocked(int block);
void hwFlashStatsGet(struct HwFlashStats* stats);

PF_END_DECLS
