// Weak defaults of what the mode pages call in their neighbours (see
// comctl.h); each owner's own routine takes their place when linked in.
#include "routing/comctl.h"

extern "C" {

// Parallel SCSI host side: no host assignment page yet.
__attribute__((weak)) int scsintModePage22(UINT8*, int, int, int) { return 0; }
// SSA: no adapters yet.
__attribute__((weak)) void* ssaCtrlGet(int) { return nullptr; }
__attribute__((weak)) int ssaGetWebMap(int, UINT32*, int, int*, int*) { return -1; }
__attribute__((weak)) int ssaGetPmcSlot(void*) { return 0; }
// No SCSI or SSA channels known yet.
__attribute__((weak)) int comctlChannelCounts(int* si, int* st, int* ssa) {
    *si = *st = *ssa = 0;
    return 0;
}

}  // extern "C"
