// The backing of a part that keeps its contents (the flash, the NVRAM): its
// state file in the board's state folder, or, when there is no such folder,
// a memory file of the process (the contents then last as long as it).
#pragma once

#include <string>

#include "pf/types.h"

// The path to map for a part of size bytes: stateFile itself when its
// folder exists, else a new memory file of size bytes holding fill bytes.
// *isNew tells whether the part starts fresh (no state file yet, or a
// memory file). Empty with errno when a memory file cannot be made.
std::string hwStateFileFor(const char* stateFile, UINT32 size, int fill, bool* isNew);
// The model's own writable view of a part's backing: path opened (made
// when missing), filled with fill bytes up to size when shorter, and mapped
// shared. NULL with errno.
UINT8* hwStateFileView(const std::string& path, UINT32 size, int fill);
// Writes fill bytes over [from, to) of a file. false when a write fails
// (errno, when the write set one).
bool hwFileFill(int fd, UINT64 from, UINT64 to, int fill);
