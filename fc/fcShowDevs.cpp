// The devices each FC port presents to its hosts, as the support dump and
// the operator see them.
#include <stdio.h>

#include "core/amem.h"
#include "fc/fcin.h"
#include "fc/fctarg.h"
#include "scsi/scCmd.h"

// Prints, for one FC port or for both, the table of devices its hosts see, walking the port's
// device-id slots and skipping the empty ones. Ports are numbered from 1 while fctCtrls starts at
// 0; another number, or a port without a controller record, returns -1 before anything is printed.
int fcShowDevsChan(int ispId) {
    if (ispId != 1 && ispId != 2) return -1;
    Sctrl* s = fctCtrls[ispId - 1];
    if (s == nullptr) return -1;
    printf("\nTargets Visible to Hosts on FC %d:\n", ispId);
    printf("LUN Chan  Id  Lun  Vendor   Product          Rev   SN\n");
    printf("-----------------------------------------------------\n");
    UINT8* sn = static_cast<UINT8*>(amemcalloc(1, 96, AMEM_IO));
    for (int devId = 0; devId < FCT_MAX_DEVIDS; devId++) {
        TDEV* t = s->tdevByDevId[devId];
        if (t == nullptr) continue;
        int chan = -1, id = -1, lun = -1;
        if (vcmGetTargetInfo(t, &chan, &id, &lun, nullptr, nullptr) != 0) chan = id = lun = -1;
        char text[84] = "";
        if (sn != nullptr) {
            // Byte 3 of the page is the serial number's length and the text starts at byte 4, so
            // an 80-byte request leaves room for 76 characters.
            int n = scsiGetSn(t, sn, 80) > 0 ? sn[3] : 0;
            if (n > 76) n = 76;
            snprintf(text, sizeof text, "%.*s", n, reinterpret_cast<const char*>(sn + 4));
        }
        const char* inq = reinterpret_cast<const char*>(t->inquiry);
        // INQUIRY text has no terminating null, so each width is also a maximum.
        printf("%3d %3d  %3d  %3d  %8.8s %16.16s %4.4s  %s\n", devId, chan, id, lun, inq + 8, inq + 16, inq + 32, text);
    }
    if (sn != nullptr) amemfree(sn);
    if (s->extraDevices) printf("%d additional devices, only available through MVQ\n", (int)s->extraDevices);
    return 0;
}

int fcShowDevs(void) {
    fcShowDevsChan(1);
    fcShowDevsChan(2);
    return 0;
}
