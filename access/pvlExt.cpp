// Weak stand-ins of what access control calls in the Fibre Channel target
// side, the port driver (see
// pvlExt.h); each owner's own definition takes their place when linked in.
#include <errno.h>
#include <string.h>

#include "access/pvlExt.h"

extern "C" {

__attribute__((weak)) int scsiScanning = 0;
}  // extern "C"
