// The enterprise MIB's controller list, which snmpCtlrInit builds and the
// drivers' SNMP rows read; kept apart from the tables so that a reader of
// the list links without them.
#include "snmp/ctlrMib.h"

extern "C" {

SnmpCtlr snmpCtlrList[SNMP_MAX_CTLRS];
int snmpNCtlrs = 0;

}  // extern "C"
