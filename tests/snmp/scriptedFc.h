// The Fibre Channel driver as the SNMP tests see it (scriptedFc.cpp): two
// ports on the board's two QLogic functions, their settings in memory.
#pragma once

#include "snmp/fcCtlrRow.h"

namespace scriptedFc {
extern FcCtlrRow ports[3];  // ports 1 and 2
extern int restarts[3];
extern bool absent[3];      // a port whose controller the driver has no record of
extern UINT32 masks[3];     // the ports' stored channel masks
extern bool maskRefused;    // the mask store fails, the old mask stays
void reset();
}  // namespace scriptedFc
