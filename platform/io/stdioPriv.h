// Private interface of the stdio streams, shared with formatted output.
#pragma once

#include <cstddef>
#include <cstdio>

namespace ios {

struct Stream;

// The stream behind fp (a task's own standard stream for pf_stdin, pf_stdout
// and pf_stderr); NULL with errno EBADF for anything else.
Stream* streamOf(FILE* fp);
// Writes n bytes as one piece (an unbuffered stream makes one write);
// the count written, short on an error (the error flag then set).
size_t streamPut(Stream* s, const void* p, size_t n);
// Flushes the calling task's standard output and error.
void streamFlushStd();

}  // namespace ios
