// Access control's host-table routines as the SNMP tests see them: 128
// records in memory, with the calls counted.
#include "snmp/fakeAccess.h"

#include <stdio.h>
#include <string.h>

namespace fakeaccess {
// Keeps host records in an array indexed by their own number, with a parallel array of flags
// telling which rows are in use. Tests empty both with reset() and fill rows with add(); the C
// routines then read and change the same arrays, and the counters show which calls were made. Rows
// run from 1 to 128, so entry 0 is left unused and no index needs shifting.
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
}  // namespace fakeaccess

using namespace fakeaccess;

extern "C" {

// With next set, the search starts after index and skips unused rows: from 0 with only row 3 in
// use it gives row 3, and from 128 it fails. On failure *row is left untouched.
int pvlSnmpGet(HostTableEntry* row, int index, int next) {
    int i = next ? index + 1 : index;
    if (i < 1) i = next ? 1 : i;
    if (next)
        while (i <= 128 && !used[i]) i++;
    if (i < 1 || i > 128 || !used[i]) return -1;
    *row = records[i];
    return 0;
}

int pvlSnmpSet(HostTableEntry* row, int mode) {
    int i = (int)row->hostIndex;
    if (refuseStores || i < 1 || i > 128) return -1;
    if (mode == 8) creates++;
    records[i] = *row;
    used[i] = true;
    return 0;
}

int pvlInitOffline(int) { return 0; }
int pvlWwnSet(int index, UINT32 hi, UINT32 lo) {
    if (index < 1 || index > 128) return -1;
    // Only a name of two zero words frees the row; the record's contents stay behind.
    if (hi == 0 && lo == 0) used[index] = false;
    return 0;
}
int pvlHostInbandAccessSet(int index, int rights) {
    if (index < 1 || index > 128 || !used[index]) return -1;
    records[index].hostInbandAccess = (UINT32)(rights & 15);
    return 0;
}
int pvlAccessApply(void) {
    applies++;
    return 0;
}
int pvlFileFlush(void) {
    flushes++;
    return 0;
}

}  // extern "C"
