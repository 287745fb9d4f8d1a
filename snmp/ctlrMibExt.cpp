// Weak stand-in of the Fibre Channel initiator side's test for another
// router (see ctlrMibExt.h): no device is one.
#include "snmp/ctlrMibExt.h"

extern "C" {

__attribute__((weak)) int fcinTestForVarnelith(struct tdev*) { return 0; }

}  // extern "C"
