// The processor's software-loaded TLB: 64 entries of two words each (high:
// effective page, size, valid, endian; low: real page and access bits), the
// process id and zone protection registers. The emulation does not translate
// host accesses through it; it answers lookups (is an address mapped, and how)
// for the exception core and for tests.
#pragma once

#include "pf/types.h"

#define HW_TLB_ENTRIES 64
#define TLB_HI_VALID 0x40u
#define TLB_HI_ENDIAN 0x20u
#define TLB_HI_SIZE_SHIFT 7
#define TLB_LO_EX 0x200u
#define TLB_LO_WR 0x100u

PF_BEGIN_DECLS

void hwTlbInvalAll(void);
void hwTlbWrite(int index, UINT32 hi, UINT32 lo);  // tagged with the current PID
UINT32 hwTlbReadHi(int index);
UINT32 hwTlbReadLo(int index);
// Finds the valid entry mapping an effective address: its index, or -1 (a
// TLB miss). The real address goes to *real when given.
int hwTlbLookup(UINT32 ea, UINT32* real);
int hwTlbValidCount(void);

PF_END_DECLS
