// Test helpers: whole files and folder listings through the I/O system, and
// content to fill files with.
#pragma once

#include <dirent.h>
#include <fcntl.h>

#include <cerrno>
#include <string>
#include <vector>

#include "pf/stdio.h"

namespace ktest {

// Writes data to a file (flags as for open: made or truncated unless they
// say otherwise); true when all of it was written and the file closed.
inline bool pfPut(const std::string& path, const std::string& data, int flags = O_WRONLY | O_CREAT | O_TRUNC) {
    int fd = pf_open(path.c_str(), flags, 0644);
    if (fd < 0) return false;
    bool ok = data.empty() || pf_write(fd, data.data(), data.size()) == (ssize_t)data.size();
    return pf_close(fd) == 0 && ok;
}

// A whole file, read chunk bytes at a time, into *out; false (errno set)
// when it cannot be opened.
inline bool pfGet(const std::string& path, std::string* out, size_t chunk) {
    int fd = pf_open(path.c_str(), O_RDONLY, 0);
    if (fd < 0) return false;
    out->clear();
    std::vector<char> buf(chunk);
    ssize_t n;
    while ((n = pf_read(fd, buf.data(), chunk)) > 0) out->append(buf.data(), (size_t)n);
    pf_close(fd);
    return true;
}

// The names in a folder, "." and ".." among them where the file system
// lists them; none when it cannot be opened.
inline std::vector<std::string> pfList(const std::string& dir) {
    std::vector<std::string> names;
    DIR* d = pf_opendir(dir.c_str());
    if (!d) return names;
    while (struct dirent* e = pf_readdir(d)) names.push_back(e->d_name);
    pf_closedir(d);
    return names;
}

// Content that tells files and offsets apart: n bytes from seed (salt
// gives a test a sequence of its own).
inline std::string pattern(size_t n, unsigned seed, unsigned salt = 1) {
    std::string s(n, 0);
    unsigned x = seed * 2654435761u + salt;
    for (size_t i = 0; i < n; i++) {
        x = x * 1103515245u + 12345u;
        s[i] = (char)(x >> 16);
    }
    return s;
}

}  // namespace ktest
