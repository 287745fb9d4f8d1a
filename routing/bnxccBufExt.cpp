// Weak defaults of what the control LUN's buffer and maintenance commands
// call in their neighbours (see bnxccBuf.h): the image loader, the
// configuration backup and access control. Each owner's own routine takes
// their place when linked in.
#include <errno.h>

#include "routing/bnxccBuf.h"

extern "C" {

// Access control: no hosts are known yet, so no host has in-band rights.
__attribute__((weak)) int pvlInitFind(UINT32, UINT32) { return 0; }
__attribute__((weak)) int pvlHostInbandAccessGet(int, int) { return 0; }
__attribute__((weak)) int pvlInitInstall(UINT32, UINT32, int, int, int, int) { return -1; }
__attribute__((weak)) int pvlInitOnline(int) { return 0; }
__attribute__((weak)) int pvlValidateHost(int, UINT32, UINT32) { return -1; }
__attribute__((weak)) int pvlDeReg(int, int, int) { return -1; }
__attribute__((weak)) int pvlRegister(int, int, int) { return -1; }
__attribute__((weak)) int pvlTypeSet(int, const char*) { return -1; }
__attribute__((weak)) int pvlNameSet(int, const char*) { return -1; }
__attribute__((weak)) int pvlDevIdSet(int, const char*) { return -1; }
__attribute__((weak)) int pvlFileFlush(void) { return -1; }
__attribute__((weak)) int pvlNewRegData(int, const UINT8*) { return -1; }
__attribute__((weak)) int pvlInitAdd(UINT32, UINT32) { return 0; }
__attribute__((weak)) int pvlSetInitAccess(int, const UINT8*, int) { return -1; }
__attribute__((weak)) int pvlSetInitMap(int, const UINT8*, int) { return -1; }
__attribute__((weak)) int pvlInitOffline(int) { return -1; }
__attribute__((weak)) int pvlInitDelete(int) { return -1; }
__attribute__((weak)) int pvlInitiatorIdGet(int, UINT8*, int) { return -1; }
__attribute__((weak)) int pvlAllInitiatorIdGet(UINT8*, int) { return -1; }
__attribute__((weak)) int pvlMainInInitAccessGet(int, UINT8*, int) { return -1; }
__attribute__((weak)) int pvlMainInInitMapGet(int, UINT8*, int) { return -1; }
__attribute__((weak)) int pvlAccessActive(void) { return 0; }
__attribute__((weak)) int pvlAccessGet(int, int lun) { return lun; }
__attribute__((weak)) int pvlAllLunGet(int, UINT8*, int) { return -1; }
__attribute__((weak)) int pvlMainInReportDev(int, UINT8*, int) { return -1; }

}  // extern "C"
