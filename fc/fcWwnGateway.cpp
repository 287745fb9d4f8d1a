// Whether a port name is the router's own: its connection-unit name or the
// port name of one of its Fibre Channel ports.
#include "core/byteOrder.h"
#include "fc/fcWwn.h"

extern "C" {

int isThirdPartyGateway(UINT32 nameHi, UINT32 nameLo) {
    if (nameHi == bfGetBe32(fcMgmtConnUnitId) && nameLo == bfGetBe32(fcMgmtConnUnitId + 4)) return 1;
    for (int port = 1; port <= FC_MAX_CTRLS; port++) {
        FcCtrl* c = fcCtrlOf(port);
        if (c && nameHi == bfGetBe32(c->portName) && nameLo == bfGetBe32(c->portName + 4)) return 1;
    }
    return 0;
}

}  // extern "C"
