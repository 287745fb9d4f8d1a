// Access control's host records for the SNMP tests (scriptedAccess.cpp).
#pragma once

#include "snmp/paHostMib.h"

namespace scriptedAccess {
extern HostTableEntry records[129];
extern bool used[129];
extern int applies, flushes, creates;
extern bool refuseStores;
void reset();
void add(int index, const char* wwn, const char* name);
}  // namespace scriptedAccess
