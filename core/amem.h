// The memory service: processor memory, I/O memory (memory the PCI
// controllers reach by DMA) and processor memory addressed through its PCI
// alias; the memory board ("DDF") with its regions and partition; the shell
// memory checks and the DMA buffer byte swaps.
//
// Address map: processor memory lies below 32 MiB; a processor address below
// 256 MiB is seen from PCI with bit 0x08000000 set (the alias window
// 0x08000000-0x09FFFFFF is the same memory); memory-board memory lies at the
// board's own PCI base and is handed to controllers unchanged. An address with
// any of bits 0xF0000000 set is never aliased.
#pragma once

#include "pf/lstLib.h"
#include "pf/mem.h"
#include "pf/types.h"

// The memory kinds of amemalloc and amemcalloc. Any other value is served as
// AMEM_IO but never aliased.
typedef INT32 AmemType;
#define AMEM_SYSTEM 0  // processor memory, system heap, 128-byte aligned
#define AMEM_IO 1      // I/O memory: the board partition, else the heap's PCI alias
#define AMEM_PCI 2     // processor memory seen by PCI: the heap's PCI alias

#define AMEM_PROC_MEM_MASK 0xFE000000u  // clear for processor memory
#define AMEM_NO_ALIAS_MASK 0xF0000000u  // any set: never aliased
#define AMEM_PCI_ALIAS 0x08000000u

#define AMEM_TRIES 1000      // allocation attempts
#define AMEM_RETRY_TICKS 2   // wait between attempts
#define AMEM_ATTR_BOARD 0x8012u

// A board region: size in bytes, then base address.
typedef struct {
    UINT32 size;
    UINT32 base;
} AmemRegion;

// The board test's results.
typedef struct {
    UINT32 tested;     // 1 once amemDdfTest passed
    UINT32 status;     // 0
    UINT32 size;       // tested size: detected size - 4096
    UINT32 attribute;  // AMEM_ATTR_BOARD (error bits in the top byte) with a board, else 0
    UINT32 base;       // tested base address
    UINT32 noticed;    // amemStatusCheck has posted its notice
} TolkStats;

PF_BEGIN_DECLS

extern int amemInstalled;  // 0 no usable board; -1 board present, base passed its check
extern PART_ID amemPart;   // the board partition; 0 until created
extern TolkStats tolkStats;
extern AmemRegion memPart;   // I/O memory: M/8 MiB - 64 KiB at the board base
extern AmemRegion lbufPart;  // the large-buffer pools: 3M/4 MiB
extern AmemRegion vaskPart;  // left to the board's I/O processor: M/8 MiB
extern int amemDebug;          // 0: 1 prints the region and pool layout
extern int amemNoAllocChecks;  // 1: partitions run without error options
extern int ddfSkip;            // 0: 1 = do not use the board

// Allocation. Each attempt runs under the interrupt lock; a failed attempt
// waits 2 ticks and tries again, up to 1000 times (task level: the waits
// block), then NULL. Types as above; size is a signed byte count.
void* amemalloc(int size, AmemType type);
void* amemcalloc(int count, int size, AmemType type);  // zero-filled
// Returns a block of any allocator here to where it came from, chosen by its
// address: processor memory and the alias window to the system heap, any
// other address to the board partition. NULL does nothing. Any context the
// heap allows. 0.
int amemfree(void* p);
// 16-byte aligned (zero-filled) system-heap block returned as its PCI alias;
// NULL on failure. Never wait.
void* ioMalloc(int size);
void* ioCalloc(int count, int size);
int ioFree(void* p);
int ioCfree(void* p);
// Where a 1024-byte I/O block would come from.
void* amemBase(void);

// The PCI alias of a processor address (unchanged when it cannot be aliased)
// and the processor address of an alias.
void* amemToPci(void* p);
void* amemFromPci(void* p);

// Start-up (from the start-up script, after the event service): regions,
// partition, pools, test task. The test task's id, 0 in manufacturing test.
int amemInit(void);
int amemPresent(void);    // 3 when the board is present and usable, else 0
int amemTolkInit(void);   // operator: detect and fully test the board; 3 or 0
UINT32 amemDdfTest(void); // the board test: 0 passed, else error bits
int amemGetAttr(void);
int amemGetVitalStats(UINT32* size, UINT32* status, UINT32* attribute);
int amemStatusCheck(void);
int amemCheck(void* start, int len);  // -1 at the first 4 KiB step without its own address
int amemTest(void* start, int len);   // -1 after the 22nd failing word
int mtWordTest(UINT32* w);
int mtRw(UINT32* w, UINT32 v);
int setSerrPerr(int bus, int dev, int func);
int shortSwapBuffer(void* buf, int len);
int longSwapBuffer(void* buf, int len);
void lstAddFirst(LIST* pList, NODE* pNode);
int amemMabort(void);
void amemErrorHandler(void);

PF_END_DECLS
