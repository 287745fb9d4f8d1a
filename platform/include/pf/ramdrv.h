// RAM disks: a block device over a piece of memory.
#pragma once

#include "pf/blkdev.h"

PF_BEGIN_DECLS

// Installs the RAM disk driver (nothing to do; kept for the start-up code).
STATUS ramDrv(void);
// A block device of nBlocks blocks of bytesPerBlk bytes at ramAddr +
// blkOffset blocks. ramAddr NULL allocates (and zeroes) the memory; zero
// for bytesPerBlk, blksPerTrack or nBlocks takes 512, nBlocks and 51200 /
// bytesPerBlk. NULL with errno when memory is short or an argument is bad.
BLK_DEV* ramDevCreate(char* ramAddr, int bytesPerBlk, int blksPerTrack, int nBlocks, int blkOffset);
// The memory behind a RAM disk made here (its first block).
char* ramDevMemory(BLK_DEV* dev);

PF_END_DECLS
