// The disk logical unit.
#include "hw/scsi/lu_priv.h"

const LuType luDiskType = {};
