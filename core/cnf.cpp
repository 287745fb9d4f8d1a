// The configuration facility: producer registration, the option database,
// the options file with its reader and writer, the two locks and the shows.
#include "core/cnf.h"

#include <errno.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/byteOrder.h"
#include "core/util.h"
#include "pf/log.h"
#include "pf/lstLib.h"
#include "pf/reboot.h"
#include "pf/sem.h"
#include "pf/status.h"
#include "pf/tick.h"

extern "C" {

// Mount point of the NVRAM file system, owned elsewhere; this default serves
// an image that lacks its owner. The manufacturing-test flag belongs to the
// application start.
__attribute__((weak)) const char* nvfsRoot = "/nvfs";
extern int runningMfgTest;

// Indexed by module code, so the order is fixed: code 2 gives "Ethernet" and code 12 "System".
// Code 17 has no name, and cnfModName must test for that null entry before it returns a text.
const char* const cnfModNames[] = {
    "Debug",   "Service Port", "Ethernet",   "SCSI",         "SSA",  "FCAL",    "Other",
    "CS",      "VCM",          "Mgmt. Asst.", "Configurator", "POST", "System",  "Mapping",
    "SNMP",    "Health Check", "PVL",        nullptr,        "USCSI", "RPQ",    "Env",
    "Bad End Mark",
};

// The first cnfDevRegistered entries are in use, without gaps. CNFunreg moves the last entry into
// the freed slot, so a pointer or index into the table holds good only while the registry lock is
// held.
CnfRegEntry cnfRegDev[CNF_MAX_PRODUCERS];
int cnfDevRegistered = 0;
// The facility's own code for its traces: 0xA0 is module 10, "Configurator", index 0.
CnfProducer cnfPcode = 0x000000A0;
// Seconds per waiting period of the two locks. lockStalling takes zero or a negative value as one
// second.
int cnfStall = 60;
int CNFdebug = 5;
int cnfDebug = 0;

}  // extern "C"

namespace {

// Both semaphores are null until CNFinit has succeeded in creating the pair, and null again after
// CNFshut. Where both are needed, the registry lock is taken before the database lock; a path that
// took them the other way round could deadlock with setCNF.
SEM_ID cnfRegSem = nullptr;
SEM_ID cnfDbSem = nullptr;
// Stays true across CNFshut, so a later CNFinit does not hook CNFshut a second time.
bool cnfHookAdded = false;

// The database, in the order options were first stored or read.
LIST cnfDB;
static_assert(offsetof(CnfDbNode, next) == offsetof(NODE, next) && offsetof(CnfDbNode, prev) == offsetof(NODE, previous),
              "a database node begins with its list node");

// The cast relies on the offsets asserted above: the two links must stay the first members of
// CnfDbNode, in this order.
inline NODE* nodeOf(CnfDbNode* n) { return reinterpret_cast<NODE*>(n); }

// Holds at most 255 characters; CNFinit cuts a longer name. Buffers for the temporary name are 8
// bytes larger, which leaves room for ".tmp".
char cnfFileName[256];

#define CNF_TRACE(level, ...) debug(CNFdebug, level, &cnfPcode, __VA_ARGS__)

// A test run may have no options file, so this flag silences the traces about failed opens. The
// error returns stay the same.
bool mfgTest() { return runningMfgTest != 0; }

// cnfNVsave and cnfNVload must agree on this name, since the loader looks here for a rewrite that
// was cut short. It lies in the directory of the options file, so the rename stays within one file
// system.
void tempNameOf(char* out, size_t size) { snprintf(out, size, "%s.tmp", cnfFileName); }

// ---------------------------------------------------------------- database

CnfDbNode* dbFirst() { return reinterpret_cast<CnfDbNode*>(lstFirst(&cnfDB)); }

// Linear search with the database lock held. The node may be freed by another task once that lock
// is released, so callers finish with it before then.
CnfDbNode* dbFind(CnfProducer code, UINT32 optId) {
    for (CnfDbNode* n = dbFirst(); n; n = n->next)
        if (n->producer == code && n->optId == optId) return n;
    return nullptr;
}

// The node must be off the list already, or never have been on it.
void dbFreeNode(CnfDbNode* n) {
    free(n->value);
    free(n);
}

// lstGet unlinks the head before it is freed, so the list stays consistent throughout and ends
// empty.
void dbFreeAll() {
    while (CnfDbNode* n = reinterpret_cast<CnfDbNode*>(lstGet(&cnfDB))) dbFreeNode(n);
}

// Needs the registry lock, for the search as well as for the use of the entry returned.
CnfRegEntry* regFind(CnfProducer code) {
    for (int k = 0; k < cnfDevRegistered; k++)
        if (cnfRegDev[k].producer == code) return &cnfRegDev[k];
    return nullptr;
}

// The routine a producer registered in one slot of its entry, read under the
// registry lock into *fn. 1, 0 when there is none (errno ENOENT without an
// entry, ENODATA with the slot empty), -1 when the lock failed.
template <typename Fn>
int regRoutine(const CnfProducer* producer, Fn CnfRegEntry::*slot, Fn* fn) {
    // The lock covers just the copying of the function pointer. Callers run the routine afterwards
    // with the lock free, unlike the set function, which setCNF calls with it held.
    if (cnfRegLock() != 0) return -1;
    CnfRegEntry* e = producer ? regFind(*producer) : nullptr;
    *fn = e ? e->*slot : nullptr;
    cnfRegUnlock();
    // Once the lock is free, e serves merely to tell the two errno values apart; the entry behind
    // it is not read again.
    if (!e || !*fn) {
        errno = e ? ENODATA : ENOENT;
        return 0;
    }
    return 1;
}

// The entry of a producer that has a set function, with the registry lock
// held; NULL with the lock free when the lock failed, the producer is not
// registered (ENOENT) or has no set function (ENODATA).
CnfRegEntry* regLockSetter(CnfProducer code) {
    // On success the lock stays held on return, so the caller owes a cnfRegUnlock on every path
    // that follows.
    if (cnfRegLock() != 0) return nullptr;
    CnfRegEntry* e = regFind(code);
    if (!e || !e->setFn) {
        errno = e ? ENODATA : ENOENT;
        cnfRegUnlock();
        return nullptr;
    }
    return e;
}

// ---------------------------------------------------------------- options file

void sanityLengthTooLong(UINT32 len) {
    fprintf(stderr, "SANITY CHECK failed CNF length too long\n");
    CNF_TRACE(3, "length too long %d", (int)len);
}

// Writes every option in list order; 0 or -1.
int cnfNVdump(FILE* fp) {
    // A record is a text header line, the raw value bytes and a newline. Producer 0x00010020
    // (module 2, index 1) with a 4-byte option 5 gives the line "0:2:1 OP 5 LEN 4", four bytes as
    // they are, and a line end.
    for (CnfDbNode* n = dbFirst(); n; n = n->next) {
        // The header has a fixed 0 in place of the reserved bits, so a code that uses them would
        // come back as a different producer. The whole dump is given up instead.
        if (CNF_RESERVED(n->producer)) {
            CNF_TRACE(3, "reserved field not ZERO %d", (int)CNF_RESERVED(n->producer));
            printf("cnfNVdump: Sanity Fails\n");
            return -1;
        }
        // The reader rejects a longer record, and with it the rest of the file, so it must not be
        // written.
        if (n->length > CNF_MAX_OPT_LEN) {
            sanityLengthTooLong(n->length);
            printf("cnfNVdump: Sanity Fails\n");
            return -1;
        }
        int r = fprintf(fp, "%d:%d:%d ", 0, (int)CNF_MODULE(n->producer), (int)CNF_INDEX(n->producer));
        if (r < 0) {
            CNF_TRACE(3, "fprintf 1 returned %d\n", r);
            return -1;
        }
        r = fprintf(fp, "OP %d LEN %d\n", (int)n->optId, (int)n->length);
        if (r < 0) {
            CNF_TRACE(3, "fprintf 2 returned %d\n", r);
            return -1;
        }
        // Values are binary and may contain newlines or zero bytes. The LEN field alone tells the
        // reader where they end.
        for (UINT32 k = 0; k < n->length; k++) {
            if (fputc(n->value[k], fp) == EOF) {
                CNF_TRACE(3, "fputc returned EOF\n");
                return -1;
            }
        }
        if (fputc('\n', fp) == EOF) {
            CNF_TRACE(3, "fputc returned EOF\n");
            return -1;
        }
    }
    return 0;
}

// Rewrites the options file with the database lock held. The new contents go
// to a temporary file first, which then replaces the old one, so a reset
// during the rewrite leaves either the old file or the new one whole.
int cnfNVsave() {
    char temp[sizeof cnfFileName + 8];
    tempNameOf(temp, sizeof temp);
    FILE* fp = fopen(temp, "w");
    if (!fp) {
        if (!mfgTest()) CNF_TRACE(4, "Open for write failed on %s\n", temp);
        return -1;
    }
    int failed = cnfNVdump(fp);
    bool dumpFailed = failed != 0;
    // The stdio buffer is emptied first because fsync works on the descriptor and does not see
    // data still held in the stream. Both come before the rename that puts the new file in place
    // of the old one.
    if (!failed && fflush(fp) != 0) failed = -1;
    if (!failed && ferror(fp)) failed = -1;
    if (!failed) fsync(fileno(fp));
    // The stream is closed on the failure path too, and a failed close counts as a failed save
    // because it can report a late write error.
    if (fclose(fp) != 0) failed = -1;
    if (failed) {
        // remove and printf may change errno, so the cause is kept across them. A cause of 0
        // becomes EIO, so that a failure has a nonzero errno.
        int e = errno;
        remove(temp);
        if (dumpFailed) printf("cnfNVsave: cnfNVdump Fails\n");
        errno = e ? e : EIO;
        return -1;
    }
    if (rename(temp, cnfFileName) != 0) {
        // A file system whose rename does not replace: take the old file away
        // first. Should the second rename fail, the complete new contents stay
        // in the temporary file, from which the next start loads them.
        remove(cnfFileName);
        if (rename(temp, cnfFileName) != 0) {
            if (!errno) errno = EIO;
            return -1;
        }
    }
    return 0;
}

// Reads the options file into the (empty) database; 0 or -1 with errno.
int cnfNVrestore(FILE* fp) {
    // Text and binary reads alternate on one stream: fgets takes a header line, fread the value,
    // fgetc its closing newline. The next fgets therefore starts exactly at a header. An empty
    // file is valid and leaves the database empty.
    char line[512];
    while (fgets(line, sizeof line, fp)) {
        int reserved, module, index, optId, length;
        int n = sscanf(line, "%d:%d:%d OP %d LEN %d", &reserved, &module, &index, &optId, &length);
        // sscanf gives the number of fields converted, or EOF for a blank line; anything below
        // five rejects the file.
        if (n < 5) {
            CNF_TRACE(5, "sscanf failure in cnfNVrestore ret = %d \n", n);
            errno = EINVAL;
            return -1;
        }
        // A nonzero reserved field is reported but does not stop the load. It is left out of the
        // code built below.
        if (reserved != 0) printf("cnfNVrestore: %d/%xh/%d\n", reserved, module, index);
        // The reverse of CNF_MODULE and CNF_INDEX: "0:2:1" gives (1 << 16) | (2 << 4) =
        // 0x00010020. The mask keeps an oversized module number out of the index bits.
        CnfProducer code = ((UINT32)index << 16) | (((UINT32)module & 0xFFFu) << 4);
        // The length is checked while still signed, before it sizes the allocation and the read.
        if (length > CNF_MAX_OPT_LEN || length < 0) {
            sanityLengthTooLong((UINT32)length);
            printf("cnfNVrestore: Sanity Fails\n");
            errno = EINVAL;
            return -1;
        }
        CnfDbNode* node = static_cast<CnfDbNode*>(calloc(1, sizeof(CnfDbNode)));
        if (!node) {
            CNF_TRACE(5, "#1 malloc failure in cnfNVrestore\n");
            errno = ENOMEM;
            return -1;
        }
        // malloc(0) may return null, which would look like a shortage of memory, so an empty value
        // still gets one byte.
        node->value = static_cast<UINT8*>(malloc(length ? (size_t)length : 1));
        if (!node->value) {
            free(node);
            CNF_TRACE(5, "#2 malloc failure in cnfNVrestore\n");
            errno = ENOMEM;
            return -1;
        }
        if (length && fread(node->value, 1, (size_t)length, fp) != (size_t)length) {
            dbFreeNode(node);
            CNF_TRACE(5, "option data read failed in cnfNVrestore\n");
            errno = EINVAL;
            return -1;
        }
        // This byte proves that LEN matched the data. With a wrong length the reader would stand
        // in the middle of a value and take its bytes for a header.
        if (fgetc(fp) != '\n') {
            dbFreeNode(node);
            CNF_TRACE(5, "newline synch failure in cnfNVrestore\n");
            errno = EINVAL;
            return -1;
        }
        // The node joins the list only when complete, so the error paths above free just the
        // record in hand. Options read before a bad record stay in the database.
        node->producer = code;
        node->optId = (UINT32)optId;
        node->length = (UINT32)length;
        lstAdd(&cnfDB, nodeOf(node));
    }
    return 0;
}

int cnfNVload() {
    // Loading on top of existing options would append duplicates, and dbFind would go on returning
    // the older node.
    if (dbFirst()) {
        CNF_TRACE(5, "Database not empty before load\n");
        errno = EEXIST;
        return -1;
    }
    // Remembers which of the two files was opened; the pointer comparison at the end depends on
    // it.
    const char* name = cnfFileName;
    char temp[sizeof cnfFileName + 8];
    FILE* fp = fopen(cnfFileName, "r");
    if (!fp) {
        // A rewrite that was cut short after the old file had gone: its
        // complete successor is the temporary file.
        tempNameOf(temp, sizeof temp);
        fp = fopen(temp, "r");
        if (fp) name = temp;
    }
    if (!fp) {
        // With neither file present, as on a first start, the load fails and the database stays
        // empty.
        if (!mfgTest()) CNF_TRACE(6, "Open for read failed on %s\n", cnfFileName);
        return -1;
    }
    int r = cnfNVrestore(fp);
    fclose(fp);
    if (r != 0) {
        printf("cnfNVload: cnfNVrestore Failed\n");
        return -1;
    }
    // The temporary file gets the proper name only after it has been read without error. Left
    // under its own name, it would be truncated by the next cnfNVsave while no options file
    // exists.
    if (name != cnfFileName) rename(name, cnfFileName);
    return 0;
}

// ---------------------------------------------------------------- option display

const char* truthName(int v) { return v ? "TRUE" : "FALSE"; }

// Prints the names of the set bits from bit 0 upwards: bits 5 with names A, B, C gives <A|C>.
// Without a name table only the separators appear, <|> for the same value. A table needs a row for
// each bit that can be set.
void printBits(UINT32 bits, const char (*names)[20]) {
    printf("<");
    bool first = true;
    for (int b = 0; b < 32; b++) {
        if (!(bits & (1u << b))) continue;
        // A name may fill its 20 characters without a terminator, so the precision limits the read
        // and the buffer has one byte more.
        char name[21] = "";
        if (names) snprintf(name, sizeof name, "%.20s", names[b]);
        printf("%s%s", first ? "" : "|", name);
        first = false;
    }
    printf(">");
}

// Two passes over the records: the first prints the one-line types as table rows, the second the
// data, submenu and string blocks, so that the rows stay together under their heading. Submenus
// recurse one tab deeper, and a menu must not contain itself.
void showMenu(const CnfMenu* menu, int depth, int showHelp) {
    if (!menu || !menu->records) return;
    for (int pass = 0; pass < 2; pass++) {
        for (int k = 0; k < menu->count; k++) {
            const CnfOptionRecord* r = &menu->records[k];
            // A hidden submenu is skipped here before the recursion, so its contents stay hidden
            // with it.
            if (r->flags & CNF_OPT_HIDDEN) continue;
            char label[17];
            // As with bit names, a label of 16 characters need not be terminated.
            snprintf(label, sizeof label, "%.16s", r->label);
            const char* help = (showHelp && r->help) ? r->help : "";
            const char* type = cnfOptTypeName(r->type);
            if (pass == 0) {
                if (r->type != CNF_BOOL && r->type != CNF_INT && r->type != CNF_LIST) {
                    // Reported in the first pass only, so an unknown type appears once and not
                    // twice.
                    if (r->type > CNF_STR) printf("optShow: Unknown option type: %s\n", type);
                    continue;
                }
                for (int t = 0; t < depth; t++) printf("\t");
                if (r->type == CNF_BOOL) {
                    // The columns run current, pending, default, to match the heading of optShow,
                    // while the record holds them as current, default, pending.
                    printf("%-15s %4s %-5s  %-5s  %-5s         %s\n", label, type, truthName(r->v.b.current),
                           truthName(r->v.b.pending), truthName(r->v.b.deflt), help);
                } else if (r->type == CNF_INT) {
                    printf("%-15s %4s %5d %6d %6d %4d %3d %s\n", label, type, r->v.i.current, r->v.i.pending,
                           r->v.i.deflt, r->v.i.max, r->v.i.min, help);
                } else {
                    printf("%-15s %4s ", label, type);
                    printBits(r->v.l.current, r->v.l.names);
                    printBits(r->v.l.pending, r->v.l.names);
                    printBits(r->v.l.deflt, r->v.l.names);
                    printf("\n");
                }
            } else if (r->type == CNF_DATA) {
                printf("Data Blocks for %15s %s\n", label, help);
                for (int d = 0; d < 3; d++) printf("Not implemented\n");
            } else if (r->type == CNF_MENU) {
                printf("SubMenu %15s %s\n", label, help);
                showMenu(&r->v.m, depth + 1, showHelp);
            } else if (r->type == CNF_STR) {
                printf("Strings for %15s %s\n", label, help);
                printf("Current: [%s]\n", r->v.s.current ? r->v.s.current : "");
                printf("Pending: [%s]\n", r->v.s.pending ? r->v.s.pending : "");
                printf("Default: [%s]\n", r->v.s.deflt ? r->v.s.deflt : "");
            }
        }
    }
}

// Gives a failure that left errno at 0 the value EIO and passes the result on unchanged. An errno
// already set is kept.
int rememberFailure(int result) {
    if (result != 0 && errno == 0) errno = EIO;
    return result;
}

// Stores len bytes of buf as the option (keep) or deletes it, with both locks
// held, and rewrites the options file when the database changed. 0, or -1
// when memory was short (ENOSPC) or the rewrite failed, which the caller's
// name reports.
int dbStore(CnfProducer code, int optId, const void* buf, int len, bool keep, const char* caller) {
    int result = 0;
    bool changed = false;
    // This one lookup decides the case: replace in place, append, delete, or nothing to do.
    CnfDbNode* n = dbFind(code, (UINT32)optId);
    if (keep) {
        // The new value is had first: should memory be short, the option
        // keeps its old value.
        UINT8* value = static_cast<UINT8*>(malloc(len ? (size_t)len : 1));
        if (!value) {
            errno = ENOSPC;
            result = -1;
        } else {
            if (len) memcpy(value, buf, (size_t)len);
            if (n) {
                // The node is reused, so a replaced option keeps its place in the list and thus in
                // the file.
                free(n->value);
                n->value = value;
                n->length = (UINT32)len;
                changed = true;
            } else if ((n = static_cast<CnfDbNode*>(calloc(1, sizeof(CnfDbNode)))) != nullptr) {
                n->producer = code;
                n->optId = (UINT32)optId;
                n->length = (UINT32)len;
                n->value = value;
                lstAdd(&cnfDB, nodeOf(n));
                changed = true;
            } else {
                free(value);
                errno = ENOSPC;
                result = -1;
            }
        }
    } else if (n) {
        // An option that was not stored never gets here: nothing changed, the file is not
        // rewritten and the result is 0.
        lstDelete(&cnfDB, nodeOf(n));
        dbFreeNode(n);
        changed = true;
    }
    // The database is not rolled back when the rewrite fails. Memory then holds the new state and
    // the file the older one until a later save succeeds.
    if (changed && rememberFailure(cnfNVsave()) != 0) {
        int err = errno;
        printf("%s: cnfNVsave Fails\n", caller);
        errno = err;
        result = -1;
    }
    return result;
}

// Takes a lock of the facility, tracing every cnfStall seconds it waits
// ("<name> stalled <n> seconds"). 0, or -1 with the semaphore's errno for
// anything but a time-out.
int lockStalling(SEM_ID sem, const char* name) {
    int stalled = 0;
    for (;;) {
        // Read afresh for each wait, so a change to cnfStall takes effect with the next period.
        // With 60 seconds and a clock of 100 ticks per second the wait is 6000 ticks.
        int period = cnfStall > 0 ? cnfStall : 1;
        if (semTake(sem, period * sysClkRateGet()) == OK) return 0;
        // A time-out merely starts another round, so a busy lock is waited for without limit.
        // Other errors, such as a deleted semaphore, end the wait.
        if (errno != S_objLib_OBJ_TIMEOUT) return -1;
        stalled += period;
        CNF_TRACE(3, "%s stalled %d seconds\n", name, stalled);
    }
}

}  // namespace

extern "C" {

// ---------------------------------------------------------------- locks

int cnfRegLock(void) {
    if (lockStalling(cnfRegSem, "cnfRegLock") == 0) return 0;
    CNF_TRACE(1, "cnfRegLock semaphore error %s\n", strerror(errno));
    return -1;
}

int cnfRegUnlock(void) { return semGive(cnfRegSem) == OK ? 0 : -1; }

int cnfDBLock(void) {
    if (lockStalling(cnfDbSem, "cnfDBLock") == 0) return 0;
    // An invalid semaphore, as after CNFshut, is traced at level 15; other errors are traced at
    // level 1.
    if (errno == S_objLib_OBJ_ID_ERROR)
        CNF_TRACE(15, "cnfDBLock semaphore ID Error\n");
    else
        CNF_TRACE(1, "cnfDBLock semaphore error %d\n", errno);
    return -1;
}

int cnfDBUnlock(void) { return semGive(cnfDbSem) == OK ? 0 : -1; }

// ---------------------------------------------------------------- start and end

int CNFinit(const char* fileName) {
    // A second start is refused before anything is touched, so the running database and file name
    // stay as they are.
    if (cnfRegSem || cnfDbSem) {
        CNF_TRACE(5, "Configuration facility already initialized\n");
        return -1;
    }
    char dir[sizeof cnfFileName];
    snprintf(dir, sizeof dir, "%s/config", nvfsRoot);
    // The result is not looked at, since the call also fails when the directory exists from an
    // earlier start.
    mkdir(dir, 0777);
    if (fileName)
        snprintf(cnfFileName, sizeof cnfFileName, "%s", fileName);
    else
        snprintf(cnfFileName, sizeof cnfFileName, "%s/%s", nvfsRoot, "config/Options.cnf");
    if (cnfDebug > 0) logMsg("CNFinit: Options file is %s\n", (int)(intptr_t)cnfFileName);

    // Inversion safety lends a waiting task's priority to the holder and requires the priority
    // queue. Deletion safety keeps a task from being deleted while it holds a lock, which would
    // leave the lock taken for good.
    const int opts = SEM_Q_PRIORITY | SEM_DELETE_SAFE | SEM_INVERSION_SAFE;
    // The semaphores are made in local variables and published only once both exist. A failed
    // creation thus leaves the facility unstarted, and CNFinit can be called again.
    SEM_ID reg = semMCreate(opts);
    if (!reg) {
        CNF_TRACE(1, "Cannot Create cnfRegSem, %s", strerror(errno));
        return -1;
    }
    SEM_ID db = semMCreate(opts);
    if (!db) {
        CNF_TRACE(1, "Cannot Create cnfDbSem, %s\n", strerror(errno));
        semDelete(reg);
        return -1;
    }
    // The list is made ready before the semaphores are published, since from then on other tasks
    // can get at it.
    lstInit(&cnfDB);
    if (!cnfHookAdded) {
        cnfHookAdded = true;
        rebootHookAdd(PF_FUNC(CNFshut));
    }
    cnfRegSem = reg;
    cnfDbSem = db;
    semTake(cnfRegSem, WAIT_FOREVER);
    semTake(cnfDbSem, WAIT_FOREVER);
    // A failed load becomes the result of CNFinit, but both locks stay in place and options can be
    // stored from here on.
    int result = cnfNVload();
    semGive(cnfDbSem);
    semGive(cnfRegSem);
    return result;
}

int CNFshut(void) {
    // A repeated call, or one without a start, has nothing to free and succeeds.
    if (!cnfRegSem || !cnfDbSem) return 0;
    // Holding both locks means no store or file rewrite is under way when the nodes are freed. The
    // registrations are left alone, so producers are still known after another CNFinit.
    semTake(cnfRegSem, WAIT_FOREVER);
    semTake(cnfDbSem, WAIT_FOREVER);
    dbFreeAll();
    SEM_ID reg = cnfRegSem;
    SEM_ID db = cnfDbSem;
    // Cleared before the deletion, so that a task arriving now does not pick up a semaphore about
    // to go.
    cnfRegSem = cnfDbSem = nullptr;
    semDelete(db);
    semDelete(reg);
    return 0;
}

// ---------------------------------------------------------------- registration

int CNFregister(CnfListFunc listFn, CnfSetFunc setFn, CnfInfoFunc infoFn, CnfNetFunc netFn,
                CnfProducer* producer, const char* name) {
    if (cnfRegLock() != 0) return -1;
    int result = -1;
    // One stored code with reserved bits would make cnfNVdump refuse the whole file, so such a
    // producer is turned away here. Null functions are accepted; the matching operation then finds
    // its slot empty.
    if (!name || !producer || CNF_RESERVED(*producer)) {
        errno = EINVAL;
    } else if (regFind(*producer)) {
        errno = EEXIST;
    } else if (cnfDevRegistered >= CNF_MAX_PRODUCERS) {
        errno = ENOSPC;
    } else {
        // The table keeps its own copy of the name, so the caller's string need not outlive the
        // call. The count goes up only after the copy succeeded, which leaves no half-filled
        // entry.
        size_t n = strlen(name) + 1;
        char* copy = static_cast<char*>(malloc(n));
        if (!copy) {
            errno = ENOMEM;
        } else {
            memcpy(copy, name, n);
            CnfRegEntry& e = cnfRegDev[cnfDevRegistered++];
            e.listFn = listFn;
            e.setFn = setFn;
            e.infoFn = infoFn;
            e.netFn = netFn;
            e.producer = *producer;
            e.name = copy;
            result = 0;
        }
    }
    if (cnfDebug > 1) logMsg("CNFregister: producer = 0x%08x, result %d\n", producer ? (int)*producer : 0, result);
    cnfRegUnlock();
    return result;
}

int CNFunreg(CnfProducer* producer) {
    if (cnfRegLock() != 0) return -1;
    CnfRegEntry* e = producer ? regFind(*producer) : nullptr;
    int result = -1;
    if (!e) {
        errno = ENOENT;
    } else {
        // The name is freed before the last entry overwrites this one. With five entries, removing
        // index 1 moves entry 4 there and clears slot 4. The last entry is copied onto itself and
        // then cleared. Stored options of the producer remain in the database.
        free(e->name);
        *e = cnfRegDev[--cnfDevRegistered];
        memset(&cnfRegDev[cnfDevRegistered], 0, sizeof(CnfRegEntry));
        result = 0;
    }
    cnfRegUnlock();
    return result;
}

// ---------------------------------------------------------------- options

int CNFget(CnfProducer* producer, int optId, void* buf, int* len) {
    if (cnfDebug > 0) logMsg("CNFget: producer = 0x%08x, optionId = %d\n", producer ? (int)*producer : 0, optId);
    if (!producer || !len) {
        errno = EINVAL;
        return -1;
    }
    // Only the database lock is taken and registration is not checked. Options loaded from the
    // file can therefore be read before their producer registers, and a set function may call this
    // while setCNF holds the registry lock.
    if (cnfDBLock() != 0) return -1;
    CnfDbNode* n = dbFind(*producer, (UINT32)optId);
    int result;
    if (!n) {
        errno = ENODATA;
        result = -1;
        if (cnfDebug > 1) logMsg("CNFget: producer = 0x%08x, optionId = %d not stored\n", (int)*producer, optId);
    } else {
        // A negative size counts as 0. Nothing is copied then, and buf may be null.
        int want = *len < 0 ? 0 : *len;
        int stored = (int)n->length;
        int copy = want < stored ? want : stored;
        if (copy) memcpy(buf, n->value, (size_t)copy);
        *len = copy;
        // With 10 bytes stored, a size of 16 copies 10 and returns 10; a size of 4 copies 4, sets
        // *len to 4 and returns -10, which tells the caller how much room is needed.
        result = stored <= want ? stored : -stored;
    }
    cnfDBUnlock();
    return result;
}

int setCNF(CnfProducer* producer, int optId, void* buf, int len) {
    // A null producer becomes code 0, which the test for module 0 below turns away.
    CnfProducer code = producer ? *producer : 0;
    if (cnfDebug > 0)
        logMsg("setCNF: producer = 0x%08x, optionId = %d, pBuffer = 0x%08x, length = %d\n", (int)code, optId,
               (int)(intptr_t)buf, len);
    if (CNF_MODULE(code) == 0) {
        printf("setCNF: producer = 0x%08x, Mod %d Index %d optionId = %d, pBuffer = 0x%08x, length = %d\n",
               (unsigned)code, 0, (int)CNF_INDEX(code), optId, (unsigned)(uintptr_t)buf, len);
        return -1;
    }
    // A value the options file cannot hold never reaches the database.
    if (len < 0 || len > CNF_MAX_OPT_LEN || (len > 0 && !buf)) {
        errno = EINVAL;
        return -1;
    }
    // The registry lock is held from here until the value is stored, so the producer cannot be
    // unregistered, nor another set slip in, between its verdict and the store.
    CnfRegEntry* e = regLockSetter(code);
    if (!e) return -1;
    // The producer is handed a copy, so nothing it does to the code can change the key the option
    // is stored under.
    CnfProducer copy = code;
    int verdict = e->setFn(&copy, optId, buf, len);
    // On a refusal errno is left as the producer set it. An unexpected verdict is turned into
    // EINVAL below.
    if (verdict == -1) {
        cnfRegUnlock();
        return -1;
    }
    if (verdict != 0 && verdict != 1) {
        cnfRegUnlock();
        errno = EINVAL;
        return -1;
    }
    if (cnfDBLock() != 0) {
        cnfRegUnlock();
        return -1;
    }
    // Verdict 1 stores the value and verdict 0 deletes the option. buf is read only now, so
    // changes the set function made to it in place are what gets stored.
    int result = dbStore(code, optId, buf, len, verdict == 1, "setCNF");
    if (cnfDebug > 1) logMsg("setCNF: producer = 0x%08x, optionId = %d, result %d\n", (int)code, optId, result);
    cnfDBUnlock();
    cnfRegUnlock();
    return result;
}

int remCNF(CnfProducer* producer, int optId) {
    CnfProducer code = producer ? *producer : 0;
    if (cnfDebug > 0) logMsg("remCNF: producer = 0x%08x, optionId = %d\n", (int)code, optId);
    if (CNF_MODULE(code) == 0) {
        printf("remCNF: producer = 0x%08x, Mod %d Index %d optionId = %d\n", (unsigned)code, 0, (int)CNF_INDEX(code),
               optId);
        return -1;
    }
    // The entry is used just as proof that the producer is registered with a set function; that
    // function is not called. The lock it leaves held is released below.
    if (!regLockSetter(code)) return -1;
    if (cnfDBLock() != 0) {
        cnfRegUnlock();
        return -1;
    }
    int result = dbStore(code, optId, nullptr, 0, false, "remCNF");
    cnfDBUnlock();
    cnfRegUnlock();
    return result;
}

int listCNF(CnfMenu* result, CnfProducer* producer, int arg) {
    // Emptied before the first possible failure, so the caller has a valid empty menu even when
    // there is no list function. optShow passes an uninitialized one.
    if (result) {
        result->count = 0;
        result->records = nullptr;
    }
    CnfListFunc fn;
    if (regRoutine(producer, &CnfRegEntry::listFn, &fn) != 1) return -1;
    // A result of 1 from regRoutine implies that producer is not null, so it can be read here.
    CnfProducer copy = *producer;
    return fn(&copy, result, arg);
}

int infoCNF(CnfProducer* producer, int arg) {
    CnfInfoFunc fn;
    if (regRoutine(producer, &CnfRegEntry::infoFn, &fn) != 1) return -1;
    CnfProducer copy = *producer;
    return fn(&copy, arg);
}

int netCNF(CnfProducer* producer, int a, int b) {
    CnfNetFunc fn;
    // A missing net function counts as success with 0, unlike listCNF and infoCNF, which return
    // -1. A failed lock gives 0 as well.
    if (regRoutine(producer, &CnfRegEntry::netFn, &fn) != 1) return 0;
    CnfProducer copy = *producer;
    return fn(&copy, a, b);
}

int memberCNF(void* buf, int size) {
    if (cnfRegLock() != 0) return -1;
    int n = cnfDevRegistered;
    // Two producers named "ab" and "cde" need 2 * 2 * 4 = 16 bytes of pairs and 3 + 4 bytes of
    // names, 23 in all. Sizing and filling happen under one lock, so the table cannot grow in
    // between.
    size_t need = (size_t)n * 2 * sizeof(UINT32);
    for (int k = 0; k < n; k++) need += strlen(cnfRegDev[k].name) + 1;
    if (!buf || size < 0 || need > (size_t)size) {
        cnfRegUnlock();
        errno = ENOSPC;
        return -1;
    }
    UINT32* pairs = static_cast<UINT32*>(buf);
    char* names = static_cast<char*>(buf) + (size_t)n * 2 * sizeof(UINT32);
    for (int k = 0; k < n; k++) {
        size_t len = strlen(cnfRegDev[k].name) + 1;
        memcpy(names, cnfRegDev[k].name, len);
        pairs[2 * k] = cnfRegDev[k].producer;
        // The pairs point into the names part of the same buffer, at offsets 16 and 19 in that
        // example, so the caller must not move the buffer while using them.
        pairs[2 * k + 1] = (UINT32)(uintptr_t)names;
        names += len;
    }
    cnfRegUnlock();
    return n;
}

int getInt(const void* buf, int len) {
    (void)len;
    // Four bytes are read whatever len says, so buf must hold that many. The bytes 00 00 01 2C
    // give 300.
    return (int)bfGetBe32(buf);
}

// Booleans are stored as four-byte integers, and any nonzero value is true.
int boolTrue(const void* buf) { return getInt(buf, 4) != 0 ? 1 : 0; }
int boolFalse(const void* buf) { return getInt(buf, 4) == 0 ? 1 : 0; }

// ---------------------------------------------------------------- texts

const char* cnfModName(int code) {
    // The lower bound is tested first, because a negative code would index before the table.
    if (code < 0 || code >= (int)NELEMENTS(cnfModNames) || !cnfModNames[code]) return "INVALID MODULE CODE";
    return cnfModNames[code];
}

const char* cnfOptTypeName(int type) {
    // The order must follow CNF_BOOL to CNF_STR. Texts are padded to four characters to keep the
    // columns of showMenu aligned.
    static const char* const names[] = {"Bool", "Data", "Int ", "List", "Menu", "Str "};
    return (type >= 0 && type < (int)NELEMENTS(names)) ? names[type] : "Unkn";
}

const char* cnfIfName(int type) {
    static const char* const names[] = {"IF_UNKNOWN", "IF_EIA", "IF_ETH",   "IF_SCSI",
                                        "IF_SSA",     "IF_FC",  "IF_OTHER", "IF_END"};
    return (type >= 0 && type < (int)NELEMENTS(names)) ? names[type] : "INVALID INTERFACE TYPE";
}

const char* cnfClName(int loc) {
    static const char* const names[] = {"CL_UNKNOWN", "CL_EIA", "CL_ETH", "CL_S1",    "CL_S2", "CL_S3",
                                        "CL_S4",      "CL_P1",  "CL_P2",  "CL_P3",    "CL_OTHER", "CL_END"};
    return (loc >= 0 && loc < (int)NELEMENTS(names)) ? names[loc] : "INVALID CONN LOCATION";
}

const char* cnfUnits(int unit) {
    // Codes ending in 0 give a small b and those ending in 3 a capital B. Code 0 gives an empty
    // text, so cnfInfoShow prints the bare speed.
    switch (unit) {
        case 0: return "";
        case 10: return "Kb";
        case 13: return "KB";
        case 20: return "Mb";
        case 23: return "MB";
        case 30: return "Gb";
        case 33: return "GB";
        case 40: return "Tb";
        case 43: return "TB";
        case 50: return "Pb";
        case 53: return "PB";
        default: return "unknown scale";
    }
}

const char* cnfStName(int status) {
    static const char* const names[] = {"ST_UNKNOWN", "ST_UP", "ST_DOWN", "ST_INIT", "ST_TEST", "ST_DEGRADE", "ST_END"};
    return (status >= 0 && status < (int)NELEMENTS(names)) ? names[status] : "INVALID STATUS";
}

// ---------------------------------------------------------------- shows

int optShow(int module, int index, int showHelp) {
    CnfProducer code = CNF_PRODUCER(module, index);
    if (cnfRegLock() != 0) return -1;
    // Only the yes or no is kept, since the entry may move once the lock is free. Should the
    // producer leave before listCNF looks it up again, that call fails and is reported.
    bool known = regFind(code) != nullptr;
    cnfRegUnlock();
    if (!known) {
        printf("Module %d:%d not registered with CNF\n", module, index);
        return -1;
    }
    CnfMenu menu;
    if (listCNF(&menu, &code, 0) < 0) {
        perror("optShow");
        return -1;
    }
    printf("Options for Module %s\n", cnfModName(module));
    printf("Label           Type Current Pend Default Max Min\n");
    // The records belong to the producer's list function; they are only read here and not freed.
    showMenu(&menu, 0, showHelp);
    return 0;
}

int cnfDbNodeShow(CnfDbNode* n) {
    // Takes no lock itself. A caller passing a node from the database must hold the database lock,
    // as cnfDbShow does.
    if (!n) return -1;
    printf("CNF DB Node @ %p: Mod %2d, index %2d, optId %3d, optLen %3d, buf @ %p\n", (void*)n,
           (int)CNF_MODULE(n->producer), (int)CNF_INDEX(n->producer), (int)n->optId, (int)n->length,
           (void*)n->value);
    return 0;
}

int cnfDbShow(void) {
    // Same order as in setCNF: registry lock first, then the database lock.
    if (cnfRegLock() != 0) return -1;
    if (cnfDBLock() != 0) {
        cnfRegUnlock();
        return -1;
    }
    for (CnfDbNode* n = dbFirst(); n; n = n->next) cnfDbNodeShow(n);
    cnfDBUnlock();
    cnfRegUnlock();
    return 0;
}

int cnfInfoShow(CnfIfInfo* info, FILE* stream) {
    if (!info) return 0;
    FILE* out = stream ? stream : stdout;
    // pciDevFn packs device and function: 0x1A gives device 3 (0x1A >> 3) and function 2 (0x1A &
    // 7).
    fprintf(out, "\nInfo for %s at %s, PCI Bus %d, Dev %d, Func %d\n", cnfIfName(info->ifType),
            cnfClName(info->connLoc), info->pciBus, info->pciDevFn >> 3, info->pciDevFn & 7);
    fprintf(out, "Status A:%s O:%s\tMTU %ld, speed %ld%s\n", cnfStName(info->adminStatus),
            cnfStName(info->operStatus), (long)info->mtu, (long)info->speed, cnfUnits(info->speedUnit));
    fprintf(out, "\t\tIN\tOUT\n");
    fprintf(out, "Pkts\t%10ld,%10ld\n", (long)info->pktsIn, (long)info->pktsOut);
    fprintf(out, "Bytes\t%10ld,%10ld\n", (long)info->bytesIn, (long)info->bytesOut);
    fprintf(out, "Errs\t%10ld,%10ld\n", (long)info->errsIn, (long)info->errsOut);
    fprintf(out, "QLen\t%10ld,%10ld\n", (long)info->qlenIn, (long)info->qlenOut);
    return 0;
}

}  // extern "C"
