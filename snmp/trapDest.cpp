// Trap destinations: the table, its socket addresses, the stored records
// and the operator's commands.
#include "snmp/trapDest.h"

#include <arpa/inet.h>
#include <ctype.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "core/cnf.h"
#include "snmp/snmpCommunity.h"

extern "C" {

// Row i here and row i of trapDestSock describe the same destination. Rows 0 to nTrapDest - 1 are
// in use, without gaps, so whatever moves or fills a row must treat both arrays alike.
TrapDest trapDestTable[TRAP_DEST_MAX];
struct sockaddr_in trapDestSock[TRAP_DEST_MAX];
int nTrapDest = 0;

}  // extern "C"

namespace {

// Record 0 holds the number of records, which start at 1. The result is -1 when that record is
// absent or not exactly 4 bytes long, which callers take as nothing stored.
int storedCount() {
    UINT8 b[4];
    int len = 4;
    return CNFget(&trapDestPCode, 0, b, &len) == 4 ? getInt(b, 4) : -1;
}

// Written most significant byte first whatever the host's byte order: 3 becomes 00 00 00 03.
void storeCount(int n) {
    UINT8 b[4] = {(UINT8)(n >> 24), (UINT8)(n >> 16), (UINT8)(n >> 8), (UINT8)n};
    setCNF(&trapDestPCode, 0, b, 4);
}

// Address and port together identify a destination, so one manager may be listed twice under
// different ports. The style is not part of the key.
int find(UINT32 ip, UINT32 port) {
    for (int i = 0; i < nTrapDest; i++)
        if (trapDestTable[i].pnIPNum == ip && trapDestTable[i].pnUdpPort == port) return i;
    return -1;
}

// Fills both arrays for row i but leaves nTrapDest to the caller, who must also ensure that i is
// below TRAP_DEST_MAX.
void fillRow(int i, const char* address, UINT32 port, UINT32 style) {
    TrapDest& r = trapDestTable[i];
    r.pnIndex = (UINT32)i + 1;
    r.pnIPNum = ipStr2UINT32(address);
    for (int k = 0; k < 4; k++) r.octets[k] = (UINT8)(r.pnIPNum >> (8 * k));
    r.pnUdpPort = port;
    r.pnTrapStyle = style;
    sockaddr_in& s = trapDestSock[i];
    memset(&s, 0, sizeof s);
    s.sin_family = AF_INET;
    s.sin_port = htons((uint16_t)port);
    s.sin_addr.s_addr = inet_addr(address);
}

// Null and empty text count as not numeric, so trapDestRead gives a missing field its default just
// as it does a malformed one.
bool allDigits(const char* s) {
    if (!s || !*s) return false;
    for (; *s; s++)
        if (!isdigit((unsigned char)*s)) return false;
    return true;
}

// Four decimal parts of 0 to 255 with dots between and nothing else.
bool dottedQuad(const char* s) {
    // Stricter than inet_addr, which also takes short forms such as "10.1" and hexadecimal parts.
    in_addr a;
    return inet_pton(AF_INET, s, &a) == 1;
}

}  // namespace

extern "C" {

// Packs the first part into the low byte. It does not validate: each part is cut to 8 bits and
// missing parts stay 0, so "10.1" gives 0x0000010A. Null or text over 32 characters gives all
// ones, the same value as 255.255.255.255.
UINT32 ipStr2UINT32(const char* text) {
    if (!text || strlen(text) > 32) return 0xFFFFFFFFu;
    UINT32 v = 0;
    const char* p = text;
    for (int k = 0; k < 4; k++) {
        UINT32 part = (UINT32)atoi(p) & 0xff;
        v |= part << (8 * k);
        p = strchr(p, '.');
        if (!p) break;
        p++;
    }
    return v;
}

int trapDestSort(void) { return 0; }

// Stores row i as record i + 1 and the count as record 0. The whole table is rewritten each time,
// because a removal shifts the rows behind it.
int trapDestWrite(void) {
    // An empty table leaves the stored records as they are. Clearing them is left to
    // trapDestWipeFile, which trapDestRemove calls for the last row.
    if (nTrapDest == 0) return 0;
    int old = storedCount();
    if (old >= 0) {
        // When the table has shrunk, the count is lowered before the surplus records go, so it
        // does not cover a record already removed. From 5 rows to 3, records 4 and 5 are removed.
        storeCount(nTrapDest);
        for (int i = nTrapDest + 1; i <= old; i++) remCNF(&trapDestPCode, i);
    }
    for (int i = 0; i < nTrapDest; i++) {
        const TrapDest& r = trapDestTable[i];
        // The longest text, four octets and two full-width ints with their colons, stays below 40
        // characters, so n is also the number of bytes in rec.
        char rec[64];
        int n = snprintf(rec, sizeof rec, "%d.%d.%d.%d%s%d%s%d", r.octets[0], r.octets[1], r.octets[2], r.octets[3],
                         ":", (int)r.pnUdpPort, ":", (int)r.pnTrapStyle);
        setCNF(&trapDestPCode, i + 1, rec, n);
    }
    // With no earlier count this is the first one written, and it comes after the records it
    // covers.
    storeCount(nTrapDest);
    return 0;
}

// Returns 0 whether or not the destination was listed. A port of 0 or less means 162, as in
// trapDestAdd, so both look for the same key.
int trapDestRemove(char* address, int port) {
    if (port <= 0) port = 162;
    int at = find(ipStr2UINT32(address), (UINT32)port);
    if (at < 0) return 0;
    // Closes the gap so that the used rows stay contiguous. A moved row carries its old pnIndex
    // and must be renumbered: removing row 1 of 4 brings rows 2 and 3 to 1 and 2, with indexes 2
    // and 3.
    for (int i = at; i < nTrapDest - 1; i++) {
        trapDestTable[i] = trapDestTable[i + 1];
        trapDestTable[i].pnIndex = (UINT32)i + 1;
        trapDestSock[i] = trapDestSock[i + 1];
    }
    nTrapDest--;
    memset(&trapDestTable[nTrapDest], 0, sizeof trapDestTable[0]);
    // The last one removed: the stored records go as well, so that it does
    // not return at the next start.
    if (nTrapDest == 0) trapDestWipeFile();
    else trapDestWrite();
    return 0;
}

// Returns 0 when the destination is listed afterwards, and -1 for a bad address or a full table;
// only the bad address sets errno. A changed style removes the row and appends it again, so it
// moves to the end.
int trapDestAdd(char* address, int port, int style) {
    // Checked before any conversion, because ipStr2UINT32 would turn a word such as "abc" into
    // address 0 without complaint.
    if (!address || !dottedQuad(address)) {
        errno = EINVAL;
        return -1;
    }
    if (port <= 0) port = 162;
    if (style <= 0) style = 1;
    int at = find(ipStr2UINT32(address), (UINT32)port);
    if (at >= 0) {
        // An identical entry needs no change, so the stored records are not rewritten either.
        if (trapDestTable[at].pnTrapStyle == (UINT32)style) return 0;
        // Done before the test for a full table: the row freed here lets a style change succeed
        // even with all 128 rows in use.
        trapDestRemove(address, port);
    }
    if (nTrapDest >= TRAP_DEST_MAX) return -1;
    fillRow(nTrapDest, address, (UINT32)port, (UINT32)style);
    nTrapDest++;
    trapDestSort();
    trapDestWrite();
    return 0;
}

// Loads the stored records into the table and returns the number of rows. Without a stored count
// it returns 0 and leaves the table alone.
int trapDestRead(void) {
    int stored = storedCount();
    if (stored < 0) return 0;
    // fillRow does not check its row, so a stored count above the table size has to be cut here.
    if (stored > TRAP_DEST_MAX) stored = TRAP_DEST_MAX;
    bool rewrite = false;
    for (int i = 1; i <= stored; i++) {
        // One byte longer than the length given to CNFget, which leaves room for the terminator
        // after a full 64-byte record.
        char rec[65] = {};
        int len = 64;
        if (CNFget(&trapDestPCode, i, rec, &len) == -1) continue;
        rec[len < 0 ? 0 : len] = 0;
        char* save = nullptr;
        char* addr = strtok_r(rec, ":", &save);
        char* portText = strtok_r(nullptr, ":", &save);
        char* styleText = strtok_r(nullptr, ":", &save);
        int port = 162, style = 1;
        if (allDigits(portText)) port = atoi(portText);
        else rewrite = true;
        if (allDigits(styleText)) style = atoi(styleText);
        else rewrite = true;
        fillRow(i - 1, addr ? addr : "", (UINT32)port, (UINT32)style);
    }
    nTrapDest = stored;
    // Stores the defaults that were filled in. This must follow the assignment of nTrapDest, since
    // trapDestWrite saves that many rows.
    if (rewrite) trapDestWrite();
    return nTrapDest;
}

// Works downwards so that record 0, the count, goes last: if the loop is cut short, the count is
// still there for another attempt. With nothing stored the loop starts at -1 and does not run. The
// table in memory is untouched.
int trapDestWipeFile(void) {
    int stored = storedCount();
    for (int i = stored; i >= 0; i--) remCNF(&trapDestPCode, i);
    return 0;
}

// Empties the table in memory only; trapDestRead can bring the stored destinations back.
int trapDestWipeTable(void) {
    nTrapDest = 0;
    return 0;
}

int trapDestShow(void) {
    if (nTrapDest == 0) {
        printf("Table Empty\n");
        return 0;
    }
    printf("Trap Destination IP Addresses\n");
    printf("-----------------------------\n");
    for (int i = 0; i < nTrapDest; i++) {
        const TrapDest& r = trapDestTable[i];
        printf("      %d.%d.%d.%d:%d ", r.octets[0], r.octets[1], r.octets[2], r.octets[3], (int)r.pnUdpPort);
        if (r.pnTrapStyle == 1) printf("(proprietary)\n");
        else if (r.pnTrapStyle == 2) printf("(RFC 1215)\n");
    }
    return 0;
}

int trapDestDump(void) {
    if (nTrapDest == 0) {
        printf("Table Empty\n");
        return 0;
    }
    for (int i = 0; i < nTrapDest; i++) {
        const TrapDest& r = trapDestTable[i];
        printf("trapDest[%d].pnIndex     = %d\n", i, (int)r.pnIndex);
        printf("trapDest[%d].pnIPAddrStr = %d.%d.%d.%d", i, r.octets[0], r.octets[1], r.octets[2], r.octets[3]);
        printf("\ntrapDest[%d].pnUdpPort   = %d\n", i, (int)r.pnUdpPort);
        printf("trapDest[%d].pnIPNum     = 0x%lx\n", i, (unsigned long)r.pnIPNum);
        printf("******************************************************\n");
    }
    return 0;
}

}  // extern "C"

// ---- pnTrapDestTable: <prefix>.5.1.1.<column>.<a>.<b>.<c>.<d>.<port> ----

#include "pf/snmp.h"

extern "C" UINT32 varnelithEnterpriseOid[7];

namespace {

// The first sub-identifier of an instance. The range checks and the column walk rely on these
// running from 1 to 4 without a gap.
enum { colIndex = 1, colAddr = 2, colPort = 3, colStyle = 4 };

uint32_t pnPrefix[10];

// The row an instance names (4 sub-identifiers: port 162), or -1; *ip and
// *port get what it names. False when the instance has another length.
bool instanceRow(const uint32_t* ids, uint32_t len, int* row, UINT32* ip, UINT32* port) {
    if (len != 4 && len != 5) return false;
    // A larger number cannot be an octet and would spill into its neighbours when the address is
    // packed.
    for (uint32_t i = 0; i < 4; i++)
        if (ids[i] > 255) return false;
    *ip = ids[0] | ids[1] << 8 | ids[2] << 16 | ids[3] << 24;
    *port = len == 5 ? ids[4] : 162;
    *row = find(*ip, *port);
    return true;
}

void rowInstance(int row, uint32_t col, uint32_t* inst) {
    const TrapDest& r = trapDestTable[row];
    inst[0] = col;
    for (int k = 0; k < 4; k++) inst[1 + k] = r.octets[k];
    inst[5] = r.pnUdpPort;
}

void columnValue(SnmpPkt* pkt, SnmpVb* vb, uint32_t col, int row) {
    const TrapDest& r = trapDestTable[row];
    switch (col) {
        case colIndex: getproc_got_int32(pkt, vb, (int32_t)r.pnIndex); break;
        case colAddr:
            // Built from the octets so that htonl puts the first one first in memory on either
            // byte order; pnIPNum would do so only on a little-endian host.
            getproc_got_ip_address(pkt, vb,
                                   htonl((UINT32)r.octets[0] << 24 | (UINT32)r.octets[1] << 16 |
                                         (UINT32)r.octets[2] << 8 | r.octets[3]));
            break;
        case colPort: getproc_got_int32(pkt, vb, (int32_t)r.pnUdpPort); break;
        default: getproc_got_int32(pkt, vb, (int32_t)r.pnTrapStyle); break;
    }
}

void pnTrapDestEntry_get(SnmpPkt* pkt, SnmpVb** vbs, int n, const SnmpMibNode* node) {
    for (int i = 0; i < n; i++) {
        const uint32_t* ids;
        uint32_t len = snmpInstance(vbs[i], node, &ids);
        int row;
        UINT32 ip, port;
        // A get needs the full form with the port, the form that a walk returns. The row is tested
        // last because it is set only once instanceRow has succeeded.
        if (len == 6 && ids[0] >= colIndex && ids[0] <= colStyle && instanceRow(ids + 1, 5, &row, &ip, &port) &&
            row >= 0)
            columnValue(pkt, vbs[i], ids[0], row);
        else
            getproc_nosuchins(pkt, vbs[i]);
    }
}

// A row's instance below its column: the address's octets, then the port.
void rowKey(int row, uint32_t* out, const void*) {
    uint32_t inst[6];
    rowInstance(row, 0, inst);
    memcpy(out, inst + 1, 5 * sizeof inst[0]);
}

// Column by column, the rows in instance order (address, then port).
void pnTrapDestEntryNext(SnmpPkt* pkt, SnmpVb** vbs, int n, const SnmpMibNode* node) {
    for (int i = 0; i < n; i++) {
        const uint32_t* ids;
        uint32_t len = snmpInstance(vbs[i], node, &ids);
        // A request naming just the table starts at the first column. Sub-identifiers after the
        // column are the position to continue from.
        uint32_t col = len ? ids[0] : (uint32_t)colIndex;
        const uint32_t* after = len > 1 ? ids + 1 : nullptr;
        uint32_t afterLen = len > 1 ? len - 1 : 0;
        // Column 0 sorts before the whole table, so whatever followed it is dropped and the walk
        // begins at the first row.
        if (col < colIndex) {
            col = colIndex;
            afterLen = 0;
        }
        int row = -1;
        // The position counts for the first column tried only; the loop step clears it, so the
        // next column starts at its first row. After the last row of column 2 comes the first row
        // of column 3.
        for (; col <= colStyle && row < 0; afterLen = 0) {
            row = snmpNextRow(nTrapDest, 5, rowKey, nullptr, after, afterLen);
            if (row < 0) col++;
        }
        if (row < 0) {
            nextproc_no_next(pkt, vbs[i]);
            continue;
        }
        uint32_t inst[6];
        rowInstance(row, col, inst);
        nextproc_next_instance(pkt, vbs[i], 6, inst);
        columnValue(pkt, vbs[i], col, row);
    }
}

bool isInt(const SnmpVb* vb) { return vb->type == SNMP_INTEGER; }

// Nothing changes here: a destination is created by the set, once every
// variable of the request has passed.
void pnTrapDestEntry_test(SnmpPkt* pkt, SnmpVb** vbs, int n, const SnmpMibNode* node) {
    // Follows the port through the request in the order pnTrapDestEntry_set does, so each address
    // is looked up with the port it will be added under.
    UINT32 port = 162;
    int adds = 0;
    for (int i = 0; i < n; i++) {
        const uint32_t* ids;
        uint32_t len = snmpInstance(vbs[i], node, &ids);
        SnmpVb* vb = vbs[i];
        int row;
        UINT32 ip, iport;
        // The length is tested first, which keeps len - 1 from wrapping and ids[0] from being read
        // in an empty instance.
        if (len < 5 || !instanceRow(ids + 1, len - 1, &row, &ip, &iport)) {
            testproc_error(pkt, vb, NO_SUCH_NAME);
            continue;
        }
        // A port or style is used by a later pnIPAddr of the request: alone
        // it would do nothing.
        bool laterAddr = false;
        for (int k = i + 1; k < n; k++) {
            const uint32_t* kids;
            if (snmpInstance(vbs[k], node, &kids) >= 1 && kids[0] == colAddr) laterAddr = true;
        }
        switch (ids[0]) {
            // The index column takes commands: -1 stores the table, -2 removes this row, -3 wipes
            // the stored records and -4 empties the table. Only -2 needs the row to exist.
            case colIndex:
                if (!isInt(vb)) testproc_error(pkt, vb, WRONG_TYPE);
                else if (vb->intVal < -4 || vb->intVal > -1) testproc_error(pkt, vb, WRONG_VALUE);
                else if (vb->intVal == -2 && row < 0) testproc_error(pkt, vb, NO_SUCH_NAME);
                else testproc_good(pkt, vb);
                break;
            case colAddr: {
                if (vb->type != SNMP_IP_ADDRESS) {
                    testproc_error(pkt, vb, WRONG_TYPE);
                    break;
                }
                UINT32 a = vb->uintVal;
                // The value has the first octet highest and is turned round to match pnIPNum:
                // 0x0A000005 becomes 0x0500000A.
                UINT32 packed = (a >> 24) | ((a >> 16) & 0xff) << 8 | ((a >> 8) & 0xff) << 16 | (a & 0xff) << 24;
                // adds goes up only for destinations not yet listed, because the table does not
                // grow during the test. With 127 rows a first new address passes (128) and a
                // second is refused (129).
                if (find(packed, port) < 0 && nTrapDest + ++adds > TRAP_DEST_MAX) testproc_error(pkt, vb, NO_SUCH_NAME);
                else testproc_good(pkt, vb);
                break;
            }
            case colPort:
                // The unsigned comparison also refuses negative values.
                if (!isInt(vb)) testproc_error(pkt, vb, WRONG_TYPE);
                else if ((UINT32)vb->intVal > 65535) testproc_error(pkt, vb, WRONG_VALUE);
                else if (!laterAddr) testproc_error(pkt, vb, INCONSISTENT_VALUE);
                else {
                    port = (UINT32)vb->intVal ? (UINT32)vb->intVal : 162;
                    testproc_good(pkt, vb);
                }
                break;
            case colStyle:
                if (!isInt(vb)) testproc_error(pkt, vb, WRONG_TYPE);
                else if (vb->intVal != 1 && vb->intVal != 2) testproc_error(pkt, vb, WRONG_VALUE);
                else if (!laterAddr) testproc_error(pkt, vb, INCONSISTENT_VALUE);
                else testproc_good(pkt, vb);
                break;
            default: testproc_error(pkt, vb, GEN_ERR); break;
        }
    }
}

// Relies on pnTrapDestEntry_test having passed every variable. Port and style are remembered for
// the addresses after them, so the order within the request matters.
void pnTrapDestEntry_set(SnmpPkt* pkt, SnmpVb** vbs, int n, const SnmpMibNode* node) {
    int port = 162, style = 1;
    for (int i = 0; i < n; i++) {
        const uint32_t* ids;
        uint32_t len = snmpInstance(vbs[i], node, &ids);
        SnmpVb* vb = vbs[i];
        int row;
        UINT32 ip, iport;
        instanceRow(ids + 1, len - 1, &row, &ip, &iport);
        switch (ids[0]) {
            case colPort: port = vb->intVal; setproc_good(pkt, vb); break;
            case colStyle: style = vb->intVal; setproc_good(pkt, vb); break;
            // The new destination comes from the value, not from the instance. Sixteen bytes hold
            // the longest dotted address and its terminator.
            case colAddr: {
                char text[16];
                UINT32 a = vb->uintVal;
                snprintf(text, sizeof text, "%u.%u.%u.%u", a >> 24, (a >> 16) & 0xff, (a >> 8) & 0xff, a & 0xff);
                if (trapDestAdd(text, port, style) == 0) setproc_good(pkt, vb);
                else setproc_error(pkt, vb, COMMIT_FAILED);
                break;
            }
            // The test lets only the index column and the values -4 to -1 get here, so the last
            // branch is -4.
            default: {
                int r = 0;
                if (vb->intVal == -1) r = trapDestWrite();
                else if (vb->intVal == -2) {
                    char text[16];
                    // Here the instance names the destination to remove, with port 162 if it gave
                    // none.
                    snprintf(text, sizeof text, "%u.%u.%u.%u", ids[1], ids[2], ids[3], ids[4]);
                    r = trapDestRemove(text, (int)iport);
                } else if (vb->intVal == -3) r = trapDestWipeFile();
                else r = trapDestWipeTable();
                if (r == 0) setproc_good(pkt, vb);
                else setproc_error(pkt, vb, COMMIT_FAILED);
                break;
            }
        }
    }
}

SnmpMibNode pnTrapDestNode{pnPrefix, 10, pnTrapDestEntry_test, pnTrapDestEntry_get, pnTrapDestEntry_set,
                           pnTrapDestEntryNext, nullptr};

}  // namespace

// The prefix is copied once, so the enterprise number must be settled before this call; a later
// change does not reach the table.
extern "C" int trapDestMibInit(void) {
    memcpy(pnPrefix, varnelithEnterpriseOid, 7 * sizeof(uint32_t));
    pnPrefix[7] = 5;
    pnPrefix[8] = 1;
    pnPrefix[9] = 1;
    return snmpMibRegister(&pnTrapDestNode) == OK ? 0 : -1;
}

// A shell aid: how a text splits at the delimiters, token by token.
extern "C" int strtokTest(char* text, char* delimiters) {
    if (text == nullptr || delimiters == nullptr) return -1;
    // strtok_r overwrites delimiters with zero bytes, so it works on a copy and the caller's text
    // stays whole.
    char* myBuf = strdup(text);
    if (myBuf == nullptr) return -1;
    printf("Initially myBuf = >%s<\n", myBuf);
    int n = 0;
    char* rest = nullptr;
    for (int call = 1;; call++) {
        char* token = strtok_r(call == 1 ? myBuf : nullptr, delimiters, &rest);
        // The buffer prints only up to the first zero byte: for "a,b" split at the comma it shows
        // "a" after the first call.
        printf("After call %d to strtok() myBuf = >%s<\n", call, myBuf);
        if (token == nullptr) break;
        printf("Token %d = >%s<\n", n++, token);
    }
    printf("Done.  Number of tokens = %d\n", n);
    free(myBuf);
    return n;
}
