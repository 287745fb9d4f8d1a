// The memory-board (DDF) test commands: the memory test primitives run over
// the board's window from its two PCI sides in turn.
#pragma once

#include "pf/types.h"

PF_BEGIN_DECLS

extern UINT32 tolkbase;
extern UINT32 tolkmax[2];
extern UINT32 etGlobalStatus;

UINT32 etBitwalkTest(void);
UINT32 etBitwalk(int side, int leaf);
UINT32 etAccessTest(void);
UINT32 etAccess(int side, int leaf);
UINT32 etBurstTest(void);
UINT32 etBurst(int side);
UINT32 etLinBurstTest(UINT32 length);
UINT32 etLinBurst(int side, UINT32 length);
UINT32 etMemSize(int side, UINT32 max);
int etMemSizeTest(UINT32 max);
UINT32 etBurstAddrTest(UINT32 length);
UINT32 etBurstAddr(int side, UINT32 length);
UINT32 etPatternTest(UINT32 length);
UINT32 etPattern(int side, UINT32 length);
int etpf(UINT32 result);
int etMabort(void);
UINT32 etDataCountGen(UINT32* buf, UINT32 start, UINT32 length);
UINT32 etAlign(UINT32 value, UINT32 alignment);
int tolkTest(void);

PF_END_DECLS
