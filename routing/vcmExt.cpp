// Weak defaults of what the routing core calls in its neighbours (see
// vcmExt.h); each owner's own routine takes their place when linked in.
#include "routing/vcmExt.h"

#include "core/fastLst.h"
#include "routing/uaQueue.h"

extern "C" {


__attribute__((weak)) int fcPostUa(ITL* itl, UINT8* sense, int len) {
    TDEV* tdev = itl != nullptr ? itl->tdev : nullptr;
    if (tdev == nullptr || tdev->UaQueue == nullptr) return 0;
    uaQSend(static_cast<UaQueue*>(tdev->UaQueue), sense, len, itl);
    return 1;
}

__attribute__((weak)) int fcClearUaAca(ITL* itl) {
    TDEV* tdev = itl != nullptr ? itl->tdev : nullptr;
    if (tdev == nullptr) return 0;
    uaQClear(static_cast<UaQueue*>(tdev->UaQueue));
    UINT32 key = fastIntLock();
    itl->flags &= ~(ITL_FLAG_SENSE_VALID | ITL_FLAG_UA_PENDING | ITL_FLAG_SENSE_REPEAT);
    fastIntUnlock(key);
    return 0;
}

__attribute__((weak)) int isThirdPartyGateway(UINT32, UINT32) { return 0; }

}  // extern "C"
