// Serial channel driver for 16550-compatible UARTs, and the board's two
// channels.
#pragma once

#include "pf/sio.h"

typedef struct {
    SIO_DRV_FUNCS* pDrvFuncs;  // must be first: a SIO_CHAN
    UINT32 regs;               // register base
    UINT32 xtal;               // clock the baud divisor divides
    int baudRate;
    int mode;                  // SIO_MODE_POLL or SIO_MODE_INT
    int options;               // hardware options (CLOCAL, CS8, ...)
    int (*getTxChar)(void* arg, char* c);
    int (*putRcvChar)(void* arg, char c);  // OK, or ERROR: no room, keep it

    void* getTxArg;
    void* putRcvArg;
    UINT8 ier;                 // interrupt enable shadow
    BOOL held;                 // a received character waits for room (receiving stopped)
    char heldChar;
} NS16550_CHAN;

PF_BEGIN_DECLS

// Initialises a channel record (polled mode, interrupts off) for the chip at
// regs with the given clock and rate.
void ns16550DevInit(NS16550_CHAN* chan, UINT32 regs, UINT32 xtal, int baud);
// The channel's interrupt routine (connect it with the channel as argument):
// received characters go to the receive callback, the transmitter is fed
// from the transmit callback. Interrupt level.
void ns16550Int(NS16550_CHAN* chan);

// Board: set up both channels before the kernel (polled), and the channel's
// interrupt source. The first pass is idempotent.
void sysSerialHwInit(void);
int sysSerialIntLevel(int channel);

PF_END_DECLS
