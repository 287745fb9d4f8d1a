// The tape logical unit.
#include "hw/scsi/lu_priv.h"

const LuType luTapeType = {};
