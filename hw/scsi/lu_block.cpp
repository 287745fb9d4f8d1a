// The block store of the direct-access units.
#include "hw/scsi/lu_block.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Presents one flat range of bytes over two backings, and b->fd tells them apart: 0 or more is a
// file, -1 means the table of chunks. luBlocksOpen picks the backing, and the read, write and
// clear calls branch on it. Positions and lengths are in bytes, and transfers loop until all n
// bytes have moved or an error stops them. No lock is taken here.
const UINT32 CHUNK = 1u << 20;

}  // namespace

// Closes what b held before, so b must be an initialised LuBlocks; opening it again drops its
// memory contents.
int luBlocksOpen(LuBlocks* b, const char* path, UINT64 size) {
    luBlocksClose(b);
    b->size = size;
    if (!path || !*path) {
        // Rounds up so that a partial last chunk gets a slot: 1.5 MiB makes two. Slots stay NULL
        // until written.
        b->chunks.assign((size_t)((size + CHUNK - 1) / CHUNK), nullptr);
        return 0;
    }
    int fd = open(path, O_RDWR | O_CREAT | O_CLOEXEC | O_LARGEFILE, 0644);
    if (fd < 0) return -1;
    // 64-bit sizes: a 32-bit process's plain stat fails on backings past 2 GiB.
    struct stat64 st;
    // Only a shorter file is grown; a longer one keeps its length. errno is saved because close
    // may overwrite it.
    if (fstat64(fd, &st) != 0 || ((UINT64)st.st_size < size && ftruncate64(fd, (off64_t)size) != 0)) {
        int e = errno;
        close(fd);
        errno = e;
        return -1;
    }
    b->fd = fd;
    return 0;
}

void luBlocksClose(LuBlocks* b) {
    if (b->fd >= 0) close(b->fd);
    b->fd = -1;
    for (UINT8* c : b->chunks) free(c);
    b->chunks.clear();
}

int luBlocksRead(LuBlocks* b, UINT64 pos, void* dst, UINT32 n) {
    UINT8* d = (UINT8*)dst;
    if (b->fd >= 0) {
        while (n) {
            ssize_t got = pread64(b->fd, d, n, (off64_t)pos);
            if (got < 0) {
                if (errno == EINTR) continue;
                return -1;
            }
            if (got == 0) {  // past the end of a shorter file: zeros
                memset(d, 0, n);
                return 0;
            }
            d += got;
            pos += (UINT64)got;
            n -= (UINT32)got;
        }
        return 0;
    }
    while (n) {
        size_t ix = (size_t)(pos / CHUNK);
        // Stops each copy at the chunk's end: at pos 1048000 a 2048-byte read takes 576 bytes,
        // then 1472 from the next chunk.
        UINT32 off = (UINT32)(pos % CHUNK), k = CHUNK - off < n ? CHUNK - off : n;
        if (ix >= b->chunks.size() || !b->chunks[ix])
            memset(d, 0, k);
        else
            memcpy(d, b->chunks[ix] + off, k);
        d += k;
        pos += k;
        n -= k;
    }
    return 0;
}

int luBlocksWrite(LuBlocks* b, UINT64 pos, const void* src, UINT32 n) {
    const UINT8* s = (const UINT8*)src;
    if (b->fd >= 0) {
        while (n) {
            ssize_t put = pwrite64(b->fd, s, n, (off64_t)pos);
            if (put <= 0) {
                if (put < 0 && errno == EINTR) continue;
                if (!put) errno = EIO;  // a file that takes nothing would hold the unit for ever
                return -1;
            }
            s += put;
            pos += (UINT64)put;
            n -= (UINT32)put;
        }
        return 0;
    }
    while (n) {
        size_t ix = (size_t)(pos / CHUNK);
        UINT32 off = (UINT32)(pos % CHUNK), k = CHUNK - off < n ? CHUNK - off : n;
        if (ix >= b->chunks.size()) {
            errno = ENOSPC;
            return -1;
        }
        // Needs calloc, as the part of the chunk this write leaves untouched must read as zeros.
        if (!b->chunks[ix] && !(b->chunks[ix] = (UINT8*)calloc(1, CHUNK))) return -1;
        memcpy(b->chunks[ix] + off, s, k);
        s += k;
        pos += k;
        n -= k;
    }
    return 0;
}

int luBlocksClear(LuBlocks* b) {
    // Cutting the file to 0 discards its data; growing it back leaves a hole that reads as zeros.
    if (b->fd >= 0) return ftruncate64(b->fd, 0) == 0 && ftruncate64(b->fd, (off64_t)b->size) == 0 ? 0 : -1;
    for (UINT8*& c : b->chunks) {
        free(c);
        c = nullptr;
    }
    return 0;
}
