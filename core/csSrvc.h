// The event service: every component reports through 64-byte event messages
// posted from any context without blocking. "tCsPrime" calls the immediate
// subscribers and hands each event to "tCsAsapN", which calls the deferred
// (ASAP) subscribers, writes the event log and feeds the event tap.
#pragma once

#include <string.h>

#include "core/byteOrder.h"
#include "core/fastLst.h"
#include "core/mesgQLib.h"
#include "pf/msgq.h"
#include "pf/sem.h"
#include "pf/types.h"

// The event, 64 bytes, big-endian: it is also the record of the event log
// file. Data word n is the big-endian word at byte 16 + 4n of the event.
typedef struct CsEventMessage {
    BeU32 timeStamp;  // calendar seconds with a clock source, else ticks since start
    BeU32 producer;   // producer code: instance << 16 | module << 4
    BeU16 evClass;    // 1 to 15; bit 15 marks "deferred subscribers match" on the way to tCsAsapN
    BeU16 evCode;
    BeU32 sequence;   // set by the event log when the record is written
    UINT8 data[48];
} CsEventMessage;
static_assert(sizeof(CsEventMessage) == 64, "the event is 64 bytes");

#define CS_EV_SIZE 64
#define CS_EV_DATA_LEN 48
#define CS_EV_TEXT_MAX 47

// Wildcard class or code of a subscription.
#define CS_ANY 0x7fff
// Bit of the class field set by the immediate pass when deferred members match.
#define CS_ASAP_MARK 0x8000
// Subscription flags: bit 0 set is a deferred (ASAP) member, run in "tCsAsapN".
#define CS_NOTIFY_ASAP 0x1

// Event classes and the codes the service itself uses.
#define CS_EVCLASS_NOTICE 9
#define CS_EVCLASS_MESSAGE 11
#define CS_EVCODE_MESSAGE 14
#define CS_EVCODE_LOGGING_STARTED 31
#define CS_EVCLASS_FCAL 5
#define CS_EVCODE_PORT_DB_CHANGED 37

// Building and reading events.
static inline void csEvInit(CsEventMessage* m, UINT32 producer, int evClass, int code) {
    memset(m, 0, sizeof *m);
    m->producer.set(producer);
    m->evClass.set((UINT16)evClass);
    m->evCode.set((UINT16)code);
}
static inline UINT32 csEvWord(const CsEventMessage* m, int n) { return bfGetBe32(m->data + 4 * n); }
static inline void csEvWordSet(CsEventMessage* m, int n, UINT32 v) { bfPutBe32(m->data + 4 * n, v); }
// Half-words by their byte offset in the event (16 to 62).
static inline UINT16 csEvHalf(const CsEventMessage* m, int offset) {
    return bfGetBe16(reinterpret_cast<const UINT8*>(m) + offset);
}
static inline void csEvHalfSet(CsEventMessage* m, int offset, UINT16 v) {
    bfPutBe16(reinterpret_cast<UINT8*>(m) + offset, v);
}

// A subscriber's callback, called with the event and its argument in
// "tCsPrime" (immediate) or "tCsAsapN" (ASAP), with the notifier database
// mutex held. It may subscribe and unsubscribe; a member added during a pass
// is first called for the next event.
typedef void (*CsNotifyFunc)(CsEventMessage* msg, void* arg);
// The event tap, called in "tCsAsapN" with every event after logging.
typedef void (*CsTapFunc)(CsEventMessage* msg);

// One subscription.
typedef struct CsNotifyMember {
    FastLstNode links;
    UINT32 flags;  // CS_NOTIFY_ASAP
    int handle;
    CsNotifyFunc callback;
    void* arg;
} CsNotifyMember;

PF_BEGIN_DECLS

// Stamps the time into word 0 and queues the event without waiting. 0, or -1
// when the queue is full or does not exist yet. Any context.
int csPostEvent(CsEventMessage* msg);
// Posts a class 11 code 14 event holding the first 47 characters of the
// formatted text (formatted into 128 bytes). -1 while the service is not
// started. Any context.
int csLogMsg(UINT32 producer, const char* format, ...) __attribute__((format(printf, 2, 3)));
// Prints the text on the polled console, queues it as csLogMsg does (when
// the queue exists) and reboots; the reboot hooks drain it into the log.
void csPanic(UINT32 producer, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Subscribes callback(msg, arg) to a class and code (CS_ANY for any; a class
// of CS_ANY makes the code CS_ANY). *handle gets the subscription's handle.
// 0, or -1 for a NULL handle or callback, no database, or no free record.
// Task level; blocks on the database mutex.
int csRegEventNotify(int evClass, int code, CsNotifyFunc callback, void* arg, int flags, int* handle);
// Ends a subscription; 0, or -1 when no member has that handle.
int csUnRegEventNotify(int handle);
// Sets (NULL removes) the event tap.
void csAllEventsNotify(CsTapFunc fn);

// Starts the service; arguments of 0 or below take the defaults (200, 400,
// 10, 100). 0, or -1 when already started or a step failed.
int csSrvcInit(int eventQueueLen, int asapQueueLen, int primePriority, int asapPriority);
// Reboot hook: drains the queues (how 16 skips the notification queue),
// deletes the tasks, queues and database, shuts the event log down. 0, or -1
// when a part was missing.
int csSrvcShutDown(int how);
// Poll the queue's count every quarter second until it is 0; return the
// count found first (0 when the service or queue is missing).
int csSrvcWaitForEmptyEventQueue(void);
int csSrvcWaitForEmptyAsapQueue(void);
// Restart the event log on a new file / on a new empty file.
int csChangeLogFile(const char* name, int maxRecords);
int csClearLogFile(void);
// Shell display of the counters, queues and (showDb > 0) the database; with
// repeat > 0 again every repeat seconds, without end.
int csShow(int showDb, int repeat);

// Producer code of the service itself: module 7 "CS", instance 1.
extern UINT32 csSrvcMod;
// When not 0, "tCsAsapN" prints every event on the console.
extern int csDisplayEvents;
extern MesgQ* csSrvcEventMsgQueue;
extern MSG_Q_ID csSrvcAsapNotifierMsgQueue;
extern FastLst csSrvcDataBase;
extern SEM_ID csSrvcDataBaseMutex;

PF_END_DECLS
