// Requests to the router's own MIB groups as they arrive on UDP port 161:
// instances of every length and value reach the enterprise groups' and the
// Fibre Channel management MIB's get and next routines (read community
// only: the sets act on the board).
#include <cstring>

#include "pf/ios.h"
#include "pf/net.h"
#include "pf/sem.h"
#include "pf/snmp.h"
#include "snmp/agentMib.h"
#include "snmp/ctlrMib.h"
#include "snmp/fcMgmtMib.h"
#include "snmp/mapMib.h"
#include "snmp/paHostMib.h"
#include "snmp/snmpTraps.h"
#include "support/fuzzBoard.h"

namespace {

BOOL readOnly(BOOL isSet, const uint8_t* c, uint32_t len, int* view) {
    if (isSet || len != 6 || memcmp(c, "public", 6) != 0) return FALSE;
    *view = 1;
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
        snmpViewAdd(1, all, 1);
        snmpCommunityHookSet(readOnly);
        snmpTrapMutex = semMCreate(SEM_Q_PRIORITY);
        agentMibInit();
        paHostMibInit();
        mapMibInit();
        ctlrMibInit();
        varnelithFcMgmtInit();
    }
    static uint8_t out[SNMP_MAX_MSG];
    if (size > SNMP_MAX_MSG) size = SNMP_MAX_MSG;
    int n = snmpdProcess(data, (uint32_t)size, nullptr, out, sizeof out);
    if (n < 0 || n > SNMP_MAX_MSG) abort();
    static SnmpPkt back;
    if (n > 0 && snmpMsgDecode(out, (uint32_t)n, &back) != 0) abort();
    return 0;
}
