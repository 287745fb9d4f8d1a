// Register accessors of the board support: every access goes to the model
// that owns the address and is a preemption point.
#pragma once

#include "pf/types.h"

PF_BEGIN_DECLS

// Native (big-endian) loads and stores.
UINT8 sysInByte(UINT32 addr);
UINT16 sysInWord(UINT32 addr);
UINT32 sysInLong(UINT32 addr);
void sysOutByte(UINT32 addr, UINT8 value);
void sysOutWord(UINT32 addr, UINT16 value);
void sysOutLong(UINT32 addr, UINT32 value);

// Byte-reversing loads and stores (little-endian registers, such as PCI's).
UINT16 sysPciInWord(UINT32 addr);
UINT32 sysPciInLong(UINT32 addr);
void sysPciOutWord(UINT32 addr, UINT16 value);
void sysPciOutLong(UINT32 addr, UINT32 value);

// Device control registers.
UINT32 sysDcrInLong(int dcrn);
void sysDcrOutLong(int dcrn, UINT32 value);

// Special purpose registers of the core.
UINT32 sysSprInLong(int sprn);
void sysSprOutLong(int sprn, UINT32 value);
UINT32 vxPvrGet(void);
UINT32 vxMsrGet(void);
void vxMsrSet(UINT32 msr);
UINT32 vxTcrGet(void);
void vxTcrSet(UINT32 v);
UINT32 vxTsrGet(void);
void vxTsrSet(UINT32 v);
UINT32 vxPitGet(void);
void vxPitSet(UINT32 v);

// The memory map. The pointer standing for a physical address of the
// board's memory (RAM, the memory board, NVRAM, flash): the address itself
// where the memory sits at its own address, NULL where nothing is mapped.
void* sysPhysPtr(UINT32 phys);
// The pointer standing for a low fixed address of RAM (the exception
// vectors from 0, the boot line at 0x4200) that the host cannot give at its
// own address.
void* sysLowAddr(UINT32 phys);

PF_END_DECLS
