// The controller list, its tables, the physical device table and the panel
// LEDs of the enterprise MIB.
#include "snmp/ctlrMib.h"

extern "C" {

UINT8 scsiChanInstalled[11];

}  // extern "C"
