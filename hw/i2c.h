// The processor's on-chip I2C master (byte registers at 0xEF600500) and the
// two-wire bus behind it, with the devices that models attach to it.
//
// A transfer starts when the control register is written with its start bit:
// the master sends the device address, then moves up to four bytes between
// its data buffer and the device. With the chain bit the bus stays held and
// the next transfer in the same direction continues without a new address
// (in the other direction it begins with a repeated start); without it the
// transfer ends with a stop. The halt bit ends a held bus with a stop. A
// transfer completes before the register write returns; its completion
// raises interrupt source 2 while the mode register enables interrupts and
// the interrupt mask is not zero.
#pragma once

#include "pf/types.h"

#define HW_I2C_BASE 0xEF600500u
#define HW_I2C_UIC_SOURCE 2

// Register offsets.
#define I2C_MDBUF 0x00
#define I2C_LMADR 0x04
#define I2C_HMADR 0x05
#define I2C_CNTL 0x06
#define I2C_MDCNTL 0x07
#define I2C_STS 0x08
#define I2C_EXTSTS 0x09
#define I2C_LSADR 0x0A
#define I2C_HSADR 0x0B
#define I2C_CLKDIV 0x0C
#define I2C_INTRMSK 0x0D
#define I2C_XFRCNT 0x0E
#define I2C_XTCNTLSS 0x0F
#define I2C_DIRECTCNTL 0x10

// Control register bits.
#define I2C_CNTL_PT 0x01     // start a transfer
#define I2C_CNTL_READ 0x02   // read (else write)
#define I2C_CNTL_CHT 0x04    // chain: keep the bus for the next transfer
#define I2C_CNTL_TCT 0x30    // byte count - 1
#define I2C_CNTL_HMT 0x80    // halt: end a held bus with a stop
// Mode control bits.
#define I2C_MDCNTL_FMDB 0x40  // flush the data buffer
#define I2C_MDCNTL_EINT 0x04  // interrupt enable
#define I2C_MDCNTL_EUBS 0x02  // leave an unknown bus state (releases the bus)
// Status bits (0x02, 0x08 are cleared by writing them as ones).
#define I2C_STS_PT 0x01    // transfer pending
#define I2C_STS_IRQA 0x02  // interrupt active
#define I2C_STS_ERR 0x04   // a transfer failed: set while the extended status shows why
#define I2C_STS_SCMP 0x08  // stop complete
#define I2C_STS_MDBF 0x10  // data buffer full
#define I2C_STS_MDBS 0x20  // data buffer holds data
// Extended status bits (cleared by writing them as ones).
#define I2C_EXTSTS_LA 0x04    // arbitration lost
#define I2C_EXTSTS_ICT 0x02   // incomplete transfer: a data byte was not acknowledged, or too few bytes
#define I2C_EXTSTS_XFRA 0x01  // transfer aborted: the address was not acknowledged

// A device on the bus: its side of each bus event. Called with the master's
// state locked, in the context that made the register access; none may
// block or reach the master again. start and write answer 0 for an
// acknowledge and -1 for none.
struct HwI2cDevOps {
    int (*start)(void* ctx, int read);   // addressed after a start or repeated start
    int (*write)(void* ctx, UINT8 byte); // a byte from the master
    UINT8 (*read)(void* ctx);            // the next byte to the master
    void (*stop)(void* ctx);             // the transaction ended (may be NULL)
};

// One transfer as the master made it (the tests' view of the bus).
struct HwI2cXfer {
    UINT8 addr;      // 7-bit device address
    UINT8 read;      // 1 read, 0 write
    UINT8 count;     // bytes the control word asked for
    UINT8 moved;     // bytes acknowledged or received
    UINT8 chained;   // the bus was kept for the next transfer
    UINT8 addressed; // the transfer began with a start (or repeated start) and the address
    UINT8 ok;        // no error
};

PF_BEGIN_DECLS

// Claims the registers; the master starts as after a reset. Idempotent.
STATUS hwI2cInit(void);
// Attaches a device at a 7-bit address (replacing one there) or detaches it.
STATUS hwI2cAttach(int addr, const struct HwI2cDevOps* ops, void* ctx, const char* name);
void hwI2cDetach(int addr);
// The tick count and clock rate sampled when the current transfer started
// (devices keep their clocks in emulated time by them).
ULONG hwI2cTicks(void);
int hwI2cClkRate(void);
// Tests: the transfers made since the last call (at most max; the oldest are
// dropped beyond 256), and a bus that hangs (transfers stay pending).
int hwI2cLog(struct HwI2cXfer* out, int max);
void hwI2cStall(BOOL on);

PF_END_DECLS
