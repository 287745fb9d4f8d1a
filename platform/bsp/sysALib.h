// Processor register primitives of the board support (each a few
// instructions on the board): the TLB, the zone protection register, the
// machine state and the exception state registers.
#pragma once

#include "pf/types.h"

PF_BEGIN_DECLS

void sysTlbInvalAll(void);
UINT32 sysTlbGetLo(int index);
UINT32 sysTlbGetHi(int index);
// Process id 0, then the low and the high word.
void sysTlbSetEntry(int index, UINT32 lo, UINT32 hi);
void sysTlbSetZpr(UINT32 value);
void sysTlbDataRelocEnable(void);  // machine state |= 0x10
UINT32 sysRegGetMSR(void);
void sysRegSetMSR(UINT32 value);
UINT32 sysRegGetSRR0(void);
UINT32 sysRegGetSRR1(void);
UINT32 sysRegGetSRR2(void);
UINT32 sysRegGetSRR3(void);
UINT32 sysRegGetDEAR(void);
UINT32 sysRegGetESR(void);

PF_END_DECLS
