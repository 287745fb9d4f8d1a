// The CRC library: CRC-32 (most significant bit first and reflected) and
// CRC-16 routines with their 256-entry tables. No state; any context.
#pragma once

#include "pf/types.h"

PF_BEGIN_DECLS

// CRC-32, polynomial 0x04C11DB7, most significant bit first.
extern const UINT32 ccitt_crctab[256];
// CRC-16, polynomial 0x1021, most significant bit first.
extern const UINT16 crc16tab[256];
// CRC-32 reflected, polynomial 0xEDB88320 (IEEE 802.3).
extern const UINT32 cr3tab[256];

// CRC-32 update over len bytes from the caller's start value, no final
// complement; len 0 (or less) returns crc unchanged.
UINT32 ccitt32_updcrc(UINT32 crc, const void* buf, int len);
// The cksum-style check value: the update above from 0 over buf, then the
// significant bytes of the length, then the complement.
UINT32 ccitt32_posix_crc(const void* buf, int len);
// CRC-16 over len bytes starting from crc & 0xFFFF.
UINT16 crc16Calc(UINT32 crc, const void* buf, int len);
// One step of the CRC-16 above.
UINT16 updcrc(UINT32 byte, UINT32 crc);
// One step of the reflected CRC-32; start and final values are the caller's.
UINT32 UPDC32(UINT32 byte, UINT32 crc);

PF_END_DECLS
