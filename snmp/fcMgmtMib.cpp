// The Fibre Channel management MIB: the router as the one connectivity unit
// with its cached texts, its revision, sensor, port, event and link tables,
// and the trap registrations. Instances of the unit's tables are the 16
// unit-id sub-identifiers followed by the row index.
#include "snmp/fcMgmtMib.h"

#include <arpa/inet.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "board/bnx.h"
#include "board/bnxversion.h"
#include "board/firmwareMode.h"
#include "board/qnvPci.h"
#include "core/byteOrder.h"
#include "core/cnf.h"
#include "core/csEvent.h"
#include "core/loggerSrvc.h"
#include "pf/ifLib.h"
#include "pf/net.h"
#include "pf/tick.h"
#include "routing/bnxccBuf.h"
#include "scsi/scsiinit.h"
#include "scsi/sn.h"
#include "snmp/agentMib.h"
#include "snmp/agentMibExt.h"
#include "snmp/ctlrMib.h"
#include "snmp/enterpriseMib.h"
#include "snmp/snmpCommunity.h"


extern "C" {

// Answers Get, GetNext and Set for the names below 1.3.6.1.3.94 and sends the traps of this
// subtree. Init fills unitData, revData, the link list and the registrations, then hooks
// fcMgmtNode into the agent, which calls the get, next, test and set routines near the end. Those
// cut a name to the arcs below the node and pass it to a scalar, an event, a registration or a
// UnitTable, whose fill builds a row and whose value answers one column of it. A Set runs in two
// steps: the test routines check and change nothing, and the set routines rely on those checks.
// Everything works on shared static data, so positions and rows hold only until the next change or
// fill.
FcMgmtUnitData unitData;
FcMgmtRevData revData[FCMGMT_MAX_REVS];
UINT32 fcMgmtEventCounter = 1;
UINT32 snmpTrapPortNumber = 162;
// Base of the event numbering: the newest event has the index nLogBoot - 1 plus the logger's
// sequence number. Init sets it last, from the first sequence number the logger reports.
int nLogBoot = 0;
UINT32 trapMaxClients = FCMGMT_MAX_TRAP_REGS, trapClientCount = 0;
// Runs parallel to trapRegSock: entry k of both describes the same receiver, so every add, removal
// or shift must treat the two arrays alike. Only the first trapClientCount entries count.
TrapRegRow trapRegData[FCMGMT_MAX_TRAP_REGS];
struct sockaddr_in trapRegSock[FCMGMT_MAX_TRAP_REGS];
CnfProducer fcMgmtPCode = 0x500E0;
CnfProducer fcMgmtTrapRegPCode = 0x600E0;
extern UINT32 fcMgmtEnterpriseOid[6];

}  // extern "C"

namespace {

using namespace entmib;

const uint32_t kFcMgmtOid[] = {1, 3, 6, 1, 3, 94};

struct Sev {
    UINT8 severity, type;
};
// Indexed directly by the event code, so entry 0 is a filler and codes 1 to 44 have their own
// pair. A new code needs an entry here, a larger bound in eventSev and a larger result of
// n_fcmgmt_cs_events.
const Sev csEventMap[45] = {{0, 0}, {8, 3}, {8, 3}, {7, 4}, {7, 4}, {7, 5}, {5, 3}, {8, 3}, {8, 3}, {7, 3}, {4, 3}, {6, 3},
                            {8, 3}, {7, 3}, {8, 3}, {7, 3}, {6, 3}, {7, 4}, {3, 3}, {3, 3}, {3, 3}, {3, 3}, {8, 3}, {8, 4},
                            {8, 4}, {5, 3}, {5, 3}, {7, 4}, {7, 3}, {7, 4}, {7, 4}, {8, 3}, {8, 3}, {2, 3}, {2, 3}, {6, 3},
                            {5, 3}, {7, 4}, {3, 3}, {7, 4}, {6, 4}, {5, 3}, {3, 4}, {4, 3}, {5, 3}};

// Code 5 gives severity 7 and type 5; a code outside the map, such as 45, gives 6 and 3, so the
// map is not read past its end.
Sev eventSev(int code) { return code >= 1 && code <= 44 ? csEventMap[code] : Sev{6, 3}; }

// The text cut to the field, always terminated.
void copyText(char* out, size_t cap, const char* in) {
    if (cap == 0) return;
    size_t n = 0;
    // Testing n + 1 keeps one octet free for the terminating zero: "abcdef" into a field of 4
    // becomes "abc".
    for (; n + 1 < cap && in[n]; n++) out[n] = in[n];
    out[n] = 0;
}

// ---- instances: the unit id's 16 sub-identifiers and an index

void unitIds(uint32_t* out) {
    for (int i = 0; i < 16; i++) out[i] = unitData.id[i];
}

// Only the low eight bits of each sub-identifier count, so 0xFFFFFF80 matches the id octet 0x80.
// Arcs after the first 16 are ignored, which lets callers pass the row index along in n.
bool unitMatches(const uint32_t* ids, uint32_t n) {
    if (n < 16) return false;
    for (int i = 0; i < 16; i++)
        if ((ids[i] & 0xFF) != unitData.id[i]) return false;
    return true;
}

// A table of the unit: rows 1 .. count(), row(index) fills one.
struct UnitTable {
    uint32_t entry;  // arc below .1 (6 the unit itself)
    uint32_t lastCol;
    // Called before fill in both unitGet and unitNext, so a table that needs its data prepared can
    // do it here, as portCount does.
    uint32_t (*count)();
    // Gets a zeroed buffer and may leave fields it has nothing for; any result but 0 means that
    // the row cannot be shown.
    int (*fill)(uint32_t index, void* row);
    void (*value)(SnmpPkt* pkt, SnmpVb* vb, uint32_t col, uint32_t index, void* row);
};

// The one row buffer of all unit tables. A row type must fit in its 1024 octets, and a row is lost
// as soon as another one is filled.
alignas(8) UINT8 rowBuf[1024];

// Get of <1>.<entry>.1.<col>.<unit>[.<index>].
void unitGet(SnmpPkt* pkt, SnmpVb* vb, const uint32_t* ids, uint32_t len, const UnitTable& t) {
    // The unit's own table has no row index, so its names are 4 + 16 = 20 arcs long; the other
    // tables add one arc for the index and need 21.
    uint32_t want = t.entry == 6 ? 16 : 17;
    if (len != 4 + want || ids[3] < 1 || ids[3] > t.lastCol || !unitMatches(ids + 4, want)) {
        getproc_nosuchins(pkt, vb);
        return;
    }
    // ids[20] exists only in the longer names, so the unit table takes its single row 1 without
    // reading it.
    uint32_t index = t.entry == 6 ? 1 : ids[20];
    memset(rowBuf, 0, sizeof rowBuf);
    if (index < 1 || index > t.count() || t.fill(index, rowBuf) != 0) {
        getproc_nosuchins(pkt, vb);
        return;
    }
    t.value(pkt, vb, ids[3], index, rowBuf);
}

// GetNext in column order; false past the table.
bool unitNext(SnmpPkt* pkt, SnmpVb* vb, const uint32_t* ids, uint32_t len, const UnitTable& t) {
    const uint32_t head[3] = {1, t.entry, 1};
    // At most the first three arcs are compared, which tells whether the name lies before, in or
    // after the table. After it there is nothing to answer; before it the walk starts at column 1,
    // row 1.
    int c = snmpOidCompare(ids, len < 3 ? len : 3, head, 3);
    if (c > 0) return false;
    uint32_t col = 1;
    const uint32_t* idx = ids;
    uint32_t n = 0;
    if (c == 0 && len >= 3) {
        if (len == 3) col = 1;
        else {
            // A column arc of 0 lies before the first column, so it counts as column 1 with no
            // index, and the walk starts at the first row.
            col = ids[3] ? ids[3] : 1;
            if (ids[3]) idx = ids + 4, n = len - 4;
        }
    } else if (c == 0 || c < 0) {
        col = 1;
    }
    uint32_t rows = t.count();
    // The index given applies only to the column it came with. Setting n to 0 lets each later
    // column start again at row 1.
    for (; col <= t.lastCol; col++, n = 0) {
        uint32_t cand[17];
        unitIds(cand);
        for (uint32_t k = 1; k <= rows; k++) {
            cand[16] = k;
            uint32_t clen = t.entry == 6 ? 16 : 17;
            // GetNext needs a name strictly after the given one. For .1.8.1.3.<unit>.2 both sensor
            // rows of column 3 fail this test, so the answer is column 4 of row 1.
            if (n && snmpOidCompare(cand, clen, idx, n) <= 0) {
                // The unit has one row, so once it is passed the column is done.
                if (t.entry == 6) break;
                continue;
            }
            memset(rowBuf, 0, sizeof rowBuf);
            if (t.fill(k, rowBuf) != 0) {
                if (t.entry == 11) break;  // the log ends here
                // A walk steps over a row that cannot be read, while a Get of the same row answers
                // no such instance.
                continue;
            }
            uint32_t inst[21] = {1, t.entry, 1, col};
            memcpy(inst + 4, cand, clen * sizeof(uint32_t));
            // The name is set before the value because the answer to a GetNext carries the
            // instance found, not the one asked for.
            nextproc_next_instance(pkt, vb, 4 + clen, inst);
            t.value(pkt, vb, col, k, rowBuf);
            return true;
        }
    }
    return false;
}

// ---- connUnitTable (.1.6.1.c.<unit>)

uint32_t oneRow() { return 1; }
int unitFill(uint32_t, void*) { return 0; }

int mainPowerOn() { return getLEDMainPower() ? 1 : 0; }

void unitValue(SnmpPkt* pkt, SnmpVb* vb, uint32_t col, uint32_t, void*) {
    auto i32 = [&](INT32 v) { getproc_got_int32(pkt, vb, v); };
    auto ticks = [&](UINT32 v) { getproc_got_uint32(pkt, vb, v, SNMP_TIMETICKS); };
    int edition = getFirmwareMode();
    static const UINT8 ff[3] = {0xFF, 0xFF, 0xFF}, zeros[16] = {};
    switch (col) {
        case 1:
        case 2: getproc_got_string(pkt, vb, 16, unitData.id, SNMP_OCTET_STRING); break;
        case 3: i32(edition == 0 || edition == 1 ? 5 : 1); break;
        case 4: i32(snmpNCtlrs); break;
        case 5: i32(2); break;
        // 3 needs both main power and no temperature alarm; a temperature warning alone does not
        // change the answer to 4.
        case 6: i32(mainPowerOn() && !getLEDTempAlarm() ? 3 : 4); break;
        case 7: gotText(pkt, vb, edition == 0 ? "Halvex" : edition == 1 ? "Halvex Router" : "unknown"); break;
        case 8: gotText(pkt, vb, scalars.serialNumber, 16); break;
        // TimeTicks are hundredths of a second. The product is formed in 64 bits so that it cannot
        // overflow before the division: 6000 ticks at 60 per second give 10000.
        case 9: ticks((UINT32)((unsigned long long)tickGet() * 100 / (unsigned)sysClkRateGet())); break;
        case 10: gotText(pkt, vb, ""); break;
        case 11: getproc_got_string(pkt, vb, 3, ff, SNMP_OCTET_STRING); break;
        case 12: i32(3); break;
        case 13: i32(1); break;
        case 14: i32(2); break;
        case 15:
        case 16: ticks(0); break;
        case 17: i32((INT32)unitData.numRevs); break;
        case 18: i32(0); break;
        case 19: getproc_got_string(pkt, vb, 16, zeros, SNMP_OCTET_STRING); break;
        case 20: getproc_got_string(pkt, vb, 79, unitData.name, SNMP_OCTET_STRING); break;
        case 21: gotText(pkt, vb, unitData.info, 128); break;
        case 22: i32((INT32)unitData.control); break;
        case 23: gotText(pkt, vb, unitData.contact, 79); break;
        case 24: gotText(pkt, vb, unitData.location, 79); break;
        case 25: i32(10); break;
        case 26: i32(loggerGetRecordCount()); break;
        case 27: i32(loggerMaxRecordsGet()); break;
        // The index of the newest event, by the same sum that toRecord and toIndex use; the three
        // must change together.
        case 28: i32(nLogBoot + loggerSequenceNumberGet() - 1); break;
        default: getproc_error(pkt, vb, GEN_ERR); break;
    }
}

const UnitTable unitTable = {6, 28, oneRow, unitFill, unitValue};

// ---- connUnitRevsTable (.1.7)

uint32_t revCount() { return unitData.numRevs; }
// Rows are stored from 0 and addressed from 1. The whole record is copied, so revValue must read
// it as the same type.
int revFill(uint32_t index, void* row) {
    if (index < 1 || index > unitData.numRevs) return -1;
    memcpy(row, &revData[index - 1], sizeof revData[0]);
    return 0;
}
void revValue(SnmpPkt* pkt, SnmpVb* vb, uint32_t col, uint32_t, void* p) {
    const FcMgmtRevData& r = *static_cast<FcMgmtRevData*>(p);
    switch (col) {
        case 1: getproc_got_string(pkt, vb, 16, unitData.id, SNMP_OCTET_STRING); break;
        case 2: getproc_got_int32(pkt, vb, (INT32)r.index); break;
        case 3: gotText(pkt, vb, r.revision, 64); break;
        case 4: gotText(pkt, vb, r.description, 128); break;
        default: getproc_error(pkt, vb, GEN_ERR); break;
    }
}
const UnitTable revTable = {7, 4, revCount, revFill, revValue};

// ---- connUnitSensorTable (.1.8)

struct SensorRow {
    INT32 status;
    char name[33], info[33], message[33];
    INT32 type, characteristic;
};

// The state is read from the board each time, so nothing is cached between requests. Also used
// outside the table by connUnitSensorEntry_lookup, which hands over a row that is not zeroed; both
// branches therefore assign the whole row.
int sensorFill(uint32_t index, void* p) {
    SensorRow* r = static_cast<SensorRow*>(p);
    if (index == 1) {
        bool on = mainPowerOn();
        *r = {on ? 3 : 5, "Main Power", "Main Power Sensor", "", 5, 5};
        copyText(r->message, sizeof r->message, on ? "Main Power OK." : "Main Power FAILURE.");
        return 0;
    }
    if (index == 2) {
        // The alarm outranks the warning: with both set the status is 5, with the warning alone 4,
        // with neither 3.
        bool alarm = getLEDTempAlarm(), warn = getLEDTempWarn();
        *r = {alarm ? 5 : warn ? 4 : 3, "Temperature", "Overtemperature Sensor", "", 7, 3};
        copyText(r->message, sizeof r->message,
                 alarm ? "Temperature ALARM." : warn ? "Temperature WARNING." : "Temperature OK.");
        return 0;
    }
    return -1;
}
uint32_t twoRows() { return 2; }
void sensorValue(SnmpPkt* pkt, SnmpVb* vb, uint32_t col, uint32_t index, void* p) {
    const SensorRow& r = *static_cast<SensorRow*>(p);
    switch (col) {
        case 1: getproc_got_string(pkt, vb, 16, unitData.id, SNMP_OCTET_STRING); break;
        case 2: getproc_got_int32(pkt, vb, (INT32)index); break;
        case 3: gotText(pkt, vb, r.name, 32); break;
        case 4: getproc_got_int32(pkt, vb, r.status); break;
        case 5: gotText(pkt, vb, r.info, 32); break;
        case 6: gotText(pkt, vb, r.message, 32); break;
        case 7: getproc_got_int32(pkt, vb, r.type); break;
        case 8: getproc_got_int32(pkt, vb, r.characteristic); break;
        default: getproc_error(pkt, vb, GEN_ERR); break;
    }
}
const UnitTable sensorTable = {8, 8, twoRows, sensorFill, sensorValue};

// ---- connUnitPortTable (.1.10)

struct PortRow {
    SnmpCtlr ctlr;
    INT32 type, state, status, transmitter, speed;
    UINT8 classCap[2], classOp[2], wwn[8], fcId[3];
    char sn[20], revision[20], vendor[12], name[32];
    INT32 physical;
};

uint32_t portCount() {
    // Builds the controller list when it is still empty, so a port request does not depend on
    // another table having been read first.
    if (snmpNCtlrs == 0) snmpCtlrInit();
    return (uint32_t)snmpNCtlrs;
}

const char* vendorName(int vendor) {
    switch (vendor) {
        case 0x1077: return "qlogic";
        case 0x1000: return "SYMBIOS";
        case 0x1022: return "AMD";
        case 0x7E3D: return "Varnelith";
        default: return "Unknown ";
    }
}

void hexWwn(const char* text, UINT8* out) {
    // "%08x:%08x" to eight bytes, most significant first.
    unsigned hi = 0, lo = 0;
    // Text that does not match leaves both halves 0 and gives eight zero octets.
    // "21000A0B:00000001" gives 21 00 0A 0B 00 00 00 01.
    sscanf(text, "%8x:%8x", &hi, &lo);
    for (int i = 0; i < 4; i++) out[i] = (UINT8)(hi >> (24 - 8 * i)), out[4 + i] = (UINT8)(lo >> (24 - 8 * i));
}

// Builds a row from the controller list, the PCI data and the driver that fits the controller's
// kind. The caller must zero the row first, since the name of the port in wwn and the class fields
// stay untouched for kinds other than 3.
int portFill(uint32_t index, void* p) {
    PortRow* r = static_cast<PortRow*>(p);
    if (index < 1 || index > portCount()) return -1;
    const SnmpCtlr& c = snmpCtlrList[index - 1];
    PCI_DEV_INFO info;
    // A controller whose PCI data cannot be read has no row, whatever its kind.
    if (pciDeviceInfoGet(&info, c.bus, c.device, c.function) != OK) return -1;
    r->ctlr = c;
    copyText(r->vendor, sizeof r->vendor, vendorName(info.vendorId));
    r->physical = c.kind == 5 ? 0 : c.channel;
    // These are defaults for every kind: an address of FF FF FF, state and status 1, type and
    // transmitter 2. The branches below replace what their driver knows better.
    memset(r->fcId, 0xFF, 3);
    r->state = r->status = 1;
    r->type = r->transmitter = 2;
    copyText(r->sn, sizeof r->sn, "Not available");
    snprintf(r->revision, sizeof r->revision, "%04x", info.revision);
    if (c.kind == 3) {
        FcCtlrRow f;
        // The driver's channels start at 1. A port that it cannot describe is left out rather than
        // shown with the defaults.
        if (c.channel < 1 || fcCtlrFind(&f, c.channel) != 0) return -1;
        static const int types[] = {6, 5, 1, 7, 8};
        // Topology 0 gives type 6, 1 gives 5, 3 gives 7 and 4 gives 8. The range test keeps 255,
        // the driver's code for unknown, from indexing the array, so it gives 1.
        r->type = f.topology >= 0 && f.topology <= 4 && f.topology != 2 ? types[f.topology] : 1;
        r->classCap[1] = f.chipType == 2200 ? 0x0C : 0x08;
        r->classOp[1] = 0x08;
        switch (f.fwState) {
            case 3: r->state = 2, r->status = 3; break;
            case 0: case 1: case 2: case 4: case 6: r->state = 3, r->status = 3; break;
            case 5: r->state = 3, r->status = 5; break;
            case 7: r->state = 4, r->status = 3; break;
            default: r->state = 1, r->status = 1; break;
        }
        static const int tx[] = {1, 6, 4, 5, 4, 5};
        // The same guard as for the topology: a media code outside 0 to 5 gives 2.
        r->transmitter = f.transceiver >= 0 && f.transceiver <= 5 ? tx[f.transceiver] : 2;
        hexWwn(f.portName, r->wwn);
        // The 24-bit address goes out most significant octet first: 0x010203 becomes 01 02 03.
        r->fcId[0] = (UINT8)(f.portId >> 16), r->fcId[1] = (UINT8)(f.portId >> 8), r->fcId[2] = (UINT8)f.portId;
        copyText(r->sn, sizeof r->sn, f.serial);
        copyText(r->revision, sizeof r->revision, f.fwRev);
        r->speed = 100000;
        snprintf(r->name, sizeof r->name, "SAN Connection %d", c.channel);
    } else if (c.kind == 2) {
        r->speed = 80000;
        snprintf(r->name, sizeof r->name, "SAN Connection %d", c.channel);
    } else if (c.kind == 4) {
        r->type = 13, r->transmitter = 7;
        UINT32 w[16];
        r->speed = 0;
        if (scsiCtlrFind(w, c.channel) == 0) {
            static const int rate[] = {0, 10000, 20000, 40000};
            // w[4] picks the rate and values over 3 give 0; w[9] scales it in eighths. With w[4] =
            // 2 and w[9] = 16 the speed is 20000 * 16 / 8 = 40000.
            r->speed = (w[4] <= 3 ? rate[w[4]] : 0) * (int)w[9] / 8;
        }
        snprintf(r->name, sizeof r->name, "SCSI Connection %d", c.channel);
    } else {
        r->speed = 10000;
        copyText(r->name, sizeof r->name, "Gateway Ethernet Port");
    }
    return 0;
}

void portValue(SnmpPkt* pkt, SnmpVb* vb, uint32_t col, uint32_t index, void* p) {
    const PortRow& r = *static_cast<PortRow*>(p);
    auto bytes = [&](const UINT8* b, uint32_t n) { getproc_got_string(pkt, vb, n, b, SNMP_OCTET_STRING); };
    auto i32 = [&](INT32 v) { getproc_got_int32(pkt, vb, v); };
    static const uint32_t zeroOid[] = {0};
    switch (col) {
        case 1: bytes(unitData.id, 16); break;
        case 2: i32((INT32)index); break;
        case 3: i32(r.type); break;
        case 4: bytes(r.classCap, 2); break;
        case 5: bytes(r.classOp, 2); break;
        case 6: i32(r.state); break;
        case 7: i32(r.status); break;
        case 8: i32(r.transmitter); break;
        case 9: i32(4); break;
        case 10: bytes(r.wwn, 8); break;
        case 11: bytes(r.fcId, 3); break;
        case 12: gotText(pkt, vb, r.sn, sizeof r.sn); break;
        case 13: gotText(pkt, vb, r.revision, sizeof r.revision); break;
        case 14: gotText(pkt, vb, r.vendor, sizeof r.vendor); break;
        case 15: i32(r.speed); break;
        case 16: i32(1); break;
        case 17: gotText(pkt, vb, r.name, sizeof r.name); break;
        case 18: i32(r.physical); break;
        case 19: getproc_got_object_id(pkt, vb, 1, zeroOid); break;
        default: getproc_error(pkt, vb, GEN_ERR); break;
    }
}
const UnitTable portTable = {10, 19, portCount, portFill, portValue};

// ---- connUnitEventTable (.1.11)

int logCapacity() { return loggerMaxRecordsGet(); }

// The log record of an event index; -1 outside 1 .. capacity.
int toRecord(int index) {
    int cap = logCapacity(), count = loggerGetRecordCount();
    // While the log is not full an index is the record number. Once full, the newest index sits in
    // the last record: with a capacity of 100 and the newest index 250, index 250 gives record
    // 100, 151 gives record 1, and 150 gives 0 and so -1.
    int r = count < cap ? index : cap - (nLogBoot - 1 + loggerSequenceNumberGet() - index);
    return r >= 1 && r <= cap ? r : -1;
}
int toIndex(int r) {
    int cap = logCapacity(), count = loggerGetRecordCount();
    // The inverse of toRecord: with the same numbers, record 1 gives 250 - 99 = 151. Change both
    // together, or a walk returns names that a Get cannot find.
    return count < cap ? r : nLogBoot - 1 + loggerSequenceNumberGet() - (cap - r);
}

struct EventRow {
    CsEventMessage rec;
};

uint32_t eventCount() { return (uint32_t)(loggerGetRecordCount() > 0 ? loggerGetRecordCount() : 0); }
int eventFill(uint32_t r, void* p) {
    int got = 0;
    // toRecord accepts a record up to the capacity, so the records not yet written in a log that
    // is still filling are turned away here.
    if (r < 1 || r > eventCount()) return -1;
    return loggerGetRecords((int)r, (int)r, &static_cast<EventRow*>(p)->rec, &got) == 0 && got == 1 ? 0 : -1;
}

void eventValue(SnmpPkt* pkt, SnmpVb* vb, uint32_t col, uint32_t r, void* p) {
    const CsEventMessage& e = static_cast<EventRow*>(p)->rec;
    Sev s = eventSev(e.evCode.get());
    switch (col) {
        case 1: getproc_got_string(pkt, vb, 16, unitData.id, SNMP_OCTET_STRING); break;
        // r is a record position, which is reused as the log wraps; managers see the event's index
        // instead.
        case 2: getproc_got_int32(pkt, vb, toIndex((int)r)); break;
        case 3: getproc_got_int32(pkt, vb, (INT32)e.sequence.get()); break;
        case 4: gotText(pkt, vb, ""); break;
        case 5:
            getproc_got_uint32(pkt, vb, (UINT32)((unsigned long long)e.timeStamp.get() * 100 / (unsigned)sysClkRateGet()),
                               SNMP_TIMETICKS);
            break;
        case 6: getproc_got_int32(pkt, vb, s.severity); break;
        case 7: getproc_got_int32(pkt, vb, s.type); break;
        case 8: {
            // Points to the unit itself: the ten arcs name column 1 of the unit table and the 16
            // of the unit id complete the instance, 26 in all.
            uint32_t oid[26] = {1, 3, 6, 1, 3, 94, 1, 6, 1, 1};
            unitIds(oid + 10);
            getproc_got_object_id(pkt, vb, 26, oid);
            break;
        }
        case 9: {
            char text[260] = {};
            csEventMessageToString(&e, text, 128, 0);
            gotText(pkt, vb, text, 127);
            break;
        }
        default: getproc_error(pkt, vb, GEN_ERR); break;
    }
}

// Events are addressed by their index, which the log's records map to.
void eventGet(SnmpPkt* pkt, SnmpVb* vb, const uint32_t* ids, uint32_t len) {
    int r;
    EventRow row;
    // The order of the tests matters: the length comes before any arc is read, and the limit on
    // ids[20] comes before it is turned into an int.
    if (len != 21 || ids[3] < 1 || ids[3] > 9 || !unitMatches(ids + 4, 17) || ids[20] > 0x7fffffff ||
        (r = toRecord((int)ids[20])) < 0 || eventFill((uint32_t)r, &row) != 0) {
        getproc_nosuchins(pkt, vb);
        return;
    }
    eventValue(pkt, vb, ids[3], (uint32_t)r, &row);
}

bool eventNext(SnmpPkt* pkt, SnmpVb* vb, const uint32_t* ids, uint32_t len) {
    // Events have their own walk because their names carry the event index while the log is read
    // by record position; unitNext would use one number for both.
    const uint32_t head[3] = {1, 11, 1};
    int c = snmpOidCompare(ids, len < 3 ? len : 3, head, 3);
    if (c > 0) return false;
    uint32_t col = 1;
    int r = 1;
    if (c == 0 && len >= 4 && ids[3]) {
        col = ids[3];
        if (len >= 5) {
            uint32_t unit[16];
            unitIds(unit);
            // Compares as many unit arcs as the name has. A shorter or smaller unit id lies before
            // the first row, so r stays 1.
            int uc = snmpOidCompare(ids + 4, len - 4 < 16 ? len - 4 : 16, unit, 16);
            // A unit id after ours lies past every row of this column, so the walk goes on with
            // the next one.
            if (uc > 0) col++, r = 1;
            else if (uc == 0 && len >= 21) r = ids[20] >= 0x7fffffff ? -1 : toRecord((int)ids[20] + 1);
        }
    }
    for (; col <= 9; col++, r = 1) {
        EventRow row;
        // Past the newest record r is -1 or the fill fails, so the column ends and the next one
        // starts at record 1. With an empty log this passes through all nine columns and returns
        // false.
        if (r < 1 || eventFill((uint32_t)r, &row) != 0) continue;
        uint32_t inst[21] = {1, 11, 1, col};
        unitIds(inst + 4);
        inst[20] = (uint32_t)toIndex(r);
        nextproc_next_instance(pkt, vb, 21, inst);
        eventValue(pkt, vb, col, (uint32_t)r, &row);
        return true;
    }
    return false;
}

// ---- connUnitLinkTable (.1.12): from the ports' logins

struct LinkRow {
    UINT32 index, portX;
    UINT8 portWwnX[16], nodeIdY[64], portWwnY[16];
    UINT32 portIdY;
};
LinkRow* links = nullptr;
int nLinks = 0;

// Rebuilds the list from the logins both ports report now, so row positions may change with each
// call. A port without logins or without a driver row adds nothing; 0 with an empty list is a
// normal result.
int populateLinkTable() {
    free(links);
    links = nullptr;
    nLinks = 0;
    for (int port = 1; port <= 2; port++) {
        // Up to one login per loop id: node name, port name (two words
        // each) and port id.
        static UINT32 logins[256 * 5];
        int count = 0;
        FcCtlrRow f;
        if (fcLoginListGet(port, &count, logins) != 0 || count <= 0 || fcCtlrFind(&f, port) != 0) continue;
        // The buffer has room for 256 logins of five words, so no row is taken from beyond it.
        if (count > 256) count = 256;
        LinkRow* grown = static_cast<LinkRow*>(realloc(links, sizeof(LinkRow) * (size_t)(nLinks + count)));
        if (!grown) {
            printf("Could not get memory for link table entry %d\n", nLinks);
            // When realloc fails the old block is still allocated, so it is freed here. The list
            // then ends empty, with links and nLinks in agreement, not half built.
            free(links);
            links = nullptr;
            nLinks = 0;
            return -1;
        }
        links = grown;
        for (int k = 0; k < count; k++) {
            LinkRow& l = links[nLinks++];
            // Zeroing comes first because the names fill only the first 8 octets of their 16- and
            // 64-octet fields, and the whole fields are sent.
            memset(&l, 0, sizeof l);
            l.index = (UINT32)k + 1;
            l.portX = (UINT32)port;
            hexWwn(f.portName, l.portWwnX);
            const UINT32* w = logins + 5 * k;
            bfPutBe32(l.nodeIdY, w[0]);
            bfPutBe32(l.nodeIdY + 4, w[1]);
            bfPutBe32(l.portWwnY, w[2]);
            bfPutBe32(l.portWwnY + 4, w[3]);
            // Keeps the 24 address bits; linkValue sends them as three octets.
            l.portIdY = w[4] & 0xFFFFFF;
        }
    }
    return 0;
}

uint32_t linkCount() { return (uint32_t)nLinks; }
int linkFill(uint32_t pos, void* p) {
    if (pos < 1 || pos > (uint32_t)nLinks) return -1;
    memcpy(p, &links[pos - 1], sizeof(LinkRow));
    return 0;
}
void linkValue(SnmpPkt* pkt, SnmpVb* vb, uint32_t col, uint32_t, void* p) {
    const LinkRow& l = *static_cast<LinkRow*>(p);
    auto bytes = [&](const UINT8* b, uint32_t n) { getproc_got_string(pkt, vb, n, b, SNMP_OCTET_STRING); };
    UINT8 nodeX[64] = {}, zeros[16] = {}, connId[3] = {(UINT8)(l.portIdY >> 16), (UINT8)(l.portIdY >> 8),
                                                      (UINT8)l.portIdY};
    // The near end of each link is this unit, so its 16-octet id is padded with zeros to the 64
    // octets of the column.
    memcpy(nodeX, unitData.id, 16);
    switch (col) {
        case 1: bytes(unitData.id, 16); break;
        case 2: getproc_got_int32(pkt, vb, (INT32)l.index); break;
        case 3: bytes(nodeX, 64); break;
        case 4: getproc_got_int32(pkt, vb, (INT32)l.portX); break;
        case 5: bytes(l.portWwnX, 16); break;
        case 6: bytes(l.nodeIdY, 64); break;
        case 7: getproc_got_int32(pkt, vb, -1); break;
        case 8: bytes(l.portWwnY, 16); break;
        case 9: bytes(zeros, 16); break;
        case 10: getproc_got_int32(pkt, vb, 0); break;
        case 11: getproc_got_int32(pkt, vb, 161); break;
        case 12: getproc_got_int32(pkt, vb, 1); break;
        case 13: bytes(connId, 3); break;
        default: getproc_error(pkt, vb, GEN_ERR); break;
    }
}
const UnitTable linkTable = {12, 13, linkCount, linkFill, linkValue};

const UnitTable* kUnitTables[] = {&unitTable, &revTable, &sensorTable, &portTable, &linkTable};

// ---- scalars: connSet (.1.1 to .1.5), trapMaxClients/Count (.2.1, .2.2),
// revisionNumber (.3)

struct Scalar {
    uint32_t a, b;  // the object's arcs: .a.b.0, or .a.0 when b is 0
};
const Scalar kScalars[] = {{1, 1}, {1, 2}, {1, 3}, {1, 4}, {1, 5}, {2, 1}, {2, 2}, {3, 0}};

// The tests go from the narrow to the wide: after .1.1 and .1.2 are dealt with, the third branch
// covers .1.3 to .1.5 together. A new object in kScalars needs its own test before the branch that
// would otherwise catch it.
void scalarValue(SnmpPkt* pkt, SnmpVb* vb, const Scalar& s) {
    if (s.a == 1 && s.b == 1) getproc_got_int32(pkt, vb, 1);
    else if (s.a == 1 && s.b == 2) gotText(pkt, vb, "");
    else if (s.a == 1) getproc_got_uint32(pkt, vb, 0, SNMP_TIMETICKS);
    else if (s.a == 2) getproc_got_int32(pkt, vb, (INT32)(s.b == 1 ? trapMaxClients : trapClientCount));
    else gotText(pkt, vb, "0220");
}

// Writes the full instance and returns its length: {1, 4} gives .1.4.0 with 3 arcs, {3, 0} gives
// .3.0 with 2. out must have room for 3.
uint32_t scalarInst(const Scalar& s, uint32_t* out) {
    out[0] = s.a;
    if (!s.b) {
        out[1] = 0;
        return 2;
    }
    out[1] = s.b, out[2] = 0;
    return 3;
}

const Scalar* scalarOf(const uint32_t* ids, uint32_t len) {
    for (const Scalar& s : kScalars) {
        uint32_t inst[3], n = scalarInst(s, inst);
        if (snmpOidCompare(inst, n, ids, len) == 0) return &s;
    }
    return nullptr;
}

// ---- trapRegTable (.2.3.1.c.<a.b.c.d>.<port>), stored in list order

int regAt(const uint32_t* idx, uint32_t n) {
    // Four arcs name an address alone and five add the port. The range test that follows is needed
    // because the search cuts each address arc to an octet, so 266 would otherwise match 10.
    if (n != 4 && n != 5) return -1;
    for (uint32_t i = 0; i < n; i++)
        if (idx[i] > (i < 4 ? 255u : 65535u)) return -1;
    int pos = trapRegSnmpIndexFind((int)n, idx);
    // The search counts from 1, the arrays from 0.
    return pos > 0 ? pos - 1 : -1;
}

void regInst(int k, uint32_t* out) {
    // The address is held in network order, so its octets in memory are already a, b, c, d of the
    // dotted form, whatever the byte order of the processor.
    const UINT8* a = reinterpret_cast<const UINT8*>(&trapRegData[k].ipAddress);
    for (int i = 0; i < 4; i++) out[i] = a[i];
    out[4] = trapRegData[k].port;
}

void regKey(int k, uint32_t* out, const void*) { regInst(k, out); }

void regValue(SnmpPkt* pkt, SnmpVb* vb, uint32_t col, int k) {
    const TrapRegRow& r = trapRegData[k];
    switch (col) {
        case 1: getproc_got_ip_address(pkt, vb, r.ipAddress); break;
        case 2: getproc_got_int32(pkt, vb, (INT32)r.port); break;
        case 3: getproc_got_int32(pkt, vb, (INT32)r.filter); break;
        case 4: getproc_got_int32(pkt, vb, (INT32)r.rowState); break;
        default: getproc_error(pkt, vb, GEN_ERR); break;
    }
}

// Adds a registration; its position or -1 when the list is full.
int regAdd(UINT32 addr, UINT32 port, UINT32 filter) {
    // addr is in network order and port in host order. The list is not searched for the same pair
    // here; regSet adds only after its own search found none.
    if (trapClientCount >= FCMGMT_MAX_TRAP_REGS) return -1;
    int k = (int)trapClientCount;
    trapRegData[k] = {addr, port, filter, 3};
    memset(&trapRegSock[k], 0, sizeof trapRegSock[k]);
    trapRegSock[k].sin_family = AF_INET;
    trapRegSock[k].sin_port = htons((UINT16)port);
    trapRegSock[k].sin_addr.s_addr = addr;
    trapClientCount++;  // the row and the send address are written first
    return k;
}

// Closes the gap by moving the later entries of both arrays down by one, so positions after k
// found earlier no longer hold. k must be a valid position.
void regRemove(int k) {
    for (int i = k; i + 1 < (int)trapClientCount; i++) {
        trapRegData[i] = trapRegData[i + 1];
        trapRegSock[i] = trapRegSock[i + 1];
    }
    trapClientCount--;
}

// ---- the node's routines

void fcmgmt_get(SnmpPkt* pkt, SnmpVb** vbs, int n, const SnmpMibNode* node) {
    for (int i = 0; i < n; i++) {
        const uint32_t* ids;
        uint32_t len = snmpInstance(vbs[i], node, &ids);
        SnmpVb* vb = vbs[i];
        // Scalars are tried first and need the exact instance, so a name such as .1.1 without the
        // final 0 falls through to no such instance.
        const Scalar* s = scalarOf(ids, len);
        if (s) {
            scalarValue(pkt, vb, *s);
            continue;
        }
        if (len >= 2 && ids[0] == 1 && ids[1] == 11) {
            eventGet(pkt, vb, ids, len);
            continue;
        }
        if (len >= 4 && ids[0] == 2 && ids[1] == 3 && ids[2] == 1) {
            // A full name is .2.3.1.<column>, four address arcs and a port, 9 in all; another
            // length leaves k at -1.
            int k = len == 9 ? regAt(ids + 4, 5) : -1;
            if (k >= 0 && ids[3] >= 1 && ids[3] <= 4) regValue(pkt, vb, ids[3], k);
            else getproc_nosuchins(pkt, vb);
            continue;
        }
        const UnitTable* t = nullptr;
        for (const UnitTable* u : kUnitTables)
            if (len >= 2 && ids[0] == 1 && ids[1] == u->entry) t = u;
        if (!t) {
            getproc_nosuchins(pkt, vb);
            continue;
        }
        // Asking for a link row's first column rebuilds the link list first.
        if (t == &linkTable && i == 0 && len == 21 && ids[3] == 1 && populateLinkTable() != 0) {
            // A failed rebuild has emptied the list, so there is no row left to answer.
            getproc_nosuchins(pkt, vb);
            continue;
        }
        unitGet(pkt, vb, ids, len, *t);
    }
}

// The next of the objects in OID order: .1.1-.1.5, the unit tables and
// events in their arcs, .2.1, .2.2, trapRegTable, .3.
void fcmgmtNext(SnmpPkt* pkt, SnmpVb** vbs, int n, const SnmpMibNode* node) {
    // Set at the first rebuild, so that the later variables of the same request read the same link
    // list and their rows fit together.
    bool linksRead = false;
    for (int i = 0; i < n; i++) {
        const uint32_t* ids;
        uint32_t len = snmpInstance(vbs[i], node, &ids);
        SnmpVb* vb = vbs[i];
        bool done = false;
        // Scalars and tables, each tried in OID order from the name.
        const uint32_t arcs[][2] = {{1, 1}, {1, 2}, {1, 3}, {1, 4}, {1, 5}, {1, 6}, {1, 7}, {1, 8},
                                    {1, 10}, {1, 11}, {1, 12}, {2, 1}, {2, 2}, {2, 3}, {3, 0}};
        for (const auto& a : arcs) {
            if (done) break;
            uint32_t base[2] = {a[0], a[1]}, bl = a[1] ? 2 : 1;
            // Skips an object that the name has already passed, comparing only as many arcs as the
            // object has. From there on the objects are tried in the order of arcs until one
            // answers, so the array must stay sorted.
            if (snmpOidCompare(ids, len < bl ? len : bl, base, bl) > 0) continue;
            const Scalar* s = nullptr;
            for (const Scalar& sc : kScalars)
                if (sc.a == a[0] && sc.b == a[1]) s = &sc;
            if (s) {
                uint32_t inst[3], k = scalarInst(*s, inst);
                // The instance must come after the name: for .1.1.0 the first scalar is equal and
                // skipped, and .1.2.0 is the answer.
                if (snmpOidCompare(inst, k, ids, len) <= 0) continue;
                nextproc_next_instance(pkt, vb, k, inst);
                scalarValue(pkt, vb, *s);
                done = true;
            } else if (a[0] == 1 && a[1] == 11) {
                done = eventNext(pkt, vb, ids, len);
            } else if (a[0] == 2) {
                // Registrations in instance order (address, then port).
                uint32_t col = 1, afterLen = 0;
                const uint32_t* after = nullptr;
                if (len >= 4 && ids[0] == 2 && ids[1] == 3 && ids[2] == 1) {
                    // As in unitNext, column 0 means the start of column 1. A column above 4 skips
                    // the loop, and the search goes on to .3.
                    col = ids[3] ? ids[3] : 1;
                    if (ids[3] != 0) after = ids + 4, afterLen = len - 4;
                } else if (len >= 3 && ids[0] == 2 && ids[1] == 3 && ids[2] > 1) {
                    continue;  // past the table
                }
                for (; col <= 4 && !done; col++, afterLen = 0) {
                    // The list is in the order of adding, so snmpNextRow picks by key the next row
                    // after the index. An afterLen of 0, as in each later column, asks for the
                    // first row.
                    int k = snmpNextRow((int)trapClientCount, 5, regKey, nullptr, after, afterLen);
                    if (k < 0) continue;
                    uint32_t inst[9] = {2, 3, 1, col};
                    regInst(k, inst + 4);
                    nextproc_next_instance(pkt, vb, 9, inst);
                    regValue(pkt, vb, col, k);
                    done = true;
                }
            } else {
                // A walk that enters the link table from before its first
                // column reads the ports' logins afresh.
                static const uint32_t linkStart[4] = {1, 12, 1, 1};
                if (a[1] == linkTable.entry && !linksRead && snmpOidCompare(ids, len, linkStart, 4) < 0) {
                    linksRead = true;
                    populateLinkTable();
                }
                for (const UnitTable* u : kUnitTables)
                    if (!done && u->entry == a[1]) done = unitNext(pkt, vb, ids, len, *u);
            }
        }
        if (!done) nextproc_no_next(pkt, vb);
    }
}

// Sets: connUnitTable's texts and control, the ports' control and name, and
// the registrations' filter and state.
int unitTest(const SnmpVb* vb, uint32_t col) {
    // The control column is the only numeric one and is settled first; everything below it expects
    // a string.
    if (col == 22) {
        if (int e = typeCheck(vb, K_INT)) return e;
        return setInt(vb) >= 1 && setInt(vb) <= 6 ? 0 : WRONG_VALUE;
    }
    if (typeCheck(vb, K_STRING)) return col >= 20 && col <= 24 ? WRONG_TYPE : GEN_ERR;
    switch (col) {
        case 20: return vb->dataLen <= 79 ? 0 : WRONG_VALUE;
        case 21: return vb->dataLen <= 128 ? 0 : WRONG_VALUE;
        case 23:
        case 24: return vb->dataLen <= 79 ? 0 : TOO_BIG;
        default: return GEN_ERR;
    }
}

// Only a reset acts on a port: other controls and names are accepted only
// as the values the port shows.
int portTest(const SnmpVb* vb, uint32_t col, uint32_t index) {
    PortRow row;
    memset(&row, 0, sizeof row);
    // Builds the row as a Get would, both to prove that the port exists and to have its current
    // name for the comparison below.
    if (portFill(index, &row) != 0) return NO_SUCH_NAME;
    if (col == 16) {
        if (int e = typeCheck(vb, K_INT)) return e;
        int v = setInt(vb);
        return v == 1 || v == 3 ? 0 : WRONG_VALUE;
    }
    if (col != 17) return GEN_ERR;
    if (int e = typeCheck(vb, K_STRING)) return e;
    // The length is compared first because the value has no terminating zero; only then do equal
    // octets mean an equal name.
    return vb->dataLen == strlen(row.name) && memcmp(vb->data, row.name, vb->dataLen) == 0 ? 0 : WRONG_VALUE;
}

// The registration a Set names: its position, -1 when none, -2 when the
// index is not an address and a port.
int regNamed(const uint32_t* ids, uint32_t len, uint32_t* col) {
    // Keeps -2, a name that can belong to no registration, apart from -1, one that could be
    // created. With -2 the column is not set.
    if (len != 9 || ids[0] != 2 || ids[1] != 3 || ids[2] != 1) return -2;
    for (int i = 4; i < 8; i++)
        if (ids[i] > 255) return -2;
    if (ids[8] > 65535) return -2;
    *col = ids[3];
    return regAt(ids + 4, 5);
}

int regTest(const SnmpVb* vb, const uint32_t* ids, uint32_t len) {
    uint32_t col = 0;
    int k = regNamed(ids, len, &col);
    if (k == -2) return NO_SUCH_NAME;
    if (col != 3 && col != 4) return GEN_ERR;
    if (int e = typeCheck(vb, K_INT)) return e;
    int v = setInt(vb);
    // A filter needs a registration that exists at the test step. As new ones are made only in the
    // set step, one request cannot create a registration and set its filter.
    if (col == 3) return k >= 0 && v >= 1 && v <= 10 ? 0 : WRONG_VALUE;
    if (v < 1 || v > 3) return WRONG_VALUE;
    // For an address and port not in the list only 3 makes sense, as it creates the row.
    if (k < 0 && v != 3) return WRONG_VALUE;
    if (k < 0 && trapClientCount >= FCMGMT_MAX_TRAP_REGS) return TOO_BIG;
    return 0;
}

int regSet(const SnmpVb* vb, const uint32_t* ids, uint32_t len) {
    uint32_t col = 0;
    // Searches again instead of keeping the position from the test, because an earlier variable of
    // the same request may have removed a row and moved the others.
    int k = regNamed(ids, len, &col), v = setInt(vb);
    if (k == -2) return COMMIT_FAILED;
    if (col == 4 && k < 0 && v == 3) {
        // A new registration, made by the set step only.
        UINT32 addr;
        UINT8* a = reinterpret_cast<UINT8*>(&addr);
        for (int i = 0; i < 4; i++) a[i] = (UINT8)ids[4 + i];
        // Two new registrations in one request can both pass the test with a single place left;
        // the second then fails here. A new row starts with filter 6 and state 3.
        return regAdd(addr, ids[8], 6) >= 0 ? 0 : COMMIT_FAILED;
    }
    if (k < 0) return COMMIT_FAILED;
    if (col == 3) trapRegData[k].filter = (UINT32)v;
    else if (v == 1) regRemove(k);  // a destroyed registration gets no more traps
    else trapRegData[k].rowState = (UINT32)v;
    return 0;
}

// The unit's table a name lies in and whether the instance names its row.
const UnitTable* settable(const uint32_t* ids, uint32_t len, uint32_t* col) {
    if (len == 20 && ids[0] == 1 && ids[1] == 6 && ids[2] == 1 && unitMatches(ids + 4, 16)) {
        *col = ids[3];
        return &unitTable;
    }
    // The bound on ids[20] is what lets portSet index snmpCtlrList without a check of its own. The
    // length is tested before that arc is read.
    if (len == 21 && ids[0] == 1 && ids[1] == 10 && ids[2] == 1 && unitMatches(ids + 4, 17) && ids[20] >= 1 &&
        ids[20] <= portCount()) {
        *col = ids[3];
        return &portTable;
    }
    return nullptr;
}

// Checks without changing a setting. A name in neither unit table nor below .2.3 is refused as
// NO_SUCH_NAME, so read-only tables such as the sensors cannot be set.
void fcmgmt_test(SnmpPkt* pkt, SnmpVb** vbs, int n, const SnmpMibNode* node) {
    for (int i = 0; i < n; i++) {
        const uint32_t* ids;
        uint32_t col = 0, len = snmpInstance(vbs[i], node, &ids);
        const UnitTable* t = settable(ids, len, &col);
        int e;
        if (t == &unitTable) e = unitTest(vbs[i], col);
        else if (t == &portTable) e = portTest(vbs[i], col, ids[20]);
        else if (len >= 2 && ids[0] == 2 && ids[1] == 3) e = regTest(vbs[i], ids, len);
        else e = NO_SUCH_NAME;
        if (e) testproc_error(pkt, vbs[i], e);
        else testproc_good(pkt, vbs[i]);
    }
}

// A text option of "fcMgmt_5": stored first, the cache changed after; 0 or
// COMMIT_FAILED.
int storeText(int opt, char* field, size_t cap, const SnmpVb* vb) {
    char text[130];
    // Cuts the value to the field, leaving room for the zero, which is stored along with the text.
    // The option numbers are those that init reads back.
    size_t k = vb->dataLen < cap ? vb->dataLen : cap - 1;
    memcpy(text, vb->data, k);
    text[k] = 0;
    if (setCNF(&fcMgmtPCode, opt, text, (int)k + 1) != 0) return COMMIT_FAILED;
    memcpy(field, text, k + 1);
    return 0;
}

int unitSet(const SnmpVb* vb, uint32_t col) {
    switch (col) {
        case 20: {
            // The name is the target's host name: a name it refuses is not kept.
            char name[80] = {};
            // Relies on unitTest having limited the value to 79 octets, so that the zeroed buffer
            // still ends in a zero.
            memcpy(name, vb->data, vb->dataLen);
            if (sethostname(name, vb->dataLen) != 0) return COMMIT_FAILED;
            // Copies the zeros behind the text too: column 20 sends 79 octets whatever the length,
            // so the tail of a longer old name must not remain.
            memcpy(unitData.name, name, sizeof unitData.name);
            return 0;
        }
        case 21: return storeText(1, unitData.info, sizeof unitData.info, vb);
        case 23: return storeText(2, unitData.contact, sizeof unitData.contact, vb);
        case 24: return storeText(3, unitData.location, sizeof unitData.location, vb);
        case 22:
            unitData.control = (UINT32)setInt(vb);
            if (unitData.control == 3) {
                bnxccReboot(0);
                // Reached only when the reboot call comes back, so the restart did not happen and
                // the Set is reported as failed.
                return COMMIT_FAILED;
            }
            return 0;
        default: return COMMIT_FAILED;
    }
}

// Relies on portTest: column 17 has nothing to do because the test took only the present name, and
// column 16 acts only on 3. For kinds other than 3 and 4 a reset is accepted without effect.
int portSet(const SnmpVb* vb, uint32_t col, uint32_t index) {
    if (col == 17) return 0;
    if (col != 16) return COMMIT_FAILED;
    if (setInt(vb) != 3) return 0;
    const SnmpCtlr& c = snmpCtlrList[index - 1];
    if (c.kind == 3) return fcRestart(c.channel) == 0 ? 0 : COMMIT_FAILED;
    if (c.kind == 4) return snReset(c.channel) == 0 ? 0 : COMMIT_FAILED;
    return 0;
}

void fcmgmt_set(SnmpPkt* pkt, SnmpVb** vbs, int n, const SnmpMibNode* node) {
    for (int i = 0; i < n; i++) {
        const uint32_t* ids;
        uint32_t col = 0, len = snmpInstance(vbs[i], node, &ids);
        const UnitTable* t = settable(ids, len, &col);
        int e;
        if (t == &unitTable) e = unitSet(vbs[i], col);
        else if (t == &portTable) e = portSet(vbs[i], col, ids[20]);
        else e = regSet(vbs[i], ids, len);
        if (e) setproc_error(pkt, vbs[i], e);
        else setproc_good(pkt, vbs[i]);
    }
}

// The handlers are given by position: test, get, set, next. 6 is the number of arcs in kFcMgmtOid
// and must follow its length.
SnmpMibNode fcMgmtNode = {kFcMgmtOid, 6, fcmgmt_test, fcmgmt_get, fcmgmt_set, fcmgmtNext, nullptr};

void revRow(int k, const char* rev, const char* descr) {
    FcMgmtRevData& r = revData[k];
    memset(&r, 0, sizeof r);
    // Copies the unit id, so init has to set the id before it builds the revisions.
    memcpy(r.unit, unitData.id, 16);
    r.index = (UINT32)k + 1;
    copyText(r.revision, sizeof r.revision, rev);
    copyText(r.description, sizeof r.description, descr);
}

// Lays out the rows in a fixed order: the controllers of kind 3, then the unit's own firmware,
// then kinds 2 and 4 as listed. A controller that cannot be read still gets a row with an error
// text, so one failure does not shift the rows after it.
int buildRevisions(int fcCount) {
    int k = 0, fcRows = 0;
    char rev[80], descr[140];
    for (int i = 0; i < snmpNCtlrs && k < FCMGMT_MAX_REVS; i++) {
        const SnmpCtlr& c = snmpCtlrList[i];
        if (c.kind != 3) continue;
        FcCtlrRow f;
        fcRows++;
        if (c.channel >= 1 && fcCtlrFind(&f, c.channel) == 0) {
            snprintf(descr, sizeof descr, "Firmware Revision for Fibre Channel SAN Connection %d", c.channel);
            revRow(k++, f.fwRev, descr);
        } else {
            snprintf(rev, sizeof rev, "Error retrieving SAN Connection %d revision data", c.channel);
            snprintf(descr, sizeof descr, "Error retrieving SAN Connection %d description data", c.channel);
            revRow(k++, rev, descr);
        }
    }
    int edition = getFirmwareMode();
    // The parts are printed in hexadecimal: 0x2, 0x10 and 0x5 give "2.10.05".
    snprintf(rev, sizeof rev, "%x.%02x.%02x", fware_maj_rev, fware_min_rev, fware_sub_rev);
    snprintf(descr, sizeof descr, "Firmware Revision for this %s",
             edition == 0 ? "Halvex." : edition == 1 ? "Tiramon." : "Connectivity Unit Device");
    if (k < FCMGMT_MAX_REVS) revRow(k++, rev, descr);
    for (int i = 0; i < snmpNCtlrs && k < FCMGMT_MAX_REVS; i++) {
        const SnmpCtlr& c = snmpCtlrList[i];
        if (c.kind == 2) {
            SsaCtlrRow s;
            if (ssaCtlrFind(&s, c.channel) == 0) {
                snprintf(descr, sizeof descr, "Firmware Revision for SSA SAN Connection %d.", c.channel);
                revRow(k++, s.fwRevText, descr);
            } else {
                snprintf(rev, sizeof rev, "Error retrieving SAN Connection %d revision data", c.channel);
                snprintf(descr, sizeof descr, "Error retrieving SAN Connection %d description data", c.channel);
                revRow(k++, rev, descr);
            }
        } else if (c.kind == 4) {
            UINT32 w[16];
            if (scsiCtlrFind(w, c.channel) == 0) {
                snprintf(descr, sizeof descr, "Firmware Revision for SCSI port %d.", c.channel);
                revRow(k++, "", descr);
            } else {
                snprintf(rev, sizeof rev, "Error retrieving SCSI Channel %d revision data", c.channel);
                snprintf(descr, sizeof descr, "Error retrieving SCSI Channel %d description data", c.channel);
                revRow(k++, rev, descr);
            }
        }
    }
    // Compares two views of the same controllers, the driver's count and the list's. A difference
    // is only printed; the rows stay as built.
    if (fcRows != fcCount) printf("fcCtrlInfoGet returned %d records, array scan returned %d\n", fcCount, fcRows);
    return k;
}

// Starts the list with the interface's broadcast address when there is one, then adds the stored
// receivers. If the settings cannot be opened or read, what was added so far stays in use.
void loadTrapRegistrations() {
    trapClientCount = 0;
    memset(trapRegData, 0, sizeof trapRegData);
    char bcast[32] = {};
    if (ifBroadcastGet((char*)"korEmac0", bcast) == OK && bcast[0]) {
        in_addr a;
        if (inet_aton(bcast, &a)) regAdd(a.s_addr, snmpTrapPortNumber, 10);
    }
    if (CNFregister(nullptr, dummyOptSet, nullptr, nullptr, &fcMgmtTrapRegPCode, "fcMgmt_trap_reg") != 0) return;
    UINT8 w[4];
    int len = 4;
    if (CNFget(&fcMgmtTrapRegPCode, 0, w, &len) == -1 || len != 4) return;
    // The count is stored most significant octet first: 0, 0, 0, 3 means three receivers, held in
    // options 2, 3 and 4.
    UINT32 count = (UINT32)w[0] << 24 | (UINT32)w[1] << 16 | (UINT32)w[2] << 8 | w[3];
    for (UINT32 i = 0; i < count && i < FCMGMT_MAX_TRAP_REGS; i++) {
        len = 4;
        // A missing or odd-sized entry ends the reading, and the receivers before it are kept.
        if (CNFget(&fcMgmtTrapRegPCode, (int)i + 2, w, &len) == -1 || len != 4) break;
        UINT32 addr;
        memcpy(&addr, w, 4);  // network order as stored
        regAdd(addr, snmpTrapPortNumber, 10);
    }
}

// Trap bindings.
struct TrapCookie {
    int code;
    // May be null, in which case the text binding is empty. The cookie lies on the stack of
    // fcMgmtTrapsSend, so the bindings have to be made before the send call returns.
    CsEventMessage* event;
    UINT32 counter;
};

int connUnitEventBindValues(void* cookie, int i, SnmpVb* vb) {
    const TrapCookie& c = *static_cast<TrapCookie*>(cookie);
    static const uint32_t cols[] = {3, 7, 8, 9};
    // Ten arcs lead to the column, sixteen zeros hold the place of the unit id that unitIds writes
    // next, and the counter is the row index: 27 arcs. i must be 0 to 3, matching the four
    // bindings that the sender announces.
    uint32_t name[] = {1, 3, 6, 1, 3, 94, 1, 11, 1, cols[i], 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, c.counter};
    unitIds(name + 10);
    vb->name.len = 27;
    memcpy(vb->name.id, name, sizeof name);
    static const uint32_t zero[] = {0};
    char text[260] = {};
    switch (i) {
        case 0: getproc_got_int32(nullptr, vb, (INT32)c.counter); break;
        // The range is tested before eventSev because a trap with an unknown code reports type 1,
        // where the map's default would give 3.
        case 1: getproc_got_int32(nullptr, vb, c.code >= 1 && c.code <= n_fcmgmt_cs_events() ? eventSev(c.code).type : 1); break;
        case 2: getproc_got_object_id(nullptr, vb, 1, zero); break;
        default:
            if (c.event) csEventMessageToString(c.event, text, 257, 0);
            gotText(nullptr, vb, text, 256);
            break;
    }
    return 0;
}

int connUnitSensorStatusBindValues(void*, int, SnmpVb* vb) {
    uint32_t name[27] = {1, 3, 6, 1, 3, 94, 1, 8, 1, 4};
    unitIds(name + 10);
    name[26] = 2;
    vb->name.len = 27;
    memcpy(vb->name.id, name, sizeof name);
    INT32 status = 0;
    // Reads sensor 2, the temperature, while the trap is being built, so it carries the state of
    // that moment and not the one that raised it.
    connUnitSensorEntry_lookup(1, 2, &status);
    getproc_got_int32(nullptr, vb, status);
    return 0;
}

}  // namespace

extern "C" {

int n_fcmgmt_cs_events(void) { return 44; }
int saveFcMgmtEventCounter(void) { return 0; }

int encodeConnUnitInstance(int kind, UINT32* out, int n) {
    if (kind != 1) return -1;
    // Writes at most 16 arcs; with a larger n the rest of out stays as it was.
    for (int i = 0; i < n && i < 16; i++) out[i] = unitData.id[i];
    return 0;
}

// Copies the id up to its first zero octet and fills up to n with spaces: an id starting "AB" and
// then zero gives "AB  " for n = 4. out needs n + 1 octets for the terminating zero.
int encodeConnUnitInstanceChar(int kind, char* out, int n) {
    if (kind != 1) return -1;
    int k = 0;
    while (k < n && k < 16 && unitData.id[k]) out[k] = (char)unitData.id[k], k++;
    while (k < n) out[k++] = ' ';
    out[n] = 0;
    return 0;
}

int connUnitInstanceMatch(int, const UINT32* inst) { return unitMatches(inst, 16) ? 1 : -1; }

// Gives only the status of a sensor. On -1 the caller's value is left alone, so callers set a
// default first.
int connUnitSensorEntry_lookup(int kind, int index, INT32* status) {
    SensorRow row;
    if (kind != 1 || sensorFill((uint32_t)index, &row) != 0) return -1;
    *status = row.status;
    return 0;
}

int instancePrint(int n, const UINT32* c) {
    for (int i = 0; i < n; i++) {
        printf("compl[%d] = %ld ", i, (long)c[i]);
        if (i % 8 == 4) printf("\n");
    }
    printf("\n");
    for (int i = 0; i < n; i++) printf("%c", (char)(c[i] & 0xFF));
    printf("\n");
    return 0;
}

int fcmgmtToLoggerIndex(int index) { return toRecord(index); }

// Returns the position counted from 1, or -1. With four arcs the port is ignored and the first row
// of that address is taken; inst[4] is read only with the longer index. Arcs must already be in
// range, as they are cut to octets here.
int trapRegSnmpIndexFind(int len, const UINT32* inst) {
    UINT32 addr;
    UINT8* a = reinterpret_cast<UINT8*>(&addr);
    for (int i = 0; i < 4; i++) a[i] = (UINT8)inst[i];
    for (int k = 0; k < (int)trapClientCount; k++)
        if (trapRegData[k].ipAddress == addr && (len == 4 || trapRegData[k].port == inst[4])) return k + 1;
    return -1;
}

void fcMgmtTrapsSend(int code, CsEventMessage* event, const char* agentAddr) {
    in_addr agent{};
    // Without an address, or with text that is not one, the agent address in the trap is 0.
    UINT32 self = agentAddr != nullptr && inet_aton(agentAddr, &agent) != 0 ? agent.s_addr : 0;
    const uint8_t* comm = (const uint8_t*)trapCommunityString;
    uint32_t clen = (uint32_t)strlen(trapCommunityString);
    for (int k = 0; k < (int)trapClientCount; k++) {
        // Only active registrations receive traps.
        if (trapRegData[k].rowState != 3) continue;
        // Code 11 becomes specific trap 5 with the single sensor binding and leaves the event
        // counter alone. Other codes become specific trap 4 with four bindings.
        if (code == 11) {
            snmpdTrapSend(comm, clen, &trapRegSock[k], fcMgmtEnterpriseOid, 6, SNMP_TRAP_ENTERPRISE, 5, 1,
                          connUnitSensorStatusBindValues, nullptr, self);
        } else {
            TrapCookie c{code, event, fcMgmtEventCounter++};
            snmpdTrapSend(comm, clen, &trapRegSock[k], fcMgmtEnterpriseOid, 6, SNMP_TRAP_ENTERPRISE, 4, 4,
                          connUnitEventBindValues, &c, self);
        }
    }
}

// The order matters: the controller list and the unit id must be there before the revision rows
// are built from them, and the tables are filled before the node is registered and requests can
// arrive.
int varnelithFcMgmtInit(void) {
    FcCtrlInfo two[2];
    int fcCount = fcCtrlInfoGet(two, 2);
    unitData.control = 1;
    snmpCtlrInit();
    memset(unitData.id, 0, sizeof unitData.id);
    memcpy(unitData.id, fcMgmtConnUnitId, 16);
    char host[256] = {};
    if (gethostname(host, sizeof host) == 0 && host[0]) copyText(unitData.name, sizeof unitData.name, host);
    else copyText(unitData.name, sizeof unitData.name, "Name uninitialized");
    // Placeholder texts go in first, and each is replaced only if its option can be read, so a
    // missing setting leaves a readable value.
    copyText(unitData.info, sizeof unitData.info, "Info uninitialized");
    copyText(unitData.contact, sizeof unitData.contact, "Contact uninitialized");
    copyText(unitData.location, sizeof unitData.location, "Location uninitialized");
    if (CNFregister(nullptr, dummyOptSet, nullptr, nullptr, &fcMgmtPCode, "fcMgmt_5") == 0) {
        struct {
            int opt;
            char* field;
            size_t cap;
        } texts[] = {{1, unitData.info, sizeof unitData.info},
                     {2, unitData.contact, sizeof unitData.contact},
                     {3, unitData.location, sizeof unitData.location}};
        for (auto& t : texts) {
            char buf[256];
            // One octet less than the buffer, so the terminating zero still fits after a value of
            // full length.
            int len = sizeof buf - 1;
            if (CNFget(&fcMgmtPCode, t.opt, buf, &len) == -1) continue;
            buf[len < 0 ? 0 : len] = 0;
            copyText(t.field, t.cap, buf);
        }
    }
    fcMgmtEventCounter = 1;
    loadTrapRegistrations();
    snmpCtlrInit();
    unitData.numRevs = (UINT32)buildRevisions(fcCount);
    populateLinkTable();
    // Removed first so that a second init does not register the same node twice.
    snmpMibRemove(&fcMgmtNode);
    snmpMibRegister(&fcMgmtNode);
    CsEventMessage one;
    int got = 0, since = 0, first = 0, total = 0;
    int rc = loggerGetRecordsCurrent(&one, 1, &got, &since, &first, &total, 5);
    // The last step ties event indices to the log; before it they are counted from the old value.
    // The logger's result is what init returns, with everything else already in place.
    nLogBoot = first;
    return rc;
}

}  // extern "C"
