// Weak defaults of what the device map calls in its neighbours (see
// maplib.h); each owner's own routine takes their place when linked in.
#include <errno.h>

#include "routing/maplib.h"

extern "C" {

// Access control: no settings are kept yet.
__attribute__((weak)) int pvlAccessClear(UINT32) { return 0; }
__attribute__((weak)) int pvlAccessApply(void) { return 0; }

}  // extern "C"
