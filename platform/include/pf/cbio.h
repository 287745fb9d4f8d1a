// Cached block I/O: the layer between a file system and a block device.
// dcacheDevCreate puts a write-back cache of a given size in front of a
// block device; cbioWrapBlkDev gives the same interface without a cache.
// The file system hands every write a class (data, allocation table,
// directory) and a flush writes the dirty blocks class by class in that
// order, so what a directory entry names is on the medium before the entry.
#pragma once

#include "pf/blkdev.h"
#include "pf/status.h"
#include "pf/types.h"

struct cbioDev;
typedef struct cbioDev* CBIO_DEV_ID;

#define CBIO_READ 0
#define CBIO_WRITE 1

// Write classes, flushed in this order.
#define CBIO_CLASS_DATA 0
#define CBIO_CLASS_FAT 1
#define CBIO_CLASS_DIR 2

typedef struct {
    ULONG nBlocks;
    ULONG bytesPerBlk;
    int mode;        // O_RDONLY or O_RDWR
    BOOL removable;
} CBIO_PARAMS;

PF_BEGIN_DECLS

// A cache of memSize bytes (pRamAddr NULL: allocated) in front of subDev, a
// BLK_DEV* or another CBIO_DEV_ID. Untuned it keeps every block it holds
// dirty until a flush or until it needs the room. NULL with errno on failure.
CBIO_DEV_ID dcacheDevCreate(void* subDev, char* pRamAddr, int memSize, char* pDesc);
// Tuning; a negative value keeps the current setting.
//   dirtyMax     dirty blocks kept before a flush; 0 writes every block
//                through at once (the volume is always in step: auto-sync)
//   bypassCount  requests of at least this many blocks go straight to the
//                device (0: none)
//   readAhead    blocks read ahead on a miss (0: none)
//   syncInterval seconds between background flushes (0: none)
STATUS dcacheDevTune(CBIO_DEV_ID dev, int dirtyMax, int bypassCount, int readAhead, int syncInterval);
// Prints the cache's settings and counters.
STATUS dcacheShow(CBIO_DEV_ID dev, int verbose);
// The same interface straight over a block device.
CBIO_DEV_ID cbioWrapBlkDev(BLK_DEV* dev);
// OK when dev is a CBIO device made here.
STATUS cbioDevVerify(CBIO_DEV_ID dev);

// Block transfer; writes carry their class. Blocks (may wait for the device).
STATUS cbioBlkRW(CBIO_DEV_ID dev, ULONG startBlk, ULONG nBlks, char* buf, int rw, int cls);
// Writes every dirty block to the device, class by class.
STATUS cbioSync(CBIO_DEV_ID dev);
// Drops every cached block, dirty ones included.
STATUS cbioInvalidate(CBIO_DEV_ID dev);
STATUS cbioParamsGet(CBIO_DEV_ID dev, CBIO_PARAMS* params);
// TRUE once when the medium may have changed (the device's ready-changed
// flag): the flag is cleared and the cache dropped.
BOOL cbioReadyChanged(CBIO_DEV_ID dev);
// A request for the block device itself (FIODISKFORMAT, ...).
int cbioIoctl(CBIO_DEV_ID dev, int function, int arg);
// The block device at the bottom.
BLK_DEV* cbioBlkDev(CBIO_DEV_ID dev);

PF_END_DECLS
