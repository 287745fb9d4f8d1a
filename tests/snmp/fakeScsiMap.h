// The SCSI host channels' assignments for the SNMP tests (fakeScsiMap.cpp).
#pragma once

#include <string>
#include <vector>

#include "snmp/mapMib.h"

namespace fakescsimap {
struct Assign {
    int chan, id, lun, routerLun;
    std::string comment;
};
extern std::vector<Assign> list;
extern bool refuse;
extern int restarts;
}  // namespace fakescsimap
