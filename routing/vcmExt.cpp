// Weak defaults of what the routing core calls in its neighbours (see
// vcmExt.h); each owner's own routine takes their place when linked in.
#include "routing/vcmExt.h"

extern "C" {

__attribute__((weak)) void sctAbort(ITL*, int, UINT32) {}

__attribute__((weak)) ITL* scItlGet(TDEV* tdev) { return tdev != nullptr ? tdev->internalITL : nullptr; }

__attribute__((weak)) int dmvItlAbort(ITL*, int, UINT32) { return 0; }

__attribute__((weak)) int isThirdPartyGateway(UINT32, UINT32) { return 0; }

}  // extern "C"
