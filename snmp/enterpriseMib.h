// What the enterprise MIB's groups share: the prefix below which they lie,
// the registration of a group's subtree, instance helpers and the checks of
// a Set value's type.
#pragma once

#include "pf/snmp.h"
#include "pf/types.h"

#define ENT_PREFIX_LEN 7  // 1.3.6.1.4.1.<enterprise>

PF_BEGIN_DECLS

// The enterprise prefix (the enterprise number is a setting).
extern UINT32 varnelithEnterpriseOid[ENT_PREFIX_LEN];

PF_END_DECLS

namespace entmib {

// A group's subtree below the enterprise prefix: the prefix is filled when
// the group registers, so a changed enterprise number takes effect then.
struct Group {
    SnmpMibNode node;
    uint32_t oid[ENT_PREFIX_LEN + 6];
    uint32_t suffix[6];
    uint32_t suffixLen;
};
int groupRegister(Group* g);

// Column kinds of a Set value.
enum Kind { K_INT, K_UINT, K_STRING, K_IP };
// The value's tag fits the column's kind (an INTEGER or an unsigned tag for
// the numeric kinds); WRONG_TYPE otherwise, 0 when it fits.
int typeCheck(const SnmpVb* vb, Kind kind);
// A numeric Set value as given.
int32_t setInt(const SnmpVb* vb);

// Scalars <col>.0 of the listed columns (ascending): the first column whose
// instance follows ids/len, 0 when none does.
uint32_t scalarNext(const uint32_t* ids, uint32_t len, const uint8_t* cols, int n);
// A scalar's instance: <col>.0, the column or 0.
uint32_t scalarCol(const uint32_t* ids, uint32_t len);

// A table below a group's node: head is the part of the name between the
// node's prefix and the column (ending in the entry's arc); a row is found
// by its index (next 0) or as the row after an index (next 1; an empty
// index: the first row). row answers 0 found (with the found row's index in
// out/outLen for next), -1 none, GEN_ERR a row found that cannot be read.
struct Table {
    const uint32_t* head;
    uint32_t headLen;
    uint32_t lastCol;
    int (*row)(int next, const uint32_t* idx, uint32_t idxLen, void* row, uint32_t* out, uint32_t* outLen);
    // Answers column col of row (value, or an error).
    void (*value)(SnmpPkt* pkt, SnmpVb* vb, uint32_t col, void* row);
};
// True when the name (ids below the node) lies in the table; the column
// and the row index.
bool tableName(const Table& t, const uint32_t* ids, uint32_t len, uint32_t* col, const uint32_t** idx,
               uint32_t* idxLen);
// Get: the row's value or no such instance.
void tableGet(SnmpPkt* pkt, SnmpVb* vb, const uint32_t* ids, uint32_t len, const Table& t);
// GetNext in column order; false (nothing answered) past the table's end.
bool tableNext(SnmpPkt* pkt, SnmpVb* vb, const uint32_t* ids, uint32_t len, const Table& t);
// Compares a name below the node with the table's head: <0 before the
// table, 0 inside, >0 after it.
int tablePlace(const Table& t, const uint32_t* ids, uint32_t len);

// A text column (up to its terminating zero, at most max octets).
void gotText(SnmpPkt* pkt, SnmpVb* vb, const char* text, uint32_t max = 512);
// Each variable of a node's call answered with the same error.
void allErrors(SnmpPkt* pkt, SnmpVb** vbs, int n, int error, void (*answer)(SnmpPkt*, SnmpVb*, int));

}  // namespace entmib
