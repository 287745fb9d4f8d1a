// Stand-ins for the Fibre Channel driver's routines until the driver is part
// of the image: no controller is found, so every port is left untested. The
// image's routines take their place when it has them.
#include <cstdio>

#include "diag/fcLoopExt.h"

__attribute__((weak)) int fcGetFirmwareState(void*, int*) { return -1; }

// Mailbox status "command error": the driver is not there to send it.
__attribute__((weak)) int fcSendXMailboxCommand(void*, UINT8*, int) { return 0x4005; }

__attribute__((weak)) int fcNvShow(int slot) {
    printf("No ISP2100/2200 in slot %d", slot);
    return -1;
}

__attribute__((weak)) int fcCtrlChipKind(void*) { return 0; }

__attribute__((weak)) UINT32 fcCtrlRegs(void*) { return 0; }
