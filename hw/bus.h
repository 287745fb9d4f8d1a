// The emulated board's physical address space. A physical address is the
// host pointer: RAM, its PCI alias, the memory board's DRAM, NVRAM and flash
// are host memory mapped at their physical addresses (save the few the host
// cannot give, reached through hwLowAddr and hwPhysPtr); chip registers are
// claimed ranges whose accesses are handed to the owning model.
#pragma once

#include "pf/types.h"

// Fixed addresses of the processor board.
#define HW_RAM_SIZE (32u << 20)        // processor RAM
#define HW_PCI_ALIAS_BASE 0x08000000u  // the same RAM seen from PCI

// Windows the process keeps free for the board from its start (before host
// threads, heaps and libraries can land there), so that later models can map
// their memory at its physical address: the memory board's DRAM window and
// the NVRAM window. RAM and its alias are kept the same way.
#define HW_DDF_WINDOW_BASE 0x20000000u
#define HW_DDF_WINDOW_SIZE 0x20000000u
#define HW_NVRAM_WINDOW_BASE 0xF0000000u
#define HW_NVRAM_WINDOW_SIZE (4u << 20)
// From here to the end of the 32-bit space the host keeps its stack and its
// kernel, so a region there (the flash at 0xFF800000) cannot sit at its own
// address: hwMemMap places it elsewhere and hwPhysPtr gives the host pointer
// standing for each of its addresses.
#define HW_HOST_TOP 0xFE000000u

// Byte order of a claimed register range: the order in which the device
// numbers the bytes of its multi-byte registers. A native (big-endian)
// processor access to a little-endian device sees the bytes reversed, as on
// the board; the byte-reversing accessors undo that.
enum HwEndian { HW_BIG_ENDIAN = 0, HW_LITTLE_ENDIAN = 1 };

// A little-endian field of width bytes (1 to 4) in a model's memory, such
// as a configuration space image.
// (Written out per width: a model's register file is read and written
// this way on every emulated instruction, and the compiler makes each width
// one load or store where the host's order allows.)
static inline UINT32 hwLeGet(const UINT8* p, int width) {
    switch (width) {
        case 4: return (UINT32)p[0] | (UINT32)p[1] << 8 | (UINT32)p[2] << 16 | (UINT32)p[3] << 24;
        case 3: return (UINT32)p[0] | (UINT32)p[1] << 8 | (UINT32)p[2] << 16;
        case 2: return (UINT32)p[0] | (UINT32)p[1] << 8;
        case 1: return p[0];
        default: {
            UINT32 v = 0;
            for (int k = width - 1; k >= 0; k--) v = v << 8 | p[k];
            return v;
        }
    }
}
static inline void hwLePut(UINT8* p, UINT32 v, int width) {
    switch (width) {
        case 4: p[3] = (UINT8)(v >> 24); [[fallthrough]];
        case 3: p[2] = (UINT8)(v >> 16); [[fallthrough]];
        case 2: p[1] = (UINT8)(v >> 8); [[fallthrough]];
        case 1: p[0] = (UINT8)v; break;
        default:
            for (int k = 0; k < width; k++, v >>= 8) p[k] = (UINT8)v;
            break;
    }
}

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
// survives the process; without, it is anonymous and holds fill bytes.
// readOnly maps it without write access (a stray write faults). phys must be
// page aligned; size is rounded up to whole pages. Returns the host pointer,
// equal to phys except at or above HW_HOST_TOP (see there), or NULL with
// errno: EINVAL (bad range), EEXIST (overlaps a mapped region),
// EADDRINUSE (the host holds the range), EADDRNOTAVAIL (a range the host can
// never give: below the lowest page it allows, or, in the AddressSanitizer
// build, 0x20000000-0x3FFFFFFF, where the sanitizer keeps its shadow memory;
// the memory board's window cannot be mapped in that build), or the error of
// the state file.
void* hwMemMap(UINT32 phys, UINT32 size, const char* stateFile, int fill, BOOL readOnly);
// Changes the access of pages of one mapped region (for banks that are write
// protected except inside a write operation). 0, or -1 with errno EINVAL
// when the range is not inside one region.
STATUS hwMemProtect(UINT32 phys, UINT32 size, BOOL readOnly);
// Unmaps a region as it was mapped (same base and size); its state file
// keeps the contents. RAM and its alias stay: EPERM.
STATUS hwMemUnmap(UINT32 phys, UINT32 size);
// Maps the same memory as [srcPhys, srcPhys + size) (inside one region)
// again at aliasPhys, with the source's current access. Result as hwMemMap.
void* hwMemAlias(UINT32 aliasPhys, UINT32 srcPhys, UINT32 size);

// The host pointer standing for a physical address: the address itself for
// memory at its own address, the stand-in for low RAM and for relocated
// regions; NULL when nothing is mapped there.
void* hwPhysPtr(UINT32 phys);

// A model's DMA: copies between a buffer and [phys, phys + len), which must
// lie in one mapped region (and be writable, for a write). 0, or -1 with
// errno EFAULT, reported once per address, when it does not.
STATUS hwDmaRead(UINT32 phys, void* buf, UINT32 len);
STATUS hwDmaWrite(UINT32 phys, const void* buf, UINT32 len);
// The host memory of [phys, phys + len) when it lies in one mapped memory
// region (processor RAM, a memory board's window) and is writable, for a
// write: a model moves a long transfer straight into or out of it. NULL,
// with nothing reported, otherwise (the model then copies through
// hwDmaRead and hwDmaWrite).
void* hwDmaHost(UINT32 phys, UINT32 len, int write);

// Processor RAM: 32 MiB from the lowest page the host allows, aliased at
// 0x08000000. Kept across a warm reset (the process starting again on the
// same board), cleared on a cold one.
//
// hwRamInit maps RAM on its first call: warm adopts the RAM a board reset of
// this process left behind (a memory file kept open across the exec, named
// by BF_RAM_FD), when there is one; otherwise RAM starts zero. Later calls
// keep RAM as it is (warm) or clear it (cold); a cold clear belongs before
// the memory library is set up. RAM is mapped on first use (warm) when
// nobody called this first. A child process made by fork gets its own copy
// of RAM and of every anonymous region, so it cannot disturb its parent.
STATUS hwRamInit(BOOL warm);
UINT32 hwRamLow(void);  // lowest mapped RAM address
// Low fixed addresses the host cannot map (such as the exception vectors at
// 0, or the boot line at 0x4200 on hosts whose lowest page is higher) are
// reached through this: the host pointer standing for a low address (its
// view in the PCI alias), and the address itself from hwRamLow up.
void* hwLowAddr(UINT32 phys);

// ---- registers

// Claims [base, base + size) for a model. Returns 0, or -1 when it overlaps
// another claim.
STATUS hwRegClaim(UINT32 base, UINT32 size, HwEndian endian, HwRegRead rd, HwRegWrite wr,
                  void* ctx, const char* name);
STATUS hwRegRelease(UINT32 base);
// A processor access (native, big-endian) of width 1, 2 or 4. An access to
// mapped memory loads or stores that memory as the processor would.
// Unclaimed addresses read all ones (writes are dropped) and are reported
// once per address.
UINT32 hwRegRead(UINT32 addr, int width);
void hwRegWrite(UINT32 addr, UINT32 value, int width);
BOOL hwRegClaimed(UINT32 addr);

// Device control registers of the processor (on-chip units).
typedef UINT32 (*HwDcrRead)(void* ctx, int dcrn);
typedef void (*HwDcrWrite)(void* ctx, int dcrn, UINT32 value);
// Registers 0 to 1023; a claim that overlaps another is refused (-1,
// EEXIST). Unclaimed registers read all ones and are reported once each.
STATUS hwDcrClaim(int first, int count, HwDcrRead rd, HwDcrWrite wr, void* ctx, const char* name);
UINT32 hwDcrRead(int dcrn);
void hwDcrWrite(int dcrn, UINT32 value);

// ---- reports

// What a model does not emulate: "<model>: not emulated: <text>", reported
// once per distinct text.
void hwUnimp(const char* model, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
// Where the address space's reports go (unclaimed accesses, failed DMA,
// what is not emulated); default: the polled console. Returns the previous.
typedef void (*HwReportRtn)(const char* text);
HwReportRtn hwReportRtnSet(HwReportRtn rtn);
void hwReport(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

PF_END_DECLS
