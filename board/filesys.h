// The NVRAM block device and /nvfs: the block driver that presents the NVRAM
// from offset 2048 as 1020 blocks of 512 bytes, the check of its DOS boot
// sector, the mount, the creation with the standard directories, and the
// synchronisation that flushes the cache and renews the NVFS CRC.
#pragma once

#include "pf/blkdev.h"
#include "pf/cbio.h"
#include "pf/types.h"

// nvfsInit options.
#define NVFS_OPT_NO_TUNE 0x1   // no cache tuning ("AutoSync disabled")
#define NVFS_OPT_NO_CHECK 0x8  // no automatic check at mount
// nvfsMake options.
#define NVFS_MAKE_DIRS 0x2

// The platform's block device followed by the NVRAM placement.
typedef struct {
    BLK_DEV blkDev;
    UINT32 nvOffset;   // NVRAM offset of block 0
    UINT32 blkOffset;  // added to every block number
} NvramBlkDev;

// The volume descriptor of /nvfs.
typedef struct {
    char* name;
} NvfsVolDesc;

PF_BEGIN_DECLS

extern const char* nvfsRoot;  // "/nvfs"
extern const char* ffsRoot;   // "/ffs"
extern NvramBlkDev* nvfsBlkDev;
extern CBIO_DEV_ID nvfsCbio;
extern NvfsVolDesc* nvfsDvd;  // non-NULL while /nvfs is mounted
extern int nvfsDebug;

// Zero takes the default for each of the first four (2048, 512, all
// blocks, one track). NULL when memory is short or the range leaves the
// NVRAM.
NvramBlkDev* nvramDevCreate(int offset, int bytesPerBlk, int blksPerTrack, int nBlocks, int blkOffset);
// Block transfers: 0, or -1 (semaphore time-out, a locked /nvfs for
// writes, blocks outside the device).
STATUS nvramBlkRd(NvramBlkDev* dev, int startBlk, int numBlks, char* buf);
STATUS nvramBlkWrt(NvramBlkDev* dev, int startBlk, int numBlks, char* buf);
// Only FIODISKFORMAT: clears the whole NVFS area.
STATUS nvramIoctl(NvramBlkDev* dev, int function, int arg);
// Errors found in the DOS boot sector at offset (0: 2048).
int nvmemChkDos(int quiet, int offset);
STATUS sysDosFsInit(void);
// 0, or a negative code.
int nvfsInit(int options);
STATUS nvfsMake(int options);
STATUS nvfsSync(void);
STATUS fileSysSync(void);

PF_END_DECLS
