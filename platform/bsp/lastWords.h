// Why the board's process ended: every way out that the process sees (a
// signal, an abort, a fault outside the firmware, exit, the program started
// again for a reset) leaves its reason on the console and in the file
// "last-exit" of the state folder.
#pragma once

// Names the state folder ("" or NULL: the console only) and installs the
// handlers. Once; later calls only change the folder.
void pfLastWordsInit(const char* stateDir);
// Writes the reason now (a format of printf's, at most 200 characters):
// what the ways out above call. Safe in a signal handler for the reasons
// they give.
void pfLastWords(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
