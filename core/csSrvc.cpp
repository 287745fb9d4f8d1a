// The event service: posting, the notifier database with its ordered class
// and code nodes, the immediate and deferred notification tasks, start,
// shutdown with the drain of both queues, and the show command.
#include "core/csSrvc.h"

#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <initializer_list>

#include "core/cnf.h"
#include "core/csEvent.h"
#include "core/loggerSrvc.h"
#include "pf/intr.h"
#include "pf/kernel.h"
#include "pf/reboot.h"
#include "pf/status.h"
#include "pf/task.h"
#include "pf/tick.h"

extern "C" {

extern int runningMfgTest;

// Services of the board support and the management services that the start
// calls; these defaults serve an image that lacks them: no management
// start-up, the up-time count as clock source, revision 0.
__attribute__((weak)) int clockUsed = 0;
__attribute__((weak)) int fware_maj_rev = 0;
__attribute__((weak)) int fware_min_rev = 0;
__attribute__((weak)) int fware_sub_rev = 0;
__attribute__((weak)) int utilsStart(void) { return 0; }
__attribute__((weak)) void bnxClockStart(void) {
    if (runningMfgTest) {
        clockUsed = 0;
        return;
    }
    utilsStart();
    clockUsed = 0;
}
__attribute__((weak)) void panicPrint(const char* message) {
    kernelPolledPuts("===== P A N I C =====\n");
    kernelPolledPuts(message);
    kernelPolledPuts("\n");
}

UINT32 csSrvcMod = 0x00010070;
int csDisplayEvents = 0;
MesgQ* csSrvcEventMsgQueue = nullptr;
MSG_Q_ID csSrvcAsapNotifierMsgQueue = nullptr;
FastLst csSrvcDataBase = {nullptr, nullptr};
SEM_ID csSrvcDataBaseMutex = nullptr;

}  // extern "C"

namespace {

constexpr int kRecordsPerBlock = 40;
constexpr int kMaxBlocks = 20;
constexpr int kDefaultEventQueue = 200;
constexpr int kDefaultAsapQueue = 400;
constexpr int kDefaultPrimePriority = 10;
constexpr int kDefaultAsapPriority = 100;
constexpr int kTaskStack = 20000;
constexpr int kNoAsapWait = 16;
// How long "tCsPrime" waits for room in the notification queue before the
// event is dropped for subscribers, log and tap alike.
constexpr int kAsapRetryTicks = 20;

// Member flags besides CS_NOTIFY_ASAP, used while a pass is walking the
// database: a member unsubscribed during the pass stays linked until the
// pass ends; a member subscribed during the pass is not called in it.
constexpr UINT32 kMemberGone = 0x80000000u;
constexpr UINT32 kMemberNew = 0x40000000u;

struct CsClassNode {
    FastLstNode links;
    FastLst codes;
    int value;
};

struct CsCodeNode {
    FastLstNode links;
    FastLst imm;
    FastLst asap;
    int value;
};

// Every record of the database has the same size.
union CsRecord {
    FastLstNode links;
    CsClassNode cls;
    CsCodeNode code;
    CsNotifyMember member;
};

struct Counters {
    int processed;
    int immSearches, asapSearches;
    int immNotifications, asapNotifications;
    int registrations;
    int asapFull;     // sends that found the notification queue full
    int asapDropped;  // events that never got into it
};

Counters cs;
int csNextHandle = 1;
bool csInitialized = false;
FastLst csFreeList = {nullptr, nullptr};
CsRecord* csBlocks[kMaxBlocks];
int csBlockCount = 0;
int csPrimeTid = 0;
int csAsapTid = 0;
int csAsapQueueMax = 0;
int csEventQueueMax = 0;
bool csHookAdded = false;
bool csPassActive = false;
bool csPassDirty = false;
CsTapFunc csTap = nullptr;

const char kBuildDate[] = __DATE__ ", " __TIME__;

// ---------------------------------------------------------------- records

bool addBlock() {
    if (csBlockCount >= kMaxBlocks) return false;
    CsRecord* block = static_cast<CsRecord*>(calloc(kRecordsPerBlock, sizeof(CsRecord)));
    if (!block) return false;
    csBlocks[csBlockCount++] = block;
    for (int k = 0; k < kRecordsPerBlock; k++) fastLstAdd(&csFreeList, &block[k]);
    return true;
}

CsRecord* getRecord() {
    if (!csFreeList.first && !addBlock()) return nullptr;
    CsRecord* r = static_cast<CsRecord*>(fastLstGet(&csFreeList));
    memset(r, 0, sizeof *r);
    return r;
}

void putRecord(void* r) { fastLstAdd(&csFreeList, r); }

void freeBlocks() {
    for (int k = 0; k < csBlockCount; k++) {
        free(csBlocks[k]);
        csBlocks[k] = nullptr;
    }
    csBlockCount = 0;
    csFreeList.first = csFreeList.last = nullptr;
    csSrvcDataBase.first = csSrvcDataBase.last = nullptr;
}

// ---------------------------------------------------------------- ordered nodes

// Finds the node of value in a list sorted highest first, or inserts a new
// one behind every node of higher value.
template <typename Node>
Node* findOrAdd(FastLst* list, int value, bool* failed) {
    Node* before = nullptr;
    for (Node* n = static_cast<Node*>(fastLstFirst(list)); n; n = static_cast<Node*>(fastLstNext(n))) {
        if (n->value == value) return n;
        if (n->value < value) break;
        before = n;
    }
    CsRecord* r = getRecord();
    if (!r) {
        *failed = true;
        return nullptr;
    }
    Node* n = reinterpret_cast<Node*>(r);
    n->value = value;
    fastlstInsert(list, before, n);
    return n;
}

// Unlinks and frees members marked gone, then code nodes without members
// and class nodes without codes; members that stay lose their new mark.
void sweep() {
    CsClassNode* c = static_cast<CsClassNode*>(fastLstFirst(&csSrvcDataBase));
    while (c) {
        CsClassNode* nextClass = static_cast<CsClassNode*>(fastLstNext(c));
        CsCodeNode* k = static_cast<CsCodeNode*>(fastLstFirst(&c->codes));
        while (k) {
            CsCodeNode* nextCode = static_cast<CsCodeNode*>(fastLstNext(k));
            for (FastLst* list : {&k->imm, &k->asap}) {
                CsNotifyMember* m = static_cast<CsNotifyMember*>(fastLstFirst(list));
                while (m) {
                    CsNotifyMember* nextMember = static_cast<CsNotifyMember*>(fastLstNext(m));
                    if (m->flags & kMemberGone) {
                        fastLstDelete(list, m);
                        putRecord(m);
                    } else {
                        m->flags &= ~kMemberNew;
                    }
                    m = nextMember;
                }
            }
            if (!k->imm.first && !k->asap.first) {
                fastLstDelete(&c->codes, k);
                putRecord(k);
            }
            k = nextCode;
        }
        if (!c->codes.first) {
            fastLstDelete(&csSrvcDataBase, c);
            putRecord(c);
        }
        c = nextClass;
    }
    csPassDirty = false;
}

bool hasLiveMember(FastLst* list) {
    for (auto* m = static_cast<CsNotifyMember*>(fastLstFirst(list)); m;
         m = static_cast<CsNotifyMember*>(fastLstNext(m)))
        if (!(m->flags & kMemberGone)) return true;
    return false;
}

// One matching pass over the database, with its mutex held.
void matchPass(CsEventMessage* msg, bool immediate) {
    if (immediate)
        cs.immSearches++;
    else
        cs.asapSearches++;
    int cls = msg->evClass.get() & ~CS_ASAP_MARK;
    int code = msg->evCode.get();
    bool deferred = false;
    csPassActive = true;
    for (auto* c = static_cast<CsClassNode*>(fastLstFirst(&csSrvcDataBase)); c;
         c = static_cast<CsClassNode*>(fastLstNext(c))) {
        if (c->value != cls && c->value != CS_ANY) continue;
        for (auto* k = static_cast<CsCodeNode*>(fastLstFirst(&c->codes)); k;
             k = static_cast<CsCodeNode*>(fastLstNext(k))) {
            if (k->value != code && k->value != CS_ANY) continue;
            if (immediate && hasLiveMember(&k->asap)) deferred = true;
            FastLst* list = immediate ? &k->imm : &k->asap;
            for (auto* m = static_cast<CsNotifyMember*>(fastLstFirst(list)); m;
                 m = static_cast<CsNotifyMember*>(fastLstNext(m))) {
                if (m->flags & (kMemberGone | kMemberNew)) continue;
                if (immediate)
                    cs.immNotifications++;
                else
                    cs.asapNotifications++;
                m->callback(msg, m->arg);
            }
            if (k->value == code) break;
        }
        if (c->value == cls) break;
    }
    csPassActive = false;
    if (csPassDirty) sweep();
    // Marked only now, so the immediate members see the class as posted.
    if (deferred) msg->evClass.set((UINT16)(msg->evClass.get() | CS_ASAP_MARK));
}

// ---------------------------------------------------------------- tasks

void stamp(CsEventMessage* msg) { msg->timeStamp.set(clockUsed ? (UINT32)time(nullptr) : (UINT32)tickGet()); }

void logRevision() {
    int major = fware_maj_rev, minor = fware_min_rev, sub = fware_sub_rev;
    if (sub >= 1 && sub <= 99)
        csLogMsg(csSrvcMod, "Rev. %x.%02x.%02x Built %s", major, minor, sub, kBuildDate);
    else if (sub > 100)
        csLogMsg(csSrvcMod, "Rev. %x.%02x.%04x Built %s", major, minor, sub, kBuildDate);
    else
        csLogMsg(csSrvcMod, "Rev. %x.%02x Built %s", major, minor, kBuildDate);
}

void forwardToAsap(CsEventMessage* msg) {
    MSG_Q_ID q = csSrvcAsapNotifierMsgQueue;
    if (msgQSend(q, reinterpret_cast<const char*>(msg), CS_EV_SIZE, NO_WAIT, MSG_PRI_NORMAL) == OK) return;
    if (errno != S_objLib_OBJ_UNAVAILABLE) return;
    // The reader runs at a lower priority: wait for it to make room, a
    // bounded time, rather than yield to tasks of this priority only.
    cs.asapFull++;
    if (msgQSend(q, reinterpret_cast<const char*>(msg), CS_EV_SIZE, kAsapRetryTicks, MSG_PRI_NORMAL) == OK) return;
    if (errno == S_objLib_OBJ_TIMEOUT || errno == S_objLib_OBJ_UNAVAILABLE) cs.asapDropped++;
}

}  // namespace

extern "C" int csPrimeTask() {
    CsEventMessage ev;
    csEvInit(&ev, csSrvcMod, CS_EVCLASS_NOTICE, CS_EVCODE_LOGGING_STARTED);
    stamp(&ev);
    msgQSend(csSrvcAsapNotifierMsgQueue, reinterpret_cast<const char*>(&ev), CS_EV_SIZE, WAIT_FOREVER,
             MSG_PRI_NORMAL);
    logRevision();
    for (;;) {
        if (mesgQReceive(csSrvcEventMsgQueue, &ev, CS_EV_SIZE, WAIT_FOREVER) != 0) {
            taskDelay(1);
            continue;
        }
        cs.processed++;
        ev.evClass.set((UINT16)(ev.evClass.get() & ~CS_ASAP_MARK));
        if (ev.evClass.get() != CS_EVCLASS_MESSAGE && ev.evCode.get() != CS_EVCODE_MESSAGE) {
            semTake(csSrvcDataBaseMutex, WAIT_FOREVER);
            if (csSrvcDataBase.first) matchPass(&ev, true);
            semGive(csSrvcDataBaseMutex);
        }
        forwardToAsap(&ev);
    }
}

extern "C" int csAsapTask() {
    CsEventMessage ev;
    for (;;) {
        if (msgQReceive(csSrvcAsapNotifierMsgQueue, reinterpret_cast<char*>(&ev), CS_EV_SIZE, WAIT_FOREVER) < 0) {
            taskDelay(1);
            continue;
        }
        if (ev.evClass.get() & CS_ASAP_MARK) {
            ev.evClass.set((UINT16)(ev.evClass.get() & ~CS_ASAP_MARK));
            semTake(csSrvcDataBaseMutex, WAIT_FOREVER);
            if (csSrvcDataBase.first) matchPass(&ev, false);
            semGive(csSrvcDataBaseMutex);
        }
        if (csDisplayEvents) loggerPrintRecord(&ev, 0);
        if (!(ev.evClass.get() == CS_EVCLASS_FCAL && ev.evCode.get() == CS_EVCODE_PORT_DB_CHANGED))
            loggerWriteNextRecord(&ev);
        CsTapFunc tap = csTap;
        if (tap) tap(&ev);
    }
}

namespace {

int waitForEmpty(int (*count)()) {
    if (!csInitialized) return 0;
    int first = count();
    if (first <= 0) return first < 0 ? 0 : first;
    int quarter = sysClkRateGet() / 4;
    if (quarter < 1) quarter = 1;
    while (count() > 0) taskDelay(quarter);
    return first;
}

int eventQueueCount() { return csSrvcEventMsgQueue ? mesgQNumMsgs(csSrvcEventMsgQueue) : 0; }
int asapQueueCount() { return csSrvcAsapNotifierMsgQueue ? msgQNumMsgs(csSrvcAsapNotifierMsgQueue) : 0; }

void showOnce(int showDb) {
    printf(" Events processed ----- %06d\n", cs.processed);
    printf(" Database searches ---- %06d Immediate, %06d ASAP\n", cs.immSearches, cs.asapSearches);
    printf(" Event notifications -- %06d Immediate, %06d ASAP\n", cs.immNotifications, cs.asapNotifications);
    int imm = 0, asap = 0, classes = 0, codes = 0;
    for (auto* c = static_cast<CsClassNode*>(fastLstFirst(&csSrvcDataBase)); c;
         c = static_cast<CsClassNode*>(fastLstNext(c))) {
        classes++;
        for (auto* k = static_cast<CsCodeNode*>(fastLstFirst(&c->codes)); k;
             k = static_cast<CsCodeNode*>(fastLstNext(k))) {
            codes++;
            imm += fastLstCount(&k->imm);
            asap += fastLstCount(&k->asap);
        }
    }
    printf(" Registrations -------- %03d (%03d Immediate, %03d ASAP) in %02d Classes & %02d Codes\n",
           cs.registrations, imm, asap, classes, codes);
    printf(" Database free list --- %03d Available of %03d Allocated (%03d Maximum)\n", fastLstCount(&csFreeList),
           csBlockCount * kRecordsPerBlock, kMaxBlocks * kRecordsPerBlock);
    MesgQInfo info = {};
    if (csSrvcEventMsgQueue) mesgQInfoGet(csSrvcEventMsgQueue, &info);
    printf(" Event Message Queue -- %02d Queued (%02d Maximum), %02d Send TOs\n", info.count, (int)info.max,
           (int)info.sendFailures);
    printf(" Asap Message Queue --- %02d Queued (%02d Maximum), %02d Send TOs, %02d Dropped\n", asapQueueCount(),
           csAsapQueueMax, cs.asapFull, cs.asapDropped);
    if (showDb > 0 && cs.registrations > 0) {
        printf("\n *** Notifier Database ***\n");
        if (csSrvcDataBase.first) {
            printf("  Event\t  Event\n Classes  Codes\n");
            for (auto* c = static_cast<CsClassNode*>(fastLstFirst(&csSrvcDataBase)); c;
                 c = static_cast<CsClassNode*>(fastLstNext(c))) {
                printf("  %02d\t ", c->value);
                for (auto* k = static_cast<CsCodeNode*>(fastLstFirst(&c->codes)); k;
                     k = static_cast<CsCodeNode*>(fastLstNext(k)))
                    printf(" %02d", k->value);
                printf("\n");
            }
        }
        printf("\n");
    }
}

void formatText(CsEventMessage* ev, UINT32 producer, const char* format, va_list ap, char* text, size_t size) {
    vsnprintf(text, size, format, ap);
    csEvInit(ev, producer, CS_EVCLASS_MESSAGE, CS_EVCODE_MESSAGE);
    memcpy(ev->data, text, strnlen(text, CS_EV_TEXT_MAX));
}

bool isServiceTask(int tid) { return tid != 0 && (tid == csPrimeTid || tid == csAsapTid); }

}  // namespace

extern "C" {

// ---------------------------------------------------------------- posting

int csPostEvent(CsEventMessage* msg) {
    if (!msg) return -1;
    stamp(msg);
    MesgQ* q = csSrvcEventMsgQueue;
    if (!q) return -1;
    return mesgQSend(q, msg, CS_EV_SIZE, 0, 0);
}

int csLogMsg(UINT32 producer, const char* format, ...) {
    if (!csInitialized) return -1;
    char text[128];
    CsEventMessage ev;
    va_list ap;
    va_start(ap, format);
    formatText(&ev, producer, format, ap, text, sizeof text);
    va_end(ap);
    return csPostEvent(&ev);
}

void csPanic(UINT32 producer, const char* format, ...) {
    char text[128];
    CsEventMessage ev;
    va_list ap;
    va_start(ap, format);
    formatText(&ev, producer, format, ap, text, sizeof text);
    va_end(ap);
    panicPrint(text);
    csPostEvent(&ev);
    reboot(0);
}

// ---------------------------------------------------------------- subscriptions

int csRegEventNotify(int evClass, int code, CsNotifyFunc callback, void* arg, int flags, int* handle) {
    if (!handle || !callback) return -1;
    if (!csSrvcDataBaseMutex || semTake(csSrvcDataBaseMutex, WAIT_FOREVER) != OK) return -1;
    if (evClass == CS_ANY) code = CS_ANY;
    bool failed = false;
    int result = -1;
    CsClassNode* c = findOrAdd<CsClassNode>(&csSrvcDataBase, evClass, &failed);
    CsCodeNode* k = c ? findOrAdd<CsCodeNode>(&c->codes, code, &failed) : nullptr;
    CsRecord* r = k ? getRecord() : nullptr;
    if (r) {
        CsNotifyMember* m = &r->member;
        m->flags = ((UINT32)flags & CS_NOTIFY_ASAP) | (csPassActive ? kMemberNew : 0);
        m->handle = csNextHandle++;
        m->callback = callback;
        m->arg = arg;
        fastLstAdd((flags & CS_NOTIFY_ASAP) ? &k->asap : &k->imm, m);
        if (csPassActive) csPassDirty = true;
        cs.registrations++;
        *handle = m->handle;
        result = 0;
    } else if (!csPassActive) {
        // Out of records: take back the nodes made for this subscription.
        sweep();
    } else {
        csPassDirty = true;
    }
    semGive(csSrvcDataBaseMutex);
    return result;
}

int csUnRegEventNotify(int handle) {
    if (!csSrvcDataBaseMutex || semTake(csSrvcDataBaseMutex, WAIT_FOREVER) != OK) return -1;
    int result = -1;
    for (auto* c = static_cast<CsClassNode*>(fastLstFirst(&csSrvcDataBase)); c && result != 0;
         c = static_cast<CsClassNode*>(fastLstNext(c))) {
        for (auto* k = static_cast<CsCodeNode*>(fastLstFirst(&c->codes)); k && result != 0;
             k = static_cast<CsCodeNode*>(fastLstNext(k))) {
            for (FastLst* list : {&k->imm, &k->asap}) {
                for (auto* m = static_cast<CsNotifyMember*>(fastLstFirst(list)); m;
                     m = static_cast<CsNotifyMember*>(fastLstNext(m))) {
                    if (m->handle != handle || (m->flags & kMemberGone)) continue;
                    m->flags |= kMemberGone;
                    cs.registrations--;
                    result = 0;
                    break;
                }
                if (result == 0) break;
            }
        }
    }
    if (result == 0) {
        if (csPassActive)
            csPassDirty = true;
        else
            sweep();
    }
    semGive(csSrvcDataBaseMutex);
    return result;
}

void csAllEventsNotify(CsTapFunc fn) { csTap = fn; }

// ---------------------------------------------------------------- start and end

int csSrvcInit(int eventQueueLen, int asapQueueLen, int primePriority, int asapPriority) {
    if (csInitialized) return -1;
    int evLen = eventQueueLen > 0 ? eventQueueLen : kDefaultEventQueue;
    int asapLen = asapQueueLen > 0 ? asapQueueLen : kDefaultAsapQueue;
    int primePri = primePriority > 0 ? primePriority : kDefaultPrimePriority;
    int asapPri = asapPriority > 0 ? asapPriority : kDefaultAsapPriority;

    memset(&cs, 0, sizeof cs);
    csNextHandle = 1;
    csPassActive = csPassDirty = false;
    freeBlocks();
    if (!addBlock()) {
        csSrvcShutDown(kNoAsapWait);
        return -1;
    }
    csSrvcDataBaseMutex = semMCreate(SEM_Q_PRIORITY | SEM_DELETE_SAFE | SEM_INVERSION_SAFE);
    if (!csSrvcDataBaseMutex) {
        csSrvcShutDown(kNoAsapWait);
        return -1;
    }

    bnxClockStart();

    csSrvcMod = 0x00010070;
    if (!csHookAdded) {
        csHookAdded = true;
        rebootHookAdd(PF_FUNC(csSrvcShutDown));
    }
    if (!csSrvcReportLevelMutex) csSrvcReportLevelMutex = semMCreate(SEM_Q_PRIORITY | SEM_DELETE_SAFE | SEM_INVERSION_SAFE);
    csLogReportLevelDefaultSet(0);
    CNFregister(nullptr, csSrvcOptSet, nullptr, nullptr, &csSrvcMod, "csSrvc");
    for (int code = 1; code <= CS_EVCODE_MAX; code++) {
        UINT8 value[4];
        int len = (int)sizeof value;
        if (CNFget(&csSrvcMod, code, value, &len) != -1 && len == 4)
            csEvCodeToLogReportLevelTable[code] = getInt(value, len);
    }

    if (loggerSrvcInit() != 0) {
        csSrvcShutDown(kNoAsapWait);
        return -1;
    }
    csEventQueueMax = evLen;
    csAsapQueueMax = asapLen;
    csSrvcEventMsgQueue = mesgQCreate(evLen, CS_EV_SIZE, 0);
    csSrvcAsapNotifierMsgQueue = msgQCreate(asapLen, CS_EV_SIZE, MSG_Q_FIFO);
    if (!csSrvcEventMsgQueue || !csSrvcAsapNotifierMsgQueue) {
        csSrvcShutDown(kNoAsapWait);
        return -1;
    }
    // Marked before the tasks start, so that their own first messages are
    // posted whatever the priority of the caller.
    csInitialized = true;
    int asapTid = taskSpawn("tCsAsapN", asapPri, 0, kTaskStack, PF_FUNC(csAsapTask));
    csAsapTid = asapTid == ERROR ? 0 : asapTid;
    int primeTid = csAsapTid ? taskSpawn("tCsPrime", primePri, 0, kTaskStack, PF_FUNC(csPrimeTask)) : ERROR;
    csPrimeTid = primeTid == ERROR ? 0 : primeTid;
    if (!csAsapTid || !csPrimeTid) {
        csSrvcShutDown(kNoAsapWait);
        return -1;
    }
    taskDelay(sysClkRateGet());
    return 0;
}

int csSrvcShutDown(int how) {
    int self = taskIdSelf();
    bool fromService = isServiceTask(self);
    if (loggerMutex && csAsapTid && csSrvcAsapNotifierMsgQueue && !fromService) {
        if (csPrimeTid && csSrvcEventMsgQueue) csSrvcWaitForEmptyEventQueue();
        if (how != kNoAsapWait) csSrvcWaitForEmptyAsapQueue();
        taskDelay(sysClkRateGet());
    }
    int result = 0;
    csInitialized = false;

    int prime = csPrimeTid, asap = csAsapTid;
    csPrimeTid = csAsapTid = 0;
    if (prime) {
        if (prime != self) taskDelete(prime);
    } else {
        result = -1;
    }
    if (MesgQ* q = csSrvcEventMsgQueue) {
        int lock = intLock();
        csSrvcEventMsgQueue = nullptr;
        intUnlock(lock);
        mesgQDelete(q);
    } else {
        result = -1;
    }
    if (asap) {
        if (asap != self) taskDelete(asap);
    } else {
        result = -1;
    }
    if (MSG_Q_ID q = csSrvcAsapNotifierMsgQueue) {
        csSrvcAsapNotifierMsgQueue = nullptr;
        msgQDelete(q);
    } else {
        result = -1;
    }
    if (SEM_ID m = csSrvcDataBaseMutex) {
        csSrvcDataBaseMutex = nullptr;
        semDelete(m);
    } else {
        result = -1;
    }
    freeBlocks();
    if (loggerSrvcShutDown() != 0) result = -1;
    // A service task that rebooted the unit from a callback ends last.
    if (fromService) taskDelete(self);
    return result;
}

int csSrvcWaitForEmptyEventQueue(void) { return waitForEmpty(eventQueueCount); }

int csSrvcWaitForEmptyAsapQueue(void) { return waitForEmpty(asapQueueCount); }

int csChangeLogFile(const char* name, int maxRecords) {
    int r = loggerSrvcShutDown();
    if (r != 0) return r;
    loggerFileSet(name, maxRecords);
    return loggerSrvcInit();
}

int csClearLogFile(void) {
    if (loggerSrvcShutDown() != 0) return -1;
    char name[80];
    loggerFileNameGet(name, sizeof name);
    remove(name);
    return loggerSrvcInit();
}

int csShow(int showDb, int repeat) {
    printf("****** This Is the Zororoz Ariduvudero ******\n");
    for (;;) {
        if (!csSrvcDataBaseMutex || semTake(csSrvcDataBaseMutex, 5 * sysClkRateGet()) != OK) {
            if (!csSrvcDataBaseMutex) errno = S_objLib_OBJ_ID_ERROR;
            perror("csShow: csSrvcDataBaseMutex acquisition, errno");
            return -1;
        }
        showOnce(showDb);
        semGive(csSrvcDataBaseMutex);
        if (repeat <= 0) return 0;
        taskDelay(repeat * sysClkRateGet());
        printf("\n");
    }
}

}  // extern "C"
