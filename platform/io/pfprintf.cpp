// Formatted output to the task's standard output. Until the I/O system owns
// the standard descriptors this goes to the host's standard output.
#include <cstdio>

#include "pf/stdio.h"

extern "C" {

int pfVprintf(const char* fmt, va_list ap) {
    int n = vprintf(fmt, ap);
    fflush(stdout);
    return n;
}

int pfPrintf(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    int n = pfVprintf(fmt, ap);
    va_end(ap);
    return n;
}

}  // extern "C"
