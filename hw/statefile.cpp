// The backing of a part that keeps its contents.
#include "hw/statefile.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

std::string hwStateFileFor(const char* stateFile, UINT32 size, int fill, bool* isNew) {
    struct stat st;
    if (stateFile && stateFile[0]) {
        std::string dir = stateFile;
        size_t slash = dir.rfind('/');
        dir = slash == std::string::npos ? "." : slash == 0 ? "/" : dir.substr(0, slash);
        if (stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
            *isNew = stat(stateFile, &st) != 0;
            return stateFile;
        }
    }
    int fd = memfd_create("bf-part", MFD_CLOEXEC);
    if (fd < 0) return std::string();
    if (!hwFileFill(fd, 0, size, fill)) {
        int e = errno ? errno : EIO;
        close(fd);
        errno = e;
        return std::string();
    }
    *isNew = true;
    return "/proc/self/fd/" + std::to_string(fd);  // kept open for the process's life
}

UINT8* hwStateFileView(const std::string& path, UINT32 size, int fill) {
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return nullptr;
    struct stat st;
    if (fstat(fd, &st) != 0 || ((UINT64)st.st_size < size && !hwFileFill(fd, (UINT64)st.st_size, size, fill))) {
        int e = errno ? errno : EIO;
        close(fd);
        errno = e;
        return nullptr;
    }
    void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    int e = errno;
    close(fd);
    errno = e;
    return p == MAP_FAILED ? nullptr : static_cast<UINT8*>(p);
}

bool hwFileFill(int fd, UINT64 from, UINT64 to, int fill) {
    char buf[65536];
    memset(buf, fill, sizeof buf);
    while (from < to) {
        size_t n = (size_t)std::min<UINT64>(sizeof buf, to - from);
        ssize_t w = pwrite(fd, buf, n, (off_t)from);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        from += (UINT64)w;
    }
    return true;
}
