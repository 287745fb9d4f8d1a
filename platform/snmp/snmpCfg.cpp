// Start of the platform's SNMP agent at network start: the MIB modules of the
// board's configuration (usrMib2Init, when the image has one), then the agent
// task.
#include "pf/snmp.h"

extern "C" int usrMib2Init(void) __attribute__((weak));

extern "C" int usrSnmpCfgInit(void) {
    if (usrMib2Init) usrMib2Init();
    return snmpdInit() == OK ? 0 : -1;
}
