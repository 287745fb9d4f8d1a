// Private parts of the target shell shared by its files.
#pragma once

#include <cstddef>

namespace shellp {

// Memory that outlives the call: string constants and new variables of the
// shell. Never freed (callers may keep the pointers); zeroed. NULL when the
// host has no memory left.
char* arenaAlloc(size_t size);

// Runs one statement list (no redirection): the parser and evaluator. Value
// lines go to outFd, errors to standard error. *errnoInOut is the errno the
// calls start with, and receives the one the last call left. Returns 0, or
// -1 after an error (already reported).
int interpret(const char* text, int* errnoInOut, int outFd);

// Calls fn with the ten arguments of a. While the shell task makes the
// call it is noted: a fault in it restarts the shell task out of the call,
// and the restarted shell keeps the session it had (no new login) and says
// which call (name, "" for one through an address) ended.
typedef int (*ShellFunc)(int, int, int, int, int, int, int, int, int, int);
int callNoted(ShellFunc fn, const int* a, const char* name);

// One line from the task's standard input, read a byte at a time so that
// what follows the line stays for the command that reads its standard
// input; carriage returns are dropped. Its length, LINE_TOO_LONG when it
// did not fit (buf holds its start), LINE_EOF when the input ended first.
enum { LINE_EOF = -1, LINE_TOO_LONG = -2 };
int readLine(char* buf, int size);

}  // namespace shellp
