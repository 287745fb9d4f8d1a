// The cd logical unit.
#include "hw/scsi/lu_priv.h"

const LuType luCdType = {};
