// The boot ROM stand-in: reads the run options and the board description,
// brings the board up, reads the boot line, counts down (or waits at its
// prompt when the boot line says no autoboot) and starts the image with the
// start type.
#pragma once

#include "pf/types.h"

int bootRomMain(int argc, char** argv);

// Options of this run.
struct BootRomOptions {
    const char* boardFile;  // board description (NULL: the shipped default)
    const char* stateDir;   // where the board keeps its state files (NULL: the description's)
    int startType;          // start type passed to the image
};
extern BootRomOptions bootRomOptions;

// Writes to the console as the boot ROM does: formatted, each line feed
// with a carriage return.
void bootRomSay(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// Takes the state folder dir for this process: one board (or tool) at a time
// uses its state files. False, with the reason (which process holds it) on
// standard error, when another process holds it.
bool bootRomStateDirLock(const char* dir);

PF_BEGIN_DECLS

// The boot line kept in NVRAM (bootNvRam.cpp): copies it (at most len bytes
// with its terminating zero) and returns 0, or returns -1 when the board has
// none.
STATUS bootRomNvRamBootLine(char* buf, int len);
// Stores line as the NVRAM's boot line with its CRC: 0, or -1 when the NVRAM
// holds no valid contents (the firmware makes them) or the line is too long.
STATUS bootRomNvRamBootLineSet(const char* line);
// Chooses the boot line as the boot ROM does: the one in RAM on a warm
// start (when RAM holds one), else NVRAM's, else defaultLine; writes it into
// RAM at the boot line's address. Returns which: 0 RAM, 1 NVRAM, 2 default.
int bootRomBootLineSelect(int startType, const char* defaultLine);

PF_END_DECLS
