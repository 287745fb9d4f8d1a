// Weak defaults of what the device test commands call in the SCSI
// initiator layer; its own routines take their place when linked in.
// Without them no command reaches a device.
#include <errno.h>
#include <stdio.h>

#include "mgmt/tcode.h"

extern "C" {

__attribute__((weak)) int scSnoCmdTimeout(SNO*, int) {
    errno = ENOSYS;
    return -1;
}

__attribute__((weak)) int scsiPrintSense(UINT8* sense) {
    if (!sense) return -1;
    printf("Sense: %02xh %02xh/%02xh\n\n", sense[2], sense[12], sense[13]);
    return -1;
}

}  // extern "C"
