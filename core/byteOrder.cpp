// Byte-swap routines (used by the SSA host side).
#include "core/byteOrder.h"

extern "C" {

UINT32 htosl_a(UINT32 x) {
    return (x >> 24) | ((x >> 8) & 0x0000FF00u) | ((x << 8) & 0x00FF0000u) | (x << 24);
}

UINT16 htoss_a(UINT32 x) { return (UINT16)(((x & 0xFFu) << 8) | ((x >> 8) & 0xFFu)); }

}  // extern "C"
