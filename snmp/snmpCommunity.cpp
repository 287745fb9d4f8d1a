// Communities of the agent: the read and write tables with their views and
// the trap community, stored as options; the engine's community check; the
// operator's commands; and the agent's start-up.
#include "snmp/snmpCommunity.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "core/csSrvc.h"
#include "core/amemExt.h"
#include "pf/ifLib.h"
#include "pf/snmp.h"
#include "pf/task.h"
#include "snmp/agentMib.h"
#include "snmp/ctlrMib.h"
#include "snmp/mapMib.h"
#include "snmp/paHostMib.h"
#include "snmp/snmpTraps.h"
#include "snmp/hostResources.h"
#include "snmp/trapDest.h"

extern "C" {

// Rows 0 to the count minus 1 are in use and the row after them has a null text, so readers may
// stop at either. The 33 slots leave room for that end row when all 32 communities are taken. Each
// text is a heap copy owned by the table and is freed when its row goes.
CmntyViewEntry getCmntyViewTbl[SNMP_CMNTY_SLOTS] = {{nullptr, -1}};
CmntyViewEntry setCmntyViewTbl[SNMP_CMNTY_SLOTS] = {{nullptr, -1}};
int nGetCommunity = 0;
int nSetCommunity = 0;
char trapCommunityString[SNMP_TRAP_CMNTY_LEN + 1];

// Factory settings. The trap community is a word of its own: traps travel
// in the clear, so the community they carry must not open the write table.
CmntyViewEntry getCmntyDefaults[] = {{(char*)"bnx", 1}, {(char*)"bridge", 1}, {(char*)"ping", 2}, {nullptr, -1}};
CmntyViewEntry setCmntyDefaults[] = {{(char*)"mend", 1}, {(char*)"tweaker", 1}, {nullptr, -1}};
char trapCmntyDefault[SNMP_TRAP_CMNTY_LEN + 1] = "beacon";
int snmpTaskPriority = 30;

// Split the way snmpTrapRequest splits a producer, 0x200E0 is module 14, instance 2, the same
// instance that ends the registered name readCom_2. The three codes below are instances 3, 4 and 0
// of that module.
CnfProducer readCommunityPCode = 0x200E0;
CnfProducer writeCommunityPCode = 0x300E0;
CnfProducer trapCommunityPCode = 0x400E0;
CnfProducer trapDestPCode = 0xE0;

}  // extern "C"

namespace {

// Kind 1 is the read table and kind 2 the write table. Any other kind, the trap community's 3
// included, gives null and leaves the count pointer unset, so callers must test the result before
// they use the count.
CmntyViewEntry* tableOf(int kind, int** count) {
    if (kind == 1) {
        *count = &nGetCommunity;
        return getCmntyViewTbl;
    }
    if (kind == 2) {
        *count = &nSetCommunity;
        return setCmntyViewTbl;
    }
    return nullptr;
}

// Every kind other than 1 and 2 falls to the trap producer. The table functions therefore let
// tableOf reject a bad kind before they store anything.
CnfProducer* producerOf(int kind) {
    return kind == 1 ? &readCommunityPCode : kind == 2 ? &writeCommunityPCode : &trapCommunityPCode;
}

// Option 0 of a table's producer holds the row count as four bytes, high byte first;
// communityStringLoad reads it back in that form.
int storeCount(int kind, int n) {
    UINT8 b[4] = {(UINT8)(n >> 24), (UINT8)(n >> 16), (UINT8)(n >> 8), (UINT8)n};
    return setCNF(producerOf(kind), 0, b, 4);
}

// Rows are stored as text from option 1 up, so table row 0 is option 1; the factory row for "ping"
// becomes "ping,2". The buffer suffices for the longest row: 100 characters, a comma, 11 for a
// negative view number and the terminator make 113 of 116 bytes.
int storeEntry(int kind, int i, const CmntyViewEntry& e) {
    char rec[SNMP_CMNTY_TEXT + 16];
    int n = snprintf(rec, sizeof rec, "%s,%d", e.community, e.viewIndex);
    return setCNF(producerOf(kind), i, rec, n);
}

// The engine's check: a Set against the write table, anything else against
// the read table; same length, same bytes.
BOOL communityCheck(BOOL isSet, const uint8_t* c, uint32_t len, int* view) {
    const CmntyViewEntry* t = isSet ? setCmntyViewTbl : getCmntyViewTbl;
    int n = isSet ? nSetCommunity : nGetCommunity;
    for (int i = 0; i < n && t[i].community; i++) {
        if (strlen(t[i].community) == len && memcmp(t[i].community, c, len) == 0) {
            *view = t[i].viewIndex;
            return TRUE;
        }
    }
    return FALSE;
}

// The view numbers set up here are the ones the community rows refer to. View 1 takes in the whole
// tree under 1, view 2 only the icmp subtree 1.3.6.1.2.1.5; the last argument is the number of
// sub-identifiers in the prefix.
void enginesViews() {
    static const uint32_t all[] = {1};
    static const uint32_t icmp[] = {1, 3, 6, 1, 2, 1, 5};
    snmpViewsClear();
    snmpViewAdd(1, all, 1);
    snmpViewAdd(2, icmp, 7);
    snmpCommunityHookSet(communityCheck);
}

int registerProducer(CnfProducer* p, const char* format, int instance) {
    char name[32];
    snprintf(name, sizeof name, format, instance);
    return CNFregister(nullptr, dummyOptSet, nullptr, nullptr, p, name);
}

}  // namespace

extern "C" {

// These option handlers ignore the value and return 1. Memory is not updated from here: the add,
// remove and load functions change the tables themselves, unlike snmpTrapOptSet, which does update
// its table.
int dummyOptSet(CnfProducer*, int, void*, int) { return 1; }
int trapDestOptSet(CnfProducer*, int, void*, int) { return 1; }

// Appends a row and stores the table, returning the new row count or -1. Text beyond 100
// characters is cut, so a longer word must be presented in its cut form to match. Duplicates are
// not refused; communityCheck then uses the view of the earlier row.
int zrnCommunityAdd(int kind, const char* text, int view) {
    int* count;
    CmntyViewEntry* t = tableOf(kind, &count);
    if (!t || !text || *count >= SNMP_CMNTY_MAX) return -1;
    size_t n = strlen(text);
    if (n > SNMP_CMNTY_TEXT) n = SNMP_CMNTY_TEXT;
    char* copy = (char*)malloc(n + 1);
    if (!copy) return -1;
    memcpy(copy, text, n);
    copy[n] = 0;
    t[*count] = {copy, view};
    // The end row moves up before the count grows, so the table is terminated at each step. With
    // 31 rows in use this writes slot 32, the last one.
    t[*count + 1] = {nullptr, -1};
    (*count)++;
    if (storeCount(kind, *count) != 0) return -1;
    for (int i = 1; i <= *count; i++)
        if (storeEntry(kind, i, t[i - 1]) != 0) return -1;
    return *count;
}

// Removes one row and returns how many remain, or -1 if the text is not found. The search runs to
// the end, so of several equal texts the last one goes.
int zrnCommunityRemove(int kind, const char* text) {
    int* count;
    CmntyViewEntry* t = tableOf(kind, &count);
    if (!t || !text) return -1;
    int at = -1;
    for (int i = 0; i < *count; i++)
        if (t[i].community && strcmp(t[i].community, text) == 0) at = i;
    if (at < 0) return -1;
    free(t[at].community);
    // Moving the later rows down also moves ownership of their texts. The old last slot is then
    // cleared without a free, because its pointer now lives one row lower, or was the one just
    // freed.
    for (int i = at; i < *count - 1; i++) t[i] = t[i + 1];
    t[*count - 1] = {nullptr, -1};
    int m = *count - 1;
    int old = *count;
    *count = m;
    if (storeCount(kind, m) != 0) return -1;
    for (int i = 1; i <= m; i++)
        if (storeEntry(kind, i, t[i - 1]) != 0) return -1;
    // One record is now surplus. With three rows and the second removed, options 1 and 2 are
    // rewritten and option 3 is deleted.
    remCNF(producerOf(kind), old);
    return m;
}

// The agent's views: 1 (the whole tree) and 2 (the system group); a
// community of any other view would read nothing.
static bool knownView(int view) { return view == 1 || view == 2; }

// The view is checked here, not in zrnCommunityAdd, so direct callers of that function must check
// it themselves. On success the read commands return the row count, while the write commands
// return 0.
int snmpReadCommunityAdd(char* text, int view) {
    int r = knownView(view) ? zrnCommunityAdd(1, text, view) : -1;
    printf(r < 0 ? "Error\n" : "Success\n");
    return r;
}

int snmpReadCommunityRemove(char* text) {
    int r = zrnCommunityRemove(1, text);
    printf(r < 0 ? "Error\n" : "Success\n");
    return r;
}

int snmpWriteCommunityAdd(char* text, int view) {
    int r = knownView(view) ? zrnCommunityAdd(2, text, view) : -1;
    printf(r < 0 ? "Error\n" : "Success\n");
    return r < 0 ? -1 : 0;
}

int snmpWriteCommunityRemove(char* text) {
    int r = zrnCommunityRemove(2, text);
    printf(r < 0 ? "Error\n" : "Success\n");
    return r < 0 ? -1 : 0;
}

// The option is stored before memory changes, so a failed store leaves the current trap community
// in force. Text beyond 64 characters is cut in both places.
int snmpTrapCommunitySet(char* text) {
    if (!text) return -1;
    size_t n = strlen(text);
    if (n > SNMP_TRAP_CMNTY_LEN) n = SNMP_TRAP_CMNTY_LEN;
    int rc = setCNF(&trapCommunityPCode, 1, text, (int)n);
    if (rc != 0) {
        printf("Error writing community string to database (rc = %d)\n", -1);
        printf("Trap Community value retaining current value (%s)\n", trapCommunityString);
        return -1;
    }
    memcpy(trapCommunityString, text, n);
    trapCommunityString[n] = 0;
    printf("Success\n");
    return 0;
}

// Writes what is in memory to the options. The trap community goes out as its full 64 bytes; the
// load still ends it at the first zero byte. An empty table counts as success and stores nothing,
// so an earlier stored count stays.
int communityStringSave(int kind) {
    if (kind == 3) return setCNF(&trapCommunityPCode, 1, trapCommunityString, SNMP_TRAP_CMNTY_LEN) == 0 ? 0 : -1;
    int* count;
    CmntyViewEntry* t = tableOf(kind, &count);
    if (!t) return -1;
    if (*count == 0) return 0;
    if (storeCount(kind, *count) != 0) return -1;
    for (int i = 1; i <= *count; i++)
        if (storeEntry(kind, i, t[i - 1]) != 0) return -1;
    return 0;
}

// Replaces what is in memory by the factory settings without storing them. Returns the number of
// communities set, 1 for the trap community, or -1; the start-up treats 0 and below as a disabled
// service.
int comStrInitToDefaults(int kind) {
    if (kind == 3) {
        snprintf(trapCommunityString, sizeof trapCommunityString, "%s", trapCmntyDefault);
        return 1;
    }
    int* count;
    CmntyViewEntry* t = tableOf(kind, &count);
    if (!t) return -1;
    const CmntyViewEntry* d = kind == 1 ? getCmntyDefaults : setCmntyDefaults;
    for (int i = 0; i < *count; i++) free(t[i].community);
    *count = 0;
    t[0] = {nullptr, -1};
    for (int i = 0; d[i].community && i < SNMP_CMNTY_MAX; i++) {
        // The factory texts are literals, while table texts are freed on removal and reload, so
        // each row needs its own heap copy.
        char* copy = strdup(d[i].community);
        if (!copy) return -1;
        t[i] = {copy, d[i].viewIndex};
        t[i + 1] = {nullptr, -1};
        (*count)++;
    }
    return *count;
}

// Splits a record at its first comma: "mend,1" gives "mend" and view 1. The comma must be among
// the first 101 characters, so the output buffer needs room for 100 characters and the terminator.
// The view is left untouched on failure, but the text may already have been written.
int parseCommunityString(char* out, int* view, const char* record) {
    const char* comma = nullptr;
    for (int i = 0; i < 101 && record[i]; i++) {
        if (record[i] == ',') {
            comma = record + i;
            break;
        }
    }
    if (!comma) return -1;
    memcpy(out, record, (size_t)(comma - record));
    out[comma - record] = 0;
    char* end;
    long v = strtol(comma + 1, &end, 10);
    if (end == comma + 1) {
        printf("parseCommunityString strtol scan error\n");
        return -1;
    }
    *view = (int)v;
    return 0;
}

// Fills memory from the options, falling back to the factory settings. A table load returns the
// number of rows, or -1 if a counted record cannot be read or memory runs out; rows loaded up to
// then stay.
int communityStringLoad(int kind) {
    if (kind == 3) {
        // The buffer is one byte longer than the length asked for, which leaves a place for the
        // terminator; the row records below use 129 and 128 in the same way.
        char buf[SNMP_TRAP_CMNTY_LEN + 1] = {};
        int len = SNMP_TRAP_CMNTY_LEN;
        if (CNFget(&trapCommunityPCode, 1, buf, &len) == -1) {
            comStrInitToDefaults(3);
        } else {
            buf[len < 0 ? 0 : len] = 0;
            memcpy(trapCommunityString, buf, sizeof trapCommunityString);
        }
        return 1;
    }
    int* count;
    CmntyViewEntry* t = tableOf(kind, &count);
    if (!t) return 0;
    UINT8 cb[4];
    int len = 4;
    int stored = CNFget(producerOf(kind), 0, cb, &len) == 4 ? getInt(cb, 4) : 0;
    // Only a count from 1 to 32 replaces the rows in memory. An unreadable count becomes 0 and,
    // like a stored 0, leads to the factory table at the end.
    if (stored >= 1 && stored <= SNMP_CMNTY_MAX) {
        for (int i = 0; i < *count; i++) free(t[i].community);
        *count = 0;
        t[0] = {nullptr, -1};
        for (int i = 1; i <= stored; i++) {
            char rec[129] = {};
            int rl = 128;
            int rc = CNFget(producerOf(kind), i, rec, &rl);
            if (rc == -1) return -1;
            rec[rl < 0 ? 0 : rl] = 0;
            char text[SNMP_CMNTY_TEXT + 2];
            int view;
            if (parseCommunityString(text, &view, rec) != 0) {
                printf("Bad parse: >%s<\n", rec);
                // A record that does not parse is skipped, and the next good one takes its slot,
                // so the table has no gaps. If none parses, the count stays 0 and the factory
                // table is loaded.
                continue;
            }
            text[SNMP_CMNTY_TEXT] = 0;
            char* copy = strdup(text);
            if (!copy) return -1;
            t[*count] = {copy, view};
            t[*count + 1] = {nullptr, -1};
            (*count)++;
        }
        if (*count > 0) return *count;
    }
    return comStrInitToDefaults(kind);
}

int snmpCommunitiesShow(void) {
    struct {
        const char* head;
        const char* empty;
        CmntyViewEntry* t;
        int n;
    } tables[] = {{"ReadCommunity      ViewIndex\n", "READ Community/View Table Empty\n\n", getCmntyViewTbl, nGetCommunity},
                  {"WriteCommunity      ViewIndex\n", "WRITE Community/View Table Empty\n\n", setCmntyViewTbl, nSetCommunity}};
    for (auto& tb : tables) {
        if (tb.n == 0) {
            printf("%s", tb.empty);
            continue;
        }
        printf("%s", tb.head);
        printf("-----------------------------\n");
        for (int i = 0; i < tb.n; i++) {
            printf("%s  ", tb.t[i].community);
            // Pads the text to 21 columns after the two fixed spaces, so views line up in column
            // 24. A longer text gets just the two spaces.
            for (int k = 21 - (int)strlen(tb.t[i].community); k > 0; k--) printf(" ");
            printf("%d\n", tb.t[i].viewIndex);
        }
        printf("\n");
    }
    printf("TrapCommunity\n");
    printf("-------------\n");
    printf("%s\n\n", trapCommunityString);
    return 0;
}

int snmpTaskPrioritySet(int priority) {
    int tid = taskNameToId("tSnmpd");
    if (tid == ERROR || taskPrioritySet(tid, priority) != OK) {
        printf("ERROR setting SNMP task priority\n");
        return -1;
    }
    return 0;
}

// Start-up of the agent's parts, once, from the utility start-up.
int varnelithSnmpInit(void) {
    unlink("/nvfs/config/setcomm.txt");
    unlink("/nvfs/config/getcomm.txt");
    unlink("/nvfs/config/trapcomm.txt");
    unlink("/nvfs/config/trapdest");
    // The views and the check are in place before the communities are loaded, as their rows only
    // name view numbers.
    enginesViews();

    struct {
        CnfProducer* p;
        const char* format;
        int instance;
        int kind;
        const char* disabled;
    } kinds[] = {{&readCommunityPCode, "readCom_%d", 2, 1, "%s could not initialize to defaults: SNMP Get disabled"},
                 {&writeCommunityPCode, "writeCom_%d", 3, 2, "%s could not initialize to defaults: SNMP Set disabled"},
                 {&trapCommunityPCode, "trapCom_%d", 4, 3, "%s could not initialize to defaults: SNMP Traps disabled"}};
    for (auto& k : kinds) {
        char name[32];
        snprintf(name, sizeof name, k.format, k.instance);
        // A producer must be registered before its options are read. When that fails, the stored
        // settings are passed over and the factory ones are used; otherwise communityStringLoad
        // chooses between the two.
        int rc = registerProducer(k.p, k.format, k.instance);
        if (rc != 0) {
            csLogMsg(*k.p, "%s CNF registration failure rc = %d", name, rc);
            if (comStrInitToDefaults(k.kind) <= 0) csLogMsg(*k.p, k.disabled, name);
        } else {
            communityStringLoad(k.kind);
        }
    }
    int rc = CNFregister(nullptr, trapDestOptSet, nullptr, nullptr, &trapDestPCode, "trapDest_0");
    if (rc != 0) {
        printf("ERROR registering trap dest with CNF rc = %d\n", rc);
        csLogMsg(trapDestPCode, "%s CNF registration failure rc = %d", "trapDest_0", rc);
    }
    trapDestRead();
    trapDestMibInit();
    hrMibInit();
    char bcast[32] = {};
    // The interface's broadcast address is added as a destination on port 162, the standard SNMP
    // trap port, after the stored destinations are read. Under the manufacturing test a missing
    // address is not logged.
    if (ifBroadcastGet((char*)"korEmac0", bcast) == OK && bcast[0]) {
        trapDestAdd(bcast, 162, 1);
    } else if (!amemx::mfgTest()) {
        bcast[0] = 0;
        csLogMsg(trapDestPCode, "Could not get Broadcast address");
    }
    snmpFCInit();
    snmpTrapsInit();
    agentMibInit();
    paHostMibInit();
    mapMibInit();
    ctlrMibInit();
    // The priority is set only if the agent's task already exists; its absence is not an error.
    if (taskNameToId("tSnmpd") != ERROR) taskPrioritySet(taskNameToId("tSnmpd"), snmpTaskPriority);
    char host[64] = {};
    if (gethostname(host, sizeof host) != 0 || m2SysGroupInfoSet(nullptr, nullptr, nullptr, host) != OK)
        printf("m2SysGroupInfoSet FAILED\n");
    // Only this last step decides the result; failures of the earlier steps are at most logged or
    // printed.
    return snmpCtlrInit();
}

}  // extern "C"
