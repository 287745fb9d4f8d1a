// Starting this program again in place of the process (a board reset, the
// factory step's child).
#pragma once

// Runs this program's file with argv and envp; returns -1 with errno only
// when it cannot be started. Where the build runs under an emulator (the
// big-endian build under qemu-user), the program starts through it.
int pfExecSelf(char* const argv[], char* const envp[]);
