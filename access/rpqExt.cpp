// Weak stand-ins of what the mirrored disks call in neighbours (see
// rpqExt.h and rpq.h); each owner's own definition takes their place.
#include "access/rpq.h"
#include "access/rpqExt.h"

extern "C" {

__attribute__((weak)) int fcScanning = 0;

// The virtual disk's command interpreter, its show line and its monitor
// come with the handler and the monitor; until then a command is refused
// and no monitor runs.
__attribute__((weak)) int vDiskParse(SNO*) { return -1; }
__attribute__((weak)) int vDiskShow(TDEV*) { return 0; }
__attribute__((weak)) int rpqMonTaskSpawn(RpqDevice*) { return 0; }

}  // extern "C"
