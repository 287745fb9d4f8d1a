// The CRC library: the three tables and the CRC-32, cksum-style and CRC-16
// routines over them.
#include "core/crcLib.h"

namespace {

// Table entry n of a most-significant-bit-first CRC of the given width.
constexpr UINT32 msbEntry32(UINT32 n) {
    UINT32 c = n << 24;
    for (int k = 0; k < 8; k++) c = (c & 0x80000000u) ? (c << 1) ^ 0x04C11DB7u : (c << 1);
    return c;
}

constexpr UINT16 msbEntry16(UINT32 n) {
    UINT32 c = n << 8;
    for (int k = 0; k < 8; k++) c = (c & 0x8000u) ? (c << 1) ^ 0x1021u : (c << 1);
    return (UINT16)(c & 0xFFFFu);
}

constexpr UINT32 reflectedEntry32(UINT32 n) {
    UINT32 c = n;
    for (int k = 0; k < 8; k++) c = (c & 1u) ? (c >> 1) ^ 0xEDB88320u : (c >> 1);
    return c;
}

}  // namespace

// 256 entries F(0) .. F(255), spelled out so that each table is plain
// constant data.
#define CRC_T4(F, n) F(n), F(n + 1), F(n + 2), F(n + 3)
#define CRC_T16(F, n) CRC_T4(F, n), CRC_T4(F, n + 4), CRC_T4(F, n + 8), CRC_T4(F, n + 12)
#define CRC_T64(F, n) CRC_T16(F, n), CRC_T16(F, n + 16), CRC_T16(F, n + 32), CRC_T16(F, n + 48)
#define CRC_T256(F) CRC_T64(F, 0u), CRC_T64(F, 64u), CRC_T64(F, 128u), CRC_T64(F, 192u)

extern "C" {

const UINT32 ccitt_crctab[256] = {CRC_T256(msbEntry32)};
const UINT16 crc16tab[256] = {CRC_T256(msbEntry16)};
const UINT32 cr3tab[256] = {CRC_T256(reflectedEntry32)};

UINT32 ccitt32_updcrc(UINT32 crc, const void* buf, int len) {
    const UINT8* p = static_cast<const UINT8*>(buf);
    for (int k = 0; k < len; k++) crc = (crc << 8) ^ ccitt_crctab[((crc >> 24) ^ p[k]) & 0xFFu];
    return crc;
}

UINT32 ccitt32_posix_crc(const void* buf, int len) {
    UINT32 crc = ccitt32_updcrc(0, buf, len);
    // The length word's bytes, most significant byte first, as many as the
    // length has significant bytes.
    INT32 word = len;
    while (word > 0) {
        UINT8 b = (UINT8)((UINT32)word >> 24);
        crc = ccitt32_updcrc(crc, &b, 1);
        word >>= 8;
    }
    return ~crc;
}

UINT16 crc16Calc(UINT32 crc, const void* buf, int len) {
    const UINT8* p = static_cast<const UINT8*>(buf);
    crc &= 0xFFFFu;
    for (int k = 0; k < len; k++) crc = (crc16tab[crc >> 8] ^ (crc << 8) ^ p[k]) & 0xFFFFu;
    return (UINT16)crc;
}

UINT16 updcrc(UINT32 byte, UINT32 crc) {
    return (UINT16)((crc16tab[(crc >> 8) & 0xFFu] ^ (crc << 8) ^ byte) & 0xFFFFu);
}

UINT32 UPDC32(UINT32 byte, UINT32 crc) { return cr3tab[(crc ^ byte) & 0xFFu] ^ (crc >> 8); }

}  // extern "C"
