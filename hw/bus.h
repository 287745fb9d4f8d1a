// The emulated board's physical address space. A physical address is the
// host pointer: RAM, its PCI alias, the memory board's DRAM, NVRAM and flash
// are host memory mapped at their physical addresses; chip registers are
// claimed ranges whose accesses are handed to the owning model.
#pragma once

#include "pf/types.h"

// Fixed addresses of the processor board.
#define HW_RAM_SIZE (32u << 20)        // processor RAM
#define HW_PCI_ALIAS_BASE 0x08000000u  // the same RAM seen from PCI

// Byte order of a claimed register range: the order in which the device
// numbers the bytes of its multi-byte registers. A native (big-endian)
// processor access to a little-endian device sees the bytes reversed, as on
// the board; the byte-reversing accessors undo that.
enum HwEndian { HW_BIG_ENDIAN = 0, HW_LITTLE_ENDIAN = 1 };

// A model's register handlers: offset from the claimed base, width 1, 2 or
// 4. Values are in the device's own order. Called in the context that made
// the access (task or interrupt level, with the accessor's preemption point
// already passed); they must not block.
typedef UINT32 (*HwRegRead)(void* ctx, UINT32 offset, int width);
typedef void (*HwRegWrite)(void* ctx, UINT32 offset, UINT32 value, int width);

PF_BEGIN_DECLS

// ---- memory regions

// Maps host memory at [phys, phys + size). With stateFile the region is
// backed by that file (created with fill bytes when missing or short) and
// survives the process; without, it is anonymous and zero. readOnly maps it
// without write access (a stray write faults). Returns the host pointer
// (equal to phys) or NULL.
void* hwMemMap(UINT32 phys, UINT32 size, const char* stateFile, int fill, BOOL readOnly);
// Changes the access of a mapped region (for banks that are write protected
// except inside a write operation).
STATUS hwMemProtect(UINT32 phys, UINT32 size, BOOL readOnly);
STATUS hwMemUnmap(UINT32 phys, UINT32 size);
// Maps the same memory as [srcPhys, srcPhys + size) again at aliasPhys.
void* hwMemAlias(UINT32 aliasPhys, UINT32 srcPhys, UINT32 size);

// Processor RAM: 32 MiB from the lowest page the host allows, aliased at
// 0x08000000. Kept across a warm reset (the process starting again on the
// same board), cleared on a cold one.
STATUS hwRamInit(BOOL warm);
UINT32 hwRamLow(void);  // lowest mapped RAM address
// Low fixed addresses the host cannot map (such as the boot line at 0x4200)
// are reached through this: the host pointer standing for a low address.
void* hwLowAddr(UINT32 phys);

// ---- registers

// Claims [base, base + size) for a model. Returns 0, or -1 when it overlaps
// another claim.
STATUS hwRegClaim(UINT32 base, UINT32 size, HwEndian endian, HwRegRead rd, HwRegWrite wr,
                  void* ctx, const char* name);
STATUS hwRegRelease(UINT32 base);
// A processor access (native, big-endian) of width 1, 2 or 4. Unclaimed
// addresses read all ones and are reported once per address.
UINT32 hwRegRead(UINT32 addr, int width);
void hwRegWrite(UINT32 addr, UINT32 value, int width);
BOOL hwRegClaimed(UINT32 addr);

// Device control registers of the processor (on-chip units).
typedef UINT32 (*HwDcrRead)(void* ctx, int dcrn);
typedef void (*HwDcrWrite)(void* ctx, int dcrn, UINT32 value);
STATUS hwDcrClaim(int first, int count, HwDcrRead rd, HwDcrWrite wr, void* ctx, const char* name);
UINT32 hwDcrRead(int dcrn);
void hwDcrWrite(int dcrn, UINT32 value);

PF_END_DECLS
