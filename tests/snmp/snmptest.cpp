// Helpers of the SNMP tests.
#include "snmp/snmptest.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "pf/net.h"

namespace snmptest {

// Reaches the agent over the host's loopback in two ways: through net-snmp's tools, or with a raw
// datagram the caller has built. Both take the port from netHostPort(161), so they find the agent
// on this process's slot.
std::string agentAddr() { return "127.0.0.1:" + std::to_string(netHostPort(161)); }

int tool(const std::string& name, const std::string& community, const std::string& args, std::string* out,
         int timeout) {
    if (out) out->clear();
    // Error text is merged into the output, so tests can search it for words such as badValue. The
    // community stands in single quotes and must hold none itself.
    return nettest::runHost(name + " -v1 -On -r0 -t" + std::to_string(timeout) + " -c '" + community + "' " +
                                agentAddr() + " " + args + " 2>&1",
                            out);
}

std::string exchange(const std::string& msg, int ms) {
    nettest::HostBlock hb;
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons((uint16_t)netHostPort(161));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sendto(s, msg.data(), msg.size(), 0, (sockaddr*)&a, sizeof a);
    pollfd p{s, POLLIN, 0};
    std::string r;
    // An empty datagram gives the same "" as a timeout.
    if (poll(&p, 1, ms) == 1) {
        char buf[2048];
        ssize_t n = recv(s, buf, sizeof buf, 0);
        if (n > 0) r.assign(buf, (size_t)n);
    }
    close(s);
    return r;
}

}  // namespace snmptest
