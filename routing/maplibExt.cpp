// Weak defaults of what the device map calls in its neighbours (see
// maplib.h); each owner's own routine takes their place when linked in.
#include <errno.h>

#include "routing/maplib.h"

extern "C" {

// Parallel SCSI initiator layer: no device can be asked yet.
__attribute__((weak)) int sendInq(TDEV*, int, int, UINT8*, int) {
    errno = ENOTSUP;
    return -1;
}

}  // extern "C"
