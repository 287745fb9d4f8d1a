// Weak stand-ins of what the agent group calls in neighbours not built yet
// (see agentMibExt.h); each owner's routine takes their place when linked.
#include <errno.h>

#include "fc/fcIsp.h"
#include "snmp/agentMibExt.h"

extern "C" {

// Health check: no checks run yet; level 0, interval 0.
__attribute__((weak)) int hlthChkConfidenceGet(int index) {
    if (index < 0 || index > 4) {
        errno = EINVAL;
        return -1;
    }
    return 0;
}
__attribute__((weak)) int hlthChkLevelGet(void) { return 0; }
__attribute__((weak)) int hlthChkIntervalGet(void) { return 0; }
__attribute__((weak)) int hlthChkLevelSet(int) {
    errno = ENOSYS;
    return -1;
}
__attribute__((weak)) int hlthChkIntervalSet(int) {
    errno = ENOSYS;
    return -1;
}
__attribute__((weak)) int hlthChkDoNow(int, int*, int) {
    errno = ENOSYS;
    return -1;
}

// Fibre Channel node-name mode: the configured mode reads, a change is
// refused.
__attribute__((weak)) int sysNodeNameModeGet(void) { return sysNodeNameMode; }
__attribute__((weak)) int sysNodeNameModeSet(int) { return -1; }

}  // extern "C"
