// The platform's C library face: stdio streams and POSIX file I/O as the
// firmware sees them. Firmware code calls the standard names (printf, fopen,
// open, ...); the build renames those references to these pf_ routines,
// each with exactly the standard routine's signature. Platform code calls
// the pf_ routines directly when its output belongs to the calling task's
// standard output.
//
// Streams are the platform's own records handed out as FILE* (nothing looks
// inside them). pf_stdin, pf_stdout and pf_stderr stand for the calling
// task's standard streams, resolved at each use: a task's stdout writes
// through descriptor 1 of that task, whatever it is redirected to then.
// Standard output and error are unbuffered (each call is one write); other
// streams are fully buffered, or line buffered on a terminal, until setvbuf
// says otherwise. Every call runs in the calling task and may block in a
// driver; none may be used at interrupt level.
#pragma once

#include <dirent.h>
#include <stdarg.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/types.h>

#include "pf/types.h"

PF_BEGIN_DECLS

extern FILE* pf_stdin;
extern FILE* pf_stdout;
extern FILE* pf_stderr;

// ---- formatted output
int pf_printf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
int pf_vprintf(const char* fmt, va_list ap);
int pf_fprintf(FILE* fp, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
int pf_vfprintf(FILE* fp, const char* fmt, va_list ap);
// The error text of an errno value: the host's text for a host errno, the
// status code's name for a platform status code, else "errno = 0x...".
char* pf_strerror(int errnum);
// Prints "s: <error text>\n" for the caller's errno on its standard error.
void pf_perror(const char* s);

// ---- characters and strings
int pf_puts(const char* s);
int pf_putchar(int c);
int pf_fputs(const char* s, FILE* fp);
int pf_fputc(int c, FILE* fp);
int pf_putc(int c, FILE* fp);
int pf__IO_putc(int c, FILE* fp);
char* pf_fgets(char* s, int n, FILE* fp);
int pf_fgetc(FILE* fp);
int pf_getc(FILE* fp);
int pf__IO_getc(FILE* fp);
int pf_getchar(void);
int pf_ungetc(int c, FILE* fp);

// ---- blocks
size_t pf_fwrite(const void* p, size_t size, size_t n, FILE* fp);
size_t pf_fread(void* p, size_t size, size_t n, FILE* fp);

// ---- streams
FILE* pf_fopen(const char* path, const char* mode);
FILE* pf_fopen64(const char* path, const char* mode);
FILE* pf_fdopen(int fd, const char* mode);
int pf_fclose(FILE* fp);
int pf_fflush(FILE* fp);  // NULL: every stream of the system
int pf_fileno(FILE* fp);
int pf_setvbuf(FILE* fp, char* buf, int mode, size_t size);
void pf_setbuf(FILE* fp, char* buf);
void pf_setbuffer(FILE* fp, char* buf, size_t size);
void pf_setlinebuf(FILE* fp);
int pf_fseek(FILE* fp, long off, int whence);
int pf_fseeko(FILE* fp, off_t off, int whence);
int pf_fseeko64(FILE* fp, off64_t off, int whence);
long pf_ftell(FILE* fp);
off_t pf_ftello(FILE* fp);
off64_t pf_ftello64(FILE* fp);
void pf_rewind(FILE* fp);
int pf_feof(FILE* fp);
int pf_ferror(FILE* fp);
void pf_clearerr(FILE* fp);

// The same without the (absent) stream locking.
int pf_getc_unlocked(FILE* fp);
int pf_getchar_unlocked(void);
int pf_fgetc_unlocked(FILE* fp);
int pf_putc_unlocked(int c, FILE* fp);
int pf_putchar_unlocked(int c);
int pf_fputc_unlocked(int c, FILE* fp);
int pf_fputs_unlocked(const char* s, FILE* fp);
char* pf_fgets_unlocked(char* s, int n, FILE* fp);
size_t pf_fwrite_unlocked(const void* p, size_t size, size_t n, FILE* fp);
size_t pf_fread_unlocked(void* p, size_t size, size_t n, FILE* fp);
int pf_fflush_unlocked(FILE* fp);
int pf_feof_unlocked(FILE* fp);
int pf_ferror_unlocked(FILE* fp);
void pf_clearerr_unlocked(FILE* fp);

// Ends the calling task (the firmware's exit), after flushing its standard
// streams.
void pf_exit(int status) __attribute__((noreturn));
// A failed assert(): reported on the task's standard error, then the task
// is suspended.
void pf___assert_fail(const char* assertion, const char* file, unsigned line, const char* function);

// ---- POSIX file I/O through the I/O system (descriptors 3 and up; 0 to 2
// the calling task's standard descriptors). Errors: -1 with errno.
int pf_open(const char* path, int flags, ...);
int pf_open64(const char* path, int flags, ...);
int pf_creat(const char* path, mode_t mode);
int pf_creat64(const char* path, mode_t mode);
int pf_close(int fd);  // closing 0, 1 or 2 leaves them as they are
ssize_t pf_read(int fd, void* buf, size_t n);
ssize_t pf_write(int fd, const void* buf, size_t n);
int pf_ioctl(int fd, int function, ...);
off_t pf_lseek(int fd, off_t off, int whence);
off64_t pf_lseek64(int fd, off64_t off, int whence);
int pf_remove(const char* path);
int pf_unlink(const char* path);
int pf_rename(const char* from, const char* to);
int pf_mkdir(const char* path, mode_t mode);
int pf_rmdir(const char* path);
int pf_stat(const char* path, struct stat* st);
int pf_stat64(const char* path, struct stat64* st);
int pf_lstat(const char* path, struct stat* st);
int pf_lstat64(const char* path, struct stat64* st);
int pf_fstat(int fd, struct stat* st);
int pf_fstat64(int fd, struct stat64* st);
int pf_chdir(const char* path);
char* pf_getcwd(char* buf, size_t size);
int pf_fsync(int fd);
int pf_ftruncate(int fd, off_t len);
int pf_ftruncate64(int fd, off64_t len);
int pf_isatty(int fd);
int pf_dup(int fd);

DIR* pf_opendir(const char* path);
struct dirent* pf_readdir(DIR* dir);
struct dirent64* pf_readdir64(DIR* dir);
int pf_closedir(DIR* dir);
void pf_rewinddir(DIR* dir);

PF_END_DECLS
