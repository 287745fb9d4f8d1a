// The PCI bus of the board: the processor's host bridge (configuration
// address and data registers, local window registers), the bus segments with
// their functions' configuration spaces, PCI-to-PCI bridges with secondary
// buses, and bus resets. Chip models plug in as functions.
#pragma once

#include "pf/types.h"

#define HW_PCI_CFG_ADDR 0xEEC00000u  // configuration address (little-endian)
#define HW_PCI_CFG_DATA 0xEEC00004u  // configuration data, bytes +0..3
#define HW_PCI_LOCAL_BASE 0xEF400000u  // master and target map registers
#define HW_PCI_RESET_REG 0x60         // bus reset control (bit 0x1000)
#define HW_PCI_RESET_BIT 0x1000u

struct HwPciFunc;

// What a function looks like; filled by the model that adds it.
struct HwPciFuncDesc {
    UINT16 vendor, device;
    UINT8 revision;
    UINT32 classCode;   // class, subclass, programming interface (24 bits)
    UINT8 headerType;   // 0 a device, 1 a PCI-to-PCI bridge; bit 0x80 is set by the bus for multi-function devices
    UINT16 subVendor, subDevice;
    UINT32 barSize[6];  // 0: not implemented; a power of two
    UINT32 barFlags[6]; // bit 0 I/O space, bit 3 prefetchable (memory)
    UINT8 intPin;       // 1..4 for A..D, 0 none
    // Called after a write that may change decoding (command or a BAR), and
    // on a bus reset (after the header was reset). Task or interrupt level
    // of the accessing context; must not block. Any may be NULL.
    void (*changed)(void* ctx, struct HwPciFunc* fn);
    void (*reset)(void* ctx, struct HwPciFunc* fn);
    // Device-specific registers (offsets 0x40 and up); NULL: plain storage.
    UINT32 (*cfgRead)(void* ctx, int offset, int width);
    void (*cfgWrite)(void* ctx, int offset, UINT32 value, int width);
    void* ctx;
    // A single-function device that does not decode the function number: its
    // configuration space answers at functions 1 to 7 as well.
    BOOL ignoresFunctionNumber;
};

// A model's constructor for a kind named in the board description.
typedef struct HwPciFunc* (*HwPciCreateFn)(int segment, int dev, int fn, const char* kind);

PF_BEGIN_DECLS

// Claims the host bridge's registers and makes the host bridge function at
// 0/0/0 (segment 0). Idempotent.
STATUS hwPciInit(void);
// Adds a function on a segment (0: the primary bus; k: the secondary bus of
// the k-th bridge added). A bridge (headerType 1) gets the next segment,
// which *secondary receives when given. NULL when the slot is taken.
struct HwPciFunc* hwPciFunctionAdd(int segment, int dev, int fn, const struct HwPciFuncDesc* desc,
                                   int* secondary);
// Configuration space access by the models themselves (little-endian
// values). Offsets are within the function's 256 bytes.
UINT32 hwPciCfgGet(struct HwPciFunc* f, int offset, int width);
void hwPciCfgSet(struct HwPciFunc* f, int offset, UINT32 value, int width);
// A configuration write as the bus makes it (write masks, decode changes
// reach the model), for tests that set a function up without the firmware.
void hwPciCfgWrite(struct HwPciFunc* f, int offset, UINT32 value, int width);
UINT32 hwPciBarAddr(struct HwPciFunc* f, int bar);
// The writable bits of a header register (a BAR at 0x10..0x24 or the
// expansion-ROM base at 0x30) of a model whose window sizes change at run
// time; they replace what the BAR sizes of its description give, until the
// model sets them again.
void hwPciWriteMaskSet(struct HwPciFunc* f, int reg, UINT32 mask);
// Bus resets seen by a segment.
int hwPciResetCount(int segment);
// Models of chip kinds; a kind without a registered model gets a function
// with only its configuration space (identity and BAR sizes from a table).
STATUS hwPciKindRegister(const char* kind, HwPciCreateFn create);
struct HwPciFunc* hwPciCreateKind(int segment, int dev, int fn, const char* kind, int* secondary);
// The host bridge's local map registers (word index 0..15), for tests.
UINT32 hwPciLocalReg(int word);

PF_END_DECLS
