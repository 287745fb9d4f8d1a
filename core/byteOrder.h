// Byte order helpers: big-endian loads and stores for every stored or wire
// format, big-endian field types for records kept as their byte image, and
// the two byte-swap routines of the host sides.
#pragma once

#include "pf/types.h"

// Loads and stores of big-endian values at any alignment.
static inline UINT32 bfGetBe32(const void* p) {
    const UINT8* b = (const UINT8*)p;
    return ((UINT32)b[0] << 24) | ((UINT32)b[1] << 16) | ((UINT32)b[2] << 8) | (UINT32)b[3];
}
static inline UINT16 bfGetBe16(const void* p) {
    const UINT8* b = (const UINT8*)p;
    return (UINT16)(((UINT16)b[0] << 8) | b[1]);
}
static inline void bfPutBe32(void* p, UINT32 v) {
    UINT8* b = (UINT8*)p;
    b[0] = (UINT8)(v >> 24);
    b[1] = (UINT8)(v >> 16);
    b[2] = (UINT8)(v >> 8);
    b[3] = (UINT8)v;
}
static inline void bfPutBe16(void* p, UINT16 v) {
    UINT8* b = (UINT8*)p;
    b[0] = (UINT8)(v >> 8);
    b[1] = (UINT8)v;
}

#ifdef __cplusplus
// A big-endian field of a record held as its byte image: byte-aligned, no
// padding, the same on every host.
struct BeU32 {
    UINT8 b[4];
    UINT32 get() const { return bfGetBe32(b); }
    void set(UINT32 v) { bfPutBe32(b, v); }
};
struct BeU16 {
    UINT8 b[2];
    UINT16 get() const { return bfGetBe16(b); }
    void set(UINT16 v) { bfPutBe16(b, v); }
};
static_assert(sizeof(BeU32) == 4 && sizeof(BeU16) == 2, "big-endian fields must not be padded");
#endif

PF_BEGIN_DECLS

// The 32-bit value with its four bytes reversed.
UINT32 htosl_a(UINT32 x);
// The low 16 bits of x with their two bytes exchanged.
UINT16 htoss_a(UINT32 x);

PF_END_DECLS
