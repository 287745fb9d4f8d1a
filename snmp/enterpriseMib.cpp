// Helpers of the enterprise MIB's groups: registration below the enterprise
// prefix, scalar and table instances, Set value types.
#include "snmp/enterpriseMib.h"

#include <string.h>

namespace entmib {

// Returns 0 on success and -1 on failure. The node's prefix points into the Group itself, so the
// Group must stay in place while registered.
int groupRegister(Group* g) {
    memcpy(g->oid, varnelithEnterpriseOid, sizeof varnelithEnterpriseOid);
    memcpy(g->oid + ENT_PREFIX_LEN, g->suffix, g->suffixLen * sizeof(uint32_t));
    g->node.prefix = g->oid;
    g->node.prefixLen = ENT_PREFIX_LEN + g->suffixLen;
    // Removal comes first so that registering the same group again starts from an unlinked node.
    snmpMibRemove(&g->node);
    return snmpMibRegister(&g->node) == OK ? 0 : -1;
}

int typeCheck(const SnmpVb* vb, Kind kind) {
    switch (kind) {
        case K_INT:
        case K_UINT:
            return vb->type == SNMP_INTEGER || vb->type == SNMP_GAUGE || vb->type == SNMP_COUNTER ||
                           vb->type == SNMP_TIMETICKS
                       ? 0
                       : WRONG_TYPE;
        case K_STRING: return vb->type == SNMP_OCTET_STRING ? 0 : WRONG_TYPE;
        case K_IP: return vb->type == SNMP_IP_ADDRESS ? 0 : WRONG_TYPE;
    }
    return WRONG_TYPE;
}

// Unsigned types are reinterpreted, so a gauge of 4294967295 comes back as -1.
int32_t setInt(const SnmpVb* vb) { return vb->type == SNMP_INTEGER ? vb->intVal : (int32_t)vb->uintVal; }

// Expects cols in ascending order and returns 0 when no scalar follows. With cols 1, 2, 5, the
// name 2.0 gives 5, but a bare 2 gives 2, since 2.0 sorts after it.
uint32_t scalarNext(const uint32_t* ids, uint32_t len, const uint8_t* cols, int n) {
    for (int i = 0; i < n; i++) {
        uint32_t inst[2] = {cols[i], 0};
        if (snmpOidCompare(inst, 2, ids, len) > 0) return cols[i];
    }
    return 0;
}

uint32_t scalarCol(const uint32_t* ids, uint32_t len) { return len == 2 && ids[1] == 0 ? ids[0] : 0; }

// Tells whether ids sorts before (-1), inside (0) or after (1) the table. With head 4.1, the name
// 4 gives -1, 4.1.7 gives 0 and 4.2 gives 1.
int tablePlace(const Table& t, const uint32_t* ids, uint32_t len) {
    uint32_t n = len < t.headLen ? len : t.headLen;
    for (uint32_t i = 0; i < n; i++) {
        if (ids[i] != t.head[i]) return ids[i] < t.head[i] ? -1 : 1;
    }
    return len < t.headLen ? -1 : 0;
}

// On success idx points into ids, so it lives only as long as ids; idxLen may be 0.
bool tableName(const Table& t, const uint32_t* ids, uint32_t len, uint32_t* col, const uint32_t** idx,
               uint32_t* idxLen) {
    if (len <= t.headLen || tablePlace(t, ids, len) != 0) return false;
    *col = ids[t.headLen];
    *idx = ids + t.headLen + 1;
    *idxLen = len - t.headLen - 1;
    return *col >= 1 && *col <= t.lastCol;
}

namespace {
// Shared by tableGet and tableNext, so the two must not overlap, and a row must fit in 4096 bytes.
alignas(8) uint8_t rowBuf[4096];
}

void tableGet(SnmpPkt* pkt, SnmpVb* vb, const uint32_t* ids, uint32_t len, const Table& t) {
    uint32_t col, idxLen, out[SNMP_MAX_OID], outLen = 0;
    const uint32_t* idx;
    memset(rowBuf, 0, sizeof rowBuf);
    if (!tableName(t, ids, len, &col, &idx, &idxLen) || t.row(0, idx, idxLen, rowBuf, out, &outLen) != 0) {
        getproc_nosuchins(pkt, vb);
        return;
    }
    t.value(pkt, vb, col, rowBuf);
}

// False means nothing was answered and the search must go on past this table; true means a value
// or an error was answered.
bool tableNext(SnmpPkt* pkt, SnmpVb* vb, const uint32_t* ids, uint32_t len, const Table& t) {
    int place = tablePlace(t, ids, len);
    if (place > 0) return false;
    uint32_t col = 1, idxLen = 0;
    const uint32_t* idx = ids;
    if (place == 0 && len > t.headLen) {
        col = ids[t.headLen];
        // Column 0 sorts before the whole of column 1, so any index after it is dropped.
        if (col == 0) col = 1;
        else if (len > t.headLen + 1) {
            idx = ids + t.headLen + 1;
            idxLen = len - t.headLen - 1;
        }
    }
    // Clearing idxLen makes the next column start at its first row: after the last row of column 2
    // comes the first of column 3.
    for (; col <= t.lastCol; col++, idxLen = 0) {
        uint32_t out[SNMP_MAX_OID], outLen = 0;
        memset(rowBuf, 0, sizeof rowBuf);
        int rc = t.row(1, idx, idxLen, rowBuf, out, &outLen);
        if (rc == -1) continue;
        if (rc != 0) {
            nextproc_error(pkt, vb, rc);
            return true;
        }
        uint32_t inst[SNMP_MAX_OID];
        uint32_t n = 0;
        for (uint32_t i = 0; i < t.headLen; i++) inst[n++] = t.head[i];
        inst[n++] = col;
        for (uint32_t i = 0; i < outLen && n < SNMP_MAX_OID; i++) inst[n++] = out[i];
        nextproc_next_instance(pkt, vb, n, inst);
        t.value(pkt, vb, col, rowBuf);
        return true;
    }
    return false;
}

// The text may fill all max bytes without a terminator.
void gotText(SnmpPkt* pkt, SnmpVb* vb, const char* text, uint32_t max) {
    getproc_got_string(pkt, vb, (uint32_t)strnlen(text, max), text, SNMP_OCTET_STRING);
}

void allErrors(SnmpPkt* pkt, SnmpVb** vbs, int n, int error, void (*answer)(SnmpPkt*, SnmpVb*, int)) {
    for (int i = 0; i < n; i++) answer(pkt, vbs[i], error);
}

}  // namespace entmib
