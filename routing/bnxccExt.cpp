// Weak defaults of what the command-and-control LUN calls in its neighbours
// (see bnxcc.h); each owner's own routine takes their place when linked in.
#include <errno.h>

#include "routing/bnxcc.h"

extern "C" {

// Board and Fibre Channel driver: nothing to show yet.
__attribute__((weak)) int sysConfigIdShow(void) { return 0; }


}  // extern "C"
