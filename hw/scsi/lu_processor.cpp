// The processor logical unit.
#include "hw/scsi/lu_priv.h"

const LuType luProcessorType = {};
