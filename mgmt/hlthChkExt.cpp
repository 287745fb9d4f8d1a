// Weak defaults of what the health check calls in the Fibre Channel driver
// and the SCSI initiator layer; each owner's own routine takes their place
// when linked in. Without them no Fibre Channel port is present and every
// device command fails.
#include <errno.h>

#include "mgmt/hlthChk.h"
#include "routing/maplib.h"
#include "routing/vcmExt.h"

extern "C" {

__attribute__((weak)) int fcGetFwState(int port) {
    if (port < 1 || port > 2) {
        errno = EINVAL;
        return -1;
    }
    return -2;
}

__attribute__((weak)) int fcGetLnkStatus(int port, UINT32*) {
    if (port < 1 || port > 2) {
        errno = EINVAL;
        return -1;
    }
    return -2;
}

__attribute__((weak)) ITL* t_itlGet(int lun) {
    TDEV* tdev = static_cast<TDEV*>(mapGetDeviceFromSsaLun(lun));
    return tdev ? scItlGet(tdev) : nullptr;
}

__attribute__((weak)) int scSnoCmd(SNO*) {
    errno = ENOSYS;
    return -1;
}

__attribute__((weak)) int testReqSense(ITL*, UINT8*, int) {
    errno = ENOSYS;
    return -1;
}

}  // extern "C"
