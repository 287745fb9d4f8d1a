// The flash translation layer: the drives behind the board's sockets, each a
// block device of 512-byte sectors kept in the flash's erase units.
//
// Layout of a drive: the erase units of its window (less the board's
// reserved top) are physical units; all but one of them hold logical units
// of 255 sectors each. A physical unit begins with a 512-byte header sector:
//   0  "BFTL"
//   4  logical unit number, big-endian, and its complement
//   8  generation, big-endian (one more at each change of the unit)
//   12 CRC-32 of bytes 0..11
//   16 commit word: all ones until the unit's sectors are programmed, then 0
// followed by the unit's 255 sectors. A change of sectors writes the whole
// logical unit into a spare (erased) physical unit and commits it there;
// the old copy becomes garbage, erased when a spare is next needed. At
// mount the committed copy of the highest generation of each logical unit
// counts; uncommitted and superseded copies are garbage. A medium with no
// committed unit is not formatted.
#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "hw/bus.h"
#include "pf/cbio.h"
#include "pf/dosfs.h"
#include "pf/ios.h"
#include "pf/sem.h"
#include "pf/task.h"
#include "pf/tffs.h"

// The board's flash command layer, which every flash operation goes
// through (it is part of the firmware image).
extern "C" {
extern SEM_ID flashMutex __attribute__((weak));
STATUS sfEraseBlock(UINT32 offset) __attribute__((weak));
STATUS sfPgmWord(UINT32 offset, UINT16 word) __attribute__((weak));
STATUS sfPgm32(UINT32 offset, const char* buf) __attribute__((weak));
FLStatus flRegisterComponents(void) __attribute__((weak));
}

namespace {

constexpr UINT32 UNIT = 0x20000;  // the StrataFlash erase block
constexpr UINT32 SECTOR = 512;
constexpr UINT32 UNIT_SECTORS = UNIT / SECTOR - 1;
constexpr UINT32 COMMAND_BASE = 0xFF800000;  // the command layer's offsets start here
constexpr UINT16 FLASH_TYPE = 0x8917;        // 28F640J3: maker 0x89, device 0x17
constexpr UINT32 TFFS_MAGIC = 0x4246544C;    // "BFTL"

enum UnitState : UINT8 { U_ERASED, U_VALID, U_GARBAGE };

struct TffsDev {
    BLK_DEV blk;  // first: the file system's view
    int drive;
};

struct Drive {
    TffsDev dev;
    bool made = false;  // dev is filled in
    bool socketUp = false;
    bool mounted = false;  // the unit map below is the medium's
    SEM_ID lock = nullptr;
    CBIO_DEV_ID wrap = nullptr;
    UINT32 base = 0;  // board address of the window
    int nUnits = 0, nLogical = 0;
    std::vector<int> phys;     // logical unit -> physical unit, -1 none
    std::vector<UINT32> gen;   // per physical unit
    std::vector<UINT8> state;  // per physical unit
    int nextSpare = 0;
};

FLSocket sockets[DRIVES];
Drive* drives[DRIVES];
bool started = false;

int fail(int e) {
    errno = e;
    return ERROR;
}

UINT32 crc32(const UINT8* p, int n) {
    UINT32 c = 0xFFFFFFFFu;
    for (int k = 0; k < n; k++) {
        c ^= p[k];
        for (int b = 0; b < 8; b++) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1)));
    }
    return ~c;
}

UINT32 be32(const UINT8* p) { return (UINT32)p[0] << 24 | (UINT32)p[1] << 16 | (UINT32)p[2] << 8 | p[3]; }
void putBe32(UINT8* p, UINT32 v) {
    p[0] = (UINT8)(v >> 24);
    p[1] = (UINT8)(v >> 16);
    p[2] = (UINT8)(v >> 8);
    p[3] = (UINT8)v;
}

bool haveCommandLayer() { return &flashMutex && sfEraseBlock && sfPgmWord && sfPgm32; }

struct FlashLock {
    FlashLock() {
        if (!flashMutex) {
            taskLock();
            if (!flashMutex) flashMutex = semBCreate(SEM_Q_PRIORITY, SEM_FULL);
            taskUnlock();
        }
        semTake(flashMutex, WAIT_FOREVER);
    }
    ~FlashLock() { semGive(flashMutex); }
};

// ---- the flash work of a drive, in offsets from its window

bool flashRead(Drive& d, UINT32 off, void* buf, UINT32 len) {
    const char* p = static_cast<const char*>(hwPhysPtr(d.base + off));
    if (!p) return false;
    FlashLock l;
    memcpy(buf, p, len);
    return true;
}

bool flashErase(Drive& d, UINT32 off) {
    if (!haveCommandLayer()) return false;
    FlashLock l;
    return sfEraseBlock(d.base - COMMAND_BASE + off) == OK;
}

// Programs an even range; ranges of ones are left as the erase made them.
bool flashProgram(Drive& d, UINT32 off, const UINT8* buf, UINT32 len) {
    if (!haveCommandLayer()) return false;
    static const UINT8 ones[32] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                   0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                   0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    FlashLock l;
    UINT32 at = d.base - COMMAND_BASE + off;
    for (UINT32 k = 0; k < len;) {
        if (((at + k) & 31) == 0 && len - k >= 32) {
            if (memcmp(buf + k, ones, 32) != 0 && sfPgm32(at + k, reinterpret_cast<const char*>(buf + k)) != OK)
                return false;
            k += 32;
        } else {
            UINT16 w = (UINT16)(buf[k] << 8 | buf[k + 1]);
            if (w != 0xFFFF && sfPgmWord(at + k, w) != OK) return false;
            k += 2;
        }
    }
    return true;
}

// ---- the socket

FLStatus socketUp(Drive& d) {
    FLSocket* s = &sockets[d.dev.drive];
    if (!s->cardDetected || !s->cardDetected(s)) return flDriveNotReady;
    if (!d.socketUp) {
        if (s->initSocket) {
            FLStatus st = s->initSocket(s);
            // The socket comes up powered; it stays so only while a change
            // is written.
            if (s->VccOff) s->VccOff(s);
            if (st != flOK) return st;
        }
        d.socketUp = true;
    }
    if (s->setWindow) s->setWindow(s);
    UINT32 size = s->window.size << 12;
    d.base = s->window.baseAddress << 12;
    if (size <= tffsReservedBytes) return flBadFormat;
    d.nUnits = (int)((size - tffsReservedBytes) / UNIT);
    d.nLogical = d.nUnits - 1;
    if (d.nLogical < 1) return flBadFormat;
    return flOK;
}

// Runs fn with the socket powered (the flash writable); FALSE when the
// socket stays write protected or fn fails.
template <typename Fn>
bool powered(Drive& d, Fn fn) {
    FLSocket* s = &sockets[d.dev.drive];
    if (s->VccOn) s->VccOn(s);
    if (s->VppOn) s->VppOn(s);
    bool ok = !(s->writeProtected && s->writeProtected(s));
    if (!ok) errno = S_ioLib_WRITE_PROTECTED;
    if (ok) ok = fn();
    if (s->VppOff) s->VppOff(s);
    if (s->VccOff) s->VccOff(s);
    return ok;
}

// ---- the unit map

void resetMap(Drive& d) {
    d.phys.assign((size_t)d.nLogical, -1);
    d.gen.assign((size_t)d.nUnits, 0);
    d.state.assign((size_t)d.nUnits, U_ERASED);
    d.nextSpare = 0;
}

FLStatus mountLocked(Drive& d) {
    FLStatus st = socketUp(d);
    if (st != flOK) return st;
    resetMap(d);
    int valid = 0;
    for (int u = 0; u < d.nUnits; u++) {
        UINT8 h[32];
        if (!flashRead(d, (UINT32)u * UNIT, h, sizeof h)) return flReadFault;
        bool blank = true;
        for (UINT8 b : h) blank = blank && b == 0xFF;
        if (blank) continue;
        d.state[(size_t)u] = U_GARBAGE;
        UINT32 lun = (UINT32)h[4] << 8 | h[5], inv = (UINT32)h[6] << 8 | h[7];
        bool committed = be32(h + 16) == 0;
        if (be32(h) != TFFS_MAGIC || crc32(h, 12) != be32(h + 12) || (lun ^ inv) != 0xFFFF ||
            lun >= (UINT32)d.nLogical || !committed)
            continue;
        UINT32 g = be32(h + 8);
        int& cur = d.phys[lun];
        if (cur >= 0 && (INT32)(g - d.gen[(size_t)cur]) <= 0) continue;  // an older copy
        if (cur >= 0)
            d.state[(size_t)cur] = U_GARBAGE;
        else
            valid++;
        cur = u;
        d.gen[(size_t)u] = g;
        d.state[(size_t)u] = U_VALID;
    }
    if (!valid) return flUnknownMedia;
    d.mounted = true;
    return flOK;
}

bool readUnitSectors(Drive& d, int lun, UINT32 first, UINT32 n, char* buf) {
    int u = d.phys[(size_t)lun];
    if (u < 0) {
        memset(buf, 0, n * SECTOR);
        return true;
    }
    return flashRead(d, (UINT32)u * UNIT + SECTOR * (1 + first), buf, n * SECTOR);
}

// A spare physical unit, erased.
int spareUnit(Drive& d) {
    for (int pass = 0; pass < 2; pass++) {
        for (int k = 0; k < d.nUnits; k++) {
            int u = (d.nextSpare + k) % d.nUnits;
            if (d.state[(size_t)u] == U_ERASED) return u;
            if (pass == 1 && d.state[(size_t)u] == U_GARBAGE) {
                if (!flashErase(d, (UINT32)u * UNIT)) return -1;
                d.state[(size_t)u] = U_ERASED;
                return u;
            }
        }
    }
    return -1;
}

// Writes a logical unit's new contents (255 sectors) into a spare unit and
// commits it.
bool writeUnit(Drive& d, int lun, const UINT8* data) {
    int u = spareUnit(d);
    if (u < 0) return false;
    int old = d.phys[(size_t)lun];
    UINT32 g = (old >= 0 ? d.gen[(size_t)old] : 0) + 1;
    UINT8 h[32];
    memset(h, 0xFF, sizeof h);
    putBe32(h, TFFS_MAGIC);
    h[4] = (UINT8)(lun >> 8);
    h[5] = (UINT8)lun;
    h[6] = (UINT8)~h[4];
    h[7] = (UINT8)~h[5];
    putBe32(h + 8, g);
    putBe32(h + 12, crc32(h, 12));
    UINT32 at = (UINT32)u * UNIT;
    d.state[(size_t)u] = U_GARBAGE;  // until committed
    d.nextSpare = (u + 1) % d.nUnits;
    static const UINT8 commit[4] = {0, 0, 0, 0};
    if (!flashProgram(d, at, h, sizeof h) || !flashProgram(d, at + SECTOR, data, UNIT_SECTORS * SECTOR) ||
        !flashProgram(d, at + 16, commit, sizeof commit))
        return false;
    d.state[(size_t)u] = U_VALID;
    d.gen[(size_t)u] = g;
    if (old >= 0) d.state[(size_t)old] = U_GARBAGE;
    d.phys[(size_t)lun] = u;
    return true;
}

struct DriveLock {
    Drive& d;
    explicit DriveLock(Drive& dr) : d(dr) { semTake(d.lock, WAIT_FOREVER); }
    ~DriveLock() { semGive(d.lock); }
};

Drive* driveOf(BLK_DEV* blk) {
    for (Drive* d : drives)
        if (d && d->made && &d->dev.blk == blk) return d;
    return nullptr;
}

// A transfer of n sectors from start may go ahead: OK, or ERROR with errno.
int transferCheck(Drive& d, int start, int n) {
    if (!d.mounted) return fail(S_ioLib_DISK_NOT_PRESENT);
    if (start < 0 || n < 0 || (UINT64)start + (UINT32)n > (UINT64)d.nLogical * UNIT_SECTORS)
        return fail(EINVAL);
    return OK;
}

// Calls fn(lun, first, cnt, buf) for the part of a transfer of n sectors
// from start that each logical unit holds; false as soon as fn fails.
template <typename Fn>
bool eachUnit(int start, int n, char* buf, Fn fn) {
    while (n > 0) {
        int lun = start / (int)UNIT_SECTORS;
        UINT32 first = (UINT32)start % UNIT_SECTORS;
        UINT32 cnt = std::min<UINT32>((UINT32)n, UNIT_SECTORS - first);
        if (!fn(lun, first, cnt, buf)) return false;
        start += (int)cnt;
        n -= (int)cnt;
        buf += cnt * SECTOR;
    }
    return true;
}

int blkRd(BLK_DEV* blk, int start, int n, char* buf) {
    Drive* d = driveOf(blk);
    if (!d) return fail(EINVAL);
    DriveLock g(*d);
    if (transferCheck(*d, start, n) != OK) return ERROR;
    bool ok = eachUnit(start, n, buf, [&](int lun, UINT32 first, UINT32 cnt, char* p) {
        return readUnitSectors(*d, lun, first, cnt, p);
    });
    return ok ? OK : fail(EIO);
}

int blkWrt(BLK_DEV* blk, int start, int n, char* buf) {
    Drive* d = driveOf(blk);
    if (!d) return fail(EINVAL);
    DriveLock g(*d);
    if (transferCheck(*d, start, n) != OK) return ERROR;
    std::vector<UINT8> unit(UNIT_SECTORS * SECTOR), before(UNIT_SECTORS * SECTOR);
    bool ok = powered(*d, [&] {
        return eachUnit(start, n, buf, [&](int lun, UINT32 first, UINT32 cnt, char* p) {
            if (!readUnitSectors(*d, lun, 0, UNIT_SECTORS, reinterpret_cast<char*>(before.data()))) return false;
            unit = before;
            memcpy(unit.data() + first * SECTOR, p, cnt * SECTOR);
            if (unit != before && !writeUnit(*d, lun, unit.data())) {
                errno = EIO;
                return false;
            }
            return true;
        });
    });
    return ok ? OK : ERROR;
}

int blkIoctl(BLK_DEV* blk, int function, int) {
    Drive* d = driveOf(blk);
    if (!d) return fail(EINVAL);
    if (function == FIODISKFORMAT) return tffsDevFormat(d->dev.drive, 0);
    return fail(S_ioLib_UNKNOWN_REQUEST);
}

Drive* driveFor(int drive) {
    if (drive < 0 || drive >= noOfDrives || drive >= DRIVES) return nullptr;
    if (!drives[drive]) {
        Drive* d = new Drive;
        d->dev.drive = drive;
        d->lock = semMCreate(SEM_Q_PRIORITY | SEM_INVERSION_SAFE);
        drives[drive] = d;
    }
    return drives[drive];
}

void makeDev(Drive& d) {
    if (d.made) return;
    BLK_DEV& b = d.dev.blk;
    memset(&b, 0, sizeof b);
    b.bd_blkRd = reinterpret_cast<FUNCPTR>(blkRd);
    b.bd_blkWrt = reinterpret_cast<FUNCPTR>(blkWrt);
    b.bd_ioctl = reinterpret_cast<FUNCPTR>(blkIoctl);
    b.bd_nBlocks = (ULONG)d.nLogical * UNIT_SECTORS;
    b.bd_bytesPerBlk = SECTOR;
    b.bd_blksPerTrack = UNIT_SECTORS;
    b.bd_nHeads = 1;
    b.bd_retry = 1;
    b.bd_mode = O_RDWR;
    b.bd_readyChanged = TRUE;
    d.made = true;
}

}  // namespace

extern "C" {

int noOfDrives = 0;
UINT32 tffsReservedBytes = 0x200000;

FLSocket* flSocketOf(int drive) {
    if (drive < 0 || drive >= DRIVES) return nullptr;
    sockets[drive].volNo = drive;
    return &sockets[drive];
}

void flSetWindowSize(FLSocket* socket, unsigned sizeIn4KBunits) {
    if (socket) socket->window.size = sizeIn4KBunits;
}

STATUS tffsDrv(void) {
    if (started) return OK;
    started = true;
    if (!flRegisterComponents) return OK;  // a platform without flash sockets
    return flRegisterComponents() == flOK ? OK : ERROR;
}

BLK_DEV* tffsDevCreate(int drive, int) {
    Drive* d = started ? driveFor(drive) : nullptr;
    if (!d) {
        errno = S_iosLib_DEVICE_NOT_FOUND;
        return nullptr;
    }
    DriveLock g(*d);
    if (!d->mounted) {
        FLStatus st = mountLocked(*d);
        if (st != flOK) {
            errno = st == flUnknownMedia ? S_ioLib_UNFORMATED : S_ioLib_DEVICE_ERROR;
            return nullptr;
        }
    }
    makeDev(*d);
    return &d->dev.blk;
}

STATUS tffsDevFormat(int drive, int) {
    Drive* d = started ? driveFor(drive) : nullptr;
    if (!d) return fail(S_iosLib_DEVICE_NOT_FOUND);
    {
        DriveLock g(*d);
        FLStatus st = socketUp(*d);
        if (st != flOK) return fail(S_ioLib_DEVICE_ERROR);
        d->mounted = false;
        bool ok = powered(*d, [&] {
            for (int u = 0; u < d->nUnits; u++)
                if (!flashErase(*d, (UINT32)u * UNIT)) return false;
            return true;
        });
        if (!ok) return fail(errno ? errno : EIO);
        resetMap(*d);
        d->mounted = true;
        makeDev(*d);
        d->dev.blk.bd_nBlocks = (ULONG)d->nLogical * UNIT_SECTORS;
        if (!d->wrap) d->wrap = cbioWrapBlkDev(&d->dev.blk);
        if (!d->wrap) return ERROR;
    }
    if (dosFsVolFormat(d->wrap, DOS_OPT_QUIET, nullptr) != OK) return ERROR;
    d->dev.blk.bd_readyChanged = TRUE;
    return OK;
}

STATUS tffsDevOptionsSet(BLK_DEV* dev) { return driveOf(dev) ? OK : fail(EINVAL); }

int tffsRawio(int drive, int function, int arg0, int, int) {
    if (function != TFFS_GET_PHYSICAL_INFO) return flBadFunction;
    Drive* d = started ? driveFor(drive) : nullptr;
    PhysicalInfo* info = reinterpret_cast<PhysicalInfo*>(arg0);
    if (!d) return flBadDriveHandle;
    if (!info) return flBadParameter;
    DriveLock g(*d);
    FLStatus st = socketUp(*d);
    if (st != flOK) return st;
    memset(info, 0, sizeof *info);
    info->type = FLASH_TYPE;
    info->unitSize = (long)UNIT;
    info->mediaSize = (long)((UINT32)d->nUnits * UNIT);
    info->chipSize = (long)(sockets[drive].window.size << 12);
    info->interleaving = 1;
    return flOK;
}

}  // extern "C"
