// A pass-through file system: a device of the I/O system whose files are
// those of a directory of the host (for tests and tools that need files
// before a file system of the board exists).
#pragma once

#include "pf/types.h"

PF_BEGIN_DECLS

// Adds device devName ("/nvfs") whose root is the host directory hostDir.
// Names below it cannot leave hostDir. OK, or ERROR with errno.
STATUS hostFsDevCreate(const char* devName, const char* hostDir);
// Removes such a device; its open files must be closed first.
STATUS hostFsDevDelete(const char* devName);

PF_END_DECLS
