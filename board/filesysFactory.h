// The factory step: what a new unit holds when it leaves the factory, made
// by the firmware's own routines.
#pragma once

#include "pf/types.h"

PF_BEGIN_DECLS

// Factory settings: the unit's serial numbers, the unit-specific bytes of
// its station address, and the start-up script written to /ffs.
extern char sysFactorySerial[17];
extern char sysFactoryABoardSerial[17];
extern char sysFactoryBBoardSerial[17];
extern UINT8 sysFactoryStation[3];
extern char sysFactoryScriptName[];
extern const char sysFactoryScript[];

// Brings the unit's NVRAM and flash to their factory state, keeping what is
// valid already: the NVRAM checked (reset when its contents are invalid, and
// then given bootLine, or its own default, with the factory start-up script
// when the line names none, and the station address), /ffs prepared when the
// flash holds none, the start-up script written when missing, the factory
// vital product data programmed when there is no record, and /nvfs
// synchronised. Runs as a task of the kernel, with the I/O system up.
// 0, or -1 when a step failed.
STATUS sysFactoryInit(const char* bootLine);

PF_END_DECLS
