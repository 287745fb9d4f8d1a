// The Host Resources group (1.3.6.1.2.1.25): the system group, the memory
// size, four storage rows and eleven device rows of this board. Every request
// builds its rows from the board as it is.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "board/filesys.h"
#include "board/sysLib.h"
#include "board/usrConfig_st.h"
#include "core/amem.h"
#include "pf/bootlib.h"
#include "pf/mem.h"
#include "pf/snmp.h"
#include "pf/task.h"
#include "pf/tick.h"
#include "snmp/hostResources.h"

namespace {

// Answers SNMP requests for four subtrees, each bound to its handlers by a node that hrMibInit
// registers. A handler takes what follows the node's OID in each variable binding, checks it or
// finds the next instance after it, then has a value function write the reply. System scalars
// share one pair of templates, and the storage and device tables share tableGet and tableNext,
// which learn their shape from the Table in the node's cookie. The value functions rely on the
// handlers for range checks. Sets go through a test step first, and no set changes any state here.
constexpr uint32_t hrSystemOid[] = {1, 3, 6, 1, 2, 1, 25, 1};
constexpr uint32_t hrMemorySizeOid[] = {1, 3, 6, 1, 2, 1, 25, 2, 2};
constexpr uint32_t hrStorageEntryOid[] = {1, 3, 6, 1, 2, 1, 25, 2, 3, 1};
constexpr uint32_t hrDeviceEntryOid[] = {1, 3, 6, 1, 2, 1, 25, 3, 2, 1};

// The boot line as managers may see it: without its pass phrase.
int bootLineShown(char* out, int cap) {
    const char* line = sysBootLine ? sysBootLine : "";
    int n = 0;
    for (const char* p = line; *p && n < cap - 1;) {
        // The field counts only at the start of the line or after a space, so "xpw=1" is kept.
        // Skipping the spaces behind it as well turns "h=1 pw=abc e=2" into "h=1 e=2", and leaves
        // p just after a space so that a second such field is also caught.
        if ((p == line || p[-1] == ' ') && strncmp(p, "pw=", 3) == 0) {
            while (*p && *p != ' ') p++;
            while (*p == ' ') p++;
            continue;
        }
        out[n++] = *p++;
    }
    while (n > 0 && out[n - 1] == ' ') n--;
    // n stops at cap - 1 at most, so the terminator always fits. The length returned is that of
    // the trimmed text.
    out[n] = 0;
    return n;
}

}  // namespace

// Shell aids of the group.
extern "C" {

const char* sysDate(void) { return ""; }

// The number of tasks: a list of its own for each call, doubled while full.
int sysProc(void) {
    // A list that comes back full may have been cut short, so only n < cap is taken as the real
    // count. The capacity runs from 4096 to 1048576 entries; past that, or when malloc fails, the
    // result is -1.
    for (int cap = 4096; cap <= (1 << 20); cap *= 2) {
        int* ids = static_cast<int*>(malloc(sizeof(int) * (size_t)cap));
        if (ids == nullptr) return -1;
        int n = taskIdListGet(ids, cap);
        free(ids);
        if (n < cap) return n;
    }
    return -1;
}

int numStor(void) { return 0; }
// The tables don't read these counts: storageTable carries its own 4, so changing numStor adds no
// row.
int totStor(void) { return 4 + numStor(); }
int numDevs(void) { return 0; }

}  // extern "C"

namespace {

void hrSystemValue(SnmpPkt* pkt, SnmpVb* vb, uint32_t col) {
    switch (col) {
        // Dividing first drops the part second, so the value moves in steps of 100: at 60 ticks a
        // second, 150 ticks give 2, reported as 200 hundredths.
        case 1: getproc_got_uint32(pkt, vb, (uint32_t)(tickGet() / (ULONG)sysClkRateGet() * 100), SNMP_TIMETICKS); break;
        case 2: getproc_got_string(pkt, vb, 0, "", SNMP_OCTET_STRING); break;
        case 3: {
            BOOT_PARAMS bp;
            memset(&bp, 0, sizeof bp);
            bootStringToStruct(sysBootLine ? sysBootLine : "", &bp);
            // The answer is an index into the device table below: row 1, "Flash Memory", when the
            // boot file's path begins with nvfsRoot, otherwise row 8, "Ethernet".
            getproc_got_int32(pkt, vb, strncmp(bp.bootFile, nvfsRoot, strlen(nvfsRoot)) == 0 ? 1 : 8);
            memset(&bp, 0, sizeof bp);
            break;
        }
        case 4: {
            char text[256];
            int n = bootLineShown(text, sizeof text);
            getproc_got_string(pkt, vb, (uint32_t)n, text, SNMP_OCTET_STRING);
            break;
        }
        case 5: getproc_got_uint32(pkt, vb, 1, SNMP_GAUGE); break;
        case 6: getproc_got_uint32(pkt, vb, (uint32_t)sysProc(), SNMP_GAUGE); break;
        case 7: getproc_got_int32(pkt, vb, 0); break;
        default: getproc_error(pkt, vb, GEN_ERR); break;
    }
}

// Scalars <node>.<col>.0 of cols 1..last.
template <void (*Value)(SnmpPkt*, SnmpVb*, uint32_t), uint32_t last>
void scalarsGet(SnmpPkt* pkt, SnmpVb** vbs, int n, const SnmpMibNode* node) {
    for (int i = 0; i < n; i++) {
        const uint32_t* ids;
        uint32_t len = snmpInstance(vbs[i], node, &ids);
        if (len == 2 && ids[1] == 0 && ids[0] >= 1 && ids[0] <= last) Value(pkt, vbs[i], ids[0]);
        else getproc_nosuchins(pkt, vbs[i]);
    }
}

// Takes the lowest column whose instance {col, 0} sorts after the one asked for. An empty suffix
// gives column 1, {3} gives {3, 0}, {3, 0} gives {4, 0}, and {7, 0} with last 7 has no successor.
template <void (*Value)(SnmpPkt*, SnmpVb*, uint32_t), uint32_t last>
void scalarsNext(SnmpPkt* pkt, SnmpVb** vbs, int n, const SnmpMibNode* node) {
    for (int i = 0; i < n; i++) {
        const uint32_t* ids;
        uint32_t len = snmpInstance(vbs[i], node, &ids);
        uint32_t col = 1;
        for (; col <= last; col++) {
            uint32_t inst[2] = {col, 0};
            if (snmpOidCompare(inst, 2, ids, len) > 0) break;
        }
        if (col > last) {
            nextproc_no_next(pkt, vbs[i]);
            continue;
        }
        uint32_t inst[2] = {col, 0};
        nextproc_next_instance(pkt, vbs[i], 2, inst);
        Value(pkt, vbs[i], col);
    }
}

// hrSystemDate, hrSystemInitialLoadDevice and hrSystemInitialLoadParameters
// pass their checks but no set changes them.
void hrSystem_test(SnmpPkt* pkt, SnmpVb** vbs, int n, const SnmpMibNode* node) {
    // Every branch reports an error, so the checks only choose which one: NOT_WRITABLE for a value
    // of acceptable form, WRONG_VALUE for a bad one. The length is tested first because ids[1]
    // exists only when len is 2.
    for (int i = 0; i < n; i++) {
        const uint32_t* ids;
        uint32_t len = snmpInstance(vbs[i], node, &ids);
        SnmpVb* vb = vbs[i];
        if (len != 2 || ids[1] != 0) testproc_error(pkt, vb, NO_SUCH_NAME);
        else if (ids[0] == 2) testproc_error(pkt, vb, vb->dataLen == 8 || vb->dataLen == 11 ? NOT_WRITABLE : WRONG_VALUE);
        else if (ids[0] == 3) testproc_error(pkt, vb, vb->intVal >= 1 ? NOT_WRITABLE : WRONG_VALUE);
        else if (ids[0] == 4) testproc_error(pkt, vb, vb->dataLen <= 128 ? NOT_WRITABLE : WRONG_VALUE);
        else testproc_error(pkt, vb, GEN_ERR);
    }
}

void hrNoSet(SnmpPkt* pkt, SnmpVb** vbs, int n, const SnmpMibNode*) {
    for (int i = 0; i < n; i++) setproc_error(pkt, vbs[i], NOT_WRITABLE);
}

// Free plus allocated bytes give the pool's whole size. A missing pool or a failed query counts as
// 0, so callers need no error path.
uint32_t amemBytes(bool allocatedOnly) {
    MEM_PART_STATS st;
    if (!amemPart || memPartInfoGet(amemPart, &st) != OK) return 0;
    return (uint32_t)(allocatedOnly ? st.numBytesAlloc : st.numBytesFree + st.numBytesAlloc);
}

void hrMemoryValue(SnmpPkt* pkt, SnmpVb* vb, uint32_t) {
    // The sum is taken in bytes and divided once, giving kilobytes: 67108864 plus a pool of
    // 1048576 is 66560.
    getproc_got_int32(pkt, vb, (int32_t)((sysPhysMemTop() + amemBytes(false)) / 1024));
}

void hrMemoryGet(SnmpPkt* pkt, SnmpVb** vbs, int n, const SnmpMibNode* node) {
    for (int i = 0; i < n; i++) {
        const uint32_t* ids;
        uint32_t len = snmpInstance(vbs[i], node, &ids);
        if (len == 1 && ids[0] == 0) hrMemoryValue(pkt, vbs[i], 0);
        else getproc_nosuchins(pkt, vbs[i]);
    }
}

void hrMemoryNext(SnmpPkt* pkt, SnmpVb** vbs, int n, const SnmpMibNode* node) {
    for (int i = 0; i < n; i++) {
        const uint32_t* ids;
        // The only instance is {0}, the smallest suffix there is, so anything non-empty is already
        // at or past it and has no successor.
        if (snmpInstance(vbs[i], node, &ids) != 0) {
            nextproc_no_next(pkt, vbs[i]);
            continue;
        }
        static const uint32_t zero = 0;
        nextproc_next_instance(pkt, vbs[i], 1, &zero);
        hrMemoryValue(pkt, vbs[i], 0);
    }
}

// ---- tables: <col>.<index> ----

struct Table {
    // Columns and rows both count from 1 without gaps. value is called only with a pair inside
    // these bounds.
    uint32_t columns;
    uint32_t rows;
    void (*value)(SnmpPkt* pkt, SnmpVb* vb, uint32_t col, uint32_t index);
};

// index must be 1 to 4, since it picks from types and descr without a check.
void storageValue(SnmpPkt* pkt, SnmpVb* vb, uint32_t col, uint32_t index) {
    static const uint32_t types[][10] = {{1, 3, 6, 1, 2, 1, 25, 2, 1, 2}, {1, 3, 6, 1, 2, 1, 25, 2, 1, 1},
                                         {1, 3, 6, 1, 2, 1, 25, 2, 1, 8}, {1, 3, 6, 1, 2, 1, 25, 2, 1, 2}};
    static const char* const descr[] = {"Main processor memory", "Read-Only memory for booting", "Flash File System",
                                        "Daughter board IO memory"};
    // Size and used are counted in units. Row 3 has units of 512, so its size 4 means 2048 bytes
    // and its used 1 means 512; the other rows count single bytes.
    uint32_t units = index == 3 ? 512 : 1, size = 0, used = 0;
    switch (index) {
        case 1: {
            MEM_PART_STATS st;
            size = sysPhysMemTop();
            // Used is everything outside the system partition's free bytes, so memory that never
            // belonged to the partition counts as used too. If the query fails, 0 is reported.
            used = memPartInfoGet(memSysPartId, &st) == OK ? size - (uint32_t)st.numBytesFree : 0;
            break;
        }
        case 2: size = 16, used = 2; break;
        case 3: size = 4, used = 1; break;
        default: size = amemBytes(false), used = amemBytes(true); break;
    }
    switch (col) {
        case 1: getproc_got_int32(pkt, vb, (int32_t)index); break;
        case 2: getproc_got_object_id(pkt, vb, 10, types[index - 1]); break;
        case 3: getproc_got_string(pkt, vb, (uint32_t)strlen(descr[index - 1]), descr[index - 1], SNMP_OCTET_STRING); break;
        case 4: getproc_got_int32(pkt, vb, (int32_t)units); break;
        case 5: getproc_got_int32(pkt, vb, (int32_t)size); break;
        case 6: getproc_got_int32(pkt, vb, (int32_t)used); break;
        default: getproc_got_uint32(pkt, vb, 0, SNMP_COUNTER); break;
    }
}

void deviceValue(SnmpPkt* pkt, SnmpVb* vb, uint32_t col, uint32_t index) {
    // Each entry is the last arc of that row's device type OID. This array and descr run in
    // parallel and need one entry for each of the 11 rows.
    static const uint32_t type[] = {21, 3, 17, 1, 1, 1, 1, 4, 1, 1, 1};
    static const char* const descr[] = {"Flash Memory", nullptr, "Service Port", "SCSI1", "SCSI2", "SCSI3",
                                        "SCSI4", "Ethernet", "PMC1", "PMC2", "PMC3"};
    switch (col) {
        case 1: getproc_got_int32(pkt, vb, (int32_t)index); break;
        case 2: {
            uint32_t t[10] = {1, 3, 6, 1, 2, 1, 25, 3, 1, type[index - 1]};
            getproc_got_object_id(pkt, vb, 10, t);
            break;
        }
        case 3: {
            // The processor row names this board's processor.
            const char* d = index == 2 ? sysModel() : descr[index - 1];
            getproc_got_string(pkt, vb, (uint32_t)strlen(d), d, SNMP_OCTET_STRING);
            break;
        }
        case 4: getproc_got_object_id(pkt, vb, 0, nullptr); break;
        // The status is a constant for all rows; no device is asked.
        case 5: getproc_got_int32(pkt, vb, 2); break;
        default: getproc_got_uint32(pkt, vb, 0, SNMP_COUNTER); break;
    }
}

// The row counts must match the arrays in the value functions, and the 4 is repeated in
// hrStorageEntry_test.
const Table storageTable{7, 4, storageValue};
const Table deviceTable{6, 11, deviceValue};

// These bounds are what lets the value functions index their arrays by index - 1.
void tableGet(SnmpPkt* pkt, SnmpVb** vbs, int n, const SnmpMibNode* node) {
    auto* t = (const Table*)node->cookie;
    for (int i = 0; i < n; i++) {
        const uint32_t* ids;
        uint32_t len = snmpInstance(vbs[i], node, &ids);
        if (len == 2 && ids[0] >= 1 && ids[0] <= t->columns && ids[1] >= 1 && ids[1] <= t->rows)
            t->value(pkt, vbs[i], ids[0], ids[1]);
        else if (t == &deviceTable && len <= 1)
            getproc_error(pkt, vbs[i], GEN_ERR);  // a device instance with no index
        else
            getproc_nosuchins(pkt, vbs[i]);
    }
}

// Walks column by column, and by row within a column, which is the OID order of <col>.<index>. In
// the storage table {2, 4} leads to {3, 1}, {5} to {5, 1}, and {7, 4} ends the table.
void tableNext(SnmpPkt* pkt, SnmpVb** vbs, int n, const SnmpMibNode* node) {
    auto* t = (const Table*)node->cookie;
    for (int i = 0; i < n; i++) {
        const uint32_t* ids;
        uint32_t len = snmpInstance(vbs[i], node, &ids);
        uint32_t col = 1, index = 1;
        bool found = false;
        for (col = 1; col <= t->columns && !found; col++) {
            for (index = 1; index <= t->rows; index++) {
                uint32_t inst[2] = {col, index};
                if (snmpOidCompare(inst, 2, ids, len) > 0) {
                    found = true;
                    break;
                }
            }
        }
        // The outer loop increments col once more before it sees found, so a match in column 3
        // leaves it at 4. Without this step the reply would name the wrong column.
        col--;
        if (!found) {
            nextproc_no_next(pkt, vbs[i]);
            continue;
        }
        uint32_t inst[2] = {col, index};
        nextproc_next_instance(pkt, vbs[i], 2, inst);
        t->value(pkt, vbs[i], col, index);
    }
}

// hrStorageSize is writable in the MIB: a size is accepted and has no
// lasting effect (each request builds its rows).
void hrStorageEntry_test(SnmpPkt* pkt, SnmpVb** vbs, int n, const SnmpMibNode* node) {
    for (int i = 0; i < n; i++) {
        const uint32_t* ids;
        uint32_t len = snmpInstance(vbs[i], node, &ids);
        SnmpVb* vb = vbs[i];
        // Instance errors come before column errors: {5, 9} is NO_SUCH_NAME, {4, 1} is
        // NOT_WRITABLE, and {5, 1} with a non-negative integer passes.
        if (len != 2 || ids[1] < 1 || ids[1] > 4) testproc_error(pkt, vb, NO_SUCH_NAME);
        else if (ids[0] != 5) testproc_error(pkt, vb, NOT_WRITABLE);
        else if (vb->type != SNMP_INTEGER || vb->intVal < 0) testproc_error(pkt, vb, WRONG_VALUE);
        else testproc_good(pkt, vb);
    }
}

// Acknowledges without storing; the checks were made in hrStorageEntry_test.
void hrStorageEntrySet(SnmpPkt* pkt, SnmpVb** vbs, int n, const SnmpMibNode*) {
    for (int i = 0; i < n; i++) setproc_good(pkt, vbs[i]);
}

// Names one instantiation as a constant of type SnmpMethod for use in a node. getOf and nextOf
// need the same L, or a walk and a direct get would disagree on which columns exist.
template <void (*V)(SnmpPkt*, SnmpVb*, uint32_t), uint32_t L>
constexpr SnmpMethod getOf = scalarsGet<V, L>;
template <void (*V)(SnmpPkt*, SnmpVb*, uint32_t), uint32_t L>
constexpr SnmpMethod nextOf = scalarsNext<V, L>;

// The number after each OID is its arc count and must match the array. Handlers follow in the
// order test, get, set, next, then the cookie.
SnmpMibNode hrSystemNode{hrSystemOid, 8, hrSystem_test, getOf<hrSystemValue, 7>, hrNoSet, nextOf<hrSystemValue, 7>, nullptr};
SnmpMibNode hrMemoryNode{hrMemorySizeOid, 9, nullptr, hrMemoryGet, nullptr, hrMemoryNext, nullptr};
SnmpMibNode hrStorageNode{hrStorageEntryOid, 10, hrStorageEntry_test, tableGet, hrStorageEntrySet, tableNext,
                          (void*)&storageTable};
SnmpMibNode hrDeviceNode{hrDeviceEntryOid, 10, nullptr, tableGet, nullptr, tableNext, (void*)&deviceTable};

}  // namespace

// A failed registration doesn't stop the loop, so the other groups still get registered; the
// result is -1 if at least one failed. The nodes have static storage and outlive this call.
extern "C" int hrMibInit(void) {
    static SnmpMibNode* const nodes[] = {&hrSystemNode, &hrMemoryNode, &hrStorageNode, &hrDeviceNode};
    int rc = 0;
    for (SnmpMibNode* n : nodes)
        if (snmpMibRegister(n) != OK) rc = -1;
    return rc;
}
