// The tar library: ustar archives written and read in records through the
// I/O system. Members: regular files and directories; long names go into
// the ustar prefix field, or into a GNU long-name member when even that is
// too short. Reading also takes GNU long names and pax path and size
// records, and skips member types it does not make (links, devices).
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <utime.h>
#include <vector>

#include "pf/dosfs.h"
#include "pf/ios.h"
#include "pf/stdio.h"
#include "pf/tar.h"
#include "pf/timelib.h"

namespace {

constexpr int BLOCK = 512;
constexpr int DEFAULT_FACTOR = 20;

// Header fields (offset, length).
enum {
    H_NAME = 0,       // 100
    H_MODE = 100,     // 8
    H_UID = 108,      // 8
    H_GID = 116,      // 8
    H_SIZE = 124,     // 12
    H_MTIME = 136,    // 12
    H_CHKSUM = 148,   // 8
    H_TYPE = 156,     // 1
    H_LINK = 157,     // 100
    H_MAGIC = 257,    // 6
    H_VERSION = 263,  // 2
    H_UNAME = 265,    // 32
    H_GNAME = 297,    // 32
    H_PREFIX = 345,   // 155
};

// Records of an archive file, in either direction.
struct Tape {
    int fd = -1;
    bool own = false;
    std::vector<char> rec;
    size_t pos = 0;   // bytes used (writing) or taken (reading) of rec
    size_t fill = 0;  // bytes in rec (reading)
    bool eof = false;

    bool open(const char* name, bool writing, int factor) {
        rec.assign((size_t)(factor > 0 ? factor : DEFAULT_FACTOR) * BLOCK, 0);
        if (!name || strcmp(name, "-") == 0) {
            fd = writing ? STD_OUT : STD_IN;
            return true;
        }
        fd = writing ? pf_open(name, O_WRONLY | O_CREAT | O_TRUNC, 0644) : pf_open(name, O_RDONLY, 0);
        own = fd >= 0;
        return fd >= 0;
    }
    bool flushRecord() {
        if (pos == 0) return true;
        memset(&rec[pos], 0, rec.size() - pos);
        size_t done = 0;
        while (done < rec.size()) {
            ssize_t n = pf_write(fd, &rec[done], rec.size() - done);
            if (n <= 0) return false;
            done += (size_t)n;
        }
        pos = 0;
        return true;
    }
    bool putBlock(const char* b) {
        memcpy(&rec[pos], b, BLOCK);
        pos += BLOCK;
        return pos < rec.size() || flushRecord();
    }
    // The next block; false at the end of the file (or an error: errno).
    bool getBlock(char* b) {
        if (pos == fill) {
            if (eof) return false;
            // Records may come in pieces (a pipe, a terminal): fill by blocks.
            fill = 0;
            while (fill < rec.size()) {
                ssize_t n = pf_read(fd, &rec[fill], rec.size() - fill);
                if (n <= 0) {
                    eof = true;
                    break;
                }
                fill += (size_t)n;
            }
            fill -= fill % BLOCK;
            pos = 0;
            if (fill == 0) return false;
        }
        memcpy(b, &rec[pos], BLOCK);
        pos += BLOCK;
        return true;
    }
    int close() {
        int rc = own ? pf_close(fd) : 0;
        fd = -1;
        return rc;
    }
};

void octal(char* field, int len, unsigned long long v) {
    snprintf(field, (size_t)len, "%0*llo", len - 1, v);
}

unsigned long long fromOctal(const char* field, int len) {
    unsigned long long v = 0;
    int k = 0;
    while (k < len && (field[k] == ' ' || field[k] == 0)) k++;
    if (k < len && (unsigned char)field[k] & 0x80) {  // base-256 (GNU, large sizes)
        v = (unsigned char)field[k] & 0x7f;
        for (k++; k < len; k++) v = v << 8 | (unsigned char)field[k];
        return v;
    }
    for (; k < len && field[k] >= '0' && field[k] <= '7'; k++) v = v * 8 + (unsigned)(field[k] - '0');
    return v;
}

void setChecksum(char* h) {
    memset(h + H_CHKSUM, ' ', 8);
    unsigned sum = 0;
    for (int k = 0; k < BLOCK; k++) sum += (unsigned char)h[k];
    snprintf(h + H_CHKSUM, 8, "%06o", sum);
    h[H_CHKSUM + 7] = ' ';
}

bool checksumOk(const char* h) {
    unsigned long long want = fromOctal(h + H_CHKSUM, 8);
    unsigned u = 0;
    int s = 0;
    for (int k = 0; k < BLOCK; k++) {
        char c = k >= H_CHKSUM && k < H_CHKSUM + 8 ? ' ' : h[k];
        u += (unsigned char)c;
        s += (signed char)c;
    }
    return want == u || (long long)want == s;
}

bool zeroBlock(const char* b) {
    for (int k = 0; k < BLOCK; k++)
        if (b[k]) return false;
    return true;
}

// A header for name; false when the name cannot be stored even with a
// GNU long-name member ahead of it.
bool writeHeader(Tape& t, const std::string& name, char type, unsigned long long size, int mode, long mtime) {
    char h[BLOCK];
    memset(h, 0, sizeof h);
    std::string n = name, prefix;
    if (n.size() > 100) {
        // Split at a "/" so that the prefix holds at most 155 and the name 100.
        size_t cut = n.rfind('/', 155);
        while (cut != std::string::npos && cut > 0 && n.size() - cut - 1 > 100) cut = std::string::npos;
        if (cut != std::string::npos && cut > 0 && n.size() - cut - 1 <= 100) {
            prefix = n.substr(0, cut);
            n = n.substr(cut + 1);
        } else {
            // GNU long name: a member "././@LongLink" of type 'L' holding it.
            std::string data = name + '\0';
            if (!writeHeader(t, "././@LongLink", 'L', data.size(), 0644, 0)) return false;
            for (size_t off = 0; off < data.size(); off += BLOCK) {
                char b[BLOCK] = {};
                memcpy(b, data.data() + off, std::min((size_t)BLOCK, data.size() - off));
                if (!t.putBlock(b)) return false;
            }
            n = name.substr(0, 100);
        }
    }
    memcpy(h + H_NAME, n.data(), std::min(n.size(), (size_t)100));
    octal(h + H_MODE, 8, (unsigned)mode & 07777);
    octal(h + H_UID, 8, 0);
    octal(h + H_GID, 8, 0);
    octal(h + H_SIZE, 12, size);
    octal(h + H_MTIME, 12, mtime > 0 ? (unsigned long long)mtime : 0);
    h[H_TYPE] = type;
    memcpy(h + H_MAGIC, "ustar", 6);
    memcpy(h + H_VERSION, "00", 2);
    strcpy(h + H_UNAME, "root");
    strcpy(h + H_GNAME, "root");
    memcpy(h + H_PREFIX, prefix.data(), std::min(prefix.size(), (size_t)155));
    setChecksum(h);
    return t.putBlock(h);
}

bool archiveFile(Tape& t, const std::string& path, const std::string& name, const struct stat& st, BOOL verbose) {
    int fd = pf_open(path.c_str(), O_RDONLY, 0);
    if (fd < 0) {
        pf_printf("tarArchive: cannot open %s\n", path.c_str());
        return false;
    }
    unsigned long long size = (unsigned long long)st.st_size;
    if (!writeHeader(t, name, '0', size, (int)(st.st_mode & 07777), (long)st.st_mtime)) {
        pf_close(fd);
        return false;
    }
    char b[BLOCK];
    unsigned long long done = 0;
    bool ok = true;
    while (done < size) {
        memset(b, 0, sizeof b);
        size_t want = (size_t)std::min<unsigned long long>(BLOCK, size - done);
        ssize_t got = 0;
        while (got < (ssize_t)want) {
            ssize_t n = pf_read(fd, b + got, want - (size_t)got);
            if (n <= 0) break;  // shorter than its size said: zeros fill the member
            got += n;
        }
        if (!t.putBlock(b)) {
            ok = false;
            break;
        }
        done += want;
    }
    pf_close(fd);
    if (ok && verbose) pf_printf("a %s, %llu bytes\n", name.c_str(), size);
    return ok;
}

bool archiveTree(Tape& t, const std::string& path, const std::string& name, BOOL verbose, int depth) {
    struct stat st;
    if (pf_stat(path.c_str(), &st) != 0) {
        pf_printf("tarArchive: cannot find %s\n", path.c_str());
        return false;
    }
    if (!S_ISDIR(st.st_mode)) return archiveFile(t, path, name, st, verbose);
    if (depth > 32) {
        errno = ELOOP;
        return false;
    }
    std::string dirName = name.empty() || name.back() == '/' ? name : name + "/";
    if (!dirName.empty() && dirName != "./" && !writeHeader(t, dirName, '5', 0, (int)(st.st_mode & 07777), (long)st.st_mtime))
        return false;
    if (verbose && !dirName.empty()) pf_printf("a %s\n", dirName.c_str());
    DIR* d = pf_opendir(path.c_str());
    if (!d) return false;
    std::vector<std::string> names;
    while (struct dirent* e = pf_readdir(d))
        if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) names.push_back(e->d_name);
    pf_closedir(d);
    bool ok = true;
    std::string base = path.empty() || path.back() == '/' ? path : path + "/";
    for (const std::string& n : names) ok = archiveTree(t, base + n, dirName + n, verbose, depth + 1) && ok;
    return ok;
}

// A member name made safe to extract: no leading "/", no "." parts; false
// for names that climb out of the directory.
bool safeName(const std::string& in, std::string* out) {
    out->clear();
    size_t p = 0;
    while (p <= in.size()) {
        size_t e = in.find('/', p);
        if (e == std::string::npos) e = in.size();
        std::string part = in.substr(p, e - p);
        if (part == "..") return false;
        if (!part.empty() && part != ".") {
            if (!out->empty()) *out += '/';
            *out += part;
        }
        p = e + 1;
    }
    return !out->empty();
}

// Makes every directory on the way to name (or name itself).
void makeDirs(const std::string& name, bool last) {
    for (size_t p = name.find('/'); ; p = name.find('/', p + 1)) {
        if (p == std::string::npos) {
            if (last) pf_mkdir(name.c_str(), 0777);
            return;
        }
        pf_mkdir(name.substr(0, p).c_str(), 0777);
    }
}

void setAttributes(int fd, int mode, long mtime) {
    struct utimbuf ut = {(time_t)mtime, (time_t)mtime};
    int e = errno;
    if (mtime > 0) pf_ioctl(fd, FIOTIMESET, (int)(intptr_t)&ut);
    if (!(mode & 0200)) pf_ioctl(fd, FIOATTRIBSET, DOS_ATTR_RDONLY);
    errno = e;
}

// One member's header, read.
struct Member {
    std::string name;
    char type;
    unsigned long long size;
    int mode;
    long mtime;
};

enum class Next { MEMBER, END, BAD };

// Takes size bytes of member data from the archive, handing each block's
// part to sink(bytes, n); false (EINVAL) when the archive ends first.
template <typename Sink>
bool takeData(Tape& t, unsigned long long size, Sink sink) {
    for (unsigned long long left = size; left > 0;) {
        char b[BLOCK];
        if (!t.getBlock(b)) {
            errno = EINVAL;
            return false;
        }
        size_t n = (size_t)std::min<unsigned long long>(BLOCK, left);
        sink(b, n);
        left -= n;
    }
    return true;
}

Next nextMember(Tape& t, Member* m) {
    std::string longName;
    long long paxSize = -1;
    for (;;) {
        char h[BLOCK];
        if (!t.getBlock(h)) return Next::END;  // end of the file counts as the end
        if (zeroBlock(h)) return Next::END;
        if (!checksumOk(h)) {
            errno = EINVAL;
            return Next::BAD;
        }
        char type = h[H_TYPE];
        unsigned long long size = fromOctal(h + H_SIZE, 12);
        if (type == 'L' || type == 'x' || type == 'g') {
            std::string data;
            if (!takeData(t, size, [&](const char* b, size_t n) { data.append(b, n); })) return Next::BAD;
            if (type == 'L') {
                longName = data.c_str();
            } else if (type == 'x') {
                // pax records: "length key=value\n"
                size_t p = 0;
                while (p < data.size()) {
                    size_t sp = data.find(' ', p);
                    if (sp == std::string::npos) break;
                    size_t len = strtoul(data.c_str() + p, nullptr, 10);
                    if (len == 0 || p + len > data.size()) break;
                    std::string rec = data.substr(sp + 1, p + len - sp - 2);
                    if (rec.compare(0, 5, "path=") == 0) longName = rec.substr(5);
                    if (rec.compare(0, 5, "size=") == 0) paxSize = atoll(rec.c_str() + 5);
                    p += len;
                }
            }
            continue;
        }
        if (!longName.empty()) {
            m->name = longName;
        } else {
            std::string prefix(h + H_PREFIX, strnlen(h + H_PREFIX, 155));
            std::string name(h + H_NAME, strnlen(h + H_NAME, 100));
            bool ustar = memcmp(h + H_MAGIC, "ustar", 5) == 0;
            m->name = ustar && !prefix.empty() ? prefix + "/" + name : name;
        }
        m->type = type == 0 ? '0' : type;
        if (m->type == '0' && !m->name.empty() && m->name.back() == '/') m->type = '5';
        m->size = paxSize >= 0 ? (unsigned long long)paxSize : size;
        if (m->type == '5') m->size = 0;
        m->mode = (int)fromOctal(h + H_MODE, 8);
        m->mtime = (long)fromOctal(h + H_MTIME, 12);
        return Next::MEMBER;
    }
}

// Passes the member's data to fd (or drops it when fd < 0).
bool copyData(Tape& t, const Member& m, int fd) {
    bool ok = true;
    bool whole = takeData(t, m.size, [&](const char* b, size_t n) {
        if (fd >= 0 && ok && pf_write(fd, b, n) != (ssize_t)n) ok = false;
    });
    return whole && ok;
}

}  // namespace

extern "C" {

STATUS tarArchive(char* archive, int blockFactor, BOOL verbose, char* name) {
    if (!name || !*name) {
        errno = EINVAL;
        return ERROR;
    }
    Tape t;
    if (!t.open(archive, true, blockFactor)) {
        pf_printf("tarArchive: cannot open archive %s\n", archive);
        return ERROR;
    }
    std::string member;
    if (!safeName(name, &member)) member = "";
    bool ok = archiveTree(t, name, member, verbose, 0);
    int e = errno;
    char zero[BLOCK] = {};
    // The end: two zero blocks, and the last record filled up.
    bool end = t.putBlock(zero) && t.putBlock(zero) && t.flushRecord();
    if (t.close() != 0) end = false;
    if (!ok || !end) {
        errno = ok ? errno : e;
        return ERROR;
    }
    return OK;
}

STATUS tarExtract(char* archive, int blockFactor, BOOL verbose) {
    Tape t;
    if (!t.open(archive, false, blockFactor)) {
        pf_printf("tarExtract: cannot open archive %s\n", archive);
        return ERROR;
    }
    bool ok = true;
    int err = 0;
    Member m;
    for (;;) {
        Next r = nextMember(t, &m);
        if (r == Next::END) break;
        if (r == Next::BAD) {
            pf_printf("tarExtract: bad archive (checksum error)\n");
            ok = false;
            err = EINVAL;
            break;
        }
        std::string name;
        if (!safeName(m.name, &name)) {
            pf_printf("tarExtract: %s: refused, it names a place outside\n", m.name.c_str());
            ok = false;
            err = EINVAL;
            if (!copyData(t, m, -1)) break;
            continue;
        }
        if (m.type == '5') {
            makeDirs(name, true);
            if (verbose) pf_printf("x %s/\n", name.c_str());
            continue;
        }
        if (m.type != '0' && m.type != '7') {
            pf_printf("tarExtract: %s: member of type '%c' not extracted\n", name.c_str(), m.type);
            if (!copyData(t, m, -1)) break;
            continue;
        }
        makeDirs(name, false);
        int fd = pf_open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd < 0 && errno == EACCES) {
            // A read-only file of an earlier extraction is replaced too.
            int rfd = pf_open(name.c_str(), O_RDONLY, 0);
            if (rfd >= 0) {
                pf_ioctl(rfd, FIOATTRIBSET, 0);
                pf_close(rfd);
            }
            fd = pf_open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        }
        if (fd < 0) {
            pf_printf("tarExtract: cannot create %s\n", name.c_str());
            ok = false;
            err = errno;
            if (!copyData(t, m, -1)) break;
            continue;
        }
        bool wrote = copyData(t, m, fd);
        if (!wrote) {
            pf_printf("tarExtract: %s: write error\n", name.c_str());
            ok = false;
            err = errno;
        }
        setAttributes(fd, m.mode, m.mtime);
        if (pf_close(fd) != 0 && wrote) {
            ok = false;
            err = errno;
        }
        if (wrote && verbose) pf_printf("x %s, %llu bytes\n", name.c_str(), m.size);
    }
    t.close();
    if (!ok) {
        errno = err;
        return ERROR;
    }
    return OK;
}

STATUS tarToc(char* archive, int blockFactor) {
    Tape t;
    if (!t.open(archive, false, blockFactor)) {
        pf_printf("tarToc: cannot open archive %s\n", archive);
        return ERROR;
    }
    Member m;
    STATUS st = OK;
    for (;;) {
        Next r = nextMember(t, &m);
        if (r == Next::END) break;
        if (r == Next::BAD) {
            pf_printf("tarToc: bad archive (checksum error)\n");
            st = ERROR;
            break;
        }
        char mode[11];
        static const char rwx[] = "rwxrwxrwx";
        mode[0] = m.type == '5' ? 'd' : '-';
        for (int k = 0; k < 9; k++) mode[1 + k] = (m.mode >> (8 - k)) & 1 ? rwx[k] : '-';
        mode[10] = 0;
        char when[32] = "";
        time_t mt = (time_t)m.mtime;
        struct tm b;
        if (pf_gmtime_r(&mt, &b)) pf_strftime(when, sizeof when, "%Y-%m-%d %H:%M", &b);
        pf_printf("%s %10llu %s %s\n", mode, m.size, when, m.name.c_str());
        if (!copyData(t, m, -1)) {
            st = ERROR;
            break;
        }
    }
    t.close();
    return st;
}

int tarHelp(void) {
    static const char* const lines[] = {
        "tarArchive \"archive\", blocking, verbose, \"name\"",
        "                          - archive a file or a directory tree",
        "tarExtract \"archive\", blocking, verbose",
        "                          - extract an archive into the current directory",
        "tarToc     \"archive\", blocking",
        "                          - list the members of an archive",
        "blocking: records of that many 512-byte blocks (0: 20);",
        "archive \"-\": standard input or output; verbose 1 lists each member",
    };
    for (const char* l : lines) pf_printf("%s\n", l);
    return 0;
}

}  // extern "C"
