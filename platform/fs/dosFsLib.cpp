// The DOS file system library: its I/O system driver (open, create,
// remove, read, write, ioctl, close on files and directories of a volume)
// and the routines that make, format, mount, check and show volumes.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <limits>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <utime.h>

#include "pf/stdio.h"
#include "pf/timelib.h"
#include "platform/fs/dosFsPriv.h"

namespace dosfs {

namespace {

int drvNum = ERROR;
Vol* volList = nullptr;
int mkfsOptions = DOS_OPT_LONGNAMES;

struct VolLock {
    Vol* v;
    explicit VolLock(Vol* vol) : v(vol) { semTake(v->lock, WAIT_FOREVER); }
    ~VolLock() { semGive(v->lock); }
};

int fdValue(File* f) { return (int)(intptr_t)f; }
File* fileOf(int value) { return (File*)(intptr_t)value; }

// A descriptor still belongs to the volume as it is mounted now.
int fileCheck(File* f) {
    Vol* v = f->vol;
    if (volReady(v) != OK) return ERROR;
    if (f->gen != v->gen || f->node->detached) return fail(S_dosFsLib_FD_OBSOLETE);
    return OK;
}

bool isDir(const Node* n) { return n->root || (n->attr & DOS_ATTR_DIRECTORY); }
uint32_t dirClusOf(const Node* n) { return n->root ? 0 : n->startClus; }

// The node's short entry as it is on the medium (after the node's own
// pending changes).
int entryRead(Node* n, uint8_t* raw) {
    uint32_t sec, off;
    std::vector<uint8_t> buf;
    if (dirSlotSectorRead(n->vol, n->dirClus, n->entry, buf, &sec, &off) != OK) return ERROR;
    memcpy(raw, &buf[off], DIRENT_SIZE);
    return OK;
}

int makeDir(Vol* v, uint32_t parent, const char* name, DirEnt* out) {
    if (nameValid(name) != OK) return ERROR;
    uint32_t c = clusAlloc(v, 0);
    if (!c) return ERROR;
    uint8_t slots[2 * DIRENT_SIZE];
    memset(slots, 0, sizeof slots);
    uint16_t date, time;
    uint8_t tenth;
    dosTimeNow(&date, &time, &tenth);
    for (int k = 0; k < 2; k++) {
        uint8_t* e = slots + k * DIRENT_SIZE;
        memcpy(e, k == 0 ? ".          " : "..         ", 11);
        e[DE_ATTR] = DOS_ATTR_DIRECTORY;
        entryTimesSet(e, date, time, tenth);
        put16(e + DE_CLUS_LO, k == 0 ? c : parent);
    }
    if (dirClusterInit(v, c, slots, 2) != OK || dirAddEntry(v, parent, name, DOS_ATTR_DIRECTORY, c, 0, out) != OK) {
        // Nothing names the cluster yet: it can go back at once.
        int e = errno;
        fatSet(v, c, 0);
        v->freeCount++;
        errno = e;
        return ERROR;
    }
    return volCommit(v);
}

// Is dir (a directory's first cluster) the directory at clus or inside it?
bool insideOf(Vol* v, uint32_t dir, uint32_t clus) {
    for (int depth = 0; dir != 0 && depth < 64; depth++) {
        if (dir == clus) return true;
        DirEnt e;
        uint32_t cookie = 1;  // the ".." slot
        if (dirNext(v, dir, &cookie, &e, true) != 1 || e.raw[0] != '.' || e.raw[1] != '.') return false;
        dir = e.clus;
    }
    return false;
}

void fillStat(Node* n, struct stat* st) {
    Vol* v = n->vol;
    memset(st, 0, sizeof *st);
    st->st_dev = (dev_t)(v->serial ? v->serial : (uint32_t)(intptr_t)v);
    st->st_ino = n->root ? 1 : ((ino_t)n->dirClus << 16 | n->entry) + 2;
    bool dir = isDir(n);
    st->st_mode = (dir ? S_IFDIR : S_IFREG) | ((n->attr & DOS_ATTR_RDONLY) ? 0555 : 0777);
    st->st_nlink = 1;
    // A FAT file runs to 4 GiB - 1 and a damaged directory's chain further:
    // sizes are worked out in 64 bits and held at what off_t can carry.
    uint64_t size = dir ? (n->root ? (uint64_t)v->rootSecs * v->secSize
                                   : (uint64_t)chainLen(v, n->startClus) * v->clusSize)
                        : (uint64_t)n->size;
    const uint64_t offMax = (uint64_t)std::numeric_limits<off_t>::max();
    st->st_size = (off_t)(size > offMax ? offMax : size);
    st->st_blksize = (blksize_t)v->clusSize;
    uint64_t blocks = (size + 511) / 512;
    const uint64_t blkMax = (uint64_t)std::numeric_limits<blkcnt_t>::max();
    st->st_blocks = (blkcnt_t)(blocks > blkMax ? blkMax : blocks);
    uint8_t raw[DIRENT_SIZE];
    if (!n->root && entryRead(n, raw) == OK) {
        st->st_mtime = dosTimeToUnix(le16(raw + DE_WDATE), le16(raw + DE_WTIME));
        st->st_atime = dosTimeToUnix(le16(raw + DE_ADATE), 0);
        st->st_ctime = dosTimeToUnix(le16(raw + DE_CDATE), le16(raw + DE_CTIME));
        if (n->modified) st->st_mtime = pf_time(nullptr);
        if (st->st_atime < st->st_mtime && le16(raw + DE_ADATE) == le16(raw + DE_WDATE)) st->st_atime = st->st_mtime;
    }
}

// ---- the driver's entry points

int dosOpen(Vol* v, char* tail, int flags, int mode) {
    VolLock g(v);
    if (volReady(v) != OK) return ERROR;
    if (v->nFiles >= v->maxFiles) return fail(EMFILE);
    PathInfo pi;
    if (pathResolve(v, tail, &pi) != OK) return ERROR;
    int acc = flags & O_ACCMODE;
    bool writing = acc != O_RDONLY;
    bool mkdir = (flags & O_CREAT) && (mode & S_IFMT) == S_IFDIR;
    bool excl = (flags & O_CREAT) && (flags & O_EXCL);
    Node* n = nullptr;
    if (pi.root) {
        if (excl || mkdir) return fail(EEXIST);
        n = nodeRoot(v);  // the volume itself: any access, for FIOSYNC and the like
    } else if (pi.found) {
        if (excl || mkdir) return fail(EEXIST);
        bool dir = pi.ent.attr & DOS_ATTR_DIRECTORY;
        if (dir && (writing || (flags & O_TRUNC))) return fail(EISDIR);
        if (!dir && (writing || (flags & O_TRUNC)) && (pi.ent.attr & DOS_ATTR_RDONLY)) return fail(EACCES);
        n = nodeGet(v, pi.ent.dirClus, pi.ent.entry, pi.ent.first, pi.ent.raw);
        if (!dir && (flags & O_TRUNC) && writing && n->size > 0) {
            if (fileTruncate(n, 0) != OK || volCommit(v) != OK) {
                nodePut(n);
                return ERROR;
            }
        }
    } else {
        if (!(flags & O_CREAT)) return fail(ENOENT);
        DirEnt e;
        if (mkdir) {
            if (makeDir(v, pi.parent, pi.last.c_str(), &e) != OK) return ERROR;
        } else if (dirAddEntry(v, pi.parent, pi.last.c_str(), DOS_ATTR_ARCHIVE, 0, 0, &e) != OK ||
                   volCommit(v) != OK) {
            return ERROR;
        }
        n = nodeGet(v, e.dirClus, e.entry, e.first, e.raw);
    }
    File* f = new File();
    f->vol = v;
    f->node = n;
    f->gen = v->gen;
    f->flags = flags;
    v->nFiles++;
    return fdValue(f);
}

int dosCreate(Vol* v, char* tail, int mode) { return dosOpen(v, tail, O_CREAT | O_TRUNC | (mode & O_ACCMODE), 0); }

int dosDelete(Vol* v, char* tail) {
    VolLock g(v);
    if (volReady(v) != OK) return ERROR;
    PathInfo pi;
    if (pathResolve(v, tail, &pi) != OK) return ERROR;
    if (pi.root) return fail(EBUSY);
    if (!pi.found) return fail(ENOENT);
    Node* open = nodeFind(v, pi.ent.dirClus, pi.ent.entry);
    if (open && open->refs > 0) return fail(EBUSY);
    if (pi.ent.attr & DOS_ATTR_DIRECTORY) {
        int r = dirIsEmpty(v, pi.ent.clus);
        if (r == ERROR) return ERROR;
        if (r == 0) return fail(ENOTEMPTY);
    } else if (pi.ent.attr & DOS_ATTR_RDONLY) {
        return fail(EACCES);
    }
    if (dirRemoveEntry(v, pi.ent.dirClus, pi.ent.first, pi.ent.entry) != OK) return ERROR;
    if (pi.ent.clus) chainFree(v, pi.ent.clus);
    return volCommit(v);
}

int dosClose(int value) {
    File* f = fileOf(value);
    Vol* v = f->vol;
    VolLock g(v);
    STATUS st = OK;
    Node* n = f->node;
    if (!n->detached && f->gen == v->gen && v->mounted && (f->written || n->dirty || n->modified))
        st = volCommit(v);
    nodePut(n);
    v->nFiles--;
    delete f;
    return st;
}

int dosRead(int value, char* buf, int len) {
    File* f = fileOf(value);
    VolLock g(f->vol);
    if (fileCheck(f) != OK) return ERROR;
    if (isDir(f->node)) return fail(EISDIR);
    if ((f->flags & O_ACCMODE) == O_WRONLY) return fail(EBADF);
    if (len <= 0) return 0;
    int r = fileRead(f->node, f, f->pos, buf, (uint32_t)len);
    if (r > 0) f->pos += (uint32_t)r;
    return r;
}

int dosWrite(int value, char* buf, int len) {
    File* f = fileOf(value);
    Vol* v = f->vol;
    VolLock g(v);
    if (fileCheck(f) != OK) return ERROR;
    Node* n = f->node;
    if (isDir(n)) return fail(EISDIR);
    if ((f->flags & O_ACCMODE) == O_RDONLY) return fail(EBADF);
    if (len <= 0) return 0;
    if (f->flags & O_APPEND) f->pos = n->size;
    if (f->pos > n->size) {  // a write beyond the end fills the gap with zeros
        if (fileTruncate(n, f->pos) != OK) return ERROR;
        f->written = true;
    }
    int r = fileWrite(n, f, f->pos, buf, (uint32_t)len);
    if (r > 0) {
        f->pos += (uint32_t)r;
        f->written = true;
    }
    return r;
}

int dosRename(File* f, const char* newTail) {
    Vol* v = f->vol;
    Node* n = f->node;
    if (n->root) return fail(EINVAL);
    PathInfo pi;
    if (pathResolve(v, newTail, &pi) != OK) return ERROR;
    if (pi.root) return fail(EEXIST);
    bool self = pi.found && pi.ent.dirClus == n->dirClus && pi.ent.entry == n->entry;
    if (pi.found && !self) return fail(EEXIST);
    bool dir = isDir(n);
    if (dir && insideOf(v, pi.parent, n->startClus)) return fail(EINVAL);
    if ((n->dirty || n->modified) && nodeWriteEntry(n) != OK) return ERROR;
    uint8_t raw[DIRENT_SIZE];
    if (entryRead(n, raw) != OK) return ERROR;
    DirEnt ne;
    // The new name is on the medium before the old one goes: a cut between
    // the two leaves both naming the chain, which the next mount takes
    // back to one (never neither).
    if (dirAddEntry(v, pi.parent, pi.last.c_str(), raw[DE_ATTR], n->startClus, n->size, &ne, raw) != OK ||
        cbioSync(v->cbio) != OK)
        return ERROR;
    if (dirRemoveEntry(v, n->dirClus, n->first, n->entry) != OK) return ERROR;
    if (dir && pi.parent != n->dirClus && dirSetParent(v, n->startClus, pi.parent) != OK) return ERROR;
    n->dirClus = ne.dirClus;
    n->entry = ne.entry;
    n->first = ne.first;
    return volCommit(v);
}

int dosIoctl(int value, int function, int arg) {
    File* f = fileOf(value);
    Vol* v = f->vol;
    VolLock g(v);
    if (function == FIOUNMOUNT || function == FIODISKCHANGE) {
        if (function == FIOUNMOUNT && v->mounted && f->gen == v->gen && volCommit(v) != OK) return ERROR;
        if (v->mounted) volUnmount(v);
        return OK;
    }
    if (fileCheck(f) != OK) return ERROR;
    Node* n = f->node;
    switch (function) {
    case FIOSEEK:
        if (arg < 0) return fail(EINVAL);
        f->pos = (uint32_t)arg;
        return OK;
    case FIOWHERE:
        return (int)f->pos;
    case FIONREAD:
        if (!arg) return fail(EINVAL);
        *(int*)(intptr_t)arg = isDir(n) || f->pos >= n->size ? 0 : (int)(n->size - f->pos);
        return OK;
    case FIOSYNC:
    case FIOFLUSH:
        return volCommit(v);
    case FIONFREE:
        if (!arg) return fail(EINVAL);
        *(uint32_t*)(intptr_t)arg = freeBytes(v);
        return OK;
    case FIOFSTATGET:
        if (!arg) return fail(EINVAL);
        fillStat(n, (struct stat*)(intptr_t)arg);
        return OK;
    case FIOFSTATFSGET: {
        if (!arg) return fail(EINVAL);
        struct statfs* s = (struct statfs*)(intptr_t)arg;
        memset(s, 0, sizeof *s);
        s->f_type = 0x4d44;  // MS-DOS
        s->f_bsize = v->clusSize;
        s->f_blocks = v->nClus;
        s->f_bfree = s->f_bavail = v->freeCount + v->pendingFree.size();
        s->f_namelen = MAX_LFN_CHARS;
        return OK;
    }
    case FIORENAME:
        if (!arg) return fail(EINVAL);
        return dosRename(f, (const char*)(intptr_t)arg);
    case FIOTRUNC:
        if (isDir(n)) return fail(EISDIR);
        if ((f->flags & O_ACCMODE) == O_RDONLY) return fail(EBADF);
        if (arg < 0) return fail(EINVAL);
        if (fileTruncate(n, (uint32_t)arg) != OK) return ERROR;
        return volCommit(v);
    case FIOATTRIBSET: {
        if (n->root) return fail(EINVAL);
        uint8_t keep = n->attr & DOS_ATTR_DIRECTORY;
        n->attr = (uint8_t)((arg & (DOS_ATTR_RDONLY | DOS_ATTR_HIDDEN | DOS_ATTR_SYSTEM | DOS_ATTR_ARCHIVE)) | keep);
        n->dirty = true;
        return volCommit(v);
    }
    case FIOATTRIBGET:
        if (!arg) return fail(EINVAL);
        *(int*)(intptr_t)arg = n->attr;
        return OK;
    case FIOTIMESET: {
        if (n->root) return fail(EINVAL);
        if ((n->dirty || n->modified) && nodeWriteEntry(n) != OK) return ERROR;
        const struct utimbuf* t = (const struct utimbuf*)(intptr_t)arg;
        long now = pf_time(nullptr);
        uint16_t wd, wt, ad, at;
        unixToDosTime(t ? (long)t->modtime : now, &wd, &wt);
        unixToDosTime(t ? (long)t->actime : now, &ad, &at);
        auto setTimes = [&](uint8_t* e) {
            put16(e + DE_ADATE, ad);
            put16(e + DE_WTIME, wt);
            put16(e + DE_WDATE, wd);
        };
        if (dirSlotUpdate(v, n->dirClus, n->entry, setTimes) != OK) return ERROR;
        return volCommit(v);
    }
    case FIOREADDIR: {
        if (!isDir(n)) return fail(ENOTDIR);
        IOS_DIR* d = (IOS_DIR*)(intptr_t)arg;
        if (!d) return fail(EINVAL);
        uint32_t cookie = (uint32_t)d->dd_cookie;
        DirEnt e;
        int r = dirNext(v, dirClusOf(n), &cookie, &e, true);
        if (r == ERROR) return ERROR;
        if (r == 0) {
            errno = 0;
            return ERROR;
        }
        snprintf(d->dd_dirent.d_name, sizeof d->dd_dirent.d_name, "%s", e.name.c_str());
        d->dd_dirent.d_ino = ((ino_t)e.dirClus << 16 | e.entry) + 2;
        d->dd_dirent.d_type = (e.attr & DOS_ATTR_DIRECTORY) ? DT_DIR : DT_REG;
        d->dd_cookie = (int)cookie;
        return OK;
    }
    case FIOLABELGET: {
        if (!arg) return fail(EINVAL);
        char* out = (char*)(intptr_t)arg;
        memcpy(out, v->label, 11);
        int k = 11;
        while (k > 0 && out[k - 1] == ' ') k--;
        out[k] = 0;
        return OK;
    }
    case FIOLABELSET: {
        const char* text = (const char*)(intptr_t)arg;
        if (!text) return fail(EINVAL);
        std::vector<uint8_t> b(v->secSize);
        if (secRead(v, 0, b.data()) != OK) return ERROR;
        if (b[38] != 0x29) return fail(ENOTSUP);
        char label[11];
        memset(label, ' ', 11);
        for (int k = 0; k < 11 && text[k]; k++) label[k] = (char)toupper((unsigned char)text[k]);
        memcpy(&b[43], label, 11);
        if (secWrite(v, 0, b.data(), CBIO_CLASS_DIR) != OK) return ERROR;
        memcpy(v->label, label, 11);
        return volCommit(v);
    }
    case FIOISATTY:
        return FALSE;
    default:
        return fail(S_ioLib_UNKNOWN_REQUEST);
    }
}

Vol* volByName(const char* name) {
    for (Vol* v = volList; v; v = v->next)
        if (strcmp(v->name, name) == 0) return v;
    return nullptr;
}

Vol* volByDevice(void* dev) {
    for (Vol* v = volList; v; v = v->next)
        if ((void*)v == dev || (void*)v->cbio == dev || (void*)cbioBlkDev(v->cbio) == dev) return v;
    return nullptr;
}

int formatVol(Vol* v, const DOS_VOL_CONFIG* cfg, int options) {
    VolLock g(v);
    if (v->mounted) volUnmount(v);  // open files become obsolete
    cbioReadyChanged(v->cbio);
    return volFormat(v->cbio, cfg, options);
}

}  // namespace

}  // namespace dosfs

using namespace dosfs;

extern "C" {

STATUS dosFsLibInit(int) {
    if (drvNum != ERROR) return OK;
    int n = iosDrvInstall(PF_FUNC(dosCreate), PF_FUNC(dosDelete), PF_FUNC(dosOpen), PF_FUNC(dosClose),
                          PF_FUNC(dosRead), PF_FUNC(dosWrite), PF_FUNC(dosIoctl));
    if (n == ERROR) return ERROR;
    drvNum = n;
    return OK;
}

STATUS dosFsInit(int) { return dosFsLibInit(0); }
STATUS dosDirOldLibInit(void) { return OK; }
STATUS dosVDirLibInit(void) { return OK; }
STATUS dosFsFatInit(void) { return OK; }
STATUS dosChkLibInit(void) { return OK; }
STATUS dosFsFmtLibInit(void) { return OK; }

STATUS dosFsDevCreate(char* name, void* dev, int maxFiles, int autoChkLevel) {
    if (!name || !*name || strlen(name) >= sizeof(((Vol*)0)->name) || !dev) return fail(EINVAL);
    if (dosFsLibInit(0) != OK) return ERROR;
    CBIO_DEV_ID cbio = (CBIO_DEV_ID)dev;
    bool own = false;
    if (cbioDevVerify(cbio) != OK) {
        cbio = cbioWrapBlkDev((BLK_DEV*)dev);
        if (!cbio) return ERROR;
        own = true;
    }
    Vol* v = new Vol();
    snprintf(v->name, sizeof v->name, "%s", name);
    v->magic = VOL_MAGIC;
    v->cbio = cbio;
    v->ownCbio = own;
    v->maxFiles = maxFiles > 0 ? maxFiles : 20;
    v->chkLevel = autoChkLevel;
    v->lock = semMCreate(SEM_Q_PRIORITY | SEM_INVERSION_SAFE | SEM_DELETE_SAFE);
    if (!v->lock) {
        delete v;
        return ERROR;
    }
    if (iosDevAdd(&v->devHdr, v->name, drvNum) != OK) {
        semDelete(v->lock);
        delete v;
        return ERROR;
    }
    v->next = volList;
    volList = v;
    return OK;
}

STATUS dosFsVolFormat(void* dev, int options, FUNCPTR promptFunc) {
    if (!dev) return fail(EINVAL);
    Vol* v = volByDevice(dev);
    CBIO_DEV_ID bare = nullptr;
    if (!v) {
        if (cbioDevVerify((CBIO_DEV_ID)dev) == OK) {
            bare = (CBIO_DEV_ID)dev;
        } else {
            v = volByName((const char*)dev);
            if (!v) return fail(S_iosLib_DEVICE_NOT_FOUND);
        }
    }
    if (promptFunc) {
        int answer = promptFunc(v ? v->name : "");
        if (answer != 'y' && answer != 'Y') return fail(ECANCELED);
    }
    if (bare) return volFormat(bare, nullptr, options);
    return formatVol(v, nullptr, options);
}

STATUS dosFsVolUnmount(char* name) {
    Vol* v = name ? volByName(name) : nullptr;
    if (!v) return fail(S_iosLib_DEVICE_NOT_FOUND);
    VolLock g(v);
    if (!v->mounted) return OK;
    STATUS st = volCommit(v);
    volUnmount(v);
    return st;
}

STATUS dosFsShow(char* name, int) {
    Vol* v = name ? volByName(name) : nullptr;
    if (!v) return fail(S_iosLib_DEVICE_NOT_FOUND);
    VolLock g(v);
    if (volReady(v) != OK) {
        pf_printf("%s: no DOS file system\n", v->name);
        return ERROR;
    }
    char label[12];
    memcpy(label, v->label, 11);
    label[11] = 0;
    pf_printf("volume \"%s\": FAT%d, label \"%s\", serial %08x\n", v->name, v->fatType, label, v->serial);
    pf_printf("  %u sectors of %u bytes, %u sectors per cluster, %u clusters\n", v->totalSecs, v->secSize,
              v->secPerClus, v->nClus);
    pf_printf("  %u reserved, %u tables of %u sectors, %u root entries\n", v->nResvd, v->nFats, v->secPerFat,
              v->rootEnts);
    pf_printf("  %u bytes free, %d files open\n", freeBytes(v), v->nFiles);
    return OK;
}

int dosFsChkDsk(char* name, int chkLevel) {
    Vol* v = name ? volByName(name) : nullptr;
    if (!v) return fail(S_iosLib_DEVICE_NOT_FOUND);
    VolLock g(v);
    if (volReady(v) != OK) return ERROR;
    if (volCommit(v) != OK) return ERROR;
    return volCheck(v, chkLevel);
}

DOS_VOL_DESC_ID dosFsDevInit(char* name, BLK_DEV* blkDev, DOS_VOL_CONFIG* config) {
    if (!blkDev || !name) {
        errno = EINVAL;
        return nullptr;
    }
    Vol* v = volByName(name);
    if (v) {
        // The volume exists: it moves to the new device (a flash device made
        // again, say) unless files are open on it.
        VolLock g(v);
        if (v->nFiles > 0) {
            errno = EBUSY;
            return nullptr;
        }
        CBIO_DEV_ID c = cbioWrapBlkDev(blkDev);
        if (!c) return nullptr;
        if (v->mounted) {
            volCommit(v);
            volUnmount(v);
        }
        v->cbio = c;
        v->ownCbio = true;
    } else {
        if (dosFsDevCreate(name, blkDev, 20, 0) != OK) return nullptr;
        v = volByName(name);
    }
    if (config && formatVol(v, config, 0) != OK) return nullptr;
    return v;
}

STATUS dosFsMkfsOptionsSet(int options) {
    const int known = DOS_OPT_CHANGENOWARN | DOS_OPT_AUTOSYNC | DOS_OPT_LONGNAMES | DOS_OPT_EXPORT | DOS_OPT_LOWERCASE;
    if (options & ~known) return fail(EINVAL);
    mkfsOptions = options;
    return OK;
}

DOS_VOL_DESC_ID dosFsMkfs(char* name, BLK_DEV* blkDev) {
    DOS_VOL_CONFIG cfg = {};
    cfg.options = mkfsOptions;
    return dosFsDevInit(name, blkDev, &cfg);
}

STATUS dosFsVolSync(DOS_VOL_DESC_ID v) {
    if (!v || v->magic != VOL_MAGIC) return fail(EINVAL);
    VolLock g(v);
    return v->mounted ? volCommit(v) : OK;
}

}  // extern "C"
