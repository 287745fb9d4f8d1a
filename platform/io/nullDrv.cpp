// The null device: reads end at once, writes vanish, every request succeeds.
#include <cstring>

#include "pf/ios.h"

namespace ios {

namespace {

int nullOpen(DEV_HDR* dev, char*, int, int) { return (int)(intptr_t)dev; }
int nullCreate(DEV_HDR* dev, char*, int) { return (int)(intptr_t)dev; }
int nullClose(int) { return OK; }
int nullRead(int, char*, int) { return 0; }
int nullWrite(int, char*, int n) { return n; }

int nullIoctl(int, int function, int arg) {
    if ((function == FIONREAD || function == FIONWRITE) && arg) *reinterpret_cast<int*>(arg) = 0;
    if (function == FIOISATTY) return FALSE;
    return OK;
}

}  // namespace

// Installs the null driver and adds its device; the driver number or ERROR.
int nullDrvInstall(const char* name, DEV_HDR* dev) {
    int drv = iosDrvInstall(PF_FUNC(nullCreate), nullptr, PF_FUNC(nullOpen), PF_FUNC(nullClose),
                            PF_FUNC(nullRead), PF_FUNC(nullWrite), PF_FUNC(nullIoctl));
    if (drv == ERROR) return ERROR;
    if (iosDevAdd(dev, name, drv) != OK) return ERROR;
    return drv;
}

}  // namespace ios
