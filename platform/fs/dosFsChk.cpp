// The volume check: every directory and cluster chain is followed from the
// root, and what does not add up is reported (chains that leave the volume
// or run into free clusters, clusters used twice, sizes that do not match
// their chains, clusters allocated to nothing, tables that differ). The
// check changes nothing on the volume.
#include <cstdarg>
#include <cstring>
#include <map>
#include <string>

#include "pf/stdio.h"
#include "platform/fs/dosFsPriv.h"

namespace dosfs {

namespace {

struct Check {
    Vol* v;
    int verbosity;
    int errors = 0;
    bool broken = false;  // part of the tree could not be followed
    uint32_t files = 0, dirs = 0;
    std::vector<uint8_t> seen;

    void fault(const char* fmt, ...) __attribute__((format(printf, 2, 3))) {
        errors++;
        if (verbosity < 1) return;
        char text[400];
        va_list ap;
        va_start(ap, fmt);
        vsnprintf(text, sizeof text, fmt, ap);
        va_end(ap);
        pf_printf("%s: %s\n", v->name, text);
    }

    // Follows a chain; the number of clusters it holds.
    uint32_t follow(uint32_t start, const std::string& path) {
        uint32_t n = 0;
        for (uint32_t c = start;;) {
            if (!clusValid(v, c)) {
                broken = true;
                fault("%s: cluster %u is out of range", path.c_str(), c);
                return n;
            }
            uint32_t next = fatGet(v, c);
            if (next == 0) {
                broken = true;
                fault("%s: chain runs into free cluster %u", path.c_str(), c);
                return n;
            }
            if (seen[c]) {
                fault("%s: cluster %u is used twice (cross-linked)", path.c_str(), c);
                return n;
            }
            seen[c] = 1;
            n++;
            if (isEoc(v, next)) return n;
            c = next;
        }
    }

    void walk(uint32_t dirClus, uint32_t parent, const std::string& path, int depth) {
        if (depth > 64) {
            broken = true;
            fault("%s: directories nested too deep", path.c_str());
            return;
        }
        uint32_t cookie = 0;
        for (;;) {
            DirEnt e;
            int r = dirNext(v, dirClus, &cookie, &e, true);
            if (r == ERROR) {
                broken = true;
                fault("%s: directory cannot be read", path.empty() ? "/" : path.c_str());
                return;
            }
            if (r == 0) return;
            if (e.raw[0] == '.') {
                bool dotdot = e.raw[1] == '.';
                uint32_t want = dotdot ? parent : dirClus;
                if (dirClus != 0 && e.clus != want)
                    fault("%s/%s names cluster %u, not %u", path.c_str(), dotdot ? ".." : ".", e.clus, want);
                continue;
            }
            std::string p = path + "/" + e.name;
            if (e.attr & DOS_ATTR_DIRECTORY) {
                dirs++;
                if (e.clus == 0 || !clusValid(v, e.clus)) {
                    broken = true;
                    fault("%s: directory has no valid first cluster", p.c_str());
                    continue;
                }
                if (seen[e.clus]) {
                    fault("%s: cluster %u is used twice (cross-linked)", p.c_str(), e.clus);
                    continue;
                }
                follow(e.clus, p);
                walk(e.clus, dirClus, p, depth + 1);
            } else {
                files++;
                uint32_t want = (e.size + v->clusSize - 1) / v->clusSize;
                uint32_t have = e.clus == 0 ? 0 : follow(e.clus, p);
                if (have != want)
                    fault("%s: size %u needs %u clusters, chain has %u", p.c_str(), e.size, want, have);
            }
        }
    }
};

}  // namespace

int volCheck(Vol* v, int chkLevel) {
    // The verbosity byte: DOS_CHK_VERB_SILENT prints nothing; none given is 1.
    int verb = chkLevel & 0xff00;
    int verbosity = verb == DOS_CHK_VERB_SILENT ? 0 : verb == 0 ? 1 : verb >> 8;
    Check k;
    k.v = v;
    k.verbosity = verbosity;
    k.seen.assign(v->nClus + 2, 0);
    k.walk(0, 0, "", 0);
    for (uint32_t c : v->pendingFree)
        if (c < k.seen.size()) k.seen[c] = 1;
    uint32_t lost = 0;
    for (uint32_t c = 2; c <= v->nClus + 1; c++) {
        uint32_t val = fatGet(v, c);
        bool bad = val == (v->fatType == 12 ? 0xFF7u : 0xFFF7u);
        if (val != 0 && !bad && !k.seen[c]) lost++;
    }
    if (lost) k.fault("%u clusters are allocated to no file", lost);
    std::vector<uint8_t> sec(v->secSize);
    for (uint32_t f = 1; f < v->nFats; f++) {
        for (uint32_t s = 0; s < v->secPerFat; s++) {
            if (v->fatDirty[s]) continue;  // not written yet: the copies catch up at the next commit
            if (secRead(v, v->firstFat + f * v->secPerFat + s, sec.data()) != OK ||
                memcmp(sec.data(), &v->fat[(size_t)s * v->secSize], v->secSize) != 0) {
                k.fault("allocation table %u differs from the first", f + 1);
                break;
            }
        }
    }
    if (verbosity >= 2)
        pf_printf("%s: FAT%d, %u clusters of %u bytes, %u free, %u files, %u directories\n", v->name,
                  v->fatType, v->nClus, v->clusSize, v->freeCount, k.files, k.dirs);
    if (verbosity >= 1 && k.errors) pf_printf("%s: check found %d faults\n", v->name, k.errors);
    return k.errors;
}

int volReclaim(Vol* v) {
    Check k;
    k.v = v;
    k.verbosity = 0;
    k.seen.assign(v->nClus + 2, 0);
    k.walk(0, 0, "", 0);
    // Only a tree followed to its end tells which clusters nothing holds.
    if (k.broken) return 0;
    for (uint32_t c : v->pendingFree)
        if (c < k.seen.size()) k.seen[c] = 1;
    const uint32_t bad = v->fatType == 12 ? 0xFF7u : 0xFFF7u;
    int freed = 0;
    for (uint32_t c = 2; c <= v->nClus + 1; c++) {
        uint32_t val = fatGet(v, c);
        if (val == 0 || val == bad || k.seen[c]) continue;
        fatSet(v, c, 0);
        v->freeCount++;
        freed++;
    }
    if (freed && (fatFlush(v) != OK || cbioSync(v->cbio) != OK)) return ERROR;
    return freed;
}

namespace {

struct Mend {
    Vol* v;
    int mended = 0;
    bool failed = false;
    std::map<uint32_t, DirEnt> named;  // first cluster -> the entry met first that names it

    // The fields a rename copies to the new name (all but the name and its
    // case bits).
    static bool sameFields(const uint8_t* a, const uint8_t* b) {
        return a[DE_ATTR] == b[DE_ATTR] && memcmp(a + DE_CTIME_TENTH, b + DE_CTIME_TENTH, DIRENT_SIZE - DE_CTIME_TENTH) == 0;
    }

    // The directory that the ".." entry of the directory at clus names.
    uint32_t parentOf(uint32_t clus) {
        DirEnt e;
        uint32_t cookie = 1;
        if (dirNext(v, clus, &cookie, &e, true) != 1 || e.raw[0] != '.' || e.raw[1] != '.') return 0xFFFFFFFF;
        return e.clus;
    }

    void drop(const DirEnt& e) {
        if (dirRemoveEntry(v, e.dirClus, e.first, e.entry) != OK) failed = true;
        mended++;
    }

    void walk(uint32_t dirClus, int depth) {
        if (depth > 64 || failed) return;
        std::vector<uint32_t> stray;
        if (dirStraySlots(v, dirClus, &stray) != OK) return;
        for (uint32_t s : stray) {
            if (dirSlotUpdate(v, dirClus, s, [](uint8_t* e) { e[0] = SLOT_FREE; }) != OK) {
                failed = true;
                return;
            }
            mended++;
        }
        uint32_t cookie = 0;
        for (;;) {
            DirEnt e;
            if (dirNext(v, dirClus, &cookie, &e, false) != 1 || failed) return;
            if (!clusValid(v, e.clus)) continue;
            auto it = named.find(e.clus);
            if (it == named.end()) {
                named[e.clus] = e;
                if (!(e.attr & DOS_ATTR_DIRECTORY)) continue;
                // A directory moved to another one by a rename cut short
                // may still name its old parent.
                uint32_t parent = parentOf(e.clus);
                if (parent != dirClus && parent != 0xFFFFFFFF) {
                    if (dirSetParent(v, e.clus, dirClus) != OK) {
                        failed = true;
                        return;
                    }
                    mended++;
                }
                walk(e.clus, depth + 1);
                continue;
            }
            // The name met first stays (a directory's ".." was set to it
            // above).
            if (sameFields(it->second.raw, e.raw)) drop(e);
        }
    }
};

}  // namespace

int volMend(Vol* v) {
    Mend m;
    m.v = v;
    m.walk(0, 0);
    if (m.mended && cbioSync(v->cbio) != OK) return ERROR;
    return m.failed ? ERROR : m.mended;
}

}  // namespace dosfs
