// Directories of the DOS file system: slots and their sectors, long names
// (UCS-2 slots in front of the short entry), short names with numeric
// tails, lookup without regard to case, path resolution, entry creation and
// removal, and the DOS date and time fields.
#include <cctype>
#include <cerrno>
#include <cstring>
#include <set>

#include "pf/timelib.h"
#include "platform/fs/dosFsPriv.h"

namespace dosfs {

namespace {

// Reads directory slots through one sector buffer.
struct Cursor {
    Vol* v;
    uint32_t dirClus;
    uint32_t sec = 0xFFFFFFFF;
    std::vector<uint8_t> buf;
    Cursor(Vol* vol, uint32_t dir) : v(vol), dirClus(dir), buf(vol->secSize) {}
    // The slot's 32 bytes; 1, 0 beyond the directory, ERROR.
    int get(uint32_t slot, const uint8_t** out) {
        uint32_t s, off;
        int r = dirSlot(v, dirClus, slot, &s, &off, false);
        if (r != 1) return r;
        if (s != sec) {
            if (secRead(v, s, buf.data()) != OK) return ERROR;
            sec = s;
        }
        *out = &buf[off];
        return 1;
    }
};

const char kShortSpecial[] = "!#$%&'()-@^_`{}~";

bool shortCharOk(unsigned c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || (c && strchr(kShortSpecial, (int)c)); }

// UTF-8 to UCS-2; a byte that does not start a valid sequence stands for
// itself (Latin-1). false for characters beyond UCS-2.
bool decode(const char* s, std::vector<uint16_t>* out) {
    out->clear();
    const unsigned char* p = (const unsigned char*)s;
    while (*p) {
        unsigned c = *p;
        int extra = c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : c >= 0xC0 ? 1 : 0;
        bool ok = extra > 0;
        for (int k = 1; ok && k <= extra; k++) ok = (p[k] & 0xC0) == 0x80;
        if (ok) {
            uint32_t cp = c & (0x3F >> extra);
            for (int k = 1; k <= extra; k++) cp = cp << 6 | (p[k] & 0x3F);
            if (cp > 0xFFFF) return false;
            out->push_back((uint16_t)cp);
            p += extra + 1;
        } else {
            out->push_back((uint16_t)c);
            p++;
        }
    }
    return true;
}

void encode(const uint16_t* u, int n, std::string* out) {
    out->clear();
    for (int k = 0; k < n && u[k]; k++) {
        unsigned c = u[k];
        if (c < 0x80) {
            *out += (char)c;
        } else if (c < 0x800) {
            *out += (char)(0xC0 | c >> 6);
            *out += (char)(0x80 | (c & 0x3F));
        } else {
            *out += (char)(0xE0 | c >> 12);
            *out += (char)(0x80 | ((c >> 6) & 0x3F));
            *out += (char)(0x80 | (c & 0x3F));
        }
    }
}

uint8_t lfnChecksum(const uint8_t* shortName) {
    uint8_t sum = 0;
    for (int k = 0; k < 11; k++) sum = (uint8_t)(((sum & 1) << 7) + (sum >> 1) + shortName[k]);
    return sum;
}

// Positions of the 13 characters in a long-name slot.
const int kLfnPos[13] = {1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30};

// The short name basis of a long name (11 bytes): *lossy when characters
// were dropped or replaced, *fitsExactly when the short name shows the long
// one exactly.
void shortBasis(const std::vector<uint16_t>& u, uint8_t out[11], bool* lossy, bool* fitsExactly) {
    memset(out, ' ', 11);
    *lossy = false;
    size_t start = 0;
    while (start < u.size() && (u[start] == '.' || u[start] == ' ')) {
        start++;
        *lossy = true;
    }
    size_t dot = std::string::npos;
    for (size_t k = u.size(); k > start; k--)
        if (u[k - 1] == '.') {
            dot = k - 1;
            break;
        }
    auto put = [&](size_t from, size_t to, uint8_t* dst, int max) {
        int n = 0;
        for (size_t k = from; k < to; k++) {
            unsigned c = u[k];
            if (c == ' ' || c == '.') {
                *lossy = true;
                continue;
            }
            if (c >= 'a' && c <= 'z') c -= 32;
            if (!shortCharOk(c)) {
                c = '_';
                *lossy = true;
            }
            if (n == max) {
                *lossy = true;
                break;
            }
            dst[n++] = (uint8_t)c;
        }
    };
    put(start, dot == std::string::npos ? u.size() : dot, out, 8);
    if (dot != std::string::npos) put(dot + 1, u.size(), out + 8, 3);
    // The short name alone is enough when it shows the long name exactly.
    char shown[13];
    int n = 0;
    for (int k = 0; k < 8 && out[k] != ' '; k++) shown[n++] = (char)out[k];
    if (out[8] != ' ') {
        shown[n++] = '.';
        for (int k = 8; k < 11 && out[k] != ' '; k++) shown[n++] = (char)out[k];
    }
    shown[n] = 0;
    bool same = !*lossy && out[0] != ' ' && (int)u.size() == n;
    for (int k = 0; same && k < n; k++) same = u[k] == (unsigned char)shown[k];
    *fitsExactly = same;
}

int collectShortNames(Vol* v, uint32_t dirClus, std::set<std::string>* names) {
    Cursor cur(v, dirClus);
    for (uint32_t s = 0;; s++) {
        const uint8_t* e = nullptr;
        int r = cur.get(s, &e);
        if (r == ERROR) return ERROR;
        if (r == 0 || e[0] == SLOT_END) return OK;
        if (e[0] == SLOT_FREE || e[DE_ATTR] == ATTR_LFN) continue;
        names->insert(std::string((const char*)e, 11));
    }
}

// Changes n slots from the slot first, one write per sector they lie in:
// change(k, slot) edits slot first + k in its sector.
template <typename Fn>
int slotsUpdate(Vol* v, uint32_t dirClus, uint32_t first, uint32_t n, Fn change) {
    std::vector<uint8_t> buf;
    for (uint32_t k = 0; k < n;) {
        uint32_t sec, off;
        if (dirSlotSectorRead(v, dirClus, first + k, buf, &sec, &off) != OK) return ERROR;
        for (; k < n && off < v->secSize; k++, off += DIRENT_SIZE) change(k, &buf[off]);
        if (secWrite(v, sec, buf.data(), CBIO_CLASS_DIR) != OK) return ERROR;
    }
    return OK;
}

bool foldEq(char a, char b) { return tolower((unsigned char)a) == tolower((unsigned char)b) || a == b; }

}  // namespace

uint32_t entClus(const uint8_t* raw) { return le16(raw + DE_CLUS_LO); }

int dirSlotSectorRead(Vol* v, uint32_t dirClus, uint32_t slot, std::vector<uint8_t>& buf, uint32_t* sec,
                      uint32_t* off) {
    int r = dirSlot(v, dirClus, slot, sec, off, false);
    if (r != 1) return r == 0 ? fail(EIO) : ERROR;
    buf.resize(v->secSize);
    return secRead(v, *sec, buf.data()) == OK ? OK : ERROR;
}

bool nameEqual(const std::string& a, const char* b) {
    size_t n = strlen(b);
    if (a.size() != n) return false;
    for (size_t k = 0; k < n; k++) {
        unsigned char x = (unsigned char)a[k], y = (unsigned char)b[k];
        if (x < 0x80 && y < 0x80 ? !foldEq((char)x, (char)y) : x != y) return false;
    }
    return true;
}

void shortNameShow(const uint8_t* raw, char* out) {
    bool lowBase = raw[DE_NTRES] & 0x08, lowExt = raw[DE_NTRES] & 0x10;
    int n = 0;
    for (int k = 0; k < 8 && raw[k] != ' '; k++) {
        char c = (char)(k == 0 && raw[0] == 0x05 ? 0xE5 : raw[k]);
        out[n++] = lowBase ? (char)tolower((unsigned char)c) : c;
    }
    if (raw[8] != ' ') {
        out[n++] = '.';
        for (int k = 8; k < 11 && raw[k] != ' '; k++)
            out[n++] = lowExt ? (char)tolower(raw[k]) : (char)raw[k];
    }
    out[n] = 0;
}

int nameValid(const char* name) {
    std::vector<uint16_t> u;
    if (!name || !*name || strcmp(name, ".") == 0 || strcmp(name, "..") == 0 || !decode(name, &u))
        return fail(EINVAL);
    if (u.size() > MAX_LFN_CHARS) return fail(ENAMETOOLONG);
    for (uint16_t c : u)
        if (c < 0x20 || (c < 0x80 && strchr("\"*/:<>?\\|", c))) return fail(EINVAL);
    if (u.back() == '.' || u.back() == ' ') return fail(EINVAL);
    return OK;
}

int dirSlot(Vol* v, uint32_t dirClus, uint32_t slot, uint32_t* sec, uint32_t* off, bool grow) {
    uint32_t byte = slot * DIRENT_SIZE;
    if (dirClus == 0) {
        if (slot >= v->rootEnts) return 0;
        *sec = v->firstRoot + byte / v->secSize;
        *off = byte % v->secSize;
        return 1;
    }
    if (slot >= 65536) return 0;  // the longest directory there may be
    uint32_t idx = byte / v->clusSize;
    uint32_t c = dirClus;
    for (uint32_t i = 0; i < idx; i++) {
        if (!clusValid(v, c)) return fail(EIO);
        uint32_t next = fatGet(v, c);
        if (isEoc(v, next)) {
            if (!grow) return 0;
            // Directories are at most 65536 slots long.
            if ((uint64_t)(i + 2) * v->clusSize > 65536ull * DIRENT_SIZE) return fail(ENOSPC);
            next = clusAlloc(v, c);
            if (!next) return ERROR;
            if (dirClusterInit(v, next, nullptr, 0) != OK) return ERROR;
        } else if (!clusValid(v, next)) {
            return fail(EIO);
        }
        c = next;
    }
    if (!clusValid(v, c)) return fail(EIO);
    *sec = clusSec(v, c) + (byte % v->clusSize) / v->secSize;
    *off = byte % v->secSize;
    return 1;
}

namespace {

// dirNext through a cursor, which keeps the sector it read last for the
// next call.
int nextEntry(Cursor& cur, uint32_t* cookie, DirEnt* out, bool withDots) {
    uint32_t dirClus = cur.dirClus;
    uint16_t lfn[MAX_LFN_CHARS + 14];
    int expect = 0;  // next long-name ordinal expected, 0 none
    int count = 0;
    uint8_t chk = 0;
    uint32_t lfnFirst = 0;
    for (uint32_t s = *cookie;; s++) {
        const uint8_t* e = nullptr;
        int r = cur.get(s, &e);
        if (r == ERROR) return ERROR;
        if (r == 0 || e[0] == SLOT_END) {
            *cookie = s;
            return 0;
        }
        if (e[0] == SLOT_FREE) {
            expect = 0;
            continue;
        }
        if (e[DE_ATTR] == ATTR_LFN) {
            int ord = e[0] & 0x3F;
            if (e[0] & 0x40) {
                if (ord == 0 || ord > 20) {
                    expect = 0;
                    continue;
                }
                count = ord;
                chk = e[13];
                lfnFirst = s;
                memset(lfn, 0, sizeof lfn);
            } else if (expect == 0 || ord != expect || e[13] != chk) {
                expect = 0;
                continue;
            }
            for (int k = 0; k < 13; k++) lfn[(ord - 1) * 13 + k] = le16(e + kLfnPos[k]);
            expect = ord - 1;
            if (expect == 0) expect = -1;  // complete: the short entry comes next
            continue;
        }
        bool haveLong = expect == -1 && lfnChecksum(e) == chk;
        expect = 0;
        if (e[DE_ATTR] & DOS_ATTR_VOL_LABEL) continue;
        bool dot = e[0] == '.' && (e[1] == ' ' || (e[1] == '.' && e[2] == ' '));
        if (dot && !withDots) continue;
        out->dirClus = dirClus;
        out->entry = s;
        out->first = haveLong ? lfnFirst : s;
        memcpy(out->raw, e, DIRENT_SIZE);
        if (haveLong) {
            int n = 0;
            while (n < count * 13 && lfn[n] && lfn[n] != 0xFFFF) n++;
            encode(lfn, n, &out->name);
        } else {
            char shown[13];
            shortNameShow(e, shown);
            out->name = shown;
        }
        out->attr = e[DE_ATTR];
        out->clus = entClus(e);
        out->size = le32(e + DE_SIZE);
        *cookie = s + 1;
        return 1;
    }
}

}  // namespace

int dirNext(Vol* v, uint32_t dirClus, uint32_t* cookie, DirEnt* out, bool withDots) {
    Cursor cur(v, dirClus);
    return nextEntry(cur, cookie, out, withDots);
}

int dirLookup(Vol* v, uint32_t dirClus, const char* name, DirEnt* out) {
    Cursor cur(v, dirClus);
    uint32_t cookie = 0;
    for (;;) {
        int r = nextEntry(cur, &cookie, out, true);
        if (r != 1) return r;
        if (nameEqual(out->name, name)) return 1;
        // A long name also answers to its short name.
        if (out->first != out->entry) {
            char shown[13];
            shortNameShow(out->raw, shown);
            if (nameEqual(shown, name)) return 1;
        }
    }
}

int pathResolve(Vol* v, const char* path, PathInfo* pi) {
    std::vector<std::string> parts;
    const char* p = path ? path : "";
    while (*p) {
        while (*p == '/' || *p == '\\') p++;
        const char* s = p;
        while (*p && *p != '/' && *p != '\\') p++;
        std::string c(s, (size_t)(p - s));
        if (c.empty() || c == ".") continue;
        if (c == "..") {
            if (!parts.empty()) parts.pop_back();
            continue;
        }
        if (c.size() > (size_t)MAX_NAME_BYTES) return fail(ENAMETOOLONG);
        parts.push_back(c);
    }
    pi->root = parts.empty();
    pi->found = false;
    pi->parent = 0;
    pi->last.clear();
    if (pi->root) return OK;
    uint32_t cur = 0;
    for (size_t k = 0; k + 1 < parts.size(); k++) {
        DirEnt e;
        int r = dirLookup(v, cur, parts[k].c_str(), &e);
        if (r == ERROR) return ERROR;
        if (r == 0) return fail(ENOENT);
        if (!(e.attr & DOS_ATTR_DIRECTORY)) return fail(ENOTDIR);
        if (e.clus == 0 && e.raw[0] != '.') return fail(EIO);  // a directory without clusters
        cur = e.clus;
    }
    pi->parent = cur;
    pi->last = parts.back();
    int r = dirLookup(v, cur, pi->last.c_str(), &pi->ent);
    if (r == ERROR) return ERROR;
    pi->found = r == 1;
    return OK;
}

int dirAddEntry(Vol* v, uint32_t dirClus, const char* name, uint8_t attr, uint32_t clus, uint32_t size,
                DirEnt* out, const uint8_t* tmpl) {
    if (nameValid(name) != OK) return ERROR;
    std::vector<uint16_t> u;
    decode(name, &u);
    uint8_t shortName[11];
    bool lossy, exact;
    shortBasis(u, shortName, &lossy, &exact);
    std::set<std::string> names;
    if (collectShortNames(v, dirClus, &names) != OK) return ERROR;
    bool taken = names.count(std::string((char*)shortName, 11)) != 0;
    // The short name alone when it shows the name exactly; the upper-case
    // basis with the long name when only case or dots differ; else a
    // numeric tail ("LONGNA~1") with the long name.
    bool needLong = !exact || taken;
    if (lossy || taken) {
        bool found = false;
        int baseLen = 0;
        while (baseLen < 8 && shortName[baseLen] != ' ') baseLen++;
        for (int n = 1; n < 1000000 && !found; n++) {
            char tail[9];
            int tl = snprintf(tail, sizeof tail, "~%d", n);
            uint8_t cand[11];
            memcpy(cand, shortName, 11);
            int keep = baseLen < 8 - tl ? baseLen : 8 - tl;
            memset(cand, ' ', 8);
            memcpy(cand, shortName, keep);
            memcpy(cand + keep, tail, tl);
            if (!names.count(std::string((char*)cand, 11))) {
                memcpy(shortName, cand, 11);
                found = true;
            }
        }
        if (!found) return fail(EEXIST);
    }
    if (shortName[0] == SLOT_FREE) shortName[0] = 0x05;
    int nLong = needLong ? (int)((u.size() + 12) / 13) : 0;
    uint32_t total = (uint32_t)nLong + 1;

    // A run of free slots, growing a subdirectory when needed.
    uint32_t runStart = 0, run = 0;
    {
        Cursor cur(v, dirClus);
        bool atEnd = false;
        for (uint32_t s = 0; run < total; s++) {
            bool free = false;
            if (!atEnd) {
                const uint8_t* e = nullptr;
                int r = cur.get(s, &e);
                if (r == ERROR) return ERROR;
                atEnd = r == 0 || e[0] == SLOT_END;
                free = atEnd || e[0] == SLOT_FREE;
            }
            if (atEnd) {
                uint32_t sec, off;
                int r = dirSlot(v, dirClus, s, &sec, &off, true);
                if (r == ERROR) return ERROR;
                if (r == 0) return fail(ENOSPC);  // the root directory is full
                free = true;
            }
            if (free) {
                if (run == 0) runStart = s;
                run++;
            } else {
                run = 0;
            }
        }
    }
    // Whatever the new entry names is allocated on the medium first.
    if (fatFlush(v) != OK) return ERROR;

    // The slots reach the medium free (first byte SLOT_FREE) and whole;
    // then the long-name slots take their ordinals, and last the short
    // entry its first byte. A block cut short in any of these writes leaves
    // at most free slots and long-name slots that name nothing, never an
    // entry with part of its fields, and the entry appears with one byte.
    std::vector<uint8_t> slots((size_t)total * DIRENT_SIZE, 0);
    uint8_t chk = lfnChecksum(shortName);
    for (int k = nLong; k >= 1; k--) {
        uint8_t* slot = &slots[(size_t)(nLong - k) * DIRENT_SIZE];
        slot[0] = (uint8_t)(k | (k == nLong ? 0x40 : 0));
        slot[DE_ATTR] = ATTR_LFN;
        slot[13] = chk;
        for (int j = 0; j < 13; j++) {
            size_t idx = (size_t)(k - 1) * 13 + j;
            uint16_t c = idx < u.size() ? u[idx] : idx == u.size() ? 0 : 0xFFFF;
            put16(slot + kLfnPos[j], c);
        }
    }
    uint8_t* e = &slots[(size_t)nLong * DIRENT_SIZE];
    memcpy(e, shortName, 11);
    e[DE_ATTR] = attr;
    uint16_t date, time;
    uint8_t tenth;
    dosTimeNow(&date, &time, &tenth);
    entryTimesSet(e, date, time, tenth);
    put16(e + DE_CLUS_LO, clus);
    put32(e + DE_SIZE, (attr & DOS_ATTR_DIRECTORY) ? 0 : size);
    if (tmpl) {
        memcpy(e + DE_ATTR, tmpl + DE_ATTR, DIRENT_SIZE - DE_ATTR);
        e[DE_NTRES] = 0;  // the old name's case bits do not fit the new one
    }
    auto whole = [&](uint32_t k, uint8_t* to) {
        memcpy(to, &slots[(size_t)k * DIRENT_SIZE], DIRENT_SIZE);
        to[0] = SLOT_FREE;
    };
    auto firstByte = [&](uint32_t k, uint8_t* to) { to[0] = slots[(size_t)k * DIRENT_SIZE]; };
    if (slotsUpdate(v, dirClus, runStart, total, whole) != OK) return ERROR;
    if (nLong && slotsUpdate(v, dirClus, runStart, (uint32_t)nLong, firstByte) != OK) return ERROR;
    uint32_t entry = runStart + (uint32_t)nLong;
    if (slotsUpdate(v, dirClus, entry, 1, [&](uint32_t, uint8_t* to) { firstByte((uint32_t)nLong, to); }) != OK)
        return ERROR;
    if (out) {
        out->dirClus = dirClus;
        out->entry = entry;
        out->first = runStart;
        memcpy(out->raw, e, DIRENT_SIZE);
        out->name = name;
        out->attr = e[DE_ATTR];
        out->clus = entClus(e);
        out->size = le32(e + DE_SIZE);
    }
    return OK;
}

int dirStraySlots(Vol* v, uint32_t dirClus, std::vector<uint32_t>* out) {
    // The same reading of long-name runs as nextEntry's: a run is whole when
    // its first slot carries the last ordinal, the ordinals count down to 1
    // with one checksum, and the short entry right after it matches.
    Cursor cur(v, dirClus);
    std::vector<uint32_t> run;
    int expect = 0;  // next ordinal of the run, 0 when it is complete
    uint8_t chk = 0;
    auto stray = [&] {
        out->insert(out->end(), run.begin(), run.end());
        run.clear();
    };
    for (uint32_t s = 0;; s++) {
        const uint8_t* e = nullptr;
        int r = cur.get(s, &e);
        if (r == ERROR) return ERROR;
        if (r == 0 || e[0] == SLOT_END) {
            stray();
            return OK;
        }
        if (e[0] == SLOT_FREE) {
            stray();
            continue;
        }
        if (e[DE_ATTR] == ATTR_LFN) {
            int ord = e[0] & 0x3F;
            if (e[0] & 0x40) {
                stray();
                run.push_back(s);
                if (ord == 0 || ord > 20) {
                    stray();
                    continue;
                }
                chk = e[13];
                expect = ord - 1;
            } else {
                run.push_back(s);
                if (expect == 0 || ord != expect || e[13] != chk) {
                    stray();
                    continue;
                }
                expect--;
            }
            continue;
        }
        if (!run.empty() && (expect != 0 || lfnChecksum(e) != chk)) stray();
        run.clear();
    }
}

int dirRemoveEntry(Vol* v, uint32_t dirClus, uint32_t first, uint32_t entry) {
    // The short entry goes first: a cut after it leaves only stray long-name
    // slots, which name nothing (the next mount frees them).
    for (uint32_t s = entry + 1; s-- > first;)
        if (dirSlotUpdate(v, dirClus, s, [](uint8_t* e) { e[0] = SLOT_FREE; }) != OK) return ERROR;
    return OK;
}

int dirIsEmpty(Vol* v, uint32_t clus) {
    uint32_t cookie = 0;
    DirEnt e;
    int r = dirNext(v, clus, &cookie, &e, false);
    return r == ERROR ? ERROR : r == 0;
}

int dirSetParent(Vol* v, uint32_t clus, uint32_t newParent) {
    uint32_t sec, off;
    std::vector<uint8_t> buf;
    if (dirSlotSectorRead(v, clus, 1, buf, &sec, &off) != OK) return ERROR;
    uint8_t* e = &buf[off];
    if (e[0] != '.' || e[1] != '.') return OK;  // no ".." entry to mend
    put16(e + DE_CLUS_LO, newParent);
    put16(e + DE_CLUS_HI, 0);
    return secWrite(v, sec, buf.data(), CBIO_CLASS_DIR);
}

void unixToDosTime(long t, uint16_t* date, uint16_t* time) {
    time_t tt = (time_t)t;
    struct tm b;
    if (!pf_localtime_r(&tt, &b) || b.tm_year < 80) {
        *date = (0 << 9) | (1 << 5) | 1;  // 1980-01-01
        *time = 0;
        return;
    }
    int year = b.tm_year - 80;
    if (year > 127) year = 127;
    *date = (uint16_t)(year << 9 | (b.tm_mon + 1) << 5 | b.tm_mday);
    *time = (uint16_t)(b.tm_hour << 11 | b.tm_min << 5 | b.tm_sec / 2);
}

void entryTimesSet(uint8_t* e, uint16_t date, uint16_t time, uint8_t tenth) {
    e[DE_CTIME_TENTH] = tenth;
    put16(e + DE_CTIME, time);
    put16(e + DE_CDATE, date);
    put16(e + DE_ADATE, date);
    put16(e + DE_WTIME, time);
    put16(e + DE_WDATE, date);
}

void dosTimeNow(uint16_t* date, uint16_t* time, uint8_t* tenth) {
    struct timespec ts;
    pf_clock_gettime(CLOCK_REALTIME, &ts);
    unixToDosTime((long)ts.tv_sec, date, time);
    *tenth = (uint8_t)((ts.tv_sec & 1) * 100 + ts.tv_nsec / 10000000);
}

long dosTimeToUnix(uint16_t date, uint16_t time) {
    if (date == 0) return 0;
    struct tm b = {};
    b.tm_year = (date >> 9) + 80;
    b.tm_mon = ((date >> 5) & 0xF) - 1;
    b.tm_mday = date & 0x1F;
    b.tm_hour = time >> 11;
    b.tm_min = (time >> 5) & 0x3F;
    b.tm_sec = (time & 0x1F) * 2;
    b.tm_isdst = -1;
    return (long)pf_mktime(&b);
}

}  // namespace dosfs
