// DOS volumes: mounting from the boot sector, the allocation table (kept
// whole in memory and written back sector by sector), cluster chains, the
// ordered commit, and the shared records of open files and directories.
#include <cerrno>
#include <cstring>
#include <fcntl.h>

#include "pf/stdio.h"
#include "platform/fs/dosFsPriv.h"

namespace dosfs {

int fail(int err) {
    errno = err;
    return ERROR;
}

int secRead(Vol* v, uint32_t sec, void* buf) {
    return cbioBlkRW(v->cbio, sec, 1, (char*)buf, CBIO_READ, CBIO_CLASS_DATA);
}

int secWrite(Vol* v, uint32_t sec, const void* buf, int cls) {
    return cbioBlkRW(v->cbio, sec, 1, (char*)buf, CBIO_WRITE, cls);
}

uint32_t clusSec(Vol* v, uint32_t c) { return v->firstData + (c - 2) * v->secPerClus; }

bool clusValid(const Vol* v, uint32_t c) { return c >= 2 && c <= v->nClus + 1; }

uint32_t eocMark(const Vol* v) { return v->fatType == 12 ? 0xFFF : 0xFFFF; }

bool isEoc(const Vol* v, uint32_t val) { return val >= (v->fatType == 12 ? 0xFF8u : 0xFFF8u); }

uint32_t fatGet(const Vol* v, uint32_t c) {
    if (v->fatType == 12) {
        uint32_t off = c + c / 2;
        if (off + 1 >= v->fat.size()) return 0xFFF;
        uint32_t w = v->fat[off] | v->fat[off + 1] << 8;
        return c & 1 ? w >> 4 : w & 0xFFF;
    }
    uint32_t off = 2 * c;
    if (off + 1 >= v->fat.size()) return 0xFFFF;
    return le16(&v->fat[off]);
}

void fatSet(Vol* v, uint32_t c, uint32_t val) {
    uint32_t off;
    if (v->fatType == 12) {
        off = c + c / 2;
        if (off + 1 >= v->fat.size()) return;
        val &= 0xFFF;
        if (c & 1) {
            v->fat[off] = (uint8_t)((v->fat[off] & 0x0F) | (val << 4));
            v->fat[off + 1] = (uint8_t)(val >> 4);
        } else {
            v->fat[off] = (uint8_t)val;
            v->fat[off + 1] = (uint8_t)((v->fat[off + 1] & 0xF0) | (val >> 8));
        }
    } else {
        off = 2 * c;
        if (off + 1 >= v->fat.size()) return;
        put16(&v->fat[off], val);
    }
    v->fatDirty[off / v->secSize] = 1;
    v->fatDirty[(off + 1) / v->secSize] = 1;
}

uint32_t clusAlloc(Vol* v, uint32_t prev) {
    for (int attempt = 0; attempt < 2; attempt++) {
        uint32_t start = prev && clusValid(v, prev + 1) ? prev + 1 : (clusValid(v, v->hint) ? v->hint : 2);
        uint32_t c = start;
        do {
            if (fatGet(v, c) == 0) {
                fatSet(v, c, eocMark(v));
                if (prev) fatSet(v, prev, c);
                v->freeCount--;
                v->hint = c + 1;
                return c;
            }
            c = c + 1 > v->nClus + 1 ? 2 : c + 1;
        } while (c != start);
        // Clusters freed since the last commit become usable once the
        // directories that named them are on the medium.
        if (v->pendingFree.empty() || volCommit(v) != OK) break;
    }
    errno = ENOSPC;
    return 0;
}

void chainFree(Vol* v, uint32_t start) {
    uint32_t c = start;
    for (uint32_t guard = 0; clusValid(v, c) && guard <= v->nClus; guard++) {
        uint32_t next = fatGet(v, c);
        if (next == 0) break;  // already free: a broken chain ends here
        v->pendingFree.push_back(c);
        if (isEoc(v, next)) break;
        c = next;
    }
}

int chainNth(Vol* v, uint32_t start, uint32_t n, uint32_t* out) {
    uint32_t c = start;
    for (uint32_t i = 0;; i++) {
        // A chain holds allocated clusters only: a free one is a break.
        if (!clusValid(v, c) || fatGet(v, c) == 0) return fail(EIO);
        if (i == n) {
            *out = c;
            return OK;
        }
        uint32_t next = fatGet(v, c);
        if (isEoc(v, next) || i > v->nClus) return fail(EIO);
        c = next;
    }
}

uint32_t chainLen(Vol* v, uint32_t start) {
    uint32_t n = 0;
    for (uint32_t c = start; clusValid(v, c) && n <= v->nClus; n++) {
        uint32_t next = fatGet(v, c);
        if (next == 0) return n;
        if (isEoc(v, next)) return n + 1;
        c = next;
    }
    return n;
}

int fatFlush(Vol* v) {
    for (uint32_t s = 0; s < v->secPerFat; s++) {
        if (!v->fatDirty[s]) continue;
        for (uint32_t k = 0; k < v->nFats; k++)
            if (secWrite(v, v->firstFat + k * v->secPerFat + s, &v->fat[(size_t)s * v->secSize], CBIO_CLASS_FAT) != OK)
                return ERROR;
        v->fatDirty[s] = 0;
    }
    return OK;
}

int volCommit(Vol* v) {
    if (!v->mounted) return OK;
    if (fatFlush(v) != OK) return ERROR;
    for (Node* n = v->nodes; n; n = n->next)
        if ((n->dirty || n->modified) && nodeWriteEntry(n) != OK) return ERROR;
    if (cbioSync(v->cbio) != OK) return ERROR;
    if (v->pendingFree.empty()) return OK;
    for (uint32_t c : v->pendingFree) {
        if (fatGet(v, c) != 0) {
            fatSet(v, c, 0);
            v->freeCount++;
        }
    }
    v->pendingFree.clear();
    if (fatFlush(v) != OK) return ERROR;
    return cbioSync(v->cbio);
}

int dirClusterInit(Vol* v, uint32_t c, const uint8_t* slots, int nSlots) {
    std::vector<uint8_t> buf(v->secSize, 0);
    for (uint32_t s = 0; s < v->secPerClus; s++) {
        std::fill(buf.begin(), buf.end(), 0);
        if (s == 0 && slots) memcpy(buf.data(), slots, (size_t)nSlots * DIRENT_SIZE);
        if (secWrite(v, clusSec(v, c) + s, buf.data(), CBIO_CLASS_DATA) != OK) return ERROR;
    }
    return cbioSync(v->cbio);
}

uint32_t freeBytes(Vol* v) {
    unsigned long long b = (unsigned long long)(v->freeCount + v->pendingFree.size()) * v->clusSize;
    return b > 0xFFFFFFFFull ? 0xFFFFFFFFu : (uint32_t)b;
}

namespace {

bool pow2(uint32_t x) { return x && !(x & (x - 1)); }

}  // namespace

int volMount(Vol* v) {
    CBIO_PARAMS p;
    if (cbioParamsGet(v->cbio, &p) != OK) return ERROR;
    if (p.bytesPerBlk < 512 || p.bytesPerBlk > 4096) return fail(S_dosFsLib_UNKNOWN_VOLUME_FORMAT);
    std::vector<uint8_t> b(p.bytesPerBlk);
    if (cbioBlkRW(v->cbio, 0, 1, (char*)b.data(), CBIO_READ, CBIO_CLASS_DATA) != OK) return ERROR;
    uint32_t bps = le16(&b[11]), spc = b[13], rsvd = le16(&b[14]), nfats = b[16];
    uint32_t rootEnts = le16(&b[17]), spf = le16(&b[22]);
    uint32_t tot = le16(&b[19]) ? le16(&b[19]) : le32(&b[32]);
    if ((b[0] != 0xEB && b[0] != 0xE9) || bps != p.bytesPerBlk || !pow2(spc) || rsvd == 0 || nfats == 0 ||
        rootEnts == 0 || spf == 0 || tot > p.nBlocks)
        return fail(S_dosFsLib_UNKNOWN_VOLUME_FORMAT);
    uint32_t rootSecs = (rootEnts * DIRENT_SIZE + bps - 1) / bps;
    uint32_t firstData = rsvd + nfats * spf + rootSecs;
    if (firstData >= tot) return fail(S_dosFsLib_UNKNOWN_VOLUME_FORMAT);
    uint32_t nClus = (tot - firstData) / spc;
    int type = fatTypeOf(nClus);
    uint64_t capacity = type == 12 ? (uint64_t)spf * bps * 2 / 3 : (uint64_t)spf * bps / 2;
    if (type == 32 || nClus == 0 || capacity < nClus + 2) return fail(S_dosFsLib_UNKNOWN_VOLUME_FORMAT);

    v->secSize = bps;
    v->secPerClus = spc;
    v->clusSize = bps * spc;
    v->nResvd = rsvd;
    v->nFats = nfats;
    v->secPerFat = spf;
    v->rootEnts = rootEnts;
    v->rootSecs = rootSecs;
    v->totalSecs = tot;
    v->firstFat = rsvd;
    v->firstRoot = rsvd + nfats * spf;
    v->firstData = firstData;
    v->nClus = nClus;
    v->fatType = type;
    v->serial = b[38] == 0x29 ? le32(&b[39]) : 0;
    memcpy(v->label, b[38] == 0x29 ? (const char*)&b[43] : "           ", 11);
    v->label[11] = 0;
    v->fat.assign((size_t)spf * bps, 0);
    if (cbioBlkRW(v->cbio, v->firstFat, spf, (char*)v->fat.data(), CBIO_READ, CBIO_CLASS_DATA) != OK) {
        v->fat.clear();
        return ERROR;
    }
    v->fatDirty.assign(spf, 0);
    v->pendingFree.clear();
    v->freeCount = 0;
    for (uint32_t c = 2; c <= nClus + 1; c++)
        if (fatGet(v, c) == 0) v->freeCount++;
    v->hint = 2;
    v->mounted = true;
    v->gen++;
    int level = v->chkLevel & 0xff;
    if (level == DOS_CHK_ONLY || level == DOS_CHK_REPAIR) volCheck(v, v->chkLevel);
    // The volume keeps no mark of a clean unmount (FAT12 has no room for
    // one, and the board is cut off rather than unmounted), so every mount
    // mends the directory slots a cut left half done and reclaims what it
    // left allocated to no file, after the check (if any) has reported the
    // volume as it was. A tree that cannot be followed to its end keeps its
    // clusters.
    if (p.mode != O_RDONLY) {
        int mended = volMend(v);
        if (mended > 0 && (v->chkLevel & 0xff00) != DOS_CHK_VERB_SILENT)
            pf_printf("%s: mended %d directory slots a cut left\n", v->name, mended);
        int freed = volReclaim(v);
        if (freed > 0 && (v->chkLevel & 0xff00) != DOS_CHK_VERB_SILENT)
            pf_printf("%s: reclaimed %d clusters allocated to no file\n", v->name, freed);
    }
    return OK;
}

void volUnmount(Vol* v) {
    Node* n = v->nodes;
    while (n) {
        Node* next = n->next;
        if (n->refs > 0) {
            n->detached = true;
            n->next = nullptr;
        } else {
            delete n;
        }
        n = next;
    }
    v->nodes = nullptr;
    v->mounted = false;
    v->gen++;
    v->fat.clear();
    v->fatDirty.clear();
    v->pendingFree.clear();
}

int volReady(Vol* v) {
    if (cbioReadyChanged(v->cbio) && v->mounted) volUnmount(v);
    if (!v->mounted) return volMount(v);
    return OK;
}

Node* nodeFind(Vol* v, uint32_t dirClus, uint32_t entry) {
    for (Node* n = v->nodes; n; n = n->next)
        if (!n->root && n->dirClus == dirClus && n->entry == entry) return n;
    return nullptr;
}

Node* nodeGet(Vol* v, uint32_t dirClus, uint32_t entry, uint32_t first, const uint8_t* raw) {
    if (Node* n = nodeFind(v, dirClus, entry)) {
        n->refs++;
        return n;
    }
    Node* n = new Node();
    n->vol = v;
    n->dirClus = dirClus;
    n->entry = entry;
    n->first = first;
    n->startClus = entClus(raw);
    n->size = le32(raw + DE_SIZE);
    n->attr = raw[DE_ATTR];
    n->refs = 1;
    n->next = v->nodes;
    v->nodes = n;
    return n;
}

Node* nodeRoot(Vol* v) {
    for (Node* n = v->nodes; n; n = n->next)
        if (n->root) {
            n->refs++;
            return n;
        }
    Node* n = new Node();
    n->vol = v;
    n->root = true;
    n->attr = DOS_ATTR_DIRECTORY;
    n->refs = 1;
    n->next = v->nodes;
    v->nodes = n;
    return n;
}

void nodePut(Node* n) {
    if (--n->refs > 0) return;
    if (n->detached) {
        delete n;
        return;
    }
    Vol* v = n->vol;
    for (Node** pp = &v->nodes; *pp; pp = &(*pp)->next)
        if (*pp == n) {
            *pp = n->next;
            break;
        }
    delete n;
}

int nodeWriteEntry(Node* n) {
    Vol* v = n->vol;
    if (n->root) {
        n->dirty = n->modified = false;
        return OK;
    }
    bool dir = (n->attr & DOS_ATTR_DIRECTORY) != 0;
    auto update = [n, dir](uint8_t* e) {
        put16(e + DE_CLUS_HI, 0);
        put16(e + DE_CLUS_LO, n->startClus);
        put32(e + DE_SIZE, dir ? 0 : n->size);
        uint8_t attr = (uint8_t)((n->attr & ~DOS_ATTR_VOL_LABEL) | (e[DE_ATTR] & DOS_ATTR_DIRECTORY));
        if (n->modified) {
            uint16_t date, time;
            uint8_t tenth;
            dosTimeNow(&date, &time, &tenth);
            put16(e + DE_WTIME, time);
            put16(e + DE_WDATE, date);
            put16(e + DE_ADATE, date);
            if (!dir) attr |= DOS_ATTR_ARCHIVE;
            n->attr = attr;
        }
        e[DE_ATTR] = attr;
    };
    if (dirSlotUpdate(v, n->dirClus, n->entry, update) != OK) return ERROR;
    n->dirty = n->modified = false;
    return OK;
}

}  // namespace dosfs
