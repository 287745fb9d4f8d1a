// Stand-in for the platform's stdio and file I/O until the I/O system owns
// the descriptors: everything goes straight to the host's.
#include <cstdarg>
#include <cstdio>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "pf/stdio.h"

extern "C" {

FILE* pf_stdin = stdin;
FILE* pf_stdout = stdout;
FILE* pf_stderr = stderr;

int pf_vfprintf(FILE* fp, const char* fmt, va_list ap) {
    int n = vfprintf(fp, fmt, ap);
    fflush(fp);
    return n;
}

int pf_vprintf(const char* fmt, va_list ap) { return pf_vfprintf(stdout, fmt, ap); }

int pf_printf(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    int n = pf_vfprintf(stdout, fmt, ap);
    va_end(ap);
    return n;
}

int pf_fprintf(FILE* fp, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    int n = pf_vfprintf(fp, fmt, ap);
    va_end(ap);
    return n;
}

int pf_puts(const char* s) { return puts(s); }
int pf_putchar(int c) { return putchar(c); }
int pf_fputs(const char* s, FILE* fp) { return fputs(s, fp); }
int pf_fputc(int c, FILE* fp) { return fputc(c, fp); }
size_t pf_fwrite(const void* p, size_t size, size_t n, FILE* fp) { return fwrite(p, size, n, fp); }
size_t pf_fread(void* p, size_t size, size_t n, FILE* fp) { return fread(p, size, n, fp); }
int pf_fflush(FILE* fp) { return fflush(fp); }
char* pf_fgets(char* s, int n, FILE* fp) { return fgets(s, n, fp); }
int pf_fgetc(FILE* fp) { return fgetc(fp); }
int pf_getchar(void) { return getchar(); }
FILE* pf_fopen(const char* path, const char* mode) { return fopen(path, mode); }
int pf_fclose(FILE* fp) { return fclose(fp); }

int pf_open(const char* path, int flags, ...) {
    va_list ap;
    va_start(ap, flags);
    int mode = va_arg(ap, int);
    va_end(ap);
    return open(path, flags, mode);
}

int pf_close(int fd) { return close(fd); }
ssize_t pf_read(int fd, void* buf, size_t n) { return read(fd, buf, n); }
ssize_t pf_write(int fd, const void* buf, size_t n) { return write(fd, buf, n); }

int pf_ioctl(int fd, int function, ...) {
    va_list ap;
    va_start(ap, function);
    int arg = va_arg(ap, int);
    va_end(ap);
    return ioctl(fd, function, arg);
}

}  // extern "C"
