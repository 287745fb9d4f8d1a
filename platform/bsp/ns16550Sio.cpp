// 16550 serial channel driver: the serial channel operations over the
// chip's registers, and the board's two channels at their addresses.
// Interrupt mode: received data interrupts hand every waiting character to
// the receive callback; the transmitter interrupt is enabled while the
// transmit callback has characters and disabled when it has no more.
#include <cerrno>

#include "hw/uart16550.h"
#include "pf/hwio.h"
#include "pf/intr.h"
#include "platform/bsp/ns16550Sio.h"

namespace {

// Drives the chip through the table ns16550Funcs, whose operations cast the generic channel back
// to its NS16550_CHAN. ns16550DevInit has to run first, as it sets the table, the register base
// and the default callbacks. Sending starts with txStartup and goes on in ns16550Int, which shares
// the ier shadow and the held character with ioctl and setMode, so those change them with
// interrupts locked. A character the receive callback refuses stops receiving until SIO_RX_RESUME
// delivers it.
UINT8 rd(NS16550_CHAN* c, int reg) { return sysInByte(c->regs + (UINT32)reg); }
void wr(NS16550_CHAN* c, int reg, UINT8 v) { sysOutByte(c->regs + (UINT32)reg, v); }

// In use until callbackInstall: ERROR means nothing to send, so ns16550Int turns the transmitter
// interrupt off, while OK from dummyPutRcv drops the character without stopping reception.
int dummyGetTx(void*, char*) { return ERROR; }
int dummyPutRcv(void*, char) { return OK; }

const int validRates[] = {50, 75, 110, 134, 150, 200, 300, 600, 1200, 1800, 2400, 4800,
                          9600, 19200, 38400, 57600, 115200};

STATUS setBaud(NS16550_CHAN* c, int baud) {
    bool ok = false;
    for (int r : validRates) ok |= r == baud;
    // Refusing here also keeps zero out of the division below.
    if (!ok) return EIO;
    // Adding half the denominator rounds to the nearest divisor: a 1000000 Hz clock at 9600 gives
    // 1076800 / 153600 = 7, where plain division would give 6.
    UINT32 div = (c->xtal + 8 * (UINT32)baud) / (16 * (UINT32)baud);
    int key = intLock();
    UINT8 lcr = rd(c, UART_LCR);
    // While DLAB is set, the next two writes reach the low and high divisor bytes, not the data
    // and interrupt enable registers. The lock keeps ns16550Int off those addresses until the line
    // control value is back.
    wr(c, UART_LCR, lcr | UART_LCR_DLAB);
    wr(c, UART_RBR, (UINT8)div);
    wr(c, UART_IER, (UINT8)(div >> 8));
    wr(c, UART_LCR, lcr);
    intUnlock(key);
    c->baudRate = baud;
    return OK;
}

void setMode(NS16550_CHAN* c, int mode) {
    int key = intLock();
    c->mode = mode;
    // A held character keeps the receive interrupt off even when interrupt mode is set anew. The
    // transmitter interrupt is off after this, so txStartup has to follow if output is waiting.
    c->ier = mode == SIO_MODE_INT ? (c->held ? 0 : UART_IER_RDI) | UART_IER_RLSI : 0;
    wr(c, UART_IER, c->ier);
    intUnlock(key);
}

// Set requests carry the value in arg itself, get requests a pointer to an int; an unknown request
// returns ENOSYS.
int ioctl(SIO_CHAN* sc, int req, void* arg) {
    auto* c = (NS16550_CHAN*)sc;
    int v = (int)(intptr_t)arg;
    switch (req) {
        case SIO_BAUD_SET: return setBaud(c, v);
        case SIO_BAUD_GET: *(int*)arg = c->baudRate; return OK;
        case SIO_MODE_SET:
            if (v != SIO_MODE_POLL && v != SIO_MODE_INT) return EIO;
            setMode(c, v);
            return OK;
        case SIO_MODE_GET: *(int*)arg = c->mode; return OK;
        case SIO_AVAIL_MODES_GET: *(int*)arg = SIO_MODE_POLL | SIO_MODE_INT; return OK;
        case SIO_HW_OPTS_SET: c->options = v; return OK;
        case SIO_HW_OPTS_GET: *(int*)arg = c->options; return OK;
        case SIO_OPEN:
        case SIO_HUP: return OK;
        case SIO_RX_RESUME: {
            int key = intLock();
            // The held character goes first, ahead of those still in the chip, which keeps their
            // order. If it is refused again, it stays held and receiving stays off.
            if (c->held && c->putRcvChar(c->putRcvArg, c->heldChar) == OK) {
                c->held = FALSE;
                if (c->mode == SIO_MODE_INT) {
                    c->ier |= UART_IER_RDI;
                    wr(c, UART_IER, c->ier);
                }
            }
            intUnlock(key);
            return OK;
        }
    }
    return ENOSYS;
}

int txStartup(SIO_CHAN* sc) {
    auto* c = (NS16550_CHAN*)sc;
    if (c->mode != SIO_MODE_INT) return ENOSYS;
    int key = intLock();
    // Enabling the interrupt is enough: an empty transmitter raises it and ns16550Int fetches the
    // first character.
    c->ier |= UART_IER_THRI;
    wr(c, UART_IER, c->ier);
    intUnlock(key);
    return OK;
}

int callbackInstall(SIO_CHAN* sc, int type, FUNCPTR cb, void* arg) {
    auto* c = (NS16550_CHAN*)sc;
    switch (type) {
        case SIO_CALLBACK_GET_TX_CHAR:
            c->getTxChar = (int (*)(void*, char*))(void*)cb;
            c->getTxArg = arg;
            return OK;
        case SIO_CALLBACK_PUT_RCV_CHAR:
            c->putRcvChar = (int (*)(void*, char))(void*)cb;
            c->putRcvArg = arg;
            return OK;
    }
    return ENOSYS;
}

int pollInput(SIO_CHAN* sc, char* ch) {
    auto* c = (NS16550_CHAN*)sc;
    if (!(rd(c, UART_LSR) & UART_LSR_DR)) return EAGAIN;
    *ch = (char)rd(c, UART_RBR);
    return OK;
}

int pollOutput(SIO_CHAN* sc, char ch) {
    auto* c = (NS16550_CHAN*)sc;
    if (!(rd(c, UART_LSR) & UART_LSR_THRE)) return EAGAIN;
    wr(c, UART_RBR, (UINT8)ch);
    return OK;
}

SIO_DRV_FUNCS ns16550Funcs = {ioctl, txStartup, callbackInstall, pollInput, pollOutput};

NS16550_CHAN boardChans[2];
bool boardInit = false;

}  // namespace

extern "C" {

void ns16550DevInit(NS16550_CHAN* c, UINT32 regs, UINT32 xtal, int baud) {
    c->pDrvFuncs = &ns16550Funcs;
    c->regs = regs;
    c->xtal = xtal;
    c->getTxChar = dummyGetTx;
    c->putRcvChar = dummyPutRcv;
    c->getTxArg = c->putRcvArg = nullptr;
    c->options = 0;
    c->held = FALSE;
    wr(c, UART_LCR, 0x03);  // 8 data bits, 1 stop bit, no parity
    wr(c, UART_IIR, 0x07);  // FIFOs on and cleared
    wr(c, UART_MCR, 0x0B);  // DTR, RTS, OUT2
    setMode(c, SIO_MODE_POLL);
    setBaud(c, baud);
}

void ns16550Int(NS16550_CHAN* c) {
    // The bound ends the routine even if the chip keeps reporting an interrupt.
    for (int guard = 0; guard < 4096; guard++) {
        UINT8 iir = rd(c, UART_IIR) & 0x0F;
        if (iir & UART_IIR_NO_INT) return;
        switch (iir) {
            case UART_IIR_RLSI:
                rd(c, UART_LSR);
                break;
            case UART_IIR_RDI:
            case 0x0C:  // character time-out
                while (!c->held && (rd(c, UART_LSR) & UART_LSR_DR)) {
                    char ch = (char)rd(c, UART_RBR);
                    if (c->putRcvChar(c->putRcvArg, ch) != OK) {
                        // The terminal has no room: keep the character and
                        // leave the rest in the chip until it has.
                        c->heldChar = ch;
                        c->held = TRUE;
                        c->ier &= (UINT8)~UART_IER_RDI;
                        wr(c, UART_IER, c->ier);
                    }
                }
                break;
            case UART_IIR_THRI: {
                char ch;
                if (c->getTxChar(c->getTxArg, &ch) == OK) {
                    wr(c, UART_RBR, (UINT8)ch);
                } else {
                    c->ier &= (UINT8)~UART_IER_THRI;
                    wr(c, UART_IER, c->ier);
                }
                break;
            }
            default:
                rd(c, UART_MSR);
                break;
        }
    }
}

void sysSerialHwInit(void) {
    // sysSerialChanGet comes here on each valid call; a second pass would reset the mode and
    // callbacks of channels in use.
    if (boardInit) return;
    boardInit = true;
    ns16550DevInit(&boardChans[0], HW_UART0_BASE, hwUartClock(), 9600);
    ns16550DevInit(&boardChans[1], HW_UART1_BASE, hwUartClock(), 9600);
}

int sysSerialIntLevel(int channel) { return channel ? HW_UART1_UIC_SOURCE : HW_UART0_UIC_SOURCE; }

int sysSerialNumChannels(void) { return 2; }

SIO_CHAN* sysSerialChanGet(int channel) {
    if (channel < 0 || channel > 1) {
        errno = EINVAL;
        // Failure is ERROR cast to a pointer, so a test for NULL misses it.
        return (SIO_CHAN*)ERROR;
    }
    sysSerialHwInit();
    return (SIO_CHAN*)&boardChans[channel];
}

}  // extern "C"
