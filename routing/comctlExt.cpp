// Weak defaults of what the mode pages call in their neighbours (see
// comctl.h); each owner's own routine takes their place when linked in.
#include "routing/comctl.h"

extern "C" {

// No SCSI or SSA channels known yet.
__attribute__((weak)) int comctlChannelCounts(int* si, int* st, int* ssa) {
    *si = *st = *ssa = 0;
    return 0;
}

}  // extern "C"
