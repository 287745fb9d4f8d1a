// The platform's C library face: stdio streams and POSIX file I/O as the
// firmware sees them. Firmware code calls the standard names (printf, fopen,
// open, ...); the build renames those references to these pf_ routines.
// Platform code calls the pf_ routines directly when its output belongs to
// the calling task's standard output.
#pragma once

#include <stdarg.h>
#include <stdio.h>
#include <sys/types.h>

#include "pf/types.h"

PF_BEGIN_DECLS

extern FILE* pf_stdin;
extern FILE* pf_stdout;
extern FILE* pf_stderr;

int pf_printf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
int pf_vprintf(const char* fmt, va_list ap);
int pf_fprintf(FILE* fp, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
int pf_vfprintf(FILE* fp, const char* fmt, va_list ap);
int pf_puts(const char* s);
int pf_putchar(int c);
int pf_fputs(const char* s, FILE* fp);
int pf_fputc(int c, FILE* fp);
size_t pf_fwrite(const void* p, size_t size, size_t n, FILE* fp);
size_t pf_fread(void* p, size_t size, size_t n, FILE* fp);
int pf_fflush(FILE* fp);
char* pf_fgets(char* s, int n, FILE* fp);
int pf_fgetc(FILE* fp);
int pf_getchar(void);
FILE* pf_fopen(const char* path, const char* mode);
int pf_fclose(FILE* fp);

int pf_open(const char* path, int flags, ...);
int pf_close(int fd);
ssize_t pf_read(int fd, void* buf, size_t n);
ssize_t pf_write(int fd, const void* buf, size_t n);
int pf_ioctl(int fd, int function, ...);

PF_END_DECLS
