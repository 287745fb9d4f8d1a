// Weak defaults of what initiator mode calls in parts built elsewhere: the
// registration at downstream routers and the vendor's own set-up of one
// storage system's disks. Each owner's own routine takes their place.
#include "fc/fcin.h"

extern "C" {

__attribute__((weak)) int fcinStartPvlReg(int, int, int, int) { return -1; }
__attribute__((weak)) int scsintMetastorSetup(TDEV*) { return 0; }

}
