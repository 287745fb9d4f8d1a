// The processor's two serial channels: 16550-compatible UARTs (byte
// registers at base + 0..7) with a receive queue fed from the host side and a
// transmitter that hands each byte to the host side at once. Each channel's
// host side is the process's standard I/O, a host pseudo-terminal or a TCP
// port on the loopback address, as the board description says.
#pragma once

#include "pf/types.h"

// Register offsets (DLAB clear / set) and bits.
#define UART_RBR 0  // receive buffer (read) / transmit holding (write) / DLL
#define UART_IER 1  // interrupt enable / DLM
#define UART_IIR 2  // interrupt identification (read) / FIFO control (write)
#define UART_LCR 3
#define UART_MCR 4
#define UART_LSR 5
#define UART_MSR 6
#define UART_SCR 7
#define UART_IER_RDI 0x01
#define UART_IER_THRI 0x02
#define UART_IER_RLSI 0x04
#define UART_IIR_NO_INT 0x01
#define UART_IIR_RLSI 0x06
#define UART_IIR_RDI 0x04
#define UART_IIR_THRI 0x02
#define UART_LCR_DLAB 0x80
#define UART_LSR_DR 0x01
#define UART_LSR_OE 0x02
#define UART_LSR_THRE 0x20
#define UART_LSR_TEMT 0x40

// Processor addresses and interrupt sources of the two channels.
#define HW_UART0_BASE 0xEF600300u
#define HW_UART1_BASE 0xEF600400u
#define HW_UART0_UIC_SOURCE 0
#define HW_UART1_UIC_SOURCE 1

enum HwUartConnect { HW_UART_NONE = 0, HW_UART_STDIO, HW_UART_PTY, HW_UART_TCP, HW_UART_FD };

struct HwUartConfig {
    int connect;          // HwUartConnect
    int tcpPort;          // HW_UART_TCP: port on 127.0.0.1
    const char* ptyLink;  // HW_UART_PTY: symbolic link made to the terminal's name (or NULL)
    int inFd, outFd;      // HW_UART_FD: host descriptors (tests)
};

PF_BEGIN_DECLS

// Creates channel 0 or 1 at its address and source. Returns 0, or -1 with a
// message on standard error when the host side cannot be set up.
STATUS hwUartCreate(int channel, const struct HwUartConfig* cfg);
// Gives the user's terminal back the settings it had before a standard-I/O
// console made it raw (any exit of the process: a crash, a reset, the quit
// character). Safe in a signal handler; does nothing without such a console.
void hwConsoleRestore(void);
// The host side of a channel: the terminal's name of a pty channel.
const char* hwUartPtyName(int channel);
// Sends bytes out of the channel's transmitter without the registers (the
// polled console output of fault reports and the boot ROM).
void hwUartTransmit(int channel, const char* buf, int len);
// The next received byte, waiting up to timeoutMs (-1: forever); -1 when
// none came. For the boot ROM, before the image takes the channel over.
int hwUartHostGetc(int channel, int timeoutMs);
// The divisor the firmware programmed (for tests: the console rate).
UINT32 hwUartDivisor(int channel);
// The clock the UARTs divide, in Hz.
UINT32 hwUartClock(void);

PF_END_DECLS
