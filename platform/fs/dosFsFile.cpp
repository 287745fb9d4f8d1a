// File contents: finding a file's clusters, reading and writing bytes
// through whole sectors, growing a chain as a write needs it, and changing
// a file's length.
#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/fs/dosFsPriv.h"

namespace dosfs {

int fileClus(Node* n, File* f, uint32_t idx, uint32_t* out) {
    Vol* v = n->vol;
    if (n->startClus == 0) return fail(EIO);
    uint32_t from = 0, c = n->startClus;
    if (f && f->cacheClus && f->cacheGen == n->chainGen && f->cacheIdx <= idx) {
        from = f->cacheIdx;
        c = f->cacheClus;
    }
    if (chainNth(v, c, idx - from, &c) != OK) return ERROR;
    if (f) {
        f->cacheIdx = idx;
        f->cacheClus = c;
        f->cacheGen = n->chainGen;
    }
    *out = c;
    return OK;
}

int fileRead(Node* n, File* f, uint32_t pos, char* buf, uint32_t len) {
    Vol* v = n->vol;
    if (pos >= n->size) return 0;
    if (len > n->size - pos) len = n->size - pos;
    std::vector<char> sec(v->secSize);
    uint32_t done = 0;
    while (done < len) {
        uint32_t p = pos + done;
        uint32_t c;
        if (fileClus(n, f, p / v->clusSize, &c) != OK) return done ? (int)done : ERROR;
        uint32_t inClus = p % v->clusSize;
        uint32_t s = clusSec(v, c) + inClus / v->secSize;
        uint32_t off = inClus % v->secSize;
        uint32_t left = len - done;
        if (off == 0 && left >= v->secSize) {
            // Whole sectors, to the end of the cluster at most.
            uint32_t n2 = std::min(left / v->secSize, (v->clusSize - inClus) / v->secSize);
            if (cbioBlkRW(v->cbio, s, n2, buf + done, CBIO_READ, CBIO_CLASS_DATA) != OK)
                return done ? (int)done : ERROR;
            done += n2 * v->secSize;
            continue;
        }
        if (secRead(v, s, sec.data()) != OK) return done ? (int)done : ERROR;
        uint32_t take = std::min(left, v->secSize - off);
        memcpy(buf + done, &sec[off], take);
        done += take;
    }
    return (int)done;
}

namespace {

// Makes sure the chain reaches cluster idx; false (errno) when it cannot.
bool extendTo(Node* n, File* f, uint32_t idx) {
    Vol* v = n->vol;
    uint32_t c;
    if (n->startClus == 0) {
        c = clusAlloc(v, 0);
        if (!c) return false;
        n->startClus = c;
        n->dirty = true;
        n->chainGen++;
    }
    // The last cluster of the chain, and how many there are.
    uint32_t have = chainLen(v, n->startClus);
    if (have > idx) return true;
    if (fileClus(n, f, have - 1, &c) != OK) return false;
    while (have <= idx) {
        uint32_t next = clusAlloc(v, c);
        if (!next) return false;
        c = next;
        have++;
    }
    return true;
}

}  // namespace

int fileWrite(Node* n, File* f, uint32_t pos, const char* buf, uint32_t len) {
    Vol* v = n->vol;
    if ((uint64_t)pos + len > 0xFFFFFFFFull) return fail(EFBIG);
    std::vector<char> sec(v->secSize);
    uint32_t done = 0;
    while (done < len) {
        uint32_t p = pos + done;
        uint32_t idx = p / v->clusSize;
        uint32_t c;
        if (fileClus(n, f, idx, &c) != OK) {
            if (!extendTo(n, f, idx) || fileClus(n, f, idx, &c) != OK) break;
        }
        uint32_t inClus = p % v->clusSize;
        uint32_t s = clusSec(v, c) + inClus / v->secSize;
        uint32_t off = inClus % v->secSize;
        uint32_t left = len - done;
        uint32_t moved;
        if (off == 0 && left >= v->secSize) {
            uint32_t n2 = std::min(left / v->secSize, (v->clusSize - inClus) / v->secSize);
            if (cbioBlkRW(v->cbio, s, n2, (char*)buf + done, CBIO_WRITE, CBIO_CLASS_DATA) != OK) break;
            moved = n2 * v->secSize;
        } else {
            if (secRead(v, s, sec.data()) != OK) break;
            moved = std::min(left, v->secSize - off);
            memcpy(&sec[off], buf + done, moved);
            if (secWrite(v, s, sec.data(), CBIO_CLASS_DATA) != OK) break;
        }
        done += moved;
        if (pos + done > n->size) {
            n->size = pos + done;
            n->dirty = true;
        }
        n->modified = true;
    }
    if (done == 0 && len > 0) return ERROR;
    return (int)done;
}

int fileTruncate(Node* n, uint32_t len) {
    Vol* v = n->vol;
    if (len > n->size) {
        // Zeros up to the new length.
        std::vector<char> zero(v->clusSize, 0);
        while (n->size < len) {
            uint32_t chunk = std::min(len - n->size, v->clusSize - n->size % v->clusSize);
            int r = fileWrite(n, nullptr, n->size, zero.data(), chunk);
            if (r <= 0) return ERROR;
        }
        return OK;
    }
    if (len == n->size) return OK;
    uint32_t keep = (len + v->clusSize - 1) / v->clusSize;
    if (n->startClus) {
        if (keep == 0) {
            chainFree(v, n->startClus);
            n->startClus = 0;
        } else {
            uint32_t last;
            if (chainNth(v, n->startClus, keep - 1, &last) == OK) {
                uint32_t next = fatGet(v, last);
                if (!isEoc(v, next) && next != 0) {
                    fatSet(v, last, eocMark(v));
                    chainFree(v, next);
                }
            }
        }
    }
    n->size = len;
    n->dirty = true;
    n->modified = true;
    n->chainGen++;
    return OK;
}

}  // namespace dosfs
