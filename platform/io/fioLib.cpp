// Formatted output to streams and to the calling task's standard output,
// error texts (strerror, perror), and the C library's exit and assert as a
// task of the platform sees them.
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "pf/kernel.h"
#include "pf/stdio.h"
#include "pf/sym.h"
#include "pf/task.h"
#include "platform/io/stdioPriv.h"

using namespace ios;

extern "C" {

int pf_vfprintf(FILE* fp, const char* fmt, va_list ap) {
    Stream* s = streamOf(fp);
    if (!s) return -1;
    char small[512];
    va_list aq;
    va_copy(aq, ap);
    int n = vsnprintf(small, sizeof small, fmt, aq);
    va_end(aq);
    if (n < 0) return -1;
    if ((size_t)n < sizeof small) return streamPut(s, small, (size_t)n) == (size_t)n ? n : -1;
    char* big = static_cast<char*>(malloc((size_t)n + 1));
    if (!big) {
        errno = ENOMEM;
        return -1;
    }
    vsnprintf(big, (size_t)n + 1, fmt, ap);
    size_t put = streamPut(s, big, (size_t)n);
    free(big);
    return put == (size_t)n ? n : -1;
}

int pf_fprintf(FILE* fp, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    int n = pf_vfprintf(fp, fmt, ap);
    va_end(ap);
    return n;
}

int pf_vprintf(const char* fmt, va_list ap) { return pf_vfprintf(pf_stdout, fmt, ap); }

int pf_printf(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    int n = pf_vfprintf(pf_stdout, fmt, ap);
    va_end(ap);
    return n;
}

char* pf_strerror(int errnum) {
    char* text = static_cast<char*>(kernelTaskLocal(KLOCAL_STRERROR, 64));
    const size_t textSize = 64;
    if (errnum > 0 && errnum < 0x10000) {
        // The host's own errno values keep the host's words.
        char* t = strerror_r(errnum, text, textSize);
        if (t && strncmp(t, "Unknown error", 13) != 0) return t;
    }
    if (const char* name = statusName(errnum)) {
        snprintf(text, textSize, "%s", name);
        return text;
    }
    snprintf(text, textSize, "errno = %#x", (unsigned)errnum);
    return text;
}

void pf_perror(const char* s) {
    int e = errno;
    const char* text = pf_strerror(e);
    if (s && *s)
        pf_fprintf(pf_stderr, "%s: %s\n", s, text);
    else
        pf_fprintf(pf_stderr, "%s\n", text);
    errno = e;
}

void pf_exit(int status) {
    pf_fflush(pf_stdout);
    pf_fflush(pf_stderr);
    if (taskIdSelf() == 0) exit(status);  // not a task: the program ends
    pfTaskExit(status);
    for (;;) taskSuspend(0);  // not reached: the task is gone
}

void pf___assert_fail(const char* assertion, const char* file, unsigned line, const char* function) {
    pf_fprintf(pf_stderr, "Assertion failed: %s, file %s, line %u, function %s\n", assertion, file, line,
               function ? function : "?");
    if (taskIdSelf() == 0) abort();  // nothing to suspend
    for (;;) taskSuspend(0);
}

}  // extern "C"
