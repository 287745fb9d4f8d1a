// Weak stand-ins of what access control calls in the Fibre Channel target
// side, the port driver (see
// pvlExt.h); each owner's own definition takes their place when linked in.
#include <errno.h>
#include <string.h>

#include "access/pvlExt.h"

extern "C" {

__attribute__((weak)) Sctrl* fctCtrls[2] = {nullptr, nullptr};
__attribute__((weak)) int fctMaxLuns = 256;

__attribute__((weak)) int fctPortHostType(Sctrl*) { return 0; }
__attribute__((weak)) Fcinit* fctGetInitiator(Sctrl*, int, int) { return nullptr; }
__attribute__((weak)) TDEV* fctItlInit(Sctrl* sctrl, ITL* itl, IDEV* idev, int lun, Fcinit*) {
    TDEV* t = lun >= 0 && lun < FCT_MAX_DEVIDS ? sctrl->tdevByDevId[lun] : nullptr;
    if (t == nullptr) t = &sctrl->invalTdev;
    itl->tdev = t;
    itl->idev = idev;
    itl->flags = ITL_FLAG_VALID | ITL_FLAG_FC | (t == &sctrl->invalTdev ? ITL_FLAG_NO_DEVICE : 0);
    return t;
}
__attribute__((weak)) int fctIdevDone(SNO*) { return -1; }
__attribute__((weak)) void fctReservationCheck(Fcinit*) {}
__attribute__((weak)) int fctHPUXLun(int field) {
    if (field == 0) return 0;
    return (field & 0xC000) == 0x4000 ? field & 0xFF : 256;
}
__attribute__((weak)) int fctLunParse(int lun) {
    switch (lun & 0xC000) {
        case 0x4000: return lun & 0xFF;
        case 0x8000: return ((lun >> 8) & 0x3F) * 32 + ((lun >> 5) & 7);
        case 0x0000: return lun;
        default: return 256;
    }
}
}  // extern "C"
