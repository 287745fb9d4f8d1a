// The SCSI map, device map and mirrored-disk groups of the enterprise MIB.
// Rows are read through their owners' SNMP readers and changed only through
// the owners' operations; every refusal answers an error. The device map is
// edited through a text file that one manager at a time fills and then
// commits in one step.
#include "snmp/mapMib.h"

#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "access/rpq.h"
#include "core/byteOrder.h"
#include "core/cnf.h"
#include "pf/tick.h"
#include "routing/maplib.h"
#include "scsi/scsiMap.h"
#include "snmp/ctlrMib.h"
#include "snmp/enterpriseMib.h"

extern "C" {
// Serves reads and Sets for three groups that mapMibInit registers. For a read, a row function
// finds the row a name asks for, or the one after it, and a value function sends one column of
// that row. A Set is first judged by the test functions, which leave the configuration alone. The
// set functions then take the same variables in order, keep plain columns in locals and act when
// the command or status column comes, so values have to stand ahead of the column that uses them.
// Only the device map's edit, with its file and editor, lasts from one request to the next.
FILE* pDevMapFile = nullptr;
// Counted from the opening of the edit or its last accepted row. With 300 here and, say, 60 ticks
// a second, editBusy holds other managers off for 18000 ticks.
int deviceMapEditIdleSeconds = 300;
}

namespace {

using namespace entmib;

// The last variable of column col among the first limit variables of a
// node's call that names the same row as vbs[ref].
const SnmpVb* sameRow(SnmpVb** vbs, int ref, int limit, const SnmpMibNode* node, const Table& t, uint32_t col) {
    // Only the index of vbs[ref] identifies the row; its own column plays no part in the search. A
    // reference that names no row of the table gives null.
    const uint32_t *ids, *idx;
    uint32_t c, idxLen, len = snmpInstance(vbs[ref], node, &ids);
    if (!tableName(t, ids, len, &c, &idx, &idxLen)) return nullptr;
    const SnmpVb* found = nullptr;
    // The scan does not stop at the first match, so a column given twice yields its later value.
    // The set functions agree with this, as they overwrite their local each time the column comes.
    for (int k = 0; k < limit; k++) {
        const uint32_t *kids, *kidx;
        uint32_t kc, kidxLen, klen = snmpInstance(vbs[k], node, &kids);
        // The lengths are compared before the words, so memcmp stays within both indexes.
        if (tableName(t, kids, klen, &kc, &kidx, &kidxLen) && kc == col && kidxLen == idxLen &&
            memcmp(kidx, idx, idxLen * sizeof(uint32_t)) == 0)
            found = vbs[k];
    }
    return found;
}

// The same, before vbs[i] in the request.
const SnmpVb* earlier(SnmpVb** vbs, int i, const SnmpMibNode* node, const Table& t, uint32_t col) {
    // With i as the limit vbs[i] itself is left out: for i = 3, variables 0 to 2 are searched.
    // These are the ones a set function has already collected when it reaches vbs[i].
    return sameRow(vbs, i, i, node, t, col);
}

void answerTest(SnmpPkt* pkt, SnmpVb* vb, int e) {
    if (e) testproc_error(pkt, vb, e);
    else testproc_good(pkt, vb);
}
void answerSet(SnmpPkt* pkt, SnmpVb* vb, int e) {
    if (e) setproc_error(pkt, vb, e);
    else setproc_good(pkt, vb);
}

template <const Table* T>
void tableGetAll(SnmpPkt* pkt, SnmpVb** vbs, int n, const SnmpMibNode* node) {
    for (int i = 0; i < n; i++) {
        const uint32_t* ids;
        uint32_t len = snmpInstance(vbs[i], node, &ids);
        tableGet(pkt, vbs[i], ids, len, *T);
    }
}

// ====================================================================
// SCSI map (.8): scsiMapCommand .8.1.0, rows .8.2.1.<col>.<chan>.<id>.<lun>

struct ScsiMapRow {
    // The reader gets a pointer to w alone, yet scsiMapValue also sends comment, so words and text
    // form one block for the reader. Keep the order and sizes of these fields in step with it.
    UINT32 w[6];  // row status, channel, id, LUN, router LUN, device index
    char comment[256];
};

// The address after (chan, id, lun) that holds an assignment; false when the
// channels end.
bool scsiMapFindNextAddress(int* chan, int* id, int* lun) {
    // The search runs on copies, so the caller's address is unchanged when the result is false.
    int c = *chan, t = *id, l = *lun;
    for (;;) {
        // The LUN counts fastest, then the id, then the channel: after (2, 15, 7) comes (3, 0, 0).
        // A starting LUN of -1 becomes 0 here, which makes LUN 0 of the given channel and id the
        // first address tried.
        if (++l > 7) {
            l = 0;
            if (++t > 15) {
                t = 0;
                c++;
            }
        }
        // A channel that is not installed is passed over whole, and the next one starts at id 0
        // and LUN 0. The bound comes first so that scsiChanInstalled is not indexed past channel
        // 10.
        while (c <= 10 && !scsiChanInstalled[c]) {
            c++;
            t = 0;
            l = 0;
        }
        if (c > 10) return false;
        if (saFindAssign(c, t, l) != -1) break;
    }
    *chan = c, *id = t, *lun = l;
    return true;
}

int scsiMapRow(int next, const uint32_t* idx, uint32_t n, void* p, uint32_t* out, uint32_t* outLen) {
    ScsiMapRow* row = static_cast<ScsiMapRow*>(p);
    // With next 0 the index must name one row exactly. Otherwise the first row after the index is
    // wanted and its own index goes to out. -1 means that there is no such row.
    if (!next)
        return n == 3 && idx[0] <= 10 && idx[1] <= 15 && idx[2] <= 7 &&
                       scsiMapSnmpGet(row->w, (int)idx[0], (int)idx[1], (int)idx[2]) == 0
                   ? 0
                   : -1;
    if (n > 3) return GEN_ERR;
    // A short index sorts before the rows that extend it, so {3} starts at (3, 0, -1) and can
    // still find (3, 0, 0). Large parts are cut before the cast to int, or they could turn
    // negative. Channel 11 ends the search at once.
    int c = n >= 1 ? (int)(idx[0] > 11 ? 11 : idx[0]) : 1, t = n >= 2 ? (int)(idx[1] > 16 ? 16 : idx[1]) : 0,
        l = n >= 3 ? (int)(idx[2] > 8 ? 8 : idx[2]) : -1;
    if (!scsiMapFindNextAddress(&c, &t, &l)) return -1;
    // An assignment was just found at this address, so a failed read is reported as an error and
    // not as the end of the table.
    if (scsiMapSnmpGet(row->w, c, t, l) != 0) return GEN_ERR;
    out[0] = (uint32_t)c, out[1] = (uint32_t)t, out[2] = (uint32_t)l;
    *outLen = 3;
    return 0;
}

void scsiMapValue(SnmpPkt* pkt, SnmpVb* vb, uint32_t col, void* p) {
    const ScsiMapRow& r = *static_cast<ScsiMapRow*>(p);
    // Gives the word of w for a column: columns 1 to 5 use words 0 to 4 and column 7 uses word 5.
    // Column 6 is the text and column 0 does not exist, so their -1 is not used as an index.
    static const int word[] = {-1, 0, 1, 2, 3, 4, -1, 5};
    if (col == 6) gotText(pkt, vb, r.comment, 80);
    else if (col >= 1 && col <= 7) getproc_got_int32(pkt, vb, (INT32)r.w[word[col]]);
    else getproc_error(pkt, vb, GEN_ERR);
}

// The fixed part between the group and the column. With it, .8.2.1.5.3.2.0 is column 5 of channel
// 3, id 2, LUN 0.
const uint32_t kScsiMapHead[] = {2, 1};
const Table scsiMapTable = {kScsiMapHead, 2, 7, scsiMapRow, scsiMapValue};

void scsiMap_get(SnmpPkt* pkt, SnmpVb** vbs, int n, const SnmpMibNode* node) {
    for (int i = 0; i < n; i++) {
        const uint32_t* ids;
        uint32_t len = snmpInstance(vbs[i], node, &ids);
        if (len >= 1 && ids[0] == 1) {
            if (scalarCol(ids, len) == 1) getproc_got_int32(pkt, vbs[i], 0);
            else getproc_nosuchins(pkt, vbs[i]);
        } else {
            tableGet(pkt, vbs[i], ids, len, scsiMapTable);
        }
    }
}

void scsiMapNext(SnmpPkt* pkt, SnmpVb** vbs, int n, const SnmpMibNode* node) {
    static const uint8_t cmd[] = {1};
    for (int i = 0; i < n; i++) {
        const uint32_t* ids;
        uint32_t len = snmpInstance(vbs[i], node, &ids);
        // The command at 1.0 sorts before the rows at 2.1, so it is offered first. The table is
        // asked only when the name is already at or past the command.
        if (scalarNext(ids, len, cmd, 1)) {
            static const uint32_t inst[] = {1, 0};
            nextproc_next_instance(pkt, vbs[i], 2, inst);
            getproc_got_int32(pkt, vbs[i], 0);
        } else if (!tableNext(pkt, vbs[i], ids, len, scsiMapTable)) {
            nextproc_no_next(pkt, vbs[i]);
        }
    }
}

// The row's address, or false when the name is not three sub-identifiers
// of a row.
bool scsiMapAddress(const uint32_t* ids, uint32_t len, uint32_t* col, int addr[3]) {
    const uint32_t* idx;
    uint32_t n;
    // The ranges are checked on the unsigned words, before the casts to int. When the result is
    // true, addr holds a channel of 0 to 10, an id of 0 to 15 and a LUN of 0 to 7.
    if (!tableName(scsiMapTable, ids, len, col, &idx, &n) || n != 3 || idx[0] > 10 || idx[1] > 15 || idx[2] > 7)
        return false;
    for (int k = 0; k < 3; k++) addr[k] = (int)idx[k];
    return true;
}

void scsiMap_test(SnmpPkt* pkt, SnmpVb** vbs, int n, const SnmpMibNode* node) {
    for (int i = 0; i < n; i++) {
        const uint32_t* ids;
        uint32_t col, len = snmpInstance(vbs[i], node, &ids);
        SnmpVb* vb = vbs[i];
        int addr[3];
        if (len >= 1 && ids[0] == 1) {
            // scsiMapCommand does nothing: only its own value is accepted.
            int e = scalarCol(ids, len) != 1 ? NO_SUCH_NAME : typeCheck(vb, K_INT);
            answerTest(pkt, vb, e ? e : setInt(vb) == 0 ? 0 : WRONG_VALUE);
            continue;
        }
        if (!scsiMapAddress(ids, len, &col, addr)) {
            answerTest(pkt, vb, NO_SUCH_NAME);
            continue;
        }
        int e = 0;
        switch (col) {
            case 5: e = typeCheck(vb, K_INT); break;
            // The limit matches scsiMap_set, whose 81-byte buffer holds 80 characters and the
            // terminator.
            case 6: e = typeCheck(vb, K_STRING) ? WRONG_TYPE : vb->dataLen <= 80 ? 0 : WRONG_VALUE; break;
            case 1: {
                if ((e = typeCheck(vb, K_INT))) break;
                int v = setInt(vb);
                // 2 and 3 would change nothing; 4 to 6 name the router LUN
                // earlier in the request.
                if (v != 1 && v != 4 && v != 5 && v != 6) e = WRONG_VALUE;
                else if (v >= 4 && !earlier(vbs, i, node, scsiMapTable, 5)) e = WRONG_VALUE;
                break;
            }
            default: e = GEN_ERR; break;
        }
        answerTest(pkt, vb, e);
    }
}

void scsiMap_set(SnmpPkt* pkt, SnmpVb** vbs, int n, const SnmpMibNode* node) {
    // Columns 5 and 6 only fill lun and comment; column 1 uses them. The test step demands column
    // 5 ahead of a status of 4 to 6, so lun has been assigned by then. The comment is optional and
    // stays empty when no column 6 came first.
    int lun = -1;
    char comment[81] = "";
    for (int i = 0; i < n; i++) {
        const uint32_t* ids;
        uint32_t col, len = snmpInstance(vbs[i], node, &ids);
        SnmpVb* vb = vbs[i];
        int addr[3], e = 0;
        if (len >= 1 && ids[0] == 1) {
            answerSet(pkt, vb, 0);
            continue;
        }
        // Column 0 matches no case below, so a name that is not a row ends in COMMIT_FAILED.
        if (!scsiMapAddress(ids, len, &col, addr)) col = 0;
        switch (col) {
            case 5: lun = setInt(vb); break;
            case 6:
                memcpy(comment, vb->data, vb->dataLen > 80 ? 80 : vb->dataLen);
                comment[vb->dataLen > 80 ? 80 : vb->dataLen] = 0;
                break;
            case 1:
                // 1 restarts the whole channel and ignores id and LUN. 4 and 5 both assign the
                // address to lun, and 6 removes that assignment.
                switch (setInt(vb)) {
                    case 1: e = restartScsi(addr[0]) == 0 ? 0 : COMMIT_FAILED; break;
                    case 4:
                    case 5: e = setScsiAssign(lun, addr[0], addr[1], addr[2], comment) == 0 ? 0 : COMMIT_FAILED; break;
                    case 6: e = deleteScsiAssign(lun, addr[0], addr[1], addr[2]) == 0 ? 0 : COMMIT_FAILED; break;
                    default: e = COMMIT_FAILED; break;
                }
                break;
            default: e = COMMIT_FAILED; break;
        }
        answerSet(pkt, vb, e);
    }
}

// ====================================================================
// Device map (.9): deviceMapCommand .9.1.0, rows .9.2.1.<col>.<router LUN>,
// deviceMapMultipathMode .9.3.0, deviceMapRemoveDevice .9.4.0 (write only).

struct DevMapRow {
    // deviceMapSnmpGet gets only a pointer to w and fills the fields behind it too, so their order
    // belongs to its contract. Column c of 1 to 6 is w[c - 1], and w[1] is also the row's index.
    UINT32 w[6];   // row status, router LUN, kind, channel, id, LUN
    UINT8 uid[8];  // most significant first
    UINT32 path;
    char serial[MAP_SERIAL_MAX + 4];
};

int devMapRow(int next, const uint32_t* idx, uint32_t n, void* p, uint32_t* out, uint32_t* outLen) {
    UINT32* row = static_cast<UINT32*>(p);
    if (!next) {
        if (n != 1) {
            printf("_lookup ERROR\n");
            return -1;
        }
        return idx[0] < MAP_MAX_DEVS && deviceMapSnmpGet(row, (int)idx[0], 0) == 0 ? 0 : -1;
    }
    // With no index the search starts after -1, so router LUN 0 can be the first row. Large
    // numbers are cut before the cast: 4294967295 would otherwise become -1 and start the walk
    // over again.
    int from = n ? (idx[0] >= MAP_MAX_DEVS ? MAP_MAX_DEVS : (int)idx[0]) : -1;
    if (deviceMapSnmpGet(row, from, 1) != 0) return -1;
    // The row found may lie well past the starting point, so the new index is taken from the row
    // itself.
    out[0] = row[1];
    *outLen = 1;
    return 0;
}

void devMapValue(SnmpPkt* pkt, SnmpVb* vb, uint32_t col, void* p) {
    const DevMapRow& r = *static_cast<DevMapRow*>(p);
    if (col >= 1 && col <= 6) getproc_got_int32(pkt, vb, (INT32)r.w[col - 1]);
    else if (col == 7) getproc_got_string(pkt, vb, 8, r.uid, SNMP_OCTET_STRING);
    else if (col == 8) getproc_got_int32(pkt, vb, (INT32)r.path);
    else if (col == 9) gotText(pkt, vb, r.serial, MAP_SERIAL_MAX);
    else getproc_error(pkt, vb, GEN_ERR);
}

const uint32_t kDevMapHead[] = {2, 1};
const Table devMapTable = {kDevMapHead, 2, 9, devMapRow, devMapValue};

// The manager whose edit is open: its address and community, and when it
// last used the edit.
struct Editor {
    // Address and community together identify a manager. The port is not kept, so a request from
    // another port of the same host with the same community still belongs to the edit.
    in_addr_t addr;
    uint8_t community[SNMP_MAX_COMMUNITY];
    uint32_t communityLen;
    ULONG lastTick;
} editor;

bool isEditor(const SnmpPkt* pkt) {
    // The open file is tested first because editor keeps its old contents after editClose. The
    // lengths must agree before the bytes are compared.
    return pDevMapFile && editor.addr == pkt->from.sin_addr.s_addr && editor.communityLen == pkt->communityLen &&
           memcmp(editor.community, pkt->community, pkt->communityLen) == 0;
}

// Another manager's edit is open and still in use.
bool editBusy(const SnmpPkt* pkt) {
    if (!pDevMapFile || isEditor(pkt)) return false;
    // Unsigned subtraction keeps the age right when the tick counter wraps: from the largest value
    // to 4 is 5 ticks. Once the full idle time has passed the edit no longer counts as busy, and
    // another manager may open its own.
    return tickGet() - editor.lastTick < (ULONG)deviceMapEditIdleSeconds * (ULONG)sysClkRateGet();
}

void editClose() {
    // Clearing the pointer is what ends the edit and lets this be called again without a second
    // fclose. The file stays on disk for editCommit to hand over.
    if (pDevMapFile) fclose(pDevMapFile);
    pDevMapFile = nullptr;
}

int editOpen(const SnmpPkt* pkt) {
    // Whatever edit is still open, the caller's own or an expired one, is dropped with its lines,
    // so the new edit starts from an empty file.
    editClose();
    unlink(DEVICE_MAP_EDIT_FILE);
    pDevMapFile = fopen(DEVICE_MAP_EDIT_FILE, "w");
    if (!pDevMapFile) return -1;
    // The editor is recorded only after the file has opened. When fopen fails, pDevMapFile is null
    // and no manager holds an edit.
    editor.addr = pkt->from.sin_addr.s_addr;
    memcpy(editor.community, pkt->community, pkt->communityLen);
    editor.communityLen = pkt->communityLen;
    editor.lastTick = tickGet();
    return 0;
}

int editCommit() {
    if (!pDevMapFile) return -1;
    // The flush result is taken before the file is closed, so a failed write keeps the lines from
    // being committed. The edit is over in either case: after a failed commit the manager has to
    // open a new one and send its rows again.
    int rc = fflush(pDevMapFile) == 0 ? 0 : -1;
    editClose();
    if (rc == 0 && deviceMapCommitTempFile(DEVICE_MAP_EDIT_FILE) != 0) rc = -1;
    return rc;
}

int editLine(int kind, int chan, int id, int lun, const UINT8* uid, int routerLun) {
    // The longest line fits: five numbers of up to 11 characters, 16 hex digits, six blanks and
    // the newline make 78. Kind 0 at channel 1, id 2, LUN 3 for router LUN 5 gives "0 001 002 003
    // 00010203 04050607 005" when the uid bytes are 0 to 7.
    char line[80];
    int k = snprintf(line, sizeof line, "%d %03d %03d %03d %02x%02x%02x%02x %02x%02x%02x%02x %03d\n", kind, chan, id,
                     lun, uid[0], uid[1], uid[2], uid[3], uid[4], uid[5], uid[6], uid[7], routerLun);
    // Each line is flushed at once, so a write that fails is reported for the row that caused it
    // and not only at the commit.
    return fwrite(line, 1, (size_t)k, pDevMapFile) == (size_t)k && fflush(pDevMapFile) == 0 ? 0 : -1;
}

void deviceMap_get(SnmpPkt* pkt, SnmpVb** vbs, int n, const SnmpMibNode* node) {
    for (int i = 0; i < n; i++) {
        const uint32_t* ids;
        uint32_t len = snmpInstance(vbs[i], node, &ids);
        uint32_t col = scalarCol(ids, len);
        // Branch 2 is the table. Of the scalars, 1.0 and 3.0 can be read, while 4.0 falls through
        // to the no-such-instance answer.
        if (len >= 1 && ids[0] == 2) tableGet(pkt, vbs[i], ids, len, devMapTable);
        else if (col == 1) getproc_got_int32(pkt, vbs[i], 0);
        else if (col == 3) getproc_got_int32(pkt, vbs[i], mapPathMode);
        else getproc_nosuchins(pkt, vbs[i]);
    }
}

void deviceMapNext(SnmpPkt* pkt, SnmpVb** vbs, int n, const SnmpMibNode* node) {
    // The walk has to follow the order of the names: 1.0, the rows under 2.1, then 3.0. The table
    // is therefore tried between the two scalar lists. 4.0 is in neither list, which makes 3.0 the
    // last name of the group.
    static const uint8_t before[] = {1}, after[] = {3};
    for (int i = 0; i < n; i++) {
        const uint32_t* ids;
        uint32_t len = snmpInstance(vbs[i], node, &ids);
        SnmpVb* vb = vbs[i];
        uint32_t col = scalarNext(ids, len, before, 1);
        if (!col && tableNext(pkt, vb, ids, len, devMapTable)) continue;
        if (!col) col = scalarNext(ids, len, after, 1);
        if (!col) {
            nextproc_no_next(pkt, vb);
            continue;
        }
        uint32_t inst[2] = {col, 0};
        nextproc_next_instance(pkt, vb, 2, inst);
        getproc_got_int32(pkt, vb, col == 1 ? 0 : mapPathMode);
    }
}

int devMapScalarTest(const SnmpPkt* pkt, const SnmpVb* vb, uint32_t col) {
    if (int e = typeCheck(vb, K_INT)) return e;
    int v = setInt(vb);
    switch (col) {
        // 1 opens an edit, 2 commits it and 3 runs mapWinnowDatabase. The last one does not use
        // the edit file, so another manager's open edit does not hold it up.
        case 1:
            if (v < 1 || v > 3) return WRONG_VALUE;
            // One edit at a time: another manager's open edit is not joined,
            // restarted or committed.
            if (v != 3 && editBusy(pkt)) return RESOURCE_UNAVAILABLE;
            if (v == 2 && !isEditor(pkt)) return WRONG_VALUE;  // nothing to commit
            return 0;
        case 3: return v < 0 || v > 2 ? WRONG_VALUE : 0;
        case 4: return v < 0 || v > 2048 ? WRONG_VALUE : 0;
        default: return GEN_ERR;
    }
}

// A row's column test; creating row states need the row's values earlier
// in the request and this manager's open edit.
int devMapRowTest(const SnmpPkt* pkt, SnmpVb** vbs, int i, const SnmpMibNode* node, uint32_t col) {
    const SnmpVb* vb = vbs[i];
    switch (col) {
        case 1: {
            if (int e = typeCheck(vb, K_INT)) return e;
            int v = setInt(vb);
            if (v != 4 && v != 5 && v != 6) return WRONG_VALUE;  // 1 to 3 change nothing
            // Removal needs only the router LUN, which is the row's index, so no other column is
            // asked for.
            if (v == 6) return 0;
            // Columns 3 to 7 are the kind, channel, id, LUN and uid that editLine writes. The
            // router LUN, the last value of the line, comes from the index.
            for (uint32_t c = 3; c <= 7; c++)
                if (!earlier(vbs, i, node, devMapTable, c)) return WRONG_VALUE;
            return editBusy(pkt) ? RESOURCE_UNAVAILABLE : 0;
        }
        case 3:
            if (int e = typeCheck(vb, K_INT)) return e;
            return setInt(vb) < 0 || setInt(vb) > 7 ? WRONG_VALUE : 0;
        case 4:
        case 5:
        case 6: return typeCheck(vb, K_INT);
        // deviceMap_set copies 8 bytes without looking at the length again, so this check is what
        // bounds that copy.
        case 7: return typeCheck(vb, K_STRING) ? WRONG_TYPE : vb->dataLen == 8 ? 0 : WRONG_VALUE;
        default: return GEN_ERR;
    }
}

void deviceMap_test(SnmpPkt* pkt, SnmpVb** vbs, int n, const SnmpMibNode* node) {
    for (int i = 0; i < n; i++) {
        const uint32_t *ids, *idx;
        uint32_t col, idxLen, len = snmpInstance(vbs[i], node, &ids);
        int e;
        // idx and idxLen are filled only when tableName succeeds, so the order of these conditions
        // matters. A row is named by one router LUN below MAP_MAX_DEVS; a longer or shorter index
        // is refused.
        if (len >= 1 && ids[0] == 2)
            e = tableName(devMapTable, ids, len, &col, &idx, &idxLen) && idxLen == 1 && idx[0] < MAP_MAX_DEVS
                    ? devMapRowTest(pkt, vbs, i, node, col)
                    : NO_SUCH_NAME;
        else if ((col = scalarCol(ids, len)) == 1 || col == 3 || col == 4)
            e = devMapScalarTest(pkt, vbs[i], col);
        else
            e = NO_SUCH_NAME;
        answerTest(pkt, vbs[i], e);
    }
}

void deviceMap_set(SnmpPkt* pkt, SnmpVb** vbs, int n, const SnmpMibNode* node) {
    // These collect columns 3 to 7 until column 1 arrives with 4 or 5, when they go into the edit
    // file as one line.
    int kind = 0, chan = 0, id = 0, lun = 0;
    UINT8 uid[8] = {};
    for (int i = 0; i < n; i++) {
        const uint32_t *ids, *idx;
        uint32_t col, idxLen, len = snmpInstance(vbs[i], node, &ids);
        SnmpVb* vb = vbs[i];
        int v = setInt(vb), e = 0;
        if (len >= 1 && ids[0] == 2) {
            // The result is not looked at because the test step has already refused names that are
            // not a row. The use of idx below rests on that.
            tableName(devMapTable, ids, len, &col, &idx, &idxLen);
            int routerLun = (int)idx[0];
            switch (col) {
                case 3: kind = v; break;
                case 4: chan = v; break;
                case 5: id = v; break;
                case 6: lun = v; break;
                case 7: memcpy(uid, vb->data, 8); break;
                case 1:
                    if (v == 6) {
                        static DevMapRow row;
                        // Success is judged by reading the row back: if it can still be read after
                        // the winnowing, the removal is answered with COMMIT_FAILED.
                        mapWinnowDatabaseLun(routerLun);
                        // A LUN whose device is present keeps its entry.
                        e = deviceMapSnmpGet(row.w, routerLun, 0) == 0 ? COMMIT_FAILED : 0;
                    } else if (!isEditor(pkt) || editLine(kind, chan, id, lun, uid, routerLun) != 0) {
                        e = COMMIT_FAILED;
                    } else {
                        // Each accepted row renews the idle time, so a long edit keeps its owner
                        // while rows keep coming.
                        editor.lastTick = tickGet();
                    }
                    break;
                default: e = COMMIT_FAILED; break;
            }
        } else {
            switch (scalarCol(ids, len)) {
                case 1:
                    if (v == 1) e = editOpen(pkt) == 0 ? 0 : COMMIT_FAILED;
                    else if (v == 2) e = editCommit() == 0 ? 0 : COMMIT_FAILED;
                    else mapWinnowDatabase();
                    break;
                case 3: {
                    // The mode is stored first: a mode that cannot be kept is
                    // not put in force.
                    UINT8 word[4];
                    // The mode is kept with its most significant byte first, so mode 2 is stored
                    // as 00 00 00 02 whatever the byte order of the processor.
                    bfPutBe32(word, (UINT32)v);
                    e = setCNF(&mapProducer, 0, word, 4) == 0 && mapMultipathSet(v) == v ? 0 : COMMIT_FAILED;
                    break;
                }
                case 4: e = mapRemoveDeviceSnmp(v) == 1 ? 0 : COMMIT_FAILED; break;
                default: e = COMMIT_FAILED; break;
            }
        }
        answerSet(pkt, vb, e);
    }
}

// ====================================================================
// Mirrored disks (.10): devices .10.1.1.<col>.<id>, members
// .10.2.1.<col>.<id>.<member>.

int rpqDevRow(int next, const uint32_t* idx, uint32_t n, void* p, uint32_t* out, uint32_t* outLen) {
    UINT32* row = static_cast<UINT32*>(p);
    // The reader's last argument selects the device named with 0, the one after it with 1 and the
    // first with 2. Numbers above 0x7fffffff are turned away before the cast, as they would become
    // negative.
    if (!next) return n == 1 && idx[0] && idx[0] <= 0x7fffffff && rpqDevSnmpGet(row, (int)idx[0], 0) == 0 ? 0 : -1;
    if (n && idx[0] > 0x7fffffff) return -1;
    if ((n ? rpqDevSnmpGet(row, (int)idx[0], 1) : rpqDevSnmpGet(row, 0, 2)) != 0) return -1;
    out[0] = row[0];
    *outLen = 1;
    return 0;
}

int rpqMemRow(int next, const uint32_t* idx, uint32_t n, void* p, uint32_t* out, uint32_t* outLen) {
    UINT32* row = static_cast<UINT32*>(p);
    if (!next)
        return n == 2 && idx[0] && idx[1] && idx[0] <= 0x7fffffff && idx[1] <= 0x7fffffff &&
                       rpqMemSnmpGet(row, (int)idx[0], (int)idx[1], 0) == 0
                   ? 0
                   : -1;
    if (n > 2) return GEN_ERR;
    for (uint32_t k = 0; k < n; k++)
        if (idx[k] > 0x7fffffff) return -1;
    UINT32 dev[10];
    int d;
    bool found;
    // {5} sorts before the members of device 5, so that device is tried first and the next one
    // only when it is absent. With no index the first device is the start.
    if (n == 0 || n == 1) {
        // The device named (or the first, or the next one), from its first member.
        if (n == 0 ? rpqDevSnmpGet(dev, 0, 2) != 0
                   : rpqDevSnmpGet(dev, (int)idx[0], 0) != 0 && rpqDevSnmpGet(dev, (int)idx[0], 1) != 0)
            return -1;
        d = (int)dev[0];
        found = rpqMemSnmpGet(row, d, 0, 2) == 0;
    } else {
        d = (int)idx[0];
        found = rpqMemSnmpGet(row, d, (int)idx[1], 1) == 0;
    }
    // A device may have no member left to give. After the last member of device 5, with device 6
    // empty, this goes on to the first member of device 7. The guard ends the loop even if the
    // reader kept giving devices without members.
    for (int guard = 0; !found && guard < 100000; guard++) {
        if (rpqDevSnmpGet(dev, d, 1) != 0) return -1;
        d = (int)dev[0];
        found = rpqMemSnmpGet(row, d, 0, 2) == 0;
    }
    if (!found) return -1;
    out[0] = row[0], out[1] = row[1];
    *outLen = 2;
    return 0;
}

void rpqValue(SnmpPkt* pkt, SnmpVb* vb, uint32_t col, void* p, uint32_t cols, uint32_t commandCol, uint32_t gaugeCol) {
    const UINT32* row = static_cast<UINT32*>(p);
    // Column c is word c - 1 of the row. The command column has no stored value and reads 0. The
    // member table passes 0 for gaugeCol, which matches no column because columns start at 1.
    if (col < 1 || col > cols) getproc_error(pkt, vb, GEN_ERR);
    else if (col == commandCol) getproc_got_int32(pkt, vb, 0);
    else if (col == gaugeCol) getproc_got_uint32(pkt, vb, row[col - 1], SNMP_GAUGE);
    else getproc_got_int32(pkt, vb, (INT32)row[col - 1]);
}
void rpqDevValue(SnmpPkt* pkt, SnmpVb* vb, uint32_t col, void* p) { rpqValue(pkt, vb, col, p, 10, 3, 8); }
void rpqMemValue(SnmpPkt* pkt, SnmpVb* vb, uint32_t col, void* p) { rpqValue(pkt, vb, col, p, 9, 4, 0); }

const uint32_t kRpqDevHead[] = {1, 1}, kRpqMemHead[] = {2, 1};
const Table rpqDevTable = {kRpqDevHead, 2, 10, rpqDevRow, rpqDevValue};
const Table rpqMemTable = {kRpqMemHead, 2, 9, rpqMemRow, rpqMemValue};

const Table* rpqTableOf(const uint32_t* ids, uint32_t len) {
    if (len >= 1 && ids[0] == 1) return &rpqDevTable;
    if (len >= 1 && ids[0] == 2) return &rpqMemTable;
    return nullptr;
}

void rpq_get(SnmpPkt* pkt, SnmpVb** vbs, int n, const SnmpMibNode* node) {
    for (int i = 0; i < n; i++) {
        const uint32_t* ids;
        uint32_t len = snmpInstance(vbs[i], node, &ids);
        const Table* t = rpqTableOf(ids, len);
        if (t) tableGet(pkt, vbs[i], ids, len, *t);
        else getproc_nosuchins(pkt, vbs[i]);
    }
}

void rpqNext(SnmpPkt* pkt, SnmpVb** vbs, int n, const SnmpMibNode* node) {
    for (int i = 0; i < n; i++) {
        const uint32_t* ids;
        uint32_t len = snmpInstance(vbs[i], node, &ids);
        // Device rows at 1.1 sort before member rows at 2.1, so the member table is asked only
        // when the device table has no further row.
        if (!tableNext(pkt, vbs[i], ids, len, rpqDevTable) && !tableNext(pkt, vbs[i], ids, len, rpqMemTable))
            nextproc_no_next(pkt, vbs[i]);
    }
}

// The row's current value of a column (for columns a Set cannot change).
bool rowValue(const Table& t, const uint32_t* idx, uint32_t n, uint32_t col, UINT32* v) {
    // Holds the 10 words of a device or the 9 of a member. The next call overwrites it, so the
    // caller gets its one value copied to v.
    static UINT32 row[16];
    uint32_t out[4], outLen;
    if (t.row(0, idx, n, row, out, &outLen) != 0) return false;
    *v = row[col - 1];
    return true;
}

int rpqDevTest(SnmpVb** vbs, int n, int i, const SnmpMibNode* node, uint32_t col, const uint32_t* idx, uint32_t k) {
    const SnmpVb* vb = vbs[i];
    if (k != 1 || idx[0] == 0) return NO_SUCH_NAME;
    if (int e = typeCheck(vb, K_INT)) return e;
    UINT32 cur;
    bool exists = rowValue(rpqDevTable, idx, k, 1, &cur);
    switch (col) {
        case 3: {
            int v = setInt(vb);
            if (v != 1 && v != 2) return WRONG_VALUE;
            // Value 1 creates a device and may therefore name one that does not exist; 2 removes
            // one and needs it to be there.
            if (!exists && v != 1) return NO_SUCH_NAME;
            break;
        }
        case 6:
        case 7:
        case 9:
        case 10: break;
        case 4:
            // Accepted only as the value it has: the router LUN and block
            // size are not changed here.
            if (!exists || !rowValue(rpqDevTable, idx, k, col, &cur) || cur != (UINT32)setInt(vb)) return WRONG_VALUE;
            break;
        default: return GEN_ERR;
    }
    if (!exists) {
        static const uint32_t need[] = {7, 8, 10, 3};
        for (uint32_t c : need) {
            // The variable under test counts for its own column; for the others the whole request
            // is searched, including what follows it.
            const SnmpVb* has = c == col ? vb : sameRow(vbs, i, n, node, rpqDevTable, c);
            if (!has || (c == 3 && setInt(has) != 1)) return NO_SUCH_NAME;
        }
    }
    return 0;
}

int rpqMemTest(SnmpVb** vbs, int n, int i, const SnmpMibNode* node, uint32_t col, const uint32_t* idx, uint32_t k) {
    const SnmpVb* vb = vbs[i];
    if (k != 2 || idx[0] == 0 || idx[1] == 0) return NO_SUCH_NAME;
    if (int e = typeCheck(vb, K_INT)) return e;
    int v = setInt(vb);
    // Only the presence of columns 8 and 9 ahead of this variable is noted here. Their values are
    // checked when their own turn comes.
    bool readOpt = earlier(vbs, i, node, rpqMemTable, 8), writeOpt = earlier(vbs, i, node, rpqMemTable, 9);
    bool add = false;
    switch (col) {
        case 7: break;
        case 8:
        case 9:
            if (v != 0 && v != 1) return WRONG_VALUE;
            break;
        case 4:
            // Adding needs columns 7, 8 and 9 ahead because rpq_set passes their values to
            // rpqMemberAdd. Command 8 changes only the two options and needs just those, while 2
            // to 7 act on the member alone.
            if (v == 1) {
                if (!earlier(vbs, i, node, rpqMemTable, 7) || !readOpt || !writeOpt) return WRONG_VALUE;
                add = true;
            } else if (v == 8) {
                if (!readOpt || !writeOpt) return WRONG_VALUE;
            } else if (v < 2 || v > 7) {
                return WRONG_VALUE;
            }
            break;
        default: return GEN_ERR;
    }
    UINT32 cur;
    // The whole request is searched for the command, since it has to come after the columns it
    // uses. With columns 7, 8, 9 and then 4 = 1 for member 5.3, column 7 passes because the adding
    // command is found further on.
    if (!add && !rowValue(rpqMemTable, idx, k, 1, &cur)) {
        // A member that does not exist: the request must add it.
        const SnmpVb* cmd = sameRow(vbs, i, n, node, rpqMemTable, 4);
        if (!cmd || setInt(cmd) != 1) return NO_SUCH_NAME;
    }
    return 0;
}

void rpq_test(SnmpPkt* pkt, SnmpVb** vbs, int n, const SnmpMibNode* node) {
    for (int i = 0; i < n; i++) {
        const uint32_t *ids, *idx;
        uint32_t col, k, len = snmpInstance(vbs[i], node, &ids);
        const Table* t = rpqTableOf(ids, len);
        int e = NO_SUCH_NAME;
        if (t && tableName(*t, ids, len, &col, &idx, &k))
            e = t == &rpqDevTable ? rpqDevTest(vbs, n, i, node, col, idx, k) : rpqMemTest(vbs, n, i, node, col, idx, k);
        answerTest(pkt, vbs[i], e);
    }
}

void rpq_set(SnmpPkt* pkt, SnmpVb** vbs, int n, const SnmpMibNode* node) {
    // These start at 0 with every request, so a Set cannot pick up values from an earlier one.
    int flags = 0, primary = 0, mlun = 0, rd = 0, wr = 0;
    UINT32 blocks = 0;
    for (int i = 0; i < n; i++) {
        const uint32_t *ids, *idx;
        uint32_t col = 0, k = 0, len = snmpInstance(vbs[i], node, &ids);
        const Table* t = rpqTableOf(ids, len);
        SnmpVb* vb = vbs[i];
        int v = setInt(vb), e = 0, rc = 0;
        if (!t || !tableName(*t, ids, len, &col, &idx, &k)) {
            answerSet(pkt, vb, COMMIT_FAILED);
            continue;
        }
        if (t == &rpqDevTable) {
            switch (col) {
                case 7: flags = v; break;
                case 8: blocks = (UINT32)v; break;
                case 10: primary = v; break;
                case 4:
                case 9: break;
                case 3:
                    // rpqCreate is not given the number in the name, and a positive result from it
                    // means success. Removal uses that number and succeeds with 0.
                    rc = v == 1 ? rpqCreate((UINT32)flags, (int)blocks, primary) : rpqRemove((int)idx[0]);
                    e = (v == 1 ? rc > 0 : rc == 0) ? 0 : COMMIT_FAILED;
                    break;
                default: e = COMMIT_FAILED; break;
            }
        } else if (k != 2) {
            e = COMMIT_FAILED;
        } else {
            int d = (int)idx[0], m = (int)idx[1];
            switch (col) {
                case 7: mlun = v; break;
                case 8: rd = v; break;
                case 9: wr = v; break;
                case 4:
                    // Adding passes the device but not the member number from the name, and takes
                    // 0 or more as success. The other commands succeed only with 0. Values 3, 6
                    // and 7 all resume the member.
                    switch (v) {
                        case 1: rc = rpqMemberAdd(d, mlun, rd, wr); break;
                        case 2: rc = rpqMemberSuspend(d, m); break;
                        case 3:
                        case 6:
                        case 7: rc = rpqMemberResume(d, m); break;
                        case 4: rc = rpqMemberRemove(d, m); break;
                        case 5: rc = rpqPrimarySet(d, m); break;
                        case 8: rc = rpqMemberChange(d, m, rd, wr); break;
                        default: rc = -1; break;
                    }
                    e = (v == 1 ? rc >= 0 : rc == 0) ? 0 : COMMIT_FAILED;
                    break;
                default: e = COMMIT_FAILED; break;
            }
        }
        answerSet(pkt, vb, e);
    }
}

Group scsiMapGroup = {{nullptr, 0, scsiMap_test, scsiMap_get, scsiMap_set, scsiMapNext, nullptr}, {}, {8}, 1};
Group deviceMapGroup = {{nullptr, 0, deviceMap_test, deviceMap_get, deviceMap_set, deviceMapNext, nullptr}, {}, {9}, 1};
Group rpqGroup = {{nullptr, 0, rpq_test, rpq_get, rpq_set, rpqNext, nullptr}, {}, {10}, 1};

}  // namespace

extern "C" {

// The first byte is the least significant: 01 02 00 00 gives 0x0201, or 513. Each byte is widened
// before its shift, because a plain int shifted by 24 could reach the sign bit.
UINT32 octetStringToUINT32(const UINT8* b) {
    return (UINT32)b[0] | (UINT32)b[1] << 8 | (UINT32)b[2] << 16 | (UINT32)b[3] << 24;
}

int mapMibInit(void) {
    // Ends an edit left open if this is called again. A failed registration is kept in rc while
    // the remaining groups are still tried, so -1 can leave some of them registered.
    editClose();
    int rc = groupRegister(&scsiMapGroup);
    if (groupRegister(&deviceMapGroup) != 0) rc = -1;
    if (groupRegister(&rpqGroup) != 0) rc = -1;
    return rc;
}

}  // extern "C"
