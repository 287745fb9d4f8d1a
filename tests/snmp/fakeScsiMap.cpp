// The SCSI host channels' assignments as the SNMP tests see them: a list
// in memory, with a switch that makes every change fail.
#include "snmp/fakeScsiMap.h"

#include <stdio.h>
#include <string.h>

namespace fakescsimap {
// Answers lookups and changes from one vector searched from the front, keyed by channel, id and
// LUN together. Adding looks for the key first, so setScsiAssign never makes a second entry for
// it, and deleting also needs the router LUN to match. The refuse switch stops both, while lookups
// go on working.
std::vector<Assign> list;
bool refuse = false;
int restarts = 0;
}  // namespace fakescsimap

using namespace fakescsimap;

extern "C" {

int saFindAssign(int chan, int id, int lun) {
    for (const Assign& a : list)
        if (a.chan == chan && a.id == id && a.lun == lun) return a.routerLun;
    return -1;
}

int scsiMapSnmpGet(void* row, int chan, int id, int lun) {
    for (const Assign& a : list) {
        if (a.chan != chan || a.id != id || a.lun != lun) continue;
        // The row is six 32-bit words, and the comment's text follows them from byte 24 on.
        UINT32 w[6] = {1, (UINT32)chan, (UINT32)id, (UINT32)lun, (UINT32)a.routerLun, (UINT32)-1};
        memcpy(row, w, sizeof w);
        strcpy(static_cast<char*>(row) + sizeof w, a.comment.c_str());
        return 0;
    }
    return -1;
}

int setScsiAssign(int routerLun, int chan, int id, int lun, char* comment) {
    if (refuse || saFindAssign(chan, id, lun) != -1) return -1;
    list.push_back({chan, id, lun, routerLun, comment});
    return 0;
}

int deleteScsiAssign(int routerLun, int chan, int id, int lun) {
    for (size_t i = 0; i < list.size(); i++) {
        const Assign& a = list[i];
        if (a.chan == chan && a.id == id && a.lun == lun && a.routerLun == routerLun && !refuse) {
            list.erase(list.begin() + (long)i);
            return 0;
        }
    }
    return -1;
}

int restartScsi(int) {
    // Counted before the switch is looked at, so a refused restart shows up too.
    restarts++;
    return refuse ? -1 : 0;
}

}  // extern "C"
