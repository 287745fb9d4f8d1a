// The platform's NVRAM interface: the boot-line library, the boot-line
// network commands and the station address read and write the NVRAM's
// boot-line area through it, at offsets from its start.
#include <cerrno>
#include <cstdio>

#include "board/nvram.h"

namespace {

bool platformRange(const char* buf, int n, int offset) {
    if (!buf || n < 0 || offset < 0 || offset + n > NV_PLATFORM_SIZE) {
        errno = EINVAL;
        return false;
    }
    return true;
}

}  // namespace

extern "C" {

// ---- the platform's NVRAM interface

STATUS sysNvRamGet(char* buf, int n, int offset) {
    if (sysNvmemSetup() != OK || !platformRange(buf, n, offset)) return ERROR;
    return sysNvmemGet(buf, n, NV_BOOTLINE_OFF + offset);
}

STATUS sysNvRamSet(char* buf, int n, int offset) {
    if (sysNvmemSetup() != OK || !platformRange(buf, n, offset)) return ERROR;
    // The boot line itself (the first 256 bytes) is refused while locked.
    if (n > 0 && offset < NV_BOOTLINE_LEN + 1 && nvmemGetChar(NV_BOOTLINE_LOCK_OFF)) {
        printf("ERROR: BOOTLINE locked\n");
        errno = EACCES;
        return ERROR;
    }
    sysNvmemSet(buf, n, NV_BOOTLINE_OFF + offset);
    nvramGenBootlineCrc();
    return OK;
}

}  // extern "C"
