// Directory reading: opendir, readdir, rewinddir and closedir over the
// drivers' FIOREADDIR request.
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>

#include "pf/ios.h"
#include "pf/stdio.h"

namespace {

constexpr UINT32 DIR_MAGIC = 0x44495231;

struct DirRec {
    IOS_DIR d;  // first: the record drivers are given
    UINT32 magic;
    struct dirent64 e64;
};

DirRec* dirOf(DIR* dir) {
    auto* r = reinterpret_cast<DirRec*>(dir);
    if (!r || r->magic != DIR_MAGIC) {
        errno = EBADF;
        return nullptr;
    }
    return r;
}

// The next entry into r->d.dd_dirent; false at the end (errno as before) or
// on an error.
bool nextEntry(DirRec* r) {
    int saved = errno;
    errno = 0;
    memset(&r->d.dd_dirent, 0, sizeof r->d.dd_dirent);
    if (pf_ioctl(r->d.dd_fd, FIOREADDIR, (int)(intptr_t)&r->d) == ERROR) {
        if (errno == 0) errno = saved;
        return false;
    }
    errno = saved;
    r->d.dd_dirent.d_name[sizeof r->d.dd_dirent.d_name - 1] = 0;
    return true;
}

}  // namespace

extern "C" {

DIR* pf_opendir(const char* path) {
    int fd = pf_open(path, O_RDONLY, 0);
    if (fd < 0) return nullptr;
    struct stat st;
    int e = errno;
    if (pf_fstat(fd, &st) == 0 && !S_ISDIR(st.st_mode)) {
        pf_close(fd);
        errno = ENOTDIR;
        return nullptr;
    }
    errno = e;
    auto* r = new DirRec{};
    r->d.dd_fd = fd;
    r->magic = DIR_MAGIC;
    return reinterpret_cast<DIR*>(r);
}

struct dirent* pf_readdir(DIR* dir) {
    DirRec* r = dirOf(dir);
    if (!r || !nextEntry(r)) return nullptr;
    return &r->d.dd_dirent;
}

struct dirent64* pf_readdir64(DIR* dir) {
    DirRec* r = dirOf(dir);
    if (!r || !nextEntry(r)) return nullptr;
    memset(&r->e64, 0, sizeof r->e64);
    r->e64.d_ino = r->d.dd_dirent.d_ino;
    r->e64.d_type = r->d.dd_dirent.d_type;
    r->e64.d_reclen = sizeof r->e64;
    memcpy(r->e64.d_name, r->d.dd_dirent.d_name, sizeof r->e64.d_name);
    return &r->e64;
}

void pf_rewinddir(DIR* dir) {
    if (DirRec* r = dirOf(dir)) r->d.dd_cookie = 0;
}

int pf_closedir(DIR* dir) {
    DirRec* r = dirOf(dir);
    if (!r) return -1;
    int rc = pf_close(r->d.dd_fd);
    r->magic = 0;
    delete r;
    return rc;
}

}  // extern "C"
