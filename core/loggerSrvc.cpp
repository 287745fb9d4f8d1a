// The event log: the ring file with its header, record writing, reading back
// by slot, by chronological number and since the last start, the dumps and
// the options of the producer "logSvc_0".
#include "core/loggerSrvc.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "core/csEvent.h"
#include "pf/ios.h"
#include "pf/log.h"
#include "pf/task.h"
#include "pf/tick.h"

extern "C" {

extern const char* nvfsRoot;

int snmpTrapRequest(int code, CsEventMessage* event);  // the SNMP agent's trap gate

LogFileHeader loggerFileHdr;
FILE* loggerFileStream = nullptr;
int loggerSequenceNumber = 1;
SEM_ID loggerMutex = nullptr;
int loggerDisabled = 0;
int loggerOverWriteMargin = 10;
CnfProducer loggerSrvcProducer = 0x00000070;

}  // extern "C"

namespace {

char loggerFileName[LOGGER_NAME_MAX + 1];
char loggerBadName[LOGGER_NAME_MAX + 8];
int loggerMaxRecords = LOGGER_DEFAULT_RECORDS;
int loggerUpdatePeriod = LOGGER_DEFAULT_PERIOD;
UINT32 loggerCapacity = 0;  // of the open file
UINT32 loggerWrittenNext = 0;  // next slot as the file's header last said
// Records that could not be written since the last one that could; the next
// record written is preceded by one that counts them.
int loggerLostRecords = 0;

constexpr int kOptName = 0;
constexpr int kOptMaxRecords = 1;
constexpr int kOptUpdatePeriod = 2;
// While the log is shut down a record waits at most this many quarter
// seconds for it to start again (a restart by csChangeLogFile).
constexpr int kShutWaitQuarters = 8;

void defaultName(char* out, size_t size) { snprintf(out, size, "%s/%s", nvfsRoot, "log/logfile"); }

// Capacity of a header as read: an old header without one holds as many
// slots as records once it has wrapped, else the default.
UINT32 effectiveCapacity(const LogFileHeader& h) {
    UINT32 cap = h.capacity.get();
    if (cap != 0) return cap;
    return h.wraps.get() ? h.recordCount.get() : LOGGER_DEFAULT_RECORDS;
}

// The most slots a file can hold: every one within a 32-bit file offset.
constexpr UINT32 kMaxCapacity = (0x7FFFFFFFu - LOGGER_HDR_SIZE) / CS_EV_SIZE;

bool headerSane(const LogFileHeader& h) {
    if (h.magic.get() != LOGGER_MAGIC) return false;
    UINT32 cap = effectiveCapacity(h);
    return cap > 0 && cap <= kMaxCapacity && h.nextSlot.get() < cap && h.recordCount.get() <= cap;
}

int writeHeader() {
    FILE* fp = loggerFileStream;
    if (fseek(fp, 0, SEEK_SET) != 0) {
        perror("loggerWriteHeader: fseek");
        return -1;
    }
    if (fwrite(&loggerFileHdr, LOGGER_HDR_SIZE, 1, fp) != 1 || fflush(fp) != 0) {
        perror("loggerWriteHeader: fwrite");
        return -1;
    }
    ioctl(fileno(fp), FIOSYNC, 0);
    loggerWrittenNext = loggerFileHdr.nextSlot.get();
    return 0;
}

void newHeader() {
    memset(&loggerFileHdr, 0, sizeof loggerFileHdr);
    loggerFileHdr.magic.set(LOGGER_MAGIC);
    loggerFileHdr.capacity.set((UINT32)loggerMaxRecords);
    loggerCapacity = (UINT32)loggerMaxRecords;
}

// Gives the file the size of its whole ring at once, so that a volume
// filled later cannot take the space the next records need. What a full
// volume does not give now is taken record by record later, and so is the
// part of a ring larger than the one this router makes (a file's header
// may claim up to 2 GiB: reserving that would fill the volume).
void reserveRing(FILE* fp, const char* name) {
    UINT32 slots = loggerCapacity;
    if (loggerMaxRecords > 0 && slots > (UINT32)loggerMaxRecords) slots = (UINT32)loggerMaxRecords;
    long want = (long)(LOGGER_HDR_SIZE + (UINT32)CS_EV_SIZE * slots);
    if (fseek(fp, 0, SEEK_END) != 0) return;
    long size = ftell(fp);
    char zeros[512];
    memset(zeros, 0, sizeof zeros);
    while (size >= 0 && size < want) {
        size_t n = (size_t)(want - size) < sizeof zeros ? (size_t)(want - size) : sizeof zeros;
        if (fwrite(zeros, 1, n, fp) != n || fflush(fp) != 0) {
            clearerr(fp);
            printf("loggerOpenLogFile: only %ld of %ld bytes of '%s' reserved\n", size, want, name);
            break;
        }
        size += (long)n;
    }
    ioctl(fileno(fp), FIOSYNC, 0);
}

// Starts a new log in place of a file that is not a log: the old file is
// kept as "<name>.bad" (replacing an older one) for a later look.
FILE* replaceBadFile(FILE* fp, const char* name) {
    fclose(fp);
    snprintf(loggerBadName, sizeof loggerBadName, "%s.bad", name);
    remove(loggerBadName);
    if (rename(name, loggerBadName) != 0) remove(name);
    logMsg("loggerOpenLogFile: '%s' kept as '%s', new log started\n", (int)(intptr_t)name,
           (int)(intptr_t)loggerBadName);
    return fopen(name, "w+");
}

// Opens the log file with the lock held; 0 or -1.
int loggerOpenLogFile(const char* name) {
    FILE* fp = fopen(name, "r+");
    if (!fp) fp = fopen(name, "w+");
    if (!fp) {
        perror("loggerOpenLogFile: fopen");
        return -1;
    }
    for (;;) {
        if (fseek(fp, 0, SEEK_SET) != 0) {
            perror("loggerOpenLogFile: fseek");
            fclose(fp);
            return -1;
        }
        size_t n = fread(&loggerFileHdr, 1, LOGGER_HDR_SIZE, fp);
        if (n == 0) {
            newHeader();
            loggerFileStream = fp;
            if (writeHeader() != 0) {
                fclose(fp);
                loggerFileStream = nullptr;
                return -1;
            }
            reserveRing(fp, name);
            return 0;
        }
        if (n == LOGGER_HDR_SIZE && headerSane(loggerFileHdr)) break;
        if (n < LOGGER_HDR_SIZE)
            logMsg("loggerOpenLogFile: Unknown file type '%s'!  Exiting!", (int)(intptr_t)name);
        else
            logMsg("loggerOpenLogFile: Invalid header in '%s'!  Exiting!", (int)(intptr_t)name);
        fp = replaceBadFile(fp, name);
        if (!fp) {
            perror("loggerOpenLogFile: fopen");
            return -1;
        }
    }
    loggerCapacity = effectiveCapacity(loggerFileHdr);
    loggerWrittenNext = loggerFileHdr.nextSlot.get();
    loggerFileStream = fp;
    reserveRing(fp, name);
    return 0;
}

// ---------------------------------------------------------------- reading

// The log as a reader sees it: the open log, or the file opened read-only
// for the call while the log is shut down.
struct LogView {
    FILE* fp = nullptr;
    UINT32 count = 0, next = 0, wraps = 0;
    bool opened = false;
    bool locked = false;
};

void setView(LogView& v, FILE* fp, const LogFileHeader& h) {
    v.fp = fp;
    v.count = h.recordCount.get();
    v.next = h.nextSlot.get();
    v.wraps = h.wraps.get();
}

// The view of a stream open on a log file, from its header; false when the
// header cannot be read or is not a log's.
bool readView(LogView& v, FILE* fp) {
    LogFileHeader h;
    if (fseek(fp, 0, SEEK_SET) != 0 || fread(&h, LOGGER_HDR_SIZE, 1, fp) != 1 || !headerSane(h)) return false;
    setView(v, fp, h);
    return true;
}

bool openView(LogView& v) {
    if (loggerMutex && semTake(loggerMutex, WAIT_FOREVER) == OK) v.locked = true;
    if (loggerFileStream) {
        setView(v, loggerFileStream, loggerFileHdr);
        return true;
    }
    v.fp = fopen(loggerFileName, "r");
    if (!v.fp) return false;
    v.opened = true;
    return readView(v, v.fp);
}

void closeView(LogView& v) {
    if (v.opened && v.fp) fclose(v.fp);
    if (v.locked) semGive(loggerMutex);
    v = LogView();
}

bool readSlot(FILE* fp, UINT32 slot, void* buf) {
    if (fseek(fp, (long)(LOGGER_HDR_SIZE + CS_EV_SIZE * slot), SEEK_SET) != 0) return false;
    return fread(buf, CS_EV_SIZE, 1, fp) == 1;
}

bool readChrono(const LogView& v, int n, void* buf) {
    if (n < 1 || (UINT32)n > v.count) return false;
    UINT32 slot = v.wraps == 0 ? (UINT32)n - 1 : (v.next + (UINT32)n - 1) % v.count;
    return readSlot(v.fp, slot, buf);
}

// Writes one record at the next slot and the header that counts it, with the
// lock held; 0, or -1 with the header unchanged when the record could not be
// written.
int writeRecord(FILE* fp, CsEventMessage* msg) {
    UINT32 next = loggerFileHdr.nextSlot.get();
    msg->sequence.set((UINT32)loggerSequenceNumber);
    if (fseek(fp, (long)(LOGGER_HDR_SIZE + CS_EV_SIZE * next), SEEK_SET) != 0 ||
        fwrite(msg, CS_EV_SIZE, 1, fp) != 1 || fflush(fp) != 0) {
        clearerr(fp);
        return -1;
    }
    // The record is on the medium, and the file long enough to hold it,
    // before the header counts it.
    ioctl(fileno(fp), FIOSYNC, 0);
    loggerSequenceNumber++;
    UINT32 count = loggerFileHdr.recordCount.get();
    if (count < loggerCapacity) loggerFileHdr.recordCount.set(count + 1);
    next++;
    if ((long long)next == (long long)loggerCapacity - loggerOverWriteMargin) snmpTrapRequest(CS_EVCODE_LOG_NEAR_FULL, nullptr);
    if (next >= loggerCapacity) {
        next = 0;
        loggerFileHdr.wraps.set(loggerFileHdr.wraps.get() + 1);
    }
    loggerFileHdr.nextSlot.set(next);
    return writeHeader();
}

// A record that could not be written: said once, counted for the next.
void noteLost() {
    if (loggerLostRecords++ == 0)
        printf("loggerWriteNextRecord: cannot write to '%s' (%s); event records are lost\n", loggerFileName,
               strerror(errno));
}

int setIntOption(int optId, int value) {
    UINT8 word[4];
    bfPutBe32(word, (UINT32)value);
    return setCNF(&loggerSrvcProducer, optId, word, 4);
}

void printRecords(const CsEventMessage* recs, int n) {
    for (int k = 0; k < n; k++) loggerPrintRecord(&recs[k], k % 20 == 0);
}

}  // namespace

extern "C" {

// ---------------------------------------------------------------- start and end

int loggerSrvcInit(void) {
    if (loggerMutex) return -1;
    loggerMutex = semMCreate(SEM_Q_PRIORITY | SEM_DELETE_SAFE);
    if (!loggerMutex) {
        loggerSrvcShutDown();
        return -1;
    }
    CNFregister(nullptr, loggerSrvcOptSet, nullptr, nullptr, &loggerSrvcProducer, "logSvc_0");
    char name[LOGGER_NAME_MAX + 1] = "";
    int len = LOGGER_NAME_MAX;
    if (CNFget(&loggerSrvcProducer, kOptName, name, &len) != -1) name[len < LOGGER_NAME_MAX ? len : LOGGER_NAME_MAX] = '\0';
    UINT8 word[4];
    int maxRecords = 0, period = 0;
    len = 4;
    if (CNFget(&loggerSrvcProducer, kOptMaxRecords, word, &len) != -1 && len == 4) maxRecords = getInt(word, 4);
    len = 4;
    if (CNFget(&loggerSrvcProducer, kOptUpdatePeriod, word, &len) != -1 && len == 4) period = getInt(word, 4);

    semTake(loggerMutex, WAIT_FOREVER);
    if (name[0]) snprintf(loggerFileName, sizeof loggerFileName, "%s", name);
    if (!loggerFileName[0]) defaultName(loggerFileName, sizeof loggerFileName);
    if (maxRecords > 0) loggerMaxRecords = maxRecords;
    if (loggerMaxRecords <= 0) loggerMaxRecords = LOGGER_DEFAULT_RECORDS;
    if (period > 0) loggerUpdatePeriod = period;
    if (loggerUpdatePeriod <= 0) loggerUpdatePeriod = LOGGER_DEFAULT_PERIOD;
    loggerSequenceNumber = 1;
    int r = loggerOpenLogFile(loggerFileName);
    semGive(loggerMutex);
    if (r != 0) {
        perror("loggerSrvcInit: loggerOpenLogFile() failed");
        loggerSrvcShutDown();
        return -1;
    }
    return 0;
}

int loggerSrvcShutDown(void) {
    SEM_ID m = loggerMutex;
    if (m) semTake(m, WAIT_FOREVER);
    if (loggerFileStream) {
        writeHeader();
        fclose(loggerFileStream);
        loggerFileStream = nullptr;
    }
    if (m) {
        loggerMutex = nullptr;
        semDelete(m);
    }
    return 0;
}

// ---------------------------------------------------------------- writing

int loggerWriteNextRecord(CsEventMessage* msg) {
    if (loggerDisabled) return 0;
    int quarter = sysClkRateGet() / 4 > 0 ? sysClkRateGet() / 4 : 1;
    for (int k = 0; !loggerMutex && k < kShutWaitQuarters; k++) taskDelay(quarter);
    SEM_ID m = loggerMutex;
    if (!m || semTake(m, WAIT_FOREVER) != OK) return -1;
    FILE* fp = loggerFileStream;
    if (!fp) {
        semGive(m);
        return -1;
    }
    if (loggerLostRecords > 0) {
        // Tell the log how many records it is missing before the next one.
        CsEventMessage lost;
        csEvInit(&lost, loggerSrvcProducer, CS_EVCLASS_MESSAGE, CS_EVCODE_MESSAGE);
        lost.timeStamp = msg->timeStamp;
        snprintf(reinterpret_cast<char*>(lost.data), CS_EV_DATA_LEN, "%d event records lost", loggerLostRecords);
        if (writeRecord(fp, &lost) != 0) {
            noteLost();
            semGive(m);
            return -1;
        }
        loggerLostRecords = 0;
    }
    int r = writeRecord(fp, msg);
    if (r != 0) noteLost();
    semGive(m);
    return r;
}

int loggerUpdateHeader(void) {
    SEM_ID m = loggerMutex;
    if (!m || semTake(m, WAIT_FOREVER) != OK) return 0;
    int r = 0;
    if (loggerFileStream && loggerFileHdr.nextSlot.get() != loggerWrittenNext) r = writeHeader();
    semGive(m);
    return r;
}

int loggerGetRecordCount(void) { return (int)loggerFileHdr.recordCount.get(); }

int loggerSequenceNumberGet(void) { return loggerSequenceNumber - 1; }

// ---------------------------------------------------------------- reading

int loggerGetRecords(int first, int last, void* buf, int* got) {
    if (got) *got = 0;
    if (first > last || !buf) return -1;
    LogView v;
    if (!openView(v)) {
        closeView(v);
        return -1;
    }
    int n = 0;
    bool ok = true;
    for (int k = first; k <= last; k++) {
        if (!readChrono(v, k, static_cast<char*>(buf) + (size_t)n * CS_EV_SIZE)) {
            ok = false;
            break;
        }
        n++;
    }
    closeView(v);
    if (got) *got = n;
    return ok ? 0 : -1;
}

int loggerGetRecordsCurrent(void* buf, int max, int* got, int* sinceStart, int* firstIdx, int* total, int level) {
    int dummy[4];
    int* counts[4] = {got ? got : &dummy[0], sinceStart ? sinceStart : &dummy[1], firstIdx ? firstIdx : &dummy[2],
                      total ? total : &dummy[3]};
    for (int* c : counts) *c = 0;
    if (max < 1 || !buf) return -1;
    LogView v;
    if (!openView(v)) {
        closeView(v);
        return -1;
    }
    int result = 0;
    *counts[3] = (int)v.count;
    if (v.count > 0) {
        CsEventMessage rec;
        if (!readChrono(v, (int)v.count, &rec)) {
            result = -1;
        } else {
            UINT32 s = rec.sequence.get();
            int first = s > v.count ? 1 : (int)(v.count - s + 1);
            *counts[2] = first;
            *counts[1] = (int)v.count - first + 1;
            int read = 0;
            for (int k = first; k <= (int)v.count && read < max; k++) {
                if (!readChrono(v, k, &rec)) {
                    result = -1;
                    break;
                }
                read++;
                int lv = csEvMsgToLogReportLevel(&rec);
                if (level == 99 || (lv >= 1 && lv <= level)) {
                    memcpy(static_cast<char*>(buf) + (size_t)*counts[0] * CS_EV_SIZE, &rec, CS_EV_SIZE);
                    (*counts[0])++;
                }
            }
        }
    }
    closeView(v);
    return result;
}

int loggerGetTail(void* buf, int n) {
    LogView v;
    if (!buf || !openView(v)) {
        closeView(v);
        return 0;
    }
    int m = n < (int)v.count ? n : (int)v.count;
    int read = 0;
    for (int k = (int)v.count - m + 1; k <= (int)v.count; k++) {
        if (!readChrono(v, k, static_cast<char*>(buf) + (size_t)read * CS_EV_SIZE)) break;
        read++;
    }
    closeView(v);
    return read;
}

int loggerGetPhysicalRecord(void* buf, int slot, FILE* stream) {
    if (!buf || slot < 0) return -1;
    if (stream) return readSlot(stream, (UINT32)slot, buf) ? 0 : -1;
    LogView v;
    bool ok = openView(v) && (UINT32)slot < v.count && readSlot(v.fp, (UINT32)slot, buf);
    closeView(v);
    return ok ? 0 : -1;
}

int loggerGetChronologicalRecord(void* buf, int n, FILE* stream) {
    if (!buf) return -1;
    LogView v;
    bool ok = (stream ? readView(v, stream) : openView(v)) && readChrono(v, n, buf);
    closeView(v);  // leaves a caller's stream open
    return ok ? 0 : -1;
}

// ---------------------------------------------------------------- options

int loggerSrvcOptSet(CnfProducer* producer, int optId, void* buf, int len) {
    (void)producer;
    if (optId != kOptName && optId != kOptMaxRecords && optId != kOptUpdatePeriod) {
        logMsg("loggerSrvcOptSet: Uknown option ID 0x%x\n", optId);
        errno = EINVAL;
        return -1;
    }
    if (optId != kOptName && (len < 4 || !buf)) {
        errno = EINVAL;
        return -1;
    }
    SEM_ID m = loggerMutex;
    bool locked = m && semTake(m, WAIT_FOREVER) == OK;
    if (optId == kOptName) {
        int n = len < LOGGER_NAME_MAX ? len : LOGGER_NAME_MAX;
        if (n < 0 || !buf) n = 0;
        memcpy(loggerFileName, buf ? buf : "", (size_t)n);
        loggerFileName[n] = '\0';
    } else if (optId == kOptMaxRecords) {
        loggerMaxRecords = getInt(buf, len);
    } else {
        loggerUpdatePeriod = getInt(buf, len);
    }
    if (locked) semGive(m);
    return 1;
}

int loggerFileNameSet(const char* name) {
    char text[LOGGER_NAME_MAX + 1];
    if (name)
        snprintf(text, sizeof text, "%s", name);
    else
        defaultName(text, sizeof text);
    return setCNF(&loggerSrvcProducer, kOptName, text, (int)strlen(text) + 1);
}

int loggerMaxRecordsSet(int n) { return setIntOption(kOptMaxRecords, n < 1 ? LOGGER_DEFAULT_RECORDS : n); }

int loggerUpdatePeriodSet(int n) { return setIntOption(kOptUpdatePeriod, n < 1 ? LOGGER_DEFAULT_PERIOD : n); }

int loggerFileSet(const char* name, int maxRecords) {
    int r = loggerFileNameSet(name);
    if (loggerMaxRecordsSet(maxRecords) != 0) r = -1;
    return r;
}

int loggerFileNameGet(char* buf, int size) {
    if (!buf || size < 1) return -1;
    int n = (int)strlen(loggerFileName);
    csSrvcStrnCpy(buf, loggerFileName, size);
    return n < size ? 0 : -1;
}

int loggerMaxRecordsGet(void) { return loggerFileStream ? (int)loggerCapacity : loggerMaxRecords; }

int loggerUpdatePeriodGet(void) { return loggerUpdatePeriod; }

// ---------------------------------------------------------------- shows

int loggerPrintRecord(const CsEventMessage* msg, int withHeader) {
    if (!msg) return -1;
    if (withHeader) printf("SEQUENCE  TIME                     CODE    DESCRIPTION\n");
    char when[32];
    char text[256];
    UINT32 stamp = msg->timeStamp.get();
    csEventTimestampToString(&stamp, when, sizeof when, 0);
    csEventMessageToString(msg, text, sizeof text, 0);
    printf("%04d      %s   %3d     %s\n", (int)msg->sequence.get(), when, (int)msg->evCode.get(), text);
    return 0;
}

int loggerDump(int from, int to) {
    int count = loggerGetRecordCount();
    if (!loggerFileStream) {
        LogView v;
        if (openView(v)) count = (int)v.count;
        closeView(v);
    }
    if (count <= 0) {
        printf("No records in logfile '%s'\n", loggerFileName);
        return 0;
    }
    int first, last;
    if (to < 1) {
        last = count;
        first = (from <= 0 || from >= count) ? 1 : count - from + 1;
    } else {
        last = to < count ? to : count;
        first = from <= 0 ? 1 : (from < last ? from : last);
    }
    CsEventMessage* recs = static_cast<CsEventMessage*>(malloc((size_t)(last - first + 1) * CS_EV_SIZE));
    if (!recs) {
        printf("loggerDump: Cannot get memory for record buffer\n");
        return -1;
    }
    int got = 0;
    loggerGetRecords(first, last, recs, &got);
    printf("*** Dumping %d (%d through %d) of %d records ***\n", got, first, last, count);
    printRecords(recs, got);
    free(recs);
    return 0;
}

int loggerDumpCurrent(int level) {
    if (level == 0) level = 99;
    int max = 25;
    CsEventMessage* recs = static_cast<CsEventMessage*>(malloc((size_t)max * CS_EV_SIZE));
    if (!recs) {
        printf("loggerDumpCurrent: Cannot get memory for initial buffer\n");
        return -1;
    }
    int got = 0, since = 0, firstIdx = 0, total = 0;
    loggerGetRecordsCurrent(recs, max, &got, &since, &firstIdx, &total, level);
    if (since > max) {
        free(recs);
        max = since;
        recs = static_cast<CsEventMessage*>(malloc((size_t)max * CS_EV_SIZE));
        if (!recs) {
            printf("loggerDumpCurrent: Cannot get memory for final buffer\n");
            return -1;
        }
        loggerGetRecordsCurrent(recs, max, &got, &since, &firstIdx, &total, level);
    }
    if (level == 99)
        printf("*** Dumping All current records (total %d) since last reboot ***\n", since);
    else
        printf("*** Dumping %d current records (of %d total) with level <= %d ***\n", got, since, level);
    printRecords(recs, got);
    free(recs);
    return 0;
}

}  // extern "C"
