// The agent group of the enterprise MIB: the scalar record, refreshed before
// every read, with its settable options, and paEventLogTable, which shows the
// event log record by record, live or from a snapshot taken by a Set.
#include "snmp/agentMib.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "access/pvl.h"
#include "board/bnx.h"
#include "board/bnxversion.h"
#include "board/firmwareMode.h"
#include "board/sysLib.h"
#include "board/sysvpd.h"
#include "core/csEvent.h"
#include "core/loggerSrvc.h"
#include "pf/ios.h"
#include "pf/sio.h"
#include "routing/bnxcc.h"
#include "routing/bnxccBuf.h"
#include "routing/vcm.h"
#include "mgmt/hlthChk.h"
#include "snmp/agentMibExt.h"
#include "snmp/enterpriseMib.h"
#include "snmp/snmpTraps.h"

extern "C" {

// The record the scalar columns are read from. Besides values that agent_lookup fetches anew, it
// is the home of settings such as identify, evRptLevel, command, logFileName and chronFirst, which
// a refresh must not lose.
AgentScalars scalars;
// Source of the event table: 0 reads the logger live, 1 reads the snapshot buffer.
int logReadMode = 0;
// 1 from a successful snapshot until its last record has been read. The buffer and snapshotSize
// stay as they are after that.
int snapshot = 0;
int snapshotSize = 0;
// Allocated by takeSnapshot and freed by the next one or by agentMibInit.
CsEventMessage* pSnapshotBuf = nullptr;
int snmpAgentBuildNumber = 10000001;

}  // extern "C"

namespace {

using namespace entmib;

// The row of paEventLogTable.
struct EventRow {
    UINT32 index;
    UINT32 time;
    INT32 producer;
    INT32 evClass;
    INT32 code;
    INT32 seq;
    char vars[32 + 2 + 258];
};

int productType(int edition) {
    // Indexed by firmware edition. The codes do not follow the index (edition 5 gives 11, edition
    // 6 gives 7), so the order of the entries must be kept.
    static const int types[] = {1, 2, 4, 5, 6, 11, 7, 8, 9, 10, 12, 13, 14, 15};
    return edition >= 0 && edition < (int)(sizeof types / sizeof types[0]) ? types[edition] : -1;
}

// A VPD text cut at 16 characters, empty when it holds a byte above 127.
void vpdText(STATUS (*get)(char*), char* out) {
    char buf[64] = {};
    out[0] = 0;
    if (get(buf) != OK) return;
    // The cut comes before the check, so a byte above 127 beyond the sixteenth does not empty the
    // text. The caller's field needs room for 17 bytes.
    buf[16] = 0;
    for (const char* p = buf; *p; p++)
        if ((unsigned char)*p > 127) return;
    strcpy(out, buf);
}

// 1 for 19200 baud, 2 for 38400, and 0 for another rate or when the console cannot be asked.
// scalarSet compares a written value with this result.
int baudCode() {
    int rate = 0;
    if (ioctl(ioGlobalStdGet(1), SIO_BAUD_GET, (int)(intptr_t)&rate) != OK) return 0;
    return rate == 19200 ? 1 : rate == 38400 ? 2 : 0;
}

bool pvlActive() { return pvlState == 2; }

}  // namespace

// Fills a record from the live sources. Mode 1 also builds the texts that do not change while
// running. In other modes they are copied from scalars, or left in place when rec is scalars
// itself, so a mode 1 call on scalars must have come first.
extern "C" int agent_lookup(AgentScalars* rec, int mode) {
    if (mode == 1) {
        // The revision parts are printed in hexadecimal, the last two padded to two digits: 1, 2
        // and 10h give 1.02.10.
        snprintf(rec->fwRev, sizeof rec->fwRev, "%x.%02x.%02x", fware_maj_rev, fware_min_rev, fware_sub_rev);
        rec->hwRev[0] = 0;
        snprintf(rec->agentRev, sizeof rec->agentRev, "%s", "2.02.03");
        vpdText(sysVpdRidGet, rec->ridTag);
        vpdText(sysVpdSnGet, rec->serialNumber);
    } else if (rec != &scalars) {
        memcpy(rec->fwRev, scalars.fwRev, sizeof rec->fwRev);
        memcpy(rec->hwRev, scalars.hwRev, sizeof rec->hwRev);
        memcpy(rec->agentRev, scalars.agentRev, sizeof rec->agentRev);
        memcpy(rec->ridTag, scalars.ridTag, sizeof rec->ridTag);
        memcpy(rec->serialNumber, scalars.serialNumber, sizeof rec->serialNumber);
    }
    rec->serverVersion = snmpAgentBuildNumber;
    rec->baudRate = baudCode();
    rec->identify = scalars.identify;
    rec->reboot = 0;
    memset(rec->evLogLevels, 0, sizeof rec->evLogLevels);
    rec->hlthLevel = (UINT32)hlthChkLevelGet();
    // The confidence belongs to a level, so the level has to be fetched first.
    rec->hlthConfidence = (UINT32)hlthChkConfidenceGet((int)rec->hlthLevel);
    rec->hlthInterval = (UINT32)hlthChkIntervalGet();
    rec->evRptLevel = scalars.evRptLevel;
    // Event codes start at 1, so position 0 of the string has no threshold behind it and reads 0.
    rec->trapThresholds[0] = 0;
    for (int i = 1; i < 256; i++) rec->trapThresholds[i] = (UINT8)snmpTrapThresholdGet(i);
    if (rec != &scalars) memcpy(rec->logFileName, scalars.logFileName, sizeof rec->logFileName);
    CsEventMessage one;
    int got = 0, since = 0, first = 0, total = 0;
    // One record is asked for just to obtain the record numbers that come with it; the record
    // itself is not used.
    loggerGetRecordsCurrent(&one, 1, &got, &since, &first, &total, rec->evRptLevel);
    rec->bootRecord = (UINT32)first;
    rec->chronLast = (UINT32)total;
    int count = loggerGetRecordCount();
    // A negative count is shown as 0, since the column is unsigned.
    rec->logSize = (UINT32)(count > 0 ? count : 0);
    rec->logRecordCount = rec->logSize;
    // Reads 0 again once the snapshot has been read to its end, even though the buffer is still
    // allocated.
    rec->snapshotSize = snapshot ? (UINT32)snapshotSize : 0;
    // Not taken from the logger: it holds the value set at init, by the last snapshot or by a Set,
    // and so survives a refresh.
    rec->chronFirst = scalars.chronFirst;
    rec->scroll = 0;
    // A bit for each front-panel state: 1 auxiliary power, 2 main power, 4 temperature warning, 8
    // temperature alarm. Both supplies on with a warning gives 7.
    rec->envState = (getLEDAuxPower() ? 1 : 0) | (getLEDMainPower() ? 2 : 0) | (getLEDTempWarn() ? 4 : 0) |
                    (getLEDTempAlarm() ? 8 : 0);
    rec->productType = productType(getFirmwareMode());
    rec->directorEnabled = 1;
    rec->pvlEnabled = 1;
    rec->copyEnabled = 1;
    rec->pvlStatus = pvlActive() ? 3 : 2;
    rec->copyStatus = 3;
    rec->mapMaskStatus = 2;
    rec->replicationStatus = 2;
    rec->ccLun = bnxCCLun;
    memcpy(rec->nodeName, fcMgmtConnUnitId, 8);
    const char* speed = sysEtherSpeed();
    snprintf(rec->etherSpeed, sizeof rec->etherSpeed, "%s", speed && speed[0] ? speed : "Unknown");
    rec->trapSequence = fabvisorTrapSequence;
    rec->nodeNameMode = sysNodeNameModeGet();
    rec->cmdTimeToLive = vcmCmdTimeToLive;
    rec->maxLun = 2048;
    rec->epvlState = rec->pvlStatus;
    rec->maxHostLun = 256;
    return 0;
}

namespace {

// ---- the scalars

const uint8_t kCols[] = {1,  2,  3,  4,  5,  6,  7,  8,  9,  11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21,
                         22, 23, 24, 25, 26, 27, 29, 30, 31, 32, 33, 34, 35, 36, 37, 38, 39, 40, 41, 42, 43};
// The elements are single bytes, so the size is the count, and memchr can search the list. Column
// 10 is left out because it is the event table. agentNext relies on the first nine entries being
// the columns below it.
const int kNCols = sizeof kCols;
// Written values kept until the next read (paLogChronLast, paServerVersion,
// paMVQStatus, paRPQStatus): the read refreshes them from their sources.
INT32 mvqStatus = 2, rpqStatus = 2;

// Answers one scalar from the given record. Columns 2 and 17 trigger actions when written and read
// as 0. Columns 7 and 8 are sent as full 256-byte strings, because a zero byte in them is a value
// and not an end.
void scalarValue(SnmpPkt* pkt, SnmpVb* vb, uint32_t col, const AgentScalars& s) {
    auto i32 = [&](INT32 v) { getproc_got_int32(pkt, vb, v); };
    auto gauge = [&](UINT32 v) { getproc_got_uint32(pkt, vb, v, SNMP_GAUGE); };
    switch (col) {
        case 1: i32(s.identify); break;
        case 2: i32(0); break;
        case 3: gauge(s.hlthConfidence); break;
        case 4: gauge(s.hlthLevel); break;
        case 5: gauge(s.hlthInterval); break;
        case 6: gauge((UINT32)s.evRptLevel); break;
        case 7: getproc_got_string(pkt, vb, 256, s.evLogLevels, SNMP_OCTET_STRING); break;
        case 8: getproc_got_string(pkt, vb, 256, s.trapThresholds, SNMP_OCTET_STRING); break;
        case 9: i32(s.baudRate); break;
        case 11: gauge(s.logSize); break;
        case 12: i32(scalars.command); break;
        case 13: gauge(s.bootRecord); break;
        case 14: gauge(s.snapshotSize); break;
        case 15: gauge(s.chronFirst); break;
        case 16: gauge(s.chronLast); break;
        case 17: i32(0); break;
        case 18: gotText(pkt, vb, s.logFileName, 127); break;
        case 19: i32(s.envState); break;
        case 20: gotText(pkt, vb, s.fwRev); break;
        case 21: gotText(pkt, vb, s.hwRev); break;
        case 22: gotText(pkt, vb, s.agentRev); break;
        case 23: gotText(pkt, vb, s.ridTag); break;
        case 24: gotText(pkt, vb, s.serialNumber); break;
        case 25: i32(s.serverVersion); break;
        case 26: i32(s.productType); break;
        case 27: i32(s.pvlEnabled); break;
        case 29: i32(s.copyEnabled); break;
        case 30: i32(s.pvlStatus); break;
        case 31: i32(s.copyStatus); break;
        case 32: i32(s.ccLun); break;
        case 33: i32(s.directorEnabled); break;
        case 34: getproc_got_string(pkt, vb, 8, s.nodeName, SNMP_OCTET_STRING); break;
        case 35: i32(mvqStatus); break;
        case 36: i32(rpqStatus); break;
        case 37: gotText(pkt, vb, s.etherSpeed); break;
        case 38: i32((INT32)s.trapSequence); break;
        case 39: i32(s.nodeNameMode); break;
        case 40: i32(s.cmdTimeToLive); break;
        case 41: i32(s.maxLun); break;
        case 42: i32(s.epvlState); break;
        case 43: i32(s.maxHostLun); break;
        default: getproc_error(pkt, vb, GEN_ERR); break;
    }
}

// Every scalar read goes through here, so a value written to column 35 or 36 lasts until any
// scalar is read, not just its own column.
AgentScalars* refreshed() {
    agent_lookup(&scalars, 2);
    mvqStatus = rpqStatus = 2;
    return &scalars;
}

// ---- paEventLogTable

// 0 filled, 1 skipped by the event-report level, -1 missing.
int eventRow(int count, const uint32_t* inst, EventRow* row) {
    if (count < 1) return -1;
    int r = (int)inst[0];
    CsEventMessage rec;
    if (r < 1) return -1;
    if (logReadMode == 0) {
        int got = 0;
        // The count is checked before the fetch, and exactly one record must come back. A log
        // cleared or restarted in between therefore counts as a missing row.
        if (r > loggerGetRecordCount() || loggerGetRecords(r, r, &rec, &got) != 0 || got != 1) return -1;
    } else {
        if (count != 1 || r > snapshotSize || !snapshot || !pSnapshotBuf) return -1;
        rec = pSnapshotBuf[r - 1];
        // Reading the last record ends the snapshot, and further reads from it fail until a new
        // one is taken. This happens before the level filter below, so a last record that is
        // filtered out ends it too.
        if (r == snapshotSize) snapshot = 0;
    }
    // A negative report level turns the filter off. With level 2, records of level 1 and 2 are
    // shown, while those of level 3 and those without a level (0) are skipped.
    if (scalars.evRptLevel >= 0) {
        int lv = csEvMsgToLogReportLevel(&rec);
        if (lv == 0 || lv > scalars.evRptLevel) return 1;
    }
    memset(row, 0, sizeof *row);
    row->index = (UINT32)r;
    row->time = rec.timeStamp.get();
    row->producer = (INT32)rec.producer.get();
    row->evClass = rec.evClass.get();
    row->code = rec.evCode.get();
    row->seq = (INT32)rec.sequence.get();
    UINT32 ts = rec.timeStamp.get();
    char t[33] = {}, m[258] = {};
    csEventTimestampToString(&ts, t, 33, 0);
    csEventMessageToString(&rec, m, 258, 0);
    // The sizes fit exactly: up to 32 characters of time, two spaces, up to 257 characters of
    // message and the terminator make the 292 bytes of vars.
    snprintf(row->vars, sizeof row->vars, "%s  %s", t, m);
    return 0;
}

void eventValue(SnmpPkt* pkt, SnmpVb* vb, uint32_t col, const EventRow& row) {
    switch (col) {
        case 1: getproc_got_int32(pkt, vb, (INT32)row.index); break;
        case 2: getproc_got_uint32(pkt, vb, row.time, SNMP_TIMETICKS); break;
        case 3: getproc_got_int32(pkt, vb, row.producer); break;
        case 4: getproc_got_int32(pkt, vb, row.evClass); break;
        case 5: getproc_got_int32(pkt, vb, row.code); break;
        case 6: getproc_got_int32(pkt, vb, row.seq); break;
        case 7: gotText(pkt, vb, row.vars, sizeof row.vars); break;
        default: getproc_error(pkt, vb, GEN_ERR); break;
    }
}

// Names below the group: 10.1.<col>.<r>.
bool eventName(const uint32_t* ids, uint32_t len) { return len >= 1 && ids[0] == 10; }

void eventGet(SnmpPkt* pkt, SnmpVb* vb, const uint32_t* ids, uint32_t len) {
    EventRow row;
    // The length is tested first, so no name part is read that is not there. A record hidden by
    // the report level is answered like one that does not exist.
    if (len < 4 || ids[1] != 1 || ids[2] < 1 || ids[2] > 7 || eventRow((int)(len - 3), ids + 3, &row) != 0) {
        getproc_nosuchins(pkt, vb);
        return;
    }
    eventValue(pkt, vb, ids[2], row);
}

// True when answered (a row or an error).
bool eventNext(SnmpPkt* pkt, SnmpVb* vb, const uint32_t* ids, uint32_t len) {
    uint32_t col = 1, r = 0;
    if (len >= 1 && ids[0] > 10) return false;
    if (len >= 2 && ids[0] == 10) {
        if (ids[1] > 1) return false;
        if (ids[1] == 1 && len >= 3) {
            // Column 0 stands before column 1, so the search starts at the first record and a
            // record number behind it is ignored.
            col = ids[2] ? ids[2] : 1;
            if (ids[2] && len >= 4) r = ids[3];
        }
    }
    // SNMP order runs through all records of a column before the next one begins, so the record
    // number restarts at 0 with each column.
    for (; col <= 7; col++, r = 0) {
        uint32_t end = logReadMode == 0 ? (uint32_t)(loggerGetRecordCount() > 0 ? loggerGetRecordCount() : 0)
                                        : (uint32_t)snapshotSize;
        for (uint32_t k = r + 1; k <= end; k++) {
            EventRow row;
            int rc = eventRow(1, &k, &row);
            // Hidden records are passed over here, so a walk shows gaps in the record numbers but
            // does not stop at them.
            if (rc == 1) continue;
            if (rc != 0) {
                nextproc_error(pkt, vb, GEN_ERR);
                return true;
            }
            uint32_t inst[4] = {10, 1, col, k};
            nextproc_next_instance(pkt, vb, 4, inst);
            eventValue(pkt, vb, col, row);
            return true;
        }
        // A snapshot that ended on its last record has no further column.
        if (logReadMode == 1 && !snapshot) return false;
    }
    return false;
}

void agent_get(SnmpPkt* pkt, SnmpVb** vbs, int n, const SnmpMibNode* node) {
    AgentScalars* s = nullptr;
    for (int i = 0; i < n; i++) {
        const uint32_t* ids;
        uint32_t len = snmpInstance(vbs[i], node, &ids);
        if (eventName(ids, len)) {
            eventGet(pkt, vbs[i], ids, len);
            continue;
        }
        uint32_t col = scalarCol(ids, len);
        if (!col || !memchr(kCols, (int)col, kNCols)) {
            getproc_nosuchins(pkt, vbs[i]);
            continue;
        }
        // One refresh serves the whole request, so the scalars in a reply belong together. A
        // request that names only table rows does without it.
        if (!s) s = refreshed();
        scalarValue(pkt, vbs[i], col, *s);
    }
}

void agentNext(SnmpPkt* pkt, SnmpVb** vbs, int n, const SnmpMibNode* node) {
    for (int i = 0; i < n; i++) {
        const uint32_t* ids;
        uint32_t len = snmpInstance(vbs[i], node, &ids);
        SnmpVb* vb = vbs[i];
        // The walk has three parts in name order: the nine columns below the table, the table,
        // then the columns from 11 up.
        uint32_t col = scalarNext(ids, len, kCols, 9);  // columns before the table
        if (!col && eventNext(pkt, vb, ids, len)) continue;
        static const uint32_t afterTable[] = {10, 2};
        if (!col) col = snmpOidCompare(ids, len, afterTable, 2) < 0 ? scalarNext(afterTable, 2, kCols, kNCols)
                                                                      : scalarNext(ids, len, kCols, kNCols);
        if (!col) {
            nextproc_no_next(pkt, vb);
            continue;
        }
        uint32_t inst[2] = {col, 0};
        nextproc_next_instance(pkt, vb, 2, inst);
        scalarValue(pkt, vb, col, *refreshed());
    }
}

enum Access { RO, RW };
struct ColRule {
    uint8_t col;
    Kind kind;
    // For a string the range applies to its length, not its content.
    int64_t lo, hi;  // accepted range of a number (lo > hi: any)
};
// The writable columns. One that is in kCols but missing here, such as 3 or 13, is read-only, and
// scalarTest answers GEN_ERR for it. The pair 1, 0 stands for no range check; column 7 must be
// exactly 256 bytes long.
const ColRule kRules[] = {{1, K_INT, 1, 0},  {2, K_INT, 0, 2},   {4, K_INT, 0, 4},  {5, K_INT, 1, 0},
                          {6, K_INT, 1, 0},  {7, K_STRING, 256, 256}, {8, K_STRING, 0, 256},
                          {9, K_INT, 0, 2},  {11, K_UINT, 1, 0}, {12, K_INT, 1, 0}, {14, K_UINT, 1, 0},
                          {15, K_UINT, 1, 0}, {16, K_UINT, 1, 0}, {17, K_INT, 1, 0}, {18, K_STRING, 0, 127},
                          {25, K_INT, 1, 0}, {30, K_INT, 1, 0},  {31, K_INT, 1, 0}, {32, K_INT, 1, 0},
                          {35, K_INT, 1, 0}, {36, K_INT, 1, 0},  {39, K_INT, 0, 1}, {40, K_UINT, 0, 30},
                          {42, K_INT, 1, 0}};

const ColRule* ruleOf(uint32_t col) {
    for (const ColRule& r : kRules)
        if (r.col == col) return &r;
    return nullptr;
}

int scalarTest(const SnmpVb* vb, uint32_t col) {
    const ColRule* r = ruleOf(col);
    if (!r) return GEN_ERR;
    if (int e = typeCheck(vb, r->kind)) return e;
    if (r->lo > r->hi) return 0;
    // An unsigned number is widened through uint32_t, so 4294967295 is compared as that value and
    // not as -1.
    int64_t v = r->kind == K_STRING ? (int64_t)vb->dataLen
                : r->kind == K_UINT ? (int64_t)(uint32_t)setInt(vb)
                                    : (int64_t)setInt(vb);
    return v < r->lo || v > r->hi ? WRONG_VALUE : 0;
}

// Checks a Set before anything is changed. agent_set and scalarSet do not repeat these checks of
// name, type and length, so a new writable column needs its rule here as well as its case there.
void agent_test(SnmpPkt* pkt, SnmpVb** vbs, int n, const SnmpMibNode* node) {
    for (int i = 0; i < n; i++) {
        const uint32_t* ids;
        uint32_t len = snmpInstance(vbs[i], node, &ids);
        if (eventName(ids, len)) {
            testproc_error(pkt, vbs[i], GEN_ERR);
            continue;
        }
        uint32_t col = scalarCol(ids, len);
        if (!col || !memchr(kCols, (int)col, kNCols)) {
            testproc_error(pkt, vbs[i], NO_SUCH_NAME);
            continue;
        }
        int e = scalarTest(vbs[i], col);
        if (e) testproc_error(pkt, vbs[i], e);
        else testproc_good(pkt, vbs[i]);
    }
}

// The log moved aside: renamed to "<name>.bak", or copied there and
// removed. 0, or -1.
int copyFile(const char* from, const char* to) {
    FILE* in = fopen(from, "rb");
    if (!in) return -1;
    FILE* out = fopen(to, "wb");
    int rc = out ? 0 : -1;
    char buf[1024];
    size_t k;
    while (rc == 0 && (k = fread(buf, 1, sizeof buf, in)) > 0)
        if (fwrite(buf, 1, k, out) != k) rc = -1;
    if (ferror(in)) rc = -1;
    fclose(in);
    // Closing writes out what is still buffered, so a full disk may show up only here. The copy
    // counts as good only when the close succeeds.
    if (out && fclose(out) != 0) rc = -1;
    return rc;
}

// Resizes the event log to size records. On any failure the log is started
// again as it was, so events go on being recorded.
int logResize(UINT32 size) {
    char name[LOGGER_NAME_MAX + 1], bak[LOGGER_NAME_MAX + 8];
    loggerFileNameGet(name, sizeof name);
    // Fetched before the shutdown, because the way back needs the old size.
    int oldMax = loggerMaxRecordsGet();
    snprintf(bak, sizeof bak, "%s.bak", name);
    if (loggerSrvcShutDown() != 0) return -1;
    // A backup left by an earlier resize would be in the way of the rename on file systems that do
    // not replace an existing file.
    remove(bak);
    int rc = 0;
    // moved becomes true only when the log is no longer under its own name, by rename or by copy
    // and remove. If the remove fails, the original is still in place and the way back must not
    // touch it.
    bool moved = rename(name, bak) == 0;
    if (!moved) {
        if (copyFile(name, bak) != 0) rc = -1;
        else if (remove(name) != 0) rc = -1;
        else moved = true;
    }
    // The logger starts under the old name with the new size. After a success the earlier records
    // remain in the .bak file and are not carried over.
    if (rc == 0 && loggerFileSet(name, (int)size) != 0) rc = -1;
    if (rc == 0 && loggerSrvcInit() != 0) rc = -1;
    if (rc != 0) {
        // Put the old log back and start it.
        loggerSrvcShutDown();
        // The old log returns to its name before the logger is pointed at it with its former size.
        // The result stays -1 even when the restart works, so the Set is reported as failed.
        if (moved) rename(bak, name);
        loggerFileSet(name, oldMax);
        loggerSrvcInit();
    }
    return rc;
}

// Switches the table to snapshot reading whatever happens next. After n = 0 or a failed allocation
// the table is therefore empty, until command column 12 switches it back to the live log.
int takeSnapshot(UINT32 n) {
    logReadMode = 1;
    free(pSnapshotBuf);
    pSnapshotBuf = nullptr;
    snapshot = 0;
    snapshotSize = 0;
    if (n == 0) return 0;
    // The limit of 1048576 records keeps the byte count and the later conversions to int in range.
    if (n > 0x100000 || !(pSnapshotBuf = (CsEventMessage*)malloc((size_t)n * CS_EV_SIZE))) {
        printf("Could not allocated Log Snapshot buffer\n");
        return -1;
    }
    int got = 0, since = 0, first = 0, total = 0;
    loggerGetRecordsCurrent(pSnapshotBuf, (int)n, &got, &since, &first, &total, scalars.evRptLevel);
    snapshot = 1;
    // The logger may hold fewer records than asked for; the table must end at those actually
    // stored.
    snapshotSize = got < (int)n ? got : (int)n;
    scalars.chronFirst = (UINT32)first;
    // The number of the last record covered. With first 101 and 50 records since then, a snapshot
    // of 20 ends at 120 and one of 80 at 150.
    scalars.chronLast = (UINT32)(first + (since < (int)n ? since : (int)n) - 1);
    return 0;
}

// Thresholds of codes 1 .. len-1; a failed store puts the changed ones back.
int thresholdsSet(const UINT8* v, UINT32 len) {
    UINT8 old[256];
    // The string is indexed by event code and byte 0 is ignored. Four bytes set codes 1 to 3; an
    // empty string gives -1, so nothing is changed and the call succeeds.
    int last = len > 256 ? 255 : (int)len - 1;
    // The old values are collected before the first store, so that a failure part way can be
    // undone.
    for (int i = 1; i <= last; i++) old[i] = (UINT8)snmpTrapThresholdGet(i);
    for (int i = 1; i <= last; i++) {
        // Unchanged codes are not stored again, and the undo below passes over them in the same
        // way.
        if (v[i] == old[i]) continue;
        if (snmpTrapThresholdSet(i, v[i]) != 0) {
            for (int k = 1; k < i; k++)
                if (v[k] != old[k]) snmpTrapThresholdSet(k, old[k]);
            return -1;
        }
    }
    return 0;
}

int scalarSet(const SnmpVb* vb, uint32_t col) {
    INT32 v = setInt(vb);
    switch (col) {
        case 1: scalars.identify = v; bnxIdDisplay(v); return 0;
        case 2:
            if (v != 2) return 0;
            // Only the value 2 restarts the board; 0 and 1 are accepted without effect. If the
            // call returns, the restart has not taken place, hence the error.
            bnxccReboot(0);
            return COMMIT_FAILED;
        case 4: return hlthChkLevelSet(v) == 0 ? 0 : COMMIT_FAILED;
        case 5: return hlthChkIntervalSet(v) == 0 ? 0 : COMMIT_FAILED;
        // Takes effect at once on the rows the event table shows and on the next snapshot; a
        // negative value shows all records.
        case 6: scalars.evRptLevel = v; return 0;
        case 7:
            // The levels always read zero: other levels cannot be kept.
            for (UINT32 i = 0; i < vb->dataLen; i++)
                if (vb->data[i]) return COMMIT_FAILED;
            return 0;
        case 8: return thresholdsSet(vb->data, vb->dataLen) == 0 ? 0 : COMMIT_FAILED;
        case 9: return v == baudCode() ? 0 : COMMIT_FAILED;  // the console's rate is not changed here
        case 11: scalars.logSize = (UINT32)v; return logResize((UINT32)v) == 0 ? 0 : COMMIT_FAILED;
        case 12:
            scalars.command = v;
            // Any command first returns the table to the live log. Command 6 goes back to the
            // snapshot buffer but takes no new snapshot, command 4 clears the log and command 8
            // runs the health check at its current level.
            logReadMode = 0;
            switch (v) {
                case 4: return csClearLogFile() == 0 ? 0 : COMMIT_FAILED;
                case 6: logReadMode = 1; return 0;
                case 8: {
                    int results[5];
                    return hlthChkDoNow(hlthChkLevelGet(), results, 0) == 0 ? 0 : COMMIT_FAILED;
                }
                default: return 0;
            }
        case 14: return takeSnapshot((UINT32)v) == 0 ? 0 : COMMIT_FAILED;
        case 15: scalars.chronFirst = (UINT32)v; return 0;
        case 16: scalars.chronLast = (UINT32)v; return 0;
        case 17: return COMMIT_FAILED;
        case 18:
            // No length check is needed here: the rule for column 18 has already limited the text
            // to 127 bytes, to which the terminator is added.
            memcpy(scalars.logFileName, vb->data, vb->dataLen);
            scalars.logFileName[vb->dataLen] = 0;
            return 0;
        case 25: scalars.serverVersion = v; return 0;
        case 30:
        case 42:
            if (!pvlReady()) return COMMIT_FAILED;
            // Bit 0 decides, which matches the values the column reads as: 3 is active, 2
            // inactive. Success is judged by the state reached after the call.
            if (v & 1) pvlActiveSet();
            else pvlInactiveSet();
            return pvlState == ((v & 1) ? PVL_STATE_ACTIVE : PVL_STATE_INACTIVE) ? 0 : COMMIT_FAILED;
        case 31: return v == 3 ? 0 : COMMIT_FAILED;  // the copy manager is always on
        case 32:
            if (setBnxCCLun(v) != 0) return COMMIT_FAILED;
            scalars.ccLun = v;
            return 0;
        case 35: mvqStatus = v; return 0;
        case 36: rpqStatus = v; return 0;
        case 39: return sysNodeNameModeSet(v) == -1 ? COMMIT_FAILED : 0;
        // Success is judged by reading the value back, so a time the setter did not take over is
        // reported as a failure.
        case 40: ghostIOSet(v); return vcmCmdTimeToLive == v ? 0 : COMMIT_FAILED;
        default: return COMMIT_FAILED;
    }
}

// Carries out each variable in turn and reports its own result. A failure does not stop the loop,
// and settings already made stay made.
void agent_set(SnmpPkt* pkt, SnmpVb** vbs, int n, const SnmpMibNode* node) {
    for (int i = 0; i < n; i++) {
        const uint32_t* ids;
        uint32_t len = snmpInstance(vbs[i], node, &ids);
        int e = scalarSet(vbs[i], scalarCol(ids, len));
        if (e) setproc_error(pkt, vbs[i], e);
        else setproc_good(pkt, vbs[i]);
    }
}

Group agentGroup = {{nullptr, 0, agent_test, agent_get, agent_set, agentNext, nullptr}, {}, {2}, 1};

}  // namespace

extern "C" {

// Gives other code the row that the table shows, with eventRow's results 0, 1 and -1. row must
// have the layout of EventRow. In snapshot mode, asking for the last record ends the snapshot here
// as well.
int paEventLogEntry_lookup(int count, const UINT32* instance, void* row) {
    return eventRow(count, instance, static_cast<EventRow*>(row));
}

int agentMibInit(void) {
    logReadMode = 0;
    snapshot = 0;
    snapshotSize = 0;
    // Freeing first lets the function be called again without leaking an earlier snapshot; at
    // first start the pointer is null, which free accepts.
    free(pSnapshotBuf);
    pSnapshotBuf = nullptr;
    memset(&scalars, 0, sizeof scalars);
    // The record is zeroed before this call, because the lookup takes the kept settings from
    // scalars.
    agent_lookup(&scalars, 1);
    scalars.evRptLevel = 2;
    // Must follow the lookup, which supplies bootRecord. The chronological range thus starts at
    // the first record of this boot until a snapshot or a Set changes it.
    scalars.chronFirst = scalars.bootRecord;
    memset(scalars.evLogLevels, 0, sizeof scalars.evLogLevels);
    return groupRegister(&agentGroup);
}

}  // extern "C"
