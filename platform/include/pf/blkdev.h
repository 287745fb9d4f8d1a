// Block devices: the structure every block driver fills and file systems use.
#pragma once

#include "pf/types.h"

typedef struct blkDev {
    FUNCPTR bd_blkRd;      // (BLK_DEV*, int startBlk, int numBlks, char* buf) -> OK/ERROR
    FUNCPTR bd_blkWrt;     // (BLK_DEV*, int startBlk, int numBlks, char* buf) -> OK/ERROR
    FUNCPTR bd_ioctl;      // (BLK_DEV*, int function, int arg) -> OK/ERROR
    FUNCPTR bd_reset;      // (BLK_DEV*) -> OK/ERROR, or NULL
    FUNCPTR bd_statusChk;  // (BLK_DEV*) -> OK/ERROR, or NULL
    BOOL bd_removable;
    ULONG bd_nBlocks;
    ULONG bd_bytesPerBlk;
    ULONG bd_blksPerTrack;
    ULONG bd_nHeads;
    int bd_retry;
    int bd_mode;           // O_RDONLY, O_WRONLY or O_RDWR
    BOOL bd_readyChanged;  // set by the driver when the medium may have changed
} BLK_DEV;
