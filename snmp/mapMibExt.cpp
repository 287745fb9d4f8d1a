// Weak stand-ins of the mirrored disks' routines that the configuration
// groups call (see mapMib.h), until their owner is linked: there are no
// mirrored disks, and changes are refused.
#include <errno.h>

#include "snmp/mapMib.h"

extern "C" {

__attribute__((weak)) int rpqDevSnmpGet(UINT32*, int, int) { return -1; }
__attribute__((weak)) int rpqMemSnmpGet(UINT32*, int, int, int) { return -1; }
__attribute__((weak)) int rpqCreate(int, UINT32, int) { return -1; }
__attribute__((weak)) int rpqRemove(int) { return -1; }
__attribute__((weak)) int rpqMemberAdd(int, int, int, int) { return -1; }
__attribute__((weak)) int rpqMemberSuspend(int, int) { return -1; }
__attribute__((weak)) int rpqMemberResume(int, int) { return -1; }
__attribute__((weak)) int rpqMemberRemove(int, int) { return -1; }
__attribute__((weak)) int rpqPrimarySet(int, int) { return -1; }
__attribute__((weak)) int rpqMemberChange(int, int, int, int) { return -1; }

}  // extern "C"
