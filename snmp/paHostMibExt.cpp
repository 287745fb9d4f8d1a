// Weak stand-ins of access control's host-table routines (see paHostMib.h)
// until access control is linked: there are no host records, and every
// change is refused.
#include <errno.h>

#include "snmp/paHostMib.h"

extern "C" {

__attribute__((weak)) int pvlSnmpGet(HostTableEntry*, int, int) { return -1; }
__attribute__((weak)) int pvlSnmpSet(HostTableEntry*, int) {
    errno = ENOSYS;
    return -1;
}
__attribute__((weak)) int pvlInitOffline(int) { return -1; }
__attribute__((weak)) int pvlWwnSet(int, UINT32, UINT32) { return -1; }
__attribute__((weak)) int pvlHostInbandAccessSet(int, int) { return -1; }
__attribute__((weak)) int pvlFileFlush(void) { return 0; }

}  // extern "C"
