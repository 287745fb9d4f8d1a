// The backing of a part that keeps its contents.
#include "hw/statefile.h"

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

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
    std::vector<char> chunk(65536, (char)fill);
    for (UINT32 off = 0; off < size;) {
        size_t n = std::min<size_t>(chunk.size(), size - off);
        ssize_t w = pwrite(fd, chunk.data(), n, off);
        if (w <= 0) {
            int e = w < 0 ? errno : EIO;
            close(fd);
            errno = e;
            return std::string();
        }
        off += (UINT32)w;
    }
    *isNew = true;
    return "/proc/self/fd/" + std::to_string(fd);  // kept open for the process's life
}
