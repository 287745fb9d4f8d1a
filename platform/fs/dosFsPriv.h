// The DOS file system's own records and the routines its parts share.
// Every routine here runs with the volume's lock held.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "pf/dosfs.h"
#include "pf/sem.h"

namespace dosfs {

// Little-endian fields of the on-disk records.
inline uint16_t le16(const uint8_t* p) { return (uint16_t)(p[0] | p[1] << 8); }
inline uint32_t le32(const uint8_t* p) {
    return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}
inline void put16(uint8_t* p, uint32_t v) {
    p[0] = (uint8_t)v;
    p[1] = (uint8_t)(v >> 8);
}
inline void put32(uint8_t* p, uint32_t v) {
    put16(p, v);
    put16(p + 2, v >> 16);
}

// The FAT type a volume of nClus data clusters has (32: one this file
// system does not keep).
inline int fatTypeOf(uint32_t nClus) { return nClus < 4085 ? 12 : nClus < 65525 ? 16 : 32; }

constexpr int DIRENT_SIZE = 32;
constexpr int MAX_LFN_CHARS = 255;       // UCS-2 characters of a long name
constexpr int MAX_NAME_BYTES = 3 * 255;  // its longest UTF-8 form
constexpr uint8_t ATTR_LFN = 0x0F;       // the attribute byte of a long-name slot
constexpr uint8_t SLOT_FREE = 0xE5;
constexpr uint8_t SLOT_END = 0x00;

// Offsets in a short directory entry.
enum {
    DE_NAME = 0,
    DE_ATTR = 11,
    DE_NTRES = 12,
    DE_CTIME_TENTH = 13,
    DE_CTIME = 14,
    DE_CDATE = 16,
    DE_ADATE = 18,
    DE_CLUS_HI = 20,
    DE_WTIME = 22,
    DE_WDATE = 24,
    DE_CLUS_LO = 26,
    DE_SIZE = 28,
};

}  // namespace dosfs

struct dosVol;

namespace dosfs {

typedef ::dosVol Vol;

// A file or directory that open descriptors refer to; one per entry, shared.
struct Node {
    Vol* vol;
    uint32_t dirClus;  // first cluster of the directory that holds the entry (0: root)
    uint32_t entry;    // slot of the short entry there
    uint32_t first;    // first slot of the entry (its first long-name slot)
    uint32_t startClus;
    uint32_t size;
    uint8_t attr;
    bool root;      // the root directory: no entry of its own
    bool dirty;     // the entry must be written (cluster, size, attributes)
    bool modified;  // contents changed: new time and the archive bit
    int refs;
    bool detached;  // the volume was unmounted: freed with its last reference
    uint32_t chainGen;  // changes when clusters leave the chain
    Node* next;
};

// One open descriptor.
struct File {
    Vol* vol;
    Node* node;
    uint32_t gen;    // the volume's mount generation it was opened in
    int flags;
    uint32_t pos;
    uint32_t cacheIdx;  // the chain's cluster number cacheIdx is cacheClus (0: none)
    uint32_t cacheClus;
    uint32_t cacheGen;  // the node's chainGen the cache belongs to
    bool written;
};

}  // namespace dosfs

// A volume (DOS_VOL_DESC_ID).
struct dosVol {
    DEV_HDR devHdr;  // first: the I/O system's device
    char name[64];
    UINT32 magic;
    CBIO_DEV_ID cbio;
    bool ownCbio;  // a wrapper made for a block device
    SEM_ID lock;
    int maxFiles;
    int nFiles;
    int chkLevel;
    bool mounted;
    uint32_t gen;

    // Geometry of the mounted volume.
    uint32_t secSize;
    uint32_t secPerClus;
    uint32_t clusSize;
    uint32_t nResvd;
    uint32_t nFats;
    uint32_t secPerFat;
    uint32_t rootEnts;
    uint32_t rootSecs;
    uint32_t totalSecs;
    uint32_t firstFat;
    uint32_t firstRoot;
    uint32_t firstData;
    uint32_t nClus;  // data clusters: numbers 2 .. nClus + 1
    int fatType;     // 12 or 16
    uint32_t serial;
    char label[12];

    std::vector<uint8_t> fat;       // the first allocation table, as on the disk
    std::vector<uint8_t> fatDirty;  // per sector of one table
    std::vector<uint32_t> pendingFree;
    uint32_t freeCount;
    uint32_t hint;  // where the next search for a free cluster starts
    dosfs::Node* nodes;
    dosVol* next;
};

namespace dosfs {

constexpr UINT32 VOL_MAGIC = 0xD05F5A11;

// ---- volume, allocation table, commit (dosFsVol.cpp)
int fail(int err);
int volReady(Vol* v);  // mounts when needed; ERROR with errno
int volMount(Vol* v);
void volUnmount(Vol* v);
int secRead(Vol* v, uint32_t sec, void* buf);
int secWrite(Vol* v, uint32_t sec, const void* buf, int cls);
uint32_t clusSec(Vol* v, uint32_t c);
bool clusValid(const Vol* v, uint32_t c);
bool isEoc(const Vol* v, uint32_t val);
uint32_t fatGet(const Vol* v, uint32_t c);
void fatSet(Vol* v, uint32_t c, uint32_t val);
uint32_t eocMark(const Vol* v);
// A free cluster, linked after prev (0: none) and marked as the chain's
// end; 0 with ENOSPC when none is left.
uint32_t clusAlloc(Vol* v, uint32_t prev);
// The clusters of the chain from start are freed once the directories no
// longer name them (at the next commit).
void chainFree(Vol* v, uint32_t start);
// Cluster n (0-based) of the chain from start; ERROR with EIO when the
// chain is shorter or broken.
int chainNth(Vol* v, uint32_t start, uint32_t n, uint32_t* out);
uint32_t chainLen(Vol* v, uint32_t start);
int fatFlush(Vol* v);
// Brings the medium in step: data, tables, entries, then the freed clusters.
int volCommit(Vol* v);
// A new directory cluster: zeroed and on the medium before anything names it.
int dirClusterInit(Vol* v, uint32_t c, const uint8_t* firstSlots, int nSlots);
uint32_t freeBytes(Vol* v);

// ---- nodes (dosFsVol.cpp)
Node* nodeGet(Vol* v, uint32_t dirClus, uint32_t entry, uint32_t first, const uint8_t* raw);
Node* nodeRoot(Vol* v);
Node* nodeFind(Vol* v, uint32_t dirClus, uint32_t entry);
void nodePut(Node* n);
int nodeWriteEntry(Node* n);

// ---- directories and names (dosFsDir.cpp)
struct DirEnt {
    uint32_t dirClus;
    uint32_t entry;
    uint32_t first;
    uint8_t raw[DIRENT_SIZE];
    std::string name;  // long name, else the short name as shown
    uint8_t attr;
    uint32_t clus;
    uint32_t size;
};
uint32_t entClus(const uint8_t* raw);
// The sector and byte offset of a directory slot; grow extends a
// subdirectory by a cluster when the slot lies beyond it. 1 found, 0 beyond
// the directory's end, ERROR.
int dirSlot(Vol* v, uint32_t dirClus, uint32_t slot, uint32_t* sec, uint32_t* off, bool grow);
// Reads the sector that holds a directory slot into buf (made a sector
// long); the sector in *sec, the slot's byte offset in it in *off. OK, or
// ERROR (EIO for a slot beyond the directory's end).
int dirSlotSectorRead(Vol* v, uint32_t dirClus, uint32_t slot, std::vector<uint8_t>& buf, uint32_t* sec,
                      uint32_t* off);
// Changes a directory slot where it lies: change(slot) edits the slot's 32
// bytes in its sector, which then goes back to the medium as directory
// data. OK, or ERROR (EIO for a slot beyond the directory's end).
template <typename Fn>
int dirSlotUpdate(Vol* v, uint32_t dirClus, uint32_t slot, Fn change) {
    uint32_t sec, off;
    std::vector<uint8_t> buf;
    if (dirSlotSectorRead(v, dirClus, slot, buf, &sec, &off) != OK) return ERROR;
    change(&buf[off]);
    return secWrite(v, sec, buf.data(), CBIO_CLASS_DIR);
}
// The next entry at or after *cookie (a slot number), which then points
// past it. 1 entry, 0 end, ERROR.
int dirNext(Vol* v, uint32_t dirClus, uint32_t* cookie, DirEnt* out, bool withDots);
int dirLookup(Vol* v, uint32_t dirClus, const char* name, DirEnt* out);
struct PathInfo {
    bool root;         // the path names the root directory
    bool found;        // the last component exists (ent is valid)
    uint32_t parent;   // the directory that holds (or would hold) it
    std::string last;  // the last component
    DirEnt ent;
};
int pathResolve(Vol* v, const char* path, PathInfo* pi);
// Adds an entry; tmpl, when given, is an entry whose times, attributes,
// cluster and size the new one takes (a rename).
int dirAddEntry(Vol* v, uint32_t dirClus, const char* name, uint8_t attr, uint32_t clus, uint32_t size,
                DirEnt* out, const uint8_t* tmpl = nullptr);
int dirRemoveEntry(Vol* v, uint32_t dirClus, uint32_t first, uint32_t entry);
// The long-name slots of a directory that belong to no entry (a cut while
// an entry was written or removed): OK with their numbers in *out, or ERROR.
int dirStraySlots(Vol* v, uint32_t dirClus, std::vector<uint32_t>* out);
int dirIsEmpty(Vol* v, uint32_t clus);  // 1 empty, 0 not, ERROR
// The ".." entry of a directory starting at clus names newParent.
int dirSetParent(Vol* v, uint32_t clus, uint32_t newParent);
int nameValid(const char* name);  // 0, or ERROR with EINVAL / ENAMETOOLONG
bool nameEqual(const std::string& a, const char* b);
void dosTimeNow(uint16_t* date, uint16_t* time, uint8_t* tenth);
// A new entry's creation, last access and last write times.
void entryTimesSet(uint8_t* e, uint16_t date, uint16_t time, uint8_t tenth);
long dosTimeToUnix(uint16_t date, uint16_t time);
void unixToDosTime(long t, uint16_t* date, uint16_t* time);
void shortNameShow(const uint8_t* raw, char* out);  // "NAME.EXT" with the case bits applied

// ---- file contents (dosFsFile.cpp)
// Cluster idx of the node's chain, through the descriptor's cache when f is
// given. ERROR with EIO beyond the chain.
int fileClus(Node* n, File* f, uint32_t idx, uint32_t* out);
// Reads or writes file bytes at pos; the count moved (a write stops short
// with ENOSPC when the volume fills), or ERROR.
int fileRead(Node* n, File* f, uint32_t pos, char* buf, uint32_t len);
int fileWrite(Node* n, File* f, uint32_t pos, const char* buf, uint32_t len);
// New length: shorter frees clusters, longer appends zeros.
int fileTruncate(Node* n, uint32_t len);

// ---- check (dosFsChk.cpp)
// Checks the mounted volume; chkLevel is a level and verbosity word as
// dosFsChkDsk takes it. The number of faults found.
int volCheck(Vol* v, int chkLevel);
// Frees the clusters that the allocation table holds but no directory
// entry reaches (a cut between the table and the directory), when the whole
// tree could be followed. The number freed, or ERROR when writing failed.
int volReclaim(Vol* v);
// Mends what a cut in the middle of a directory change leaves: stray
// long-name slots are freed, of two entries that name one chain with the
// same fields (a rename cut after the new name was written and before the
// old one went) only one stays, the chain kept whole, and a directory's
// ".." names the directory that holds it. The number of slots and entries
// mended, or ERROR when writing failed.
int volMend(Vol* v);

// ---- format (dosFsFmt.cpp)
int volFormat(CBIO_DEV_ID cbio, const DOS_VOL_CONFIG* cfg, int options);

}  // namespace dosfs
