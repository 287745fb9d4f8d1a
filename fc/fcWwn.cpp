// The names of the Fibre Channel ports and the node-name mode: computed at
// each controller's initialisation, read back from the controller record.
#include "fc/fcWwn.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "board/bnx.h"
#include "core/byteOrder.h"
#include "core/cnf.h"
#include "pf/log.h"

// Works out each port's node and port name, either from a stored per-port text or from the base
// address in fc_wwn_hi and fc_wwn_lo, and prints the names and the mode. fcPortNamesCalc only
// returns its results; fcPortNamesGet and the display read what the controller record holds.
// Setting a mode writes the stored setting and asks for a reboot, leaving both globals here as
// they are.
int sysNodeNameMode = 0;
int preSysNodeNameMode = 0;

namespace {

UINT32 be32(const UINT8* p) { return bfGetBe32(p); }

}  // namespace

extern "C" {

// Each 12-character group becomes 8 hex digits and a null, 9 bytes in work, so word k starts at 9
// * k. For example "20:01:00:00:" turns into "20010000" and gives 0x20010000. Groups missing at
// the end give 0.
void wwnPortTextParse(const char* text, int len, UINT32 w[4]) {
    char work[40] = {};
    int n = len < 47 ? len : 47, o = 0;
    for (int i = 0; i < n && o < (int)sizeof work - 1; i++) {
        if (i % 12 == 11) work[o++] = 0;
        else if (i % 3 != 2) work[o++] = text[i];
    }
    for (int k = 0; k < 4; k++) {
        char part[9] = {};
        memcpy(part, work + 9 * k, 8);
        w[k] = (UINT32)strtoul(part, nullptr, 16);
    }
}

// Returns 2 for stored names, 1 when the base address differs from the unit's own in its low word,
// 0 when it does not, and -1 on failure with the outputs untouched.
int fcPortNamesCalc(int port, UINT32* nodeHi, UINT32* nodeLo, UINT32* portHi, UINT32* portLo) {
    FcCtrl* c = fcCtrlOf(port);
    if (c == nullptr) {
        logMsg("Port controller does not exist for port %d.\n", port);
        return -1;
    }
    char text[64] = {};
    int len = (int)sizeof text;
    CnfProducer producer = c->producer;
    int got = CNFget(&producer, 12, text, &len);
    if (got < 0) {
        // ENODATA only means that the port has no names of its own; another error must not pass
        // for that.
        if (errno != ENODATA) {
            logMsg("fcPortNamesCalc: CNGget OPT_WWN_NAME failed.\n");
            return -1;
        }
        // For port 1 the port name's high word gets 0x20010000 and, in mode 1, the node name's
        // gets 0x20090000; the offset of 8 keeps the two apart. Mode 0 leaves the port number out,
        // so the ports share one node name.
        UINT32 p = (UINT32)port;
        *nodeHi = sysNodeNameMode == 1 ? (fc_wwn_hi | (p + 8) << 16 | 0x20000000u) : (fc_wwn_hi | 0x10000000u);
        *nodeLo = fc_wwn_lo;
        *portHi = fc_wwn_hi | p << 16 | 0x20000000u;
        *portLo = fc_wwn_lo;
        return fc_wwn_lo != my_id_lo ? 1 : 0;
    }
    UINT32 w[4];
    wwnPortTextParse(text, len < (int)sizeof text ? len : (int)sizeof text, w);
    *nodeHi = w[0];
    *nodeLo = w[1];
    *portHi = w[2];
    *portLo = w[3];
    return 2;
}

int fcPortNamesGet(int port, UINT32* nodeHi, UINT32* nodeLo, UINT32* portHi, UINT32* portLo) {
    FcCtrl* c = fcCtrlOf(port);
    if (c == nullptr) return -1;
    if (nodeHi) *nodeHi = be32(c->nodeName);
    if (nodeLo) *nodeLo = be32(c->nodeName + 4);
    if (portHi) *portHi = be32(c->portName);
    if (portLo) *portLo = be32(c->portName + 4);
    return 0;
}

int sysNodeNameModeGet(void) { return sysNodeNameMode; }

int sysNodeNameModeSet(int mode) {
    if (mode != 0 && mode != 1) {
        printf("sysNodeNameModeSet: Usage Error, mode can be set to 0 or 1\n");
        return -1;
    }
    UINT8 buf[4];
    bfPutBe32(buf, (UINT32)mode);
    CnfProducer general = CNF_PRODUCER(5, 0);  // "fcG_0"
    if (setCNF(&general, 10, buf, sizeof buf) != 0) {
        printf("sysNodeNameModeSet: the mode could not be stored\n");
        return -1;
    }
    printf("Please REBOOT the box to activate your new mode\n");
    // Success returns the active mode, not the one just stored.
    return preSysNodeNameMode;
}

int sysNodeNameModeShow(void) {
    printf("Active system node name mode is %d\n", preSysNodeNameMode);
    if (sysNodeNameMode != preSysNodeNameMode)
        printf("Configured system node name mode is %d. You need to reboot your box to activate your "
               "configured mode\n",
               sysNodeNameMode);
    printf("\n");
    printf("Mode 0: Node name is the same on all FC Interfaces\n");
    printf("Mode 1: Node name is based on port name, but different from port name\n");
    return sysNodeNameMode;
}

int fcNodeNameShow(void) {
    printf("Active System Node Name Mode is %d\n", preSysNodeNameMode);
    // A nonzero fc_wwn_portset forces the per-port list even in mode 0; otherwise the first port
    // with a controller speaks for all.
    if (preSysNodeNameMode == 0 && fc_wwn_portset == 0) {
        for (int port = 1; port <= FC_MAX_CTRLS; port++) {
            UINT32 hi, lo;
            if (fcPortNamesGet(port, &hi, &lo, nullptr, nullptr) != 0) continue;
            return printf("FC Node WWN: %08x.%08x\n", hi, lo);
        }
        return 0;
    }
    int r = 0;
    for (int port = 1; port <= FC_MAX_CTRLS; port++) {
        UINT32 hi, lo;
        if (fcPortNamesGet(port, &hi, &lo, nullptr, nullptr) != 0) continue;
        r = printf("    FC %d, Node WWN: %08x.%08x\n", port, hi, lo);
    }
    return r;
}

}  // extern "C"
