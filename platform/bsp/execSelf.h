// Starting this program again in place of the process (a board reset, the
// factory step's child), or another program built as it is.
#pragma once

// Runs the program file path, built for the processor this one is built for,
// with argv and envp in place of the process; returns -1 with errno only when
// it cannot be started. Where the build runs under an emulator (the
// big-endian build under qemu-user), the program starts through it.
int pfExecProgram(const char* path, char* const argv[], char* const envp[]);

// The same for this program's own file.
int pfExecSelf(char* const argv[], char* const envp[]);
