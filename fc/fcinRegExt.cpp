// Weak defaults of the initiator side's records and command path that the
// downstream registration uses (see fcinReg.h); the initiator side's own
// routines take their place when linked in. Until then no port runs
// initiator mode, so nothing is ever sent.
#include "fc/fcinReg.h"

extern "C" {

__attribute__((weak)) FcInCtrl* fcinCtrlGet(int) { return nullptr; }
__attribute__((weak)) FcinTarget* fcinFindTargetByUnitLun(FcInCtrl*, int, int) { return nullptr; }
__attribute__((weak)) FcinCmd* fcinCmdAlloc(FcInCtrl*) { return nullptr; }
__attribute__((weak)) void fcinCmdFree(FcinCmd*) {}
__attribute__((weak)) int fcinSendCommand(FcinCmd*) { return -1; }
__attribute__((weak)) fcReq* fcinCmdBind(FcinCmd*, FcinTarget*) { return nullptr; }
__attribute__((weak)) UINT32 fcinCmdScsiStatus(const FcinCmd*) { return 0xFF; }

}

// The initiator ports' counters and queues for their shows.
#include "fc/fciShow.h"

extern "C" {

__attribute__((weak)) int fcinCtrlCounts(FcInCtrl*, UINT32*, UINT32*, UINT32*) { return -1; }
__attribute__((weak)) int fcinTargetQueues(FcInCtrl*, FcinQueueCount*, int) { return 0; }

}
