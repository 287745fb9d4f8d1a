// Weak stand-ins of the Fibre Channel and SSA drivers' and the SCSI
// channels' routines that the controller tables call (see ctlrMibExt.h):
// no such controller is present, and every action is refused.
#include "snmp/ctlrMibExt.h"

extern "C" {

__attribute__((weak)) int fcCtrlInfoGet(FcCtrlInfo*, int) { return 0; }
__attribute__((weak)) int fcCtlrFind(FcCtlrRow*, int) { return -1; }
__attribute__((weak)) int fcRestart(int) { return -1; }
__attribute__((weak)) int fcLoginListGet(int, int* count, FcLogin*) {
    *count = 0;
    return -1;
}
__attribute__((weak)) int fcRescan(int) { return -1; }
__attribute__((weak)) int fcIdChannel(int, int) { return -1; }
__attribute__((weak)) int setFcHardId(int, int) { return -1; }
__attribute__((weak)) int setFcFrameSize(int, int) { return -1; }
__attribute__((weak)) int fcPortModeSet(int, int) { return -1; }
__attribute__((weak)) int fcConnTypeSet(int, int) { return -1; }
__attribute__((weak)) int fcFibreSpeedSet(int, int) { return -1; }
__attribute__((weak)) UINT32 getFcChanMask(int) { return 0; }
__attribute__((weak)) int setFcChanMask(int, UINT32) { return -1; }
__attribute__((weak)) const char* hostTypeStrGet(int) { return ""; }
__attribute__((weak)) int setHost(int, char*) { return -1; }
__attribute__((weak)) int fcinTestForVarnelith(struct tdev*) { return 0; }
__attribute__((weak)) int ssaCtlrFind(SsaCtlrRow*, int) { return -1; }
__attribute__((weak)) int snmpFindSsaCtlr(int) { return -1; }
__attribute__((weak)) int scsiIdChannel(int, int) { return -1; }
__attribute__((weak)) int scsiRescan(int) { return -1; }

}  // extern "C"
