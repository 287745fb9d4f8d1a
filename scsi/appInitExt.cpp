// Weak defaults of what the application start calls in later subsystems
// (see appInitExt.h); each owner's own routine takes their place.
#include "scsi/appInitExt.h"

extern "C" {

__attribute__((weak)) int fcinInit(void) { return 0; }
__attribute__((weak)) int fcScanning = 0;

}  // extern "C"
