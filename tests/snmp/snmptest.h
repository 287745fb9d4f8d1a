// Helpers of the SNMP tests: the agent on the process's port slot with the
// MIB-II groups, and the net-snmp command lines that talk to it.
#pragma once

#include <string>

#include "net/nettest.h"
#include "pf/snmp.h"

namespace snmptest {

// The agent's address for the net-snmp tools ("127.0.0.1:<port>").
std::string agentAddr();
// Runs a net-snmp tool (snmpget, snmpwalk, snmpset) as version 1 with
// numeric names, one try of timeout seconds (long enough for a loaded
// sanitizer build); its exit status and output.
int tool(const std::string& name, const std::string& community, const std::string& args,
         std::string* out, int timeout = 10);
// A datagram to the agent from the host and the answer, "" when none came
// within ms milliseconds.
std::string exchange(const std::string& msg, int ms = 300);

}  // namespace snmptest
