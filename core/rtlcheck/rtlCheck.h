// The run-time library self-check: one pass over what every part of the
// firmware relies on of its C library (standard output, the heap, files).
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

// Address of the block the last check got from the heap (0 before any).
extern unsigned long rtlCheckBlock;

// Prints a line on standard output, takes a block from the heap and writes
// and reads back fileName. 0 when all of it worked, else -1 (with a line
// saying which step failed).
int rtlCheck(const char* fileName);

#ifdef __cplusplus
}
#endif
