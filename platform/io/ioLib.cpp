// The POSIX file calls of the platform (open, read, write, ioctl, lseek,
// stat, rename, mkdir, chdir, ...) over the I/O system's drivers.
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>

#include "pf/ios.h"
#include "pf/stdio.h"
#include "platform/io/iosPriv.h"

namespace ios {
int closeFd(int fd);
int dupFd(int fd);
extern const int hostFionread;
extern const int hostFionbio;
}  // namespace ios

using namespace ios;

namespace {

int clampLen(size_t n) { return n > (size_t)INT_MAX ? INT_MAX : (int)n; }

int optArg(va_list ap) { return va_arg(ap, int); }

// The kind of a file from its driver: 1 known, 0 the driver cannot tell,
// -1 error (errno set).
int fileMode(const char* path, mode_t* mode) {
    struct stat st;
    if (pf_stat(path, &st) != 0) return errno == S_ioLib_UNKNOWN_REQUEST ? 0 : -1;
    *mode = st.st_mode;
    return 1;
}

int removeName(const char* path) {
    DEV_HDR* dev;
    char tail[IOS_PATH_MAX];
    if (!resolve(path, &dev, tail, nullptr)) return -1;
    return removeFile(dev, tail) == ERROR ? -1 : 0;
}

void toStat64(const struct stat& s, struct stat64* d) {
    memset(d, 0, sizeof *d);
    d->st_dev = s.st_dev;
    d->st_ino = s.st_ino;
    d->st_mode = s.st_mode;
    d->st_nlink = s.st_nlink;
    d->st_uid = s.st_uid;
    d->st_gid = s.st_gid;
    d->st_rdev = s.st_rdev;
    d->st_size = s.st_size;
    d->st_blksize = s.st_blksize;
    d->st_blocks = s.st_blocks;
    d->st_atim = s.st_atim;
    d->st_mtim = s.st_mtim;
    d->st_ctim = s.st_ctim;
}

}  // namespace

extern "C" {

int pf_open(const char* path, int flags, ...) {
    int mode = 0;
    if (flags & O_CREAT) {
        va_list ap;
        va_start(ap, flags);
        mode = optArg(ap);
        va_end(ap);
    }
    return openFile(path, flags, mode, false);
}

int pf_open64(const char* path, int flags, ...) {
    int mode = 0;
    if (flags & O_CREAT) {
        va_list ap;
        va_start(ap, flags);
        mode = optArg(ap);
        va_end(ap);
    }
    return openFile(path, flags, mode, false);
}

// The platform's creat takes the access mode; permission bits (a POSIX
// caller's) mean a write-only open, as POSIX creat opens.
int pf_creat(const char* path, mode_t mode) {
    int access = (mode & ~(mode_t)O_ACCMODE) ? O_WRONLY : (int)mode;
    return openFile(path, access, 0, true);
}

int pf_creat64(const char* path, mode_t mode) { return pf_creat(path, mode); }

int pf_close(int fd) { return closeFd(fd) == ERROR ? -1 : 0; }

ssize_t pf_read(int fd, void* buf, size_t n) {
    return fdRead(fd, 0, static_cast<char*>(buf), clampLen(n));
}

ssize_t pf_write(int fd, const void* buf, size_t n) {
    return fdWrite(fd, 0, static_cast<const char*>(buf), clampLen(n));
}

int pf_ioctl(int fd, int function, ...) {
    va_list ap;
    va_start(ap, function);
    int arg = va_arg(ap, int);
    va_end(ap);
    // Code that sees only the host's headers asks with the host's codes.
    if (function == hostFionread) function = FIONREAD;
    else if (function == hostFionbio) function = FIONBIO;
    return fdIoctl(fd, 0, function, arg);
}

off64_t pf_lseek64(int fd, off64_t off, int whence) {
    off64_t base;
    switch (whence) {
        case SEEK_SET:
            base = 0;
            break;
        case SEEK_CUR: {
            int cur = fdIoctl(fd, 0, FIOWHERE, 0);
            if (cur == ERROR) return -1;
            base = (unsigned)cur;
            break;
        }
        case SEEK_END: {
            struct stat st;
            if (pf_fstat(fd, &st) != 0) return -1;
            base = st.st_size;
            break;
        }
        default:
            errno = EINVAL;
            return -1;
    }
    off64_t pos = base + off;
    if (pos < 0) {
        errno = EINVAL;
        return -1;
    }
    if (pos > INT_MAX) {
        errno = EOVERFLOW;
        return -1;
    }
    if (fdIoctl(fd, 0, FIOSEEK, (int)pos) == ERROR) return -1;
    return pos;
}

off_t pf_lseek(int fd, off_t off, int whence) { return (off_t)pf_lseek64(fd, off, whence); }

int pf_fstat(int fd, struct stat* st) {
    if (!st) {
        errno = EFAULT;
        return -1;
    }
    memset(st, 0, sizeof *st);
    return fdIoctl(fd, 0, FIOFSTATGET, (int)(intptr_t)st) == ERROR ? -1 : 0;
}

int pf_fstat64(int fd, struct stat64* st) {
    struct stat s;
    if (!st) {
        errno = EFAULT;
        return -1;
    }
    if (pf_fstat(fd, &s) != 0) return -1;
    toStat64(s, st);
    return 0;
}

int pf_stat(const char* path, struct stat* st) {
    int fd = pf_open(path, O_RDONLY, 0);
    if (fd < 0) return -1;
    int r = pf_fstat(fd, st);
    int e = errno;
    pf_close(fd);
    errno = e;
    return r;
}

int pf_stat64(const char* path, struct stat64* st) {
    struct stat s;
    if (!st) {
        errno = EFAULT;
        return -1;
    }
    if (pf_stat(path, &s) != 0) return -1;
    toStat64(s, st);
    return 0;
}

// The platform's file systems have no links.
int pf_lstat(const char* path, struct stat* st) { return pf_stat(path, st); }
int pf_lstat64(const char* path, struct stat64* st) { return pf_stat64(path, st); }

int pf_remove(const char* path) { return removeName(path); }

int pf_unlink(const char* path) {
    mode_t m;
    int k = fileMode(path, &m);
    if (k < 0) return -1;
    if (k > 0 && S_ISDIR(m)) {
        errno = EISDIR;
        return -1;
    }
    return removeName(path);
}

int pf_rmdir(const char* path) {
    mode_t m;
    int k = fileMode(path, &m);
    if (k < 0) return -1;
    if (k == 0 || !S_ISDIR(m)) {
        errno = ENOTDIR;
        return -1;
    }
    return removeName(path);
}

int pf_mkdir(const char* path, mode_t mode) {
    int fd = pf_open(path, O_RDONLY | O_CREAT | O_EXCL, S_IFDIR | (mode & 0777));
    if (fd < 0) return -1;
    pf_close(fd);
    return 0;
}

int pf_rename(const char* from, const char* to) {
    DEV_HDR *d1, *d2;
    char tail[IOS_PATH_MAX];
    if (!from || !to) {
        errno = EFAULT;
        return -1;
    }
    if (!resolve(to, &d2, tail, nullptr)) return -1;
    if (!resolve(from, &d1, nullptr, nullptr)) return -1;
    if (d1 != d2) {
        errno = EXDEV;
        return -1;
    }
    int fd = pf_open(from, O_RDONLY, 0);
    if (fd < 0) return -1;
    int r = fdIoctl(fd, 0, FIORENAME, (int)(intptr_t)tail);
    int e = errno;
    pf_close(fd);
    errno = e;
    return r == ERROR ? -1 : 0;
}

int pf_chdir(const char* path) {
    char full[IOS_PATH_MAX];
    DEV_HDR* dev;
    if (!path || !*path) {
        errno = ENOENT;
        return -1;
    }
    if (!resolve(path, &dev, nullptr, full)) return -1;
    int fd = pf_open(full, O_RDONLY, 0);
    if (fd < 0) return -1;
    struct stat st;
    int e = errno;
    bool notDir = pf_fstat(fd, &st) == 0 && !S_ISDIR(st.st_mode);
    errno = e;
    pf_close(fd);
    if (notDir) {
        errno = ENOTDIR;
        return -1;
    }
    return ioDefPathSet(full) == OK ? 0 : -1;
}

char* pf_getcwd(char* buf, size_t size) {
    char path[IOS_PATH_MAX];
    if (!buf) {
        errno = EINVAL;
        return nullptr;
    }
    ioDefPathGet(path);
    if (strlen(path) + 1 > size) {
        errno = ERANGE;
        return nullptr;
    }
    strcpy(buf, path);
    return buf;
}

int pf_fsync(int fd) { return fdIoctl(fd, 0, FIOSYNC, 0) == ERROR ? -1 : 0; }

int pf_ftruncate64(int fd, off64_t len) {
    if (len < 0 || len > INT_MAX) {
        errno = len < 0 ? EINVAL : EFBIG;
        return -1;
    }
    return fdIoctl(fd, 0, FIOTRUNC, (int)len) == ERROR ? -1 : 0;
}

int pf_ftruncate(int fd, off_t len) { return pf_ftruncate64(fd, len); }

int pf_isatty(int fd) {
    int r = fdIoctl(fd, 0, FIOISATTY, 0);
    if (r == TRUE) return 1;
    if (r != ERROR) errno = ENOTTY;
    return 0;
}

int pf_dup(int fd) { return dupFd(fd); }

}  // extern "C"
