// Serial channels: the interface between a serial chip's driver and the tty
// driver above it. A channel is a record whose first word points to its
// driver's table of operations.
#pragma once

#include "pf/types.h"

struct sioChan;

typedef struct sioDrvFuncs {
    // Control requests (SIO_BAUD_SET, SIO_MODE_SET, ...); OK, ERROR or ENOSYS.
    int (*ioctl)(struct sioChan* chan, int request, void* arg);
    // Starts transmission: interrupt mode pulls characters through the
    // get-tx-char callback until it returns ERROR. Callable at interrupt level.
    int (*txStartup)(struct sioChan* chan);
    // Installs SIO_CALLBACK_GET_TX_CHAR (int fn(void* arg, char* c): OK while a
    // character is given) or SIO_CALLBACK_PUT_RCV_CHAR (void fn(void* arg, char c)).
    int (*callbackInstall)(struct sioChan* chan, int callbackType, FUNCPTR callback, void* arg);
    // Polled mode: EAGAIN when no character is there / the transmitter is busy.
    int (*pollInput)(struct sioChan* chan, char* c);
    int (*pollOutput)(struct sioChan* chan, char c);
} SIO_DRV_FUNCS;

typedef struct sioChan {
    SIO_DRV_FUNCS* pDrvFuncs;
} SIO_CHAN;

#define sioIoctl(chan, req, arg) ((chan)->pDrvFuncs->ioctl((chan), (req), (arg)))
#define sioTxStartup(chan) ((chan)->pDrvFuncs->txStartup(chan))
#define sioCallbackInstall(chan, type, cb, arg) \
    ((chan)->pDrvFuncs->callbackInstall((chan), (type), (cb), (arg)))
#define sioPollInput(chan, c) ((chan)->pDrvFuncs->pollInput((chan), (c)))
#define sioPollOutput(chan, c) ((chan)->pDrvFuncs->pollOutput((chan), (c)))

// Callback types.
#define SIO_CALLBACK_GET_TX_CHAR 1
#define SIO_CALLBACK_PUT_RCV_CHAR 2

// ioctl requests.
#define SIO_BAUD_SET 0x1003
#define SIO_BAUD_GET 0x1004
#define SIO_HW_OPTS_SET 0x1005
#define SIO_HW_OPTS_GET 0x1006
#define SIO_MODE_SET 0x1007
#define SIO_MODE_GET 0x1008
#define SIO_AVAIL_MODES_GET 0x1009
#define SIO_OPEN 0x100A
#define SIO_HUP 0x100B
// Room for input again: a channel that held a received character back
// because the terminal had no room offers it again and receives on.
#define SIO_RX_RESUME 0x100C

// Channel modes.
#define SIO_MODE_POLL 1
#define SIO_MODE_INT 2

PF_BEGIN_DECLS

// The board's channels (board support): number of channels and each one.
int sysSerialNumChannels(void);
SIO_CHAN* sysSerialChanGet(int channel);

PF_END_DECLS
