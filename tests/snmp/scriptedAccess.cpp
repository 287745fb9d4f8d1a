// Access control's host-table routines as the SNMP tests script them
// (the firmware's calls go through these __wrap_ routines): 128 records in
// memory, with the calls counted.
#include "snmp/scriptedAccess.h"

#include <stdio.h>
#include <string.h>

namespace scriptedAccess {
// Serves the wrapped host-table calls from two parallel arrays, one of records and one telling
// which rows are in use. reset() empties them and zeroes the counters, add() prepares a row
// without counting it as a creation, and stores, removals and access changes land in the same
// arrays for a test to inspect.
HostTableEntry records[129];
bool used[129];
int applies = 0, flushes = 0, creates = 0;
bool refuseStores = false;

void reset() {
    memset(records, 0, sizeof records);
    memset(used, 0, sizeof used);
    applies = flushes = creates = 0;
    refuseStores = false;
}

void add(int index, const char* wwn, const char* name) {
    paHostInitializeEntry(&records[index], index);
    snprintf(records[index].hostWWName, sizeof records[index].hostWWName, "%s", wwn);
    snprintf(records[index].hostName, sizeof records[index].hostName, "%s", name);
    used[index] = true;
}
}  // namespace scriptedAccess

using namespace scriptedAccess;

extern "C" {

int __wrap_pvlSnmpGet(HostTableEntry* row, int index, int next) {
    int i = next ? index + 1 : index;
    // A search from a negative index starts at row 1, while an exact read keeps the bad index and
    // fails at the range check.
    if (i < 1) i = next ? 1 : i;
    if (next)
        while (i <= 128 && !used[i]) i++;
    if (i < 1 || i > 128 || !used[i]) return -1;
    *row = records[i];
    return 0;
}

int __wrap_pvlSnmpSet(HostTableEntry* row, int mode) {
    int i = (int)row->hostIndex;
    if (refuseStores || i < 1 || i > 128) return -1;
    // Comes after the refusal check, so a refused creation is not counted.
    if (mode == 8) creates++;
    records[i] = *row;
    used[i] = true;
    return 0;
}

int __wrap_pvlInitOffline(int) { return 0; }
int __wrap_pvlWwnSet(int index, UINT32 hi, UINT32 lo) {
    if (index < 1 || index > 128) return -1;
    if (hi == 0 && lo == 0) used[index] = false;
    return 0;
}
int __wrap_pvlHostInbandAccessSet(int index, int rights) {
    if (index < 1 || index > 128 || !used[index]) return -1;
    // Keeps the low four bits: rights of 0x1F are stored as 15.
    records[index].hostInbandAccess = (UINT32)(rights & 15);
    return 0;
}
int __wrap_pvlAccessApply(void) {
    applies++;
    return 0;
}
int __wrap_pvlFileFlush(void) {
    flushes++;
    return 0;
}

}  // extern "C"
