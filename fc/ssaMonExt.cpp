// What the SSA monitor's SNMP rows read of the SNMP agent, with weak
// defaults that stand in until the enterprise MIB is linked in: its
// controller list (empty).
#include "fc/ssaMon.h"

__attribute__((weak)) UINT8 snmpCtlrList[10 * SSA_SNMP_CTLR_ROW];
__attribute__((weak)) int snmpNCtlrs = 0;
