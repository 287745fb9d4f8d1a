// The boot ROM's NVRAM: the boot line it keeps, and the factory step of a
// new board (whose NVRAM and flash state files the run has just made).
#pragma once

#include "hw/board.h"
#include "pf/types.h"

// Set in the environment of the factory process.
#define BOOT_FACTORY_ENV "BF_FACTORY"
// The boot line the factory process copies into a new NVRAM.
#define BOOT_FACTORY_LINE_ENV "BF_FACTORY_BOOT_LINE"

PF_BEGIN_DECLS

// Before the board is built: in the factory process (BOOT_FACTORY_ENV set)
// builds the board without its consoles' host sides, runs the firmware's
// factory step in the kernel and ends the process (status 0 when it
// succeeded); otherwise returns at once.
void bootRomFactoryChild(const struct HwBoardDesc* desc);
// Before the image starts: on a new board, runs the factory step in a
// process of its own over the same state files, its output on the console,
// and waits for it. Returns 0, or -1 when the step failed (the boot goes
// on).
STATUS bootRomFactory(const char* bootLine);

// The firmware's factory step (the firmware image supplies it).
STATUS sysFactoryInit(const char* bootLine);

PF_END_DECLS
