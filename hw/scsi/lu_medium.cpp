// Tape cartridge images.
#include "hw/scsi/lu_medium.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include "core/byteOrder.h"

namespace {

const char MAGIC[8] = {'B', 'F', 'T', 'A', 'P', 'E', '0', '1'};

int imgRead(LuTapeMedium* m, UINT64 off, void* dst, UINT32 n) {
    if (m->fd < 0) {
        if (off + n > m->mem.size()) {
            errno = EIO;
            return -1;
        }
        memcpy(dst, m->mem.data() + off, n);
        return 0;
    }
    UINT8* d = (UINT8*)dst;
    while (n) {
        ssize_t got = pread64(m->fd, d, n, (off64_t)off);
        if (got <= 0) {
            if (got < 0 && errno == EINTR) continue;
            if (!got) errno = EIO;
            return -1;
        }
        d += got;
        off += (UINT64)got;
        n -= (UINT32)got;
    }
    return 0;
}

// The pieces v[0..n) one after another at off; a file image takes them in
// as few calls as the host allows.
int imgWritev(LuTapeMedium* m, UINT64 off, iovec* v, int n) {
    if (m->fd < 0) {
        for (int k = 0; k < n; off += v[k++].iov_len) {
            if (m->mem.size() < off + v[k].iov_len) m->mem.resize((size_t)(off + v[k].iov_len));
            if (v[k].iov_len) memcpy(m->mem.data() + off, v[k].iov_base, v[k].iov_len);
        }
        return 0;
    }
    int k = 0;
    for (;;) {
        while (k < n && !v[k].iov_len) k++;
        if (k >= n) return 0;
        ssize_t put = pwritev64(m->fd, v + k, n - k, (off64_t)off);
        if (put <= 0) {
            if (put < 0 && errno == EINTR) continue;
            if (!put) errno = EIO;  // a file that takes nothing would hold the unit for ever
            return -1;
        }
        off += (UINT64)put;
        size_t left = (size_t)put;
        while (k < n && left >= v[k].iov_len) left -= v[k++].iov_len;
        if (k < n) {
            v[k].iov_base = static_cast<UINT8*>(v[k].iov_base) + left;
            v[k].iov_len -= left;
        }
    }
}

int imgWrite(LuTapeMedium* m, UINT64 off, const void* src, UINT32 n) {
    iovec v = {const_cast<void*>(src), n};
    return imgWritev(m, off, &v, 1);
}

// After records were dropped a file image keeps its old bytes past the
// end of data (rewriting them is far cheaper than growing the file again):
// an end mark after the last record keeps them out of the next open's scan.
const UINT8 MARK[5] = {0, 0, 0, 0, 0};

// The bytes of the end mark that belongs at m->end: none where nothing
// stale follows, fewer than five where the file ends sooner.
UINT32 endMarkLen(const LuTapeMedium* m) {
    if (m->fd < 0 || m->size <= m->end) return 0;
    return m->size - m->end < 5 ? (UINT32)(m->size - m->end) : 5;
}

int endMark(LuTapeMedium* m) {
    UINT32 n = endMarkLen(m);
    return n && imgWrite(m, m->end, MARK, n) != 0 ? -1 : 0;
}

}  // namespace

LuTapeMedium* luMediumOpen(const char* path, UINT64 capacity) {
    LuTapeMedium* m = new LuTapeMedium();
    m->capacity = capacity;
    UINT8 h[16];
    memcpy(h, MAGIC, 8);
    bfPutBe32(h + 8, (UINT32)(capacity >> 32));
    bfPutBe32(h + 12, (UINT32)capacity);
    if (!path || !*path) {
        m->mem.assign(h, h + 16);
        return m;
    }
    m->fd = open(path, O_RDWR | O_CREAT | O_CLOEXEC | O_LARGEFILE, 0644);
    // 64-bit sizes: a 32-bit process's plain stat fails on images past 2 GiB.
    struct stat64 st;
    if (m->fd < 0 || fstat64(m->fd, &st) != 0) {
        int e = errno;
        luMediumFree(m);
        errno = e;
        return nullptr;
    }
    if (st.st_size == 0) {
        if (imgWrite(m, 0, h, 16) != 0) {
            int e = errno;
            luMediumFree(m);
            errno = e;
            return nullptr;
        }
        return m;
    }
    // An existing image: its header and its records.
    UINT64 size = (UINT64)st.st_size;
    if (size < 16 || imgRead(m, 0, h, 16) != 0 || memcmp(h, MAGIC, 8)) {
        luMediumFree(m);
        errno = EINVAL;
        return nullptr;
    }
    m->capacity = (UINT64)bfGetBe32(h + 8) << 32 | bfGetBe32(h + 12);
    UINT64 off = 16;
    while (off + 5 <= size) {
        UINT8 r[5];
        if (imgRead(m, off, r, 5) != 0) break;
        UINT32 len = bfGetBe32(r + 1);
        if ((r[0] != LU_REC_DATA && r[0] != LU_REC_FILEMARK && r[0] != LU_REC_SETMARK) || off + 5 + len > size)
            break;  // a torn last record ends the data
        m->recs.push_back({r[0], len, off});
        off += 5 + len;
    }
    m->end = m->size = off;
    if (off != size && ftruncate64(m->fd, (off64_t)off) != 0) {
        int e = errno;
        luMediumFree(m);
        errno = e;
        return nullptr;
    }
    return m;
}

void luMediumFree(LuTapeMedium* m) {
    if (!m) return;
    if (m->fd >= 0 && m->size > m->end && ftruncate64(m->fd, (off64_t)m->end) != 0) {
        // the end mark keeps the stale bytes out of the next open
    }
    if (m->fd >= 0) close(m->fd);
    delete m;
}

int luMediumTruncate(LuTapeMedium* m, size_t i) {
    if (i >= m->recs.size()) return 0;
    UINT64 off = m->recs[i].off;
    if (m->fd < 0) m->mem.resize((size_t)off);
    UINT64 end = m->end;
    m->end = off;
    if (endMark(m) != 0) {
        m->end = end;
        return -1;
    }
    m->recs.resize(i);
    return 0;
}

int luMediumAppend(LuTapeMedium* m, UINT8 type, const void* data, UINT32 len) {
    UINT8 h[5];
    h[0] = type;
    bfPutBe32(h + 1, len);
    // The new record's data and the end mark after it first, then its
    // header over the old end mark: a cut on the way leaves the old end.
    UINT64 at = m->end;
    m->end = at + 5 + len;
    UINT32 markLen = endMarkLen(m);
    m->end = at;
    iovec v[2] = {{const_cast<void*>(data), len}, {const_cast<UINT8*>(MARK), markLen}};
    if (imgWritev(m, at + 5, v, 2) != 0 || imgWrite(m, at, h, 5) != 0) return -1;
    m->recs.push_back({type, len, at});
    m->end = at + 5 + len;
    if (m->end > m->size) m->size = m->end;
    return 0;
}

int luMediumRead(LuTapeMedium* m, size_t i, void* dst, UINT32 n) {
    if (i >= m->recs.size() || n > m->recs[i].len) {
        errno = EINVAL;
        return -1;
    }
    return imgRead(m, m->recs[i].off + 5, dst, n);
}

UINT64 luMediumUsed(const LuTapeMedium* m, size_t i) {
    if (i >= m->recs.size()) return m->end - 16;
    return m->recs[i].off - 16;
}
