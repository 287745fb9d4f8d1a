// Weak defaults of what the routing core calls in its neighbours (see
// vcmExt.h); each owner's own routine takes their place when linked in.
#include "routing/vcmExt.h"

extern "C" {


__attribute__((weak)) int isThirdPartyGateway(UINT32, UINT32) { return 0; }

}  // extern "C"
