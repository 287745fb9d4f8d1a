// A stuck data bit in a model's memory: one bit of one 32-bit word always
// reads as its stuck value, as a failed DRAM cell or a broken data line of
// that word does. The memory stays plain host memory: the page holding the
// word is write protected in every mapping of it, each store to that page
// faults, is stepped, and the bit is forced again before the next
// instruction. Loads never fault, and no other page pays anything.
//
// One fault per process (the memory board's). Stores that the host kernel
// makes into the page (a read() into it) fail with EFAULT instead.
#pragma once

#include "pf/types.h"

PF_BEGIN_DECLS

// The faulty word's offset in the memory (a multiple of 4), the bit (0 to
// 31, of the word as the processor reads it) and the value it reads as.
void hwStuckBitSet(UINT32 offset, int bit, int value);
// A mapping of the memory from offset off, len bytes at host: the faulty
// page in it is protected and the bit forced. Up to four mappings.
void hwStuckBitMapped(UINT8* host, UINT32 off, UINT32 len);
// The mapping at host is gone.
void hwStuckBitUnmapped(UINT8* host);
// From a SIGSEGV handler: TRUE when the fault was a store to the faulty
// page, which is then stepped (ctx: the handler's ucontext).
BOOL hwStuckBitFault(void* addr, void* ctx);

PF_END_DECLS
