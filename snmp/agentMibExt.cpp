// Weak stand-ins of what the agent group calls of the Fibre Channel
// node-name mode (see agentMibExt.h); the owner's routines take their place
// when linked.
#include "fc/fcIsp.h"
#include "snmp/agentMibExt.h"

extern "C" {

// The configured mode reads; a change is refused.
__attribute__((weak)) int sysNodeNameModeGet(void) { return sysNodeNameMode; }
__attribute__((weak)) int sysNodeNameModeSet(int) { return -1; }

}  // extern "C"
