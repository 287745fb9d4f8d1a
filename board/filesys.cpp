// The NVRAM block device and the /nvfs file system on it: block transfers
// under the /nvfs semaphore and the NVRAM's write bracket, the boot-sector
// check, the mount over a write-through cache, the creation with the
// standard directories, and the synchronisation with the NVFS CRC.
#include "board/filesys.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "board/nvram.h"
#include "pf/dosfs.h"
#include "pf/ios.h"
#include "pf/shell.h"
#include "pf/task.h"

extern "C" {

NvramBlkDev* nvfsBlkDev = nullptr;
CBIO_DEV_ID nvfsCbio = nullptr;
NvfsVolDesc* nvfsDvd = nullptr;
int nvfsDebug = 0;

}  // extern "C"

namespace {

constexpr int SEM_TICKS = 1000;
constexpr int NVFS_BLOCKS = 1020;
constexpr int NVFS_BLOCK_BYTES = 512;
constexpr int NVFS_CACHE_BYTES = 32768;

bool dosLibsUp = false;  // the DOS libraries, once per boot

// NVRAM range of a request, or false when it leaves the device.
bool rangeOf(const NvramBlkDev* d, int startBlk, int numBlks, int* offset, int* bytes) {
    if (!d || startBlk < 0 || numBlks < 0 || (UINT64)startBlk + (UINT32)numBlks > d->blkDev.bd_nBlocks) return false;
    UINT64 off = d->nvOffset + ((UINT64)(UINT32)startBlk + d->blkOffset) * d->blkDev.bd_bytesPerBlk;
    UINT64 len = (UINT64)(UINT32)numBlks * d->blkDev.bd_bytesPerBlk;
    if (off + len > NV_SIZE) return false;
    *offset = (int)off;
    *bytes = (int)len;
    return true;
}

bool printable(int c) { return isalnum(c) || isspace(c) || ispunct(c); }

// /nvfs is mounted and its medium holds a file system. Decided from the
// volume and the NVRAM's boot sector, never from an open of the volume
// (which fails too when its open files are at their limit).
bool nvfsUsable() { return nvfsDvd != nullptr && nvmemChkDos(1, 0) == 0; }

void debugSay(const char* text) {
    if (nvfsDebug > 0) printf("%s", text);
}

}  // namespace

extern "C" {

NvramBlkDev* nvramDevCreate(int offset, int bytesPerBlk, int blksPerTrack, int nBlocks, int blkOffset) {
    if (offset == 0) offset = NV_NVFS_OFF;
    if (bytesPerBlk == 0) bytesPerBlk = NVFS_BLOCK_BYTES;
    if (offset < 0 || bytesPerBlk < 0 || nBlocks < 0 || blkOffset < 0 || blksPerTrack < 0) {
        errno = EINVAL;
        return nullptr;
    }
    if (nBlocks == 0) nBlocks = (int)(NV_NVFS_LEN / (UINT32)bytesPerBlk);
    if (blksPerTrack == 0) blksPerTrack = nBlocks;
    if ((UINT64)offset + ((UINT64)(UINT32)nBlocks + (UINT32)blkOffset) * (UINT32)bytesPerBlk > NV_SIZE) {
        errno = EINVAL;
        return nullptr;
    }
    NvramBlkDev* d = static_cast<NvramBlkDev*>(calloc(1, sizeof(NvramBlkDev)));
    if (!d) return nullptr;
    BLK_DEV& b = d->blkDev;
    b.bd_blkRd = reinterpret_cast<FUNCPTR>(nvramBlkRd);
    b.bd_blkWrt = reinterpret_cast<FUNCPTR>(nvramBlkWrt);
    b.bd_ioctl = reinterpret_cast<FUNCPTR>(nvramIoctl);
    b.bd_reset = nullptr;
    b.bd_statusChk = nullptr;
    b.bd_removable = FALSE;
    b.bd_nBlocks = (ULONG)nBlocks;
    b.bd_bytesPerBlk = (ULONG)bytesPerBlk;
    b.bd_blksPerTrack = (ULONG)blksPerTrack;
    b.bd_nHeads = 1;
    b.bd_retry = 1;
    b.bd_mode = O_RDWR;
    b.bd_readyChanged = TRUE;
    d->nvOffset = (UINT32)offset;
    d->blkOffset = (UINT32)blkOffset;
    return d;
}

STATUS nvramBlkRd(NvramBlkDev* dev, int startBlk, int numBlks, char* buf) {
    int offset, bytes;
    if (!buf || !rangeOf(dev, startBlk, numBlks, &offset, &bytes)) {
        errno = EINVAL;
        return ERROR;
    }
    if (!nvramSem[2] || semTake(nvramSem[2], SEM_TICKS) != OK) return ERROR;
    sysNvramModChar(NV_NVFS_BUSY_OFF, 0xFF, 0xFF);
    nvmemGetBuffer(offset, buf, bytes);
    sysNvramModChar(NV_NVFS_BUSY_OFF, 0, 0xFF);
    semGive(nvramSem[2]);
    return OK;
}

STATUS nvramBlkWrt(NvramBlkDev* dev, int startBlk, int numBlks, char* buf) {
    if (nvmemGetChar(NV_NVFS_LOCK_OFF)) {
        printf("ERROR: nvfs locked\n");
        errno = S_ioLib_WRITE_PROTECTED;
        return ERROR;
    }
    int offset, bytes;
    if (!buf || !rangeOf(dev, startBlk, numBlks, &offset, &bytes)) {
        errno = EINVAL;
        return ERROR;
    }
    if (!nvramSem[2] || semTake(nvramSem[2], SEM_TICKS) != OK) return ERROR;
    nvramWindowed([&] {
        nvmemSetChar(NV_NVFS_BUSY_OFF, 1);
        nvramBracketed([&] { nvmemSetBuffer(offset, buf, bytes); });
        nvmemSetChar(NV_NVFS_BUSY_OFF, 0);
    });
    semGive(nvramSem[2]);
    return OK;
}

STATUS nvramIoctl(NvramBlkDev*, int function, int) {
    if (function != FIODISKFORMAT) {
        errno = S_ioLib_UNKNOWN_REQUEST;
        return ERROR;
    }
    if (nvmemGetChar(NV_NVFS_LOCK_OFF)) return ERROR;
    if (!nvramSem[2] || semTake(nvramSem[2], SEM_TICKS) != OK) return ERROR;
    UINT32 old = sysNvramSetWriteable(1);
    nvmemSetChar(NV_NVFS_BUSY_OFF, 1);
    sysNvramFluxPlus();
    static const char zeros[4096] = {};
    for (UINT32 off = NV_NVFS_OFF; off < NV_SIZE; off += sizeof zeros)
        nvmemSetBuffer((int)off, zeros, (int)sizeof zeros);
    sysNvramFluxMinus();
    nvmemSetChar(NV_NVFS_BUSY_OFF, 0);
    sysNvramSetRWMode(old);
    semGive(nvramSem[2]);
    return OK;
}

int nvmemChkDos(int quiet, int offset) {
    if (offset == 0) offset = NV_NVFS_OFF;
    auto say = [quiet](const char* fmt, int v) {
        if (!quiet) printf(fmt, v);
    };
    int errors = 0;
    static const int jump[3] = {0xEB, 0x3E, 0x90};
    static const char* const bad[3] = {"Bad Byte 0 %02xh\n", "Bad Byte 1 %02xh\n", "Bad Byte 2 %02xh\n"};
    for (int k = 0; k < 3; k++) {
        int b = nvmemGetChar(offset + k);
        if (b != jump[k]) {
            errors++;
            say(bad[k], b);
        }
    }
    for (int k = 3; k <= 10; k++) {
        int b = nvmemGetChar(offset + k);
        if (b == 0) continue;
        if (printable(b)) {
            say("%c", b);
        } else {
            errors++;
            if (!quiet) printf("*");
        }
    }
    if (!quiet) printf("Label + Type : ");
    for (int k = 43; k <= 61; k++) {
        int b = nvmemGetChar(offset + k);
        if (b == 0) {
            errors++;
        } else if (printable(b)) {
            say("%c", b);
        } else {
            errors++;
            if (!quiet) printf("*");
        }
    }
    say("\n%d errors in boot sector\n", errors);
    return errors;
}

STATUS sysDosFsInit(void) {
    if (dosLibsUp) return OK;
    if (dosFsLibInit(0) != OK) return ERROR;
    dosVDirLibInit();
    dosFsFatInit();
    dosChkLibInit();
    dosFsFmtLibInit();
    dosLibsUp = true;
    return OK;
}

int nvfsInit(int options) {
    if (nvfsDvd) {
        printf("/nvfs already initialized\n");
        return 0;
    }
    debugSay("Initializing /nvfs\n");
    NvfsVolDesc* dvd = static_cast<NvfsVolDesc*>(calloc(1, sizeof(NvfsVolDesc)));
    if (!dvd) {
        printf("Calloc Error\n");
        return -1;
    }
    dvd->name = static_cast<char*>(malloc(strlen(nvfsRoot) + 1));
    if (!dvd->name) {
        printf("Malloc Error\n");
        free(dvd);
        return -1;
    }
    strcpy(dvd->name, nvfsRoot);
    auto drop = [dvd] {
        free(dvd->name);
        free(dvd);
    };
    debugSay("Mounting /nvfs\n");
    if (!nvfsBlkDev) nvfsBlkDev = nvramDevCreate(NV_NVFS_OFF, NVFS_BLOCK_BYTES, NVFS_BLOCKS, NVFS_BLOCKS, 0);
    if (!nvfsBlkDev) {
        printf("Flash block driver error\n");
        drop();
        return -1;
    }
    if (nvfsDebug > 0) printf("/nvfs block driver %08x created\n", (unsigned)(uintptr_t)nvfsBlkDev);
    if (sysDosFsInit() != OK) {
        printf("sysDosFsInit Failed\n");
        drop();
        return -2;
    }
    if (!nvfsCbio) nvfsCbio = dcacheDevCreate(&nvfsBlkDev->blkDev, nullptr, NVFS_CACHE_BYTES, dvd->name);
    bool ok = nvfsCbio != nullptr;
    if (!ok) printf("cbio create error\n");
    if (ok && !(options & NVFS_OPT_NO_TUNE)) {
        if (dcacheDevTune(nvfsCbio, 0, 0, 0, 0) != OK) printf("cbio tune error\n");
        debugSay("AutoSync enabled \n");
    } else if (ok) {
        debugSay("AutoSync disabled\n");
    }
    if (ok) {
        int chk = (options & NVFS_OPT_NO_CHECK) ? DOS_CHK_NONE : (DOS_CHK_ONLY | DOS_CHK_VERB_1);
        ok = dosFsDevCreate(const_cast<char*>(nvfsRoot), nvfsCbio, 20, chk) == OK;
        if (!ok) printf("dosFsDevCreate error\n");
    }
    if (!ok) {
        printf("/nvfs mount error\n");
        drop();
        return -6;
    }
    nvfsDvd = dvd;
    nvfsInitFlag = 1;
    return 0;
}

STATUS nvfsMake(int options) {
    // An existing /nvfs is never formatted again; a device whose medium
    // holds no file system yet is.
    if (nvfsUsable()) return OK;
    sysNvmemInit(0);
    // The start-up may have mounted a file system, or made one on an NVRAM
    // it had to reset.
    if (nvfsUsable()) {
        nvfsInitFlag = 1;
        return OK;
    }
    printf("Formatting file system %s \n", nvfsRoot);
    if (dosFsVolFormat(const_cast<char*>(nvfsRoot), DOS_OPT_DEFAULT, nullptr) != OK) {
        printf("Device format error: %s\n", nvfsRoot);
        nvfsDvd = nullptr;
        return ERROR;
    }
    if (options & NVFS_MAKE_DIRS) {
        printf("Making directories...\n");
        static const char* const dirs[] = {"config", "diag", "drv", "fw", "icons", "log", "mgmt", "tools", "ulp"};
        bool failed = false;
        for (const char* d : dirs) {
            char path[64];
            snprintf(path, sizeof path, "%s/%s", nvfsRoot, d);
            if (mkdir(path, 0777) != 0) failed = true;
        }
        if (failed && ls(nvfsRoot, TRUE) != OK) return ERROR;
    }
    if (options & 0x4) printf("Option 0x04 should copy saved configuration from FLASH\n");
    if (options & 0x8) printf("Option 0x08 should copy factory configuration from FLASH\n");
    printf("done\n");
    nvfsInitFlag = 1;
    return OK;
}

STATUS fileSysSync(void) {
    int fd = open(nvfsRoot, O_RDWR, 0);
    if (fd < 0) {
        printf("Device Open Error: /nvfs\n");
        return ERROR;
    }
    STATUS st = ioctl(fd, FIOSYNC, 0) == OK ? OK : ERROR;
    if (st != OK)
        printf("/nvfs sync error: ioctl failure\n");
    else
        printf("Sync ");
    for (int k = 0; k < 10; k++) {
        taskDelay(30);
        printf(".");
    }
    taskDelay(60);
    close(fd);
    nvramGenNvfsCrc();
    return st;
}

STATUS nvfsSync(void) { return fileSysSync(); }

}  // extern "C"
