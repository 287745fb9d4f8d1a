// The SCSI host channels' assignments as the SNMP tests script them (the
// firmware's calls go through these __wrap_ routines): a list in memory,
// with a switch that makes every change fail.
#include "snmp/scriptedScsiMap.h"

#include <stdio.h>
#include <string.h>

namespace scriptedScsiMap {
std::vector<Assign> list;
bool refuse = false;
int restarts = 0;
}  // namespace scriptedScsiMap

using namespace scriptedScsiMap;

extern "C" {

int __wrap_saFindAssign(int chan, int id, int lun) {
    for (const Assign& a : list)
        if (a.chan == chan && a.id == id && a.lun == lun) return a.routerLun;
    return -1;
}

int __wrap_scsiMapSnmpGet(UINT32* row, int chan, int id, int lun) {
    for (const Assign& a : list) {
        if (a.chan != chan || a.id != id || a.lun != lun) continue;
        UINT32 w[6] = {1, (UINT32)chan, (UINT32)id, (UINT32)lun, (UINT32)a.routerLun, (UINT32)-1};
        memcpy(row, w, sizeof w);
        strcpy(reinterpret_cast<char*>(row + 6), a.comment.c_str());
        return 0;
    }
    return -1;
}

int __wrap_setScsiAssign(int routerLun, int chan, int id, int lun, const char* comment) {
    if (refuse || __wrap_saFindAssign(chan, id, lun) != -1) return -1;
    list.push_back({chan, id, lun, routerLun, comment});
    return 0;
}

int __wrap_deleteScsiAssign(int routerLun, int chan, int id, int lun) {
    for (size_t i = 0; i < list.size(); i++) {
        const Assign& a = list[i];
        if (a.chan == chan && a.id == id && a.lun == lun && a.routerLun == routerLun && !refuse) {
            list.erase(list.begin() + (long)i);
            return 0;
        }
    }
    return -1;
}

int __wrap_restartScsi(int) {
    restarts++;
    return refuse ? -1 : 0;
}

}  // extern "C"
