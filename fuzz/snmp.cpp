// SNMP requests as they arrive on UDP port 161: the message is decoded and,
// when its community is accepted, answered from MIB-II (get, next and set).
#include <cstring>

#include "pf/ios.h"
#include "pf/net.h"
#include "pf/snmp.h"
#include "support/fuzzBoard.h"

namespace {

BOOL anyCommunity(BOOL isSet, const uint8_t* c, uint32_t len, int* view) {
    // "public" reads everything, "icmp" only the ICMP group, "private" sets.
    bool pub = len == 6 && memcmp(c, "public", 6) == 0;
    bool icmp = len == 4 && memcmp(c, "icmp", 4) == 0;
    bool priv = len == 7 && memcmp(c, "private", 7) == 0;
    if (isSet ? !priv : !(pub || icmp)) return FALSE;
    *view = icmp ? 2 : 1;
    return TRUE;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool up = false;
    if (!up) {
        up = true;
        fuzz::kernelUp();
        iosInit(30, 50, "/null");
        netLibInit();
        static const uint32_t all[] = {1};
        static const uint32_t icmp[] = {1, 3, 6, 1, 2, 1, 5};
        snmpViewAdd(1, all, 1);
        snmpViewAdd(2, icmp, 7);
        snmpCommunityHookSet(anyCommunity);
        m2SysInit((char*)"fuzz", (char*)"contact", (char*)"location", nullptr);
        m2IfInit(nullptr, nullptr);
        m2IpInit(0);
        m2IcmpInit();
        m2TcpInit();
        m2UdpInit();
    }
    static uint8_t out[SNMP_MAX_MSG];
    if (size > SNMP_MAX_MSG) size = SNMP_MAX_MSG;
    int n = snmpdProcess(data, (uint32_t)size, nullptr, out, sizeof out);
    if (n < 0 || n > SNMP_MAX_MSG) abort();
    // What the agent answers decodes again.
    static SnmpPkt back;
    if (n > 0 && snmpMsgDecode(out, (uint32_t)n, &back) != 0) abort();
    return 0;
}
