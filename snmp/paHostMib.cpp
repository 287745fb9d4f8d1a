// The host table (paHost group, .7) and the environment table (envData,
// .11) of the enterprise MIB. Host rows are working copies: a Get fills one
// from access control's records, a Set stores it back column by column;
// hostCommand 1 applies the stored records to the online hosts.
#include "snmp/paHostMib.h"

#include <stdio.h>
#include <string.h>

#include "access/pvl.h"
#include "board/envmon.h"
#include "routing/bnxcc.h"
#include "snmp/agentMibExt.h"
#include "snmp/enterpriseMib.h"

extern "C" {
// Answers reads of host and environment rows through the shared table helpers and turns Sets into
// changes of access control's records. A host row is given its defaults by paHostInitializeEntry
// before pvlSnmpGet fills it. A Set is checked variable by variable in paHost_test. After that
// paHost_set loads the host, changes its columns one at a time and stores each before the next. A
// missing host is created when the request carries its hostWWName, wherever in the request that
// stands. The environment group has no set function.
UINT32 paHostScalars = 0;
}

namespace {

using namespace entmib;

// The longest text a Set may carry. setText puts a terminator behind it, so each field it writes
// needs 33 bytes.
constexpr int kText = 32;

void hostValue(SnmpPkt* pkt, SnmpVb* vb, uint32_t col, void* p) {
    const HostTableEntry& h = *static_cast<HostTableEntry*>(p);
    switch (col) {
        case 1: getproc_got_int32(pkt, vb, (INT32)h.hostIndex); break;
        case 2: getproc_got_int32(pkt, vb, (INT32)h.hostRowStatus); break;
        case 3: gotText(pkt, vb, h.hostWWName, kText); break;
        case 4: gotText(pkt, vb, h.hostName, kText); break;
        case 5: gotText(pkt, vb, h.hostType, kText); break;
        case 6: gotText(pkt, vb, h.hostPortID, kText); break;
        case 7: getproc_got_int32(pkt, vb, (INT32)h.hostSANConnection); break;
        case 8: getproc_got_int32(pkt, vb, (INT32)h.hostConnectionType); break;
        // The ITL data is sent as 256 raw bytes and the LUN map as 512. hostColTest accepts
        // exactly these lengths, so a value that was read can be sent back unchanged.
        case 9: getproc_got_string(pkt, vb, 256, h.hostITLData, SNMP_OCTET_STRING); break;
        case 10: {
            // The four bytes are copied as they stand, which keeps the address in the byte order
            // of hostIPAddr and puts no demand on that field's alignment.
            UINT32 a;
            memcpy(&a, h.hostIPAddr, 4);
            getproc_got_ip_address(pkt, vb, a);
            break;
        }
        case 11: getproc_got_int32(pkt, vb, (INT32)h.hostLunType); break;
        case 12: getproc_got_string(pkt, vb, 512, h.hostLunMap, SNMP_OCTET_STRING); break;
        case 13: getproc_got_int32(pkt, vb, (INT32)h.hostInbandAccess); break;
        default: getproc_error(pkt, vb, GEN_ERR); break;
    }
}

int hostRow(int next, const uint32_t* idx, uint32_t idxLen, void* p, uint32_t* out, uint32_t* outLen) {
    HostTableEntry* h = static_cast<HostTableEntry*>(p);
    if (!next) {
        if (idxLen != 1 || idx[0] > 0x7fffffff) return -1;
        // The defaults go in first, so a field that the reader leaves alone does not show data
        // from an earlier use of the buffer.
        paHostInitializeEntry(h, (int)idx[0]);
        return pvlSnmpGet(h, (int)idx[0], 0) == 0 ? 0 : -1;
    }
    // With no index the search starts after 0. Further sub-identifiers are ignored, since {4, 9}
    // also sorts before the rows of hosts above 4.
    uint32_t n = idxLen ? idx[0] : 0;
    if (n > 0x7fffffff) return -1;
    paHostInitializeEntry(h, -1);
    if (pvlSnmpGet(h, (int)n, 1) != 0) return -1;
    // The index is taken from the row and not from n, because numbers may have gaps: the host
    // after 3 can be 7.
    out[0] = h->hostIndex;
    *outLen = 1;
    return 0;
}

const uint32_t kHostHead[] = {2, 1};
const Table hostTable = {kHostHead, 2, 13, hostRow, hostValue};

// ---- environment table (.11.1.1.c.n)

void envValue(SnmpPkt* pkt, SnmpVb* vb, uint32_t col, void* p) {
    const EnvDataRow& e = *static_cast<EnvDataRow*>(p);
    // The order must follow the columns, as column c is texts[c - 2]: column 2 is the name, column
    // 7 the value and column 9 the unit.
    const char* texts[] = {e.name, e.nominalLow, e.nominalHigh, e.warningLow, e.warningHigh, e.value, e.status, e.unit};
    if (col == 1) getproc_got_int32(pkt, vb, e.index);
    else if (col >= 2 && col <= 9) gotText(pkt, vb, texts[col - 2], col == 2 ? sizeof e.name : 32);
    else getproc_error(pkt, vb, GEN_ERR);
}

int envRow(int next, const uint32_t* idx, uint32_t idxLen, void* p, uint32_t* out, uint32_t* outLen) {
    EnvDataRow* e = static_cast<EnvDataRow*>(p);
    if (!next) {
        if (idxLen != 1 || idx[0] > 0x7fffffff) return -1;
        return envDataSnmpGet(e, (int)idx[0], 0) == 0 ? 0 : -1;
    }
    uint32_t n = idxLen ? idx[0] : 0;
    // The range is tested before the cast, so a number too large for an int ends the walk and does
    // not become a negative start.
    if (n > 0x7fffffff || envDataSnmpGet(e, (int)n, 1) != 0) return -1;
    out[0] = (uint32_t)e->index;
    *outLen = 1;
    return 0;
}

const uint32_t kEnvHead[] = {1, 1};
const Table envTable = {kEnvHead, 2, 9, envRow, envValue};

void envDataEntry_get(SnmpPkt* pkt, SnmpVb** vbs, int n, const SnmpMibNode* node) {
    for (int i = 0; i < n; i++) {
        const uint32_t* ids;
        uint32_t len = snmpInstance(vbs[i], node, &ids);
        tableGet(pkt, vbs[i], ids, len, envTable);
    }
}

void envDataEntryNext(SnmpPkt* pkt, SnmpVb** vbs, int n, const SnmpMibNode* node) {
    for (int i = 0; i < n; i++) {
        const uint32_t* ids;
        uint32_t len = snmpInstance(vbs[i], node, &ids);
        if (!tableNext(pkt, vbs[i], ids, len, envTable)) nextproc_no_next(pkt, vbs[i]);
    }
}

// ---- hostCommand (.7.1.0) and the host table (.7.2.1.c.n)

bool isCommand(const uint32_t* ids, uint32_t len) { return len >= 1 && ids[0] == 1; }

void paHost_get(SnmpPkt* pkt, SnmpVb** vbs, int n, const SnmpMibNode* node) {
    for (int i = 0; i < n; i++) {
        const uint32_t* ids;
        uint32_t len = snmpInstance(vbs[i], node, &ids);
        if (isCommand(ids, len)) {
            if (len == 2 && ids[1] == 0) getproc_got_int32(pkt, vbs[i], 0);
            else getproc_nosuchins(pkt, vbs[i]);
        } else {
            tableGet(pkt, vbs[i], ids, len, hostTable);
        }
    }
}

void paHostNext(SnmpPkt* pkt, SnmpVb** vbs, int n, const SnmpMibNode* node) {
    for (int i = 0; i < n; i++) {
        const uint32_t* ids;
        uint32_t len = snmpInstance(vbs[i], node, &ids);
        SnmpVb* vb = vbs[i];
        static const uint32_t cmd[] = {1, 0};
        // Names before 1.0, such as an empty one or {1}, lead to the command. 1.0 itself and later
        // names go on to the table, whose rows start with 2.1.
        if (snmpOidCompare(ids, len, cmd, 2) < 0) {
            nextproc_next_instance(pkt, vb, 2, cmd);
            getproc_got_int32(pkt, vb, (INT32)paHostScalars);
        } else if (!tableNext(pkt, vb, ids, len, hostTable)) {
            nextproc_no_next(pkt, vb);
        }
    }
}

// The row's column kinds and the checks of a Set value; 0 or the error.
int hostColTest(const SnmpVb* vb, uint32_t col) {
    switch (col) {
        case 1:
        case 2:
        case 13: return typeCheck(vb, K_INT);
        case 3:
        case 4:
        case 5:
        case 6:
            if (int e = typeCheck(vb, K_STRING)) return e;
            return vb->dataLen <= kText ? 0 : WRONG_VALUE;
        case 9:
            if (int e = typeCheck(vb, K_STRING)) return e;
            return vb->dataLen == 256 ? 0 : WRONG_VALUE;
        case 12:
            if (int e = typeCheck(vb, K_STRING)) return e;
            return vb->dataLen == 512 ? 0 : WRONG_VALUE;
        case 11: {
            if (int e = typeCheck(vb, K_INT)) return e;
            // As an unsigned number -1 is 4294967295, so negative values count as above 2. Values
            // above 2 are refused only while pvlState is 2; in another state they pass.
            UINT32 v = (UINT32)setInt(vb);
            if (v <= 2 || pvlState != 2) return 0;
            printf("Failed the range test on lun type with %i\n", (int)v);
            return WRONG_VALUE;
        }
        // Columns 7, 8 and 10 can be read but have no case here, so a Set of them is refused.
        default: return GEN_ERR;
    }
}

// The host record a request names: its number, or 0 when the name is not a
// row of the host table.
UINT32 hostOf(const uint32_t* ids, uint32_t len, uint32_t* col) {
    const uint32_t* idx;
    uint32_t idxLen;
    // 0 is free to mean "no host" because an index below 1 is refused here. Use col only after a
    // nonzero result, since it may not have been filled otherwise.
    if (!tableName(hostTable, ids, len, col, &idx, &idxLen) || idxLen != 1 || idx[0] < 1 || idx[0] > 0x7fffffff)
        return 0;
    return idx[0];
}

// The last hostWWName of the request for host h that fits a record, or null.
const SnmpVb* creatingName(SnmpVb** vbs, int n, const SnmpMibNode* node, UINT32 h) {
    const SnmpVb* found = nullptr;
    for (int i = 0; i < n; i++) {
        const uint32_t* ids;
        uint32_t col, len = snmpInstance(vbs[i], node, &ids);
        // The host is compared first because col is sure to be filled only for a real row. A later
        // match replaces an earlier one, and type and length are checked on the last alone: names
        // of 17 and then 40 bytes give null.
        if (hostOf(ids, len, &col) == h && col == 3) found = vbs[i];
    }
    return found && found->type == SNMP_OCTET_STRING && found->dataLen <= kText ? found : nullptr;
}

bool hostExists(UINT32 h) {
    // The row carries 768 bytes of maps, which static keeps off the stack of the task. All calls
    // share it, so they must not overlap.
    static HostTableEntry row;
    paHostInitializeEntry(&row, (int)h);
    return pvlSnmpGet(&row, (int)h, 0) == 0;
}

// The test step stores nothing: a host the request creates is created by
// the set step, before its other columns are stored.
void paHost_test(SnmpPkt* pkt, SnmpVb** vbs, int n, const SnmpMibNode* node) {
    for (int i = 0; i < n; i++) {
        const uint32_t* ids;
        uint32_t col, len = snmpInstance(vbs[i], node, &ids);
        SnmpVb* vb = vbs[i];
        if (isCommand(ids, len)) {
            if (len != 2 || ids[1] != 0) testproc_error(pkt, vb, NO_SUCH_NAME);
            else if (int e = typeCheck(vb, K_INT)) testproc_error(pkt, vb, e);
            else if (setInt(vb) != 1) testproc_error(pkt, vb, WRONG_VALUE);  // only 1 does anything
            else testproc_good(pkt, vb);
            continue;
        }
        UINT32 h = hostOf(ids, len, &col);
        if (!h) {
            // Looking at the name again tells two errors apart: a real column with a bad index,
            // such as host 0, is NO_SUCH_NAME, and a name outside the columns is GEN_ERR. ids and
            // len may be overwritten because this variable needs them no more.
            testproc_error(pkt, vb, tableName(hostTable, ids, len, &col, &ids, &len) ? NO_SUCH_NAME : GEN_ERR);
            continue;
        }
        // A missing host passes this check for each of its columns if the request names it in
        // column 3, before or after them. paHost_set searches the whole request in the same way.
        if (!hostExists(h) && !creatingName(vbs, n, node, h)) {
            testproc_error(pkt, vb, NO_SUCH_NAME);
            continue;
        }
        int e = hostColTest(vb, col);
        // hostIndex names the record the row is stored in: another number
        // would overwrite that host's record with this one's data.
        if (!e && col == 1 && (UINT32)setInt(vb) != h) e = WRONG_VALUE;
        if (e) testproc_error(pkt, vb, e);
        else testproc_good(pkt, vb);
    }
}

void setText(char* field, const SnmpVb* vb) {
    // k is at most 32, so the terminator lands at the latest in the 33rd byte.
    UINT32 k = vb->dataLen > kText ? kText : vb->dataLen;
    memcpy(field, vb->data, k);
    field[k] = 0;
}

// One column of host h stored from row; 0 or the error.
int hostColSet(HostTableEntry* row, UINT32 h, uint32_t col, const SnmpVb* vb) {
    INT32 v = setInt(vb);
    // Columns 2 and 13 act on host h directly. The other cases change one field of row and store
    // the row, so it must already hold the rest of the host's data.
    switch (col) {
        case 1: row->hostIndex = (UINT32)v; return pvlSnmpSet(row, 0) == 0 ? 0 : COMMIT_FAILED;
        case 2:
            if (v == 2) return pvlInitOffline((int)h) == 0 ? 0 : COMMIT_FAILED;
            if (v == 6) return pvlWwnSet((int)h, 0, 0) == 0 ? 0 : COMMIT_FAILED;
            return COMMIT_FAILED;
        case 3: setText(row->hostWWName, vb); return pvlSnmpSet(row, 0) == 0 ? 0 : COMMIT_FAILED;
        case 4: setText(row->hostName, vb); return pvlSnmpSet(row, 0) == 0 ? 0 : COMMIT_FAILED;
        case 5: setText(row->hostType, vb); return pvlSnmpSet(row, 0) == 0 ? 0 : COMMIT_FAILED;
        case 6: setText(row->hostPortID, vb); return pvlSnmpSet(row, 0) == 0 ? 0 : COMMIT_FAILED;
        case 9: memcpy(row->hostITLData, vb->data, 256); return pvlSnmpSet(row, 0) == 0 ? 0 : COMMIT_FAILED;
        case 11: row->hostLunType = (UINT32)v; return pvlSnmpSet(row, 0) == 0 ? 0 : COMMIT_FAILED;
        case 12: memcpy(row->hostLunMap, vb->data, 512); return pvlSnmpSet(row, 4) == 0 ? 0 : COMMIT_FAILED;
        case 13: return pvlHostInbandAccessSet((int)h, v) == 0 ? 0 : COMMIT_FAILED;
        default: return COMMIT_FAILED;
    }
}

void paHost_set(SnmpPkt* pkt, SnmpVb** vbs, int n, const SnmpMibNode* node) {
    static HostTableEntry row;
    // 0 means that no host is loaded yet; a valid name gives a number from 1 up.
    UINT32 rowOf = 0;
    bool failed = false;
    for (int i = 0; i < n; i++) {
        const uint32_t* ids;
        uint32_t col, len = snmpInstance(vbs[i], node, &ids);
        SnmpVb* vb = vbs[i];
        // After the first failure the remaining variables are refused without being tried. Columns
        // stored before it stay stored.
        if (failed) {
            setproc_error(pkt, vb, COMMIT_FAILED);
            continue;
        }
        int e = 0;
        if (isCommand(ids, len)) {
            paHostScalars = (UINT32)setInt(vb);
            // The flush runs only when the records could be applied, because || stops at the first
            // failure.
            if (pvlAccessApply() != 0 || pvlFileFlush() != 0) e = COMMIT_FAILED;
        } else {
            UINT32 h = hostOf(ids, len, &col);
            // Neighbouring columns of one host share a single load. Hosts 3, 3, 5, 3 in a request
            // take three loads, and the second load of host 3 sees the columns stored before.
            if (h != rowOf) {
                rowOf = h;
                paHostInitializeEntry(&row, (int)h);
                if (pvlSnmpGet(&row, (int)h, 0) != 0) {
                    // A new host: its name first, as one record.
                    paHostInitializeEntry(&row, (int)h);
                    const SnmpVb* name = creatingName(vbs, n, node, h);
                    if (name) setText(row.hostWWName, name);
                    // The new record is stored before hostColSet handles the column that led here,
                    // so columns that act on the host by its number find it in place.
                    if (!name || pvlSnmpSet(&row, 8) != 0) e = COMMIT_FAILED;
                }
            }
            if (!e) e = hostColSet(&row, h, col, vb);
        }
        if (e) {
            failed = true;
            setproc_error(pkt, vb, e);
        } else {
            setproc_good(pkt, vb);
        }
    }
}

Group paHostGroup = {{nullptr, 0, paHost_test, paHost_get, paHost_set, paHostNext, nullptr}, {}, {7}, 1};
Group envGroup = {{nullptr, 0, nullptr, envDataEntry_get, nullptr, envDataEntryNext, nullptr}, {}, {11}, 1};

}  // namespace

extern "C" {

void paHostInitializeEntry(HostTableEntry* row, int index) {
    // Zeroing the whole row leaves its text fields empty and terminated. The lines below set only
    // the defaults that are not zero.
    memset(row, 0, sizeof *row);
    row->hostIndex = (UINT32)index;
    strcpy(row->hostWWName, "FFFFFFFF:FFFFFFFF");
    memset(row->hostIPAddr, 0xFF, 4);
    for (int i = 0; i < 256; i++) row->hostLunMap[i].set(0xFFFF);
    // The check keeps both writes within the 256 entries and skips them for a LUN outside. For
    // bnxCCLun = 5, hostITLData[5] becomes 1 and hostLunMap[5] becomes 5, while the other entries
    // stay 0 and 0xFFFF.
    if (bnxCCLun >= 0 && bnxCCLun < 256) {
        row->hostITLData[bnxCCLun] = 1;
        row->hostLunMap[bnxCCLun].set((UINT16)bnxCCLun);
    }
}

int hostEntryDump(const HostTableEntry* row, int brief) {
    printf("*** HOST TABLE ENTRY ***\n");
    printf("hostIndex           %d\n", (int)row->hostIndex);
    printf("hostRowStatus       %d\n", (int)row->hostRowStatus);
    printf("hostWWName          %s\n", row->hostWWName);
    printf("hostName            %s\n", row->hostName);
    printf("hostType            %s\n", row->hostType);
    printf("hostPortID          %s\n", row->hostPortID);
    printf("hostSANConnection   %d\n", (int)row->hostSANConnection);
    printf("hostConnectionType  %d\n", (int)row->hostConnectionType);
    printf("hostIPAddr          %d.%d.%d.%d\n", row->hostIPAddr[0], row->hostIPAddr[1], row->hostIPAddr[2],
           row->hostIPAddr[3]);
    if (!brief) {
        printf("*** ITL Data ***\n");
        for (int i = 0; i < 256; i++) {
            printf("%1d ", row->hostITLData[i]);
            // Breaking after every 32nd value gives eight lines, the first with entries 0 to 31.
            if (i % 32 == 31) printf("\n");
        }
    }
    return 0;
}

// No host number is passed, so row->hostIndex has to name the record before the call.
int hostDataSet(HostTableEntry* row) { return pvlSnmpSet(row, 0); }
int initFakeHostTable(void) { return 0; }

int paHostMibInit(void) {
    paHostScalars = 0;
    // The environment group is registered even when the host group fails, so -1 does not mean that
    // neither is in service.
    int rc = groupRegister(&paHostGroup);
    if (groupRegister(&envGroup) != 0) rc = -1;
    return rc;
}

}  // extern "C"
