// What the SSA device provider uses of the Fibre Channel target side, with a
// weak default until it is linked in: the switch that keeps unit attentions
// from new nexuses.
#include "fc/ssatarg.h"

__attribute__((weak)) int fctDisableUnitAttention = 0;
