// The pass-through file system driver: a device whose files and directories
// are those below a host directory, reached with the host's file calls.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include "pf/hostfs.h"
#include "pf/ios.h"

namespace {

struct HostFsDev {
    DEV_HDR hdr;  // first: the I/O system's view
    std::string root;
};

struct HostFile {
    int fd;
    DIR* dir;     // opened on the first FIOREADDIR
    int dirPos;   // entries handed out since the directory was (re)wound
    HostFsDev* dev;
    std::string path;
};

int drvNum = ERROR;

// The host path of a name tail; false (EINVAL) for a name that would leave
// the device's directory.
bool hostPath(HostFsDev* d, const char* tail, std::string* out) {
    const char* p = tail;
    while (*p) {
        while (*p == '/') p++;
        const char* s = p;
        while (*p && *p != '/') p++;
        if (p - s == 2 && s[0] == '.' && s[1] == '.') {
            errno = EINVAL;
            return false;
        }
    }
    *out = d->root;
    if (*tail && *tail != '/') *out += '/';
    *out += tail;
    return true;
}

int newFile(HostFsDev* d, int fd, const std::string& path) {
    auto* f = new HostFile{fd, nullptr, 0, d, path};
    return (int)(intptr_t)f;
}

int hfOpen(HostFsDev* d, char* tail, int flags, int mode) {
    std::string path;
    if (!hostPath(d, tail, &path)) return ERROR;
    int fd;
    if ((flags & O_CREAT) && (mode & S_IFMT) == S_IFDIR) {
        if (::mkdir(path.c_str(), (mode_t)(mode & 0777)) != 0) return ERROR;
        fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    } else {
        fd = ::open(path.c_str(), flags | O_CLOEXEC, (mode & 0777) ? (mode & 0777) : 0666);
    }
    if (fd < 0) return ERROR;
    return newFile(d, fd, path);
}

int hfCreate(HostFsDev* d, char* tail, int mode) {
    std::string path;
    if (!hostPath(d, tail, &path)) return ERROR;
    int fd = ::open(path.c_str(), O_CREAT | O_TRUNC | O_CLOEXEC | (mode & O_ACCMODE), 0666);
    if (fd < 0) return ERROR;
    return newFile(d, fd, path);
}

int hfRemove(HostFsDev* d, char* tail) {
    std::string path;
    if (!hostPath(d, tail, &path)) return ERROR;
    if (path == d->root) {
        errno = EBUSY;
        return ERROR;
    }
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) return ERROR;
    int r = S_ISDIR(st.st_mode) ? ::rmdir(path.c_str()) : ::unlink(path.c_str());
    return r == 0 ? OK : ERROR;
}

int hfClose(HostFile* f) {
    if (f->dir) closedir(f->dir);
    int r = ::close(f->fd);
    delete f;
    return r == 0 ? OK : ERROR;
}

int hfRead(HostFile* f, char* buf, int n) {
    ssize_t r = ::read(f->fd, buf, (size_t)n);
    return r < 0 ? ERROR : (int)r;
}

int hfWrite(HostFile* f, char* buf, int n) {
    ssize_t r = ::write(f->fd, buf, (size_t)n);
    return r < 0 ? ERROR : (int)r;
}

int readDir(HostFile* f, IOS_DIR* d) {
    if (!f->dir) {
        int dfd = ::dup(f->fd);
        if (dfd < 0 || !(f->dir = fdopendir(dfd))) {
            if (dfd >= 0) ::close(dfd);
            return ERROR;
        }
        f->dirPos = 0;
    }
    if (d->dd_cookie != f->dirPos) {
        rewinddir(f->dir);
        f->dirPos = 0;
        while (f->dirPos < d->dd_cookie) {
            struct dirent64* e = ::readdir64(f->dir);
            if (!e) break;
            if (strcmp(e->d_name, ".") && strcmp(e->d_name, "..")) f->dirPos++;
        }
    }
    for (;;) {
        errno = 0;
        // The 64-bit form: the host's 64-bit directory offsets and inode
        // numbers make the 32-bit readdir fail with EOVERFLOW.
        struct dirent64* e = ::readdir64(f->dir);
        if (!e) return ERROR;  // errno 0 at the end
        if (!strcmp(e->d_name, ".") || !strcmp(e->d_name, "..")) continue;
        d->dd_dirent.d_ino = e->d_ino;
        d->dd_dirent.d_type = e->d_type;
        snprintf(d->dd_dirent.d_name, sizeof d->dd_dirent.d_name, "%s", e->d_name);
        d->dd_cookie = ++f->dirPos;
        return OK;
    }
}

int hfIoctl(HostFile* f, int function, int arg) {
    switch (function) {
        case FIOSEEK:
            return ::lseek(f->fd, (off_t)(unsigned)arg, SEEK_SET) < 0 ? ERROR : OK;
        case FIOWHERE: {
            off_t pos = ::lseek(f->fd, 0, SEEK_CUR);
            return pos < 0 ? ERROR : (int)pos;
        }
        case FIONREAD: {
            struct stat st;
            off_t pos = ::lseek(f->fd, 0, SEEK_CUR);
            if (!arg || pos < 0 || ::fstat(f->fd, &st) != 0) return ERROR;
            *reinterpret_cast<int*>(arg) = st.st_size > pos ? (int)(st.st_size - pos) : 0;
            return OK;
        }
        case FIOFSTATGET:
            return ::fstat(f->fd, reinterpret_cast<struct stat*>(arg)) == 0 ? OK : ERROR;
        case FIORENAME: {
            std::string to;
            if (!arg || !hostPath(f->dev, reinterpret_cast<const char*>(arg), &to)) return ERROR;
            if (::rename(f->path.c_str(), to.c_str()) != 0) return ERROR;
            f->path = to;
            return OK;
        }
        case FIOSYNC:
        case FIOFLUSH:
            if (::fsync(f->fd) != 0 && errno != EINVAL && errno != EBADF) return ERROR;
            return OK;
        case FIOTRUNC:
            return ::ftruncate(f->fd, (off_t)(unsigned)arg) == 0 ? OK : ERROR;
        case FIOREADDIR:
            return readDir(f, reinterpret_cast<IOS_DIR*>(arg));
        case FIONFREE: {
            struct statvfs sv;
            if (!arg || ::fstatvfs(f->fd, &sv) != 0) return ERROR;
            unsigned long long n = (unsigned long long)sv.f_bavail * sv.f_frsize;
            *reinterpret_cast<long*>(arg) = n > 0x7fffffffULL ? 0x7fffffff : (long)n;
            return OK;
        }
        case FIOISATTY:
            return FALSE;
        default:
            errno = S_ioLib_UNKNOWN_REQUEST;
            return ERROR;
    }
}

}  // namespace

extern "C" {

STATUS hostFsDevCreate(const char* devName, const char* hostDir) {
    struct stat st;
    if (!devName || !hostDir || ::stat(hostDir, &st) != 0) {
        if (!devName || !hostDir) errno = EINVAL;
        return ERROR;
    }
    if (!S_ISDIR(st.st_mode)) {
        errno = ENOTDIR;
        return ERROR;
    }
    if (drvNum == ERROR) {
        drvNum = iosDrvInstall(PF_FUNC(hfCreate), PF_FUNC(hfRemove), PF_FUNC(hfOpen), PF_FUNC(hfClose),
                               PF_FUNC(hfRead), PF_FUNC(hfWrite), PF_FUNC(hfIoctl));
        if (drvNum == ERROR) return ERROR;
    }
    auto* d = new HostFsDev{};
    d->root = hostDir;
    while (d->root.size() > 1 && d->root.back() == '/') d->root.pop_back();
    if (iosDevAdd(&d->hdr, devName, drvNum) != OK) {
        delete d;
        return ERROR;
    }
    return OK;
}

STATUS hostFsDevDelete(const char* devName) {
    char* tail;
    DEV_HDR* h = devName ? iosDevFind(devName, &tail) : nullptr;
    if (!h || *tail || h->drvNum != drvNum) {
        errno = S_iosLib_DEVICE_NOT_FOUND;
        return ERROR;
    }
    iosDevDelete(h);
    delete reinterpret_cast<HostFsDev*>(h);
    return OK;
}

}  // extern "C"
