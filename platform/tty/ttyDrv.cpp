// The serial device driver: one terminal per serial channel ("/tyCo/0" the
// console), the channel driven in interrupt mode through its callbacks.
#include <cerrno>
#include <cstdlib>

#include "pf/ios.h"
#include "pf/tty.h"

namespace {

int ttyDrvNum = ERROR;

// A descriptor carries the device, whose terminal reads and writes it.
int ttyOpen(TTY_DEV* dev, char*, int, int) { return (int)(intptr_t)dev; }
int ttyClose(int) { return OK; }

int ttyIoctl(int value, int request, int arg) {
    TTY_DEV* dev = (TTY_DEV*)(intptr_t)value;
    switch (request) {
    case FIOBAUDRATE:
        return sioIoctl(dev->pSioChan, SIO_BAUD_SET, (void*)(intptr_t)arg) == OK ? OK : ERROR;
    default:
        // Requests of the channel itself pass through.
        if (request >= SIO_BAUD_SET && request <= SIO_HUP)
            return sioIoctl(dev->pSioChan, request, (void*)(intptr_t)arg);
        return tyIoctl(&dev->tyDev, request, arg);
    }
}

int ttyStartup(TTY_DEV* dev) {
    sioTxStartup(dev->pSioChan);
    return OK;
}

// A reader made room: the channel offers what it held back and receives on.
int ttyRxResume(SIO_CHAN* chan) { return sioIoctl(chan, SIO_RX_RESUME, nullptr); }

}  // namespace

extern "C" {

STATUS ttyDrv(void) {
    if (ttyDrvNum != ERROR) return OK;
    int n = iosDrvInstall(PF_FUNC(ttyOpen), nullptr, PF_FUNC(ttyOpen), PF_FUNC(ttyClose),
                          PF_FUNC(tyRead), PF_FUNC(tyWrite), PF_FUNC(ttyIoctl));
    if (n == ERROR) return ERROR;
    ttyDrvNum = n;
    return OK;
}

STATUS ttyDevCreate(char* name, SIO_CHAN* chan, int rdBufSize, int wrtBufSize) {
    if (ttyDrvNum == ERROR) {
        errno = S_iosLib_DRIVER_GLUT;
        return ERROR;
    }
    if (!name || !chan) {
        errno = EINVAL;
        return ERROR;
    }
    TTY_DEV* dev = (TTY_DEV*)calloc(1, sizeof(TTY_DEV));
    if (!dev) {
        errno = ENOMEM;
        return ERROR;
    }
    if (tyDevInit(&dev->tyDev, rdBufSize, wrtBufSize, PF_FUNC(ttyStartup)) != OK) {
        free(dev);
        return ERROR;
    }
    dev->pSioChan = chan;
    dev->tyDev.rxResume = PF_FUNC(ttyRxResume);
    dev->tyDev.rxResumeArg = chan;
    sioCallbackInstall(chan, SIO_CALLBACK_GET_TX_CHAR, PF_FUNC(tyITx), &dev->tyDev);
    sioCallbackInstall(chan, SIO_CALLBACK_PUT_RCV_CHAR, PF_FUNC(tyIRd), &dev->tyDev);
    if (iosDevAdd(&dev->tyDev.devHdr, name, ttyDrvNum) != OK) {
        tyDevRemove(&dev->tyDev);
        free(dev);
        return ERROR;
    }
    sioIoctl(chan, SIO_MODE_SET, (void*)SIO_MODE_INT);
    return OK;
}

}  // extern "C"
