// Weak defaults of what the ISP driver calls in the Fibre Channel target
// side and in the world-wide name component; each owner's
// own routine takes their place when linked in.
#include "board/bnx.h"
#include "fc/fcIsp.h"

int fcinPvlRegInterval = 15;
int sysNodeNameMode = 0;
int preSysNodeNameMode = 0;

extern "C" {

// Names from the unit's station address: node 10:00 (or 20:0n per port in
// node-name mode 1) and port 20:0p, followed by the address. 1 when the
// address carries the global override from the vital product data, else 0.
__attribute__((weak)) int fcPortNamesCalc(int ispId, UINT32* nodeHi, UINT32* nodeLo, UINT32* portHi,
                                          UINT32* portLo) {
    UINT32 hi = fc_wwn_hi & 0xFFFF;
    *nodeHi = (sysNodeNameMode == 1 ? (0x2000u | (UINT32)(ispId + 8)) << 16 : 0x10000000u) | hi;
    *nodeLo = fc_wwn_lo;
    *portHi = (0x2000u | (UINT32)ispId) << 16 | hi;
    *portLo = fc_wwn_lo;
    return fc_wwn_lo != my_id_lo ? 1 : 0;
}


// The unit's network address as text when a gateway is configured, else "".
__attribute__((weak)) int gateAddrGet(char* text, int len) {
    if (len > 0) text[0] = 0;
    return 0;
}

}
