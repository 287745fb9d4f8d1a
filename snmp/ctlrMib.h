// The enterprise MIB's view of the hardware: the controller list built from
// the PCI bus with its tables, the physical device table and the panel LEDs.
#pragma once

#include "pf/types.h"

PF_BEGIN_DECLS

// Set for every SCSI channel (0 to 10) the controller list found.
extern UINT8 scsiChanInstalled[11];

PF_END_DECLS
