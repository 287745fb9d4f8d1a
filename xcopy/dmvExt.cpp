// Weak stand-ins for what the data mover calls in neighbours that are not
// linked in yet: the internal initiator's nexus look-up by router LUN and its
// synchronous command, and the Fibre Channel port database's node-name
// translation. Each owner's own routine takes their place when linked in.
#include <errno.h>
#include <string.h>

#include "core/amem.h"
#include "routing/maplib.h"
#include "xcopy/dmv.h"

extern "C" {

__attribute__((weak)) ITL* t_itlGet(int lun) {
    TDEV* tdev = static_cast<TDEV*>(mapGetDeviceFromSsaLun(lun));
    return tdev != nullptr ? scItlGet(tdev) : nullptr;
}

// Runs the SNO's CDB on its nexus's device and waits for the status: the
// device step alone, data to or from the SNO's buffer as its direction says.
__attribute__((weak)) int scSnoCmd(SNO* sno) {
    ITL* itl = sno->itl;
    if (itl == nullptr || itl->tdev == nullptr) {
        errno = ENODEV;
        return -1;
    }
    UINT32 flags = XACT_SEND_CDB_TO_TARGET;
    if (sno->direction == 1) flags |= XACT_GET_DATA_FROM_TARGET;
    if (sno->direction == 2) flags |= XACT_SEND_DATA_TO_TARGET;
    int len = sno->direction != 0 ? sno->xferLen : 0;
    return vcmCmdEntry(sno, sno->cdb, sno->cdbLen, flags, sno->buffer, len, 0, 60);
}

__attribute__((weak)) int fcNodeNameToPortName(UINT32, UINT32, UINT32* portHi, UINT32* portLo) {
    *portHi = *portLo = 0;
    return -1;
}

}  // extern "C"
