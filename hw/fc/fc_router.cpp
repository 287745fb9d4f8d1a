// A downstream router's control LUN as the router sees it from its
// initiator ports: it takes the in-band host registration (MAINTENANCE OUT,
// service action 18h, sub-command 1) in its full and short forms and keeps
// what it was given for the tests to read.
#include <errno.h>

#include <cstring>

#include "hw/bus.h"
#include "hw/fc/isp_priv.h"

namespace hwfc {

namespace {

void check(HwLuTask* t, int key, int asc) {
    t->status = HW_LU_CHECK_CONDITION;
    memset(t->sense, 0, sizeof t->sense);
    t->sense[0] = 0x70;
    t->sense[2] = (UINT8)key;
    t->sense[7] = 10;
    t->sense[12] = (UINT8)asc;
    t->senseLen = HW_LU_SENSE_LEN;
}

UINT32 be32(const UINT8* p) { return (UINT32)p[0] << 24 | (UINT32)p[1] << 16 | (UINT32)p[2] << 8 | p[3]; }

Node* routerAt(int port, int targetId) {
    for (Node* n : world().nodes)
        if (n->port == port && !n->host && n->targetId == targetId && n->router) return n;
    return nullptr;
}

}  // namespace

bool routerRegistration(Node* n, const UINT8* cdb, UINT32 segAddr, UINT32 segLen, HwLuTask* t) {
    if (cdb[0] != 0xA4 || (cdb[1] & 0x1F) != 0x18 || cdb[2] != 0x01) return false;
    t->moved = 0;
    t->senseLen = 0;
    if (n->regRefuse) return check(t, HW_LU_ILLEGAL_REQUEST, 0x24), true;
    UINT32 len = be32(cdb + 6);
    if (len != 108 && len != 3) return check(t, HW_LU_ILLEGAL_REQUEST, 0x24), true;
    UINT8 d[108] = {};
    if (segLen < len || hwDmaRead(segAddr, d, len) != OK) return check(t, HW_LU_ABORTED_COMMAND, 0x4B), true;
    t->moved = len;
    UINT32 stated = (UINT32)d[0] << 8 | d[1];
    if (stated + 2 != len) return check(t, HW_LU_ILLEGAL_REQUEST, 0x26), true;
    if (len == 108) {
        n->regFull++;
        memcpy(n->regData, d, sizeof n->regData);
    } else {
        n->regShort++;
    }
    n->regMinutes = d[2];
    t->status = HW_LU_GOOD;
    return true;
}

}  // namespace hwfc

using namespace hwfc;

extern "C" {

STATUS hwFcRouterRegistrations(int port, int targetId, int* full, int* refreshes, int* minutes, UINT8* data) {
    std::lock_guard<std::recursive_mutex> lk(world().m);
    Node* n = routerAt(port, targetId);
    if (n == nullptr) {
        errno = ENOENT;
        return ERROR;
    }
    if (full) *full = n->regFull;
    if (refreshes) *refreshes = n->regShort;
    if (minutes) *minutes = n->regMinutes;
    if (data) memcpy(data, n->regData, sizeof n->regData);
    return OK;
}

STATUS hwFcRouterRefuse(int port, int targetId, int refuse) {
    std::lock_guard<std::recursive_mutex> lk(world().m);
    Node* n = routerAt(port, targetId);
    if (n == nullptr) {
        errno = ENOENT;
        return ERROR;
    }
    n->regRefuse = refuse != 0;
    return OK;
}

}  // extern "C"
