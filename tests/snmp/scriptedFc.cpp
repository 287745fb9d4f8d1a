// The Fibre Channel driver and the initiator layer's serial numbers as the
// SNMP tests script them (the firmware's calls go through these __wrap_
// routines).
#include "snmp/scriptedFc.h"

#include "routing/vcm.h"

#include <stdio.h>
#include <string.h>

namespace scriptedFc {
FcCtlrRow ports[3];
int restarts[3];
bool absent[3];
UINT32 masks[3];
bool maskRefused;

void reset() {
    memset(ports, 0, sizeof ports);
    memset(restarts, 0, sizeof restarts);
    memset(absent, 0, sizeof absent);
    memset(masks, 0, sizeof masks);
    maskRefused = false;
    for (int p = 1; p <= 2; p++) {
        FcCtlrRow& r = ports[p];
        r.fwState = 3;
        r.maxSpeed = 100;
        snprintf(r.portName, sizeof r.portName, "2000000A:0000000%d", p);
        snprintf(r.fwRev, sizeof r.fwRev, "2.01.%02d", p);
        r.loopId = 125;
        r.frameSize = 2048;
        r.topology = p == 1 ? 0 : 4;
        r.transceiver = 2;
        strcpy(r.serial, "data unavailable");
        r.chipType = 2200;
        r.hardId = 255;
        r.portId = 0x0100E0u + (UINT32)p;
        snprintf(r.nodeName, sizeof r.nodeName, "1000000A:00000000");
    }
}
}  // namespace scriptedFc

using namespace scriptedFc;

extern "C" {

int __wrap_fcCtrlInfoGet(FcCtrlInfo* records, int max) {
    static const UINT8 dev[2] = {7, 8};
    for (int i = 0; i < 2 && i < max; i++) {
        memset(&records[i], 0, sizeof records[i]);
        if (absent[i + 1]) continue;  // an absent controller's record stays empty
        records[i].pci.bus = 0, records[i].pci.device = dev[i], records[i].pci.function = 0;
        records[i].port = (UINT32)i;
        records[i].hundred = 100;
    }
    return 2 - absent[1] - absent[2];
}

int __wrap_fcCtlrFind(FcCtlrRow* row, int port) {
    if (port < 1 || port > 2) return -1;
    *row = ports[port];
    return 0;
}

int __wrap_setFcHardId(int port, int id) {
    if (port < 1 || port > 2) return -1;
    ports[port].hardId = id;
    return 0;
}

int __wrap_setFcFrameSize(int port, int size) {
    if (port < 1 || port > 2) return -1;
    ports[port].frameSize = size;
    return 0;
}

UINT32 __wrap_setFcChanMask(int port, UINT32 mask) {
    if (port < 1 || port > 2) return 0;
    mask |= 1u << (port + 9);  // the port's own bit
    if (!maskRefused) masks[port] = mask;
    return mask;
}

UINT32 __wrap_getFcChanMask(int port) { return port >= 1 && port <= 2 ? masks[port] : 0; }

int __wrap_fcRestart(int port) {
    if (port < 1 || port > 2) return -1;
    restarts[port]++;
    return 0;
}

}  // extern "C"

extern "C" {

// The initiator layer's serial number of a device: its page 80h image.
int __wrap_scsiGetSn(TDEV* tdev, UINT8* buf, int max) {
    int n = tdev->serial[3] + 4 < max ? tdev->serial[3] + 4 : max;
    memcpy(buf, tdev->serial, (size_t)n);
    return n;
}

}  // extern "C"
