// The SCSI host channels' assignments for the SNMP tests (scriptedScsiMap.cpp).
#pragma once

#include <string>
#include <vector>

#include "scsi/scsiMap.h"

namespace scriptedScsiMap {
struct Assign {
    int chan, id, lun, routerLun;
    std::string comment;
};
extern std::vector<Assign> list;
extern bool refuse;
extern int restarts;
}  // namespace scriptedScsiMap
