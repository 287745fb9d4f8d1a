// Trace and text routines shared by many components: the conditional trace
// `debug` with its switch `DebugMsgLoc`, pattern and serial-number matching,
// string copies, time texts, upper-casing and the wait for console output.
#pragma once

#include <stdio.h>

#include "pf/types.h"

PF_BEGIN_DECLS

// Where debug output goes: 0 nowhere, 1 standard error (default), 2 event
// messages (class 11, code 14, 48 characters each); other values discard it.
extern int DebugMsgLoc;

// Trace output when level <= threshold (components pass their own trace
// variable as threshold); nothing and 0 otherwise. Result 0, or -1 with
// EINVAL when, sent as events, the text had to be cut at 256 characters.
// Any task; as events also at interrupt level.
int debug(int threshold, int level, const UINT32* producer, const char* format, ...)
    __attribute__((format(printf, 4, 5)));

// 1 when text matches pattern over len characters ("*" matches the rest,
// "?" any one character), else 0.
int patternMatch(const char* pattern, const char* text, int len);
// 1 when the unit serial number pages a and b ({type, page, 0, length,
// text}) hold the same non-empty serial that is not "unknown!", else 0.
int serialNumberMatch(const void* a, const void* b);

// A copy of s in processor memory; NULL for NULL or when memory is short.
char* stringDup(const char* s);
// Frees p; 0, or -1 for NULL.
int nullFree(void* p);

// "%dd:%02dh:%02dm:%02ds:%02dt" at the system clock rate; returns the length.
int ticksToStr(UINT32 ticks, char* buf);
// "%d day(s) %02d:%02d:%02d"; returns the length.
int secondsToStr(UINT32 seconds, char* buf);
// a to z become A to Z in place; returns the length.
int strtoupper(char* s);
// Waits, checking once a second, until the task's standard output has sent
// every character. Blocks.
void checkOutputBuf(void);

// One key from the task's standard input in character mode (options 0x2F:
// echo, carriage-return mapping, flow control, 7-bit and abort on), asked
// with prompt on out once the input typed before it is dropped, so that a
// key struck the moment the prompt shows is the answer. The console's
// options are then set to restore (-1: back to what they were). The key,
// or -1 when the read failed. Blocks.
int consoleKey(FILE* out, const char* prompt, int restore);

PF_END_DECLS
