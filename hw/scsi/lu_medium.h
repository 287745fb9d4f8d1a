// A tape cartridge: its image (a file in the state folder, or memory) and
// the index of what is on it. The image is a 16-byte header ("BFTAPE01"
// and the capacity in bytes, big-endian) and then the records, each a type
// byte ('D' data, 'F' filemark, 'S' setmark), a big-endian 32-bit length
// and the data; the end of data is the end of the image or, where records
// were dropped and the image not yet shortened, a 5-byte end mark (type 0)
// after the last record. Every change is written through, so the medium
// survives a restart; the image is cut to its records when it is closed or
// opened again.
#pragma once

#include <vector>

#include "pf/types.h"

enum { LU_REC_DATA = 'D', LU_REC_FILEMARK = 'F', LU_REC_SETMARK = 'S' };

struct LuTapeRec {
    UINT8 type;
    UINT32 len;
    UINT64 off;  // of its header in the image
};

struct LuTapeMedium {
    int fd = -1;                   // file image, or
    std::vector<UINT8> mem;        // memory image
    UINT64 capacity = 0;           // bytes the records may fill
    std::vector<LuTapeRec> recs;
    UINT64 end = 16;               // image bytes in use
    UINT64 size = 16;              // bytes of the file (stale ones past the end mark)
    char label[16] = "";           // volume tag (changers)
};

// Opens (or makes, with capacity) a medium; path "" keeps it in memory.
// NULL with errno (EINVAL for a file that is not a medium image).
LuTapeMedium* luMediumOpen(const char* path, UINT64 capacity);
void luMediumFree(LuTapeMedium* m);
// Drops the records from index i on (the end of data moves there).
int luMediumTruncate(LuTapeMedium* m, size_t i);
// Appends a record; -1 with errno.
int luMediumAppend(LuTapeMedium* m, UINT8 type, const void* data, UINT32 len);
// n bytes of record i's data from its start.
int luMediumRead(LuTapeMedium* m, size_t i, void* dst, UINT32 n);
// Bytes the records up to index i (exclusive) fill.
UINT64 luMediumUsed(const LuTapeMedium* m, size_t i);

struct HwLu;
// A tape drive's cartridge: put one in (it loads; -1 EBUSY when one is
// there) or take it out (NULL when none). The unit's lock is taken.
int luTapeInsert(struct HwLu* lu, LuTapeMedium* m);
LuTapeMedium* luTapeEject(struct HwLu* lu);
