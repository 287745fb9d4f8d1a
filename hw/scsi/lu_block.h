// The block store under the direct-access kinds (disk, optical, WORM, CD):
// a sparse file in the state folder, or memory taken a chunk at a time as
// it is written (blocks never written read as zeros).
#pragma once

#include <string>
#include <vector>

#include "pf/types.h"

struct LuBlocks {
    int fd = -1;
    UINT64 size = 0;                  // bytes
    std::vector<UINT8*> chunks;       // memory backing, 1 MiB each (NULL: zeros)
};

// Opens path (made sparse at size when missing or shorter), or memory when
// path is "". -1 with errno.
int luBlocksOpen(LuBlocks* b, const char* path, UINT64 size);
void luBlocksClose(LuBlocks* b);
// n bytes at byte offset pos; 0, or -1 with errno.
int luBlocksRead(LuBlocks* b, UINT64 pos, void* dst, UINT32 n);
int luBlocksWrite(LuBlocks* b, UINT64 pos, const void* src, UINT32 n);
// Zeros everything (FORMAT UNIT).
int luBlocksClear(LuBlocks* b);
