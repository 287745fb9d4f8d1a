// Weak defaults of what the mode pages call in their neighbours (see
// comctl.h); each owner's own routine takes their place when linked in.
#include "routing/comctl.h"

extern "C" {

// Data mover: no copy manager page yet.
__attribute__((weak)) int sniaCopyModeSense(UINT8*, int) { return 0; }
// No SCSI or SSA channels known yet.
__attribute__((weak)) int comctlChannelCounts(int* si, int* st, int* ssa) {
    *si = *st = *ssa = 0;
    return 0;
}

}  // extern "C"
