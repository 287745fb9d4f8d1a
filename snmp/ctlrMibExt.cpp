// Weak stand-ins of the Fibre Channel initiator side's and the SCSI
// channels' routines that the controller tables call (see ctlrMibExt.h): no
// device is another router, and every action is refused.
#include "snmp/ctlrMibExt.h"

extern "C" {

__attribute__((weak)) int fcinTestForVarnelith(struct tdev*) { return 0; }
__attribute__((weak)) int scsiIdChannel(int, int) { return -1; }
__attribute__((weak)) int scsiRescan(int) { return -1; }

}  // extern "C"
