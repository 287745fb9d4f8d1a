// Walk rate of the router's SNMP agent: a manager walks MIB-II with GetNext
// requests over UDP, one outstanding at a time, against the same walk of
// net-snmp's own snmpd serving its host's MIB-II, started here on 127.0.0.1
// with a configuration written by this run, in the same run. Reports objects
// per second of each and their ratio.
//
//   bench_snmp_walk [rounds]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <signal.h>
#include <string>
#include <unistd.h>
#include <arpa/inet.h>
#include <sys/socket.h>
#include <sys/time.h>

#include "pf/ios.h"
#include "pf/kernel.h"
#include "pf/net.h"
#include "pf/snmp.h"

namespace {

using Clock = std::chrono::steady_clock;

BOOL benchCommunity(BOOL isSet, const uint8_t* c, uint32_t len, int* view) {
    if (isSet || len != 5 || memcmp(c, "bench", 5) != 0) return FALSE;
    *view = 1;
    return TRUE;
}

// A GetNext request for name, as the manager sends it.
int nextRequest(const SnmpOid& name, int32_t id, uint8_t* out, uint32_t cap) {
    static SnmpPkt pkt;
    pkt.version = 0;
    memcpy(pkt.community, "bench", 5);
    pkt.communityLen = 5;
    pkt.requestId = id;
    pkt.errorStatus = pkt.errorIndex = 0;
    pkt.nVbs = 1;
    pkt.vbs[0].name = name;
    pkt.vbs[0].type = SNMP_NULL;
    int n = snmpMsgEncodeResponse(&pkt, out, cap);
    // The PDU's tag follows the version and the community.
    int at = (out[1] & 0x80 ? 2 + (out[1] & 0x7f) : 2) + 3 + 2 + 5;
    out[at] = SNMP_PDU_NEXT;
    return n;
}

// A manager walking MIB-II (1.3.6.1.2.1) with GetNext over UDP, rounds
// times: objects per second, and the objects of one walk.
double walkRate(int port, int rounds, long* objects) {
    static const uint32_t mib2[] = {1, 3, 6, 1, 2, 1};
    kernelHostBlockBegin();
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    timeval tv{2, 0};
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons((uint16_t)port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    static SnmpPkt answer;
    long n = 0;
    int32_t id = 1;
    auto t0 = Clock::now();
    for (int r = 0; r < rounds; r++) {
        SnmpOid name{};
        name.len = 6;
        memcpy(name.id, mib2, sizeof mib2);
        for (;;) {
            uint8_t req[SNMP_MAX_MSG], ans[SNMP_MAX_MSG];
            int len = nextRequest(name, id++, req, sizeof req);
            sendto(s, req, (size_t)len, 0, (sockaddr*)&to, sizeof to);
            ssize_t got = recv(s, ans, sizeof ans, 0);
            if (got <= 0 || snmpMsgDecode(ans, (uint32_t)got, &answer) != 0 || answer.errorStatus != 0 ||
                answer.nVbs != 1)
                break;
            name = answer.vbs[0].name;
            if (name.len < 6 || memcmp(name.id, mib2, sizeof mib2) != 0) break;
            n++;
        }
    }
    double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    close(s);
    kernelHostBlockEnd();
    *objects = n / rounds;
    return n / secs;
}

}  // namespace

int main(int argc, char** argv) {
    int rounds = argc > 1 ? atoi(argv[1]) : 20;
    kernelEnter("tBench", 100);
    iosInit(30, 50, "/null");
    netLibInit();
    static const uint32_t all[] = {1};
    snmpViewAdd(1, all, 1);
    snmpCommunityHookSet(benchCommunity);
    m2SysInit((char*)"bench router", (char*)"bench", (char*)"bench", nullptr);
    m2IfInit(nullptr, nullptr);
    m2IpInit(0);
    m2IcmpInit();
    m2TcpInit();
    m2UdpInit();
    if (snmpdInit() != OK) {
        fprintf(stderr, "agent did not start\n");
        return 1;
    }
    // net-snmp's agent beside it, on the next port, stopping by itself.
    int agentPort = netHostPort(161);
    int peerPort = agentPort + 3;  // not one of the router's mapped ports
    char dir[] = "/tmp/bfsnmpbenchXXXXXX";
    if (!mkdtemp(dir)) return 1;
    std::string d = dir;
    std::ofstream(d + "/snmpd.conf") << "agentAddress udp:127.0.0.1:" << peerPort << "\nrocommunity bench 127.0.0.1\n";
    std::string start = "SNMP_PERSISTENT_DIR=" + d + " timeout 300 snmpd -f -C -c " + d + "/snmpd.conf -M /dev/null -m '' -Lf " +
                        d + "/snmpd.log -p " + d + "/snmpd.pid >/dev/null 2>&1 &";
    kernelHostBlockBegin();
    if (system(start.c_str()) != 0) return 1;
    sleep(1);
    kernelHostBlockEnd();
    long routerObjects = 0, peerObjects = 0;
    walkRate(agentPort, 1, &routerObjects);  // warm-up
    double router = walkRate(agentPort, rounds, &routerObjects);
    double peer = walkRate(peerPort, rounds, &peerObjects);
    printf("MIB-II walk: router %ld objects at %.0f objects/s, net-snmp snmpd %ld objects at %.0f objects/s, ratio %.2f\n",
           routerObjects, router, peerObjects, peer, peer > 0 ? router / peer : 0.0);
    std::ifstream pidf(d + "/snmpd.pid");
    int pid = 0;
    if (pidf >> pid && pid > 0) kill(pid, SIGTERM);
    kernelHostBlockBegin();
    sleep(1);
    std::string rm = "rm -rf " + d;
    if (system(rm.c_str()) != 0) fprintf(stderr, "cannot remove %s\n", dir);
    kernelHostBlockEnd();
    snmpdDelete();
    kernelLeave();
    return 0;
}
